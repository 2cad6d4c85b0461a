#!/usr/bin/env bash
# Speed of `varnotel --verify` beside `openssl sha1` over the same files run
# two at a time (xargs -P2), in the same round, on the B tree of the scan
# benchmark's generated pair.
#
# Usage: bash bench/verify_bench.sh [--files N] [--runs R] [--build DIR]
#
# Each round measures, in turn: openssl sha1 pair; varnotel --verify on a
# catalogue that already holds every checksum (a verify of an intact backup).
# The first verify (which hashes and keeps every checksum) is run once before
# the rounds. Every verify must exit 0 and report no damage. Prints the
# median, min and max of each and the ratio of the medians (target <= 1.3).
set -euo pipefail

FILES=100000
RUNS=3
BUILD=build
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) FILES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "verify_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
VARNOTEL=$BUILD/varnotel
BENCH_DIR=${BENCH_DIR:-/tmp/varnotel-bench}
SET=$BENCH_DIR/files-$FILES
SMALL=
(( FILES > 200000 )) && SMALL=--small

command -v openssl > /dev/null || { echo "verify_bench: needs openssl" >&2; exit 2; }
if [[ ! -x $VARNOTEL ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target varnotel > /dev/null
fi
mkdir -p "$BENCH_DIR"
python3 "$ROOT/bench/make_trees.py" "$SET" "$FILES" $(( FILES / 100 )) 1 $SMALL
TREE=$SET/B
WORK=$(mktemp -d "$BENCH_DIR/verify.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
find "$TREE" -type f -print0 | xargs -0 -n 2000 cat > /dev/null   # the page cache, as for both

seconds() { local start end; start=$(date +%s%N); "$@"; end=$(date +%s%N); echo "$(( end - start ))"; }
openssl_pair() { find "$TREE" -type f -print0 | xargs -0 -P2 -n 500 openssl sha1 > /dev/null; }
verify() {
  local code=0
  XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config "$VARNOTEL" --quiet --verify "$TREE" > "$WORK/verify.out" || code=$?
  if [[ $code -ne 0 || -s $WORK/verify.out ]]; then echo "verify_bench: verify exited $code" >&2; exit 1; fi
}

echo "verify_bench: first verify (hashes and keeps every checksum)"
first=$(seconds verify)
for (( run = 1; run <= RUNS; ++run )); do
  seconds openssl_pair >> "$WORK/openssl.s"
  seconds verify >> "$WORK/verify.s"
  echo "  round $run: openssl $(tail -n1 "$WORK/openssl.s")ns  verify $(tail -n1 "$WORK/verify.s")ns"
done
stats() { sort -n "$1" | awk '{a[NR]=$1} END {printf "%8.3f %8.3f %8.3f", a[int((NR+1)/2)]/1e9, a[1]/1e9, a[NR]/1e9}'; }
echo "files: $(find "$TREE" -type f | wc -l), bytes: $(du -sb "$TREE" | cut -f1)"
printf '%-28s %8s %8s %8s\n' "" median min max
printf '%-28s %s\n' "openssl sha1, two at a time" "$(stats "$WORK/openssl.s")"
printf '%-28s %s\n' "varnotel --verify" "$(stats "$WORK/verify.s")"
printf '%-28s %8.3f\n' "first verify (one run)" "$first"e-9
med() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
awk -v v="$(med "$WORK/verify.s")" -v o="$(med "$WORK/openssl.s")" \
  'BEGIN {r = v / o; printf "verify / openssl pair: %.2f (target <= 1.3) %s\n", r, (r <= 1.3 ? "met" : "MISSED")}'
