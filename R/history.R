#' Population histories
#'
#' Describes how the size of the population changed: epoch `i` begins at
#' time `starts[i]` (in generations back from the sample; `starts[1]` is 0)
#' with size `sizes[i]` at its start, and going back in time within the
#' epoch the size is `sizes[i] * exp(-growth[i] * (t - starts[i]))`. A
#' positive growth rate is a population that has been growing towards the
#' present (smaller further back), as in the usual convention of coalescent
#' simulators. Sizes count gene copies: a diploid population of `N`
#' individuals has size `2N`.
#'
#' Told forward in time, `population_history(c(10000, 500, 20000), c(0,
#' 2000, 2200))` is a population of 20,000 gene copies that fell to 500 at
#' generation 2,200 before the present, and recovered to 10,000 at
#' generation 2,000.
#'
#' @param sizes The size of each epoch at its start (its most recent
#'   time), in gene copies: finite numbers above 0 and at most 2147483647.
#' @param starts When each epoch begins, in generations back from the
#'   sample: 0 first, then strictly increasing finite numbers.
#' @param growth The growth rate of each epoch, per generation (one value
#'   is used for every epoch): finite numbers, the last at least 0 (a last
#'   epoch that shrinks without end going back might never let the
#'   lineages meet).
#' @return A `tindrel_history`, which [simulate_genealogy()],
#'   [expected_genealogy()] and [validate_genealogies()] take as their
#'   `history`; `print()` shows its epochs.
#' @export
#' @examples
#' # A bottleneck and its recovery.
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' bottleneck
#'
#' # Exponential growth towards the present, from 1000 gene copies.
#' population_history(1000, growth = 0.01)
population_history <- function(sizes, starts = 0, growth = 0) {
  call <- sys.call()
  sizes <- check_number_vector(sizes, "sizes", call)
  starts <- check_number_vector(starts, "starts", call)
  growth <- check_number_vector(growth, "growth", call)
  nbr_epochs <- length(sizes)
  if (any(sizes <= 0) || any(sizes > .Machine$integer.max)) {
    bad <- which(sizes <= 0 | sizes > .Machine$integer.max)[1]
    abort(sprintf("`sizes` must be above 0 and at most 2147483647 gene copies; size %d is %s.", bad,
      format(sizes[bad], digits = 15)), "argument", call = call)
  }
  if (length(starts) != nbr_epochs) {
    abort(sprintf("`starts` must give one start for each of the %d sizes, not %d.", nbr_epochs,
      length(starts)), "argument", call = call)
  }
  if (starts[1] != 0) {
    abort(sprintf("`starts` must begin with 0 (the present), not %s.", format(starts[1], digits = 15)),
      "argument", call = call)
  }
  if (nbr_epochs > 1L && any(diff(starts) <= 0)) {
    bad <- which(diff(starts) <= 0)[1] + 1L
    abort(sprintf("`starts` must increase strictly; start %d (%s) is not after start %d (%s).", bad,
      format(starts[bad], digits = 15), bad - 1L, format(starts[bad - 1L], digits = 15)),
    "argument", call = call)
  }
  if (length(growth) == 1L) growth <- rep(growth, nbr_epochs)
  if (length(growth) != nbr_epochs) {
    abort(sprintf("`growth` must be one rate, or one for each of the %d sizes, not %d.", nbr_epochs,
      length(growth)), "argument", call = call)
  }
  if (growth[nbr_epochs] < 0) {
    abort(sprintf(paste(
      "The last epoch's `growth` must be at least 0, not %s: a population that shrinks",
      "without end going back in time might never let the lineages meet."
    ), format(growth[nbr_epochs], digits = 15)), "argument", call = call)
  }
  structure(list(sizes = sizes, starts = starts, growth = growth), class = "tindrel_history")
}

#' @export
print.tindrel_history <- function(x, ...) {
  nbr_epochs <- length(x$sizes)
  ends <- c(x$starts[-1], Inf)
  at_end <- ifelse(is.finite(ends), x$sizes * exp(-x$growth * (ends - x$starts)), NA)
  table <- data.frame(
    epoch = seq_len(nbr_epochs),
    from = x$starts,
    to = ends,
    size_at_start = x$sizes,
    size_at_end = ifelse(x$growth == 0, x$sizes, at_end),
    growth = x$growth
  )
  cat(sprintf("Population history of %d epoch%s (generations back from the sample; sizes in gene copies):\n",
    nbr_epochs, if (nbr_epochs == 1L) "" else "s"))
  print(table, row.names = FALSE)
  invisible(x)
}

# The epoch a Wright-Fisher generation g (1, 2, ...) falls in: the last
# whose start is at most g.
epoch_of_generation <- function(history, generation) {
  max(which(history$starts <= generation), 1L)
}

# The size of Wright-Fisher generation g, in gene copies, as the builder
# takes it: the epoch's size grown to g, cut to a whole number, at least 1.
generation_size <- function(history, generation) {
  i <- epoch_of_generation(history, generation)
  max(1, trunc(history$sizes[i] * exp(-history$growth[i] * (generation - history$starts[i]))))
}
