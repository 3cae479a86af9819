# What the native routines are handed: tindrel's own trees edited since
# they were made, and raw .Call arguments of every wrong kind. Each case
# runs in a child R process, where it used to crash R; it must end in an
# error, and the child must go on.

# Runs `lines` in an Rscript child in the current directory; returns the
# lines it wrote to "result" (none if it crashed) and its output.
run_child <- function(lines) {
  write_child_script("child.R", lines)
  unlink("result")
  system2(rscript(), c("--vanilla", "child.R"), stdout = "child.log", stderr = "child.log")
  list(result = if (file.exists("result")) readLines("result") else character(0),
    log = readLines("child.log"))
}

test_that("an edited tree that keeps its settings gets the error the same tree would without them", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # Each edit of one of tindrel's trees, which still carries its settings
  # (and so goes to the native code), against every function that takes
  # trees: the error, of tindrel's class, and its message must be those of
  # the same tree without its settings (checked by R), and nothing drawn.
  edits <- c(
    "t$edge[1, 1] <- 100000000L",
    "t$edge <- t$edge + 1000000L",
    "t$Nnode <- -100L",
    "t$Nnode <- 1000000000L",
    "t$Nnode <- NA",
    "t$edge[1, 1] <- t$edge[1, 2]",
    "t$edge[3, 2] <- t$edge[2, 2]",
    "t$edge.length[2] <- NaN",
    "t$edge.length[2] <- -1",
    "t$edge <- t$edge[-3, ]",
    "{ t$edge <- t$edge[-3, ]; t$edge.length <- t$edge.length[-3] }",
    "t$edge <- cbind(t$edge, 1L)"
  )
  calls <- c(
    "genealogy_stats(t)",
    "simulate_mutations(t, 0.001)",
    "validate_genealogies(8, 1000, genealogies = t, rate = 0.001)",
    "write_ms(simulate_mutations(t, 0.001), 'sample.ms')"
  )
  for (edit in edits) {
    output <- run_child(c(
      "set.seed(1)",
      "t <- simulate_genealogy(8, 1000)",
      edit,
      "stopifnot(!is.null(attr(t, 'simulation')))",
      "plain <- t",
      "attr(plain, 'simulation') <- NULL",
      "outcome <- function(code) {",
      "  before <- .Random.seed",
      "  e <- tryCatch({ force(code); 'no error' }, error = identity)",
      "  if (is.character(e)) return(e)",
      "  c(class(e)[1], conditionMessage(e), identical(before, .Random.seed))",
      "}",
      "lines <- character(0)",
      sprintf("lines <- c(lines, outcome(%s), outcome(%s))", calls, gsub("\\bt\\b", "plain", calls, perl = TRUE)),
      "writeLines(lines, 'result')"
    ))
    result <- matrix(output$result, nrow = 3)
    expect_identical(ncol(result), 2L * length(calls), label = paste(edit, ":", output$log))
    if (ncol(result) != 2L * length(calls)) next
    for (k in seq_along(calls)) {
      with_settings <- result[, 2 * k - 1]
      without <- result[, 2 * k]
      label <- paste(calls[k], "after", edit)
      expect_identical(with_settings[1], "tindrel_error_argument", label = label)
      expect_identical(with_settings, without, label = label)
      expect_identical(with_settings[3], "TRUE", label = label)
    }
  }
})

test_that("one of tindrel's trees stored in types the library does not read is refused by name", {
  # A double edge matrix (any arithmetic on it makes one) is a tree R
  # reads, but not the library: refused, with tindrel's class, before any
  # draw, for a tree among several.
  set.seed(3)
  trees <- simulate_genealogy(5, 100, nsim = 3)
  x <- unclass(trees)
  x[[2]]$edge <- x[[2]]$edge + 0
  attributes(x) <- attributes(trees)
  before <- .Random.seed
  expect_error(simulate_mutations(x, 1), "tree 2 has been changed .* integer edge matrix",
    class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)
  # genealogy_stats() measures it in R instead.
  expect_equal(genealogy_stats(x), genealogy_stats(trees))
})

