# The bridge to the native library: one call writes one genealogy to
# "tree.dat" in the working directory and records an outcome code. The
# library registers nothing with R: its routines are called by their
# exported names.

model_codes <- c(wright_fisher = 0L, coalescent = 1L)

# Outcome codes of the native library (see src/tindrel.h).
outcome <- list(
  tree_written = 0L, unsupported_model = 1L, sample_too_small = 2L,
  storage_exhausted = 3L, file_not_opened = 4L, too_many_children = 5L,
  interrupted = 6L, file_not_written = 7L, clock_out_of_range = 8L, busy = 9L
)

# Evaluates `code` with a fresh private temporary directory as the working
# directory, and removes the directory afterwards: a user's own "tree.dat"
# is never touched, and concurrent R processes never share a file. The
# directory goes under private_dir_root(n, chosen). A working directory
# that no longer exists cannot be returned to: the call then ends in the
# removed private directory, as unavailable as the one it started in,
# instead of leaving the session in a directory of this package's.
in_private_dir <- function(code, n, chosen = tmpdir_option()) {
  root <- private_dir_root(n, chosen)
  dir <- tryCatch(tempfile("tindrel-", tmpdir = root), error = function(e) {
    abort(sprintf("Could not name a temporary directory under %s: %s.", root, conditionMessage(e)),
      "tindrel_error_file")
  })
  if (!suppressWarnings(dir.create(dir, mode = "0700"))) {
    abort(sprintf("Could not create a temporary directory at %s.", dir), "tindrel_error_file")
  }
  old <- setwd(dir)
  on.exit({
    if (!is.null(old)) setwd(old)
    unlink(dir, recursive = TRUE, force = TRUE)
  })
  force(code)
}

# The option `tindrel.tmpdir`: NULL when unset, else one directory name,
# a relative one taken from this session's working directory. A parallel
# run reads it in the calling session and hands it to its workers, which
# neither see the caller's options nor share its working directory.
tmpdir_option <- function() {
  chosen <- getOption("tindrel.tmpdir")
  if (is.null(chosen)) return(NULL)
  if (!is.character(chosen) || length(chosen) != 1L || is.na(chosen) || !nzchar(chosen)) {
    abort(sprintf("The option `tindrel.tmpdir` must be the name of a directory, not %s.",
      describe_value(chosen)), "tindrel_error_argument")
  }
  chosen <- suppressWarnings(path.expand(chosen)) # a name too long is refused later
  if (grepl("^(/|\\\\|[A-Za-z]:)", chosen)) chosen else file.path(getwd(), chosen)
}

# Where the private directories of genealogies of n lineages go: the
# directory `chosen` (the option `tindrel.tmpdir`) when set; otherwise, for
# tree files of up to a few megabytes, a memory-backed file system where
# the system has one (creating, writing and removing a small file there
# costs microseconds, on a journalling disk file system a hundred or more);
# otherwise R's session temporary directory.
private_dir_root <- function(n, chosen = tmpdir_option()) {
  if (!is.null(chosen)) return(chosen)
  memory <- "/dev/shm"
  if (n <= 1e5 && dir.exists(memory) && file.access(memory, 2L) == 0L) memory else tempdir()
}

# One genealogy, in the working directory: its Newick line without the line
# end. `settings` holds checked integers (see simulate_genealogy());
# `replicate` of `nsim` says which one it is, for the messages.
simulate_newick <- function(settings, replicate = 1L, nsim = 1L) {
  call_native(settings)
  code <- native_outcome()
  if (code != outcome$tree_written) stop_for_outcome(code, settings, replicate, nsim)
  line <- read_tree_line(settings$n)
  # Removed, so that the next call creates the file afresh: truncating a
  # file that was just written costs a forced flush on some file systems.
  unlink("tree.dat")
  if (!endsWith(line, ";")) {
    abort("The tree file \"tree.dat\" did not hold one whole Newick line.", "tindrel_error_internal")
  }
  line
}

# One call of the native entry point. Whatever stops it reaches R as
# itself, once the library has cleaned up: R's own interrupt (given
# tindrel's class first, see signal_interrupted()) or a time limit's error.
# The one error translated is R's own when the call cannot load the
# generator's state (a damaged .Random.seed, say); RNGkind() loads that
# state as the call does, without drawing, and fails then too.
call_native <- function(settings) {
  tryCatch(
    withCallingHandlers(
      .C("SimulateCoalescentTree", model_codes[[settings$model]], settings$n,
        settings$size_before, settings$size_after, settings$change_time,
        PACKAGE = "tindrel"
      ),
      error = function(e) {
        if (inherits(tryCatch(RNGkind(), error = identity), "error")) {
          abort(paste("R's random number generator could not be used:", conditionMessage(e)),
            "tindrel_error_random_stream")
        }
      }
    ),
    interrupt = function(e) signal_interrupted()
  )
  invisible()
}

