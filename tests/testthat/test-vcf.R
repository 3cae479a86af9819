# A sample from its rows of 0 and 1 and its positions.
vcf_sample <- function(rows, positions) {
  h <- if (length(positions)) {
    do.call(rbind, lapply(strsplit(rows, ""), as.integer))
  } else {
    matrix(0L, length(rows), 0L)
  }
  rownames(h) <- seq_along(rows)
  tindrel:::new_sample(h, positions)
}

vcf_lines <- function(samples, ..., fileext = ".vcf") {
  path <- withr::local_tempfile(fileext = fileext)
  write_vcf(samples, path, ...)
  readLines(path)
}

# The records of a VCF file's lines as a character matrix, a row per site.
vcf_records <- function(lines) {
  body <- lines[!startsWith(lines, "#")]
  if (!length(body)) return(matrix(character(), 0L, 10L))
  do.call(rbind, strsplit(body, "\t", fixed = TRUE))
}

alignment <- function(...) {
  rows <- c(...)
  x <- ape::as.DNAbin(do.call(rbind, strsplit(rows, "")))
  rownames(x) <- paste0("s", seq_along(rows))
  x
}

bcftools <- function(...) {
  out <- suppressWarnings(system2("bcftools", c(...), stdout = TRUE, stderr = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), lines = out)
}

