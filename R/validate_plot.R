# The plots of a check against the theory (see validate_genealogies()):
# the genealogies' distributions drawn against the exact ones.

#' Plot a check of genealogies against theory
#'
#' Draws the distribution of the genealogies' TMRCA (a histogram) against
#' its exact distribution (the density of the coalescent, the probability
#' per generation of Wright-Fisher; see [dtmrca()]) and their total branch
#' lengths against the exact mean and standard deviation. Solid lines are
#' exact, dashed lines the genealogies' means. The titles name the
#' scenario, and a check against a population history also draws the
#' history (see [plot.tindrel_history()]) on the axis of the TMRCA, from
#' the present to the oldest TMRCA. A check with a `rate` also draws the
#' samples' mean site frequency spectrum against the exact one.
#'
#' @param x A `tindrel_validation` object, as returned by
#'   [validate_genealogies()].
#' @param which The panels to draw, side by side: any of `"tmrca"`,
#'   `"total_length"`, `"history"` and `"sfs"`. `"history"` is for a check
#'   against a history only, and left out of the default for others.
#'   `"sfs"` is for a check with a `rate` only (also left out of the
#'   default without one): the samples' mean site frequency spectrum
#'   (points, with bars of 2 standard errors of each bin's mean) against
#'   the exact one ([expected_sfs()], a solid line), sites with `i` derived
#'   copies for `i = 1, ..., n - 1`. Asking for a panel that the check
#'   cannot draw is an error. For a check of tree sequences, `"tmrca"` and
#'   `"total_length"` each draw two panels, the leftmost local trees and the
#'   rightmost, and `"trees"` (for tree sequences only) the number of local
#'   trees against its exact mean; their default is `"tmrca"`, `"trees"`
#'   and, where they apply, `"history"` and `"sfs"`.
#' @param ... Further arguments for [graphics::hist()], such as `main`,
#'   `xlab`, `xlim`, `ylim`, `col`, `border`, `breaks` (break points, a
#'   number of cells, or anything else `hist()` takes), `right` or
#'   `include.lowest`: the exact curve is drawn over the bins `hist()`
#'   makes, closed as it closes them. The histograms show densities, so
#'   `freq` and `probability` cannot be set. They apply to the two
#'   histograms only, not to the history's or the spectrum's panel.
#' @return `x`, invisibly.
#' @export
#' @examples
#' # The population declined from 5000 to 500 at generation 300 before the
#' # present: size 500 back to generation 300, 5000 beyond.
#' set.seed(3)
#' check <- validate_genealogies(8, 500, 5000, change_time = 300, nsim = 400)
#' plot(check, which = "tmrca")
#'
#' # A bottleneck: the TMRCAs, the total lengths and the history.
#' set.seed(4)
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' plot(validate_genealogies(8, history = bottleneck, nsim = 300))
plot.tindrel_validation <- function(x, which = c("tmrca", "total_length", "history", "sfs",
                                                "trees"), ...) {
  default <- missing(which)
  if (!is.null(scenario_sequence(x$settings))) {
    return(plot_sequence_validation(x, which, default, ...))
  }
  if (is.character(which) && "trees" %in% which) {
    if (!default) {
      abort(paste("`which` asks for the number of local trees, but the genealogies were checked",
        "as single trees, not tree sequences."), "argument")
    }
    which <- setdiff(which, "trees")
  }
  which <- validation_panels(which, x, default)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  for (panel in which) {
    switch(panel,
      tmrca = plot_tmrca(x, ...),
      total_length = plot_total_length(x, ...),
      history = plot_history_panel(x),
      sfs = plot_spectrum_panel(x)
    )
  }
  invisible(x)
}

