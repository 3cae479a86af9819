# Population histories: the object, its checks, and simulations that follow
# one, against the one-change scenario they generalise.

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
