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
  expect_output(print(one), "Coalescent genealogy of 6 lineages .* size 100\\.")
  # Code that tidies its input with as.phylo() gets the plain tree.
  plain <- ape::as.phylo(one)
  expect_identical(class(plain), "phylo")
  expect_null(attr(plain, "simulation"))
  expect_identical(ape::write.tree(plain), ape::write.tree(one))

  many <- simulate_genealogy(6, 100, 10, change_time = 30, model = "wright_fisher", nsim = 3)
  expect_s3_class(many, "multiPhylo")
  expect_length(many, 3)
  expect_s3_class(many[[2]], "phylo")
  expect_output(print(many), "Wright-Fisher genealogies of 6 .* 100 back to generation 30 and 10 beyond")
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

test_that("a user's tree.dat in the working directory survives", {
  withr::local_dir(withr::local_tempdir())
  writeLines("my own file", "tree.dat")
  simulate_genealogy(5, 10, nsim = 3)
  simulate_genealogy(5, 10, model = "wright_fisher")
  expect_identical(readLines("tree.dat"), "my own file")
  expect_identical(dir(), "tree.dat")
})

test_that("a working directory that no longer exists leaves nothing behind", {
  # R cannot return to it; the call must still give its tree, remove its
  # private directory and not leave the session inside it.
  withr::local_dir(tempdir())
  gone <- withr::local_tempdir()
  private_dirs <- function() dir(tindrel:::private_dir_root(5), pattern = "^tindrel-")
  before <- private_dirs()
  setwd(gone)
  unlink(gone, recursive = TRUE)
  set.seed(5)
  newick <- simulate_genealogy(5, 10, nsim = 2, format = "newick")
  stranded <- getwd()
  setwd(tempdir())
  expect_length(newick, 2)
  expect_false(isTRUE(grepl("tindrel-", stranded)))
  expect_identical(private_dirs(), before)
})

test_that("private directories are removed, also after an error", {
  private_dirs <- function() dir(tindrel:::private_dir_root(5), pattern = "^tindrel-")
  before <- private_dirs()
  simulate_genealogy(5, 10, nsim = 2)
  expect_error(simulate_genealogy(60, 1, model = "wright_fisher"))
  expect_identical(private_dirs(), before)
})

test_that("the option tindrel.tmpdir chooses where the private directories go", {
  root <- withr::local_tempdir()
  withr::local_options(tindrel.tmpdir = root)
  expect_identical(tindrel:::private_dir_root(1e6), root)
  set.seed(3)
  there <- simulate_genealogy(8, 100, format = "newick")
  withr::local_options(tindrel.tmpdir = NULL)
  set.seed(3)
  expect_identical(simulate_genealogy(8, 100, format = "newick"), there)
  expect_identical(dir(root), character(0))

  withr::local_options(tindrel.tmpdir = file.path(root, "no", "such", "directory"))
  expect_error(simulate_genealogy(8, 100), "Could not create a temporary directory",
    class = "tindrel_error_file")
  withr::local_options(tindrel.tmpdir = 3)
  expect_error(simulate_genealogy(8, 100), "must be the name of a directory, not 3",
    class = "tindrel_error_argument")
  withr::local_options(tindrel.tmpdir = "")
  expect_error(simulate_genealogy(8, 100), "must be the name of a directory",
    class = "tindrel_error_argument")

  # A relative name is taken from the working directory, whether or not
  # it names a directory yet.
  withr::local_dir(root)
  withr::local_options(tindrel.tmpdir = "later")
  expect_identical(tindrel:::private_dir_root(10), file.path(getwd(), "later"))
})

test_that("large tree files go to R's session temporary directory", {
  withr::local_options(tindrel.tmpdir = NULL)
  expect_identical(tindrel:::private_dir_root(1e5 + 1), tempdir())
  expect_true(tindrel:::private_dir_root(10) %in% c("/dev/shm", tempdir()))
})

test_that("native outcomes reach the user as the intended errors", {
  expect_error(simulate_genealogy(60, 1, model = "wright_fisher"),
    "More than 50 lineages found the same parent", class = "tindrel_error_population")
  expect_error(simulate_genealogy(2^31 - 1, 10), "Not enough memory .* 2,147,483,647 lineages",
    class = "tindrel_error_memory")
  settings <- list(model = "coalescent", n = 5L, size_before = 1L, size_after = 1L, change_time = 0L)
  expect_error(tindrel:::stop_for_outcome(4L, settings), "Could not create", class = "tindrel_error_file")
  expect_error(tindrel:::stop_for_outcome(7L, settings), "Writing the tree file failed", class = "tindrel_error_file")
  expect_error(tindrel:::stop_for_outcome(42L, settings), "outcome 42", class = "tindrel_error_internal")
  expect_error(tindrel:::stop_for_outcome(6L, settings), "interrupted", class = "interrupt")
  # At the top level of a script the message is shown, once.
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)", "simulate_genealogy(60, 1, model = 'wright_fisher')"), script)
  output <- suppressWarnings(system2(rscript(), c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(output, "status"), 1L)
  expect_identical(sum(grepl("More than 50 lineages", output)), 1L)
  # The session goes on: the next call works.
  expect_s3_class(simulate_genealogy(5, 10), "phylo")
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
  expect_true(getOption("show.error.messages"))
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)", ".Random.seed <- c(10403L, 1L, 2L, 3L)",
    "x <- simulate_genealogy(5, 100)"), script)
  output <- suppressWarnings(system2(rscript(), c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(output, "status"), 1L)
  expect_identical(sum(grepl("'.Random.seed' has wrong length", output, fixed = TRUE)), 1L)
})

test_that("trees are exactly what ape::read.tree makes of the same lines", {
  set.seed(21)
  for (model in c("coalescent", "wright_fisher")) {
    for (n in c(2, 3, 40)) {
      newick <- simulate_genealogy(n, 30, 300, 20, model = model, nsim = 4, format = "newick")
      expected <- ape::read.tree(text = newick)
      expect_identical(unclass(tindrel:::newick_to_phylo(newick)), unclass(expected))
      expect_identical(tindrel:::newick_to_phylo(newick[1]), expected[[1]])
      expect_identical(tindrel:::newick_to_phylo(newick, builder = NULL), expected)
    }
  }
})
