#!/usr/bin/env bash
# Builds the Debian package of Varnotel in its own folder, build-release/
# (varnotel_<version>_<arch>.deb there); build/ is left as it is.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
varnotel_install_packages
VARNOTEL_BUILD="$VARNOTEL_ROOT/build-release"
CMAKE_BUILD_TYPE=Release varnotel_build
cd "$VARNOTEL_BUILD"
cpack -G DEB
ls -1 "$VARNOTEL_BUILD"/varnotel_*.deb
