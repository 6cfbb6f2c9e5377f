#!/usr/bin/env bash
# Installs the Debian packages veskfs needs: scripts/setup.sh installs what building and
# running veskfs and vesk-store takes (the run command); scripts/setup.sh --test adds what
# the tests, benchmarks, sanitizer and fuzz builds take (the test command).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Building and running veskfs and vesk-store.
packages=(
  build-essential cmake pkg-config git
  libfuse3-dev fuse3
  libcurl4-openssl-dev libssl-dev openssl
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libboost-dev
  libgoogle-perftools-dev
  libsystemd-dev
)
# Tests, benchmarks, sanitizers and fuzzing.
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-venv rsync gdb
  clang clang-format libclang-rt-dev
  vim sqlite3 rsync
)
if [ "${1:-}" = "--test" ]; then packages+=("${test_packages[@]}"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
