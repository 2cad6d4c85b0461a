#!/usr/bin/env bash
# What --exclude-junk costs: the same search of a generated tree pair with
# and without it, run side by side.
#
# Usage: bash bench/exclude_bench.sh [--files N] [--runs R] [--build DIR]
#
#   --files N   files a side (default 100000)
#   --runs R    rounds (default 7)
#   --build DIR build folder holding varnotel (default build)
#
# The trees are those of scan_bench.sh (make_trees.py, kept under
# ${BENCH_DIR:-/tmp/varnotel-bench}/files-N). They hold no junk, so every
# entry is tested against the patterns and none is left out: the cost of
# the patterns alone. Each round runs, in an order that alternates from one
# round to the next:
#   repeat        varnotel A B                  catalogue of an earlier run
#   repeat junk   varnotel --exclude-junk A B   the same catalogue
#   first         varnotel A B                  empty catalogue
#   first junk    varnotel --exclude-junk A B   empty catalogue
# Every run must print exactly the files of expected.txt. Prints the
# medians of the wall time and of the CPU time (user and system, which
# other load on the machine disturbs less) and the ratio of each pair
# (target: junk at most 1.03 times the plain search), with the range and
# the median of the ratios round by round. Exits 1 when a result is wrong.
set -euo pipefail

FILES=100000
RUNS=7
BUILD=build
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) FILES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "exclude_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
VARNOTEL=$BUILD/varnotel
[[ -x $VARNOTEL ]] || { echo "exclude_bench: no $VARNOTEL; build first" >&2; exit 2; }
BENCH_DIR=${BENCH_DIR:-/tmp/varnotel-bench}
SET=$BENCH_DIR/files-$FILES
DIRS=$(( FILES / 100 > 0 ? FILES / 100 : 1 ))
SMALL=
(( FILES > 200000 )) && SMALL=--small
mkdir -p "$BENCH_DIR"
python3 "$ROOT/bench/make_trees.py" "$SET" "$FILES" "$DIRS" 1 $SMALL

WORK=$(mktemp -d "$BENCH_DIR/exclude.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
echo "exclude_bench: warming the page cache"
find "$SET/A" "$SET/B" -type f -print0 | xargs -0 -n 2000 cat > /dev/null
export XDG_CONFIG_HOME=$WORK/config

FAILED=0
# run LABEL DATA_HOME [OPTION]: one timed search; its seconds go to
# LABEL.s, its CPU seconds to LABEL.cpu.
run() {
  local label=$1 data=$2
  shift 2
  local start end
  start=$(date +%s%N)
  XDG_DATA_HOME=$data /usr/bin/time -f '%U %S' -o "$WORK/$label.time" "$VARNOTEL" --no-window "$@" "$SET/A" \
    "$SET/B" > "$WORK/$label.out" 2>&1 || FAILED=1
  end=$(date +%s%N)
  echo "$(( end - start ))" >> "$WORK/$label.s"
  awk '{ print $1 + $2 }' "$WORK/$label.time" >> "$WORK/$label.cpu"
  if ! sed -n 's/^FILEFOUND [0-9]*: "\(.*\)"$/\1/p' "$WORK/$label.out" | LC_ALL=C sort | cmp -s - "$SET/expected.txt"; then
    echo "exclude_bench: $label printed other files than expected.txt" >&2
    FAILED=1
  fi
  printf '  %-12s %8.3f s\n' "$label" "$(( end - start ))e-9"
}

XDG_DATA_HOME=$WORK/repeat "$VARNOTEL" --no-window "$SET/A" "$SET/B" > /dev/null 2>&1
for round in $(seq "$RUNS"); do
  echo "exclude_bench: round $round of $RUNS"
  if (( round % 2 )); then
    run repeat "$WORK/repeat"
    run repeat-junk "$WORK/repeat" --exclude-junk
  else
    run repeat-junk "$WORK/repeat" --exclude-junk
    run repeat "$WORK/repeat"
  fi
  for label in first first-junk; do rm -rf "$WORK/$label-data"; done
  if (( round % 2 )); then
    run first-junk "$WORK/first-junk-data" --exclude-junk
    run first "$WORK/first-data"
  else
    run first "$WORK/first-data"
    run first-junk "$WORK/first-junk-data" --exclude-junk
  fi
done

python3 - "$WORK" "$FILES" "$RUNS" <<'EOF'
import os, statistics, sys
work, files, runs = sys.argv[1:]
def secs(label, kind="s"):
    with open(os.path.join(work, f"{label}.{kind}")) as f:
        values = [float(line) for line in f if line.strip()]
    return [v / 1e9 for v in values] if kind == "s" else values
print(f"\n--exclude-junk against the plain search: {files} files a side, {runs} rounds side by side")
print(f"{'':24}{'median s':>10}{'min s':>9}{'max s':>9}{'median CPU s':>14}")
for label in ("repeat", "repeat-junk", "first", "first-junk"):
    s = secs(label)
    print(f"{label:24}{statistics.median(s):10.3f}{min(s):9.3f}{max(s):9.3f}{statistics.median(secs(label, 'cpu')):14.3f}")
for plain in ("repeat", "first"):
    for kind, title in (("s", "wall"), ("cpu", "CPU")):
        junk, base = secs(plain + "-junk", kind), secs(plain, kind)
        ratio = statistics.median(junk) / statistics.median(base)
        pairs = [j / p for j, p in zip(junk, base)]
        print(f"{plain + ' junk / plain, ' + title:24}{ratio:10.3f}  <= 1.03 {'met' if ratio <= 1.03 else 'MISSED'}"
              f"  (round by round {min(pairs):.3f}-{max(pairs):.3f}, median {statistics.median(pairs):.3f})")
EOF
[[ $FAILED -eq 0 ]] || { echo "exclude_bench: some results were wrong (see above)" >&2; exit 1; }
