#!/usr/bin/env bash
# What several backups cost: a search of A against three backups beside the
# same search against one, run side by side.
#
# Usage: bash bench/backups_bench.sh [--files N] [--runs R] [--build DIR]
#
#   --files N   files a side (default 100000)
#   --runs R    rounds (default 5)
#   --build DIR build folder holding varnotel (default build)
#
# The trees are those of scan_bench.sh (make_trees.py, kept under
# ${BENCH_DIR:-/tmp/varnotel-bench}/files-N); the second and third backups
# are hard-linked copies of B made for the bench (every entry is walked and
# recorded as in a backup of its own). Each round runs, in an order that
# alternates from one round to the next:
#   one          varnotel A B              catalogue of an earlier run
#   three        varnotel A B B2 B3        the same catalogue
#   first one    varnotel A B              empty catalogue
#   first three  varnotel A B B2 B3        empty catalogue
#   unmounted    varnotel A B B2 B3        B3 renamed away (searched from its rows)
#   two          varnotel A B B2           the same catalogue, for the unmounted run
# Every run must print exactly the files of expected.txt (the unmounted one
# with exit code 4, the others 0). Prints medians, minimum and maximum, the
# ratios three / one (target: at most 1.5) and unmounted / two, and, counted
# by strace on one unmounted run, the system calls that named a path of the
# unmounted backup (target: none). Exits 1 when a result is wrong.
set -euo pipefail

FILES=100000
RUNS=5
BUILD=build
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) FILES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "backups_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
VARNOTEL=$BUILD/varnotel
[[ -x $VARNOTEL ]] || { echo "backups_bench: no $VARNOTEL; build first" >&2; exit 2; }
BENCH_DIR=${BENCH_DIR:-/tmp/varnotel-bench}
SET=$BENCH_DIR/files-$FILES
DIRS=$(( FILES / 100 > 0 ? FILES / 100 : 1 ))
SMALL=
(( FILES > 200000 )) && SMALL=--small
mkdir -p "$BENCH_DIR"
python3 "$ROOT/bench/make_trees.py" "$SET" "$FILES" "$DIRS" 1 $SMALL

