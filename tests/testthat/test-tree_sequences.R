# Tree sequences: simulated along a recombining sequence, and read back as
# local trees, ms lines and statistics.

# Three tips along 10 sites: ((0,1)3, 2)4 on [0, 4), (1, (0,2)5)4 on
# [4, 10); node 3 at time 1, 4 at 2.5, 5 at 1.5.
hand_made_sequence <- function() {
  structure(list(
    nodes = data.frame(time = c(0, 0, 0, 1, 2.5, 1.5)),
    edges = data.frame(left = c(0, 0, 0, 0, 4, 4, 4, 4), right = c(4, 4, 4, 4, 10, 10, 10, 10),
      parent = c(3L, 3L, 4L, 4L, 5L, 5L, 4L, 4L), child = c(0L, 1L, 3L, 2L, 0L, 2L, 5L, 1L)),
    breaks = c(0, 4, 10), sequence_length = 10), class = "tindrel_tree_sequence")
}

# Skips a test until the builder of `model` and `approximation` is in
# (its place holder reports an unsupported model).
# The pairwise TMRCAs of a tree, by tip label: equal for equal genealogies.
pair_times <- function(tree) {
  d <- ape::cophenetic.phylo(tree) / 2
  d[order(rownames(d)), order(colnames(d))]
}

test_that("local trees, lines and statistics of a hand-made tree sequence", {
  x <- hand_made_sequence()
  trees <- local_trees(x)
  expect_s3_class(trees, "multiPhylo")
  expect_length(trees, 2L)
  expect_identical(attr(trees[[1]], "interval"), c(0, 4))
  expect_identical(attr(trees[[2]], "interval"), c(4, 10))
  expect_identical(trees[[1]]$tip.label, c("0", "1", "2"))
  expect_identical(unclass(trees[[1]]$edge), matrix(c(4L, 4L, 5L, 5L, 3L, 5L, 1L, 2L), 4))
  expect_identical(trees[[2]]$edge.length, c(2.5, 1, 1.5, 1.5))
  expect_null(ape::checkValidPhylo(trees[[1]]))
  expect_identical(tree_sequence_lines(x), c(
    "[4](2:  2.500000,(0:  1.000000,1:  1.000000):  1.500000);",
    "[6](1:  2.500000,(0:  1.500000,2:  1.500000):  1.000000);"))
  # The tree covering each position, in the order asked.
  at <- local_trees(x, at = c(9.5, 0, 3.99, 4))
  expect_identical(vapply(at, function(t) attr(t, "interval")[1], numeric(1)), c(4, 0, 0, 4))
  expect_identical(genealogy_stats(x), data.frame(trees = 2L, distinct_trees = 2L,
    mean_tmrca = 2.5, mean_total_length = (4 * 6 + 6 * 6.5) / 10, max_tmrca = 2.5))
  expect_output(print(x), "3 tips along 10 sites: 2 local trees")
  expect_identical(summary(x)$tmrca, c(2.5, 2.5))
})

test_that("malformed tree sequences are refused with a classed error that says what is wrong", {
  cases <- list(
    "two parents" = list(edit = function(x) {
      x$edges$child[8] <- 0L
      x
    }, says = "a node with two parents in its local tree at position 4"),
    "a parent younger" = list(edit = function(x) {
      x$nodes$time[4] <- 3
      x
    }, says = "a parent younger than its child"),
    "edge out of range" = list(edit = function(x) {
      x$edges$right[1] <- 11
      x
    }, says = "has an edge (row 1)"),
    "edge off a break" = list(edit = function(x) {
      x$breaks <- c(0, 5, 10)
      x
    }, says = "starts or ends between two breaks"),
    "a tip left out" = list(edit = function(x) {
      x$edges <- x$edges[-4, ]
      x
    }, says = "not one rooted tree over its tips"),
    "node ids beyond the nodes" = list(edit = function(x) {
      x$edges$parent[1] <- 6L
      x
    }, says = "its edges' parent must be node ids, from 0 to 5"),
    "fractional ids" = list(edit = function(x) {
      x$edges$child[1] <- 0.5
      x
    }, says = "its edges' child must be node ids"),
    "no edges column" = list(edit = function(x) {
      x$edges$left <- NULL
      x
    }, says = "numeric columns left, right, parent and child"),
    "a bad length" = list(edit = function(x) {
      x$sequence_length <- 10.5
      x
    }, says = "`sequence_length` must be one whole number"),
    "not a tree sequence" = list(edit = function(x) unclass(x), says = "not a list")
  )
  for (name in names(cases)) {
    bad <- cases[[name]]$edit(hand_made_sequence())
    expect_error(local_trees(bad), cases[[name]]$says, fixed = TRUE,
      class = "tindrel_error_argument", label = name)
  }
  bad <- cases[["two parents"]]$edit(hand_made_sequence())
  expect_error(tree_sequence_lines(bad), "two parents", class = "tindrel_error_argument")
  expect_error(genealogy_stats(bad), "two parents", class = "tindrel_error_argument")
  expect_error(local_trees(hand_made_sequence(), at = 10), "below the sequence length",
    class = "tindrel_error_argument")
})

