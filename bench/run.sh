#!/usr/bin/env bash
# The benchmark, from a fresh machine: installs the build's packages and the peer's (s3fs from
# Debian, s3rver from npm into a cache directory), builds, and runs bench/bench.py.
#   bash bench/run.sh [--quick] [bench.py options...]     (bench.py --help lists them)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cache="${VESKFS_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veskfs-bench}"
s3rver_version=3.7.1

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

bash "$root/scripts/setup.sh" --test

# Bench-only packages: the peer, its server's runtime, the chart.
missing=()
for p in s3fs gnuplot-nox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere with its own npm; Debian's packages only when there is none.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

s3rver="$cache/s3rver-$s3rver_version/node_modules/s3rver/bin/s3rver.js"
if [ ! -f "$s3rver" ]; then
  echo "bench: installing s3rver $s3rver_version into $cache"
  mkdir -p "$cache/s3rver-$s3rver_version"
  npm install --prefix "$cache/s3rver-$s3rver_version" --no-audit --no-fund --omit=dev \
    --loglevel=error "s3rver@$s3rver_version" >/dev/null
fi

BUILD_DIR="$build" "$root/scripts/build.sh" -DVESKFS_BUILD_BENCH=ON

exec /usr/bin/python3 "$root/bench/bench.py" --build "$build" --s3rver "$s3rver" "$@"
