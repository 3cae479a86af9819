test_that("replicates equal single calls and the raw native text for the same seed", {
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(99)
    batch <- simulate_genealogy(8, 40, 400, 25, model = model, nsim = 5, format = "newick")
    set.seed(99)
    singles <- vapply(1:5, function(i) {
      simulate_genealogy(8, 40, 400, 25, model = model, format = "newick")
    }, character(1))
    expect_identical(batch, singles)
    expect_length(unique(batch), 5)

    withr::local_dir(withr::local_tempdir())
    set.seed(99)
    raw <- vapply(1:5, function(i) {
      sub("\n$", "", raw_tree_file(c(wright_fisher = 0, coalescent = 1)[[model]], 8, 40, 400, 25))
    }, character(1))
    expect_identical(batch, raw)
  }
})

test_that("trees come back as ape objects that remember their settings", {
  set.seed(1)
  one <- simulate_genealogy(6, 100)
  expect_s3_class(one, "phylo")
  expect_identical(sort(one$tip.label), as.character(0:5))
  expect_output(print(one), "Coalescent genealogy of 6 lineages .* of 100 gene copies, simulated by tindrel\\.")
  # Code that tidies its input with as.phylo() gets the plain tree.
  plain <- ape::as.phylo(one)
  expect_identical(class(plain), "phylo")
  expect_null(attr(plain, "simulation"))
  expect_identical(ape::write.tree(plain), ape::write.tree(one))

  many <- simulate_genealogy(6, 100, 10, change_time = 30, model = "wright_fisher", nsim = 3)
  expect_s3_class(many, "multiPhylo")
  expect_length(many, 3)
  expect_s3_class(many[[2]], "phylo")
  expect_output(print(many),
    "Wright-Fisher genealogies of 6 .* grew from 10 to 100 gene copies at generation 30 before the present")
  expect_identical(attr(many, "simulation")$size_after, 10L)

  expect_output(print(many[2:3]), "2 phylogenetic trees")

  # A tree changed after the simulation no longer claims its settings.
  fewer <- ape::drop.tip(one, c("0", "1"))
  expect_false(any(grepl("simulated by tindrel", capture.output(print(fewer)))))
  many[[1]] <- simulate_genealogy(8, 100)
  expect_false(any(grepl("simulated by tindrel", capture.output(print(many)))))

  newick <- simulate_genealogy(6, 100, nsim = 2, format = "newick")
  expect_type(newick, "character")
  expect_match(newick, "^\\(.*\\);$")
})

test_that("native outcomes reach the user as the intended errors", {
  expect_error(simulate_genealogy(2^31 - 1, 10), "Not enough memory .* 2,147,483,647 lineages",
    class = "tindrel_error_memory")
  settings <- list(model = "coalescent", n = 5L, size_before = 1L, size_after = 1L, change_time = 0L)
  for (code in c(4L, 7L)) {
    expect_error(tindrel:::stop_for_outcome(code, settings), "Writing the Newick lines into memory failed",
      class = "tindrel_error_file")
  }
  expect_error(tindrel:::stop_for_outcome(9L, settings), "in progress", class = "tindrel_error_busy")
  expect_error(tindrel:::stop_for_outcome(42L, settings), "outcome 42", class = "tindrel_error_internal")
})

test_that("a Wright-Fisher group too large for a node names its replicate, or is refused up front", {
  # 200 lineages in 5 parents: a single replicate fails about one time in
  # six, by chance, and the error says in which replicate and why.
  set.seed(5)
  failed <- tryCatch(simulate_genealogy(200, 5, model = "wright_fisher", nsim = 2), error = identity)
  expect_s3_class(failed, "tindrel_error_population")
  expect_match(conditionMessage(failed),
    "In replicate 2 of 2, more than 50 lineages found the same parent .* by chance")
  # Certain failures, and batches that would more likely than not fail in
  # a first generation, are refused before anything is drawn.
  before <- .Random.seed
  expect_error(simulate_genealogy(51, 1, model = "wright_fisher"),
    "more than 50 lineages for each parent", class = "tindrel_error_population")
  expect_error(simulate_genealogy(200, 5, model = "wright_fisher", nsim = 100),
    "about 16% a replicate \\(100% in 100 replicates\\)", class = "tindrel_error_population")
  # The first generation counts the size that holds there.
  expect_error(simulate_genealogy(60, 1000, 1, change_time = 1, model = "wright_fisher"),
    "population of 1 gene copy is too small")
  expect_identical(.Random.seed, before)
  expect_s3_class(simulate_genealogy(60, 1, 1000, change_time = 1, model = "wright_fisher"), "phylo")
  # At the top level of a script the message is shown, once.
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)", "simulate_genealogy(60, 1, model = 'wright_fisher')"), script)
  output <- suppressWarnings(system2(rscript(), c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(output, "status"), 1L)
  expect_identical(sum(grepl("too small for a sample of 60", output)), 1L)
})

