# Demographies: the object and its constructors, their checks, the
# scenario they make, print and plot, the native bridge, and genealogies
# simulated in them.

island <- function(size = 1000, m = 1e-3) demography(A = size, B = size, migration = m)

test_that("the constructors make the object of the shared shape, events in time order", {
  m <- matrix(c(0, 2e-3, 1e-3, 0), 2, dimnames = list(c("B", "A"), c("B", "A")))
  d <- demography(A = 1000, B = population_history(c(500, 5000), c(0, 100)), migration = m) |>
    mass_migration(800, "A", "B", 0.25) |>
    migration_change(300, 0) |>
    deme_split(900, "B", "A")
  expect_s3_class(d, "tindrel_demography")
  expect_identical(d$demes, c("A", "B"))
  expect_identical(d$histories$A, population_history(1000))
  expect_identical(d$migration$starts, c(0, 300))
  # By the names: [A, B] of the matrix given (its second row, first
  # column) is [A, B] of the demography's, whose first row is A's.
  expect_identical(d$migration$matrices[[1]]["A", "B"], 2e-3)
  expect_identical(d$migration$matrices[[1]][1, 2], 2e-3)
  expect_identical(d$migration$matrices[[1]]["B", "A"], 1e-3)
  expect_identical(d$events$time, c(800, 900))
  expect_identical(d$events$kind, c("mass_migration", "split"))
  expect_identical(d$events$source, c("A", "B"))
  # The island model: m leaves each deme, m / (d - 1) to each other one.
  three <- demography(A = 1, B = 1, C = 1, migration = 0.3)
  expect_equal(three$migration$matrices[[1]], matrix(c(0, 0.15, 0.15, 0.15, 0, 0.15, 0.15, 0.15, 0), 3,
    dimnames = list(c("A", "B", "C"), c("A", "B", "C"))))
  # Events at one time stay in the order made; a change at a start replaces it.
  tie <- island() |> mass_migration(50, "B", "A", 0.5) |> mass_migration(50, "A", "B", 0.1)
  expect_identical(tie$events$source, c("B", "A"))
  expect_identical(migration_change(island(), 0, 0.5)$migration$matrices[[1]]["A", "B"], 0.5)
})

