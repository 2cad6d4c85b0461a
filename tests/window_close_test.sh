#!/usr/bin/env bash
# A command-line search with a real window under Xvfb, closed with Escape
# while it hashes: the program says there is no list and exits 130, so an
# empty output never reads as "nothing missing". Then one left to finish
# prints its list and exits 0.
set -euo pipefail
binary="$(realpath "$1")"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
work="$(mktemp -d)"
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# A display of its own.
for display in $(seq 140 180); do
  [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  break
done
export DISPLAY=":$display"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY  # a real window on that display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done

# Files of one size on both sides, so that Full Checksums hashes them all.
mkdir -p "$work/A" "$work/B"
for i in $(seq 1 60); do
  { printf 'file %d\n' "$i"; head -c 4194304 /dev/zero; } > "$work/A/f$i"
  cp "$work/A/f$i" "$work/B/c$i"
done
printf 'only here' > "$work/A/missing.txt"

run() {  # run OUT ERR [ESCAPE]: the search, with Escape pressed once it hashes
  (cd "$work" && XDG_DATA_HOME="$work/data-$1" XDG_CONFIG_HOME="$work/config" \
     "$binary" --full "$work/A" "$work/B" >"$work/$1.out" 2>"$work/$1.err") &
  local pid=$!
  if [ "${2:-}" = escape ]; then
    for _ in $(seq 400); do grep -q "Getting Checksums for dir" "$work/$1.out" 2>/dev/null && break; sleep 0.01; done
    local window
    window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Varnotel' | head -n 1)"
    xdotool windowactivate --sync "$window" key Escape 2>/dev/null || xdotool key --window "$window" Escape
  fi
  local code=0
  wait "$pid" || code=$?
  echo "$code"
}

code="$(run closed escape)"
if grep -q "^Found " "$work/closed.out"; then
  echo "SKIP: the search ended before Escape reached the window"; exit 0
fi
[ "$code" = 130 ] || { echo "closed during the search: exit $code, want 130"; cat "$work/closed.err"; exit 1; }
grep -q "The search was stopped before it ended; there is no list." "$work/closed.err" ||
  { echo "no word on standard error:"; cat "$work/closed.err"; exit 1; }
! grep -q "^FILEFOUND" "$work/closed.out" || { echo "a list was printed"; exit 1; }

code="$(run finished)"
[ "$code" = 0 ] || { echo "undisturbed search: exit $code"; cat "$work/finished.err"; exit 1; }
[ "$(grep '^FILEFOUND' "$work/finished.out")" = "FILEFOUND 0: \"$work/A/missing.txt\"" ] ||
  { echo "undisturbed search: wrong list"; cat "$work/finished.out"; exit 1; }
echo "window closed during a command-line search: ok"