test_that("write_vcf writes the header and a record per site, the sites of one position moved", {
  sample <- vcf_sample(c("1101", "1000", "0111", "0000"), c(0.1284, 0.1285, 0.5, 0.9953))
  path <- withr::local_tempfile(fileext = ".vcf")
  expect_identical(withVisible(write_vcf(sample, path, sequence_length = 1000)),
    list(value = path, visible = FALSE))
  expect_identical(readLines(path), c(
    "##fileformat=VCFv4.2",
    paste0("##source=tindrel ", utils::packageVersion("tindrel")),
    "##contig=<ID=1,length=1000>",
    "##FILTER=<ID=PASS,Description=\"All filters passed\">",
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tind0\tind1",
    "1\t129\t.\t0\t1\t.\tPASS\t.\tGT\t1|1\t0|0",
    "1\t130\t.\t0\t1\t.\tPASS\t.\tGT\t1|0\t1|0",
    "1\t501\t.\t0\t1\t.\tPASS\t.\tGT\t0|0\t1|0",
    "1\t996\t.\t0\t1\t.\tPASS\t.\tGT\t1|0\t1|0"
  ))
  # Haploid, four individuals named, another contig.
  records <- vcf_records(vcf_lines(sample, ploidy = 1, contig = "chr2", sequence_length = 10,
    individuals = c("a", "b", "c", "d")))
  expect_identical(records[, 1], rep("chr2", 4))
  expect_identical(records[, 10:13], rbind(c("1", "1", "0", "0"), c("1", "0", "1", "0"),
    c("0", "0", "1", "0"), c("1", "0", "1", "0")))
  # Ploidy 4: one individual.
  lines <- vcf_lines(sample, ploidy = 4, contig = 3, sequence_length = 10)
  expect_identical(lines[6], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tind0")
  expect_identical(vcf_records(lines)[, 10], c("1|1|0|0", "1|0|1|0", "0|0|1|0", "1|0|1|0"))
  expect_identical(lines[3], "##contig=<ID=3,length=10>")
  # A sample without sites: the header alone.
  expect_length(vcf_lines(vcf_sample(c("", ""), numeric()), sequence_length = 5), 6L)
})

test_that("positions are floor(x L) + 1, increasing strictly, crowded sites moved up then back", {
  cases <- list(
    list(c(0.05, 0.35, 0.95), 10, c(1L, 4L, 10L)),
    # Ties and a run of sites on one position, moved up past the next.
    list(c(0.1, 0.1, 0.1, 0.3, 0.55), 10, c(2L, 3L, 4L, 5L, 6L)),
    # The ends of [0, 1] fall on 1 and L.
    list(c(0, 0, 1), 10, c(1L, 2L, 10L)),
    # Sites crowded at the end are moved back before L.
    list(c(0.2, 0.95, 0.96, 0.97), 10, c(3L, 8L, 9L, 10L)),
    list(c(0.85, 0.9, 0.9, 0.9, 0.99), 10, c(6L, 7L, 8L, 9L, 10L)),
    # As many sites as positions: all of them.
    list(rep(0.5, 4), 4, 1:4),
    list(c(0.999, 0.9999, 0.99999), 3, 1:3),
    list(0.5, 1, 1L)
  )
  for (case in cases) {
    count <- length(case[[1]])
    sample <- vcf_sample(rep(strrep("1", count), 2), case[[1]])
    records <- vcf_records(vcf_lines(sample, ploidy = 1, sequence_length = case[[2]]))
    expect_identical(as.integer(records[, 2]), case[[3]],
      label = paste(format(case[[1]]), collapse = " "))
  }
})

test_that("an alignment's variable columns are written with their bases, missing bases as '.'", {
  x <- alignment(
    "acgaTa",
    "ccgaAa",
    "gcgcTa",
    "tcnc-a",
    "acgrAc",
    "ac-nTa"
  )
  lines <- vcf_lines(x, ploidy = 1)
  expect_identical(lines[3], "##contig=<ID=1,length=6>")
  expect_identical(lines[6], paste(c("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT",
    paste0("ind", 0:5)), collapse = "\t"))
  records <- vcf_records(lines)
  # Column 1: a, c, g, t with a most common; columns 2 and 3 invariant,
  # 3 with missing bases; column 4 a tie of a and c, with N and an
  # ambiguity code; column 5 t and a, t the most common, with a gap;
  # column 6 a and c.
  expect_identical(records[, 2], c("1", "4", "5", "6"))
  expect_identical(records[, 4], c("A", "A", "T", "A"))
  expect_identical(records[, 5], c("C,G,T", "C", "A", "C"))
  expect_identical(unname(records[, 10:15]), rbind(
    c("0", "1", "2", "3", "0", "0"),
    c("0", "0", "1", "1", ".", "."),
    c("0", "1", "0", ".", "1", "0"),
    c("0", "0", "0", "0", "1", "0")
  ))
  # Diploid, on a longer contig; the positions stay the columns' numbers.
  lines <- vcf_lines(x, sequence_length = 100, individuals = c("x", "y", "z"))
  expect_identical(lines[3], "##contig=<ID=1,length=100>")
  expect_identical(vcf_records(lines)[, 10], c("0|1", "0|0", "0|1", "0|0"))
  # An alignment without a variable column: the header alone.
  expect_length(vcf_lines(alignment("acgt", "acgt"), ploidy = 1), 6L)
})

test_that("a file name ending in .gz is written with gzip, and connections are written", {
  set.seed(4)
  sample <- simulate_mutations(simulate_genealogy(10, 1000), rate = 0.01)
  plain <- vcf_lines(sample, sequence_length = 1e4)
  path <- withr::local_tempfile(fileext = ".vcf.gz")
  write_vcf(sample, path, sequence_length = 1e4)
  expect_identical(readBin(path, "raw", 2L), as.raw(c(0x1f, 0x8b)))
  expect_identical(readLines(path), plain)
  # A connection not yet open is opened and closed; an open one left open.
  path <- withr::local_tempfile(fileext = ".vcf")
  write_vcf(sample, file(path), sequence_length = 1e4)
  expect_identical(readLines(path), plain)
  text <- textConnection("written", "w", local = TRUE)
  write_vcf(sample, text, sequence_length = 1e4)
  expect_true(isOpen(text))
  close(text)
  expect_identical(written, plain)
  # An existing file is written over, as write_ms() does.
  writeLines(rep("old", 1000), path)
  write_vcf(sample, path, sequence_length = 1e4)
  expect_identical(readLines(path), plain)
})

test_that("bcftools reads the files, their positions increasing and genotypes the derived counts", {
  skip_if(!nzchar(Sys.which("bcftools")), "bcftools is not installed")
  set.seed(7)
  # Many sites on a short contig: crowded positions, moved.
  sample <- simulate_mutations(simulate_genealogy(30, 1000), rate = 0.05)
  sites <- length(sample$positions)
  expect_gt(sites, 100)
  expect_gt(anyDuplicated(floor(sample$positions * 500)), 0)
  for (case in list(list(2, ".vcf"), list(1, ".vcf.gz"), list(3, ".vcf.gz"))) {
    path <- withr::local_tempfile(fileext = case[[2]])
    write_vcf(sample, path, ploidy = case[[1]], contig = "chr7", sequence_length = 500)
    view <- bcftools("view", "-H", path)
    expect_identical(view$status, 0L, label = paste(view$lines, collapse = "\n"))
    expect_length(view$lines, sites)
    expect_false(any(grepl("warn|error", view$lines, ignore.case = TRUE)))
    names_of <- bcftools("query", "-l", path)
    expect_identical(names_of$lines, paste0("ind", seq_len(30 / case[[1]]) - 1L))
    query <- bcftools("query", "-f", "'%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'", path)
    expect_identical(query$status, 0L, label = paste(query$lines, collapse = "\n"))
    fields <- do.call(rbind, strsplit(query$lines, "\t", fixed = TRUE))
    expect_identical(unique(fields[, 1]), "chr7")
    positions <- as.integer(fields[, 2])
    expect_true(all(diff(positions) > 0) && positions[1] >= 1L && positions[sites] <= 500L)
    expect_identical(unique(fields[, 3]), "0")
    expect_identical(unique(fields[, 4]), "1")
    genotypes <- fields[, -(1:4), drop = FALSE]
    expect_true(all(grepl(sprintf("^[01](\\|[01]){%d}$", case[[1]] - 1L), genotypes)))
    alleles <- nchar(gsub("[^1]", "", apply(genotypes, 1, paste, collapse = "")))
    expect_identical(alleles, sample$derived_counts)
  }
  # An alignment, its bases and its missing alleles as bcftools reads them.
  x <- alignment("acgaTa", "ccgaAa", "gcgcTa", "tcnc-a", "acgrAc", "ac-nTa")
  path <- withr::local_tempfile(fileext = ".vcf.gz")
  write_vcf(x, path, ploidy = 1, contig = "mt")
  query <- bcftools("query", "-f", "'%POS\\t%REF\\t%ALT[\\t%GT]\\n'", path)
  expect_identical(query$status, 0L, label = paste(query$lines, collapse = "\n"))
  expect_identical(query$lines, c("1\tA\tC,G,T\t0\t1\t2\t3\t0\t0", "4\tA\tC\t0\t0\t1\t1\t.\t.",
    "5\tT\tA\t0\t1\t0\t.\t1\t0", "6\tA\tC\t0\t0\t0\t0\t1\t0"))
})

test_that("a tree sequence's sample is written on a contig of its length, a site at x at floor(x) + 1", {
  # Positions in units of the sequence: whole ones are their own sites
  # (7 and 13 go to 8 and 14, as 7 / L x L would not: it rounds below 7),
  # the last site of the sequence to L; crowded ones moved as on a locus.
  L <- 1e5
  h <- matrix(c(1L, 0L), 2L, 6L)
  sample <- tindrel:::new_sample(h, c(0, 7, 13, 13.5, 500.25, L - 0.5), sequence_length = L)
  lines <- vcf_lines(sample)
  expect_identical(lines[3], "##contig=<ID=1,length=100000>")
  expect_identical(vcf_records(lines)[, 2], c("1", "8", "14", "15", "501", "100000"))
  # A `sequence_length` of its own scales the positions to it.
  expect_identical(vcf_records(vcf_lines(sample, sequence_length = 1e6))[, 2],
    c("1", "71", "131", "136", "5003", "999996"))
  # A simulated one, as bcftools reads it: its sites (none of one
  # position here) at floor(x) + 1, within the contig.
  set.seed(12)
  x <- simulate_genealogy(8, 1000, recombination_rate = 1e-5, sequence_length = 3000)
  mutated <- simulate_mutations(x, rate = 2e-6)
  expect_gt(length(mutated$positions), 10)
  expect_false(anyDuplicated(floor(mutated$positions)) > 0)
  positions <- as.integer(vcf_records(vcf_lines(mutated))[, 2])
  expect_identical(positions, as.integer(floor(mutated$positions) + 1))
  expect_true(positions[1] >= 1L && max(positions) <= 3000L)
  skip_if(!nzchar(Sys.which("bcftools")), "bcftools is not installed")
  path <- withr::local_tempfile(fileext = ".vcf.gz")
  write_vcf(mutated, path, contig = "chr2")
  view <- bcftools("view", path)
  expect_identical(view$status, 0L, label = paste(view$lines, collapse = "\n"))
  expect_false(any(grepl("warn|error", view$lines, ignore.case = TRUE)))
  expect_true("##contig=<ID=chr2,length=3000>" %in% view$lines)
  query <- bcftools("query", "-f", "'%POS\\n'", path)
  expect_identical(as.integer(query$lines), positions)
})

test_that("write_vcf refuses what it cannot write, saying why", {
  sample <- vcf_sample(c("10", "01", "11", "00"), c(0.2, 0.7))
  bad <- sample
  bad$haplotypes[1, 1] <- 2L
  missing <- negative <- half <- sample
  missing$haplotypes[2, 2] <- NA
  negative$haplotypes[2, 2] <- -1L
  half$haplotypes <- half$haplotypes / 2
  backwards <- vcf_sample(c("10", "01"), c(0.7, 0.2))
  two <- tindrel:::new_samples(list(sample, sample))
  cases <- list(
    list(list(samples = list(sample)), "`samples` must be samples"),
    list(list(samples = two), "must be one sample; these are 2"),
    list(list(samples = bad), "haplotypes of 0 and 1"),
    list(list(samples = missing), "haplotypes of 0 and 1"),
    list(list(samples = negative), "haplotypes of 0 and 1"),
    list(list(samples = half), "haplotypes of 0 and 1"),
    list(list(samples = backwards), "positions that decrease at site 2"),
    list(list(samples = vcf_sample(character(), numeric())), "at least one sequence"),
    list(list(samples = sample, sequence_length = NULL), "`sequence_length` must be given"),
    list(list(sequence_length = 1), "at least the number of sites, 2, .* it is 1"),
    list(list(sequence_length = 0), "`sequence_length` must be a whole number of at least 1"),
    list(list(sequence_length = 10.5), "`sequence_length` must be a whole number"),
    list(list(sequence_length = "10"), "`sequence_length` must be a whole number"),
    list(list(ploidy = 0), "`ploidy` must be a whole number of at least 1"),
    list(list(ploidy = 3), "4, must be a multiple of `ploidy`, 3"),
    list(list(ploidy = NA), "`ploidy` must be a whole number"),
    list(list(individuals = c("a", "b", "c")), "name the 2 individuals .* it has 3 names"),
    list(list(individuals = c("a", "a")), "\"a\" is there twice"),
    list(list(individuals = c("a b", "c")), "without white space"),
    list(list(individuals = c("a", NA)), "without white space"),
    list(list(individuals = 1:2), "without white space"),
    list(list(contig = "chr 1"), "`contig` must be one string"),
    list(list(contig = "a,b"), "`contig` must be one string"),
    list(list(contig = c("1", "2")), "`contig` must be one string"),
    list(list(contig = ""), "`contig` must be one string"),
    list(list(contig = 1.5), "`contig` must be one string"),
    list(list(file = NA_character_), "`file` must be a file name"),
    list(list(file = 3), "`file` must be a file name"),
    list(list(samples = unclass(alignment("ac", "gt"))[1:2]), "`samples` must be"),
    list(list(samples = ape::as.list.DNAbin(alignment("ac", "gt"))), "a list of sequences"),
    list(list(samples = alignment("acgt", "tgca"), sequence_length = 3),
      "the number of columns of the alignment, 4; it is 3")
  )
  path <- withr::local_tempfile(fileext = ".vcf")
  for (case in cases) {
    call <- list(samples = sample, file = path, sequence_length = 10)
    call[names(case[[1]])] <- case[[1]]
    expect_error(do.call(write_vcf, call), case[[2]], class = "tindrel_error_argument",
      label = deparse(case[[1]])[1])
  }
  expect_false(file.exists(path))
  expect_error(write_vcf(sample, file.path(tempdir(), "no-such-dir", "x.vcf"),
    sequence_length = 10), "could not be written", class = "tindrel_error_file")
})
