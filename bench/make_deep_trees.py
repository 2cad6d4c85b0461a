#!/usr/bin/env python3
"""Makes a pair of deep directory trees of many small files for Varnotel's benchmarks.

    make_deep_trees.py OUT_DIR FILES SEED [--jobs J] [--max-depth D] [--force]

OUT_DIR/A holds FILES files (and a few empty ones) in folders whose widths
follow a Pareto law: a few folders hold thousands of files or hundreds of
subfolders, most hold a handful, down to --max-depth levels (default 15).
OUT_DIR/B is a renamed copy of A in a folder tree of its own, less 1% of
A's contents, plus one decoy for each content left out: a file of the same
size and the same second, another part below the second, and other bytes.
OUT_DIR/expected.txt lists the files of A without a copy in B (absolute
paths, sorted bytewise): what Varnotel must print in normal mode and in Full
Checksums mode alike.

  * sizes are small and dense (log-normal, median 200 bytes, cut at 64 KiB):
    a million files share a few thousand sizes, so many files share each;
  * every content begins with a number of its own and its size (16 bytes),
    so two files are equal only when they carry the same content; contents
    left out of B are at least 16 bytes long;
  * 2% of A's files repeat the content of another file of A under another
    name and time: they are copied exactly when that content is in B;
  * every time has a part below the second; files of B, and the files of A
    that equal their copy, have even nanoseconds, every other file of A odd
    ones, so no file of A without a copy has the size and time of a file
    of B, and a decoy differs from the file it imitates only below the
    second;
  * empty files (0.1% of A, none in B) never count as missing.

Files are written by --jobs processes at once (default: the number of
cores, at most 16). The same arguments give the same trees; a set whose
stamp.json matches them is kept as it is.
"""

import argparse
import json
import math
import os
import random
import shutil
import sys
import time

GENERATOR_VERSION = 1
HEADER_BYTES = 16
BASE_TIME = 1_500_000_000
SPAN_SECONDS = 200_000_000
ALPHA = 1.3          # Pareto shape of folder widths
CAP = 64 << 10
WORDS = ["photos", "Mail", "src", "2019", "Übersicht", "build", "notes on it", "x", "Rechnungen",
         "node_modules", "lib", "été", "data-01", "tmp", "Projects", "'quoted'", "a,b", "raw"]
