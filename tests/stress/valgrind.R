# Every exported function of tindrel, both models, and the error paths, in
# one short session meant to run under valgrind:
#
#   R_LIBS=.Rlib R -d "valgrind --leak-check=full --error-exitcode=1" --vanilla -f tests/stress/valgrind.R
#
# It runs without valgrind too. It ends with status 1 when a check fails or
# when an exported function was never called, so that a new export cannot
# slip past the memory check unexercised.

library(tindrel)

failures <- character()
check <- function(ok, what) {
  if (!isTRUE(ok)) failures <<- c(failures, what)
  invisible(ok)
}
# The class of the condition `code` signals, or "none".
condition_of <- function(code) {
  tryCatch({
    force(code)
    "none"
  }, condition = function(c) class(c)[1])
}

# Count the calls of every export, wherever they come from.
calls <- new.env()
exports <- sort(getNamespaceExports("tindrel"))
for (name in exports) {
  assign(name, 0L, envir = calls)
  invisible(suppressMessages(trace(name,
    tracer = bquote(assign(.(name), get(.(name), envir = .(calls)) + 1L, envir = .(calls))),
    print = FALSE
  )))
}

pdf(NULL)

# Simulations: both models, both formats, replicates, a change of size,
# and the parallel path on the in-process plan.
set.seed(1)
for (model in c("coalescent", "wright_fisher")) {
  one <- simulate_genealogy(12, 200, 50, change_time = 40, model = model)
  check(inherits(one, "phylo") && length(one$tip.label) == 12, paste(model, "phylo"))
  print(one)
  many <- simulate_genealogy(8, 100, model = model, nsim = 20)
  check(length(many) == 20, paste(model, "multiPhylo"))
  print(many)
  newick <- simulate_genealogy(30, 1000, 20, 300, model = model, nsim = 5, format = "newick")
  check(all(grepl("^\\(.*\\);$", newick)), paste(model, "newick"))
  stats <- genealogy_stats(newick)
  check(nrow(stats) == 5, paste(model, "stats of Newick lines"))
  # The trees carry the exact lengths, their text six decimals.
  check(isTRUE(all.equal(genealogy_stats(many)$tmrca, genealogy_stats(ape::write.tree(many))$tmrca,
    tolerance = 1e-6)), paste(model, "stats of trees"))
  check(nrow(genealogy_stats(one)) == 1, paste(model, "stats of one tree"))
  print(expected_genealogy(10, 100, 20, change_time = 30, model = model))
  at <- c(10, 50, 200)
  check(all(diff(ptmrca(at, 10, 100, 20, change_time = 30, model = model)) >= 0) &&
    all(dtmrca(at, 10, 100, 20, change_time = 30, model = model) >= 0), paste(model, "TMRCA distribution"))
}
if (requireNamespace("future", quietly = TRUE)) {
  future::plan(future::sequential)
  set.seed(2)
  parallel_trees <- simulate_genealogy(6, 50, nsim = 10, parallel = TRUE, format = "newick")
  check(length(unique(parallel_trees)) == 10, "parallel replicates")
}
# Histories, mutations, their statistics and ms files, through the native
# batches, the history builders and the mutations' routine.
history <- population_history(c(1000, 50, 2000), c(0, 30, 60), growth = c(0.01, 0, 0))
for (model in c("coalescent", "wright_fisher")) {
  set.seed(4)
  trees <- simulate_genealogy(12, history = history, model = model, nsim = 5)
  samples <- simulate_mutations(trees, rate = 0.01)
  check(nrow(sample_stats(samples)) == 5, paste(model, "sample statistics"))
  check(ncol(site_frequency_spectrum(samples)) == 11, paste(model, "spectrum"))
  stats <- simulate_stats(12, history = history, model = model, rate = 0.01, nsim = 20, sfs = TRUE)
  check(nrow(stats) == 20, paste(model, "statistics straight from the store"))
}
check(length(expected_sfs(10, 1000, 100, 500, rate = 0.001)) == 9, "expected spectrum")
ms_file <- tempfile(fileext = ".ms")
write_ms(samples, ms_file)
check(length(read_ms(ms_file)) == 5, "ms round trip")
vcf_file <- tempfile(fileext = ".vcf.gz")
write_vcf(samples[[1]], vcf_file, sequence_length = 10000)
check(length(readLines(vcf_file)) == 6 + length(samples[[1]]$positions), "VCF of a sample")