test_that("neighbours count as distinct by topology and times, not by node ids", {
  # The pair (0, 1) under node 3 on [0, 3), under node 5 of the same time
  # on [3, 10); and a break at which nothing changes.
  x <- structure(list(
    nodes = data.frame(time = c(0, 0, 0, 2, 4, 2)),
    edges = data.frame(left = c(0, 0, 0, 0, 3, 3, 3), right = c(3, 3, 3, 10, 10, 10, 10),
      parent = c(3L, 3L, 4L, 4L, 5L, 5L, 4L), child = c(0L, 1L, 3L, 2L, 0L, 1L, 5L)),
    breaks = c(0, 3, 6, 10), sequence_length = 10), class = "tindrel_tree_sequence")
  stats <- genealogy_stats(x)
  expect_identical(stats$trees, 3L)
  expect_identical(stats$distinct_trees, 1L)
  expect_identical(tree_sequence_lines(x), c("[3](2:  4.000000,(0:  2.000000,1:  2.000000):  2.000000);",
    "[3](2:  4.000000,(0:  2.000000,1:  2.000000):  2.000000);",
    "[4](2:  4.000000,(0:  2.000000,1:  2.000000):  2.000000);"))
})

test_that("simulate_genealogy() refuses bad sequence arguments before any draw", {
  cases <- list(
    list(args = list(recombination_rate = 1e-3), says = "`sequence_length` is missing"),
    list(args = list(recombination_rate = -1, sequence_length = 10),
      says = "`recombination_rate` must be one finite number of at least 0"),
    list(args = list(recombination_rate = c(1, 2), sequence_length = 10),
      says = "`recombination_rate` must be one finite number"),
    list(args = list(recombination_rate = Inf, sequence_length = 10),
      says = "`recombination_rate` must be one finite number"),
    list(args = list(recombination_rate = "0.1", sequence_length = 10),
      says = "`recombination_rate` must be one finite number"),
    list(args = list(sequence_length = 0), says = "`sequence_length` must be a whole number of at least 1"),
    list(args = list(sequence_length = 10.5), says = "`sequence_length` must be a whole number"),
    list(args = list(sequence_length = 3e9), says = "`sequence_length` must be a whole number of at most"),
    list(args = list(recombination_rate = rate_map(c(0, 10), 1), sequence_length = 20),
      says = "`sequence_length` (20) must be the rate map's last position (10)"),
    list(args = list(recombination_rate = structure(list(positions = c(0, 5, 3), rates = c(1, 1)),
      class = "tindrel_rate_map")), says = "`positions` must increase"),
    list(args = list(approximation = "smc_prime"), says = "`approximation` is for a recombining sequence"),
    list(args = list(sequence_length = 10, approximation = "hudson"),
      says = "`approximation` must be \"exact\" or \"smc_prime\""),
    list(args = list(model = "wright_fisher", recombination_rate = 0.1, sequence_length = 10,
      approximation = "smc_prime"), says = "is for the coalescent"),
    list(args = list(model = "wright_fisher", recombination_rate = 1.5, sequence_length = 10),
      says = "the probability of a crossover at a breakpoint in one generation, at most 1")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    expect_error(do.call(simulate_genealogy, c(list(5, 100), case$args)), case$says,
      fixed = TRUE, class = "tindrel_error_argument")
  }
  expect_identical(.Random.seed, before)
})

