#!/usr/bin/env bash
# Installs what tindrel needs on Debian (where it is missing), then builds
# the source package with its vignettes and installs it into the
# project-local library .Rlib.
#
#   bash scripts/setup.sh            everything the tests, checks and
#                                    benchmarks need as well
#   bash scripts/setup.sh --run      only what running tindrel and building
#                                    its vignettes need
#   ... --packages-only              the Debian packages alone, without the
#                                    install into .Rlib
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

run_only=0
packages_only=0
for argument in "$@"; do
  case "$argument" in
    --run) run_only=1 ;;
    --packages-only) packages_only=1 ;;
    *)
      echo "usage: bash scripts/setup.sh [--run] [--packages-only]" >&2
      exit 2
      ;;
  esac
done

# What running tindrel needs: R with its headers and compiler set-up, the
# R packages it imports or uses, and what building its vignettes needs.
packages=(
  r-base-dev r-cran-ape r-cran-future r-cran-progressr
  r-cran-knitr r-cran-rmarkdown pandoc
)
# What the tests, R CMD check, the extended checks and the benchmarks need;
# clang-format-14 is the one version whose output the C++ style check
# (scripts/test.sh) accepts, as versions differ in what they write.
if ((!run_only)); then
  packages+=(
    cmake g++ libgtest-dev libbenchmark-dev valgrind clang-14 clang-format-14 libclang-rt-14-dev scrm
    r-cran-testthat r-cran-withr r-cran-bench tidy qpdf devscripts
    r-cran-roxygen2 r-cran-future.batchtools bcftools r-cran-phangorn r-cran-yaml
  )
fi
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
((!packages_only)) || exit 0

mkdir -p .Rlib
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# R CMD INSTALL of the source directory would leave the vignettes out; the
# source package that R CMD build makes carries them built. It is made in
# a temporary directory, from a copy of the tree without its objects, so
# the tree is left as it was.
(cd "$work" && R CMD build --no-manual "$root") >.Rlib/install.log 2>&1 &&
  R CMD INSTALL --no-test-load --library=.Rlib "$work"/tindrel_*.tar.gz >>.Rlib/install.log 2>&1 || {
  cat .Rlib/install.log >&2
  exit 1
}
echo "tindrel installed into $(pwd)/.Rlib"
