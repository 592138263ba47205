#!/usr/bin/env bash
# Runs the normal build's whole ctest with every core busy: one CPU-bound
# process per core runs beside the tests, as on a shared CI machine. No test
# may depend on how fast the machine is, so every run must pass.
#   tests/under-load.sh [BUILD_DIR [RUNS]]   (default: build, 3 runs)
# Under `taskset -c 0,1` it runs as on a 2-core machine (nproc follows the
# affinity).
# The build folder must hold a normal build (tests/run.sh's first stage).
set -euo pipefail
cd "$(dirname "$0")/.."
b=${1:-build}
runs=${2:-3}
jobs=$(nproc)
[ -f "$b/CTestTestfile.cmake" ] || { echo "no build in $b: build it first (tests/run.sh)" >&2; exit 2; }

hogs=()
stop_hogs() { [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true; }
trap stop_hogs EXIT
for _ in $(seq "$jobs"); do
  ( while :; do :; done ) &
  hogs+=($!)
done

failed=0
for run in $(seq "$runs"); do
  echo "=== under load: run $run of $runs ($jobs busy cores)"
  if ! ctest --test-dir "$b" --output-on-failure -j"$jobs"; then
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "all runs under load passed"
exit "$failed"
