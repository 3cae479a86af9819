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
  # Only parallel runs pass through files (runs in sequence are written
  # into memory); plan(sequential) runs them here.
  skip_if_not_installed("future.apply")
  future::plan(future::sequential)
  root <- withr::local_tempdir()
  withr::local_options(tindrel.tmpdir = root)
  expect_identical(tindrel:::private_dir_root(1e6), root)
  set.seed(3)
  there <- simulate_genealogy(8, 100, format = "newick", parallel = TRUE)
  withr::local_options(tindrel.tmpdir = NULL)
  set.seed(3)
  expect_identical(simulate_genealogy(8, 100, format = "newick", parallel = TRUE), there)
  expect_identical(dir(root), character(0))

  withr::local_options(tindrel.tmpdir = file.path(root, "no", "such", "directory"))
  expect_error(simulate_genealogy(8, 100, parallel = TRUE), "Could not create a temporary directory",
    class = "tindrel_error_file")
  withr::local_options(tindrel.tmpdir = 3)
  expect_error(simulate_genealogy(8, 100, parallel = TRUE), "must be the name of a directory, not 3",
    class = "tindrel_error_argument")
  withr::local_options(tindrel.tmpdir = "")
  expect_error(simulate_genealogy(8, 100, parallel = TRUE), "must be the name of a directory",
    class = "tindrel_error_argument")
  withr::local_options(tindrel.tmpdir = file.path(root, strrep("x", 5000)))
  expect_error(simulate_genealogy(8, 100, parallel = TRUE), "Could not name a temporary directory .* too long",
    class = "tindrel_error_file")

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
