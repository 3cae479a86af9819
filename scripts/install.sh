#!/usr/bin/env bash
# Installs tindrel, with its vignettes, into your own R library, so that
# library(tindrel) and vignette("getting-started", package = "tindrel")
# work in any R session.
#
#   bash scripts/install.sh            into your default library
#   bash scripts/install.sh LIBRARY    into the library LIBRARY instead
#
# It sets up what running tindrel needs (as scripts/setup.sh --run does:
# a user who is not root is told which apt-get command to run), builds the
# source package with its vignettes (R CMD build) and installs it
# (R CMD INSTALL). The default library is the first of .libPaths(); for a
# user who is not root and cannot write there, it is the personal library
# R_LIBS_USER, created if need be (R adds it to .libPaths() from the next
# session on).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if (($# > 1)); then
  echo "usage: bash scripts/install.sh [LIBRARY]" >&2
  exit 2
fi

bash scripts/setup.sh --run --packages-only

if (($# == 1)); then
  mkdir -p "$1"
  library=$(cd "$1" && pwd)
else
  # As an R session of yours sees them (its start-up files may print, so
  # the answer is the last line).
  library=$(Rscript -e 'writeLines(.libPaths()[1])' | tail -n 1)
  if [[ $(id -u) -ne 0 && ! -w "$library" ]]; then
    library=$(Rscript -e 'writeLines(path.expand(Sys.getenv("R_LIBS_USER")))' | tail -n 1)
    if [[ -n "$library" ]]; then mkdir -p "$library"; fi
  fi
fi
if [[ -z "$library" || ! -w "$library" ]]; then
  echo "Cannot write to the R library $library; name one you can write to:" >&2
  echo "  bash scripts/install.sh LIBRARY" >&2
  exit 1
fi

root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Building the source package with its vignettes"
(cd "$work" && R CMD build --no-manual "$root") >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
echo "Installing it into $library"
R CMD INSTALL --library="$library" "$work"/tindrel_*.tar.gz >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

# The check a user would make, in a fresh session that finds the library
# as R_LIBS would.
R_LIBS="$library${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
library(tindrel)
vignettes <- vignette(package = "tindrel")$results[, "Item"]
stopifnot(c("getting-started", "theory") %in% vignettes)
cat(sprintf("tindrel %s installed, with the vignettes %s\n",
  format(packageVersion("tindrel")), paste(sort(vignettes), collapse = " and ")))
'
echo "In R: library(tindrel); vignette(\"getting-started\", package = \"tindrel\")"
if [[ $# -eq 1 ]]; then
  echo "(with $library on .libPaths(): R_LIBS=$library, or .libPaths(\"$library\") in the session)"
fi
