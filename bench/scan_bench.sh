#!/usr/bin/env bash
# Whole-program speed of Varnotel on a generated tree pair, side by side with
# reference commands on the same trees.
#
# Usage: bash bench/scan_bench.sh [--files N] [--runs R] [--full-runs F] [--first-runs F] [--window]
#                                 [--build DIR] [--dirs D] [--small] [--deep] [--cpus LIST]
#                                 [--program PATH] [--keep]
#
#   --files N   files a side (default 100000); from 200001 on the set is made
#               with small contents (make_trees.py --small)
#   --runs R    runs of every measurement (default 5)
#   --full-runs F  runs of first FULL and the hashdeep pair (default R; at
#               most R; 0 leaves them out), as they hash every file
#   --build DIR build folder holding varnotel (default build; configured and
#               built in Release when it has no varnotel yet)
#   --dirs D    directories a side (default N/100)
#   --small     small contents whatever N is
#   --deep      the pair of make_deep_trees.py (Pareto-wide folders up to 15
#               deep, dense small sizes, decoys in B) instead of make_trees.py
#   --cpus LIST run Varnotel and every reference under taskset -c LIST
#   --program PATH  the varnotel binary to measure (instead of --build's)
#   --keep      keep the trees after the bench (default: a set the bench
#               made is removed at the end; a reused one is kept)
#
# The trees are made under ${BENCH_DIR:-/tmp/varnotel-bench}/files-N (deep-N
# with --deep) and reused while their parameters are unchanged; a set this
# bench made is removed at the end unless --keep is given. The touched row
# changes A while the bench runs: give a BENCH_DIR of your own when another
# bench may use the same set. Each run measures, in turn:
#   walk          find A B -printf '%s %T@\n'            (reference)
#   first normal  varnotel A B, empty catalogue
#   repeat normal varnotel A B, catalogue of an earlier run of the same trees
#   touched       varnotel A B, the same catalogue, after 1% of A got a new
#                 time and 30% of those new bytes (bench/touch_trees.py)
#   first full    varnotel A B FULL, empty catalogue
#   openssl       find A B -type f | xargs -P$(nproc) -n 64 openssl sha1
#                 (reference for the hashing part of first full, taken from
#                 its log)
#   hashdeep pair hashdeep -c sha1 -r B > known; hashdeep -c sha1 -r -x -k known A   (reference)
# The program and its reference swap places from one run to the next.
# Once per bench, a normal search of A against an empty B counts the files
# it hashed (none expected).
# Every Varnotel run must print exactly the files of A without a copy: the
# generator's expected.txt plus the files touch_trees.py gave new bytes; the
# hashdeep pair, which compares every file's SHA-1, must name the same
# non-empty files. A is restored at the end. Exits 1 when a result is wrong,
# 0 otherwise (whether or not the speed targets are met).
set -euo pipefail

FILES=100000
RUNS=5
FULL_RUNS=
FIRST_RUNS=
WINDOW=
BUILD=build
DIRS=
SMALL=
DEEP=
CPUS=
PROGRAM=
KEEP=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) FILES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --full-runs) FULL_RUNS=$2; shift 2 ;;
    --first-runs) FIRST_RUNS=$2; shift 2 ;;
    --window) WINDOW=1; shift ;;
    --build) BUILD=$2; shift 2 ;;
    --dirs) DIRS=$2; shift 2 ;;
    --small) SMALL=--small; shift ;;
    --deep) DEEP=1; shift ;;
    --cpus) CPUS=$2; shift 2 ;;
    --program) PROGRAM=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,50p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "scan_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $FULL_RUNS ]] || FULL_RUNS=$RUNS
[[ -n $FIRST_RUNS ]] || FIRST_RUNS=$RUNS
[[ -n $DIRS ]] || DIRS=$(( FILES / 100 > 0 ? FILES / 100 : 1 ))
(( FILES > 200000 )) && SMALL=--small

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
VARNOTEL=${PROGRAM:-$BUILD/varnotel}
BENCH_DIR=${BENCH_DIR:-/tmp/varnotel-bench}
if [[ -n $DEEP ]]; then SET=$BENCH_DIR/deep-$FILES; else SET=$BENCH_DIR/files-$FILES; fi
# Every timed command, the program's and the references', runs under TS.
TS=()
[[ -z $CPUS ]] || TS=(taskset -c "$CPUS")
NPROC=$("${TS[@]}" nproc)
A=$SET/A
B=$SET/B
EXPECTED=$SET/expected.txt

# --- tools -----------------------------------------------------------------
install_packages() {
  local sudo=
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" > /dev/null
}
missing=()
command -v hashdeep > /dev/null || missing+=(hashdeep)
command -v openssl > /dev/null || missing+=(openssl)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v python3 > /dev/null || missing+=(python3)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "scan_bench: installing ${missing[*]}"
  install_packages "${missing[@]}"