test_that("every bad argument is refused with the reason", {
  d <- island() |> deme_split(100, "B", "A")
  cases <- list(
    list(quote(demography()), "at least one deme"),
    list(quote(demography(1000, B = 1)), "Every deme must be named"),
    list(quote(demography(A = 1, A = 2)), "unique; \"A\" is given twice"),
    list(quote(demography(`my pop` = 1)), "syntactic R names .* not \"my pop\""),
    list(quote(demography(A = -5)), "`A` must be above 0"),
    list(quote(demography(A = c(1, 2))), "Deme `A` must be a size \\(one number"),
    list(quote(demography(A = 1, B = 1, migration = -1)), "finite rate of at least 0, not -1"),
    list(quote(demography(A = 1, B = 1, migration = Inf)), "finite rate of at least 0, not Inf"),
    list(quote(demography(A = 1, migration = 0.1)), "must be 0 for a demography of one deme"),
    list(quote(demography(A = 1, B = 1, migration = matrix(0, 3, 3))),
      "one rate or a 2 x 2 matrix \\(the demes A, B\\), not a numeric matrix of 3 columns"),
    list(quote(demography(A = 1, B = 1, migration = matrix(0, 2, 2, dimnames = list(c("A", "C"), c("A", "B"))))),
      "rows and columns of `migration` must be named by the demes"),
    list(quote(demography(A = 1, B = 1, migration = matrix(c(0, -1, 0, 0), 2))),
      "finite rates of at least 0; \\[B, A\\] is -1"),
    list(quote(deme_split(island(), 10, "C", "A")), "`derived` must name one or more demes .* \"C\" is not one"),
    list(quote(deme_split(island(), 10, "A", "A")), "cannot split into itself"),
    list(quote(deme_split(island(), -1, "A", "B")), "`time` must be one finite number .* not -1"),
    list(quote(deme_split(island(), NaN, "A", "B")), "`time` must be one finite number"),
    list(quote(deme_split(island(), 10, "A", c("B", "A"))), "`ancestral` must name one deme"),
    list(quote(deme_split(d, 200, "B", "A")), "splits deme \"B\" again"),
    list(quote(mass_migration(d, 300, "A", "B", 0.5)), "to or from deme \"B\", which split into \"A\""),
    list(quote(mass_migration(island(), 10, "A", "B", 1.5)), "`proportion` must be one number from 0 to 1, not 1.5"),
    list(quote(mass_migration(island(), 10, "A", "A", 0.5)), "two demes, not both \"A\""),
    list(quote(migration_change(island(), 10, c(1, 2))), "one rate or a 2 x 2 matrix"),
    list(quote(deme_split(list(), 10, "A", "B")), "must be a demography made by demography\\(\\)"),
    list(quote(simulate_genealogy(c(A = 2, C = 2), demography = island())), "`n` names a deme that does not exist: \"C\""),
    list(quote(simulate_genealogy(4, demography = island())), "`n` must name the demes it samples"),
    list(quote(simulate_genealogy(c(A = 1), demography = island())), "from 2 to 2147483647 lineages"),
    list(quote(simulate_genealogy(c(A = 2), history = population_history(10), demography = island())),
      "`history` and `demography` exclude each other"),
    list(quote(simulate_genealogy(c(A = 2), 1000, demography = island())), "leave out `size_before`: its demes"),
    list(quote(simulate_genealogy(c(A = 2, B = 2), model = "wright_fisher",
      demography = demography(A = 10, B = 10, C = 10, migration = matrix(c(0, 0, 0, 0.7, 0, 0, 0.6, 0, 0), 3)))),
      "Under Wright-Fisher .* deme A's rates sum to 1.3 from generation 0 back"),
    list(quote(simulate_genealogy(c(A = 2, B = 2), demography = island(), sequence_length = 10,
      approximation = "smc_prime")), "along a sequence is simulated exactly; use `approximation"),
    list(quote(simulate_genealogy(c(A = 2, B = 2), model = "wright_fisher", demography = island(),
      sequence_length = 10)), "Wright-Fisher genealogies along a sequence are simulated for one")
  )
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], class = "tindrel_error_argument",
      label = deparse(case[[1]])[1])
    expect_identical(.Random.seed, before)
  }
})

test_that("a sample whose lineages can never meet is refused before any draw, naming the demes", {
  cases <- list(
    # No migration at all.
    list(demography(A = 100, B = 100), c(A = 1, B = 1), "\\{A\\} and \\{B\\}"),
    # Migration that stops before a split that never comes.
    list(island() |> migration_change(500, 0), c(A = 1, B = 1),
      "from generation 500 back, the demes \\{A\\} and \\{B\\}"),
    # Half of A's lineages go to C, which never meets B.
    list(demography(A = 100, B = 100, C = 100) |> mass_migration(10, "A", "C", 0.5) |>
      deme_split(20, "A", "B"), c(A = 2), "\\{B\\} and \\{C\\}|\\{C\\} and \\{B\\}"),
    # Lineages of A and B pass into C, which only ever sends migrants to D's way: D is closed.
    list(demography(A = 10, B = 10, D = 10, migration = matrix(c(0, 0, 0, 0, 0, 0, 0.1, 0, 0), 3)),
      c(A = 1, B = 1), "those sampled in A can end in \\{D\\}; those sampled in B can end in \\{B\\}")
  )
  for (case in cases) {
    set.seed(2)
    before <- .Random.seed
    expect_error(simulate_genealogy(case[[2]], demography = case[[1]]), case[[3]],
      class = "tindrel_error_argument")
    expect_identical(.Random.seed, before)
  }
  # Samples that do meet: by migration, by a split, by a mass migration of
  # all, or in one deme whatever the others do.
  ok <- list(
    list(island(), c(A = 1, B = 1)),
    list(demography(A = 10, B = 10) |> deme_split(30, "A", "B"), c(A = 1, B = 1)),
    list(demography(A = 10, B = 10) |> mass_migration(30, "B", "A", 1), c(A = 1, B = 1)),
    list(demography(A = 10, B = 10), c(A = 3, B = 0))
  )
  for (case in ok) {
    expect_null(tindrel:::meeting_problem(case[[1]], names(case[[2]])[case[[2]] > 0]))
  }
})

