#!/usr/bin/env bash
# The example units of a weekly check (packaging/varnotel-check.service and
# .timer): systemd-analyze verify finds nothing in them, the timer runs
# weekly and catches up a missed run, and the command the service runs
# works on two fixture trees, its result on standard output (the journal)
# and in its exit status. Exits 77 (skipped) where systemd-analyze is
# missing.
set -euo pipefail
units="$1"
program="$2"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed here"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# As installed, but with the program where this build has it and the
# manual page where man finds it (verify opens the Documentation= page).
mkdir -p "$work/units" "$work/man/man1"
sed "s|/usr/bin/varnotel|$program|" "$units/varnotel-check.service" > "$work/units/varnotel-check.service"
cp "$units/varnotel-check.timer" "$work/units/"
cp "$units/varnotel.1" "$work/man/man1/"
said="$(MANPATH="$work/man" systemd-analyze verify "$work/units/varnotel-check.service" \
          "$work/units/varnotel-check.timer" 2>&1)" || { echo "systemd-analyze verify fails: $said"; exit 1; }
[ -z "$said" ] || { echo "systemd-analyze verify says: $said"; exit 1; }
grep -qx 'OnCalendar=weekly' "$units/varnotel-check.timer" || { echo "the timer is not weekly"; exit 1; }
grep -qx 'Persistent=true' "$units/varnotel-check.timer" || { echo "the timer does not catch up"; exit 1; }

# The service's command on a pair of folders in place of its two: a file
# without a copy is named on standard output and fails the unit.
command_line="$(sed -n 's/^ExecStart=//p' "$units/varnotel-check.service")"
read -r -a words <<< "$command_line"
[ "${words[0]}" = /usr/bin/varnotel ] || { echo "ExecStart does not run /usr/bin/varnotel"; exit 1; }
mkdir -p "$work/A" "$work/B"
printf 'kept' > "$work/A/kept.txt"
printf 'lost' > "$work/A/lost.txt"
printf 'swap' > "$work/A/.lost.txt.swp"
cp -p "$work/A/kept.txt" "$work/B/copy.txt"
arguments=("${words[@]:1:${#words[@]}-3}" "$work/A" "$work/B")
status=0
out="$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
         "$program" "${arguments[@]}")" || status=$?
[ "$status" = 1 ] || { echo "the check exits with $status, not 1, for a file without a copy"; exit 1; }
[ "$out" = "FILEFOUND 0: \"$work/A/lost.txt\"" ] || { echo "the check writes: $out"; exit 1; }
echo "systemd units: ok"
