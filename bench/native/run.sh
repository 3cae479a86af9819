#!/bin/sh
# Builds the native benchmarks (Release; the project's -ffp-contract=off
# stays on, as for every build) and runs them: each target is printed with
# its measured ratio and PASS or FAIL, and the exit status is 1 when any
# target fails. Extra arguments go to the benchmark program (Google
# Benchmark flags, e.g. --benchmark_filter=coalescent).
#
#   bench/native/run.sh
#
# The build goes to build-bench/ in the project (or $TINDREL_BENCH_BUILD).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TINDREL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINDREL_BENCHMARKS=ON \
  -DTINDREL_TESTS=OFF >/dev/null
cmake --build "$build" --target tindrel_bench -j "$(nproc)" >/dev/null
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
echo "machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $(uname -sr)"
exec "$build/tindrel_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true "$@"