# The panels of a check of tree sequences: each of "tmrca" and
# "total_length" for the leftmost local trees and the rightmost, side by
# side, and "trees" the number of local trees against its exact mean. The
# default leaves the total lengths out.
plot_sequence_validation <- function(x, which, default, ...) {
  if (default) {
    which <- c("tmrca", "trees", "history", "sfs")
  } else if (!is.character(which) || length(which) == 0L ||
    !all(which %in% c("tmrca", "total_length", "history", "sfs", "trees"))) {
    abort(sprintf(paste("`which` must hold \"tmrca\", \"total_length\", \"trees\",",
      "\"history\" or \"sfs\", not %s."), describe_value(which)), "argument")
  }
  which <- unique(which)
  has <- c(history = is.null(scenario_change(x$settings)), sfs = !is.null(x$spectrum))
  for (panel in names(has)) {
    if (has[[panel]] || !panel %in% which) next
    if (!default) {
      abort(if (panel == "history") {
        paste("`which` asks for the history, but the genealogies were checked against one",
          "change of size, not a population history.")
      } else {
        "`which` asks for the spectrum, but the genealogies were checked without a `rate`."
      }, "argument")
    }
    which <- setdiff(which, panel)
  }
  count <- sum(ifelse(which %in% c("tmrca", "total_length"), 2L, 1L))
  if (count > 1L) {
    old <- graphics::par(mfrow = c(1, count))
    on.exit(graphics::par(old))
  }
  given <- list(...)
  sides <- c(leftmost = "left", rightmost = "right")
  for (panel in which) {
    if (panel %in% c("tmrca", "total_length")) {
      for (side in names(sides)) {
        view <- sequence_end_view(x, sides[[side]])
        arguments <- given
        what <- if (panel == "tmrca") "TMRCA" else "total length"
        if (is.null(arguments$main)) {
          arguments$main <- panel_title(x, paste0(what, ", ", side, " tree"))
        }
        do.call(if (panel == "tmrca") plot_tmrca else plot_total_length, c(list(view), arguments))
      }
    }
    switch(panel,
      trees = plot_trees_panel(x),
      history = plot_history_panel(x),
      sfs = plot_spectrum_panel(x)
    )
  }
  invisible(x)
}

# A check of tree sequences seen from one end (`side`, "left" or
# "right"): its statistics those of the local trees there, as a check of
# one locus has them.
sequence_end_view <- function(x, side) {
  x$stats <- data.frame(tmrca = x$stats[[paste0(side, "_tmrca")]],
    total_length = x$stats[[paste0(side, "_total_length")]])
  x
}

# The number of local trees of the tree sequences against its exact mean.
plot_trees_panel <- function(x) {
  trees <- x$stats$trees
  exact <- x$expected$mean[x$expected$statistic == "local_trees"]
  # Bins of whole numbers of trees, centred on them.
  width <- max(1, round(diff(bin_breaks(trees, TRUE, from = min(trees)))[1]))
  first <- min(trees) - 0.5
  breaks <- first + width * seq.int(0, ceiling((max(trees) - first) / width))
  graphics::hist(trees, breaks = breaks, freq = FALSE, col = "grey88", border = "grey60",
    main = panel_title(x, "local trees"), xlab = "number of local trees")
  if (!is.na(exact)) graphics::abline(v = exact, col = "firebrick", lwd = 2)
  graphics::abline(v = mean(trees), lty = 2, lwd = 2)
  graphics::legend("topright", c("exact mean", observed_mean(x)), col = c("firebrick", "black"),
    lty = c(1, 2), lwd = 2, bty = "n", cex = 0.75)
}

