#!/usr/bin/env bash
# The extended checks, beyond scripts/test.sh: memory and undefined
# behaviour, fuzzing, and load. About five minutes on two cores.
#
#   1. the native tests built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (every report fatal), under CTest;
#   2. the native tests under valgrind --leak-check=full;
#   3. each libFuzzer target on its seed corpus, then FUZZ_SECONDS (30)
#      seconds of fuzzing (tests/fuzz/run.sh);
#   4. R under valgrind on a script calling every exported function, both
#      models and the error paths (tests/stress/valgrind.R);
#   5. the stress script: 100,000 raw calls with resident memory per round,
#      and 10,000 parallel replicates against one worker
#      (tests/stress/stress.R).
#
# Any failure, leak or sanitizer report ends the run with a non-zero status.
# It sets up first, as scripts/test.sh does, unless TINDREL_SKIP_SETUP=1
# says that has just been done.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ ${TINDREL_SKIP_SETUP:-0} == 1 ]] || bash scripts/setup.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Prints the tail of a log and fails.
fail() {
  tail -n 80 "$1" >&2
  echo "FAILED: $2" >&2
  exit 1
}

echo "== Native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DTINDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$logs/asan.log" 2>&1 &&
  cmake --build build-asan -j"$jobs" --target tindrel_tests >>"$logs/asan.log" 2>&1 ||
  fail "$logs/asan.log" "the sanitizer build"
(
  cd build-asan
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --output-on-failure -j"$jobs"
) >"$logs/asan-test.log" 2>&1 || fail "$logs/asan-test.log" "native tests under the sanitizers"
grep -E "tests passed|tests failed" "$logs/asan-test.log"

echo "== Native tests under valgrind"
# The ten million formatted lengths and the scan over a large sample take
# minutes under valgrind and touch no storage the other tests do not; the
# sanitizer build above runs them.
filter=${VALGRIND_GTEST_FILTER:--NumberFormat.TenMillionLengthsMatchSnprintf:MergePass.LargeSamplesMatchTheScan}
cmake -S . -B build-native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDREL_WERROR=ON >"$logs/valgrind.log" 2>&1 &&
  cmake --build build-native -j"$jobs" --target tindrel_tests >>"$logs/valgrind.log" 2>&1 ||
  fail "$logs/valgrind.log" "the native build"
valgrind --leak-check=full --error-exitcode=1 build-native/tindrel_tests --gtest_filter="$filter" \
  >"$logs/valgrind-test.log" 2>&1 || fail "$logs/valgrind-test.log" "native tests under valgrind"
grep -E "^\[  PASSED  \]|ERROR SUMMARY|definitely lost|All heap blocks were freed" "$logs/valgrind-test.log"

echo "== Fuzzing"
bash tests/fuzz/run.sh

echo "== R under valgrind"
R_LIBS=$(pwd)/.Rlib R -d "valgrind --leak-check=full --error-exitcode=1" --vanilla -q \
  -f tests/stress/valgrind.R >"$logs/r-valgrind.log" 2>&1 || fail "$logs/r-valgrind.log" "R under valgrind"
grep -E "^valgrind.R:|ERROR SUMMARY|definitely lost|indirectly lost|possibly lost" "$logs/r-valgrind.log"

echo "== Stress"
R_LIBS=$(pwd)/.Rlib Rscript --vanilla tests/stress/stress.R