test_that("the scenario holds the counts by deme, and a demography of one deme is its history", {
  d <- island() |> deme_split(1000, "B", "A")
  s <- tindrel:::check_scenario("coalescent", c(B = 2, A = 3), given = character(0),
    demography = d, call = NULL)
  expect_identical(s$n, c(B = 2L, A = 3L))
  expect_identical(tindrel:::scenario_demography(s), d)
  expect_identical(tindrel:::scenario_tip_demes(s), c("B", "B", "A", "A", "A"))
  expect_null(s$history)
  one <- tindrel:::check_scenario("coalescent", 5, given = character(0),
    demography = demography(A = population_history(c(100, 10), c(0, 5))), call = NULL)
  expect_identical(one, tindrel:::check_scenario("coalescent", 5,
    history = population_history(c(100, 10), c(0, 5)), given = character(0), call = NULL))
  expect_null(tindrel:::scenario_demography(one))
  # A stored scenario is checked again as it was made.
  expect_identical(tindrel:::stored_scenario(s), s)
  expect_match(tindrel:::describe_settings(s, 1L),
    "Coalescent genealogy of 5 lineages \\(2 in B, 3 in A\\) in a demography of 2 demes .*island migration at rate 0.001; B split from A 1000 generations ago")
})

test_that("one deme draws exactly as its history, byte for byte and to the random state", {
  h <- population_history(c(1000, 100, 5000), c(0, 300, 600), growth = c(0.001, 0, 0))
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(5)
    reference <- simulate_genealogy(9, history = h, model = model, nsim = 3, format = "newick")
    after <- .Random.seed
    for (n in list(9, c(A = 9))) {
      set.seed(5)
      expect_identical(simulate_genealogy(n, demography = demography(A = h), model = model,
        nsim = 3, format = "newick"), reference)
      expect_identical(.Random.seed, after)
    }
  }
  set.seed(5)
  tree <- simulate_genealogy(4, demography = demography(Pop = 100))
  expect_identical(attr(tree, "demes"), rep("Pop", 4))
})

test_that("print() tells the demography forward in time, and plot() draws it", {
  d <- demography(A = 1000, B = population_history(c(1000, 50), c(0, 300)), C = 2000,
    migration = 1e-3) |>
    mass_migration(300, "A", "B", 0.2) |>
    deme_split(4000, c("A", "B"), "C") |>
    migration_change(1000, matrix(c(0, 1, 0, 2, 0, 0, 0, 0, 0) * 1e-4, 3))
  out <- capture.output(print(d))
  expect_match(out[1], "Demography of 3 demes")
  expect_match(out[3], "B: a population that grew from 50 to 1000 gene copies at generation 300")
  expect_true(any(grepl("back to generation 1000\\): island model, each lineage leaving its deme at rate 0.001", out)))
  expect_true(any(grepl("Migration from generation 1000 back, per generation", out)))
  events <- which(grepl("split from|came from", out))
  expect_identical(trimws(out[events]), c("A and B split from C 4000 generations ago",
    "20% of A's gene copies came from B 300 generations ago"))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_identical(plot(d), d)
  expect_identical(plot(d, xlim = c(5000, 0), log = FALSE), d)
  plot(demography(A = 10))
  grDevices::dev.off()
  unlink(path)
})

