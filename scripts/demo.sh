#!/usr/bin/env bash
# Sets up tindrel, simulates one genealogy, prints it and saves a picture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
R_LIBS=.Rlib Rscript -e '
library(tindrel)
set.seed(2026)
tree <- simulate_genealogy(12, size_before = 10000, size_after = 1000, change_time = 5000)
print(tree)
# The same seed gives the same genealogy, here as the Newick line the
# native library wrote.
set.seed(2026)
cat(simulate_genealogy(12, 10000, 1000, 5000, format = "newick"), "\n")
print(genealogy_stats(tree))
png("genealogy.png", width = 800, height = 600)
plot(tree, main = "A coalescent genealogy of 12 lineages")
ape::axisPhylo()
invisible(dev.off())
cat("Picture saved to", normalizePath("genealogy.png"), "\n")
'
