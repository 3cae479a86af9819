# Replicates in batches, one native call each, in sequence or through the
# future framework. In parallel the replicates go in chunks whose sizes
# depend on `nsim` alone, each drawing from a random stream of its own, so
# the result is the same on every plan and any number of workers, and
# whether a chunk runs in this session or on a worker.

# Knobs of parallel runs. A batch whose first chunk shows that it would
# take less than `local_seconds` in all runs in this session, where it
# is done before a single future could have started; the first chunk is
# timed for at most about `pilot_seconds`. (Tests set them to make the
# choice certain: 0 sends every chunk to the workers.)
parallel_tuning <- new.env(parent = emptyenv())
parallel_tuning$local_seconds <- 1
parallel_tuning$pilot_seconds <- 0.05

# `run(count, done)` makes `count` replicates, the first of them replicate
# `done + 1`, drawing from R's current generator; `collect(piece, done)`
# takes what it made. Results are collected as they come, so that nothing
# is held twice but a batch. `run_here`, if given, makes and collects the
# replicates of a chunk that runs in this session at once (it need not
# go to a worker, so it may write into the result); `combine(pieces)`
# makes one piece of the pieces of consecutive batches.
run_replicates <- function(nsim, run, collect, parallel = FALSE, run_here = NULL,
                           combine = combine_pieces) {
  # An interrupt that comes in R's own code between two batches is
  # signalled as one in a native call is (see signal_interrupted()).
  tryCatch(run_batches(nsim, run, collect, parallel, run_here, combine),
    interrupt = function(e) signal_interrupted())
}

run_batches <- function(nsim, run, collect, parallel, run_here, combine) {
  report <- progress_reporter(nsim)
  if (is.null(run_here)) {
    run_here <- function(count, done) {
      piece <- run(count, done)
      collect(piece, done)
    }
  }
  if (parallel) return(run_in_chunks(nsim, run, collect, report, run_here, combine))
  # About a hundred batches a run, so that progress is reported as often.
  batch <- max(1L, min(result_chunk, nsim %/% 100L))
  for (done in seq(0L, nsim - 1L, by = batch)) {
    count <- min(batch, nsim - done)
    run_here(count, done)
    report(count)
  }
  invisible()
}

# Consecutive pieces of Newick lines or of trees as one. (Functions that
# go to the workers belong to the namespace, or to a frame of no more
# than their settings: a closure sends its frame along.)
combine_pieces <- function(pieces) do.call(c, pieces)

# Batches in sequence are of at most this many replicates.
result_chunk <- 10000L

# A plan of unbounded workers (a scheduler's) gets its chunks in at most
# this many futures, each of several chunks, as a plan of workers gets
# one future a worker.
max_futures <- 100

# Chunks of 1 to 1000 replicates: two dozen of them up to 24,000
# replicates, so that heavy replicates still spread evenly over 2, 3, 4, 6,
# 8, 12 or 24 workers, and of 1000 beyond, where a chunk's own costs (its
# stream, its share of a future) are a small part of its replicates'.
parallel_chunk_size <- function(nsim) as.integer(min(1000, max(1, ceiling(nsim / 24))))

run_in_chunks <- function(nsim, run, collect, report, run_here, combine) {
  if (!requireNamespace("future", quietly = TRUE)) {
    abort("`parallel = TRUE` needs the future package; install it or use `parallel = FALSE`.",
      "dependency")
  }
  size <- parallel_chunk_size(nsim)
  firsts <- seq(0L, nsim - 1L, by = size)
  tasks <- Map(function(first, stream) list(done = first, count = min(size, nsim - first),
    stream = stream), firsts, chunk_streams(length(firsts)))
  local_seconds <- parallel_tuning$local_seconds
  workers <- future::nbrOfWorkers()
  here <- local_seconds == Inf || (local_seconds > 0 && workers <= 1)
  if (!here && size > 1L && local_seconds > 0) {
    pilot <- run_pilot(tasks[[1]], run_here, report)
    tasks <- c(if (!is.null(pilot$rest)) list(pilot$rest), tasks[-1])
    here <- pilot$seconds / pilot$done * (nsim - pilot$done) < local_seconds
  }
  if (here) {
    for (task in tasks) run_chunk(task, run_here, report)
    return(invisible())
  }
  watch <- span_watch()
  finished <- FALSE
  on.exit({
    if (!finished) release_workers(watch)
    unlink(watch$dir, recursive = TRUE)
  })
  # (An interrupt while the workers draw is signalled by run_replicates(),
  # as one in a native call is.)
  spans <- pack_spans(tasks, min(workers, max_futures))
  pieces <- future::value(lapply(spans, span_future, run, combine, report, watch))
  finished <- TRUE
  if (any(vapply(pieces, inherits, logical(1), "tindrel_abandoned_span"))) {
    abort(sprintf("A worker found the directory %s of this run gone, and stopped its chunks.",
      watch$dir), "internal")
  }
  for (k in seq_along(spans)) collect(pieces[[k]], spans[[k]]$done[1])
  invisible()
}

