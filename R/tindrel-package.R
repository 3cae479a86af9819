#' tindrel: exact and fast genealogies under one change of population size
#'
#' tindrel simulates the genealogy of `n` sampled lineages from a population
#' whose size changes once, under the continuous-time coalescent (Hudson's
#' algorithm) or a discrete-generation Wright-Fisher model. Every random
#' number comes from R's own generator, so [set.seed()] reproduces a
#' genealogy exactly.
#'
#' Start with [simulate_genealogy()]; [genealogy_stats()] summarises the
#' trees it returns.
#'
#' @keywords internal
#' @useDynLib tindrel, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
