#!/usr/bin/env bash
# Whole-program speed of Varnotel on a generated tree pair, side by side with
# reference commands on the same trees.
#
# Usage: bash bench/scan_bench.sh [--files N] [--runs R] [--full-runs F] [--first-runs F] [--window]
#                                 [--build DIR] [--dirs D] [--small] [--reference PROGRAM]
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
#   --reference PROGRAM  another varnotel binary (an earlier build): each
#               round also runs its first FULL, the two in turn first, and
#               the report gives its hashing part beside this build's
#
# The trees are kept under ${BENCH_DIR:-/tmp/varnotel-bench}/files-N and
# reused while their parameters are unchanged. Each run measures, in turn:
#   walk          find A B -printf '%s %T@\n'            (reference)
#   first normal  varnotel A B, empty catalogue
#   repeat normal varnotel A B, catalogue of an earlier run of the same trees
#   first full    varnotel A B FULL, empty catalogue
#   openssl       find A B -type f | xargs -P<cores> openssl sha1, as many at
#                 a time as the processors the bench may run on (nproc, which
#                 honours taskset)   (reference for the hashing part of first
#                 full, taken from its log)
#   hashdeep pair hashdeep -c sha1 -r B > known; hashdeep -c sha1 -r -x -k known A   (reference)
# Once per bench, a normal search of A against an empty B counts the files
# it hashed (none expected).
# Every Varnotel run must print exactly the files of expected.txt, and the
# hashdeep pair must name the same files as the FULL run. Exits 1 when a
# result is wrong, 0 otherwise (whether or not the speed targets are met).
set -euo pipefail

FILES=100000
RUNS=5
FULL_RUNS=
FIRST_RUNS=
WINDOW=
BUILD=build
DIRS=
SMALL=
REFERENCE=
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
    --reference) REFERENCE=$2; shift 2 ;;
    -h|--help) sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "scan_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $FULL_RUNS ]] || FULL_RUNS=$RUNS
[[ -n $FIRST_RUNS ]] || FIRST_RUNS=$RUNS
[[ -n $DIRS ]] || DIRS=$(( FILES / 100 > 0 ? FILES / 100 : 1 ))
(( FILES > 200000 )) && SMALL=--small

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
VARNOTEL=$BUILD/varnotel
BENCH_DIR=${BENCH_DIR:-/tmp/varnotel-bench}
SET=$BENCH_DIR/files-$FILES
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
if [[ ! -x $VARNOTEL || ( -n $WINDOW && ! -x $LATENCY ) ]]; then
  echo "scan_bench: building in $BUILD (Release)"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target varnotel window_latency > /dev/null
fi

# --- trees -----------------------------------------------------------------
mkdir -p "$BENCH_DIR"
python3 "$ROOT/bench/make_trees.py" "$SET" "$FILES" "$DIRS" 1 $SMALL

WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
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
  /usr/bin/time -f %M -o "$WORK/$label.rss1" "$@" > "$WORK/$label.out" 2> "$WORK/$label.err" || {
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

# check LABEL: the run's FILEFOUND set against expected.txt.
check() {
  local label=$1
  if found_files "$WORK/$label.out" | cmp -s - "$EXPECTED"; then
    echo ok >> "$WORK/$label.check"
  else
    echo "scan_bench: $label printed other files than expected.txt:" >&2
    found_files "$WORK/$label.out" | diff - "$EXPECTED" | head -n 10 >&2 || true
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
# The processors this bench may run on (under taskset, those it allows).
CORES=$(nproc)
export A B WORK CORES

# hashing_ms LOG: milliseconds from the first "Getting Checksums" line of a
# FULL run's log to its "Checksums done" line.
hashing_ms() {
  awk -F: '/Getting Checksums for dir A/ && !s { s = $1 } /Checksums done/ && s { print $1 - s; exit }' "$1"
}

# The reference build's first FULL, checked like this build's.
full_reference() {
  rm -rf "$WORK/xdg-fullref"
  measure fullref env XDG_DATA_HOME="$WORK/xdg-fullref" "$REFERENCE" "$A" "$B" FULL
  check fullref
  hashing_ms "$WORK/xdg-fullref/Varnotel/Varnotel-DEBUG.log" >> "$WORK/fullrefhash.ms"
}

FAILED=0
AGREE=0
# A normal search against an empty B reads no file: nothing can match.
mkdir -p "$WORK/empty"
XDG_DATA_HOME=$WORK/xdg-empty "$VARNOTEL" "$A" "$WORK/empty" > "$WORK/empty.out" 2>&1 || [[ $? -eq 1 ]]
python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM files WHERE checksum IS NOT NULL AND checksum <> \x27\x27").fetchone()[0])' \
  "$WORK/xdg-empty/Varnotel/Varnotel.sqlite" > "$WORK/empty.hashed"
# The repeat runs start from a catalogue that already knows both trees.
XDG_DATA_HOME=$WORK/xdg-repeat "$VARNOTEL" "$A" "$B" > "$WORK/prime.out" 2>&1

for run in $(seq "$RUNS"); do
  echo "scan_bench: run $run of $RUNS"
  measure walk find "$A" "$B" -printf '%s %T@\n'

  if (( run <= FIRST_RUNS )); then
    rm -rf "$WORK/xdg-first"
    measure first env XDG_DATA_HOME="$WORK/xdg-first" "$VARNOTEL" "$A" "$B"
    check first
  fi

  measure repeat env XDG_DATA_HOME="$WORK/xdg-repeat" "$VARNOTEL" "$A" "$B"
  check repeat

  (( run <= FULL_RUNS )) || continue
  # With a reference build, the two take turns at going first.
  if [[ -n $REFERENCE && $(( run % 2 )) -eq 0 ]]; then full_reference; fi
  rm -rf "$WORK/xdg-full"
  measure full env XDG_DATA_HOME="$WORK/xdg-full" "$VARNOTEL" "$A" "$B" FULL
  check full
  # The hashing part of the FULL run, from its log, against openssl over
  # the same files, one at a time on each processor the bench may use.
  hashing_ms "$WORK/xdg-full/Varnotel/Varnotel-DEBUG.log" >> "$WORK/fullhash.ms"
  if [[ -n $REFERENCE && $(( run % 2 )) -eq 1 ]]; then full_reference; fi
  measure openssl bash -c 'find "$A" "$B" -type f -size +0 -print0 | xargs -0 -P"$CORES" -n 500 openssl sha1 > /dev/null'

  measure hashdeep bash -c hashdeep_pair
  if LC_ALL=C sort "$WORK/hashdeep.out" | cmp -s - <(found_files "$WORK/full.out"); then
    AGREE=$(( AGREE + 1 ))
  else
    echo "scan_bench: hashdeep and Varnotel FULL name different files:" >&2
    LC_ALL=C sort "$WORK/hashdeep.out" | diff - <(found_files "$WORK/full.out") | head -n 10 >&2 || true
    FAILED=1
  fi
done

if [[ -n $WINDOW ]]; then
  echo "scan_bench: the window thread during a first search (dialog, empty catalogue)"
  rm -rf "$WORK/xdg-window"
  XDG_DATA_HOME="$WORK/xdg-window" "$LATENCY" "$A" "$B" > "$WORK/window.out" 2>&1 || FAILED=1
  tail -n 1 "$WORK/window.out" > "$WORK/window.summary"
  cat "$WORK/window.summary"
fi

# --- report ----------------------------------------------------------------
python3 - "$WORK" "$RUNS" "$FULL_RUNS" "$FILES" "$DIRS" "$VARNOTEL" "$AGREE" "$(wc -l < "$EXPECTED")" "$CORES" "$REFERENCE" <<'EOF'
import os, re, statistics, sys
work, runs, full_runs, files, dirs, program, agree, expected, cores, reference = sys.argv[1:]
runs, full_runs = int(runs), min(int(full_runs), int(runs))
million = int(files) >= 1000000

def read(label, ext):
    path = os.path.join(work, f"{label}.{ext}")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]

rows = [("walk", "walk: find A B"), ("first", "first normal (empty catalogue)"),
        ("repeat", "repeat normal (kept catalogue)"), ("full", "first FULL (empty catalogue)"),
        ("fullref", "first FULL, reference build"),
        ("hashdeep", "hashdeep pair (B known, A -x)"), ("openssl", f"openssl sha1, xargs -P{cores}")]
median = {}
peak_mib = {}
print(f"\nVarnotel scan benchmark: {files} files and {dirs} directories a side, {runs} runs "
      f"({full_runs} of FULL and hashdeep), {program}")
print(f"{'':34}{'median s':>10}{'min s':>9}{'max s':>9}{'peak RSS MiB':>14}  results")
for label, title in rows:
    secs = [int(v) / 1e9 for v in read(label, "s")]
    if not secs:
        continue
    rss = [int(v) for v in read(label, "rss") if v.isdigit()]
    checks = read(label, "check")
    median[label] = statistics.median(secs)
    result = f"{checks.count('ok')}/{len(checks)} = expected.txt" if checks else ""
    peak = f"{max(rss) / 1024:.0f}" if rss else "-"
    if rss and label not in ("walk", "hashdeep", "openssl", "fullref"):
        peak_mib[label] = max(rss) / 1024
    print(f"{title:34}{median[label]:10.3f}{min(secs):9.3f}{max(secs):9.3f}{peak:>14}  {result}")

print(f"\n{'ratio of medians':34}{'value':>10}  target      tighter")
def line(title, value, target, tighter=None):
    mark = lambda limit: f"<= {limit:<4} {'met' if value <= limit else 'MISSED'}"
    text = f"{title:34}{value:10.2f}  {mark(target)}"
    if tighter is not None:
        text += f"  {mark(tighter)}"
    print(text)
if "first" in median:
    line("first normal / walk", median["first"] / median["walk"], 3.5 if million else 3.0)
line("repeat normal / walk", median["repeat"] / median["walk"], 1.8)
for label, mib in peak_mib.items():
    mark = "met" if mib <= 400 else "MISSED"
    print(f"{'peak RSS MiB, ' + label:34}{mib:10.0f}  <= 400 {mark}")
hashed = read("empty", "hashed")
if hashed:
    value = int(hashed[0])
    print(f"{'files hashed, normal vs empty B':34}{value:10d}  = 0    {'met' if value == 0 else 'MISSED'}")
openssl = [int(v) / 1e9 for v in read("openssl", "s")]
def hashing_line(title, label):
    hashing = [int(v) / 1e3 for v in read(label, "ms")]
    if not hashing or not openssl:
        return
    line(title, statistics.median(hashing) / statistics.median(openssl), 1.3)
    # Each round's hashing against the openssl run of the same round.
    rounds = [h / o for h, o in zip(hashing, openssl)]
    print(f"{'  round by round':34}{statistics.median(rounds):10.2f}  min {min(rounds):.2f} max {max(rounds):.2f}"
          f"  (hashing median {statistics.median(hashing):.3f} s)")
hashing_line(f"FULL hashing part / openssl -P{cores}", "fullhash")
if reference:
    hashing_line(f"reference FULL hashing / openssl", "fullrefhash")
    print(f"{'  reference build':34}  {reference}")
    # The two builds' hashing parts of the same round, side by side.
    pairs = [int(h) / int(r) for h, r in zip(read("fullhash", "ms"), read("fullrefhash", "ms"))]
    if pairs:
        print(f"{'FULL hashing / reference build':34}{statistics.median(pairs):10.2f}  round by round, "
              f"min {min(pairs):.2f} max {max(pairs):.2f}")
summary = os.path.join(work, "window.summary")
if os.path.exists(summary):
    text = open(summary).read()
    found = re.search(r"largest gap ([0-9.]+) ms", text)
    if found:
        gap = float(found.group(1))
        print(f"{'window thread, largest wait ms':34}{gap:10.1f}  <= 100 {'met' if gap <= 100 else 'MISSED'}")
if "full" in median and "hashdeep" in median:
    line("first FULL / hashdeep pair", median["full"] / median["hashdeep"], 0.6 if million else 0.5)
    print(f"\nhashdeep and Varnotel FULL name the same files in {agree}/{full_runs} runs ({expected} files expected)")
EOF
if [[ $FAILED -ne 0 ]]; then
  echo "scan_bench: some results were wrong (see above)" >&2
  exit 1
fi
