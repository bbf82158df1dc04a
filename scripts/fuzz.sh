#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan and runs each one
# for a bounded time on the committed corpus plus freshly generated seeds.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]    (default 60)
# New inputs found go to build/fuzz-corpus/<target>, never into the repo;
# crashes are written to build/fuzz-artifacts and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cxx=${TOLVARINE_FUZZ_CXX:-clang++-19}

CXX="$cxx" cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARINE_BUILD_FUZZ=ON
cmake --build build/fuzz -j "$(nproc 2>/dev/null || echo 2)"

rm -rf build/fuzz-artifacts
mkdir -p build/fuzz-corpus build/fuzz-artifacts
build/fuzz/fuzz/seed_corpus build/fuzz-seeds >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in decompress_fuzz decode_stream_fuzz round_trip_fuzz version2_fuzz c_api_fuzz table_part_fuzz; do
  echo "== fuzzing $target for ${seconds}s"
  mkdir -p "build/fuzz-corpus/$target"
  log="build/fuzz-artifacts/$target.log"
  build/fuzz/fuzz/$target "build/fuzz-corpus/$target" "fuzz/corpus/$target" "build/fuzz-seeds/$target" \
    -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="build/fuzz-artifacts/$target-" >"$log" 2>&1 || true
  # The log's progress lines are hidden; a crash, leak, timeout or OOM leaves an artifact.
  grep -E "(DONE|Done|stat::number_of_executed_units|stat::peak_rss)|ERROR|SUMMARY" "$log" || true
  if ls build/fuzz-artifacts/"$target"-* >/dev/null 2>&1; then
    echo "fuzzer $target found a failing input:" build/fuzz-artifacts/"$target"-*
    exit 1
  fi
  # A fuzzer that never got to run (a missing corpus, a bad flag) must not pass as clean.
  if ! grep -q "^Done [0-9]* runs" "$log"; then
    echo "fuzzer $target did not run:"; tail -5 "$log"
    exit 1
  fi
done
echo "== fuzzing clean"