test_that("the scenario keeps its sequence and says it in words", {
  x <- structure(list(), simulation = tindrel:::check_sequence(
    tindrel:::check_settings("coalescent", 10L, 1000L, 1000L, 0L), 1e-5, 10001, "exact"))
  settings <- attr(x, "simulation")
  sequence <- tindrel:::scenario_sequence(settings)
  expect_identical(sequence$length, 10001)
  expect_identical(sequence$map, rate_map(c(0, 10001), 1e-5))
  expect_identical(sequence$approximation, "exact")
  expect_equal(tindrel:::scenario_rho(settings), 2 * 1000 * 1e-5 * 10000)
  expect_identical(tindrel:::describe_settings(settings, 1L), paste(
    "Coalescent genealogy of 10 lineages in a population of 1000 gene copies, along 10,001 sites",
    "at recombination rate 1e-05 (rho = 2 S r (L - 1) = 200), exact"))
  expect_identical(tindrel:::describe_settings(settings), "Coalescent, size 1000, 10,001 sites, rho 200, exact")
  expect_null(tindrel:::scenario_sequence(tindrel:::check_settings("coalescent", 10L, 1000L, 1000L, 0L)))
  # Stored and checked again.
  expect_identical(tindrel:::stored_scenario(settings), settings)
})

# Each replicate's one local tree against the single-locus genealogy of
# the same seed (same node times, same topology).
expect_one_tree_as_single_locus <- function(x, tree) {
  expect_s3_class(x, "tindrel_tree_sequence")
  trees <- local_trees(x)
  expect_length(trees, 1L)
  expect_identical(sort(trees[[1]]$edge.length), sort(tree$edge.length))
  expect_equal(pair_times(trees[[1]]), pair_times(tree), tolerance = 1e-12)
}

test_that("at rate 0, or along one site, the one local tree is the single-locus genealogy", {
  # A constant size, one change, or a history: the draws of the
  # single-locus call, the first waiting time a change at 0 discards
  # included.
  cases <- list(
    list(model = "coalescent", approximation = "exact"),
    list(model = "coalescent", approximation = "smc_prime"),
    list(model = "wright_fisher", approximation = "exact")
  )
  scenarios <- list(
    coalescent = list(
      list(size_before = 1000),
      list(size_before = 1000, size_after = 300, change_time = 0),
      list(size_before = 1000, size_after = 300, change_time = 500),
      list(history = population_history(1000, 0)),
      list(history = population_history(c(1000, 200, 5000), starts = c(0, 300, 800)))),
    wright_fisher = list(
      list(size_before = 50),
      list(size_before = 60, size_after = 30, change_time = 0),
      list(size_before = 60, size_after = 30, change_time = 20),
      list(history = population_history(c(40, 80), starts = c(0, 30))))
  )
  for (case in cases) {
    for (scenario in scenarios[[case$model]]) {
      for (seed in 1:2) {
        single <- function(...) do.call(simulate_genealogy, c(list(12, model = case$model), scenario, list(...)))
        set.seed(seed)
        tree <- single()
        after <- .Random.seed
        set.seed(seed)
        x <- single(recombination_rate = 0, sequence_length = 1000,
          approximation = case$approximation)
        expect_one_tree_as_single_locus(x, tree)
        # The same draws: no recombination draw at rate 0.
        expect_identical(.Random.seed, after)
        set.seed(seed)
        x <- single(recombination_rate = 0.5, sequence_length = 1,
          approximation = case$approximation)
        expect_one_tree_as_single_locus(x, tree)
      }
    }
  }
})

