# Samples of sequences under infinite sites: the haplotypes of the tips at
# the segregating sites, the sites' positions on the locus, and, where the
# sample was simulated on one, the genealogy and the branch of each site.

# One sample. `haplotypes` is an integer matrix of 0 (ancestral) and 1
# (derived), a row per tip (named by its label) and a column per site;
# `positions` are the sites' positions in (0, 1), increasing; `branches`
# the row of the genealogy's edge matrix that carries each site. A sample
# of a tree sequence (made by the library, r_tree_sequence_mutations.cpp)
# has positions in units of its sequence, in [0, L), `branches` the rows of
# its table of edges, and a sixth field `sequence_length` = L; a sample
# without it is of one locus, of length 1 (sample_length()).
new_sample <- function(haplotypes, positions, genealogy = NULL, branches = NULL,
                       derived_counts = as.integer(colSums(haplotypes)), sequence_length = NULL) {
  storage.mode(haplotypes) <- "integer"
  sample <- list(
    haplotypes = haplotypes,
    positions = as.double(positions),
    genealogy = genealogy,
    branches = if (is.null(branches)) NULL else as.integer(branches),
    derived_counts = derived_counts
  )
  if (!is.null(sequence_length)) sample$sequence_length <- as.double(sequence_length)
  class(sample) <- "tindrel_sample"
  sample
}

# A sample's sequence length: 1 for one locus.
sample_length <- function(sample) {
  length <- .subset2(sample, "sequence_length")
  if (is.numeric(length) && base::length(length) == 1L && is.finite(length) && length > 0) {
    as.double(length)
  } else {
    1
  }
}

new_samples <- function(samples) structure(samples, class = "tindrel_samples")

# `samples` (one sample or several) as a plain list of them, or an error.
as_sample_list <- function(samples, call) {
  list_of <- if (inherits(samples, "tindrel_sample")) list(samples) else
    if (inherits(samples, "tindrel_samples")) unclass(samples) else NULL
  if (is.null(list_of) || length(list_of) == 0L) {
    abort(sprintf("`samples` must be samples from simulate_mutations() or read_ms(), not %s.",
      if (is.null(list_of)) describe_value(samples) else "an empty list"), "argument", call = call)
  }
  list_of
}
