# Population histories: the object, its checks, simulations that follow
# one, against the one-change scenario they generalise, and its plot.

test_that("population_history() says what is wrong with a history", {
  cases <- list(
    list(list(sizes = c(100, -1), starts = c(0, 5)), "`sizes` must be above 0 .* size 2 is -1."),
    list(list(sizes = c(100, 2^31)), "at most 2147483647"),
    list(list(sizes = c(100, NA), starts = c(0, 5)), "`sizes` must be finite numbers"),
    list(list(sizes = "100"), "`sizes` must be finite numbers, not the string \"100\"."),
    list(list(sizes = c(100, 10), starts = 0), "one start for each of the 2 sizes, not 1."),
    list(list(sizes = 100, starts = 5), "`starts` must begin with 0 .*, not 5."),
    list(list(sizes = c(1, 2, 3), starts = c(0, 5, 5)), "start 3 \\(5\\) is not after start 2 \\(5\\)."),
    list(list(sizes = c(1, 2), starts = c(0, Inf)), "`starts` must be finite numbers"),
    list(list(sizes = c(1, 2), starts = c(0, 5), growth = c(0, 0, 0)), "one rate, or one for each of the 2"),
    list(list(sizes = c(1, 2), starts = c(0, 5), growth = c(0, -0.1)), "last epoch's `growth` must be at least 0, not -0.1: .* never let the lineages meet"),
    list(list(sizes = 10, growth = NaN), "`growth` must be finite numbers")
  )
  for (case in cases) {
    expect_error(do.call(population_history, case[[1]]), case[[2]], class = "tindrel_error_argument")
  }
  # growth recycles one value; an earlier epoch may shrink going back.
  h <- population_history(c(1000, 100), c(0, 50), growth = 0.01)
  expect_identical(h$growth, c(0.01, 0.01))
  expect_s3_class(population_history(c(1000, 100), c(0, 50), growth = c(-0.01, 0)), "tindrel_history")
  expect_output(print(population_history(c(10000, 500, 20000), c(0, 2000, 2200))),
    "3 epochs .*\n.*2000 +2200 +500")
})

test_that("a history and the size arguments exclude each other", {
  history <- population_history(c(1000, 100), c(0, 500))
  set.seed(1)
  before <- .Random.seed
  expect_error(simulate_genealogy(5, 1000, history = history), "leave out `size_before`",
    class = "tindrel_error_argument")
  expect_error(simulate_genealogy(5, change_time = 3, size_after = 9, history = history),
    "leave out `size_after` and `change_time`")
  expect_error(simulate_genealogy(5, history = list(sizes = 1)), "made by population_history\\(\\)")
  expect_error(simulate_genealogy(5), "`size_before` is missing")
  expect_identical(.Random.seed, before)
})

test_that("two epochs without growth draw exactly as one change of size", {
  # Byte for byte, and with the same random state afterwards, for both
  # models, in sequence and across a parallel plan.
  for (model in c("coalescent", "wright_fisher")) {
    for (scenario in list(c(1000, 100, 500), c(50, 500, 20), c(30, 3, 1))) {
      set.seed(11)
      one_change <- simulate_genealogy(12, scenario[1], scenario[2], scenario[3], model = model,
        nsim = 4, format = "newick")
      after_one_change <- .Random.seed
      set.seed(11)
      history <- population_history(scenario[1:2], c(0, scenario[3]))
      expect_identical(simulate_genealogy(12, history = history, model = model, nsim = 4,
        format = "newick"), one_change, label = paste(model, toString(scenario)))
      expect_identical(.Random.seed, after_one_change)
    }
  }
  # A Wright-Fisher history of one epoch is the one size throughout.
  set.seed(4)
  one_size <- simulate_genealogy(9, 40, model = "wright_fisher", format = "newick")
  set.seed(4)
  expect_identical(simulate_genealogy(9, history = population_history(40), model = "wright_fisher",
    format = "newick"), one_size)
})

