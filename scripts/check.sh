#!/usr/bin/env bash
# Builds the source package and runs R CMD check --as-cran on it, without
# the checks that need the network. Fails on an ERROR or a WARNING.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
mv tindrel_*.tar.gz "$work/"
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 R_LIBS=$(pwd)/.Rlib
status=0
(cd "$work" && R CMD check --as-cran --no-manual tindrel_*.tar.gz) >"$work/check.log" 2>&1 || status=$?
# Every NOTE, WARNING or ERROR with its explanation, then the status line.
awk '/^\* / { show = / (NOTE|WARNING|ERROR)$/ } show; /^Status:/' "$work/check.log"
if [[ $status -ne 0 ]] || grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log"; then
  cat "$work/check.log"
  find "$work/tindrel.Rcheck" -name '*.Rout.fail' -exec cat {} + 2>/dev/null || true
  exit 1
fi