test_that("the demography reaches the native batch compiled, its refusals before any draw", {
  d <- island() |> deme_split(500, "B", "A") |> migration_change(200, 2e-3)
  compiled <- tindrel:::compile_demography(d)
  # The split adds an epoch at its time, B's row and column zeroed from then on.
  expect_identical(compiled$migration_starts, c(0, 200, 500))
  expect_identical(compiled$migration, c(0, 1e-3, 1e-3, 0, 0, 2e-3, 2e-3, 0, 0, 0, 0, 0))
  expect_identical(compiled$event_kinds, 0L)
  expect_identical(compiled$event_sources, 1L)
  expect_identical(compiled$event_destinations, 0L)
  with_part <- function(field, value) {
    compiled[field] <- list(value)
    compiled
  }
  bad <- list(
    list(list(`3` = c(0L, 0L, 1L)), "the demes of the sample"),
    list(list(`3` = c(0L, 0L, 1L, 2L)), "the demes of the sample"),
    list(list(`4` = with_part("migration", 0)), "`migration` must be a double"),
    list(list(`4` = with_part("migration_starts", c(5, 200, 500))), "begin at 0"),
    list(list(`4` = with_part("event_kinds", 3L)), "a split or a mass migration"),
    list(list(`4` = with_part("event_sources", 2L)), "sources and destinations"),
    list(list(`4` = with_part("sizes", list())), "1 or more demes"),
    list(list(`6` = NA), "TRUE or FALSE")
  )
  for (case in bad) {
    args <- list(1L, 4L, c(0L, 0L, 1L, 1L), compiled, 1, FALSE)
    for (k in names(case[[1]])) args[as.integer(k)] <- list(case[[1]][[k]])
    set.seed(1)
    before <- .Random.seed
    expect_error(do.call(.Call, c(list("SimulateStructuredBatch"), args, list(PACKAGE = "tindrel"))),
      case[[2]])
    expect_identical(.Random.seed, before)
  }
  # Values that build nothing give an outcome, as the one-deme batches do.
  result <- .Call("SimulateStructuredBatch", 1L, 1L, 0L, compiled, 1, FALSE, PACKAGE = "tindrel")
  expect_identical(result[[2]], tindrel:::outcome$sample_too_small)
})

test_that("genealogies in a demography carry their demes and are the same on every plan", {
  d <- island(100, 5e-3) |> deme_split(400, "B", "A")
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(7)
    trees <- simulate_genealogy(c(B = 2, A = 3), demography = d, model = model, nsim = 3)
    expect_s3_class(trees, "tindrel_genealogies")
    for (tree in trees) {
      # In the order of the tips' labels: tips "0", "1" in B, "2" to "4" in A.
      expect_identical(attr(tree, "demes"),
        c("B", "B", "A", "A", "A")[as.integer(tree$tip.label) + 1L])
      expect_identical(ape::Ntip(tree), 5L)
    }
    expect_output(print(trees), "3 .* genealogies of 5 lineages \\(2 in B, 3 in A\\) in a demography")
    # The trees are those of the Newick lines of the same seed.
    set.seed(7)
    lines <- simulate_genealogy(c(B = 2, A = 3), demography = d, model = model, nsim = 3,
      format = "newick")
    expect_equal(lapply(trees, function(t) ape::cophenetic.phylo(t)[as.character(0:4), as.character(0:4)]),
      lapply(lines, function(l) ape::cophenetic.phylo(ape::read.tree(text = l))[as.character(0:4), as.character(0:4)]),
      tolerance = 1e-5, ignore_attr = TRUE)
  }
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  run <- function(where, ...) {
    future::plan(...)
    local_chunks_where(where)
    set.seed(3)
    simulate_genealogy(c(A = 3, B = 3), demography = d, nsim = 60, parallel = TRUE,
      format = "newick")
  }
  reference <- run("here", future::sequential)
  expect_length(unique(reference), 60)
  expect_identical(run("workers", future::multisession, workers = 2), reference)
})

test_that("a pair's mean time to meet is 2S within a deme and 3S between two, at m = 1/(2S)", {
  # Two demes of S gene copies, each lineage migrating at 1/(2S): a pair in
  # one deme meets after 2S generations on average, a pair in two after 3S
  # (the structured coalescent's means). 4000 pairs each: the standard error
  # is under 2% of the mean, the bound 8%.
  size <- 200
  d <- island(size, 1 / (2 * size))
  set.seed(42)
  within <- genealogy_stats(simulate_genealogy(c(A = 2), demography = d, nsim = 4000))$tmrca
  between <- genealogy_stats(simulate_genealogy(c(A = 1, B = 1), demography = d, nsim = 4000))$tmrca
  expect_lt(abs(mean(within) / (2 * size) - 1), 0.08)
  expect_lt(abs(mean(between) / (3 * size) - 1), 0.08)
})