# The chunks in `count` spans of consecutive ones, a future's each, packed
# as plain vectors.
pack_spans <- function(tasks, count) {
  span_of <- ceiling(seq_along(tasks) * min(count, length(tasks)) / length(tasks))
  lapply(split(tasks, span_of), function(span) list(
    done = vapply(span, `[[`, numeric(1), "done"),
    count = vapply(span, `[[`, numeric(1), "count"),
    streams = vapply(span, function(task) {
      if (is.null(task$stream)) rep(NA_integer_, 7L) else task$stream
    }, integer(7)),
    state = span[[1]]$state # of a chunk begun in the pilot
  ))
}

# A future of a span, its data and functions written into its expression:
# a future's globals go to a worker one message each, and on R before 4.3,
# whose sockets wait for an acknowledgement between small messages, each
# costs some 40 ms, far more than a short run's chunks.
span_future <- function(span, run, combine, report, watch) {
  future::future(bquote((.(run_span))(.(span), .(run), .(combine), .(report), .(watch))),
    substitute = FALSE, globals = FALSE, packages = "tindrel", seed = FALSE)
}

# A span's chunks, made into one piece on the worker: one object to send
# back and to collect, in place of one a chunk. A worker that sees the
# calling session's files (see span_watch()) leaves its process id there
# while it draws, and stops between chunks once the run's directory is
# gone: the run was given up, and nobody will read its result.
run_span <- function(span, run, combine, report, watch) {
  local <- unname(file.access(watch$session, 2L) == 0L)
  if (local) {
    if (!dir.exists(watch$dir)) return(abandoned_span())
    mark <- file.path(watch$dir, paste0(Sys.info()[["nodename"]], "-", Sys.getpid()))
    if (file.create(mark, showWarnings = FALSE)) on.exit(unlink(mark))
  }
  pieces <- vector("list", length(span$done))
  for (k in seq_along(span$done)) {
    if (local && !dir.exists(watch$dir)) return(abandoned_span())
    pieces[[k]] <- run_chunk(list(done = span$done[k], count = span$count[k],
      stream = span$streams[, k], state = if (k == 1L) span$state), run, report)
  }
  combine(pieces)
}

abandoned_span <- function() structure(list(), class = "tindrel_abandoned_span")

# Where the spans of a parallel run and the calling session meet: a
# directory of the run's own (for this user alone) in the session's
# temporary directory, whose name is the session's own, so that a worker
# can write there only where it sees the session's files. It goes when
# the run ends; a span that finds it gone, on such a worker, stops.
span_watch <- function() {
  dir <- tempfile("tindrel-run-")
  dir.create(dir, mode = "0700")
  list(session = tempdir(), dir = dir)
}

# The process ids of the workers on this machine whose spans are drawing,
# but for this session's own.
span_processes <- function(watch) {
  marks <- list.files(watch$dir)
  prefix <- paste0(Sys.info()[["nodename"]], "-")
  marks <- marks[startsWith(marks, prefix)]
  pids <- suppressWarnings(as.integer(substring(marks, nchar(prefix) + 1L)))
  setdiff(pids[!is.na(pids)], Sys.getpid())
}

