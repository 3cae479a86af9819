# Long runs stopped from outside, sizes at the ends of the 32-bit range,
# and storage that the system refuses.

test_that("SIGINT stops a long simulation in an Rscript child, which then goes on", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  write_child_script("child.R", c(
    "set.seed(9)",
    "before <- .Random.seed",
    "writeLines('started', 'started')",
    # Ten Wright-Fisher lineages in two billion gene copies run for minutes
    # (a pair alone would finish within a second about once in twenty).
    "result <- tryCatch(simulate_genealogy(10, 2e9, model = 'wright_fisher'), interrupt = identity)",
    "writeLines(class(result), 'condition')",
    "writeLines(as.character(identical(before, .Random.seed)), 'seed_unchanged')",
    "set.seed(5)",
    "writeLines(simulate_genealogy(6, 50, format = 'newick'), 'after')"
  ))
  # sh starts the child in the background and prints its process id; R's
  # front ends exec one another, so that id stays the R process's.
  pid <- as.integer(system(sprintf("%s --vanilla child.R >child.log 2>&1 & echo $!",
    shQuote(rscript())), intern = TRUE))
  withr::defer(tools::pskill(pid, tools::SIGKILL))
  expect_true(wait_for(function() file.exists("started")), label = "the child started")
  # The call that follows the marker is in native code within microseconds;
  # a second leaves a wide margin before the signal.
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(function() file.exists("after")), label = "the child went on after SIGINT")

  expect_identical(readLines("condition"), c("tindrel_interrupted", "interrupt", "condition"))
  # The draws made before the interrupt stay consumed.
  expect_identical(readLines("seed_unchanged"), "FALSE")
  # Runs in sequence write into memory: the interrupted call left no file.
  expect_setequal(dir(), c("child.R", "child.log", "started", "condition", "seed_unchanged", "after"))
  set.seed(5)
  expect_identical(readLines("after"), simulate_genealogy(6, 50, format = "newick"))
  # R echoes the interrupt with an empty line; nothing else is printed.
  expect_identical(setdiff(readLines("child.log"), ""), character(0))
})

# Starts `setup` and then `lines` in an Rscript child in the current
# directory, sends it one SIGINT `delay` seconds after it has written the
# file "started" (between the two), and returns its output once it has
# ended.
interrupt_child <- function(lines, setup = character(0), delay = 1) {
  write_child_script("child.R", c(setup, "writeLines('started', 'started')", lines,
    "writeLines('ended', 'ended')"))
  pid <- as.integer(system(sprintf("%s --vanilla child.R >child.log 2>&1 & echo $!",
    shQuote(rscript())), intern = TRUE))
  withr::defer(tools::pskill(pid, tools::SIGKILL), envir = parent.frame())
  expect_true(wait_for(function() file.exists("started")), label = "the child started")
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  # An Rscript child ends at an interrupt nobody handles, as R does for a
  # plain R computation ("Execution halted").
  expect_true(wait_for(function() !pid_alive(pid)), label = "the child ended after SIGINT")
  readLines("child.log")
}

pid_alive <- function(pid) {
  status <- suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid), stdout = TRUE))
  length(status) > 0L && !grepl("^Z", status[1])
}

# Batches of every kind, each of which runs for far longer than a minute
# (or asks for more memory than any machine has once its draws are made):
# many replicates too small for an interrupt check of their own, and one
# replicate of some 10^8 sites. `setup` is run first.
long_batches <- list(
  genealogies = list(job = "simulate_genealogy(10, 1e5, model = 'wright_fisher', nsim = 1e5)"),
  newick = list(job = "simulate_genealogy(5000, 1000, nsim = 1e5, format = 'newick')"),
  statistics = list(job = "simulate_stats(5000, 1000, nsim = 1e5, rate = 0.01)"),
  sites = list(job = "simulate_stats(10, 1000, rate = 1e5, nsim = 1)"),
  mutations = list(setup = "set.seed(1); tree <- simulate_genealogy(1000, 1000)",
    job = "simulate_mutations(tree, 2e8 / sum(tree$edge.length))")
)

# Starts one Rscript child per batch, in the background, each running
# `lines(name, job)` after its setup; returns their process ids.
start_batch_children <- function(lines, envir = parent.frame()) {
  pids <- vapply(names(long_batches), function(name) {
    batch <- long_batches[[name]]
    script <- sprintf("child-%s.R", name)
    write_child_script(script, c(batch$setup, lines(name, batch$job)))
    as.integer(system(sprintf("%s --vanilla %s >%s.log 2>&1 & echo $!", shQuote(rscript()),
      script, name), intern = TRUE))
  }, integer(1))
  withr::defer(for (pid in pids) tools::pskill(pid, tools::SIGKILL), envir = envir)
  pids
}

