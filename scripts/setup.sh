#!/usr/bin/env bash
# Installs the Debian packages Varnotel needs (only those missing), then
# configures and builds into build/. Sourced by run.sh and test.sh.
set -euo pipefail

VARNOTEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VARNOTEL_BUILD="${VARNOTEL_BUILD:-$VARNOTEL_ROOT/build}"

varnotel_packages=(
  build-essential cmake pkg-config clang
  qt6-base-dev libgl-dev fonts-liberation2
  libsqlite3-dev sqlite3 libblkid-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth xdotool desktop-file-utils dpkg-dev file man-db dbus-daemon lintian
  fuse3 exfat-fuse exfatprogs fusefat dosfstools ntfs-3g mount sshfs openssh-server
)

varnotel_install_packages() {
  local missing=()
  for package in "${varnotel_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

varnotel_build() {
  local type="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
  cmake -S "$VARNOTEL_ROOT" -B "$VARNOTEL_BUILD" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$VARNOTEL_BUILD" -j"$(nproc)"
}
