#!/usr/bin/env python3
"""Changes 1% of a bench set's Directory A between two searches, and undoes it.

    touch_trees.py touch SET UNDO_DIR SEED EXPECTED_IN EXPECTED_OUT [--fraction F] [--changed C]
    touch_trees.py restore SET UNDO_DIR

touch gives a share F (default 0.01) of A's non-empty files that have a copy
in B a new modification time; a share C of those (default 0.3, taken among
files of at least 32 bytes) also gets new bytes of the same size, which no
file of B holds (they begin with eight 0xff bytes, which no generated
content does, and go on at random). EXPECTED_OUT is EXPECTED_IN plus the
files whose bytes changed: a file whose time alone changed still has its
copy in B. The new times lie after every generated time and have odd
nanoseconds, so none is the size and time of a file of B.

What was there before is kept in UNDO_DIR; restore puts the bytes and times
back, newest change first. While A differs from what the generator made,
the set's stamp.json is set aside as stamp.touched, so that an interrupted
bench leaves a set the generators make anew instead of reusing.
"""

import json
import os
import random
import sys

NEW_TIME = 1_900_000_000


def files_of(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)


def touch(set_dir, undo_dir, seed, expected_in, expected_out, fraction, changed):
    rng = random.Random(seed)
    with open(expected_in, encoding="utf-8") as f:
        expected = [line.rstrip("\n") for line in f if line.strip()]
    missing = set(expected)
    stamp = os.path.join(set_dir, "stamp.json")
    if os.path.exists(stamp):
        os.replace(stamp, os.path.join(set_dir, "stamp.touched"))

    candidates = []
    for path in files_of(os.path.join(set_dir, "A")):
        if path in missing:
            continue
        size = os.lstat(path).st_size
        if size > 0:
            candidates.append((path, size))
    candidates.sort()
    chosen = rng.sample(candidates, max(1, round(len(candidates) * fraction)))
    bigger = [c for c in chosen if c[1] >= 32]
    rewrite = set(p for p, _ in rng.sample(bigger, round(len(bigger) * changed)))

    os.makedirs(undo_dir, exist_ok=True)
    round_no = len([n for n in os.listdir(undo_dir) if n.endswith(".json")])
    undo = []
    with open(os.path.join(undo_dir, f"{round_no:04d}.bytes"), "wb") as saved:
        for path, size in chosen:
            st = os.lstat(path)
            entry = {"path": path, "mtime_ns": st.st_mtime_ns, "atime_ns": st.st_atime_ns}
            if path in rewrite:
                with open(path, "rb") as f:
                    old = f.read()
                entry["offset"], entry["length"] = saved.tell(), len(old)
                saved.write(old)
                with open(path, "r+b") as f:
                    f.write(b"\xff" * 8 + rng.randbytes(size - 8))
            mtime = (NEW_TIME + rng.randrange(10_000_000)) * 1_000_000_000 + 2 * rng.randrange(500_000_000) + 1
            os.utime(path, ns=(mtime, mtime))
            undo.append(entry)
    with open(os.path.join(undo_dir, f"{round_no:04d}.json"), "w") as f:
        json.dump(undo, f)

    with open(expected_out, "w", encoding="utf-8") as f:
        f.writelines(p + "\n" for p in sorted(missing | rewrite, key=os.fsencode))
    print(f"touch_trees: {len(chosen)} files of A touched, {len(rewrite)} of them with new bytes")


def restore(set_dir, undo_dir):
    if not os.path.isdir(undo_dir):
        return
    rounds = sorted((n for n in os.listdir(undo_dir) if n.endswith(".json")), reverse=True)
    for name in rounds:
        with open(os.path.join(undo_dir, name)) as f:
            undo = json.load(f)
        with open(os.path.join(undo_dir, name[:-5] + ".bytes"), "rb") as saved:
            for entry in reversed(undo):
                if "offset" in entry:
                    saved.seek(entry["offset"])
                    with open(entry["path"], "r+b") as f:
                        f.write(saved.read(entry["length"]))
                os.utime(entry["path"], ns=(entry["atime_ns"], entry["mtime_ns"]))
        os.unlink(os.path.join(undo_dir, name))
        os.unlink(os.path.join(undo_dir, name[:-5] + ".bytes"))
    touched = os.path.join(set_dir, "stamp.touched")
    if os.path.exists(touched):
        os.replace(touched, os.path.join(set_dir, "stamp.json"))


def main(argv):
    if len(argv) >= 3 and argv[0] == "restore":
        restore(argv[1], argv[2])
        return 0
    if len(argv) >= 6 and argv[0] == "touch":
        options = dict(zip(argv[6::2], argv[7::2]))
        touch(argv[1], argv[2], int(argv[3]), argv[4], argv[5],
              float(options.get("--fraction", 0.01)), float(options.get("--changed", 0.3)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
