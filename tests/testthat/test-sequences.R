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
