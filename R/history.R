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
#'   lineages meet). A rate other than 0 times the size at the start of its
#'   epoch must lie between `1e-290` and `1e290` in absolute value: beyond,
#'   the products the simulators form from it overflow or lose their
#'   digits (and below, the growth changes no size by a relative `1e-280`
#'   before the lineages meet: 0 gives the same history).
#' @return A `tindrel_history`, which [simulate_genealogy()],
#'   [expected_genealogy()] and [validate_genealogies()] take as their
#'   `history`; `print()` shows its epochs. Every function that takes a
#'   history checks it again by these rules, so that one whose elements
#'   were changed afterwards is refused with the element at fault
#'   (`history$sizes`, say); whole numbers stored as integers are read as
#'   numbers.
#' @export
#' @examples
#' # A bottleneck and its recovery.
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' bottleneck
#'
#' # Exponential growth towards the present, from 1000 gene copies.
#' population_history(1000, growth = 0.01)
population_history <- function(sizes, starts = 0, growth = 0) {
  checked_history(sizes, starts, growth, call = sys.call())
}

# The history of these epochs, checked: what population_history() makes
# of its arguments and what every function that takes a history makes of
# it (see check_history()), by the same rules. `fields` names the three
# vectors in the errors: as the arguments here, as the history's elements
# (`history$sizes`, ...) where a history is checked again.
checked_history <- function(sizes, starts, growth, fields = c("sizes", "starts", "growth"),
                            call = sys.call(-1)) {
  quoted <- paste0("`", fields, "`")
  sizes <- check_number_vector(sizes, fields[1], call)
  starts <- check_number_vector(starts, fields[2], call)
  growth <- check_number_vector(growth, fields[3], call)
  nbr_epochs <- length(sizes)
  if (any(sizes <= 0) || any(sizes > .Machine$integer.max)) {
    bad <- which(sizes <= 0 | sizes > .Machine$integer.max)[1]
    abort(sprintf("%s must be above 0 and at most 2147483647 gene copies; size %d is %s.", quoted[1],
      bad, format(sizes[bad], digits = 15)), "argument", call = call)
  }
  if (length(starts) != nbr_epochs) {
    abort(sprintf("%s must give one start for each of the %d sizes, not %d.", quoted[2], nbr_epochs,
      length(starts)), "argument", call = call)
  }
  if (starts[1] != 0) {
    abort(sprintf("%s must begin with 0 (the present), not %s.", quoted[2],
      format(starts[1], digits = 15)), "argument", call = call)
  }
  if (nbr_epochs > 1L && any(diff(starts) <= 0)) {
    bad <- which(diff(starts) <= 0)[1] + 1L
    abort(sprintf("%s must increase strictly; start %d (%s) is not after start %d (%s).", quoted[2],
      bad, format(starts[bad], digits = 15), bad - 1L, format(starts[bad - 1L], digits = 15)),
    "argument", call = call)
  }
  if (length(growth) == 1L) growth <- rep(growth, nbr_epochs)
  if (length(growth) != nbr_epochs) {
    abort(sprintf("%s must be one rate, or one for each of the %d sizes, not %d.", quoted[3],
      nbr_epochs, length(growth)), "argument", call = call)
  }
  if (growth[nbr_epochs] < 0) {
    abort(sprintf(paste(
      "The last epoch's %s must be at least 0, not %s: a population that shrinks",
      "without end going back in time might never let the lineages meet."
    ), quoted[3], format(growth[nbr_epochs], digits = 15)), "argument", call = call)
  }
  check_growth_range(sizes, growth, quoted[3], call)
  structure(list(sizes = sizes, starts = starts, growth = growth), class = "tindrel_history")
}

# A growing epoch's rate times its size at its start, |growth * size|, is
# the scale of every product the simulators and the theory form from it:
# the next merge's time is log1p(growth * size * e) / growth, e a waiting
# time of the standard coalescent. Below 1e-290 that product is near the
# smallest doubles, which hold few digits (a rate of 5e-324 rounds every
# time to whole generations); above 1e290 it is near the largest, beyond
# which it overflows (and the epoch's merges would be lost). Either way
# the rate is refused: a product below 1e-290 changes no size by a
# relative 1e-280 over the time the lineages take to meet, so 0 gives the
# same history to every digit. A rate times a time, growth * (t - start), may
# run beyond the doubles' range: the size is then infinite or 0 there, as
# far beyond every size a lineage meets as the exact one.
growth_product_range <- c(1e-290, 1e290)

check_growth_range <- function(sizes, growth, field, call) {
  product <- abs(growth * sizes)
  # A product that rounds to a bound, as 1e-291 * 10 does, is taken.
  range <- growth_product_range * c(1 - 1e-9, 1 + 1e-9)
  bad <- which(growth != 0 & (product < range[1] | product > range[2]))
  if (length(bad) == 0L) return(invisible())
  i <- bad[1]
  small <- product[i] < range[1]
  abort(sprintf(paste(
    "%s must be 0 or, times the size at the start of its epoch, between 1e-290 and 1e290",
    "in absolute value: epoch %d grows at %s from size %s, a product %s, %s."
  ), field, i, format(growth[i], digits = 15), format(sizes[i], digits = 15),
  if (is.finite(product[i])) paste("of", format(growth[i] * sizes[i], digits = 4)) else
    "beyond the largest double", if (small) {
    "too small to keep its precision (0, a constant size, is the same history to every digit)"
  } else {
    "too large to stay within the range of doubles"
  }),
  "argument", call = call)
}

