#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, three times:
#   1. a normal build (build/), which also builds the benchmarks;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/);
#   3. ThreadSanitizer, only the test programs whose code runs threads
#      (build-tsan/);
# then a 60-second smoke run of the hostile-device fuzz target, built with
# clang and libFuzzer (build-fuzz/). Any test failure or sanitizer finding
# fails the run. KT_BUILD_DIR=name puts the four builds in name, name-asan,
# name-tsan and name-fuzz instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh
jobs=$(nproc)
build_type=-DCMAKE_BUILD_TYPE=RelWithDebInfo
b=${KT_BUILD_DIR:-build}

# A sanitizer finding ends the process that made it (the builds compile with
# -fno-sanitize-recover=all), which fails its test.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

echo "=== 1/4 normal build"
cmake -S . -B "$b" "$build_type"
cmake --build "$b" -j"$jobs"
ctest --test-dir "$b" --output-on-failure -j"$jobs"

echo "=== 2/4 AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B "$b"-asan "$build_type" -DKT_SANITIZE=address,undefined
cmake --build "$b"-asan -j"$jobs"
ctest --test-dir "$b"-asan --output-on-failure -j"$jobs"

echo "=== 3/4 ThreadSanitizer (test programs with threads)"
# The spool and its worker, the scan road and the line reader, the engine
# clock's waits, the session lock, and the fuzz replay (whole scans).
# A new test program with threads belongs in this list.
tsan_programs=(test_engine_clock test_session test_protocol test_spool test_line_reader
               test_scan_road test_scan_to_file)
tsan_targets=()
for t in "${tsan_programs[@]}"; do
  if grep -q "kt_add_test($t " tests/CMakeLists.txt; then tsan_targets+=("$t"); fi
done
tsan_targets+=(fuzz_hostile_device_replay)
cmake -S . -B "$b"-tsan "$build_type" -DKT_SANITIZE=thread
cmake --build "$b"-tsan -j"$jobs" --target "${tsan_targets[@]}"
for t in "${tsan_targets[@]}"; do
  if [ "$t" = fuzz_hostile_device_replay ]; then
    "$b"-tsan/tests/fuzz/$t tests/fuzz/regressions
  else
    "$b"-tsan/tests/$t --gtest_brief=1
  fi
done

echo "=== 4/4 hostile-device fuzz smoke run (60 s)"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$b"-fuzz "$build_type" -DKT_FUZZ=ON \
  -DKT_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$b"-fuzz -j"$jobs" --target fuzz_hostile_device
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/findings"
cp tests/fuzz/regressions/* "$work/corpus/"
# A finding is saved in $work/findings; commit it under tests/fuzz/regressions.
if ! "$b"-fuzz/tests/fuzz/fuzz_hostile_device -max_total_time=60 -timeout=120 \
     -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/findings/" \
     "$work/corpus" 2>"$work/fuzz.log"; then
  tail -n 60 "$work/fuzz.log"
  for f in "$work"/findings/*; do echo "finding: $(basename "$f")"; od -An -tx1 "$f" | head; done
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units)' "$work/fuzz.log" || true
echo "all test runs passed"
