# DNA sequences along genealogies: the documented draws, the exact
# expectations of the models, the alignments ape reads, and the refusals.

# The bases of a DNAbin matrix as 1 .. 4 for A, C, G, T.
bases_of <- function(dna) {
  matrix(match(as.integer(unclass(dna)), c(0x88L, 0x28L, 0x48L, 0x18L)), nrow(dna))
}

# The share of sites at which tips a and b differ, and its bound: five
# binomial standard errors of the expected share p over `sites` sites.
expect_share <- function(dna, p, sites) {
  b <- bases_of(dna)
  observed <- mean(b[1, ] != b[2, ])
  expect_lt(abs(observed - p), 5 * sqrt(p * (1 - p) / sites))
}

# P(d) of a reversible model by its own eigen-decomposition, as the
# models are defined: Q[i, j] = s[i, j] pi[j], scaled to mean rate 1.
transition_matrix <- function(pi, s, d) {
  S <- matrix(0, 4, 4)
  S[upper.tri(S)] <- s[c(1, 2, 4, 3, 5, 6)] # upper.tri runs by column: AC, AG, CG, AT, CT, GT
  S <- S + t(S)
  Q <- S * rep(pi, each = 4)
  diag(Q) <- -rowSums(Q)
  Q <- Q / -sum(pi * diag(Q))
  e <- eigen(diag(sqrt(pi)) %*% Q %*% diag(1 / sqrt(pi)), symmetric = TRUE)
  diag(1 / sqrt(pi)) %*% e$vectors %*% diag(exp(e$values * d)) %*% t(e$vectors) %*% diag(sqrt(pi))
}

jc_share <- function(d) 3 / 4 * (1 - exp(-4 * d / 3))

test_that("the draws are the documented ones, dense and thinned", {
  # Two tips below the root, under JC69: on edges of 1 substitution per
  # site (a chance of a change of 0.55, above 1/4) every site draws one
  # uniform per edge against P's row; on edges of 0.01 only the sites where
  # a change is possible draw, found by geometric gaps.
  by_hand <- function(d, sites) {
    root <- findInterval(runif(sites), c(0.25, 0.5, 0.75)) + 1L
    same <- 1 / 4 + 3 / 4 * exp(-4 * d / 3)
    other <- 1 / 4 - 1 / 4 * exp(-4 * d / 3)
    q <- 3 * other
    tips <- list()
    for (edge in 1:2) {
      child <- root
      if (q > 1 / 4) {
        for (s in seq_len(sites)) {
          row <- rep(other, 4)
          row[root[s]] <- same
          child[s] <- findInterval(runif(1), cumsum(row)[1:3]) + 1L
        }
      } else {
        s <- 0
        repeat {
          s <- s + floor(log(runif(1)) / log1p(-q)) + 1
          if (s > sites) break
          others <- setdiff(1:4, root[s])
          pick <- findInterval(runif(1), cumsum(rep(other / q, 3)))
          if (pick < 3) child[s] <- others[pick + 1L]
        }
      }
      tips[[edge]] <- child
    }
    do.call(rbind, tips)
  }
  for (case in list(c(d = 1, sites = 50), c(d = 0.01, sites = 5000))) {
    tree <- ape::read.tree(text = sprintf("(a:%g,b:%g);", case[["d"]] * 1000, case[["d"]] * 1000))
    set.seed(3)
    dna <- simulate_sequences(tree, rate = 1e-3, length = case[["sites"]])
    after <- .Random.seed
    set.seed(3)
    expected <- by_hand(case[["d"]], case[["sites"]])
    expect_identical(.Random.seed, after)
    expect_identical(bases_of(dna), expected)
  }
})

