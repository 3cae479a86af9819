test_that("plots take hist()'s arguments, and the exact curve follows the bins drawn", {
  set.seed(3)
  coalescent <- validate_genealogies(8, 500, 5000, change_time = 300, nsim = 200)
  wright_fisher <- validate_genealogies(6, 300, 30, 200, model = "wright_fisher", nsim = 200)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (check in list(coalescent, wright_fisher)) {
    expect_invisible(plot(check, breaks = 20, col = "blue", border = "white", xlab = "t",
      ylim = c(0, 0.01), main = "custom"))
  }
  # A number of cells, as hist() reads it, not a break point at 20: the
  # curve then spans the simulated values, as the bins do.
  for (check in list(coalescent, wright_fisher)) {
    curve <- tindrel:::exact_tmrca_curve(check, breaks = 20)
    expect_gte(max(curve$breaks), max(check$stats$tmrca))
    expect_gte(max(curve$grid), max(check$stats$tmrca))
    expect_lte(length(curve$breaks), 60)
    expect_true(all(is.finite(curve$exact)))
  }
  wf_curve <- tindrel:::exact_tmrca_curve(wright_fisher, breaks = "Sturges")
  expect_identical(wf_curve$breaks, unique(floor(wf_curve$breaks)))
  expect_error(plot(coalescent, freq = TRUE), "`freq` and `probability` cannot be set",
    class = "tindrel_error_argument")
  expect_error(plot(wright_fisher, which = "total_length", probability = FALSE),
    "cannot be set", class = "tindrel_error_argument")
})

test_that("the exact Wright-Fisher bins are closed as hist() closes them", {
  # Three lineages in a population of 2: P(T = 1) = 1/4, P(T = 2) = 3/8, and
  # the rest halves each generation. Breaks 1, 2, 3, ... put T = 1 on the
  # first break: hist() counts it in the first bin [1, 2] (or [1, 2) when
  # not `right`), and so must the exact curve.
  set.seed(1)
  check <- validate_genealogies(3, 2, model = "wright_fisher", nsim = 500)
  cases <- list(
    list(right = TRUE, include.lowest = TRUE, first = 5 / 8, second = 3 / 16),
    list(right = FALSE, include.lowest = TRUE, first = 1 / 4, second = 3 / 8)
  )
  breaks <- seq(1, max(check$stats$tmrca) + 1)
  for (case in cases) {
    curve <- tindrel:::exact_tmrca_curve(check, breaks, case$right, case$include.lowest)
    expect_equal(curve$exact[1:2], c(case$first, case$second), tolerance = 1e-12)
    # Over bins that hold every value, the exact probabilities add up to 1
    # less the tail beyond the last break, as the drawn densities add up to 1.
    bins <- length(curve$breaks) - 1L
    expect_equal(sum(curve$exact[seq_len(bins)] * diff(curve$breaks)), 1, tolerance = 1e-3)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(check, which = "tmrca", breaks = breaks, right = FALSE))
})

test_that("a check of a history also draws the history, and only such a check", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(5)
  history <- population_history(c(1000, 50, 2000), c(0, 300, 400))
  check <- validate_genealogies(6, history = history, nsim = 150)
  expect_invisible(plot(check))
  expect_invisible(plot(check, which = "history"))
  expect_identical(tindrel:::validation_panels(c("tmrca", "total_length", "history"), check, TRUE),
    c("tmrca", "total_length", "history"))
  expect_identical(tindrel:::validation_panels(c("history", "tmrca"), check, FALSE), c("tmrca", "history"))
  set.seed(6)
  one_change <- validate_genealogies(6, 1000, 50, 300, nsim = 150)
  expect_identical(tindrel:::validation_panels(c("tmrca", "total_length", "history"), one_change, TRUE),
    c("tmrca", "total_length"))
  expect_error(plot(one_change, which = "history"), "checked against one change of size",
    class = "tindrel_error_argument")
  # Titles that name a long history are wrapped.
  title <- tindrel:::panel_title(check, "TMRCA")
  expect_match(title, "\n")
  expect_identical(gsub("\n", " ", title),
    "Coalescent, decline from 2000 to 50 at generation 400, growth to 1000 at 300: TMRCA")
})
