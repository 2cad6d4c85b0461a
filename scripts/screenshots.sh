#!/usr/bin/env bash
# Renders the README's screenshots of the dialog, before and after a search
# of a small example pair of folders, without a display.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
varnotel_install_packages
varnotel_build >/dev/null
out="$VARNOTEL_ROOT/docs"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Pictures/2024/summer" "$work/Pictures/2025" "$work/Documents/taxes" "$work/Backup/old-drive/pics" "$work/Backup/docs"
printf 'beach' > "$work/Pictures/2024/summer/beach.jpg"
printf 'sunset!' > "$work/Pictures/2024/summer/sunset.jpg"
printf 'new year' > "$work/Pictures/2025/new-year.jpg"
printf 'return 2024' > "$work/Documents/taxes/return-2024.pdf"
printf 'letter' > "$work/Documents/letter.odt"
cp -p "$work/Pictures/2024/summer/beach.jpg" "$work/Backup/old-drive/pics/IMG_0001.jpg"
cp -p "$work/Documents/letter.odt" "$work/Backup/docs/letter-final.odt"
touch -d '2024-07-01 18:00' "$work/Pictures/2024/summer/sunset.jpg"
touch -d '2025-01-01 00:10' "$work/Pictures/2025/new-year.jpg"
touch -d '2025-04-10 09:00' "$work/Documents/taxes/return-2024.pdf"
mkdir -p "$work/home"
cd "$work"
export XDG_CONFIG_HOME="$work/config"   # the user's own settings are neither read nor written
XDG_DATA_HOME="$work/data" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-before.png" "$work/Pictures" "$work/Backup" \
  --no-search --exclude-editor "$out/exclude-editor.png" --width 1200 --height 560 >/dev/null
XDG_DATA_HOME="$work/data" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-after.png" "$work/Pictures" "$work/Backup" \
  --width 1200 --height 560 >/dev/null
# A 1920 x 1080 screen at display scale 2, and the narrowest window.
QT_SCALE_FACTOR=2 XDG_DATA_HOME="$work/data" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-scale2.png" \
  "$work/Pictures" "$work/Backup" --width 960 --height 540 >/dev/null
XDG_DATA_HOME="$work/data" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-narrow.png" "$work/Pictures" \
  "$work/Backup" --width 800 --height 460 >/dev/null
XDG_DATA_HOME="$work/data" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-after-copy.png" "$work/Pictures" \
  "$work/Backup" --copy-all "$out/copy" --width 1200 --height 560 >/dev/null
# Three backups, the third not mounted: a first search records its scan,
# then its folder goes (as a desktop removes an unmounted disk's mount
# point) and the search answers from the catalogue's rows.
mkdir -p "$work/Disk1/pics" "$work/Disk2" "$work/Disk3/2024"
printf 'party!' > "$work/Pictures/2025/party.jpg"
cp -p "$work/Pictures/2024/summer/beach.jpg" "$work/Disk1/pics/beach.jpg"
cp -p "$work/Pictures/2025/new-year.jpg" "$work/Disk2/new-year.jpg"
cp -p "$work/Pictures/2025/new-year.jpg" "$work/Disk3/new-year.jpg"
cp -p "$work/Pictures/2024/summer/sunset.jpg" "$work/Disk3/2024/sunset.jpg"
XDG_DATA_HOME="$work/data3" "$VARNOTEL_BUILD/varnotel-screenshot" "$work/first.png" "$work/Pictures" "$work/Disk1" \
  --more "$work/Disk2" --more "$work/Disk3" --copies 2 --width 1200 --height 560 >/dev/null
mv "$work/Disk3" "$work/Disk3-in-a-drawer"
XDG_DATA_HOME="$work/data3" "$VARNOTEL_BUILD/varnotel-screenshot" "$out/dialog-three-backups.png" "$work/Pictures" \
  "$work/Disk1" --chooser "$out/more-backups.png" --width 1200 --height 560 >/dev/null
echo "wrote the dialog before and after a search, the exclusion lists, the copy confirmation, the dialog after the copy, three backups with the list of backups, at scale 2 and at its narrowest to $out"