test_that("tree sequences agree with their local trees and lines, and spans sum to L", {
  cases <- list(
    list(model = "coalescent", approximation = "exact", size = 1000, rate = 2e-5),
    list(model = "coalescent", approximation = "smc_prime", size = 1000, rate = 2e-5),
    list(model = "wright_fisher", approximation = "exact", size = 100, rate = 1e-4)
  )
  for (case in cases) {
    set.seed(11)
    xs <- simulate_genealogy(8, case$size, model = case$model, nsim = 3,
      recombination_rate = case$rate, sequence_length = 2000, approximation = case$approximation)
    expect_s3_class(xs, "tindrel_tree_sequences")
    expect_length(xs, 3L)
    x <- xs[[2]]
    expect_s3_class(x, "tindrel_tree_sequence")
    expect_identical(attr(x, "simulation"), attr(xs, "simulation"))
    expect_s3_class(xs[2:3], "tindrel_tree_sequences")
    trees <- local_trees(x)
    lines <- tree_sequence_lines(x)
    expect_gt(length(trees), 1L)
    expect_length(lines, length(trees))
    spans <- as.numeric(sub("^\\[([0-9]+)\\].*", "\\1", lines))
    expect_identical(sum(spans), 2000)
    intervals <- vapply(trees, function(t) attr(t, "interval"), numeric(2))
    expect_identical(intervals[2, ] - intervals[1, ], spans)
    expect_identical(c(intervals[1, ], 2000), x$breaks)
    read <- ape::read.tree(text = lines)
    for (k in seq_along(trees)) {
      expect_null(ape::checkValidPhylo(trees[[k]]))
      # Six decimals an edge, added up along a path of at most 7 edges.
      expect_lt(max(abs(pair_times(read[[k]]) - pair_times(trees[[k]]))), 1e-5)
    }
    stats <- genealogy_stats(x)
    tmrca <- vapply(trees, function(t) max(ape::node.depth.edgelength(t)), numeric(1))
    total <- vapply(trees, function(t) sum(t$edge.length), numeric(1))
    expect_identical(stats$trees, length(trees))
    expect_equal(stats$mean_tmrca, sum(spans * tmrca) / 2000)
    expect_equal(stats$mean_total_length, sum(spans * total) / 2000)
    expect_equal(stats$max_tmrca, max(tmrca))
    expect_lte(stats$distinct_trees, stats$trees)
    expect_identical(nrow(genealogy_stats(xs)), 3L)
    # format = "newick" gives the same lines, replicate by replicate.
    set.seed(11)
    text <- simulate_genealogy(8, case$size, model = case$model, nsim = 3,
      recombination_rate = case$rate, sequence_length = 2000, approximation = case$approximation,
      format = "newick")
    expect_identical(text[[2]], lines)
    expect_identical(text, lapply(1:3, function(i) tree_sequence_lines(xs[[i]])))
  }
})

test_that("tree sequences are reproducible with set.seed() and the same on every plan", {
  skip_if_not_installed("future")
  set.seed(5)
  a <- simulate_genealogy(6, 1000, nsim = 4, recombination_rate = 1e-5, sequence_length = 5000)
  set.seed(5)
  b <- simulate_genealogy(6, 1000, nsim = 4, recombination_rate = 1e-5, sequence_length = 5000)
  expect_identical(a, b)
  withr::defer(future::plan(future::sequential))
  run <- function(where, ...) {
    future::plan(...)
    local_chunks_where(where)
    set.seed(6)
    x <- simulate_genealogy(6, 1000, nsim = 30, recombination_rate = 1e-5,
      sequence_length = 5000, parallel = TRUE)
    list(x = x, seed = .Random.seed)
  }
  reference <- run("here", future::sequential)
  expect_s3_class(reference$x, "tindrel_tree_sequences")
  expect_identical(run("workers", future::sequential), reference)
  expect_identical(run("workers", future::multisession, workers = 2), reference)
})

test_that("the number of local trees has its mean 1 + rho a(n - 1), exactly and under SMC'", {
  # n = 10 in 1000 gene copies along 100001 sites at 1e-7: rho = 2 S r (L -
  # 1) = 20, and E[trees] = 1 + 20 (1 + 1/2 + ... + 1/9) = 57.6 (two
  # recombinations at one breakpoint are rare: some 0.02 a replicate). The
  # standard deviation of one replicate's count is about 26, so the mean of
  # 300 is within 1.5 of it; a margin of 8 is more than five times that.
  expected <- 1 + 20 * sum(1 / (1:9))
  for (approximation in c("exact", "smc_prime")) {
    set.seed(21)
    xs <- simulate_genealogy(10, 1000, nsim = 300, recombination_rate = 1e-7,
      sequence_length = 100001, approximation = approximation)
    expect_lt(abs(mean(genealogy_stats(xs)$trees) - expected), 8, label = approximation)
  }
})

