# Private directories: each genealogy passes through the file "tree.dat",
# which the native library writes in the working directory, so every call
# works in a directory of its own.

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
      "file")
  })
  if (!suppressWarnings(dir.create(dir, mode = "0700"))) {
    abort(sprintf("Could not create a temporary directory at %s.", dir), "file")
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
      describe_value(chosen)), "argument")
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
