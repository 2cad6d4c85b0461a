#!/usr/bin/env bash
# Installs Varnotel into a temporary prefix, runs the installed program on two
# fixture trees without a display, validates the launcher, builds the Debian
# package, checks its file list and has lintian find no error in it.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/varnotel share/applications/varnotel.desktop share/icons/hicolor/scalable/apps/varnotel.svg \
         share/icons/hicolor/48x48/apps/varnotel.png share/icons/hicolor/256x256/apps/varnotel.png \
         share/man/man1/varnotel.1.gz share/doc/varnotel/copyright share/doc/varnotel/changelog.gz \
         share/doc/varnotel/examples/varnotel-check.service share/doc/varnotel/examples/varnotel-check.timer; do
  [ -e "$work/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
desktop-file-validate "$work/prefix/share/applications/varnotel.desktop"
man -l "$work/prefix/share/man/man1/varnotel.1.gz" >/dev/null 2>&1 || { echo "man page does not render"; exit 1; }

[ "$("$work/prefix/bin/varnotel" --version)" = "Varnotel 1.0.4.0" ]
"$work/prefix/bin/varnotel" --help | grep -q "DIR_A DIR_B"

mkdir -p "$work/A/sub" "$work/B"
printf 'kept' > "$work/A/kept.txt"
printf 'missing' > "$work/A/sub/missing.txt"
cp -p "$work/A/kept.txt" "$work/B/elsewhere.txt"
out="$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/data" "$work/prefix/bin/varnotel" "$work/A" "$work/B")"
found="$(printf '%s\n' "$out" | grep '^FILEFOUND')"
[ "$found" = "FILEFOUND 0: \"$work/A/sub/missing.txt\"" ] || { echo "unexpected result: $found"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb="$(ls "$work"/package/varnotel_*.deb)"
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/varnotel ./usr/share/applications/varnotel.desktop ./usr/share/man/man1/varnotel.1.gz \
         ./usr/share/doc/varnotel/copyright ./usr/share/doc/varnotel/changelog.gz \
         ./usr/share/icons/hicolor/256x256/apps/varnotel.png ./usr/share/doc/varnotel/examples/varnotel-check.timer; do
  printf '%s\n' "$contents" | grep -q " $f\$" || { echo "package lacks $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || { echo "package does not declare Qt"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q "libsqlite3" || { echo "package does not declare SQLite"; exit 1; }
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup.sh installs it)"; exit 1; }
findings="$(lintian "$deb" 2>&1 || true)"
if printf '%s\n' "$findings" | grep -q '^E: '; then
  echo "lintian finds errors in the package:"
  printf '%s\n' "$findings"
  exit 1
fi
echo "install, launcher and package: ok"
