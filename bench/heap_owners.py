#!/usr/bin/env python3
"""Where Varnotel's heap is at its peak, from a heaptrack recording.

    heaptrack -o OUT varnotel A B [FULL]
    python3 bench/heap_owners.py OUT.zst [--top N]

Runs heaptrack_print for the bytes alive at the moment of the highest total
heap consumption (its "peak" flame-graph cost) and charges each allocation
to the innermost function of Varnotel's own (namespace varnotel, or a
static function of one of its .cpp files) on its
stack, naming beside it the first library function below it (SQLite, Qt,
the standard library) through which the bytes were taken, and the innermost
one heaptrack could name. Prints a
Markdown table of the largest owners, MiB at the peak and share of it.
"""

import collections
import os
import re
import subprocess
import sys
import tempfile


def short(frame):
    """A frame without its argument list: 'varnotel::Scan::Walk (walk.cpp)'."""
    match = re.match(r"(.*?)\((.*)\)( \([^()]*\))?$", frame)
    if not match:
        return frame
    name, file = match.group(1).strip(), (match.group(3) or "").strip()
    return f"{name}{' ' + file if file else ''}"


def ours(frame):
    """A function of Varnotel's, not a library template that merely returns
    one of its types ('varnotel::Row& std::vector<>::emplace_back<>')."""
    name = frame.split("(", 1)[0]
    if " std::" in name or name.startswith(("std::", "__gnu", "operator ", "Q", "q", "sqlite3")):
        return False
    # A function of the program's namespace, or one of its files' own
    # (static) functions, which heaptrack names without a namespace.
    return name.startswith("varnotel::") or re.search(r"\(\w+\.cpp\)$", frame) is not None


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    recording = argv[0]
    top = int(argv[argv.index("--top") + 1]) if "--top" in argv else 12
    with tempfile.TemporaryDirectory() as scratch:
        flame = os.path.join(scratch, "peak.txt")
        printed = subprocess.run(["heaptrack_print", "-f", recording, "--flamegraph-cost-type", "peak",
                                  "-F", flame], capture_output=True, text=True, check=True).stdout
        owners = collections.Counter()
        total = 0
        with open(flame, encoding="utf-8", errors="replace") as f:
            for line in f:
                stack, _, count = line.rstrip("\n").rpartition(" ")
                if not count.isdigit():
                    continue
                cost = int(count)
                total += cost
                frames = stack.split(";")
                own = [i for i, frame in enumerate(frames) if ours(frame)]
                if not own:
                    owners[("(outside Varnotel's code)", short(frames[0]) if frames else "", "")] += cost
                    continue
                inner = own[-1]
                below = [short(f) for f in frames[inner + 1:]]
                via = below[0] if below else ""
                # The innermost library function heaptrack could name (SQLite's
                # own are often bare addresses), short of the allocator.
                named = [f for f in below[1:] if f and not f.startswith(("0x", "operator new", "malloc", "std::__new"))]
                owners[(short(frames[inner]), via, named[-1] if named else "")] += cost
    peak = re.search(r"peak heap memory consumption: (\S+)", printed)
    rss = re.search(r"peak RSS \(including heaptrack overhead\): (\S+)", printed)
    print(f"heap at its peak: {total / 2**20:.1f} MiB in the stacks "
          f"(heaptrack: peak heap {peak.group(1) if peak else '?'}, "
          f"peak RSS with heaptrack {rss.group(1) if rss else '?'})\n")
    print("| function (innermost of Varnotel's) | through | innermost named below | MiB at peak | share |")
    print("|---|---|---|---|---|")
    shown = 0
    for (owner, via, where), cost in owners.most_common(top):
        shown += cost
        print(f"| `{owner}` | `{via}` | {'`' + where + '`' if where else ''} | {cost / 2**20:.1f} | "
              f"{100 * cost / total:.0f}% |")
    rest = total - shown
    if rest > 0:
        print(f"| (the rest) | | | {rest / 2**20:.1f} | {100 * rest / total:.0f}% |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
