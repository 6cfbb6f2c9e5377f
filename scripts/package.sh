#!/usr/bin/env bash
# Builds the Debian packages into build-package/ (or $PACKAGE_BUILD_DIR): veskfs and
# vesk-store, each with a -dbgsym package of its debug symbols. Installs what building
# needs first. Install with: sudo apt install ./build-package/veskfs_*_amd64.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DVESKFS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target package
ls -l "$build"/*.deb "$build"/*.ddeb 2>/dev/null || true
