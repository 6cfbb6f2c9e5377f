#!/usr/bin/env bash
# The unit and integration tests under the sanitizers, each set in a build of its own:
# build-asan/ (address and undefined behaviour together) and build-tsan/ (threads), or under
# $SANITIZE_BUILD_ROOT. End-to-end tests (FUSE mounts) are left out: they exercise the
# kernel more than our code and would double the time.
#
#   scripts/sanitize.sh                 both sets
#   SANITIZERS=thread scripts/sanitize.sh
#
# A finding stops the test that met it (-fno-sanitize-recover), so any report fails the run.
# No suppressions: a finding is fixed, or suppressed in a file here with the reason beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${SANITIZE_BUILD_ROOT:-$root}"
sets="${SANITIZERS:-address,undefined thread}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

status=0
for s in $sets; do
  case "$s" in
    thread) dir="$base/build-tsan" ;;
    *) dir="$base/build-asan" ;;
  esac
  echo "sanitize $s: building in $dir"
  BUILD_DIR="$dir" "$root/scripts/build.sh" -DVESKFS_SANITIZE="$s"
  echo "sanitize $s: unit and integration tests"
  if ! (cd "$dir" && ctest -L 'unit|integration' --output-on-failure -j"$(nproc)" --timeout 900); then
    echo "sanitize $s: FAILED"
    status=1
  fi
done
exit $status