test_that("a parallel run with a history gives the same trees on every plan", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  history <- population_history(c(10000, 500, 20000), c(0, 2000, 2200), growth = c(0.001, 0, 0))
  future::plan(future::sequential)
  set.seed(8)
  sequential <- simulate_genealogy(8, history = history, nsim = 6, parallel = TRUE, format = "newick")
  future::plan(future::multisession, workers = 2)
  set.seed(8)
  expect_identical(simulate_genealogy(8, history = history, nsim = 6, parallel = TRUE,
    format = "newick"), sequential)
})

test_that("a Wright-Fisher history refuses a first generation too small, and keeps the trees' depth", {
  expect_error(simulate_genealogy(60, history = population_history(c(1, 1000), c(0, 5)),
    model = "wright_fisher"), "population of 1 gene copy is too small", class = "tindrel_error_population")
  # Growth that leaves under one gene copy still has one parent.
  set.seed(2)
  trees <- simulate_genealogy(6, history = population_history(4, growth = 2), model = "wright_fisher",
    nsim = 3)
  expect_equal(genealogy_stats(trees)$tmrca, c(1, 1, 1))
})

test_that("a history edited after it was made is checked again wherever it is used", {
  # Each edit of population_history(c(100, 200), c(0, 50)) and what the
  # error names; none of them may reach the simulator (which read past the
  # end of the starts, drew negative branch lengths or never ended).
  edit <- function(f) {
    h <- population_history(c(100, 200), c(0, 50))
    f(h)
  }
  cases <- list(
    list(function(h) { h$starts <- 0; h }, "`history$starts` must give one start for each of the 2 sizes, not 1."),
    list(function(h) { h$sizes[2] <- -5; h }, "`history$sizes` must be above 0 and at most 2147483647 gene copies; size 2 is -5."),
    list(function(h) { h$starts[2] <- -5; h }, "`history$starts` must increase strictly; start 2 (-5) is not after start 1 (0)."),
    list(function(h) { h$sizes[2] <- NA; h }, "`history$sizes` must be finite numbers; element 2 is NA."),
    list(function(h) { h$growth[2] <- -0.5; h }, "The last epoch's `history$growth` must be at least 0, not -0.5"),
    list(function(h) { h$growth <- c(0, 0, 0); h }, "`history$growth` must be one rate, or one for each of the 2 sizes, not 3."),
    list(function(h) { h$sizes <- c("100", "200"); h }, "`history$sizes` must be finite numbers, not a character vector of length 2."),
    list(function(h) { h$growth <- NULL; h }, "`history` must be a population history made by population_history(); it has no `growth`."),
    list(function(h) { h$growth[1] <- 1e300; h }, "`history$growth` must be 0 or, times the size at the start of its epoch, between 1e-290 and 1e290")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    history <- edit(case[[1]])
    for (model in c("coalescent", "wright_fisher")) {
      expect_error(simulate_genealogy(5, history = history, model = model), case[[2]], fixed = TRUE,
        class = "tindrel_error_argument")
    }
    expect_error(expected_genealogy(5, history = history), case[[2]], fixed = TRUE,
      class = "tindrel_error_argument")
  }
  expect_identical(.Random.seed, before)
  # Every function that takes a history checks it.
  history <- edit(function(h) { h$sizes[2] <- -5; h })
  calls <- list(
    function() ptmrca(10, 5, history = history),
    function() dtmrca(10, 5, history = history, model = "wright_fisher"),
    function() validate_genealogies(5, history = history, nsim = 100),
    function() expected_sfs(5, history = history),
    function() simulate_stats(5, history = history)
  )
  for (f in calls) {
    expect_error(f(), "`history$sizes` must be above 0", fixed = TRUE, class = "tindrel_error_argument")
  }
  expect_identical(.Random.seed, before)
})

test_that("sizes and starts of an edited history may be integers", {
  history <- population_history(c(100, 200), c(0, 50))
  edited <- history
  edited$sizes <- c(100L, 200L)
  edited$starts <- c(0L, 50L)
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(3)
    trees <- simulate_genealogy(6, history = history, model = model, nsim = 3, format = "newick")
    set.seed(3)
    expect_identical(simulate_genealogy(6, history = edited, model = model, nsim = 3,
      format = "newick"), trees)
    expect_identical(expected_genealogy(6, history = edited, model = model),
      expected_genealogy(6, history = history, model = model))
  }
})

