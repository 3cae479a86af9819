#!/usr/bin/env bash
# Installs what tindrel needs on Debian (where it is missing), then builds
# the package and installs it into the project-local library .Rlib.
# Source it or run it: `bash scripts/setup.sh`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
  r-base-dev r-cran-ape r-cran-testthat r-cran-withr r-cran-future r-cran-future.apply
  r-cran-progressr r-cran-knitr r-cran-rmarkdown r-cran-bench pandoc tidy qpdf
  devscripts cmake g++ libgtest-dev libbenchmark-dev valgrind clang-14 libclang-rt-14-dev scrm
)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "tindrel needs these Debian packages, which are not installed:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p .Rlib
# --preclean: objects left in src/ by another build (a debug build of
# devtools, say) must not end up in the installed library.
R CMD INSTALL --preclean --no-test-load --library=.Rlib . >.Rlib/install.log 2>&1 || {
  cat .Rlib/install.log >&2
  exit 1
}
# R builds its objects in src/; keep the source tree clean.
rm -f src/*.o src/*.so
echo "tindrel installed into $(pwd)/.Rlib"