test_that("a SIGINT stops every kind of batch within seconds, as tindrel's interrupt", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  pids <- start_batch_children(function(name, job) c(
    sprintf("writeLines('started', 'started-%s')", name),
    sprintf("r <- tryCatch(%s, interrupt = identity)", job),
    sprintf("writeLines(class(r), 'condition-%s')", name)
  ))
  started <- paste0("started-", names(pids))
  expect_true(wait_for(function() all(file.exists(started))), label = "the children started")
  # The calls that follow the markers are in native code within a second.
  Sys.sleep(1)
  for (pid in pids) tools::pskill(pid, tools::SIGINT)
  signalled <- Sys.time()
  conditions <- paste0("condition-", names(pids))
  wait_for(function() all(file.exists(conditions)), limit = 30)
  for (name in names(pids)) {
    file <- paste0("condition-", name)
    expect_true(file.exists(file), label = paste(name, "answered the interrupt"))
    if (!file.exists(file)) next
    # A generous bound: a check comes within a fraction of a second.
    expect_lt(as.numeric(difftime(file.mtime(file), signalled, units = "secs")), 5,
      label = paste(name, "seconds to answer"))
    expect_identical(readLines(file), c("tindrel_interrupted", "interrupt", "condition"),
      label = name)
  }
})

test_that("a time limit stops every kind of batch within seconds", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  pids <- start_batch_children(function(name, job) c(
    "start <- proc.time()[['elapsed']]",
    sprintf("r <- tryCatch({ setTimeLimit(elapsed = 1, transient = TRUE); %s }, error = identity)",
      job),
    sprintf("writeLines(c(conditionMessage(r), proc.time()[['elapsed']] - start), 'limit-%s')",
      name)
  ))
  limits <- paste0("limit-", names(pids))
  wait_for(function() all(file.exists(limits)), limit = 60)
  for (name in names(pids)) {
    file <- paste0("limit-", name)
    expect_true(file.exists(file), label = paste(name, "reached its time limit"))
    if (!file.exists(file)) next
    result <- readLines(file)
    expect_match(result[1], "reached elapsed time limit", label = name)
    # One second of limit, and a generous bound beyond it.
    expect_lt(as.numeric(result[2]), 6, label = paste(name, "seconds to stop"))
  }
})

test_that("an interrupt passes through try(), so that a loop of simulations stops", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # Simulations of minutes each: an interrupt that try() took for an error
  # would end one and start the next.
  output <- interrupt_child(c(
    "for (i in 1:3) {",
    "  r <- try(simulate_genealogy(10, 2e9, model = 'wright_fisher'), silent = TRUE)",
    "  cat(i, class(r), '\\n', file = 'iterations', append = TRUE)",
    "}"
  ))
  expect_false(file.exists("iterations"))
  expect_false(file.exists("ended"))
  expect_true("Execution halted" %in% output)
})

test_that("a direct .C caller is stopped by the interrupt, after the call has cleaned up", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  output <- interrupt_child(setup = c("set.seed(1)", "before <- .Random.seed"), c(
    "r <- tryCatch(for (i in 1:3) {",
    "  .C('SimulateCoalescentTree', 0L, 10L, 2000000000L, 2000000000L, 0L, PACKAGE = 'tindrel')",
    "  cat(i, '\\n', file = 'iterations', append = TRUE)",
    "}, interrupt = function(e) 'interrupted')",
    "outcome <- .C('GetSimulationOutcome', code = integer(1), PACKAGE = 'tindrel')$code",
    "writeLines(c(r, outcome, identical(before, .Random.seed), file.size('tree.dat')), 'result')",
    # and the next call works
    "invisible(.C('SimulateCoalescentTree', 1L, 5L, 10L, 10L, 0L, PACKAGE = 'tindrel'))",
    "writeLines(readLines('tree.dat'), 'next')"
  ))
  expect_false(file.exists("iterations"))
  # Interrupted, with the draws made so far consumed and the file empty.
  expect_identical(readLines("result"), c("interrupted", "6", "FALSE", "0"))
  expect_match(readLines("next"), "^\\(.*\\);$")
})