test_that("two tips 200 generations apart differ as the models say", {
  # (a:100, b:100) at rate 1e-3: 0.2 substitutions per site between them,
  # over 2e5 sites; each share within five binomial standard errors.
  sites <- 2e5
  tree <- ape::read.tree(text = "(a:100,b:100);")
  set.seed(11)
  expect_share(simulate_sequences(tree, 1e-3, sites), jc_share(0.2), sites)
  # HKY with unequal frequencies: the chance of a difference from the
  # model's own transition matrix, and the tips' frequencies are pi.
  pi <- c(0.1, 0.2, 0.3, 0.4)
  kappa <- 5
  dna <- simulate_sequences(tree, 1e-3, sites, model = "HKY", base_frequencies = pi,
    kappa = kappa)
  P <- transition_matrix(pi, c(1, kappa, 1, 1, kappa, 1), 0.2)
  expect_share(dna, 1 - sum(pi * diag(P)), sites)
  observed <- tabulate(bases_of(dna)[1, ], 4) / sites
  expect_true(all(abs(observed - pi) < 5 * sqrt(pi * (1 - pi) / sites)))
  # GTR with unequal rates; frequencies named in another order.
  s <- c(1.5, 4, 0.5, 0.8, 3, 1)
  dna <- simulate_sequences(tree, 1e-3, sites, model = "GTR",
    base_frequencies = c(T = 0.4, G = 0.3, C = 0.2, A = 0.1), rates = s)
  expect_share(dna, 1 - sum(pi * diag(transition_matrix(pi, s, 0.2))), sites)
  # Gamma classes and invariant sites: the mean of JC69's share over the
  # classes' rates (Yang's mean rates), the variable ones scaled by
  # 1 / (1 - invariant).
  shape <- 0.5
  bounds <- qgamma(1:3 / 4, shape, rate = shape)
  rates <- diff(c(0, pgamma(bounds * shape, shape + 1), 1)) * 4
  dna <- simulate_sequences(tree, 1e-3, sites, gamma_shape = shape, invariant = 0.3)
  expect_share(dna, 0.7 * mean(jc_share(0.2 * rates / 0.7)), sites)
})

test_that("models that coincide give the same sequences", {
  tree <- ape::read.tree(text = "((a:300,b:300):200,c:500);")
  # GTR with equal rates and frequencies is JC69: the same model, so the
  # same draws.
  set.seed(5)
  jc <- simulate_sequences(tree, 1e-3, 1000)
  set.seed(5)
  expect_identical(simulate_sequences(tree, 1e-3, 1000, model = "GTR"), jc)
  set.seed(5)
  expect_identical(simulate_sequences(tree, 1e-3, 1000, model = "GTR", rates = rep(2, 6),
    base_frequencies = rep(0.25, 4)), jc)
  # A very large Gamma shape draws a class per site, so its draws differ,
  # but its sequences are JC69's in distribution: the share between a and
  # c over 1e5 sites, and its standard error.
  sites <- 1e5
  expect_share(simulate_sequences(ape::read.tree(text = "(a:100,c:100);"), 1e-3, sites,
    gamma_shape = 1e6), jc_share(0.2), sites)
})

test_that("set.seed() reproduces sequences, tree by tree in the order given", {
  set.seed(1)
  trees <- simulate_genealogy(8, 1000, nsim = 3)
  set.seed(2)
  all <- simulate_sequences(trees, 1e-4, 300, model = "HKY", kappa = 2,
    base_frequencies = c(0.3, 0.2, 0.2, 0.3), gamma_shape = 1, invariant = 0.1)
  set.seed(2)
  one_by_one <- lapply(unclass(trees), function(tree) {
    simulate_sequences(tree, 1e-4, 300, model = "HKY", kappa = 2,
      base_frequencies = c(0.3, 0.2, 0.2, 0.3), gamma_shape = 1, invariant = 0.1)
  })
  expect_true(is.list(all) && !is.object(all) && length(all) == 3L)
  expect_identical(all, one_by_one)
  # A tree whose edges are in postorder gives its tips' labels the same
  # rows; rate 0 keeps every tip the root's sequence (9 tips x 50 sites:
  # tiles of 8 x 8 in the matrix and the rest, all in ape's codes).
  tree <- ape::reorder.phylo(ape::rcoal(9), "postorder")
  dna <- simulate_sequences(tree, 0, 50)
  expect_identical(rownames(dna), tree$tip.label)
  bases <- bases_of(dna)
  expect_false(anyNA(bases))
  expect_true(all(apply(bases, 2, function(x) all(x == x[1]))))
  expect_gt(length(unique(bases[1, ])), 1L)
})

test_that("the alignments are ape's DNAbin, as ape and phangorn read them", {
  set.seed(4)
  tree <- simulate_genealogy(5, 1000)
  dna <- simulate_sequences(tree, 1e-4, 200)
  expect_s3_class(dna, "DNAbin")
  expect_identical(dim(dna), c(5L, 200L))
  expect_identical(rownames(dna), tree$tip.label)
  expect_identical(dim(as.matrix(ape::dist.dna(dna, model = "raw"))), c(5L, 5L))
  file <- withr::local_tempfile(fileext = ".fasta")
  ape::write.FASTA(dna, file)
  expect_identical(unclass(as.matrix(ape::read.FASTA(file))), unclass(dna))
  skip_if_not_installed("phangorn")
  expect_identical(length(phangorn::phyDat(dna)), 5L)
})

