#!/usr/bin/env bash
# Sets up tindrel and runs every test: the C++ style check, the native
# tests (GoogleTest), the R tests (testthat), R CMD check, and the extended
# checks (sanitizers, valgrind, fuzzing, stress; see scripts/extended.sh). The set-up installs
# the development tools as well as what running tindrel needs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh

echo "== C++ style (.clang-format, clang-format 14)"
find src tests/native tests/fuzz bench/native -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format-14 --dry-run --Werror

echo "== R sources: each top-level name defined once"
# R's collation lets a later file's function silently replace an earlier
# one of the same name.
Rscript -e 'names <- unlist(lapply(list.files("R", "[.]R$", full.names = TRUE), function(file) {
  for (e in parse(file)) if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]))
    cat(as.character(e[[2]]), basename(file), "\n", sep = " ", file = stdout())
}))' | sort | awk '{ if ($1 == last) { print "defined twice: " $1 " (" file ", " $2 ")"; bad = 1 } last = $1; file = $2 } END { exit bad }'

echo "== Native tests"
# Warnings are errors here, so that none lands.
cmake -S . -B build-native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDREL_WERROR=ON >/dev/null
cmake --build build-native -j"$(nproc)" >/dev/null
(cd build-native && ctest --output-on-failure -j"$(nproc)")

echo "== R tests"
R_LIBS=.Rlib Rscript scripts/run-r-tests.R

echo "== R CMD check"
bash scripts/check.sh

echo "== Extended checks: sanitizers, valgrind, fuzzing, R under valgrind, stress"
TINDREL_SKIP_SETUP=1 bash scripts/extended.sh
