# plot() of a population history: size against generations before the
# present, the present at the right, as ape draws a genealogy rightwards.

test_that("histories are drawn with the present at the right, on a log axis where sizes span a decade", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(population_history(1000), log = FALSE),
    list(population_history(c(1000, 300), c(0, 50)), log = FALSE),
    list(population_history(c(10000, 500, 20000), c(0, 2000, 2200)), log = TRUE),
    list(population_history(1000, growth = 0.01), log = TRUE),
    # From 300 to 2000 back to 187.5 generations, where it is drawn to.
    list(population_history(c(300, 2000), c(0, 150), growth = c(-0.004, 0.002)), log = FALSE)
  )
  for (case in cases) {
    expect_invisible(plot(case[[1]]))
    usr <- graphics::par("usr")
    expect_gt(usr[1], usr[2])
    expect_identical(graphics::par("ylog"), case$log)
  }
  # Given limits and labels are kept; with the oldest time at the right,
  # time runs the other way.
  history <- population_history(c(10000, 500, 20000), c(0, 2000, 2200))
  plot(history, xlim = c(0, 3000), log = "", main = "", col = "blue", lty = 2)
  expect_lt(graphics::par("usr")[1], graphics::par("usr")[2])
  expect_false(graphics::par("ylog"))
})

test_that("growing epochs are curves, epochs of one size steps joined at their starts", {
  history <- population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(log(10) / 500, 0, 0))
  path <- tindrel:::history_path(history, 1200)
  # 200 points along the growth, two for each epoch of one size.
  expect_length(path$time, 204)
  expect_equal(path$size[c(1, 200, 201, 202, 203, 204)], c(5000, 500, 500, 500, 10000, 10000))
  expect_equal(path$time[c(200, 201, 202, 203, 204)], c(500, 500, 1000, 1000, 1200))
  # Along the curve the size is the epoch's exponential.
  expect_equal(path$size[1:200], 5000 * exp(-log(10) / 500 * path$time[1:200]))
})

test_that("a history drawn above an ape genealogy shares its time axis", {
  # With the same margins, the tree's x (its root at 0) is the history's
  # time back from the tips: h - x.
  set.seed(1)
  history <- population_history(c(10000, 500, 20000), c(0, 2000, 2200))
  tree <- simulate_genealogy(8, history = history)
  height <- max(ape::node.depth.edgelength(tree))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  old <- graphics::par(mfrow = c(2, 1))
  plot(history, xlim = c(height, 0))
  history_usr <- graphics::par("usr")[1:2]
  plot(tree, show.tip.label = FALSE)
  tree_usr <- graphics::par("usr")[1:2]
  graphics::par(old)
  expect_equal(history_usr, height - tree_usr)
})

test_that("sizes beyond the doubles' range are drawn at its ends", {
  # Growth of -1000 takes the size beyond the largest double within a
  # generation, and +1000 below the smallest; the limits of the plot were
  # not finite.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(population_history(c(300, 2000), c(0, 50), growth = c(-1000, 0)), top = 308),
    list(population_history(c(300, 2000), c(0, 50), growth = c(1000, 0)), bottom = -307)
  )
  for (case in cases) {
    expect_invisible(plot(case[[1]]))
    usr <- graphics::par("usr")
    expect_true(graphics::par("ylog"))
    if (!is.null(case$top)) expect_gt(usr[4], case$top)
    if (!is.null(case$bottom)) expect_lt(usr[3], case$bottom)
    path <- tindrel:::history_path(case[[1]], 62.5)
    expect_true(all(is.finite(path$size) & path$size > 0))
  }
})

test_that("plot() refuses a history edited into one that cannot be drawn", {
  history <- population_history(c(100, 200), c(0, 50))
  history$sizes[2] <- -5
  expect_error(plot(history), "`x$sizes` must be above 0", fixed = TRUE, class = "tindrel_error_argument")
})
