#!/usr/bin/env bash
# Builds the libraries and tests with the thread sanitizer, and with the
# address and undefined-behaviour sanitizers, and runs the whole suite
# under each. Usage: scripts/sanitize.sh [thread|address]...
set -euo pipefail
source "$(dirname "$0")/setup.sh"
varnotel_install_packages
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(thread address)
for kind in "${kinds[@]}"; do
  case "$kind" in
    thread) flags="thread" ;;
    address) flags="address,undefined" ;;
    *) echo "unknown sanitizer: $kind"; exit 2 ;;
  esac
  dir="$VARNOTEL_ROOT/build-$kind"
  echo "== $flags sanitizer build in $dir"
  cmake -S "$VARNOTEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOTEL_SANITIZE="$flags" >/dev/null
  cmake --build "$dir" -j"$(nproc)" >/dev/null
  (
    cd "$dir"
    # die_after_fork=0: tests start helper programs (QProcess) from a process with threads.
    export TSAN_OPTIONS="suppressions=$VARNOTEL_ROOT/tests/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1 die_after_fork=0"
    export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 exitcode=66"
    export LSAN_OPTIONS="suppressions=$VARNOTEL_ROOT/tests/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
    # The window test drives a real X11 window, whose libraries (libX11,
    # libxcb, libXrender) are not built with the sanitizers and trip them
    # on their own locking; it runs in the plain build.
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" -E "install_test|window_close_test"
  )
done
