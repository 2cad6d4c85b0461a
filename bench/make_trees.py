#!/usr/bin/env python3
"""Makes a pair of directory trees for Varnotel's benchmarks.

    make_trees.py OUT_DIR FILES DIRS SEED [--median B] [--sigma S] [--cap B]
                  [--max-bytes-total B] [--small] [--force]

OUT_DIR/A holds FILES files in about DIRS directories. OUT_DIR/B holds a copy
of 99% of them under other names and another directory layout, with the
modification times kept, plus about 1% files of its own. The remaining 1% of
A have no copy in B; OUT_DIR/expected.txt lists them (absolute paths, sorted
bytewise), which is what Varnotel must print, in Full Checksums mode and in
normal mode alike:

  * sizes follow a log-normal distribution (median --median, shape --sigma)
    cut at --cap, so that many files share a size;
  * every file's contents begin with a number of its own, so two files are
    equal only when one is a copy of the other (files of A without a copy
    are at least 16 bytes long, so they always carry the whole number);
  * copies and B's own files have even modification times, the files of A
    without a copy odd ones, so no such file has the size and time of a file
    of B and normal mode cannot take it for copied.

--max-bytes-total caps the bytes of one side by scaling every size down by
the same factor (the shape of the distribution stays, smaller). --small sets
that budget to 256 bytes a file, for sets of a million files.

The same arguments give the same trees. A set already made with the same
parameters (its stamp.json) is kept as it is.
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
BASE_TIME = 1_600_000_000
EXTENSIONS = [".jpg", ".txt", ".pdf", ".dat", "", ".tar.gz", ".c", ".mp3"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("files", type=int, help="files per side")
    parser.add_argument("dirs", type=int, help="directories per side")
    parser.add_argument("seed", type=int)
    parser.add_argument("--median", type=int, default=4096, help="median file size in bytes")
    parser.add_argument("--sigma", type=float, default=1.6, help="shape of the log-normal size distribution")
    parser.add_argument("--cap", type=int, default=1 << 20, help="largest file size in bytes")
    parser.add_argument("--max-bytes-total", type=int, default=0,
                        help="bytes of one side at most; sizes are scaled down to fit (0: no limit)")
    parser.add_argument("--small", action="store_true", help="tiny contents: a budget of 256 bytes a file")
    parser.add_argument("--force", action="store_true", help="make the set again even if its stamp matches")
    args = parser.parse_args(argv)
    if args.files < 2 or args.dirs < 1 or args.cap < HEADER_BYTES or args.median < 1:
        parser.error("need at least 2 files, 1 directory, a cap of at least 16 bytes and a positive median")
    if args.small and args.max_bytes_total == 0:
        args.max_bytes_total = 256 * args.files
    return args


class Plan:
    """Everything about the set but the bytes: names, sizes, times."""

    def __init__(self, args):
        rng = random.Random(args.seed)
        n = args.files
        n_unique = max(1, round(n * 0.01))
        n_extra = n_unique  # B's own files: B holds as many files as A
        self.n = n
        self.pool = rng.randbytes(args.cap + (4 << 20))

        mu = math.log(args.median)
        draw = lambda: min(args.cap, max(1, int(rng.lognormvariate(mu, args.sigma))))
        sizes_a = [draw() for _ in range(n)]
        sizes_extra = [draw() for _ in range(n_extra)]
        total = sum(sizes_a)
        self.scale = 1.0
        if args.max_bytes_total and total > args.max_bytes_total:
            self.scale = args.max_bytes_total / total
            sizes_a = [max(1, int(s * self.scale)) for s in sizes_a]
            sizes_extra = [max(1, int(s * self.scale)) for s in sizes_extra]

        unique = set(rng.sample(range(n), n_unique))
        self.unique = unique
        for i in unique:
            sizes_a[i] = max(HEADER_BYTES, sizes_a[i])
        self.sizes_a = sizes_a
        # Even times for files that have (or are) a copy, odd for A's own.
        self.mtimes_a = [BASE_TIME + 2 * rng.randrange(50_000_000) + (1 if i in unique else 0) for i in range(n)]

        d = args.dirs
        groups = max(1, int(math.isqrt(d)))
        self.dirs_a = [f"t{i % groups:03d}/d{i:05d}" for i in range(d)]
        self.dirs_b = [f"store{i % 5}/{(i // 5) % 7}/bk{i:05d}" for i in range(d)]

        self.files_a = []  # (relative path, content id, size, mtime)
        for i in range(n):
            ext = EXTENSIONS[i % len(EXTENSIONS)]
            if i % 37 == 5:
                name = f"Doc {i} – Zürich, 'draft' & co{ext}"  # blanks, quotes, a comma, non-ASCII
            else:
                name = f"file{i:07d}{ext}"
            self.files_a.append((f"{self.dirs_a[rng.randrange(d)]}/{name}", i + 1, sizes_a[i], self.mtimes_a[i]))

        sources = [(i + 1, sizes_a[i], self.mtimes_a[i]) for i in range(n) if i not in unique]
        sources += [(n + 1 + k, sizes_extra[k], BASE_TIME + 2 * rng.randrange(50_000_000)) for k in range(n_extra)]
        rng.shuffle(sources)
        self.files_b = []
        for k, (content, size, mtime) in enumerate(sources):
            ext = EXTENSIONS[(content * 3) % len(EXTENSIONS)]
            name = f"{rng.getrandbits(32):08x}_{k:07d}{ext}"
            self.files_b.append((f"{self.dirs_b[rng.randrange(d)]}/{name}", content, size, mtime))


def write_file(path, content, size, mtime, pool):
    header = content.to_bytes(8, "little") + size.to_bytes(8, "little")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        if size <= HEADER_BYTES:
            data = memoryview(header)[:size]
            while data:
                data = data[os.write(fd, data):]
        else:
            os.write(fd, header)
            start = (content * 7919) % (len(pool) - size)
            data = memoryview(pool)[start:start + size - HEADER_BYTES]
            while data:
                data = data[os.write(fd, data):]
        os.utime(fd, (mtime, mtime))
    finally:
        os.close(fd)


def write_side(root, dirs, files, pool):
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for relative, content, size, mtime in files:
        write_file(os.path.join(root, relative), content, size, mtime, pool)


def stamp_of(args):
    return {
        "generator": GENERATOR_VERSION,
        "files": args.files,
        "dirs": args.dirs,
        "seed": args.seed,
        "median": args.median,
        "sigma": args.sigma,
        "cap": args.cap,
        "max_bytes_total": args.max_bytes_total,
    }


def main(argv):
    args = parse_arguments(argv)
    out = os.path.abspath(args.out_dir)
    stamp_path = os.path.join(out, "stamp.json")
    wanted = stamp_of(args)
    if not args.force and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if json.load(f) == wanted and all(
                    os.path.exists(os.path.join(out, p)) for p in ("A", "B", "expected.txt")):
                print(f"make_trees: reusing {out}")
                return 0

    started = time.monotonic()
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)
    for part in ("A", "B"):
        shutil.rmtree(os.path.join(out, part), ignore_errors=True)
    os.makedirs(out, exist_ok=True)

    plan = Plan(args)
    root_a = os.path.join(out, "A")
    root_b = os.path.join(out, "B")
    # The two sides are written at once (the set is made of many small writes).
    child = os.fork()
    if child == 0:
        try:
            write_side(root_b, plan.dirs_b, plan.files_b, plan.pool)
        except BaseException as error:  # the parent reports the exit code
            print(f"make_trees: {error}", file=sys.stderr)
            os._exit(1)
        os._exit(0)
    write_side(root_a, plan.dirs_a, plan.files_a, plan.pool)
    _, status = os.waitpid(child, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        print("make_trees: writing B failed", file=sys.stderr)
        return 1

    expected = sorted(os.path.join(root_a, plan.files_a[i][0]) for i in plan.unique)
    with open(os.path.join(out, "expected.txt"), "w", encoding="utf-8") as f:
        f.writelines(p + "\n" for p in expected)
    with open(stamp_path, "w") as f:
        json.dump(wanted, f)

    sizes = plan.sizes_a
    counts = {}
    for s in sizes:
        counts[s] = counts.get(s, 0) + 1
    shared = sum(c for c in counts.values() if c > 1)
    print(f"make_trees: {out}: {args.files} files a side in {args.dirs} directories, "
          f"{sum(sizes) / 2**20:.0f} MiB in A (sizes scaled by {plan.scale:.3g}), "
          f"median {sorted(sizes)[len(sizes) // 2]} B, {len(counts)} distinct sizes, "
          f"{100 * shared / len(sizes):.0f}% of files share their size; "
          f"{len(expected)} files of A without a copy; {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
