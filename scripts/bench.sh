#!/usr/bin/env bash
# Sets up tindrel and runs every benchmark: the native ones (Google
# Benchmark, with R's own unif_rand) and the R ones (bench: ape and scrm as
# peers). Each target is printed with its measured ratio and PASS or FAIL.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
status=0
echo "== Native benchmarks"
sh bench/native/run.sh || status=1
echo "== R benchmarks"
R_LIBS=.Rlib Rscript bench/R/bench.R || status=1
exit $status
