test_that("the library's contract gives every outcome a code, a name and a message", {
  contract <- .Call("LibraryContract", PACKAGE = "tindrel")
  codes <- contract$outcomes
  expect_type(codes$code, "integer")
  expect_type(codes$name, "character")
  expect_type(codes$message, "character")
  expect_identical(lengths(codes, use.names = FALSE), rep(length(codes$code), 3L))
  expect_false(anyDuplicated(codes$code) > 0L)
  expect_false(anyDuplicated(codes$name) > 0L)
  expect_match(codes$name, "^[a-z_]+$")
  expect_true(all(nzchar(codes$message)))
  # The codes R's messages and tests rely on, as tindrel.h numbers them.
  known <- c(no_call_yet = -1L, tree_written = 0L, unsupported_model = 1L, sample_too_small = 2L,
    storage_exhausted = 3L, file_not_opened = 4L, too_many_children = 5L, interrupted = 6L,
    file_not_written = 7L, clock_out_of_range = 8L, busy = 9L, empty_history = 10L,
    malformed_tree = 11L, too_many_sites = 12L)
  expect_identical(stats::setNames(codes$code, codes$name)[names(known)], known)
  # A node record: its id, time, child count and parent label, its parent
  # and MAX_CHILDREN children, as the compiler lays it out.
  expect_identical(contract$max_children, 50L)
  pointer <- .Machine$sizeof.pointer
  fields <- 4 + 8 + 4 + 4 + pointer + 50 * pointer
  expect_identical(contract$node_bytes, ceiling(fields / 8) * 8)
  expect_identical(contract$lineage_bytes, pointer + 16)
  expect_identical(contract$most_mean_mutations, 2^31 - 1 - 2^20)
})

test_that("R's table of outcomes and its sizes are the library's", {
  contract <- .Call("LibraryContract", PACKAGE = "tindrel")
  codes <- contract$outcomes
  table <- tindrel:::outcome
  expect_setequal(names(table), codes$name)
  for (k in seq_along(codes$code)) expect_identical(table[[codes$name[k]]], codes$code[k])
  for (n in c(2, 1000, 1e7)) {
    expect_identical(tindrel:::store_bytes(n),
      (2 * n - 1) * contract$node_bytes + contract$lineage_bytes * n)
  }
  expect_identical(tindrel:::max_children(), contract$max_children)
  expect_identical(tindrel:::most_mean_sites(), contract$most_mean_mutations)
})

test_that("the header's table of outcomes is the one the library gives", {
  header <- testthat::test_path("..", "..", "src", "tindrel.h")
  skip_if_not(file.exists(header), "the package's sources are not at hand")
  lines <- readLines(header)
  entries <- regmatches(lines, regexec("^ *X\\(([A-Z_]+), (-?[0-9]+),", lines))
  entries <- do.call(rbind, entries[lengths(entries) == 3L])
  codes <- .Call("LibraryContract", PACKAGE = "tindrel")$outcomes
  expect_identical(tolower(entries[, 2]), codes$name)
  expect_identical(as.integer(entries[, 3]), codes$code)
  size <- sub("^#define MAX_CHILDREN ([0-9]+).*", "\\1", grep("^#define MAX_CHILDREN ", lines, value = TRUE))
  expect_identical(as.integer(size), tindrel:::max_children())
})

test_that("the library's refusals and unexpected outcomes are tindrel's internal errors", {
  # A .Call routine refuses arguments that only tindrel's code passes,
  # before anything is drawn: a fault of tindrel's, classed as such.
  set.seed(1)
  before <- .Random.seed
  cases <- list(
    quote(.Call("SimulateMutations", "x", 0.1, PACKAGE = "tindrel")),
    quote(.Call("GenealogyStatistics", 1:3, PACKAGE = "tindrel")),
    quote(.Call("SimulateNewickBatch", 1L, 5L, c(100L, 100L, 0L), -1, FALSE, PACKAGE = "tindrel"))
  )
  for (case in cases) {
    expect_error(eval(case), "must be", class = "tindrel_error_internal", label = deparse(case))
    expect_null(conditionCall(tryCatch(eval(case), error = identity)))
  }
  expect_identical(.Random.seed, before)
  settings <- list(n = 5L)
  expect_error(tindrel:::stop_for_outcome(42L, settings), "outcome 42, which this version",
    class = "tindrel_error_internal")
  expect_error(tindrel:::stop_for_outcome(tindrel:::outcome$empty_history, settings),
    "outcome 10 \\(the population history has no epochs\\)", class = "tindrel_error_internal")
})
