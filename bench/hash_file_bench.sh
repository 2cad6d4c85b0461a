#!/usr/bin/env bash
# Times Varnotel's HashFile on a 1.5 GiB file held in the page cache, next to
# openssl sha1 and coreutils sha1sum, and checks that all agree.
#
#   bash bench/hash_file_bench.sh [build-dir]      (default: build)
#
# BENCH_DIR   where the test file lives (default /tmp); it is created once
#             from /dev/urandom and reused.
# BENCH_RUNS  runs per program (default 5); median, min and max are shown.
#
# Targets: HashFile with the SHA extensions no slower than openssl sha1, and
# with the portable engine (VARNOTEL_SHA1=portable) at least 1.3 times as
# fast as sha1sum. Exit status 1 when the digests differ or a program fails;
# missed targets are reported but do not change the status (timings on a
# busy machine vary).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${BENCH_RUNS:-5}
bench_dir=${BENCH_DIR:-/tmp}
file=$bench_dir/varnotel-hash-bench-1536MiB.bin
size=$((1536 * 1024 * 1024))

tool=$build/bench/hash_file_tool
if [[ -f $build/CMakeCache.txt ]]; then
  cmake --build "$build" --target hash_file_tool >/dev/null
fi
if [[ ! -x $tool ]]; then
  echo "hash_file_tool not found in $build/bench (configure and build $build first)" >&2
  exit 1
fi
for program in openssl sha1sum; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
  echo "Creating $file ($size bytes) ..."
  mkdir -p "$bench_dir"
  head -c "$size" /dev/urandom >"$file.part"
  mv "$file.part" "$file"
fi
echo "Warming the page cache ..."
cat "$file" >/dev/null

if [[ $("$tool" --engine) != sha-extensions ]]; then
  echo "note: this CPU has no SHA extensions; 'ours (SHA ext)' runs the portable engine" >&2
fi
if [[ $(VARNOTEL_SHA1=portable "$tool" --engine) != portable ]]; then
  echo "VARNOTEL_SHA1=portable did not select the portable engine" >&2
  exit 1
fi

names=("ours (SHA ext)" "ours (portable)" "openssl sha1" "sha1sum")
run_program() {  # index -> prints the lower-case digest
  case $1 in
    0) "$tool" "$file" | awk '{print tolower($1)}' ;;
    1) VARNOTEL_SHA1=portable "$tool" "$file" | awk '{print tolower($1)}' ;;
    2) openssl sha1 "$file" | awk '{print tolower($NF)}' ;;
    3) sha1sum "$file" | awk '{print tolower($1)}' ;;
  esac
}

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Wall-clock seconds are what counts; CPU seconds (user + system) are shown
# too because they suffer less when other work shares the machine.
declare -a times cpu_times digests
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
TIMEFORMAT='%3R %3U %3S'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Round robin, so a slow spell of the machine hits every program alike.
for ((run = 0; run < runs; run++)); do
  for i in 0 1 2 3; do
    { time run_program "$i" >"$scratch/digest"; } 2>"$scratch/time"
    digest=$(<"$scratch/digest")
    if [[ -z $digest ]]; then
      echo "${names[$i]} failed" >&2
      exit 1
    fi
    digests[$i]=$digest
    read -r real user sys <"$scratch/time"
    times[$i]="${times[$i]:-} $real"
    cpu_times[$i]="${cpu_times[$i]:-} $(calc "$user + $sys")"
  done
done

status=0
for i in 1 2 3; do
  if [[ ${digests[$i]} != "${digests[0]}" ]]; then
    echo "DIGESTS DIFFER: ${names[0]} ${digests[0]}, ${names[$i]} ${digests[$i]}" >&2
    status=1
  fi
done

# stats "t1 t2 ..." -> "median min max"
stats() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

declare -a median cpu_median
echo
echo "File: $file ($size bytes), $runs runs each, digest ${digests[0]}"
echo "Load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
printf '%-16s %9s %9s %9s %11s   %9s %9s %9s %11s\n' program wall_med min max wall_MB/s cpu_med min max cpu_MB/s
for i in 0 1 2 3; do
  read -r med lo hi <<<"$(stats "${times[$i]}")"
  read -r cmed clo chi <<<"$(stats "${cpu_times[$i]}")"
  median[$i]=$med
  cpu_median[$i]=$cmed
  printf '%-16s %9.3f %9.3f %9.3f %11.0f   %9.3f %9.3f %9.3f %11.0f\n' "${names[$i]}" "$med" "$lo" "$hi" \
    "$(calc "$size / $med / 1000000")" "$cmed" "$clo" "$chi" "$(calc "$size / $cmed / 1000000")"
done

verdict() { awk "BEGIN { print ($1 >= $2) ? \"target met\" : \"BELOW TARGET\" }"; }
compare() {  # label ours_index theirs_index target
  local wall cpu
  wall=$(calc "${median[$3]} / ${median[$2]}")
  cpu=$(calc "${cpu_median[$3]} / ${cpu_median[$2]}")
  printf '%-32s wall %.2fx  cpu %.2fx  (target >= %.2fx on wall time) %s\n' "$1" "$wall" "$cpu" "$4" "$(verdict "$wall" "$4")"
}
echo
compare "ours (SHA ext) vs openssl sha1:" 0 2 1.0
compare "ours (portable) vs sha1sum:" 1 3 1.3
exit $status
