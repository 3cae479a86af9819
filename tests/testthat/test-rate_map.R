# Recombination rate maps: their checks, their print and their mass.

test_that("rate_map() refuses what is not a map, naming the argument", {
  cases <- list(
    list(positions = c(0, 10, 5), rates = c(1, 1), says = "`positions` must increase; element 3"),
    list(positions = c(0, 10, 10), rates = c(1, 1), says = "`positions` must increase"),
    list(positions = c(1, 10), rates = 1, says = "`positions` must begin at 0"),
    list(positions = 0, rates = numeric(0), says = "at least two positions"),
    list(positions = c(0, 10.5), rates = 1, says = "`positions` must be whole numbers"),
    list(positions = c(0, 5e9), rates = 1, says = "at most 2,147,483,647"),
    list(positions = c(0, 10), rates = -1e-8, says = "`rates` must be at least 0; element 1"),
    list(positions = c(0, 10, 20), rates = c(1, Inf), says = "`rates` must be finite numbers; element 2"),
    list(positions = c(0, 10), rates = NA_real_, says = "`rates` must be finite numbers"),
    list(positions = c(0, 10, 20), rates = 1, says = "one rate per interval, 2, not 1"),
    list(positions = "0,10", rates = 1, says = "`positions` must be finite numbers")
  )
  for (case in cases) {
    expect_error(rate_map(case$positions, case$rates), case$says, fixed = TRUE,
      class = "tindrel_error_argument")
  }
})

test_that("a rate map holds doubles, prints as a table and sums the rates of its breakpoints", {
  map <- rate_map(c(0L, 5L, 10L), c(2e-8, 0))
  expect_s3_class(map, "tindrel_rate_map")
  expect_identical(map$positions, c(0, 5, 10))
  expect_identical(map$rates, c(2e-8, 0))
  expect_output(print(map), "Recombination rate map along 10 sites, 2 intervals")
  # Breakpoints 1 to L - 1: 1..4 at 2e-8, 5..9 at 0.
  expect_equal(tindrel:::breakpoint_mass(map), 4 * 2e-8)
  expect_equal(tindrel:::breakpoint_mass(rate_map(c(0, 100), 1e-3)), 99e-3)
  expect_equal(tindrel:::breakpoint_mass(rate_map(c(0, 1), 1)), 0)
})