test_that("a history given in the place of a size points to `history =`", {
  bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
  cases <- list(
    function() simulate_genealogy(10, bottleneck),
    function() expected_genealogy(10, bottleneck),
    function() ptmrca(100, 10, bottleneck)
  )
  for (f in cases) {
    expect_error(f(), "`size_before` must be a whole number, not a population history: give the history as `history = `",
      fixed = TRUE, class = "tindrel_error_argument")
  }
  expect_error(simulate_genealogy(10, 1000, bottleneck), "`size_after` must be a whole number, not a population history",
    class = "tindrel_error_argument")
})

test_that("growth whose products with the sizes leave the doubles' precise range is refused, and within it followed", {
  # Each case: sizes, starts, growth, and the error, or NULL where the
  # history is made. A product above 1e290 overflowed (the simulator
  # reported an unknown outcome, or skipped the epoch); one below 1e-290
  # lost its digits (whole-number TMRCAs at a rate of 5e-324).
  cases <- list(
    list(2147483647, 0, 1e300, "epoch 1 grows at 1e\\+300 from size 2147483647, a product beyond the largest double, too large"),
    list(c(2147483647, 100), c(0, 50), c(1e300, 0), "epoch 1 grows at 1e\\+300 .* too large"),
    list(c(10, 100), c(0, 50), c(-1e290, 0), "epoch 1 grows at -1e\\+290 from size 10, a product of -1e\\+291, too large"),
    list(10, 0, 5e-324, "epoch 1 grows at 4.94065645841247e-324 from size 10, a product of 4.941e-323, too small to keep its precision"),
    list(c(100, 1000), c(0, 5), c(0, 1e-300), "epoch 2 grows at 1e-300 from size 1000, a product of 1e-297, too small"),
    list(1, 0, 1e290, NULL),
    list(1, 0, 1e-290, NULL),
    list(c(1e9, 100), c(0, 50), c(-1e-299, 0), NULL),
    list(c(1e9, 100), c(0, 50), c(1e281, 0), NULL)
  )
  for (case in cases) {
    make <- function() population_history(case[[1]], case[[2]], case[[3]])
    if (is.null(case[[4]])) {
      expect_s3_class(make(), "tindrel_history")
    } else {
      expect_error(make(), paste0("^`growth` must be 0 or, times the size at the start of its epoch, ",
        "between 1e-290 and 1e290 in absolute value: ", case[[4]]), class = "tindrel_error_argument")
    }
  }
  # At 1e290 times the size, the epoch's lineages meet within 1e-280
  # generations of its start: at once, where the simulator and the theory
  # both put them, not in the next epoch.
  fast <- population_history(c(1, 100), c(0, 50), growth = c(1e290, 0))
  set.seed(5)
  for (model in c("coalescent", "wright_fisher")) {
    stats <- genealogy_stats(simulate_genealogy(6, history = fast, model = model, nsim = 20))
    expect_true(all(stats$tmrca <= 1), label = model)
  }
  expect_lt(expected_genealogy(6, history = fast)$mean[2], 1e-280)
  # At 1e-290 times the size, the growth changes no size by a relative
  # 1e-280 before the lineages meet: the draws are constant size's.
  slow <- population_history(10, growth = 1e-291)
  set.seed(6)
  grown <- genealogy_stats(simulate_genealogy(20, history = slow, nsim = 50))
  set.seed(6)
  constant <- genealogy_stats(simulate_genealogy(20, history = population_history(10), nsim = 50))
  expect_equal(grown, constant, tolerance = 1e-14)
  expect_false(all(grown$tmrca == round(grown$tmrca)))
  expect_equal(expected_genealogy(20, history = slow), expected_genealogy(20, 10), tolerance = 1e-10)
})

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
