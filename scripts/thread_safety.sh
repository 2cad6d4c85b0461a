#!/usr/bin/env bash
# Builds everything with clang's thread-safety analysis, every finding an
# error, after checking that the analysis does refuse an unguarded read.
# Usage: scripts/thread_safety.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/setup.sh"
varnotel_install_packages
dir="${1:-$VARNOTEL_ROOT/build-clang}"
flags="-Wthread-safety -Werror"
probe="$VARNOTEL_ROOT/scripts/thread_safety_probe.cpp"
if clang++ -std=c++20 -fsyntax-only $flags -I"$VARNOTEL_ROOT" "$probe" 2>/dev/null; then
  echo "thread_safety.sh: clang accepted an unguarded read; the analysis is not working" >&2
  exit 1
fi
findings="$(clang++ -std=c++20 -fsyntax-only -Wthread-safety -I"$VARNOTEL_ROOT" "$probe" 2>&1)"
if [[ "$findings" != *"requires holding mutex 'probe_mutex'"* ]]; then
  echo "thread_safety.sh: clang refused the probe for another reason:" >&2
  echo "$findings" >&2
  exit 1
fi
echo "== clang -Wthread-safety -Werror build in $dir"
cmake -S "$VARNOTEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
echo "== the thread-safety build passed"
