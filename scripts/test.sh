#!/usr/bin/env bash
# Sets up tindrel and runs every test: the native tests (GoogleTest), the
# R tests (testthat) and R CMD check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh

echo "== Native tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== R tests"
R_LIBS=.Rlib Rscript scripts/run-r-tests.R

echo "== R CMD check"
bash scripts/check.sh