fi

LATENCY=$BUILD/bench/window_latency
if [[ -z $PROGRAM && ( ! -x $VARNOTEL || ( -n $WINDOW && ! -x $LATENCY ) ) ]]; then
  echo "scan_bench: building in $BUILD (Release)"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target varnotel window_latency > /dev/null
fi

# --- trees -----------------------------------------------------------------
mkdir -p "$BENCH_DIR"
if [[ -n $DEEP ]]; then
  python3 "$ROOT/bench/make_deep_trees.py" "$SET" "$FILES" 1 | tee "$BENCH_DIR/.made.$$"
else
  python3 "$ROOT/bench/make_trees.py" "$SET" "$FILES" "$DIRS" 1 $SMALL | tee "$BENCH_DIR/.made.$$"
fi
# A set this bench did not make (one it reused) is left in place.
grep -q reusing "$BENCH_DIR/.made.$$" && KEEP=1
rm -f "$BENCH_DIR/.made.$$"

WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
# A is put back as the generator made it, whatever ends the bench.
finish() {
  python3 "$ROOT/bench/touch_trees.py" restore "$SET" "$WORK/undo" || true
  rm -rf "$WORK"
  [[ -n $KEEP ]] || rm -rf "$SET"
}
trap finish EXIT
CURRENT=$WORK/expected.now
cp "$EXPECTED" "$CURRENT"
LOAD_BEFORE=$(uptime)
# Varnotel keeps its settings file in the working folder: keep it out of the
# source tree.
cd "$WORK"

echo "scan_bench: warming the page cache"
find "$A" "$B" -printf '%s %T@\n' > /dev/null
find "$A" "$B" -type f -print0 | xargs -0 -n 2000 cat > /dev/null

# --- measuring -------------------------------------------------------------
# measure LABEL COMMAND...: one timed run; seconds go to LABEL.s, peak RSS
# (KiB) to LABEL.rss, standard output to LABEL.out, standard error to LABEL.err.
measure() {
  local label=$1; shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$WORK/$label.rss1" "${TS[@]}" "$@" > "$WORK/$label.out" 2> "$WORK/$label.err" || {
    echo "scan_bench: $label exited with $?" >&2
    FAILED=1
  }
  end=$(date +%s%N)
  echo "$(( end - start ))" >> "$WORK/$label.s"
  tail -n 1 "$WORK/$label.rss1" >> "$WORK/$label.rss"
  # Each figure is shown at once, so an interrupted run still leaves them.
  printf '  %-9s %10.3f s  peak RSS %s KiB\n' "$label" "$(( end - start ))e-9" "$(tail -n 1 "$WORK/$label.rss1")"
}

# found_files OUTPUT: the paths of the FILEFOUND lines, sorted bytewise.
found_files() { sed -n 's/^FILEFOUND [0-9]*: "\(.*\)"$/\1/p' "$1" | LC_ALL=C sort; }

# check LABEL: the run's FILEFOUND set against the files of A that have no
# copy at present (CURRENT).
check() {
  local label=$1
  if found_files "$WORK/$label.out" | cmp -s - "$CURRENT"; then
    echo ok >> "$WORK/$label.check"
  else
    echo "scan_bench: $label printed other files than expected.txt:" >&2
    found_files "$WORK/$label.out" | diff - "$CURRENT" | head -n 10 >&2 || true
    echo bad >> "$WORK/$label.check"
    FAILED=1
  fi
}

hashdeep_pair() {
  hashdeep -c sha1 -r "$B" > "$WORK/known.txt"
  # Exit code 1 only says that some known files (B's own) matched nothing.
  hashdeep -c sha1 -r -x -k "$WORK/known.txt" "$A" || [[ $? -eq 1 ]]
}
export -f hashdeep_pair
export A B WORK NPROC

# hashdeep_files: the non-empty files the hashdeep pair named, sorted
# bytewise (an empty file takes no part in Varnotel's comparison).
hashdeep_files() {
  python3 -c 'import os, sys
paths = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8", errors="surrogateescape") if l.strip()]
for p in sorted((p for p in paths if os.path.getsize(p) > 0), key=os.fsencode): print(p)' "$WORK/hashdeep.out"
}

# hashing_ms LOG: milliseconds from the first "Getting Checksums" line of a
# FULL run's log to its "Checksums done" line.
hashing_ms() {
  awk -F: '/Getting Checksums for dir A/ && !s { s = $1 } /Checksums done/ && s { print $1 - s; exit }' "$1"
}