test_that("the native routines refuse arguments of the wrong type, length or range", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # Raw calls that used to read or write past a vector (or crash): each
  # must end in an error that says what is wrong, and R must go on. The
  # legitimate shapes are those of R/native.R, R/simulate_stats.R,
  # R/stats.R and R/mutations.R.
  newick <- function(...) {
    args <- c("1L", "5L", "c(100L, 100L, 0L)", "1", "FALSE")
    given <- list(...)
    args[as.integer(names(given))] <- unlist(given)
    sprintf(".Call('SimulateNewickBatch', %s, PACKAGE = 'tindrel')", paste(args, collapse = ", "))
  }
  stats <- function(...) {
    args <- c("1L", "5L", "c(100L, 100L, 0L)", "3", "0.01", "FALSE", "table", "0")
    given <- list(...)
    args[as.integer(names(given))] <- unlist(given)
    sprintf(".Call('SimulateStatsBatch', %s, PACKAGE = 'tindrel')", paste(args, collapse = ", "))
  }
  cases <- list(
    c(newick(`3` = "list(c(100, 200))"), "a history must be a list of sizes, starts and growth"),
    c(newick(`3` = "list(100, 0, 'a')"), "must be double vectors of one length"),
    c(newick(`3` = "list(c(100, 200), 0, 0)"), "must be double vectors of one length"),
    c(newick(`3` = "c(100L)"), "one change of size must be three integers"),
    c(newick(`3` = "integer(0)"), "one change of size must be three integers"),
    c(newick(`3` = "c(100, 100, 0)"), "one change of size must be three integers"),
    c(newick(`1` = "NULL"), "whole numbers within an int"),
    c(newick(`2` = "NA_integer_"), "whole numbers within an int"),
    c(newick(`2` = "c(5L, 6L)"), "whole numbers within an int"),
    c(newick(`2` = "1e10"), "whole numbers within an int"),
    c(newick(`4` = "-1"), "the number of replicates must be one whole number"),
    c(newick(`4` = "NaN"), "the number of replicates must be one whole number"),
    c(newick(`4` = "9e18"), "the number of replicates must be one whole number"),
    c(newick(`5` = "NA"), "whether to make ape trees must be TRUE or FALSE"),
    c(stats(`4` = "9e18", `8` = "9e18"), "the number of replicates must be one whole number"),
    c(stats(`4` = "4e15", `8` = "4e15"), "cannot take rows"),
    c(stats(`8` = "2.5"), "the first row of a statistics batch must be one whole number"),
    c(stats(`5` = "NA_real_"), "the mutation rate must be one finite double"),
    c(stats(`5` = "-1"), "the mutation rate must be one finite double"),
    c(stats(`6` = "1L"), "whether to add the spectrum must be TRUE or FALSE"),
    c(stats(`7` = "list2env(list(table = table$table[-1]))"), "a list of 11 columns"),
    c(stats(`7` = "1:11"), "a list of 11 columns"),
    c(stats(`7` = "tindrel:::stats_columns(5L, FALSE, 3L)"), "bound to `table` in an environment"),
    c(stats(`2` = ".Machine$integer.max", `6` = "TRUE"), "a list of 2147483657 columns"),
    c(".Call('GenealogyStatistics', 1:3, PACKAGE = 'tindrel')", "must be a list"),
    c(".Call('SimulateMutations', 'x', 0.1, PACKAGE = 'tindrel')", "must be a list of ape trees"),
    c(".Call('SimulateMutations', list(), NULL, PACKAGE = 'tindrel')",
      "the mutation rate must be one finite double"),
    c(".Call('SimulateMutations', list(), Inf, PACKAGE = 'tindrel')",
      "the mutation rate must be one finite double")
  )
  for (case in cases) {
    output <- run_child(c(
      "table <- tindrel:::stats_table(5L, FALSE, 3L)",
      "set.seed(1)",
      "before <- .Random.seed",
      sprintf("e <- tryCatch({ %s; 'no error' }, error = conditionMessage)", case[1]),
      "writeLines(c(e, identical(before, .Random.seed)), 'result')"
    ))
    expect_identical(length(output$result), 2L, label = paste(case[1], ":", output$log))
    expect_match(output$result[1], case[2], label = case[1])
    expect_identical(output$result[2], "TRUE", label = case[1])
  }
  # Trees a routine cannot read at all are reported, not read: with -1
  # tips for R to measure, or as a malformed tree.
  output <- run_child(c(
    "junk <- list(1, 'a', list(edge = 1), list(edge = matrix(1L, 1, 2), Nnode = 1:2))",
    "s <- .Call('GenealogyStatistics', junk, PACKAGE = 'tindrel')",
    "m <- .Call('SimulateMutations', junk, 0.1, PACKAGE = 'tindrel')",
    "writeLines(as.character(c(s[, 5], m[[2]], m[[3]])), 'result')"
  ))
  expect_identical(output$result, c("-1", "-1", "-1", "-1", "11", "1"))
})

test_that("errors raised in native code name the user's call", {
  # A refusal of the library's own, through the function that wraps every
  # native call: the call named is the outermost of tindrel's, not the
  # internals of tryCatch().
  settings <- list(model = "coalescent", n = 5L, size_before = 1L, size_after = 1L,
    change_time = 0L)
  table <- tindrel:::stats_table(5L, FALSE, 2L)
  e <- tryCatch(tindrel:::stats_batch(settings, 3, 0.01, FALSE, into = table), error = identity)
  expect_match(conditionMessage(e), "cannot take rows 1 to 3")
  expect_identical(conditionCall(e),
    quote(tindrel:::stats_batch(settings, 3, 0.01, FALSE, into = table)))
  # An R error raised with no call keeps none.
  e <- tryCatch(tindrel:::with_library_conditions(stop("plain", call. = FALSE)), error = identity)
  expect_null(conditionCall(e))
})

test_that("a rate whose mutations one count cannot hold is refused, with the number", {
  # At 10^6 a generation, ten sequences in 1000 gene copies expect 5.7e9
  # mutations, beyond a 32-bit count (they once came back as NA and
  # negative statistics): refused before any draw.
  set.seed(1)
  before <- .Random.seed
  expect_error(simulate_stats(10, 1000, rate = 1e6, nsim = 2),
    "is 5\\.658e\\+09 mutations, more than the 2,146,435,071", class = "tindrel_error_argument")
  history <- population_history(c(2e9, 1e9), starts = c(0, 10))
  expect_error(simulate_stats(10, history = history, rate = 1),
    "at least 5\\.658e\\+09 generations", class = "tindrel_error_argument")
  trees <- simulate_genealogy(10, 1000, nsim = 3)
  lengths <- vapply(unclass(trees), function(t) sum(t$edge.length), numeric(1))
  longest <- which.max(lengths)
  before <- .Random.seed
  rate <- 2.2e9 / lengths[longest]
  expect_error(simulate_mutations(trees, rate),
    sprintf("total branch length of tree %d is 2\\.2e\\+09 mutations", longest),
    class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)
  # A scenario whose smallest size is 1 but whose genealogies are long: the
  # library refuses the first genealogy beyond the count as it is drawn.
  expect_error(simulate_stats(10, 1, 1e9, change_time = 1, rate = 1, nsim = 20),
    "the genealogy of replicate \\d+ of 20 is .* mutations, more than",
    class = "tindrel_error_argument")
})
