#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run command need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libfuse3-dev fuse3
  libcurl4-openssl-dev libssl-dev openssl
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libboost-dev
  libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests gdb
  clang clang-format libclang-rt-dev
  vim sqlite3 rsync
)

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