test_that("R code run at an interrupt or a time limit can simulate without harm", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # An error option that simulates, reached by a time limit during a
  # build, and an interrupt option that does, reached by a SIGINT: the
  # nested simulation runs only once the interrupted one has cleaned up.
  # (The options run while the interrupted call is still in its private
  # directory: the files go to the child's own by full name.)
  write_child_script("child.R", c(
    "here <- getwd()",
    "options(error = quote({",
    "  set.seed(1)",
    "  writeLines(simulate_genealogy(5, 10, format = 'newick'), file.path(here, 'from_error_option'))",
    "}))",
    # Ten lineages in two billion gene copies take minutes, whatever the
    # seed (a pair alone would finish within a second about once in twenty).
    "set.seed(3)",
    "{",
    "  setTimeLimit(elapsed = 0.5, transient = TRUE)",
    "  x <- simulate_genealogy(10, 2e9, model = 'wright_fisher')",
    "}",
    "writeLines('went on', 'went_on')"
  ))
  status <- system2(rscript(), c("--vanilla", "child.R"), stdout = FALSE, stderr = FALSE)
  expect_true(file.exists("from_error_option"))
  set.seed(1)
  expect_identical(readLines("from_error_option"), simulate_genealogy(5, 10, format = "newick"))
  expect_true(file.exists("went_on"))

  output <- interrupt_child("x <- simulate_genealogy(10, 2e9, model = 'wright_fisher')", setup = c(
    "set.seed(4)",
    "here <- getwd()",
    "options(interrupt = function() {",
    "  set.seed(2)",
    "  writeLines(simulate_genealogy(5, 10, format = 'newick'), file.path(here, 'from_interrupt_option'))",
    "})"
  ))
  expect_true(file.exists("from_interrupt_option"))
  set.seed(2)
  expect_identical(readLines("from_interrupt_option"), simulate_genealogy(5, 10, format = "newick"))
  expect_false(any(grepl("egmentation|caught segfault", output)))
})

test_that("sizes and change times at the ends of the 32-bit range run", {
  withr::local_dir(withr::local_tempdir())
  max <- .Machine$integer.max
  min <- NA_integer_ # -2^31 reaches .C as R's integer NA
  raw <- function(model, n, size_before, size_after, change_time) {
    .C("SimulateCoalescentTree", as.integer(model), as.integer(n), as.integer(size_before),
      as.integer(size_after), as.integer(change_time), NAOK = TRUE, PACKAGE = "tindrel")
    list(outcome = raw_outcome(), text = readChar("tree.dat", file.size("tree.dat"), useBytes = TRUE))
  }

  # Wright-Fisher generations whose size in effect is 1, 0 or -1: every
  # lineage draws parent 0, so 7 leaves merge in generation 1, from exactly
  # 7 draws, whatever the other size and the change time.
  star <- paste0("(", paste0(c(0, 1, 6:2), ":  1.000000", collapse = ","), ");\n")
  wright_fisher <- list(
    c(max, 1, 1), c(max, 1, 0), c(max, 1, -1), c(max, 1, min), c(min, 0, 1),
    c(1, max, max), c(0, max, max), c(-1, min, max), c(0, 0, 0), c(-1, -1, min)
  )
  for (sizes in wright_fisher) {
    set.seed(3)
    result <- raw(0, 7, sizes[1], sizes[2], sizes[3])
    after <- .Random.seed
    set.seed(3)
    runif(7)
    label <- paste(sizes, collapse = ", ")
    expect_identical(result, list(outcome = 0L, text = star), label = label)
    expect_identical(after, .Random.seed, label = label)
  }

  # The coalescent takes n - 1 merges whatever the sizes: the file parses,
  # and every leaf lies at the root's age, whose magnitude can reach 10^11.
  coalescent <- list(
    c(max, max, max), c(max, max, 0), c(min, max, 0), c(max, min, 1), c(1, 1, min),
    c(min, min, min), c(0, 0, 0), c(-1, -1, max), c(1, max, -1)
  )
  set.seed(4)
  for (sizes in coalescent) {
    label <- paste(sizes, collapse = ", ")
    result <- raw(1, 40, sizes[1], sizes[2], sizes[3])
    expect_identical(result$outcome, 0L, label = label)
    tree <- ape::read.tree(text = result$text)
    expect_identical(sort(as.integer(tree$tip.label)), 0:39, label = label)
    depth <- tip_depths(tree)
    expect_lte(diff(range(depth)), 40 * (1e-6 + 1e-15 * max(abs(depth))), label = label)
  }
  # At size 0 no time passes.
  text <- raw(1, 40, 0, 0, 0)$text
  lengths <- regmatches(text, gregexpr(":[^,);]*", text))[[1]]
  expect_identical(unique(lengths), ":  0.000000")

  # n and the model code at the ends of the range build nothing.
  for (case in list(c(1, max, 3), c(0, max, 3), c(1, min, 2), c(0, -1, 2), c(max, 10, 1), c(min, 10, 1))) {
    expect_identical(raw(case[1], case[2], 10, 10, 0), list(outcome = as.integer(case[3]), text = ""),
      label = paste(case, collapse = ", "))
  }

  # Through the R interface, the largest accepted values.
  set.seed(6)
  expect_identical(
    simulate_genealogy(7, max, 1, change_time = 1, model = "wright_fisher", format = "newick"),
    sub("\n", "", star, fixed = TRUE)
  )
  expect_identical(
    simulate_genealogy(7, 1, max, change_time = max, model = "wright_fisher", format = "newick"),
    sub("\n", "", star, fixed = TRUE)
  )
  tree <- simulate_genealogy(25, max, max, change_time = max)
  expect_gt(max(tip_depths(tree)), 1e6)
})

