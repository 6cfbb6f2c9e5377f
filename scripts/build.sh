#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): everything, tests and benchmarks
# included. Extra arguments go to cmake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DBUILD_TESTING=ON -DVESKFS_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
