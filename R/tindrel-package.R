#' tindrel: exact and fast genealogies under changing population sizes
#'
#' tindrel simulates the genealogy of `n` sampled lineages from a population
#' whose size changes once, or follows a history of several epochs of
#' constant or exponentially changing size ([population_history()]), under
#' the continuous-time coalescent (Hudson's algorithm) or a
#' discrete-generation Wright-Fisher model. Every random
#' number comes from R's own generator, so [set.seed()] reproduces a
#' genealogy exactly.
#'
#' @section Units:
#' A size counts gene copies: two lineages meet at rate `1/S` per
#' generation in a population of size `S`, so a diploid population of `N`
#' individuals has size `2N`. tindrel's size `S` is what ms and scrm call
#' `2 N0`. Time is counted in generations back from the sample, where ms
#' and scrm count units of `4 N0 = 2S` generations: a change of size at
#' generation `t` is their `-eN t/(2S)`. A mutation `rate` is per
#' generation for the whole locus, so their `theta` is `2 S rate`; a growth
#' rate `g` is per generation, so their `-G alpha` is `g = alpha / (2S)`.
#'
#' `size_before` holds from the sample back to `change_time`, `size_after`
#' beyond it. Told forward in time, `size_before = 1000, size_after = 100,
#' change_time = 500` is a population that grew from 100 to 1000 at
#' generation 500 before the present.
#'
#' @section Functions:
#' * [simulate_genealogy()] simulates genealogies, as [ape][ape::read.tree]
#'   trees or Newick text, in sequence or in parallel.
#' * [population_history()] describes a history of several epochs, each
#'   of one size or growing exponentially, which [simulate_genealogy()]
#'   takes in place of one change of size.
#' * [genealogy_stats()] summarises them: the time to the most recent
#'   common ancestor (TMRCA), the total branch length, the number of
#'   internal nodes and the widest node.
#' * [expected_genealogy()] gives the exact means and variances of the
#'   TMRCA and the total branch length, for both models.
#' * [dtmrca()] and [ptmrca()] give the exact density and distribution
#'   function of the TMRCA, for both models.
#' * [validate_genealogies()] compares genealogies with that theory:
#'   genealogies it simulates, or ones you already have (its argument
#'   `genealogies`), and with a `rate` their samples' spectrum.
#' * [simulate_mutations()] drops mutations on genealogies under infinite
#'   sites; [sample_stats()] and [site_frequency_spectrum()] summarise the
#'   samples, and [expected_sfs()] gives the exact expected spectrum.
#' * Linkage: [sample_stats()] gives each sample's distinct haplotypes,
#'   haplotype diversity and Kelly's ZnS; [linkage_disequilibrium()] the
#'   `r^2`, `D` and `D'` of its pairs of sites, whose plot draws them
#'   against distance with Ohta and Kimura's curve; [tmrca_correlation()]
#'   the exact correlation of the TMRCAs at two linked sites, and
#'   [expected_genealogy()] the expected number of local trees along a
#'   sequence.
#' * [simulate_stats()] gives the statistics of many replicates straight
#'   from the simulator, without trees.
#' * [write_ms()] and [read_ms()] write and read samples in ms's format;
#'   [write_vcf()] writes a sample, or an alignment, as VCF.
#' * [simulate_sequences()] evolves DNA along genealogies under the
#'   substitution models JC69 to GTR, with Gamma rates and invariant sites,
#'   as ape's `DNAbin` alignments.
#'
#' @section Native library:
#' The native library registers no routines with R, on purpose: R calls it
#' by its exported names, as in
#' `.C("SimulateCoalescentTree", ..., PACKAGE = "tindrel")`, the names that
#' other native callers use too.
#'
#' @keywords internal
#' @useDynLib tindrel
#' @importFrom ape read.tree
#' @importFrom stats ave
"_PACKAGE"