EXTENSIONS = [".jpg", ".txt", ".json", "", ".o", ".h", ".png", ".md", ".gz", ".c"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("files", type=int, help="files in A")
    parser.add_argument("seed", type=int)
    parser.add_argument("--jobs", type=int, default=min(16, os.cpu_count() or 1), help="parallel writers")
    parser.add_argument("--max-depth", type=int, default=15, help="deepest folder level below the root")
    parser.add_argument("--force", action="store_true", help="make the set again even if its stamp matches")
    args = parser.parse_args(argv)
    if args.files < 100 or args.jobs < 1 or args.max_depth < 1:
        parser.error("need at least 100 files, 1 job and a depth of at least 1")
    return args


def make_folders(rng, count, max_depth, prefix):
    """count folder paths (the root "" first) in a tree grown by attaching each
    new folder to a parent drawn in proportion to a Pareto weight: the number
    of subfolders per folder then has a heavy tail."""
    paths = [""]
    depths = [0]
    # Each folder appears in `slots` as often as its weight: drawing a slot
    # draws a folder in proportion to its weight in constant time.
    slots = [0] * 8
    for k in range(1, count):
        while True:
            parent = rng.choice(slots)
            if depths[parent] < max_depth:
                break
        name = f"{prefix}{rng.choice(WORDS)} {k}" if k % 11 == 3 else f"{prefix}{k:x}"
        paths.append(f"{paths[parent]}/{name}" if paths[parent] else name)
        depths.append(depths[parent] + 1)
        slots.extend([k] * min(200, int(rng.paretovariate(ALPHA))))
    return paths


def folder_chooser(rng, count):
    """Draws folder numbers in proportion to Pareto weights: files per folder
    have a heavy tail as well."""
    slots = []
    for k in range(count):
        slots.extend([k] * min(2000, int(rng.paretovariate(ALPHA))))
    return lambda: rng.choice(slots)


class Plan:
    """Everything about the set but the bytes: names, sizes, times."""

    def __init__(self, args):
        rng = random.Random(args.seed)
        n = args.files
        self.pool = rng.randbytes(CAP + (1 << 20))
        mu = math.log(200)
        draw = lambda: min(CAP, max(1, int(rng.lognormvariate(mu, 1.3))))

        # Contents: (size); most files of A carry one of their own.
        n_repeats = n // 50
        n_contents = n - n_repeats
        sizes = [draw() for _ in range(n_contents)]
        candidates = [c for c in range(n_contents) if sizes[c] >= HEADER_BYTES]
        missing = set(rng.sample(candidates, max(1, n // 100)))
        self.missing = missing

        def stamp(odd):
            ns = 2 * rng.randrange(1, 500_000_000) + (1 if odd else 0)
            return (BASE_TIME + rng.randrange(SPAN_SECONDS)) * 1_000_000_000 + ns

        # Files of A: (content, size, mtime_ns); content None for an empty file.
        entries = []
        times = {}
        for c in range(n_contents):
            times[c] = stamp(c in missing)
            entries.append((c, sizes[c], times[c]))
        for _ in range(n_repeats):
            c = rng.randrange(n_contents)
            entries.append((c, sizes[c], stamp(True)))
        for _ in range(max(1, n // 1000)):
            entries.append((None, 0, stamp(True)))
        rng.shuffle(entries)

        folders_a = make_folders(rng, max(1, n // 25), args.max_depth, "")
        folders_b = make_folders(rng, max(1, n // 40), args.max_depth, "b")
        self.folders_a, self.folders_b = folders_a, folders_b
        pick_a = folder_chooser(rng, len(folders_a))
        pick_b = folder_chooser(rng, len(folders_b))

        def place(folders, pick, name):
            folder = folders[pick()]
            return f"{folder}/{name}" if folder else name

        self.files_a = []   # (relative path, content id or -1, size, mtime_ns)
        for i, (c, size, mtime) in enumerate(entries):
            ext = EXTENSIONS[i % len(EXTENSIONS)]
            name = f"{rng.choice(WORDS)} – {i}{ext}" if i % 29 == 7 else f"f{i:07d}{ext}"
            self.files_a.append((place(folders_a, pick_a, name), -1 if c is None else c, size, mtime))

        # B: every content of A but the missing ones, with its first time, and
        # a decoy per missing content (same size and second, even
        # nanoseconds, another content number).
        sources = [(c, sizes[c], times[c]) for c in range(n_contents) if c not in missing]
        for k, c in enumerate(sorted(missing)):
            second, ns = divmod(times[c], 1_000_000_000)
            ns = ns + 1 if ns < 999_999_998 else ns - 1
            sources.append((n_contents + k, sizes[c], second * 1_000_000_000 + ns))
        rng.shuffle(sources)
        self.files_b = []
        for k, (c, size, mtime) in enumerate(sources):
            name = f"{rng.getrandbits(40):010x}{EXTENSIONS[(c * 7) % len(EXTENSIONS)]}"
            self.files_b.append((place(folders_b, pick_b, name), c, size, mtime))

        self.depth = max(p.count("/") + 1 for p in folders_a[1:]) if len(folders_a) > 1 else 0
        self.distinct_sizes = len(set(sizes))


def write_files(root, files, pool, job, jobs):
    for relative, content, size, mtime in files[job::jobs]:
        path = os.path.join(root, relative)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            if size > 0:
                header = content.to_bytes(8, "little") + size.to_bytes(8, "little")
                if size <= HEADER_BYTES:
                    data = header[:size]
                else:
                    start = (content * 7919) % (len(pool) - size)
                    data = header + pool[start:start + size - HEADER_BYTES]
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            os.utime(fd, ns=(mtime, mtime))
        finally:
            os.close(fd)


def stamp_of(args):
    return {"generator": "deep", "version": GENERATOR_VERSION, "files": args.files, "seed": args.seed,
            "max_depth": args.max_depth}


def main(argv):
    args = parse_arguments(argv)
    out = os.path.abspath(args.out_dir)
    stamp_path = os.path.join(out, "stamp.json")
    wanted = stamp_of(args)
    if not args.force and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if json.load(f) == wanted and all(
                    os.path.exists(os.path.join(out, p)) for p in ("A", "B", "expected.txt")):
                print(f"make_deep_trees: reusing {out}")
                return 0

    started = time.monotonic()
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)
    for part in ("A", "B"):
        shutil.rmtree(os.path.join(out, part), ignore_errors=True)
    os.makedirs(out, exist_ok=True)

    plan = Plan(args)
    planned = time.monotonic() - started
    roots = {"A": os.path.join(out, "A"), "B": os.path.join(out, "B")}
    for side, folders in (("A", plan.folders_a), ("B", plan.folders_b)):
        for folder in folders:
            os.makedirs(os.path.join(roots[side], folder), exist_ok=True)

    # Writers share the plan through fork; each takes every jobs-th file of
    # both sides.
    children = []
    for job in range(args.jobs):
        child = os.fork()
        if child == 0:
            status = 0
            try:
                write_files(roots["A"], plan.files_a, plan.pool, job, args.jobs)
                write_files(roots["B"], plan.files_b, plan.pool, job, args.jobs)
            except BaseException as error:  # the parent reports the exit code
                print(f"make_deep_trees: {error}", file=sys.stderr)
                status = 1
            os._exit(status)
        children.append(child)
    failed = False
    for child in children:
        _, status = os.waitpid(child, 0)
        failed = failed or os.waitstatus_to_exitcode(status) != 0
    if failed:
        print("make_deep_trees: a writer failed", file=sys.stderr)
        return 1

    expected = sorted((os.path.join(roots["A"], path) for path, content, size, _ in plan.files_a
                       if size > 0 and content in plan.missing), key=os.fsencode)
    with open(os.path.join(out, "expected.txt"), "w", encoding="utf-8") as f:
        f.writelines(p + "\n" for p in expected)
    with open(stamp_path, "w") as f:
        json.dump(wanted, f)

    print(f"make_deep_trees: {out}: {len(plan.files_a)} files in A ({len(plan.folders_a)} folders, "
          f"{plan.depth} deep), {len(plan.files_b)} in B ({len(plan.folders_b)} folders), "
          f"{sum(s for _, _, s, _ in plan.files_a) / 2**20:.0f} MiB in A, {plan.distinct_sizes} distinct sizes; "
          f"{len(expected)} files of A without a copy; planned in {planned:.1f} s, "
          f"{time.monotonic() - started:.1f} s in all, {args.jobs} writers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