test_that("each local tree's TMRCA follows the single-locus law, with a history and for Wright-Fisher", {
  # The TMRCA of the trees at sites 0 and 5000 of 300 replicates against
  # the exact distribution function: a Kolmogorov-Smirnov distance above
  # 0.12 has a chance of about 1 in 3000 for a correct simulator; for
  # Wright-Fisher the distance is taken at whole generations, where the
  # exact law has its jumps.
  history <- population_history(c(1000, 200, 5000), starts = c(0, 300, 800))
  cases <- list(
    list(model = "coalescent", approximation = "exact", history = history, rate = 1e-6),
    list(model = "coalescent", approximation = "smc_prime", history = history, rate = 1e-6),
    list(model = "wright_fisher", approximation = "exact",
      history = population_history(c(60, 30), starts = c(0, 40)), rate = 1e-5)
  )
  for (case in cases) {
    set.seed(31)
    xs <- simulate_genealogy(6, model = case$model, history = case$history, nsim = 300,
      recombination_rate = case$rate, sequence_length = 10001,
      approximation = case$approximation)
    for (site in c(0, 5000)) {
      tmrca <- vapply(seq_along(xs), function(i) {
        tree <- local_trees(xs[[i]], at = site)[[1]]
        max(ape::node.depth.edgelength(tree))
      }, numeric(1))
      grid <- if (case$model == "wright_fisher") seq(0, max(tmrca)) else sort(tmrca)
      exact <- ptmrca(grid, 6, model = case$model, history = case$history)
      distance <- max(abs(ecdf(tmrca)(grid) - exact))
      expect_lt(distance, 0.12, label = paste(case$model, case$approximation, site))
    }
  }
})

test_that("a SIGINT stops a long exact ARG within seconds, as tindrel's interrupt", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  write_child_script("child.R", c(
    "set.seed(1)",
    "writeLines('started', 'started')",
    # rho = 2 * 1e4 * 1e-4 * (1e7 - 1), some 2e7: far longer than a minute.
    paste("r <- tryCatch(simulate_genealogy(100, 1e4, recombination_rate = 1e-4,",
      "sequence_length = 1e7), interrupt = identity)"),
    "writeLines(class(r), 'condition')"
  ))
  pid <- as.integer(system(sprintf("%s --vanilla child.R >child.log 2>&1 & echo $!",
    shQuote(rscript())), intern = TRUE))
  withr::defer(tools::pskill(pid, tools::SIGKILL))
  expect_true(wait_for(function() file.exists("started")), label = "the child started")
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  signalled <- Sys.time()
  expect_true(wait_for(function() file.exists("condition"), limit = 30),
    label = "the child answered the interrupt")
  # A generous bound: a check comes within a fraction of a second.
  expect_lt(as.numeric(difftime(file.mtime("condition"), signalled, units = "secs")), 5)
  expect_identical(readLines("condition"), c("tindrel_interrupted", "interrupt", "condition"))
})

# scrm's exact mode (-l -1) and its SMC' (-l 0) on the same model:
# 2000 replicates of n = 6 along 100 sites at rho = 5 (scrm's time in units
# of 2S generations). The checks: the TMRCAs of the first and last local
# trees (Kolmogorov-Smirnov), the number of trees (t test) and the
# correlation of the two TMRCAs (Fisher's z), each at p > 0.001, which the
# same law passes almost always and these seeds pass with room.
test_that("the exact ARG and SMC' agree in distribution with scrm's", {
  skip_if(Sys.which("scrm") == "")
  size <- 1000
  sites <- 100
  rho <- 5
  count <- 2000
  scrm_ends <- function(mode) {
    path <- withr::local_tempfile()
    system2("scrm", c(6, count, "-r", rho, sites, "-T", "-l", mode, "-seed", 1, 2, 3),
      stdout = path)
    lines <- readLines(path)
    replicate <- cumsum(lines == "//")
    trees <- lines[startsWith(lines, "[")]
    replicate <- replicate[startsWith(lines, "[")]
    tmrca <- function(line) max(ape::node.depth.edgelength(ape::read.tree(text = sub("^\\[[0-9]+\\]", "", line))))
    list(trees = as.vector(table(replicate)),
      first = vapply(trees[!duplicated(replicate)], tmrca, 0, USE.NAMES = FALSE),
      last = vapply(trees[!duplicated(replicate, fromLast = TRUE)], tmrca, 0, USE.NAMES = FALSE))
  }
  our_ends <- function(approximation) {
    set.seed(5)
    x <- simulate_genealogy(6, size, nsim = count, recombination_rate = rho / (2 * size * (sites - 1)),
      sequence_length = sites, approximation = approximation)
    tmrca <- function(sequence, at) {
      max(ape::node.depth.edgelength(local_trees(sequence, at = at)[[1]])) / (2 * size)
    }
    list(trees = genealogy_stats(x)$trees, first = vapply(x, tmrca, 0, at = 0),
      last = vapply(x, tmrca, 0, at = sites - 1))
  }
  fisher_z <- function(a, b) {
    z <- (atanh(cor(a$first, a$last)) - atanh(cor(b$first, b$last))) / sqrt(2 / (count - 3))
    2 * stats::pnorm(-abs(z))
  }
  for (mode in list(c("exact", "-1"), c("smc_prime", "0"))) {
    ours <- our_ends(mode[1])
    theirs <- scrm_ends(mode[2])
    # scrm prints times with a few digits: ties, for which the test's p is
    # approximate (and conservative enough here).
    p <- suppressWarnings(c(
      first = stats::ks.test(ours$first, theirs$first)$p.value,
      last = stats::ks.test(ours$last, theirs$last)$p.value,
      trees = stats::t.test(ours$trees, theirs$trees)$p.value,
      correlation = fisher_z(ours, theirs)))
    expect_true(all(p > 0.001), label = paste(mode[1], paste(names(p), signif(p, 2), collapse = ", ")))
  }
})