native_outcome <- function() .C("GetSimulationOutcome", code = integer(1), PACKAGE = "tindrel")$code

# An interrupt of a simulation, signalled as R signals its own (a
# condition of class "interrupt", which try() and handlers of errors let
# through) with the class "tindrel_interrupted" before it; unhandled, it
# ends as R's own does: the interrupt option, then back to the top level.
signal_interrupted <- function() {
  signalCondition(structure(
    class = c("tindrel_interrupted", "interrupt", "condition"),
    list(message = "The simulation was interrupted.", call = NULL)
  ))
  handler <- getOption("interrupt")
  if (is.function(handler)) handler()
  cat("\n", file = stderr())
  invokeRestart("abort")
}

# The line of "tree.dat" for n leaves, without its line end. A line takes
# about 30 bytes a leaf: a short one is read up to a generous bound, which
# spares asking for the file's size; a long one, or one that reaches the
# bound, exactly. (readLines costs several times as much on a long line.)
# The connection is opened with interrupts held back, so that an interrupt
# cannot come between its opening and the handler that closes it.
read_tree_line <- function(n) {
  suspendInterrupts({
    file <- file("tree.dat", "rb")
    on.exit(close(file))
  })
  if (n <= 100L) {
    bound <- 64L * n + 64L
    text <- readChar(file, bound, useBytes = TRUE)
    bytes <- nchar(text, "bytes")
    if (bytes < bound) return(substr(text, 1L, bytes - 1L))
    seek(file, 0)
  }
  readChar(file, file.size("tree.dat") - 1L, useBytes = TRUE)
}

# Nodes of 432 bytes, lineage pointers, and 16 bytes of scratch a lineage.
store_bytes <- function(n) (2 * n - 1) * 432 + 24 * n

# The error for a native outcome other than a written tree, in replicate
# `replicate` of `nsim`.
stop_for_outcome <- function(code, settings, replicate = 1L, nsim = 1L) {
  n <- settings$n
  if (code == outcome$interrupted) signal_interrupted() # a handler resumed R's own
  if (code == outcome$too_many_children) {
    where <- if (nsim > 1L) sprintf("In replicate %d of %d, m", replicate, nsim) else "M"
    abort(sprintf(paste0(
      "%sore than 50 lineages found the same parent in one generation, more than one node ",
      "holds. This happens by chance, and rarely where the population is large against the ",
      "sample: here %s and %s lineages. %s"
    ), where, describe_population(settings), format(n, big.mark = ","), population_advice),
    "tindrel_error_population")
  }
  if (code == outcome$busy) {
    abort(paste(
      "Another simulation of tindrel is in progress in this R session (it runs one at a time):",
      "this call was made from R code that R ran while that one was suspended."
    ), "tindrel_error_busy")
  }
  message <- if (code == outcome$storage_exhausted) {
    sprintf("Not enough memory for a genealogy of %s lineages: it needs %s. Use a smaller `n`.",
      format(n, big.mark = ","), format_bytes(store_bytes(n)))
  } else if (code == outcome$file_not_opened) {
    sprintf("Could not create the tree file \"tree.dat\" in the temporary directory %s.", getwd())
  } else if (code == outcome$file_not_written) {
    sprintf("Writing the tree file failed: is the temporary directory %s full?", getwd())
  } else {
    sprintf("The native library reported outcome %d, which this version of tindrel does not know.", code)
  }
  class <- if (code == outcome$storage_exhausted) {
    "tindrel_error_memory"
  } else if (code %in% c(outcome$file_not_opened, outcome$file_not_written)) {
    "tindrel_error_file"
  } else {
    "tindrel_error_internal"
  }
  abort(message, class)
}

population_advice <- "Use larger sizes, a smaller `n`, or `model = \"coalescent\"`."

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto")

# Whether one population size holds throughout: the sizes are equal, or the
# change comes before the first merge can (Wright-Fisher generation g uses
# the size before while g < change_time).
one_size <- function(settings) {
  settings$size_before == settings$size_after || settings$change_time == 0 ||
    (settings$model == "wright_fisher" && settings$change_time <= 1)
}

# The population of a simulation in forward-time words: "a population of
# 1000 gene copies", or "a population that grew from 100 to 1000 gene
# copies at generation 500 before the present".
describe_population <- function(settings) {
  if (one_size(settings)) return(paste("a population of", gene_copies(settings$size_after)))
  sprintf("a population that %s from %s to %s at generation %s before the present",
    if (settings$size_before > settings$size_after) "grew" else "shrank",
    settings$size_after, gene_copies(settings$size_before), settings$change_time)
}

gene_copies <- function(size) paste(size, if (size == 1) "gene copy" else "gene copies")
