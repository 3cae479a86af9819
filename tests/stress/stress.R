# Load checks, not unit tests: they take a minute or two and print their
# figures.
#
#   R_LIBS=.Rlib Rscript tests/stress/stress.R
#
# 1. 100,000 consecutive raw .C calls of small genealogies in one session,
#    both models, every file read back and parsed. Resident memory (VmRSS)
#    is taken after a garbage collection at the end of every round of
#    10,000 calls; R's own heap grows during the first rounds, so the check
#    compares round 5 with round 10: a leak of 80 bytes a call would show
#    as 4 MB. Open file descriptors must not grow at all.
# 2. 10,000 replicates of each model with parallel = TRUE on 2 workers,
#    identical to the same seed on 1 worker.
#
# Exits with status 1 when a check fails.

library(tindrel)

failures <- character()
check <- function(ok, what) {
  if (!isTRUE(ok)) {
    failures <<- c(failures, what)
    cat("FAILED:", what, "\n")
  }
  invisible(ok)
}

resident_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}
open_files <- function() length(list.files("/proc/self/fd"))
megabytes <- function(kb) sprintf("%.1f MB", kb / 1024)

# 1. Consecutive raw calls -------------------------------------------------

rounds <- 10L
calls_per_round <- 10000L
dir <- tempfile("tindrel-stress-")
dir.create(dir)
old <- setwd(dir)
set.seed(20260401)
invisible(gc())
start_kb <- resident_kb()
start_files <- open_files()
round_kb <- numeric(rounds)
unparsed <- 0L
calls <- 0L
started <- proc.time()[["elapsed"]]
for (round in seq_len(rounds)) {
  for (i in seq_len(calls_per_round)) {
    model <- i %% 2L
    n <- 2L + (i %/% 2L) %% 19L
    .C("SimulateCoalescentTree", model, n, 40L + i %% 61L, 200L, i %% 50L, PACKAGE = "tindrel")
    calls <- calls + 1L
    code <- .C("GetSimulationOutcome", code = integer(1), PACKAGE = "tindrel")$code
    text <- readLines("tree.dat", warn = FALSE)
    tree <- if (code == 0L && length(text) == 1L) {
      tryCatch(ape::read.tree(text = text), error = function(e) NULL)
    }
    if (is.null(tree) || !identical(sort(as.integer(tree$tip.label)), seq_len(n) - 1L)) {
      unparsed <- unparsed + 1L
      if (unparsed <= 5L) cat("call", calls, "outcome", code, "wrote:", text, "\n")
    }
  }
  invisible(gc())
  round_kb[round] <- resident_kb()
  cat(sprintf("round %2d: %d calls, resident %s\n", round, calls, megabytes(round_kb[round])))
}
elapsed <- proc.time()[["elapsed"]] - started
end_files <- open_files()
setwd(old)
unlink(dir, recursive = TRUE)

growth_kb <- round_kb[rounds] - round_kb[5]
cat(sprintf(paste0(
  "%d raw calls in %.0f s; resident memory %s at the start, %s after round 5, %s at the end ",
  "(%+.1f MB from round 5 to 10); open files %d before, %d after; %d files did not parse\n"
), calls, elapsed, megabytes(start_kb), megabytes(round_kb[5]), megabytes(round_kb[rounds]),
growth_kb / 1024, start_files, end_files, unparsed))
check(unparsed == 0L, "every tree file parses into a tree with leaves 0 to n - 1")
check(growth_kb < 4096, sprintf("resident memory flat from round 5 to 10 (grew %s)", megabytes(growth_kb)))
check(end_files <= start_files, "no file descriptor left open")

# 2. Parallel replicates -------------------------------------------------

if (requireNamespace("future", quietly = TRUE)) {
  nsim <- 10000L
  on.exit(future::plan(future::sequential), add = TRUE)
  for (model in c("coalescent", "wright_fisher")) {
    run <- function(...) {
      future::plan(...)
      set.seed(77)
      started <- proc.time()[["elapsed"]]
      trees <- simulate_genealogy(8, 100, 30, change_time = 60, model = model, nsim = nsim,
        parallel = TRUE, format = "newick")
      list(trees = trees, seconds = proc.time()[["elapsed"]] - started)
    }
    one <- run(future::sequential)
    two <- run(future::multisession, workers = 2)
    future::plan(future::sequential)
    same <- sum(one$trees == two$trees)
    cat(sprintf(
      "%s: %d replicates, 1 worker %.1f s, 2 workers %.1f s; %d of %d identical, %d distinct trees\n",
      model, nsim, one$seconds, two$seconds, same, nsim, length(unique(one$trees))
    ))
    check(length(one$trees) == nsim && identical(one$trees, two$trees),
      paste(model, "replicates on 2 workers identical to 1 worker"))
  }
} else {
  check(FALSE, "the future package is needed for the parallel check")
}

if (length(failures)) quit(status = 1)
cat("stress.R: all checks passed\n")