test_that("a number of replicates whose result cannot fit is refused before anything is drawn", {
  skip_if(is.na(tindrel:::physical_memory()), "the machine's memory cannot be read here")
  set.seed(1)
  before <- .Random.seed
  expect_error(simulate_genealogy(5, 50, format = "newick", nsim = 2^31 - 1),
    "need about .* for their result, more than this machine's", class = "tindrel_error_memory")
  expect_identical(.Random.seed, before)
  # Replicates are gathered in chunks: a batch across chunk edges is the
  # same as single calls.
  set.seed(2)
  batch <- simulate_genealogy(3, 5, nsim = tindrel:::result_chunk + 2, format = "newick")
  set.seed(2)
  invisible(simulate_genealogy(3, 5, nsim = tindrel:::result_chunk - 1, format = "newick"))
  expect_identical(batch[tindrel:::result_chunk + 0:2], simulate_genealogy(3, 5, nsim = 3, format = "newick"))
})

test_that("an error of R's generator inside the call is shown, not swallowed", {
  # The entry point reads .Random.seed itself; R stops it when the seed is
  # damaged, and that error must reach the user with its message.
  withr::local_seed(1)
  sound <- .Random.seed
  withr::defer(assign(".Random.seed", sound, envir = globalenv()))
  assign(".Random.seed", c(10403L, 1L, 2L, 3L), envir = globalenv())
  expect_error(simulate_genealogy(5, 100), "random number generator .* wrong length",
    class = "tindrel_error_random_stream")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)", ".Random.seed <- c(10403L, 1L, 2L, 3L)",
    "x <- simulate_genealogy(5, 100)"), script)
  output <- suppressWarnings(system2(rscript(), c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(output, "status"), 1L)
  expect_identical(sum(grepl("'.Random.seed' has wrong length", output, fixed = TRUE)), 1L)
})

test_that("trees are exactly what ape::read.tree makes of the same lines", {
  # The lines need none of read.tree()'s clean-up but the removal of the
  # spaces that pad branch lengths: read without them, they are the same
  # trees, one line as the first of a batch. The trees made from the store
  # for the same seed are those trees, with the same random state after
  # the call, their branch lengths within the 5e-7 of the lines' six
  # decimals.
  set.seed(21)
  for (model in c("coalescent", "wright_fisher")) {
    for (n in c(2, 3, 40)) {
      seed <- .Random.seed
      newick <- simulate_genealogy(n, 30, 300, 20, model = model, nsim = 4, format = "newick")
      after_newick <- .Random.seed
      expected <- ape::read.tree(text = newick)
      expect_identical(ape::read.tree(text = gsub(" ", "", newick, fixed = TRUE)), expected)
      expect_identical(ape::read.tree(text = newick[1]), expected[[1]])
      assign(".Random.seed", seed, envir = globalenv())
      trees <- simulate_genealogy(n, 30, 300, 20, model = model, nsim = 4)
      expect_identical(.Random.seed, after_newick)
      expect_s3_class(trees, class(expected))
      label <- paste(model, n)
      for (i in seq_along(expected)) {
        tree <- unclass(trees[[i]])
        attr(tree, "simulation") <- NULL
        read <- unclass(expected[[i]])
        expect_lte(max(abs(tree$edge.length - read$edge.length)), 5e-7, label = label)
        tree$edge.length <- read$edge.length
        expect_identical(tree, read, label = label)
      }
    }
  }
})

test_that("trees made from the store are read.tree's trees of the same lines, lengths exact", {
  # Same topology, labels and node numbers as ape reads from the Newick
  # line of the same seed, branch lengths within the 5e-7 of its six
  # decimals, and the same random state after the call.
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(17)
    newick <- simulate_genealogy(25, 40, 400, 30, model = model, nsim = 6, format = "newick")
    after_newick <- .Random.seed
    set.seed(17)
    trees <- simulate_genealogy(25, 40, 400, 30, model = model, nsim = 6)
    expect_identical(.Random.seed, after_newick)
    read <- ape::read.tree(text = newick)
    for (i in seq_along(read)) {
      expect_identical(trees[[i]]$edge, read[[i]]$edge)
      expect_identical(trees[[i]]$tip.label, read[[i]]$tip.label)
      expect_identical(trees[[i]]$Nnode, read[[i]]$Nnode)
      expect_lte(max(abs(trees[[i]]$edge.length - read[[i]]$edge.length)), 5e-7)
    }
    # and the lengths are the simulated times' differences: every tip of
    # an ultrametric tree at the same depth, to the last bits
    depths <- ape::node.depth.edgelength(trees[[1]])[1:25]
    expect_lt(diff(range(depths)), 1e-9 * max(depths))
  }
})

test_that("a scalar argument of any type but a number is refused by the argument check", {
  values <- list(environment = new.env(), "function" = function() 1, list = list(1),
    "list of Inf" = list(Inf), symbol = quote(x), call = quote(f(x)), expression = expression(1),
    complex = 1 + 0i, raw = as.raw(1), date = Sys.Date(), difftime = as.difftime(5, units = "mins"),
    factor = factor(5), string = "5", "data frame" = data.frame(a = 5), "NULL" = NULL,
    "external pointer" = methods::new("externalptr"))
  for (f in c("simulate_genealogy", "simulate_stats")) {
    scalars <- c("n", "size_before", "size_after", "change_time", "nsim",
      if (f == "simulate_stats") "rate")
    for (arg in scalars) for (type in names(values)) {
      call <- list(n = 5, size_before = 100)
      call[arg] <- list(values[[type]])
      expect_error(do.call(f, call, quote = TRUE), sprintf("`%s` must be", arg),
        class = "tindrel_error_argument", label = sprintf("%s(%s = <%s>)", f, arg, type))
    }
  }
})