WORK=$(mktemp -d "$BENCH_DIR/backups.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
cp -al "$SET/B" "$WORK/B2"
cp -al "$SET/B" "$WORK/B3"
echo "backups_bench: warming the page cache"
find "$SET/A" "$SET/B" -type f -print0 | xargs -0 -n 2000 cat > /dev/null
export XDG_CONFIG_HOME=$WORK/config

FAILED=0
# run LABEL DATA_HOME EXIT_CODE BACKUP...: one timed search; its seconds go
# to LABEL.s.
run() {
  local label=$1 data=$2 expected_exit=$3
  shift 3
  local start end code=0
  start=$(date +%s%N)
  XDG_DATA_HOME=$data "$VARNOTEL" --no-window --quiet "$SET/A" "$@" > "$WORK/$label.out" 2> "$WORK/$label.err" || code=$?
  end=$(date +%s%N)
  echo "$(( end - start ))" >> "$WORK/$label.s"
  if [[ $code -ne $expected_exit ]]; then
    echo "backups_bench: $label ended with exit code $code, not $expected_exit" >&2
    FAILED=1
  fi
  if ! sed -n 's/^FILEFOUND [0-9]*: "\(.*\)"$/\1/p' "$WORK/$label.out" | LC_ALL=C sort | cmp -s - "$SET/expected.txt"; then
    echo "backups_bench: $label printed other files than expected.txt" >&2
    FAILED=1
  fi
  printf '  %-12s %8.3f s\n' "$label" "$(( end - start ))e-9"
}

XDG_DATA_HOME=$WORK/repeat "$VARNOTEL" --no-window --quiet "$SET/A" "$SET/B" "$WORK/B2" "$WORK/B3" > /dev/null 2>&1
cp -a "$WORK/repeat" "$WORK/stored"
for round in $(seq "$RUNS"); do
  echo "backups_bench: round $round of $RUNS"
  if (( round % 2 )); then
    run one "$WORK/repeat" 0 "$SET/B"
    run three "$WORK/repeat" 0 "$SET/B" "$WORK/B2" "$WORK/B3"
  else
    run three "$WORK/repeat" 0 "$SET/B" "$WORK/B2" "$WORK/B3"
    run one "$WORK/repeat" 0 "$SET/B"
  fi
  for label in first-one first-three; do rm -rf "$WORK/$label-data"; done
  if (( round % 2 )); then
    run first-three "$WORK/first-three-data" 0 "$SET/B" "$WORK/B2" "$WORK/B3"
    run first-one "$WORK/first-one-data" 0 "$SET/B"
  else
    run first-one "$WORK/first-one-data" 0 "$SET/B"
    run first-three "$WORK/first-three-data" 0 "$SET/B" "$WORK/B2" "$WORK/B3"
  fi
  # The unmounted run keeps a catalogue of its own, whose B3 rows are those
  # of the first scan; the two-backup run beside it uses the same one.
  mv "$WORK/B3" "$WORK/B3-away"
  if (( round % 2 )); then
    run unmounted "$WORK/stored" 4 "$SET/B" "$WORK/B2" "$WORK/B3"
    run two "$WORK/stored" 0 "$SET/B" "$WORK/B2"
  else
    run two "$WORK/stored" 0 "$SET/B" "$WORK/B2"
    run unmounted "$WORK/stored" 4 "$SET/B" "$WORK/B2" "$WORK/B3"
  fi
  mv "$WORK/B3-away" "$WORK/B3"
done

# One unmounted run under strace: every system call that names a path of
# the unmounted backup's folder (looking up its root once is expected: that
# is how it is found missing).
mv "$WORK/B3" "$WORK/B3-away"
XDG_DATA_HOME=$WORK/stored strace -f -qq -e trace=%file,%desc -o "$WORK/strace.log" \
  "$VARNOTEL" --no-window --quiet "$SET/A" "$SET/B" "$WORK/B2" "$WORK/B3" > /dev/null 2>&1 || true
mv "$WORK/B3-away" "$WORK/B3"
B3_ROOT=$(grep -c "\"$WORK/B3\"" "$WORK/strace.log" || true)
B3_BELOW=$(grep -c "\"$WORK/B3/" "$WORK/strace.log" || true)

python3 - "$WORK" "$FILES" "$RUNS" "$B3_ROOT" "$B3_BELOW" <<'PY'
import os, statistics, sys
work, files, runs, root_calls, below_calls = sys.argv[1:]
def secs(label):
    with open(os.path.join(work, f"{label}.s")) as f:
        return [float(line) / 1e9 for line in f if line.strip()]
print(f"\nSeveral backups: {files} files a side, backups of {files} files each, {runs} rounds side by side")
print(f"{'':14}{'median s':>10}{'min s':>9}{'max s':>9}")
for label in ("one", "three", "first-one", "first-three", "two", "unmounted"):
    s = secs(label)
    print(f"{label:14}{statistics.median(s):10.3f}{min(s):9.3f}{max(s):9.3f}")
for more, base, target in (("three", "one", 1.5), ("first-three", "first-one", 1.5), ("unmounted", "two", None)):
    m, b = secs(more), secs(base)
    ratio = statistics.median(m) / statistics.median(b)
    pairs = [x / y for x, y in zip(m, b)]
    verdict = f"  <= {target} {'met' if ratio <= target else 'MISSED'}" if target else ""
    print(f"{more + ' / ' + base:26}{ratio:7.3f}{verdict}  (round by round {min(pairs):.3f}-{max(pairs):.3f})")
print(f"system calls naming the unmounted backup: {root_calls} on its root, {below_calls} below it"
      f"  (below: 0 {'met' if below_calls == '0' else 'MISSED'})")
PY
[[ $FAILED -eq 0 ]] || { echo "backups_bench: some results were wrong (see above)" >&2; exit 1; }
