# The scenario object: one shape for one change of size and for a history,
# read through its accessors.

test_that("a scenario holds its epochs, and the one change as it was given", {
  cases <- list(
    # size_before, size_after, change_time, the epochs' sizes and starts
    list(1000, 100, 500, c(1000, 100), c(0, 500)),
    list(1000, 100, 0, 100, 0),
    list(300, 300, 40, c(300, 300), c(0, 40)),
    list(700, 5, Inf, 700, 0)
  )
  for (case in cases) {
    s <- tindrel:::check_scenario("coalescent", 5, case[[1]], case[[2]], case[[3]], NULL,
      c("size_before", "size_after", "change_time"))
    label <- toString(case[1:3])
    expect_identical(tindrel:::scenario_history(s), population_history(case[[4]], case[[5]]),
      label = label)
    change <- tindrel:::scenario_change(s)
    expect_identical(tindrel:::scenario_native(s),
      c(change$size_before, change$size_after, change$change_time), label = label)
    expect_type(tindrel:::scenario_native(s), "integer")
    # What simulate_genealogy() is called with simulates the same scenario.
    again <- do.call(tindrel:::check_scenario, c(
      tindrel:::scenario_arguments(s)[c("model", "n", "size_before", "size_after", "change_time")],
      list(history = NULL, given = c("size_before", "size_after", "change_time"))))
    expect_identical(again, s, label = label)
  }

  bottleneck <- population_history(c(10000, 500, 20000), c(0, 2000, 2200), growth = c(0.001, 0, 0))
  s <- tindrel:::check_scenario("wright_fisher", 8, history = bottleneck, given = character(0))
  expect_null(tindrel:::scenario_change(s))
  expect_identical(tindrel:::scenario_history(s), bottleneck)
  expect_identical(tindrel:::scenario_native(s), unclass(bottleneck)[c("sizes", "starts", "growth")])
  expect_true(tindrel:::scenario_grows(s))
  expect_identical(tindrel:::scenario_arguments(s),
    list(n = 8L, model = "wright_fisher", history = bottleneck))
})

test_that("the ms options of a scenario tell a change that changes nothing as one epoch", {
  options <- function(...) {
    tindrel:::scenario_ms_options(tindrel:::check_settings("coalescent", 4, ...), rate = 0.01)
  }
  expect_identical(options(1000, 100, 500), "-t 20 -eN 0.25 0.1")
  expect_identical(options(1000, 1000, 500), "-t 20")
  expect_identical(options(1000, 100, 0), "-t 2")
  s <- tindrel:::check_scenario("coalescent", 4,
    history = population_history(c(1000, 100), c(0, 500), growth = c(0.002, 0)),
    given = character(0))
  expect_identical(tindrel:::scenario_ms_options(s, 0.01), "-t 20 -G 4 -eN 0.25 0.1")
})

test_that("a scenario stored on genealogies is read again, in its shape or an earlier one", {
  s <- tindrel:::check_settings("coalescent", 6, 40, 400, 20)
  expect_identical(tindrel:::stored_scenario(s), s)
  # Genealogies saved by an earlier version carry the one change without
  # its epochs, which are made again from it.
  earlier <- s[c("model", "n", "size_before", "size_after", "change_time")]
  expect_identical(tindrel:::stored_scenario(earlier), s)
  expect_identical(tindrel:::scenario_history(earlier), s$history)
  h <- population_history(c(100, 200), c(0, 50))
  stored <- tindrel:::check_scenario("coalescent", 5, history = h, given = character(0))
  expect_identical(tindrel:::stored_scenario(stored), stored)
  expect_null(tindrel:::stored_scenario(list(model = "coalescent")))
  expect_null(tindrel:::stored_scenario("not a scenario"))
  # An edited history is checked again.
  stored$history$sizes[2] <- -5
  expect_error(tindrel:::stored_scenario(stored), "must be above 0", class = "tindrel_error_argument")
})