FAILED=0
# A normal search against an empty B reads no file: nothing can match.
mkdir -p "$WORK/empty"
echo "scan_bench: a normal search of A against an empty B"
XDG_DATA_HOME=$WORK/xdg-empty "${TS[@]}" "$VARNOTEL" "$A" "$WORK/empty" > "$WORK/empty.out" 2>&1 || {
  rc=$?
  echo "scan_bench: the search against an empty B exited with $rc" >&2
  FAILED=1
}
python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM files WHERE checksum IS NOT NULL AND checksum <> \x27\x27").fetchone()[0])' \
  "$WORK/xdg-empty/Varnotel/Varnotel.sqlite" > "$WORK/empty.hashed" || true
# The repeat runs start from a catalogue that already knows both trees.
echo "scan_bench: a first search for the repeat rows' catalogue"
XDG_DATA_HOME=$WORK/xdg-repeat "${TS[@]}" "$VARNOTEL" "$A" "$B" > "$WORK/prime.out" 2>&1 || {
  rc=$?
  echo "scan_bench: the first search for the repeat rows exited with $rc:" >&2
  head -n 5 "$WORK/prime.out" | grep -v '^FILEFOUND' >&2 || true
  grep -i 'error' "$WORK/prime.out" | head -n 3 >&2 || true
  FAILED=1
}

# walk_ns: the last walk's nanoseconds, paired with the run beside it.
last_s() { tail -n 1 "$WORK/$1.s"; }
pair() { echo "$(last_s "$1") $(last_s "$2")" >> "$WORK/$1.pairs"; }

for run in $(seq "$RUNS"); do
  echo "scan_bench: run $run of $RUNS"
  # Odd runs measure the walk first, even ones after the searches it is the
  # reference of, so that a change of load hits both alike.
  (( run % 2 == 0 )) || measure walk find "$A" "$B" -printf '%s %T@\n'

  if (( run <= FIRST_RUNS )); then
    rm -rf "$WORK/xdg-first"
    measure first env XDG_DATA_HOME="$WORK/xdg-first" "$VARNOTEL" "$A" "$B"
    check first
  fi

  measure repeat env XDG_DATA_HOME="$WORK/xdg-repeat" "$VARNOTEL" "$A" "$B"
  check repeat

  # 1% of A changed since the last search with this catalogue.
  python3 "$ROOT/bench/touch_trees.py" touch "$SET" "$WORK/undo" "$run" "$CURRENT" "$WORK/expected.next"
  mv "$WORK/expected.next" "$CURRENT"
  measure touched env XDG_DATA_HOME="$WORK/xdg-repeat" "$VARNOTEL" "$A" "$B"
  check touched

  (( run % 2 == 1 )) || measure walk find "$A" "$B" -printf '%s %T@\n'
  (( run > FIRST_RUNS )) || pair first walk
  pair repeat walk
  pair touched walk

  (( run <= FULL_RUNS )) || continue
  full_run() {
    rm -rf "$WORK/xdg-full"
    measure full env XDG_DATA_HOME="$WORK/xdg-full" "$VARNOTEL" "$A" "$B" FULL
    check full
    # The hashing part of the FULL run, from its log.
    hashing_ms "$WORK/xdg-full/Varnotel/Varnotel-DEBUG.log" >> "$WORK/fullhash.ms"
  }
  references() {
    # Every non-empty file hashed, as many at once as there are cores.
    measure openssl bash -c 'find "$A" "$B" -type f -size +0 -print0 | xargs -0 -P"$NPROC" -n 64 openssl sha1 > /dev/null'
    measure hashdeep bash -c hashdeep_pair
    if hashdeep_files | cmp -s - "$CURRENT"; then
      echo ok >> "$WORK/hashdeep.check"
    else
      echo "scan_bench: hashdeep names other files than the bench expects:" >&2
      hashdeep_files | diff - "$CURRENT" | head -n 10 >&2 || true
      echo bad >> "$WORK/hashdeep.check"
      FAILED=1
    fi
  }
  if (( run % 2 == 1 )); then full_run; references; else references; full_run; fi
  pair full hashdeep
  echo "$(tail -n 1 "$WORK/fullhash.ms")000000 $(last_s openssl)" >> "$WORK/fullhash.pairs"
done

if [[ -n $WINDOW ]]; then
  echo "scan_bench: the window thread during a first search (dialog, empty catalogue)"
  rm -rf "$WORK/xdg-window"
  XDG_DATA_HOME="$WORK/xdg-window" "$LATENCY" "$A" "$B" > "$WORK/window.out" 2>&1 || FAILED=1
  tail -n 1 "$WORK/window.out" > "$WORK/window.summary"
  cat "$WORK/window.summary"
fi