# The panels `which` asks for, each once: "history" where `x` was checked
# against a history (and, from the default, left out where it was not);
# the others as check_panels() takes them.
validation_panels <- function(which, x, default) {
  # The spectrum's panel, where there is a spectrum (and, from the default,
  # left out where there is none), is taken apart from the others.
  has_spectrum <- !is.null(x$spectrum)
  if (is.character(which) && "sfs" %in% which) {
    if (!has_spectrum && !default) {
      abort("`which` asks for the spectrum, but the genealogies were checked without a `rate`.",
        "argument")
    }
    rest <- setdiff(which, "sfs")
    panels <- if (length(rest) > 0L) validation_panels(rest, x, default) else character(0)
    return(if (has_spectrum) unique(c(panels, "sfs")) else panels)
  }
  has_history <- is.null(scenario_change(x$settings))
  if (!is.character(which) || !"history" %in% which) return(check_panels(which))
  if (!has_history && !default) {
    abort(paste("`which` asks for the history, but the genealogies were checked against one",
      "change of size, not a population history."), "argument")
  }
  rest <- setdiff(which, "history")
  panels <- if (length(rest) > 0L) check_panels(rest) else character(0)
  if (has_history) unique(c(panels, "history")) else panels
}

# The history the genealogies were checked against, on the TMRCA
# histogram's axis: from the present (at the left, there) to the oldest
# TMRCA.
plot_history_panel <- function(x) {
  oldest <- if (is.null(x$stats$tmrca)) max(x$stats$left_tmrca, x$stats$right_tmrca) else
    max(x$stats$tmrca)
  demography <- scenario_demography(x$settings)
  if (!is.null(demography)) return(plot(demography, xlim = c(0, oldest), main = "Demography"))
  plot(scenario_history(x$settings), xlim = c(0, oldest), main = "Population history")
}

# A default title, wrapped where a history makes it long.
panel_title <- function(x, what) {
  paste(strwrap(paste0(describe_settings(x$settings), ": ", what), 60), collapse = "\n")
}

plot_tmrca <- function(x, main = panel_title(x, "TMRCA"),
                       breaks = NULL, xlab = "TMRCA (generations)", ylim = NULL, col = "grey88",
                       border = "grey60", right = TRUE, include.lowest = TRUE, ...) {
  refuse_counts(...)
  tmrca <- x$stats$tmrca
  whole <- x$settings$model == "wright_fisher"
  curve <- exact_tmrca_curve(x, breaks, right, include.lowest)
  breaks <- curve$breaks
  grid <- curve$grid
  exact <- curve$exact
  if (is.null(ylim)) {
    drawn <- graphics::hist(tmrca, breaks = breaks, right = right,
      include.lowest = include.lowest, plot = FALSE)
    ylim <- c(0, max(drawn$density, exact, na.rm = TRUE) * 1.2)
  }
  graphics::hist(tmrca, breaks = breaks, freq = FALSE, ylim = ylim, col = col, border = border,
    main = main, xlab = xlab, right = right, include.lowest = include.lowest, ...)
  graphics::lines(grid, exact, type = if (whole) "s" else "l", lwd = 2, col = "firebrick")
  graphics::abline(v = x$expected$mean[1], col = "firebrick", lwd = 2)
  graphics::abline(v = mean(tmrca), lty = 2, lwd = 2)
  graphics::legend("topright", c("exact", observed_mean(x)), col = c("firebrick", "black"),
    lty = c(1, 2), lwd = 2, bty = "n", cex = 0.75)
}

# The histogram's break points for the simulated TMRCAs of `x` (from
# `breaks` as hist() takes it, or chosen here when NULL) and the exact
# curve over them: the coalescent's density on a fine grid, or for
# Wright-Fisher the exact probability of each bin of whole generations
# over its width. The bins are closed as hist() closes them: (b1, b2] with
# `right`, [b1, b2) without, and with `include.lowest` the first bin (or
# without `right` the last) closed at both ends.
exact_tmrca_curve <- function(x, breaks = NULL, right = TRUE, include.lowest = TRUE) {
  settings <- x$settings
  tmrca <- x$stats$tmrca
  whole <- settings$model == "wright_fisher"
  breaks <- if (is.null(breaks)) {
    bin_breaks(tmrca, whole, from = 0)
  } else {
    hist_breaks(tmrca, breaks, right, include.lowest)
  }
  if (!whole) {
    grid <- seq(0, max(breaks), length.out = 401)
    exact <- tmrca_distribution(grid, settings)$density
  } else {
    breaks <- unique(floor(breaks))
    bins <- length(breaks) - 1L
    # Each bin holds the generations above `below` up to `top`.
    top <- breaks[-1] - if (right) 0 else 1
    below <- breaks[-length(breaks)] - if (right) 0 else 1
    if (include.lowest && right) below[1] <- below[1] - 1
    if (include.lowest && !right) top[bins] <- top[bins] + 1
    cdf <- function(q) tmrca_distribution(q, settings)$cdf
    grid <- breaks
    exact <- c((cdf(top) - cdf(below)) / diff(breaks), 0)
  }
  list(breaks = breaks, grid = grid, exact = exact)
}

