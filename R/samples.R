# Samples of sequences under infinite sites: the haplotypes of the tips at
# the segregating sites, the sites' positions on the locus, and, where the
# sample was simulated on one, the genealogy and the branch of each site.

# One sample. `haplotypes` is an integer matrix of 0 (ancestral) and 1
# (derived), a row per tip (named by its label) and a column per site;
# `positions` are the sites' positions in (0, 1), increasing; `branches`
# the row of the genealogy's edge matrix that carries each site.
new_sample <- function(haplotypes, positions, genealogy = NULL, branches = NULL,
                       derived_counts = as.integer(colSums(haplotypes))) {
  storage.mode(haplotypes) <- "integer"
  sample <- list(
    haplotypes = haplotypes,
    positions = as.double(positions),
    genealogy = genealogy,
    branches = if (is.null(branches)) NULL else as.integer(branches),
    derived_counts = derived_counts
  )
  class(sample) <- "tindrel_sample"
  sample
}

new_samples <- function(samples) structure(samples, class = "tindrel_samples")