# Two demes of 1000 gene copies exchanging migrants at 1/2000, with a
# mass migration and a split into a third.
two_demes <- function() {
  demography(A = 1000, B = 1000, C = 2000, migration = matrix(c(0, 5e-4, 0, 5e-4, 0, 0, 0, 0, 0),
    3, dimnames = list(c("A", "B", "C"), c("A", "B", "C")))) |>
    mass_migration(300, "B", "A", 0.2) |>
    deme_split(6000, c("A", "B"), "C")
}

test_that("in a demography, at rate 0 or along one site, the one local tree is the structured genealogy", {
  # The draws of simulate_genealogy(n, demography = d), the same tree and
  # the same random state after it; the tips' demes as the tree has them.
  d <- two_demes()
  for (n in list(c(A = 4, B = 3), c(B = 2, A = 1), c(A = 6))) {
    for (seed in 1:3) {
      set.seed(seed)
      tree <- simulate_genealogy(n, demography = d)
      after <- .Random.seed
      set.seed(seed)
      x <- simulate_genealogy(n, demography = d, recombination_rate = 0, sequence_length = 1000)
      expect_one_tree_as_single_locus(x, tree)
      expect_identical(.Random.seed, after)
      # A tree's demes are in the order of its tip.label; a tree
      # sequence's, and its local trees', in the order of the tips' ids.
      by_id <- attr(tree, "demes")[order(as.integer(tree$tip.label))]
      expect_identical(attr(x, "demes"), by_id)
      expect_identical(attr(local_trees(x)[[1]], "demes"), by_id)
      expect_identical(x$nodes$deme[seq_len(sum(n))], by_id)
      set.seed(seed)
      x <- simulate_genealogy(n, demography = d, recombination_rate = 0.1, sequence_length = 1)
      expect_one_tree_as_single_locus(x, tree)
    }
  }
})

test_that("a tree sequence in a demography records its nodes' demes and says them", {
  d <- two_demes()
  set.seed(2)
  xs <- simulate_genealogy(c(A = 3, B = 2), demography = d, recombination_rate = 1e-5,
    sequence_length = 2e4, nsim = 2)
  x <- xs[[2]]
  expect_s3_class(xs, "tindrel_tree_sequences")
  expect_identical(attr(x, "demes"), c("A", "A", "A", "B", "B"))
  expect_type(x$nodes$deme, "character")
  expect_true(all(x$nodes$deme %in% c("A", "B", "C")))
  # After the split every lineage is in C; before it none is.
  expect_true(all(x$nodes$deme[x$nodes$time > 6000] == "C"))
  expect_true(all(x$nodes$deme[x$nodes$time < 6000] != "C"))
  trees <- local_trees(x)
  expect_gt(length(trees), 5L)
  for (tree in trees[c(1, length(trees))]) expect_identical(attr(tree, "demes"), attr(x, "demes"))
  expect_identical(summary(x)$demes, c(A = 3L, B = 2L))
  expect_output(print(x), "3 in A, 2 in B")
  expect_output(print(x), "Tips by deme: A 3, B 2")
  expect_identical(nrow(genealogy_stats(xs)), 2L)
  lines <- simulate_genealogy(c(A = 3, B = 2), demography = d, recombination_rate = 1e-5,
    sequence_length = 2e4, format = "newick")
  expect_type(lines, "character")
  sample <- simulate_mutations(x, 1e-5)
  expect_identical(nrow(sample$haplotypes), 5L)
})

