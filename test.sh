#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
varnotel_install_packages
varnotel_build
cd "$VARNOTEL_BUILD"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" "$@"