# One L'Ecuyer-CMRG stream for each of `count` chunks, derived from one
# draw of R's current generator as future.apply derives its streams: the
# calling session's stream moves on by that draw, wherever the chunks run.
chunk_streams <- function(count) {
  seed <- sample.int(.Machine$integer.max, 1L)
  caller <- random_state()
  on.exit(set_random_state(caller))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  streams <- vector("list", count)
  stream <- random_state()
  for (k in seq_len(count)) {
    streams[[k]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
}

# The state of R's default generator (Mersenne-Twister, with inversion
# for normal draws) whose 624 words are filled from a chunk's stream (any
# 32 bits but those of R's NA integer). A
# chunk draws at the cost of R's default generator, a fraction of
# L'Ecuyer-CMRG's, and two chunks share their draws only if their words
# coincide, by a chance of about 2^-19937.
mersenne_twister_state <- function(stream) {
  set_random_state(stream)
  c(10403L, 624L, as.integer(floor(stats::runif(624L) * (2^32 - 1)) - (2^31 - 1)))
}

# A chunk's replicates, drawn from its stream (or, for a chunk begun
# elsewhere, from the state it reached there), leaving R's generator as
# it was: a future that draws nothing of its own is not checked for it.
# It runs on a worker as it is, a function of the namespace: `run` must be
# a closure of no more than its settings, for it is sent along.
run_chunk <- function(task, run, report) {
  saved <- random_state()
  on.exit(set_random_state(saved))
  set_random_state(if (is.null(task$state)) mersenne_twister_state(task$stream) else task$state)
  piece <- run(task$count, task$done)
  report(task$count)
  piece
}

# The first chunk, in this session, in batches of 1, 2, 4, ... replicates
# (which draw as the chunk's one call would) until it is done or about
# `pilot_seconds` have passed: how long its replicates take, and what is
# left of it for the workers, from the state its stream has reached.
run_pilot <- function(task, run_here, report) {
  saved <- random_state()
  on.exit(set_random_state(saved))
  set_random_state(mersenne_twister_state(task$stream))
  start <- proc.time()[["elapsed"]]
  done <- 0L
  batch <- 1L
  repeat {
    count <- min(batch, task$count - done)
    run_here(count, task$done + done)
    report(count)
    done <- done + count
    seconds <- proc.time()[["elapsed"]] - start
    if (done == task$count || seconds > parallel_tuning$pilot_seconds) break
    batch <- 2L * batch
  }
  rest <- if (done < task$count) {
    list(done = task$done + done, count = task$count - done, state = random_state())
  }
  list(done = done, seconds = max(seconds, 1e-6), rest = rest)
}

random_state <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

set_random_state <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}

# After a parallel run that ended early (an interrupt, a time limit, an
# error in one replicate), the workers may still be drawing replicates
# that nobody will read, and the next parallel call would wait for them.
# The run's directory goes, so that every span that sees it stops before
# its next chunk. Workers that future started itself are also interrupted
# at once, in whatever replicate they are drawing (a worker of a cluster
# takes an interrupt for the end of its task and waits for the next), and
# replaced by fresh ones: forked ones are collected, and the workers of a
# plan set afresh are new sessions, the old ones told to quit. A cluster
# the user made and handed to the plan is the user's own: its workers
# finish the chunk they are drawing, and are left alone.
release_workers <- function(watch) {
  pids <- span_processes(watch)
  unlink(watch$dir, recursive = TRUE)
  strategy <- future::plan("next")
  started <- inherits(strategy, "multicore") || inherits(strategy, "multisession") ||
    (inherits(strategy, "cluster") && !inherits(formals(strategy)$workers, "cluster"))
  if (!started) return(invisible())
  for (pid in pids) tools::pskill(pid, tools::SIGINT)
  if (inherits(strategy, "multicore")) {
    # The interrupted forks end without a result, which collecting them
    # reports; nobody reads it.
    try(future::resetWorkers(strategy), silent = TRUE)
  } else {
    strategies <- future::plan("list")
    future::plan(strategies)
  }
  invisible()
}

# A function of the number of replicates just made that reports progress
# through progressr, or does nothing without it.
progress_reporter <- function(nsim) {
  if (nsim < 2L || !requireNamespace("progressr", quietly = TRUE)) return(function(count) NULL)
  progress <- progressr::progressor(steps = nsim, envir = parent.frame())
  function(count) progress(amount = count)
}
