#' Simulate genealogies
#'
#' Simulates the genealogy of `n` sampled lineages from a population whose
#' size is `size_before` from the sample back to `change_time` and
#' `size_after` beyond it, under the continuous-time coalescent (Hudson's
#' algorithm) or a discrete-generation Wright-Fisher model. Time runs
#' backwards from the sample, in generations.
#'
#' Every random number comes from R's own generator, so [set.seed()]
#' reproduces the result exactly; tindrel draws nothing of its own.
#'
#' @section The two models:
#' * `"coalescent"`: going back in continuous time, each pair of the `k`
#'   lineages merges at rate `1/S`, `S` being the population size at that
#'   time; genealogies are binary.
#' * `"wright_fisher"`: in each generation every lineage draws its parent
#'   uniformly from the `S` individuals of the population, and lineages
#'   that draw the same parent merge, so a node may have many children and
#'   several merges may share a generation. Generation `g` (1, 2, ...) uses
#'   `size_before` while `g < change_time`. Its cost grows with the
#'   population size (a pair needs about `S` generations to meet), and no
#'   node may have more than 50 children: a population far smaller than
#'   the sample is refused with an error.
#'
#' @section Replicates and parallel runs:
#' With `parallel = FALSE` the replicates are drawn one after the other from
#' R's current generator, so `set.seed(s); simulate_genealogy(..., nsim = k)`
#' gives the same trees as `k` single calls after `set.seed(s)`.
#'
#' With `parallel = TRUE` the replicates run through
#' [future.apply::future_lapply()] with `future.seed = TRUE` on whatever
#' [future::plan()] you have set: several cores (`plan(multisession)`), a
#' cluster of machines (`plan(cluster)`), or none (`plan(sequential)`, the
#' default). Each replicate gets its own parallel-safe random stream derived
#' from R's current seed, so for a given seed the result is the same for
#' every plan and any number of workers (but differs from `parallel =
#' FALSE`). The future.apply package must be installed.
#'
#' Progress is reported through the progressr package, when it is
#' installed, in the usual progressr way: wrap the call in
#' [progressr::with_progress()] or enable [progressr::handlers()] globally.
#' An interrupt (Ctrl-C) stops a batch cleanly.
#'
#' @section Files:
#' Each genealogy passes through a file "tree.dat" in a private temporary
#' directory that is removed when the call ends, so no file of yours is
#' touched. The directory goes under `getOption("tindrel.tmpdir")` when
#' that is set (in a parallel run, the option as set in the calling
#' session, and a relative name taken from its working directory, for
#' every worker); otherwise, for `n` up to 100,000, under the
#' memory-backed `/dev/shm` where the system has one (small files cost far
#' less there than on a disk); otherwise under [tempdir()].
#'
#' @param n Number of sampled lineages, a whole number of at least 2.
#' @param size_before Population size from the sample back to
#'   `change_time`, a whole number of at least 1.
#' @param size_after Population size beyond `change_time`, a whole number
#'   of at least 1.
#' @param change_time When the size changes, in generations back from the
#'   sample: a whole number of at least 0. With 0, `size_after` holds
#'   throughout.
#' @param model `"coalescent"` (continuous time) or `"wright_fisher"`
#'   (discrete generations).
#' @param nsim Number of replicates, a whole number of at least 1.
#' @param format `"phylo"` for [ape][ape::read.tree] trees, `"newick"` for
#'   Newick text.
#' @param parallel `TRUE` to run replicates through the future framework
#'   (see below).
#' @return With `format = "phylo"`, an [ape::phylo] tree for `nsim = 1` and
#'   an `ape` `multiPhylo` list of trees otherwise, tips labelled `"0"` to
#'   `n - 1`; they carry the simulation's settings, which `print()` shows
#'   (as long as every tree keeps its `n` tips).
#'   With `format = "newick"`, a character vector of `nsim` Newick lines.
#'   Branch lengths have six decimals, each right-aligned in a field of at
#'   least ten characters as C's `"%10.6f"` writes it (so a short length
#'   comes with leading spaces, as in `"0:  1.000000"`); [ape::read.tree()]
#'   reads them as they are.
#' @seealso [genealogy_stats()] to summarise the trees.
#' @export
#' @examples
#' set.seed(1)
#' tree <- simulate_genealogy(10, size_before = 1000)
#' tree
#' plot(tree)
#'
#' # A decline: 1000 individuals back to generation 500, 100 beyond.
#' simulate_genealogy(5, 1000, 100, change_time = 500, format = "newick")
#'
#' # Wright-Fisher replicates, summarised.
#' trees <- simulate_genealogy(20, 50, model = "wright_fisher", nsim = 100)
#' head(genealogy_stats(trees))
simulate_genealogy <- function(n, size_before, size_after = size_before, change_time = 0,
                               model = c("coalescent", "wright_fisher"), nsim = 1,
                               format = c("phylo", "newick"), parallel = FALSE) {
  settings <- check_settings(model, n, size_before, size_after, change_time)
  nsim <- check_whole(nsim, "nsim", 1)
  format <- check_choice(format, "format", c("phylo", "newick"))
  parallel <- check_flag(parallel, "parallel")

  newick <- if (parallel) {
    simulate_in_parallel(settings, nsim)
  } else {
    simulate_in_sequence(settings, nsim)
  }
  if (format == "newick") return(newick)
  as_genealogies(newick, settings)
}

