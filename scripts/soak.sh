#!/usr/bin/env bash
# The long reliability run: 200 files of 0 B to 20 MiB under each store fault, five minutes of
# 16 processes at once, three seeds of 3000 reference-model steps. Builds first; extra
# arguments go to pytest (for example -k faults).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" --test
BUILD_DIR="$build" "$root/scripts/build.sh"
cd "$root/tests/reliability"
VESKFS_SOAK=1 VESKFS_BIN="$build/src/app/veskfs" VESK_STORE_BIN="$build/tools/vesk-store/vesk-store" \
  exec /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$@" .
