#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, address and undefined
# behaviour checks) into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs each for a bounded time.
#
#   scripts/fuzz.sh                 every target, $FUZZ_SECONDS (20) seconds each
#   scripts/fuzz.sh url_fuzzer ...  only these
#   FUZZ_JOBS=2                     targets run at once (default: nproc, at most 4)
#
# Inputs found on the way go to build-fuzz/corpus/<target>/ (the seeds under
# tests/fuzz/corpus/ are only read); a crash or a broken property leaves its input in
# build-fuzz/artifacts/ and fails the script. Reproduce one with
#   build-fuzz/tests/fuzz/<target> build-fuzz/artifacts/<target>-crash-...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
cores="$(nproc)"
jobs="${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESKFS_FUZZ=ON -DVESKFS_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target veskfs_fuzzers -j"$cores"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$root/tests/fuzz/corpus" && ls)
fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t="$1"
  mkdir -p "$build/corpus/$t"
  # -timeout: one input running this long is a hang; -rss_limit_mb: a blow-up is a finding.
  if "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" |
      grep -o '[0-9]*$') runs, ok"
  else
    echo "fuzz $t: FAILED (log: $build/logs/$t.log)"
    tail -n 40 "$build/logs/$t.log"
    return 1
  fi
}
export -f run_one
export build root seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