test_that("bad arguments are refused with classed errors", {
  tree <- ape::read.tree(text = "(a:100,b:100);")
  cases <- list(
    list(list(rate = -1), "`rate` must be one finite number"),
    list(list(length = 10.5), "`length` must be a whole number of at least 1"),
    list(list(length = 0), "`length` must be a whole number of at least 1"),
    list(list(model = "TN93"), "`model` must be"),
    list(list(kappa = 2), "`kappa` must be NULL for model \"JC69\""),
    list(list(model = "K80"), "`kappa` must be one positive finite number"),
    list(list(model = "HKY", kappa = -1), "`kappa` must be one positive finite number"),
    list(list(base_frequencies = rep(0.25, 4)), "`base_frequencies` must be NULL"),
    list(list(model = "F81", base_frequencies = c(0.3, 0.3, 0.3, 0.3)), "must sum to 1"),
    list(list(model = "F81", base_frequencies = c(0.5, 0.5, 0, 0)), "must be positive"),
    list(list(model = "F81", base_frequencies = c(0.5, 0.5)), "must be four numbers"),
    list(list(model = "F81", base_frequencies = c(A = 0.25, C = 0.25, G = 0.25, U = 0.25)),
      "named by the bases"),
    list(list(model = "GTR", rates = 1:5), "`rates` must be six positive numbers"),
    list(list(model = "GTR", rates = c(1, 1, 1, 1, 1, 0)), "`rates` must be six positive"),
    list(list(rates = rep(1, 6)), "`rates` must be NULL for model \"JC69\""),
    list(list(gamma_shape = 0), "`gamma_shape` must be one positive number"),
    list(list(gamma_shape = 1, categories = 0), "`categories` must be a whole number"),
    list(list(invariant = 1), "`invariant` must be one number from 0, below 1"),
    list(list(genealogies = "not a tree;("), "`genealogies` must be Newick lines")
  )
  for (case in cases) {
    args <- utils::modifyList(list(genealogies = tree, rate = 1e-3, length = 10), case[[1]])
    expect_error(do.call(simulate_sequences, args), case[[2]], class = "tindrel_error_argument")
  }
  # A tree of negative lengths is refused before any draw.
  bad <- tree
  bad$edge.length[1] <- -1
  before <- .Random.seed
  expect_error(simulate_sequences(bad, 1e-3, 10), "negative length",
    class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)
})

test_that("alignments that cannot fit in memory are refused before anything is drawn", {
  # A thousand tips of 2^31 - 1 sites each take some 2 TB, beyond any
  # machine this runs on; a smaller alignment goes on as before.
  tree <- simulate_genealogy(1000, 1000)
  set.seed(3)
  before <- .Random.seed
  expect_error(simulate_sequences(tree, 1e-4, .Machine$integer.max),
    "An alignment of 2,147,483,647 sites needs", class = "tindrel_error_memory")
  expect_error(simulate_sequences(list(tree, tree), 1e-4, 2e9), "2 alignments",
    class = "tindrel_error_memory")
  expect_identical(.Random.seed, before)
  expect_identical(dim(simulate_sequences(tree, 1e-4, 10)), c(1000L, 10L))
})

# A tree sequence of six tips made by hand: ((0,1),(2,3)),(4,5) on sites
# 0 to 4999, ((0,4),(2,5)),(1,3) on sites 5000 to 9999, with the same
# times.
two_tree_sequence <- function(sites = 5000) {
  first <- data.frame(parent = c(6, 6, 7, 7, 8, 8, 9, 9, 10, 10),
    child = c(0, 1, 2, 3, 6, 7, 4, 5, 8, 9))
  second <- data.frame(parent = c(11, 11, 12, 12, 13, 13, 14, 14, 15, 15),
    child = c(0, 4, 2, 5, 11, 12, 1, 3, 13, 14))
  edges <- rbind(cbind(left = 0, right = sites, first), cbind(left = sites, right = 2 * sites, second))
  edges$parent <- as.integer(edges$parent)
  edges$child <- as.integer(edges$child)
  structure(list(
    nodes = data.frame(time = c(rep(0, 6), 100, 150, 300, 120, 500, 100, 150, 300, 120, 500)),
    edges = edges, breaks = c(0, sites, 2 * sites), sequence_length = 2 * sites
  ), class = "tindrel_tree_sequence")
}

