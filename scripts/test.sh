#!/usr/bin/env bash
# The whole test suite from a clean clone: set-up, build, every CTest test, then the unit and
# integration tests again under the sanitizers and a bounded run of every fuzz target.
#   VESKFS_SKIP_SANITIZE=1  leave out the sanitizer builds
#   VESKFS_SKIP_FUZZ=1      leave out the fuzz targets
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --test
"$root/scripts/build.sh"
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j"$(nproc)" --timeout 900)
if [ "${VESKFS_SKIP_SANITIZE:-0}" != 1 ]; then "$root/scripts/sanitize.sh"; fi
if [ "${VESKFS_SKIP_FUZZ:-0}" != 1 ]; then "$root/scripts/fuzz.sh"; fi
