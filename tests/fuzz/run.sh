#!/usr/bin/env bash
# Builds the two libFuzzer targets with clang 14 through CMake
# (-DTINDREL_FUZZ=ON: AddressSanitizer and UndefinedBehaviorSanitizer,
# every report fatal) and runs each: first once
# over the checked-in seed corpus, then for FUZZ_SECONDS seconds of fuzzing
# from it. Any crash, sanitizer report, failed check or hang fails the run;
# the input that caused it is kept in build-fuzz/artifacts/.
#
#   bash tests/fuzz/run.sh                   # 30 seconds per target
#   FUZZ_SECONDS=600 bash tests/fuzz/run.sh  # a longer search
#   build-fuzz/fuzz_simulate build-fuzz/artifacts/crash-...   # replay one input
#
# New inputs found during the run go to build-fuzz/corpus-*/, never into
# the checked-in corpus; tests/fuzz/make_corpus.py writes that one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-30}
seed=${FUZZ_SEED:-1}
out=$root/build-fuzz
mkdir -p "$out/artifacts"
cxx=${CXX_FUZZ:-clang++-14}
# The targets and the library's sources, built by CMake (TINDREL_FUZZ).
cmake -S "$root" -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTINDREL_FUZZ=ON -DTINDREL_TESTS=OFF -DTINDREL_BENCHMARKS=OFF >"$out/cmake.log" 2>&1 &&
  cmake --build "$out" -j"$(nproc)" --target fuzz_simulate fuzz_print_tree >>"$out/cmake.log" 2>&1 || {
  tail -n 60 "$out/cmake.log" >&2
  exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in simulate print_tree; do
  corpus=$out/corpus-$target
  mkdir -p "$corpus"
  seeds=$root/tests/fuzz/corpus/$target
  echo "== fuzz_$target: the $(ls "$seeds" | wc -l) seed inputs, then ${seconds}s of fuzzing"
  log=$out/fuzz_$target.log
  status=0
  "$out/fuzz_$target" -runs=0 -timeout=10 -artifact_prefix="$out/artifacts/" "$seeds" >"$log" 2>&1 || status=$?
  if [[ $status -eq 0 ]]; then
    "$out/fuzz_$target" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$corpus" "$seeds" >>"$log" 2>&1 || status=$?
  fi
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log" >&2
    echo "fuzz_$target failed (status $status); inputs kept in $out/artifacts/:" >&2
    ls -l "$out/artifacts/" >&2
    exit 1
  fi
  grep -E "^fuzz_$target: |^Done [0-9]+ runs|^stat::number_of_executed_units" "$log"
done
