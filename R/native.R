# The bridge to the native library: one call writes one genealogy to
# "tree.dat" in the working directory and records an outcome code.

model_codes <- c(wright_fisher = 0L, coalescent = 1L)

# Outcome codes of the native library (see src/tindrel.h).
outcome <- list(
  tree_written = 0L, unsupported_model = 1L, sample_too_small = 2L,
  storage_exhausted = 3L, file_not_opened = 4L, too_many_children = 5L,
  interrupted = 6L, file_not_written = 7L
)

# Evaluates `code` with a fresh private temporary directory as the working
# directory, and removes the directory afterwards: a user's own "tree.dat"
# is never touched, and concurrent R processes never share a file. The
# directory goes under private_dir_root(n, chosen). A working directory
# that no longer exists cannot be returned to: the call then ends in the
# removed private directory, as unavailable as the one it started in,
# instead of leaving the session in a directory of this package's.
in_private_dir <- function(code, n, chosen = tmpdir_option()) {
  dir <- tempfile("tindrel-", tmpdir = private_dir_root(n, chosen))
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
  chosen <- path.expand(chosen)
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
# end. `settings` holds checked integers (see simulate_genealogy()).
simulate_newick <- function(settings) {
  # An interrupt or a time limit inside the call is caught there and comes
  # back as an outcome; R need not print the caught error as well. The one
  # error that leaves the call, R's own when its generator cannot be read
  # (a damaged .Random.seed, say), is raised afresh with the option put
  # back, so that it is shown.
  old <- options(show.error.messages = FALSE)
  on.exit(options(old))
  withCallingHandlers(
    .C(C_SimulateCoalescentTree,
      model_codes[[settings$model]], settings$n, settings$size_before,
      settings$size_after, settings$change_time
    ),
    error = function(e) {
      options(old)
      abort(paste("R's random number generator could not be used:", conditionMessage(e)),
        "tindrel_error_random_stream")
    }
  )
  options(old)
  code <- .C(C_GetSimulationOutcome, code = integer(1))$code
  if (code != outcome$tree_written) stop_for_outcome(code, settings)
  line <- read_tree_line(settings$n)
  # Removed, so that the next call creates the file afresh: truncating a
  # file that was just written costs a forced flush on some file systems.
  unlink("tree.dat")
  if (!endsWith(line, ";")) {
    abort("The tree file \"tree.dat\" did not hold one whole Newick line.", "tindrel_error_internal")
  }
  line
}

# The line of "tree.dat" for n leaves, without its line end. A line takes
# about 30 bytes a leaf: a short one is read up to a generous bound, which
# spares asking for the file's size; a long one, or one that reaches the
# bound, exactly. (readLines costs several times as much on a long line.)
read_tree_line <- function(n) {
  if (n <= 100L) {
    bound <- 64L * n + 64L
    text <- readChar("tree.dat", bound, useBytes = TRUE)
    bytes <- nchar(text, "bytes")
    if (bytes < bound) return(substr(text, 1L, bytes - 1L))
  }
  readChar("tree.dat", file.size("tree.dat") - 1L, useBytes = TRUE)
}

# Nodes of 432 bytes, lineage pointers, and 16 bytes of scratch a lineage.
store_bytes <- function(n) (2 * n - 1) * 432 + 24 * n

stop_for_outcome <- function(code, settings) {
  n <- settings$n
  if (code == outcome$interrupted) {
    stop(structure(
      class = c("tindrel_interrupted", "interrupt", "tindrel_error", "error", "condition"),
      list(message = "The simulation was interrupted (by the user or by a time limit).",
        call = NULL)
    ))
  }
  message <- switch(as.character(code),
    "3" = sprintf(
      "Not enough memory for a genealogy of %s lineages: it needs %s. Use a smaller `n`.",
      format(n, big.mark = ","), format(structure(store_bytes(n), class = "object_size"), units = "auto")
    ),
    "4" = sprintf("Could not create the tree file \"tree.dat\" in the temporary directory %s.", getwd()),
    "5" = sprintf(paste(
      "More than 50 lineages found the same parent in one generation: a Wright-Fisher",
      "population of size %s is too small for a sample of %s lineages.",
      "Use larger sizes, a smaller `n`, or `model = \"coalescent\"`."
    ), describe_sizes(settings), n),
    "7" = sprintf("Writing the tree file failed: is the temporary directory %s full?", getwd()),
    sprintf("The native library reported outcome %d, which this version of tindrel does not know.", code)
  )
  class <- switch(as.character(code),
    "3" = "tindrel_error_memory",
    "4" = ,
    "7" = "tindrel_error_file",
    "5" = "tindrel_error_population",
    "tindrel_error_internal"
  )
  abort(message, class)
}

# Whether one population size holds throughout: the sizes are equal, or the
# change comes before the first merge can (Wright-Fisher generation g uses
# the size before while g < change_time).
one_size <- function(settings) {
  settings$size_before == settings$size_after || settings$change_time == 0 ||
    (settings$model == "wright_fisher" && settings$change_time <= 1)
}

describe_sizes <- function(settings) {
  if (one_size(settings)) return(format(settings$size_after))
  sprintf("%d back to generation %d and %d beyond", settings$size_before, settings$change_time,
    settings$size_after)
}