simulate_in_sequence <- function(settings, nsim) {
  report <- progress_reporter(nsim)
  in_private_dir({
    newick <- character(nsim)
    for (i in seq_len(nsim)) {
      newick[i] <- simulate_newick(settings)
      report(i)
    }
    newick
  }, settings$n)
}

simulate_in_parallel <- function(settings, nsim) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    abort("`parallel = TRUE` needs the future.apply package; install it or use `parallel = FALSE`.",
      "tindrel_error_dependency")
  }
  report <- progress_reporter(nsim)
  chosen <- tmpdir_option()
  newick <- future.apply::future_lapply(seq_len(nsim), function(i) {
    line <- in_private_dir(simulate_newick(settings), settings$n, chosen)
    report(i)
    line
  }, future.seed = TRUE, future.packages = "tindrel")
  unlist(newick, use.names = FALSE)
}

# A function of the replicate index that reports progress about a hundred
# times per batch through progressr, or does nothing without it.
progress_reporter <- function(nsim) {
  if (nsim < 2L || !requireNamespace("progressr", quietly = TRUE)) return(function(i) NULL)
  step <- max(1L, nsim %/% 100L)
  progress <- progressr::progressor(steps = nsim, envir = parent.frame())
  function(i) {
    if (i %% step == 0L || i == nsim) progress(amount = if (i %% step == 0L) step else i %% step)
  }
}

as_genealogies <- function(newick, settings) {
  trees <- newick_to_phylo(newick)
  class(trees) <- c(if (inherits(trees, "phylo")) "tindrel_genealogy" else "tindrel_genealogies", class(trees))
  attr(trees, "simulation") <- settings
  trees
}

describe_simulation <- function(settings) {
  model <- if (settings$model == "coalescent") "Coalescent" else "Wright-Fisher"
  sprintf("%s genealogy of %d lineages simulated by tindrel; population size %s.\n", model,
    settings$n, describe_sizes(settings))
}

# The settings a simulation left on `x`, or NULL once they no longer
# describe it: ape's functions keep the class and attributes of a tree they
# change (drop.tip, say), and a replaced element of a list keeps the list's.
simulation_settings <- function(x) {
  settings <- attr(x, "simulation")
  if (is.null(settings) || !all(ape::Ntip(x) == settings$n)) return(NULL)
  settings
}

# ape::as.phylo() hands back a tree whose class is "phylo" alone and
# otherwise looks for a method, of which ape (5.7) has none for a
# subclass: this one gives the plain tree, as other packages that tidy
# their input with as.phylo() expect.
#' @exportS3Method ape::as.phylo
as.phylo.tindrel_genealogy <- function(x, ...) {
  attr(x, "simulation") <- NULL
  class(x) <- setdiff(class(x), "tindrel_genealogy")
  x
}

#' @export
print.tindrel_genealogy <- function(x, ...) {
  settings <- simulation_settings(x)
  if (!is.null(settings)) cat(describe_simulation(settings))
  NextMethod()
  invisible(x)
}

#' @export
print.tindrel_genealogies <- function(x, ...) {
  settings <- simulation_settings(x)
  if (!is.null(settings)) cat(sub("genealogy of", "genealogies of", describe_simulation(settings)))
  NextMethod()
  invisible(x)
}