# A population history as population_history() made it, checked again by
# its rules (see checked_history()), since its elements may have been
# changed since: the history with its vectors as doubles, or an error that
# names the element at fault (`history$sizes`, ...).
check_history <- function(history, arg = "history", call = sys.call(-1)) {
  if (!inherits(history, "tindrel_history")) {
    abort(sprintf("`%s` must be a population history made by population_history(), not %s.", arg,
      describe_value(history)), "argument", call = call)
  }
  fields <- c("sizes", "starts", "growth")
  missing <- if (is.list(history)) setdiff(fields, names(history)) else fields
  if (length(missing) > 0L) {
    abort(sprintf("`%s` must be a population history made by population_history(); it has no `%s`.",
      arg, missing[1]), "argument", call = call)
  }
  checked_history(history$sizes, history$starts, history$growth,
    fields = paste0(arg, "$", fields), call = call)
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

#' Plot a population history
#'
#' Draws the size of the population, in gene copies, against time in
#' generations before the present, the present at the right and the past
#' to the left, as [ape::plot.phylo()] draws a genealogy rightwards (the
#' root at the left, the sampled tips at the right): a history drawn above
#' a genealogy can share its time axis. Epochs of one size are steps,
#' growing ones curves; the size axis is logarithmic where the sizes
#' drawn span more than a factor of 10.
#'
#' @param x A `tindrel_history`, from [population_history()].
#' @param xlim The times at the left and at the right edge, in generations
#'   before the present, the older first. By default from a quarter beyond
#'   the start of the last epoch (or, for one epoch, from its size, or
#'   three times the time its growth takes to shrink it twentyfold) to the
#'   present. Above a genealogy drawn rightwards by [ape::plot.phylo()],
#'   whose x axis runs from its root (0) to `x.lim[2]`, give `xlim = c(h,
#'   h - x.lim[2])`, `h` being the tree's height (the depth of its deepest
#'   tip): `c(h, 0)` for a tree drawn without tip labels. Both plots need
#'   the same margins.
#' @param ylim The range of sizes drawn, or `NULL` for those of the
#'   history within `xlim`.
#' @param log `"y"` for a logarithmic size axis, `""` for a linear one, or
#'   `NULL` to choose as above.
#' @param xlab,ylab,main Axis labels and title; the title tells the history
#'   forward in time.
#' @param col,lwd The colour and width of the line.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' plot(bottleneck)
#'
#' # A decline, then growth at the rate that takes it from 500 back to 5000
#' # in the last 500 generations.
#' plot(population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(log(10) / 500, 0, 0)))
#'
#' # Above a genealogy of the same history, on the same time axis.
#' set.seed(1)
#' tree <- simulate_genealogy(8, history = bottleneck)
#' height <- max(ape::node.depth.edgelength(tree))
#' old <- par(mfrow = c(2, 1))
#' plot(bottleneck, xlim = c(height, 0))
#' plot(tree, show.tip.label = FALSE, x.lim = c(0, height))
#' ape::axisPhylo()
#' par(old)
plot.tindrel_history <- function(x, xlim = NULL, ylim = NULL, log = NULL,
                                 xlab = "generations before the present",
                                 ylab = "size (gene copies)", main = NULL, col = "firebrick",
                                 lwd = 2, ...) {
  history <- check_history(x, "x")
  if (is.null(xlim)) xlim <- c(history_plot_extent(history), 0)
  path <- history_path(history, max(xlim))
  shown <- path$time >= min(xlim) & path$time <= max(xlim)
  if (is.null(ylim)) ylim <- range(path$size[shown])
  if (is.null(log)) log <- if (ylim[2] > 10 * ylim[1]) "y" else ""
  if (is.null(main)) main <- capitalised(history_title(described_history(history, "coalescent")))
  graphics::plot(path$time, path$size, type = "l", xlim = xlim, ylim = ylim, log = log,
    xlab = xlab, ylab = ylab, main = main, col = col, lwd = lwd, ...)
  invisible(x)
}

# How far back a history is drawn by default: a quarter beyond the start of
# its last epoch; for one epoch, its size (the time a pair takes to meet,
# on average), or three times the time its growth takes to shrink it
# twentyfold.
history_plot_extent <- function(history) {
  last <- length(history$sizes)
  if (last > 1L) return(1.25 * history$starts[last])
  if (history$growth[1] > 0) 3 * log(20) / history$growth[1] else history$sizes[1]
}

# The size as a path from the present back to time `to`: epochs of one
# size by their two ends, growing ones by 200 points; a jump between epochs
# joins one epoch's oldest point to the next one's first. A size that
# grows beyond the largest double, or shrinks below the smallest, is drawn
# at that double.
history_path <- function(history, to) {
  epochs <- which(history$starts <= to)
  from <- history$starts[epochs]
  until <- pmin(c(history$starts[-1], Inf)[epochs], to)
  growth <- history$growth[epochs]
  points <- ifelse(growth == 0, 2L, 200L)
  epoch <- rep(seq_along(epochs), points)
  # Point j = 0, 1, ... of its epoch, which has points[epoch] of them: the
  # start, equal steps, and the end, as seq() places them.
  j <- sequence(points) - 1L
  last <- j == points[epoch] - 1L
  time <- from[epoch] + j * ((until - from) / (points - 1L))[epoch]
  time[last] <- until[epoch[last]]
  size <- history$sizes[epochs][epoch] * exp(-growth[epoch] * (time - from[epoch]))
  list(time = time, size = pmin(pmax(size, .Machine$double.xmin), .Machine$double.xmax))
}