# DNA along genealogies, through the sequences' routine: a model of every
# kind of parameter, Gamma rates and invariant sites, and the alignment as
# VCF.
set.seed(5)
dna <- simulate_sequences(trees, rate = 1e-3, length = 300, model = "GTR",
  rates = c(1, 2, 1, 1, 3, 1), base_frequencies = c(0.1, 0.2, 0.3, 0.4), gamma_shape = 0.5,
  invariant = 0.2)
check(length(dna) == 5 && all(vapply(dna, nrow, integer(1)) == 12L), "sequences")
write_vcf(dna[[1]], tempfile(fileext = ".vcf"))
check(inherits(simulate_sequences(trees[[1]], 1e-3, 100), "DNAbin"), "JC69 sequences of one tree")

set.seed(3)
validation <- validate_genealogies(8, 100, 30, change_time = 50, nsim = 100)
print(validation)
plot(validation)
validation <- validate_genealogies(6, 30, model = "wright_fisher", nsim = 100, plot = TRUE)
check(is.logical(validation$agrees), "validation verdict")

# Along a recombining sequence: the three builders, a rate map, the local
# trees and lines, mutations, linkage and the two-locus theory.
set.seed(4)
map <- rate_map(c(0, 300, 1000), c(2e-4, 0))
for (case in list(list(model = "coalescent", approximation = "exact"),
                  list(model = "coalescent", approximation = "smc_prime"),
                  list(model = "wright_fisher", approximation = "exact"))) {
  sequences <- simulate_genealogy(6, 40, model = case$model, nsim = 2, recombination_rate = map,
    approximation = case$approximation)
  print(sequences)
  check(length(local_trees(sequences[[1]])) == length(tree_sequence_lines(sequences[[1]])),
    paste("local trees and lines,", case$model, case$approximation))
  samples <- simulate_mutations(sequences, rate = 1e-3)
  print(sample_stats(samples))
  plot(linkage_disequilibrium(samples[[1]]))
  write_ms(samples, ms_file <- tempfile(), trees = TRUE)
  check(length(read_ms(ms_file)) == 2L, "ms file with [span] trees")
}
print(summary(sequences[[1]]))
print(genealogy_stats(sequences))
check(is.finite(tmrca_correlation(10, 100, recombination_rate = 1e-3)), "two-locus correlation")
print(expected_genealogy(6, 40, recombination_rate = 1e-4, sequence_length = 1000))

# Population structure: a demography with its events, genealogies of it,
# and its theory.
set.seed(5)
structured <- demography(A = 200, B = 300, C = 400, migration = 1e-3) |>
  migration_change(50, 2e-3) |>
  mass_migration(80, "A", "B", 0.3) |>
  deme_split(150, c("A", "B"), "C")
print(structured)
plot(structured)
trees <- simulate_genealogy(c(A = 3, B = 2), demography = structured, nsim = 3)
print(trees)
check(identical(attr(trees[[1]], "demes"),
  c("A", "A", "A", "B", "B")[as.integer(trees[[1]]$tip.label) + 1L]), "tips' demes")
structured_samples <- simulate_mutations(trees, rate = 5e-3)
print(deme_stats(structured_samples))
print(joint_sfs(structured_samples))
image(joint_sfs(structured_samples))
print(simulate_stats(c(A = 3, B = 2), demography = structured, rate = 5e-3, nsim = 3))
wright_fisher <- simulate_genealogy(c(A = 2, B = 2), demography = structured,
  model = "wright_fisher", nsim = 2)
print(wright_fisher)
demes_file <- tempfile(fileext = ".yaml")
write_demes(structured, demes_file)
check(isTRUE(all.equal(expected_genealogy(c(A = 1, B = 1), demography = read_demes(demes_file)),
  expected_genealogy(c(A = 1, B = 1), demography = structured))), "a demes file read back")
print(expected_genealogy(c(A = 1, B = 1), demography = structured))