test_that("along a tree sequence of one local tree the alignment is that tree's", {
  # At recombination rate 0 the one local tree draws what it draws alone,
  # for the same seed, with every model's draws (classes, invariant sites,
  # dense and thinned edges), and leaves the stream where the tree does.
  set.seed(1)
  x <- simulate_genealogy(12, 1000, recombination_rate = 0, sequence_length = 3000)
  tree <- local_trees(x)[[1]]
  for (rate in c(1e-5, 2e-3)) {
    set.seed(2)
    along <- simulate_sequences(x, rate, model = "HKY", kappa = 3,
      base_frequencies = c(0.3, 0.2, 0.2, 0.3), gamma_shape = 0.7, invariant = 0.2)
    after <- .Random.seed
    set.seed(2)
    alone <- simulate_sequences(tree, rate, 3000, model = "HKY", kappa = 3,
      base_frequencies = c(0.3, 0.2, 0.2, 0.3), gamma_shape = 0.7, invariant = 0.2)
    expect_identical(.Random.seed, after)
    expect_identical(along, alone)
    expect_identical(rownames(along), as.character(0:11))
  }
  # `length` may be given, as the sequence length.
  set.seed(3)
  given <- simulate_sequences(x, 1e-4, 3000)
  set.seed(3)
  expect_identical(simulate_sequences(x, 1e-4), given)
})

test_that("each site evolves along its own local tree", {
  # Two local trees of different topologies, 5000 sites each, at a rate
  # of 0.1 to 0.5 substitutions per branch: the neighbour-joining tree of
  # each half is its local tree (unrooted topologies, dist.topo 0), and
  # not the other half's.
  skip_if_not_installed("ape")
  x <- two_tree_sequence()
  truth <- local_trees(x)
  set.seed(9)
  dna <- simulate_sequences(x, 1e-3)
  expect_identical(dim(dna), c(6L, 10000L))
  halves <- list(dna[, 1:5000], dna[, 5001:10000])
  for (k in 1:2) {
    built <- ape::nj(ape::dist.dna(halves[[k]], model = "JC69"))
    expect_equal(as.numeric(ape::dist.topo(ape::unroot(built), ape::unroot(truth[[k]]))), 0)
    expect_gt(as.numeric(ape::dist.topo(ape::unroot(built), ape::unroot(truth[[3 - k]]))), 0)
  }
  # A local tree's sites are drawn with its own edges: with the second
  # tree's nodes at time 0 (branches of no length), the second half's
  # columns are each its root's base, the first half's as variable as
  # before.
  flat <- x
  flat$nodes$time[12:16] <- 0
  set.seed(9)
  flat_dna <- bases_of(simulate_sequences(flat, 1e-3))
  expect_true(all(apply(flat_dna[, 5001:10000], 2, function(b) all(b == b[1]))))
  expect_gt(mean(apply(flat_dna[, 1:5000], 2, function(b) any(b != b[1]))), 0.3)
})

test_that("sequences along tree sequences are reproduced by set.seed(), one after another", {
  set.seed(4)
  x <- simulate_genealogy(8, 1000, recombination_rate = 5e-4, sequence_length = 400, nsim = 3)
  expect_gt(length(local_trees(x[[1]])), 1L)
  set.seed(5)
  all <- simulate_sequences(x, 1e-4, gamma_shape = 1)
  set.seed(5)
  one_by_one <- lapply(seq_along(x), function(i) simulate_sequences(x[[i]], 1e-4, gamma_shape = 1))
  expect_true(is.list(all) && !is.object(all) && length(all) == 3L)
  expect_identical(all, one_by_one)
  set.seed(5)
  expect_identical(simulate_sequences(x, 1e-4, 400, gamma_shape = 1), all)
  expect_s3_class(all[[1]], "DNAbin")
  expect_identical(dim(all[[2]]), c(8L, 400L))
})

test_that("bad arguments along tree sequences are refused before any draw", {
  x <- two_tree_sequence(50)
  tree <- ape::read.tree(text = "(a:100,b:100);")
  off_break <- x
  off_break$edges$right[1] <- 30
  cases <- list(
    list(list(length = 500), "`length` must be NULL or the sequence length of the tree sequence, 100 sites for `genealogies`; it is 500",
      "tindrel_error_argument"),
    list(list(genealogies = structure(list(x, two_tree_sequence(60)), class = "tindrel_tree_sequences"),
      length = 100), "120 sites for `genealogies\\[\\[2\\]\\]`", "tindrel_error_argument"),
    list(list(length = 10.5), "`length` must be a whole number", "tindrel_error_argument"),
    list(list(genealogies = tree, length = NULL), "`length` must be given for trees",
      "tindrel_error_argument"),
    list(list(genealogies = off_break), "not a tree sequence tindrel can read",
      "tindrel_error_argument"),
    list(list(genealogies = structure(list(), class = "tindrel_tree_sequences")),
      "at least one tree sequence", "tindrel_error_argument"),
    list(list(genealogies = structure(list(nodes = 1), class = "tindrel_tree_sequence")),
      "must be a tree sequence of tindrel's", "tindrel_error_argument")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    args <- list(genealogies = x, rate = 1e-3)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(simulate_sequences, args), case[[2]], class = case[[3]])
  }
  expect_identical(.Random.seed, before)
})