# --- report ----------------------------------------------------------------
LOAD_AFTER=$(uptime)
python3 - "$WORK" "$RUNS" "$FULL_RUNS" "$FILES" "$SET" "$VARNOTEL" "$NPROC" "${CPUS:-all}" \
  "$(wc -l < "$EXPECTED")" "$LOAD_BEFORE" "$LOAD_AFTER" <<'EOF'
import os, re, statistics, sys
work, runs, full_runs, files, set_dir, program, nproc, cpus, expected, load_before, load_after = sys.argv[1:]
runs, full_runs = int(runs), min(int(full_runs), int(runs))
million = int(files) >= 1000000

def read(label, ext):
    path = os.path.join(work, f"{label}.{ext}")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]

def seconds(label):
    return [int(v) / 1e9 for v in read(label, "s")]

def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"

def right(label):
    checks = read(label, "check")
    return f"{checks.count('ok')}/{len(checks)}" if checks else ""

load = lambda text: text.split("load average:")[-1].strip()
print(f"\nVarnotel scan benchmark: {set_dir}, {files} files a side ({expected} of A without a copy), "
      f"{runs} runs ({full_runs} of FULL), CPUs {cpus} (nproc {nproc}), {program}")
print(f"load average (1, 5, 15 min) before: {load(load_before)}; after: {load(load_after)}\n")
print("| measurement | Varnotel s, median (min–max) | reference s, median (min–max) | ratio of medians "
      "| ratio run by run, min–max | target | right |")
print("|---|---|---|---|---|---|---|")
ratios = {}
def row(title, label, ref, target, ref_label=None, also=None):
    pairs = [tuple(int(x) / 1e9 for x in line.split()) for line in read(label, "pairs")]
    pairs = [p for p in pairs if p[0] > 0 and p[1] > 0]
    if not pairs:
        return
    mine, theirs = [p[0] for p in pairs], [p[1] for p in pairs]
    value = statistics.median(mine) / statistics.median(theirs)
    ratios[label] = value
    each = [a / b for a, b in pairs]
    verdict = f"≤ {target} {'met' if value <= target else 'MISSED'}" if target else ""
    print(f"| {title} / {ref} | {spread(mine)} | {spread(theirs)} | {value:.2f} | "
          f"{min(each):.2f}–{max(each):.2f} | {verdict} | {right(ref_label or label)}"
          + (f", {also} {right(also)}" if also else "") + " |")

# The targets of a machine's every core, and of two (or fewer) CPUs, where
# a walk of several threads has little to gain over one.
few = int(nproc) <= 2
row("first normal search", "first", "bare walk", 3.0 if few else 1.5)
row("repeat, unchanged", "repeat", "bare walk", 1.5 if few else 1.0)
row("repeat after touching 1% of A", "touched", "bare walk", 2.0 if few else 1.5)
row("first Full", "full", "hashdeep pair", 0.4 if few else 0.15, also="hashdeep")
row("Full hashing part", "fullhash", f"openssl sha1 -P{nproc}", 1.3, ref_label="full")
print()
peaks = []
for label, title in (("first", "first normal"), ("repeat", "repeat"), ("touched", "touched"), ("full", "first Full"),
                     ("walk", "walk"), ("openssl", "openssl"), ("hashdeep", "hashdeep pair")):
    rss = [int(v) / 1024 for v in read(label, "rss") if v.isdigit()]
    if rss:
        peaks.append((label, title, max(rss), statistics.median(rss)))
print("| peak RSS, MiB (max; median) | " + " | ".join(t for _, t, _, _ in peaks) + " |")
print("|---|" + "---|" * len(peaks))
print("| | " + " | ".join(f"{m:.0f}; {med:.0f}" for _, _, m, med in peaks) + " |")
worst = max((m for label, _, m, _ in peaks if label in ("first", "repeat", "touched", "full")), default=0)
print(f"\nlargest peak RSS of Varnotel: {worst:.0f} MiB (≤ 400 {'met' if worst <= 400 else 'MISSED'})")
hashed = read("empty", "hashed")
if hashed:
    value = int(hashed[0])
    print(f"files hashed by a normal search against an empty B: {value} (= 0 {'met' if value == 0 else 'MISSED'})")
summary = os.path.join(work, "window.summary")
if os.path.exists(summary):
    found = re.search(r"largest gap ([0-9.]+) ms", open(summary).read())
    if found:
        gap = float(found.group(1))
        print(f"window thread, largest wait: {gap:.1f} ms (≤ 100 {'met' if gap <= 100 else 'MISSED'})")
print("right: runs whose answer equals the files of A without a copy (Full hashing part: the Full run's; the hashdeep pair was checked as well)")
EOF
if [[ $FAILED -ne 0 ]]; then
  echo "scan_bench: some results were wrong (see above)" >&2
  exit 1
fi