# Runs child.R (which writes "started" first) with 4 GB of address space,
# so that what R or the library refuses does not depend on this machine's
# memory or overcommit policy; skips where R cannot start so.
run_limited_child <- function() {
  status <- system(sprintf("ulimit -v 4000000 && exec %s --vanilla child.R >child.log 2>&1",
    shQuote(rscript())))
  if (!file.exists("started")) skip("R does not start with 4 GB of address space here")
  expect_identical(status, 0L)
}

test_that("n too large for the memory there is gives the documented error, and the session goes on", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  # A child limited to 4 GB of address space, so the refusal does not
  # depend on this machine's memory or overcommit policy. 2^24 lineages:
  # the lineage array (128 MB) is had, the nodes (14.5 GB) are not; 2^29:
  # not even the lineage array (4 GB).
  write_child_script("child.R", c(
    "writeLines('started', 'started')",
    "set.seed(1)",
    "before <- .Random.seed",
    "for (n in c(2^24, 2^29)) {",
    "  e <- tryCatch(simulate_genealogy(n, 100), error = identity)",
    "  cat(class(e)[1], conditionMessage(e), sep = '\\n', file = 'errors', append = TRUE)",
    "}",
    "writeLines(as.character(identical(before, .Random.seed)), 'seed_unchanged')",
    "writeLines(simulate_genealogy(5, 10, format = 'newick'), 'after')"
  ))
  run_limited_child()
  expect_identical(readLines("errors"), c(
    "tindrel_error_memory",
    "Not enough memory for a genealogy of 16,777,216 lineages: it needs 13.9 Gb. Use a smaller `n`.",
    "tindrel_error_memory",
    "Not enough memory for a genealogy of 536,870,912 lineages: it needs 444 Gb. Use a smaller `n`."
  ))
  # A refused store draws nothing, and the next call works.
  expect_identical(readLines("seed_unchanged"), "TRUE")
  set.seed(1)
  expect_identical(readLines("after"), simulate_genealogy(5, 10, format = "newick"))
})

test_that("an allocation R refuses in a batch lets the library go and keeps the draws made", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # A child limited to 4 GB of address space: 5e7 sites on 20 tips ask for
  # a haplotype matrix of 3.7 GB, which R refuses once the sites are drawn.
  write_child_script("child.R", c(
    "writeLines('started', 'started')",
    "set.seed(1)",
    "tree <- ape::rcoal(20)",
    "before <- .Random.seed",
    "e <- tryCatch(simulate_mutations(tree, 5e7 / sum(tree$edge.length)), error = identity)",
    "writeLines(conditionMessage(e), 'error')",
    "writeLines(as.character(identical(before, .Random.seed)), 'seed_unchanged')",
    "writeLines(simulate_genealogy(5, 10, format = 'newick'), 'after')"
  ))
  run_limited_child()
  expect_match(readLines("error"), "cannot allocate vector of size 3.7 Gb")
  # Stored back, as on a normal return; and the next call is not refused
  # as if one were still in progress.
  expect_identical(readLines("seed_unchanged"), "FALSE")
  expect_match(readLines("after"), "^\\(.*\\);$")
})
