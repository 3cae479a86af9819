# What memory this session can have: the machine's, its control group's,
# its address space's and R's own limits, read where the system tells them.
# The checks of results that cannot fit (checks.R) ask here.

# What memory this session can have, in bytes, NA where unknown or
# unlimited: the machine's physical memory; the limit of its control group
# (a container's, a scheduler's job's); the address space left under its
# limit (`ulimit -v`); and the room left in R's vector heap under its
# limit (mem.maxVSize()). Read from Linux's /proc and /sys, and R itself.
memory_limits <- function() {
  address_limit <- proc_limit("Max address space")
  address <- address_limit - proc_status_bytes("VmSize")
  heap_limit <- mem.maxVSize() * 2^20
  heap <- if (is.finite(heap_limit)) heap_limit - gc()["Vcells", "used"] * 8 else NA_real_
  c(physical = physical_memory(), control_group = control_group_limit(),
    address_space = address, heap = heap, address_space_limit = address_limit,
    heap_limit = if (is.finite(heap_limit)) heap_limit else NA_real_)
}

# The machine's physical memory in bytes, or NA where it cannot be read.
physical_memory <- function() {
  info <- read_lines_quietly("/proc/meminfo", 1L)
  kib <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+) kB$", "\\1", info)))
  if (length(kib) == 1L && !is.na(kib)) kib * 1024 else NA_real_
}

read_lines_quietly <- function(path, n = -1L) {
  tryCatch(readLines(path, n = n, warn = FALSE), error = function(e) character(0),
    warning = function(w) character(0))
}

# The soft limit of /proc/self/limits named `name`, in bytes, or NA.
proc_limit <- function(name) {
  line <- grep(paste0("^", name, " "), read_lines_quietly("/proc/self/limits"), value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  fields <- strsplit(trimws(substring(line, nchar(name) + 1L)), "[[:space:]]+")[[1]]
  suppressWarnings(as.numeric(fields[1])) # NA for "unlimited"
}

# A "<name>: <n> kB" line of /proc/self/status in bytes, or 0.
proc_status_bytes <- function(name) {
  line <- grep(paste0("^", name, ":"), read_lines_quietly("/proc/self/status"), value = TRUE)
  kib <- suppressWarnings(as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line)))
  if (length(kib) == 1L && !is.na(kib)) kib * 1024 else 0
}

# The memory limit of this process's control group (version 2, or version
# 1's memory controller), or NA where there is none or it cannot be read.
control_group_limit <- function() {
  for (path in c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    value <- suppressWarnings(as.numeric(read_lines_quietly(path, 1L)))
    # "max", or version 1's largest page-aligned 64-bit value, for none.
    if (length(value) == 1L && !is.na(value) && value < 2^60) return(value)
  }
  NA_real_
}

# Refuses, before anything is drawn, tree sequences that cannot fit
# whatever their local trees: every replicate holds at least its tips'
# nodes and the edges of one tree (8 bytes a node, 24 an edge, as R's
# tables hold them: some 64 bytes a tip) or one line of Newick text (some
# 30 bytes a tip, and R's string), and its builder some 100 bytes a
# lineage at the least. How much more a replicate needs grows with its
# trees, roughly as n + rho log n, which is not known before it is drawn:
# a replicate that outgrows the memory there is stops with the error of
# its storage refused.
check_sequence_fits <- function(settings, nsim, format, call = sys.call(-1)) {
  n <- settings$n
  per_replicate <- if (format == "newick") 30 * n + 64 else 64 * n + 1000
  working <- 100 * n
  result <- per_replicate * nsim
  if (working + result < 2^26) return(invisible())
  limits <- memory_limits()
  system_limits <- limits[c("physical", "control_group", "address_space")]
  system_limits <- system_limits[!is.na(system_limits)]
  heap <- limits["heap"]
  over <- c(system_limits[working + result > system_limits], heap[!is.na(heap) & result > heap])
  if (length(over) == 0L) return(invisible())
  limit <- names(over)[which.min(over)]
  abort(sprintf(paste("`nsim` = %s tree sequence%s of %s lineages need%s at least %s, more than %s.",
    "Use a smaller `nsim` or `n`."), format_count(nsim), if (nsim == 1) "" else "s",
    format_count(n), if (nsim == 1) "s" else "", format_bytes(result + working),
    describe_limit(limit, over[[limit]], limits)), "memory", call = call)
}
