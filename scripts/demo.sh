#!/usr/bin/env bash
# Sets up what running tindrel needs (not the development tools), installs
# it into the project-local library .Rlib, simulates one genealogy, prints
# it and saves a picture. scripts/install.sh installs it into your own
# library.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh --run
R_LIBS=.Rlib Rscript -e '
library(tindrel)
# The population grew from 1000 to 10000 gene copies at generation 5000
# before the present.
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
echo "For library(tindrel) and its vignettes in your own R sessions: bash scripts/install.sh"