# Error paths of the R interface: every one an R error, and the session
# goes on.
errors <- list(
  quote(simulate_genealogy(1.5, 10)),
  quote(simulate_genealogy(5, 0)),
  quote(simulate_genealogy(5, 10, change_time = -1)),
  quote(simulate_genealogy(5, 10, nsim = 0)),
  quote(simulate_genealogy(5, 10, parallel = NA)),
  quote(simulate_genealogy(5, 10, model = "moran")),
  quote(simulate_genealogy(60, 1, model = "wright_fisher")),
  quote(simulate_genealogy(2^31 - 1, 10)),
  quote(genealogy_stats("not a tree")),
  quote(genealogy_stats(42)),
  quote(expected_genealogy(1, 10)),
  quote(expected_genealogy(5000, 10, model = "wright_fisher")),
  quote(validate_genealogies(5, 10, nsim = 5)),
  quote(simulate_sequences(simulate_genealogy(5, 10), 1e-3, 10, kappa = 2)),
  quote(write_vcf(simulate_mutations(simulate_genealogy(5, 10), 0.1), tempfile())),
  quote(simulate_genealogy(5, 10, recombination_rate = 1e-3)),
  quote(simulate_genealogy(5, 10, model = "wright_fisher", recombination_rate = 1e-3,
    sequence_length = 10, approximation = "smc_prime")),
  quote(rate_map(c(0, 5, 3), c(1, 2))),
  quote(local_trees(simulate_genealogy(5, 10, sequence_length = 10), at = 11)),
  quote(linkage_disequilibrium("not a sample"))
)
for (call in errors) {
  check(inherits(tryCatch(eval(call), error = identity), "error"), deparse(call))
}
# Storage that the system refuses: the store of 2^30 lineages needs
# nearly a terabyte.
check(inherits(tryCatch(simulate_genealogy(2^30, 10), error = identity), "tindrel_error_memory"),
  "a store too large for memory")
# A time limit stops ten Wright-Fisher lineages in two billion, with R's own
# error, once the call has released its store.
stopped <- tryCatch({
  setTimeLimit(elapsed = 1, transient = TRUE)
  simulate_genealogy(10, 2e9, model = "wright_fisher")
}, interrupt = identity, error = identity, finally = setTimeLimit())
check(identical(conditionMessage(stopped), "reached elapsed time limit"), "stopped by a time limit")

# The native routine called directly: the outcomes that build nothing, a
# tree file that cannot be opened and one whose writes fail.
raw_call <- function(model, n, size_before = 10L, size_after = 10L, change_time = 0L) {
  .C("SimulateCoalescentTree", as.integer(model), as.integer(n), as.integer(size_before),
    as.integer(size_after), as.integer(change_time), NAOK = TRUE, PACKAGE = "tindrel")
  .C("GetSimulationOutcome", code = integer(1), PACKAGE = "tindrel")$code
}
dir <- tempfile("valgrind-")
dir.create(dir)
old <- setwd(dir)
check(raw_call(2, 10) == 1L, "unsupported model")
check(raw_call(1, 1) == 2L, "one lineage")
check(raw_call(0, NA) == 2L, "n of -2^31")
check(raw_call(1, 2^31 - 1) == 3L, "n of 2^31 - 1")
check(raw_call(1, 20, NA, 2^31 - 1, NA) == 0L, "32-bit extremes")
check(raw_call(0, 20, 1, 1, 2^31 - 1) == 0L, "the 32-bit change time")
unlink("tree.dat")
dir.create("tree.dat")
check(raw_call(1, 10) == 4L, "tree.dat is a directory")
unlink("tree.dat", recursive = TRUE)
if (file.exists("/dev/full")) {
  file.symlink("/dev/full", "tree.dat")
  check(raw_call(1, 200) == 7L, "tree.dat on a full device")
  unlink("tree.dat")
}
check(raw_call(0, 5, 1, 1) == 0L && readLines("tree.dat") ==
  "(0:  1.000000,1:  1.000000,4:  1.000000,3:  1.000000,2:  1.000000);", "the session goes on")
setwd(old)
unlink(dir, recursive = TRUE)
dev.off()

counts <- vapply(exports, function(name) get(name, envir = calls), integer(1))
cat("Calls of each exported function:\n")
print(counts)
unexercised <- names(counts)[counts == 0L]
if (length(unexercised)) {
  failures <- c(failures, paste("never called:", paste(unexercised, collapse = ", "),
    "(add calls to tests/stress/valgrind.R)"))
}
if (length(failures)) {
  cat("FAILED:", failures, sep = "\n  ")
  quit(status = 1)
}
cat("valgrind.R: all checks passed\n")
