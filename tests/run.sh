#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, three times:
#   1. a normal build (build/), which also builds the benchmarks;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, built with clang and
#      the fuzzers' coverage instrumentation (build-asan/): the test programs
#      and the libFuzzer programs;
#   3. ThreadSanitizer, only the test programs whose code runs threads
#      (build-tsan/);
# then bounded smoke runs of the fuzz targets (60 s in all, the
# hostile-device target beside the others), from the second build. Any test
# failure or sanitizer finding fails the run. The normal build runs every
# test in a process of its own; the sanitizer builds run each test program
# whole, as one ctest.
# KT_BUILD_DIR=name puts the three builds in name, name-asan and name-tsan
# instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh
jobs=$(nproc)
# Optimised, with line tables only: enough for sanitizer reports and stack
# traces, and much cheaper to compile and link than full debug information.
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
b=${KT_BUILD_DIR:-build}

# A sanitizer finding ends the process that made it (the builds compile with
# -fno-sanitize-recover=all), which fails its test.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

echo "=== 1/4 normal build"
cmake -S . -B "$b" "${build_type[@]}"
cmake --build "$b" -j"$jobs"
ctest --test-dir "$b" --output-on-failure -j"$jobs"

echo "=== 2/4 AddressSanitizer + UndefinedBehaviorSanitizer"
# One build serves the sanitizers and the fuzz stage (stage 4): clang with
# -fsanitize=fuzzer-no-link everywhere. It builds no benchmarks.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$b"-asan "${build_type[@]}" -DKT_FUZZ=ON -DKT_TESTS_PER_PROGRAM=ON \
  -DKT_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$b"-asan -j"$jobs" --target kt_test_programs kt_fuzz_programs
ctest --test-dir "$b"-asan --output-on-failure -j"$jobs"

echo "=== 3/4 ThreadSanitizer (test programs with threads)"
# Only the programs marked TSAN in the test CMake lists (and the fuzz
# replays marked so) are built and run: ctest label "tsan".
cmake -S . -B "$b"-tsan "${build_type[@]}" -DKT_SANITIZE=thread -DKT_TESTS_PER_PROGRAM=ON
cmake --build "$b"-tsan -j"$jobs" --target kt_tsan_programs
ctest --test-dir "$b"-tsan --output-on-failure -j"$jobs" -L tsan

echo "=== 4/4 fuzz smoke runs (${KT_FUZZ_SECONDS:=60} s in all)"
mapfile -t targets < <(grep -v '^$' "$b"-asan/fuzz_targets.txt)
# The hostile-device target, every input of which runs whole scans on a
# simulated scanner, runs the whole time in the background; the others take
# turns beside it, sharing the time evenly, 4 s each at the least.
heavy=fuzz_hostile_device
others=0
for line in "${targets[@]}"; do
  [ "${line%% *}" = "$heavy" ] || others=$(( others + 1 ))
done
per=$(( KT_FUZZ_SECONDS / (others > 0 ? others : 1) ))
[ "$per" -ge 4 ] || per=4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fuzz NAME REGRESSIONS SECONDS: one bounded run from the committed inputs,
# in $work/NAME; its Done line and execution rate go to $work/NAME/rate. Its
# temporary folder is $work/NAME/tmp: what a run that a -timeout or a crash
# ends (without exit handlers) leaves goes with $work.
fuzz() {
  local name=$1 regressions=$2 seconds=$3 dir=$work/$1 exe
  exe=$(find "$b"-asan -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "--- $name: the program is not built"; return 1; }
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/tmp"
  find "$regressions" -maxdepth 1 -type f ! -name README.md -exec cp {} "$dir/corpus/" \;
  # A finding is saved in $dir/findings; commit it with the target's
  # regression inputs.
  if ! TMPDIR="$dir/tmp" "$exe" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/" "$dir/corpus" 2>"$dir/fuzz.log"; then
    echo "--- $name ($seconds s) failed"
    tail -n 60 "$dir/fuzz.log"
    for f in "$dir"/findings/*; do [ -e "$f" ] || continue; echo "finding: $(basename "$f")"; od -An -tx1 "$f" | head; done
    return 1
  fi
  local done_line rate
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$dir/fuzz.log" | tail -n 1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -n 1)
  echo "$name ($seconds s): ${done_line:-no Done line}, ${rate:-?} exec/s" >"$dir/rate"
}

heavy_pid=""
for line in "${targets[@]}"; do
  read -r name regressions <<<"$line"
  if [ "$name" = "$heavy" ]; then
    fuzz "$name" "$regressions" "$KT_FUZZ_SECONDS" &
    heavy_pid=$!
  fi
done
failed=0
for line in "${targets[@]}"; do
  read -r name regressions <<<"$line"
  [ "$name" = "$heavy" ] && continue
  echo "--- $name ($per s)"
  fuzz "$name" "$regressions" "$per" || { failed=1; break; }
done
if [ -n "$heavy_pid" ]; then
  echo "--- $heavy ($KT_FUZZ_SECONDS s, in the background)"
  wait "$heavy_pid" || failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "--- fuzz execution rates"
cat "$work"/*/rate | sed 's/^/  /'
echo "all test runs passed"
