#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them all; each ends with a line
#   ratio NAME = VALUE (goal OP VALUE)
# and a summary of those lines closes the run. Takes a few minutes; the
# streaming-memory runs scan about 3.4 GB through the simulated scanner
# (module-streaming-memory through the module in a process of its own,
# about 5 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KT_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(bench_jpeg_writer bench_colour_correction bench_line_pipeline bench_finishing
         bench_scan_overhead bench_scan_time bench_streaming_memory
         bench_imageio_encode bench_imageio_bands bench_imageio_streaming
         bench_module_streaming_memory bench_module_throughput bench_file_road_overhead
         bench_document_memory)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for t in "${targets[@]}"; do
  echo "== $t"
  # The engine prints its calibration results on every scan; keep them out.
  if ! "$build/bench/$t" 2>/dev/null | grep -v -e '^calibration offset done' -e '^Exp\.' | tee -a "$log"; then
    echo "$t FAILED"
    status=1
  fi
done
echo "== summary"
grep '^ratio ' "$log" || true
exit $status