observed_mean <- function(x) if (isTRUE(x$given)) "mean of the genealogies" else "simulated mean"

plot_total_length <- function(x, main = panel_title(x, "total length"),
                              breaks = NULL, xlab = "total branch length (generations)",
                              ylim = NULL, col = "grey88", border = "grey60", ...) {
  refuse_counts(...)
  length <- x$stats$total_length
  exact <- x$expected[2, ]
  if (is.null(breaks)) breaks <- bin_breaks(length, x$settings$model == "wright_fisher")
  if (is.null(ylim)) {
    drawn <- graphics::hist(length, breaks = breaks, plot = FALSE)
    ylim <- c(0, max(drawn$density) * 1.2)
  }
  graphics::hist(length, breaks = breaks, freq = FALSE, ylim = ylim, col = col, border = border,
    main = main, xlab = xlab, ...)
  graphics::abline(v = exact$mean, col = "firebrick", lwd = 2)
  graphics::abline(v = exact$mean + c(-1, 1) * exact$sd, col = "firebrick", lty = 3, lwd = 2)
  graphics::abline(v = mean(length), lty = 2, lwd = 2)
  graphics::legend("topright", c("exact mean", "exact mean +/- sd", observed_mean(x)),
    col = c("firebrick", "firebrick", "black"), lty = c(1, 3, 2), lwd = 2, bty = "n", cex = 0.75)
}

# The break points hist() makes of `breaks` for `values` (which may be
# break points, a number of cells, an algorithm's name or a function), so
# that the exact curve is drawn over the same bins.
hist_breaks <- function(values, breaks, right = TRUE, include.lowest = TRUE) {
  graphics::hist(values, breaks = breaks, right = right, include.lowest = include.lowest,
    plot = FALSE)$breaks
}

# Breaks of equal width for a histogram of `values`: about 40 bins over
# the range up to the 99% quantile (so that a long tail does not flatten
# the rest), continued to the largest value; whole numbers if `whole`.
bin_breaks <- function(values, whole, from = min(values)) {
  span <- c(from, stats::quantile(values, 0.99, names = FALSE))
  width <- if (diff(span) > 0) diff(pretty(span, 40))[1] else 1
  if (whole) width <- max(1, round(width))
  first <- floor(from / width) * width
  seq(first, max(first + width, ceiling(max(values) / width) * width), by = width)
}

# The mean spectrum against the exact one, sites with i derived copies.
plot_spectrum_panel <- function(x) {
  spectrum <- x$spectrum
  i <- seq_along(spectrum$expected)
  top <- max(spectrum$observed + 2 * spectrum$se, spectrum$expected)
  plot(i, spectrum$observed, pch = 19, ylim = c(0, top), xlab = "derived copies i",
    ylab = "sites with i derived copies", main = panel_title(x, "site frequency spectrum"))
  graphics::segments(i, spectrum$observed - 2 * spectrum$se, i, spectrum$observed + 2 * spectrum$se)
  graphics::lines(i, spectrum$expected, col = "firebrick", lwd = 2)
  graphics::legend("topright", c(observed_mean(x), "exact"), pch = c(19, NA), lty = c(NA, 1),
    col = c("black", "firebrick"), bty = "n")
}
