#!/usr/bin/env bash
# Builds the Debian package of Varnotel into build/ (varnotel_<version>_<arch>.deb).
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
varnotel_install_packages
CMAKE_BUILD_TYPE=Release varnotel_build
cd "$VARNOTEL_BUILD"
cpack -G DEB
ls -1 "$VARNOTEL_BUILD"/varnotel_*.deb