test_that("each local tree's between-deme pair TMRCA follows the structured coalescent's law", {
  # One lineage in each of two demes of S = 1000 at m = 1/(2S): the exact
  # mean is 3S. The TMRCA of the trees at sites 0 and 5000 of 300
  # replicates against the exact distribution function: a
  # Kolmogorov-Smirnov distance above 0.12 has a chance of about 1 in 3000
  # for a correct simulator; and the mean within 4 standard errors of 3S.
  d <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  n <- c(A = 1, B = 1)
  expected <- expected_genealogy(n, demography = d)
  expect_equal(expected$mean[expected$statistic == "tmrca"], 3000)
  set.seed(41)
  xs <- simulate_genealogy(n, demography = d, nsim = 300, recombination_rate = 1e-6,
    sequence_length = 10001)
  for (site in c(0, 5000)) {
    tmrca <- vapply(seq_along(xs), function(i) {
      max(ape::node.depth.edgelength(local_trees(xs[[i]], at = site)[[1]]))
    }, numeric(1))
    grid <- sort(tmrca)
    distance <- max(abs(ecdf(tmrca)(grid) - ptmrca(grid, n, demography = d)))
    expect_lt(distance, 0.12, label = paste("site", site))
    expect_lt(abs(mean(tmrca) - 3000) / (sd(tmrca) / sqrt(length(tmrca))), 4)
  }
})

test_that("the number of local trees in a demography is 1 + r (L - 1) E[total length]", {
  # Three lineages in each of two demes (S = 1000, m = 1/2000) along 20001
  # sites at r = 1e-7: E[trees] = 1 + 0.002 E[total length] from the
  # structured theory (some 24); two recombinations at one breakpoint are
  # rare. The mean of 300 replicates within 4 standard errors of it.
  d <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  n <- c(A = 3, B = 3)
  expected <- expected_genealogy(n, demography = d)
  total <- expected$mean[expected$statistic == "total_length"]
  trees_expected <- 1 + 1e-7 * 20000 * total
  set.seed(42)
  xs <- simulate_genealogy(n, demography = d, nsim = 300, recombination_rate = 1e-7,
    sequence_length = 20001)
  trees <- genealogy_stats(xs)$trees
  expect_lt(abs(mean(trees) - trees_expected) / (sd(trees) / sqrt(length(trees))), 4)
})

test_that("a demography along a sequence refuses SMC', Wright-Fisher and demes that never meet", {
  d <- demography(A = 100, B = 100, migration = 1e-3)
  cases <- list(
    list(args = list(approximation = "smc_prime"), says = "use `approximation = \"exact\"`"),
    list(args = list(model = "wright_fisher"), says = "use `model = \"coalescent\"`"),
    list(args = list(demography = demography(A = 100, B = 100)), says = "can never all meet"),
    list(args = list(sequence_length = 0), says = "`sequence_length` must be a whole number"),
    list(args = list(recombination_rate = -1), says = "`recombination_rate` must be one finite")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    args <- list(n = c(A = 2, B = 2), demography = d, recombination_rate = 1e-3,
      sequence_length = 100)
    args[names(case$args)] <- case$args
    expect_error(do.call(simulate_genealogy, args), case$says, fixed = TRUE,
      class = "tindrel_error_argument")
  }
  expect_identical(.Random.seed, before)
})

test_that("a demography of one deme along a sequence is its history, every node in the deme", {
  d <- demography(A = 1000)
  set.seed(6)
  x <- simulate_genealogy(4, demography = d, recombination_rate = 1e-5, sequence_length = 100,
    nsim = 2)
  set.seed(6)
  y <- simulate_genealogy(4, history = population_history(1000, 0), recombination_rate = 1e-5,
    sequence_length = 100, nsim = 2)
  expect_s3_class(x, "tindrel_tree_sequences")
  for (i in 1:2) {
    expect_identical(x[[i]]$edges, y[[i]]$edges)
    expect_identical(attr(x[[i]], "demes"), rep("A", 4))
    expect_identical(x[[i]]$nodes$deme, rep("A", nrow(x[[i]]$nodes)))
    expect_identical(attr(local_trees(x[[i]])[[1]], "demes"), rep("A", 4))
  }
})
