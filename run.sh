#!/usr/bin/env bash
# Usage: ./run.sh [DIR_A DIR_B [FULL]]
# Installs what is missing, builds into build/ and runs Varnotel.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
varnotel_install_packages
varnotel_build
exec "$VARNOTEL_BUILD/varnotel" "$@"
