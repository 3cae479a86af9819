# Samples in the Variant Call Format (VCF 4.2), which bcftools, PLINK,
# GATK and most tools of population genetics read: one record per site,
# the sequences as phased genotypes of individuals.

#' Write a sample in the Variant Call Format
#'
#' Writes one sample of sequences as a VCF 4.2 file that bcftools and the
#' other readers of the format take: a header with the lines
#' `##fileformat`, `##source`, `##contig` (with its length), `##FILTER`
#' and `##FORMAT=<ID=GT,...>` and the line of column names, then one record
#' per site, `CHROM POS ID REF ALT QUAL FILTER INFO FORMAT` and a genotype
#' per individual, with `.` for the ID, QUAL and INFO and `PASS` as the
#' filter. A file name that ends in `.gz` is written compressed with gzip.
#' A file that exists is written over, as [write_ms()] does.
#'
#' @section Individuals and genotypes:
#' The sequences, in the order of the rows of the sample's haplotypes (or
#' of the alignment), make the individuals: `ploidy` consecutive sequences
#' each, the first individual the first `ploidy` sequences, and so on, so
#' the number of sequences must be a multiple of `ploidy`. Genotypes are
#' phased, their alleles in the order of the sequences and separated by
#' `|` (`0|1`), or a single allele for `ploidy = 1`. Individuals are named
#' by `individuals`, or else `ind0`, `ind1`, ... in their order.
#'
#' @section Infinite-sites samples:
#' For a sample of simulate_mutations() or [read_ms()], REF is `0`, the
#' ancestral allele, and ALT is `1`, the derived one, at every site, so the
#' alleles of a site's genotypes add up to its derived count. A site's
#' position in (0, 1) on the locus, `x`, is written as the whole position
#' `floor(x * L) + 1` from 1 to `L`, `L` being the sequence length, which
#' is also the contig's length. The positions of a VCF file increase
#' strictly, so where sites crowd some are moved: a site whose position
#' would not be after the one before it is moved to the next position
#' after that one (for instance three sites on 129 go to 129, 130 and
#' 131); and sites that this would move past `L` are moved back, the last
#' to `L` and each other one to the position before the next. Sites thus
#' keep their order, and where they do not crowd, their positions by the
#' rule. A sample with more sites than `L` positions cannot be written,
#' and stops with an error of class `"tindrel_error_argument"`.
#'
#' tindrel's samples of one locus have positions in (0, 1) without a length
#' in bases, so `sequence_length` must be given for them. A sample of a
#' tree sequence (simulate_mutations() on one) has its positions in units
#' of its sequence, `x` in `[0, L)`, and its length `L` as its field
#' `sequence_length`, the contig's length by default: a site at `x` (of
#' site `floor(x)`, counted from 0) is written at `floor(x) + 1`, from 1 to
#' `L`, crowded sites moved as above. A `sequence_length` other than the
#' sample's scales its positions, `x / L` on the locus, to that length.
#'
#' @section Alignments:
#' For an alignment, an [ape::DNAbin] matrix of sequences (one row per
#' sequence), a column is a site and its position is its number, from 1
#' to the number of columns, which is the sequence length by default. Only
#' the variable columns are written: those with at least two of the bases
#' A, C, G and T. REF is the column's most common base and ALT the other
#' bases present, comma-separated, from the most common (ties go in the
#' order A, C, G, T); a genotype's alleles number REF `0` and
#' the ALT bases `1`, `2`, `3`. Other characters (`N`, `?`, gaps and
#' ambiguity codes) are written as missing alleles, `.`.
#'
#' @param samples One sample: a `tindrel_sample` (or a `tindrel_samples`
#'   list of one) from simulate_mutations() or [read_ms()], or an aligned
#'   [ape::DNAbin] matrix. A list of several samples is refused: write
#'   each to its own file (`samples[[i]]`).
#' @param file A file name (ending in `.gz` for a compressed file), or a
#'   connection open for writing or not yet open.
#' @param ploidy The number of sequences of an individual, a whole number
#'   from 1.
#' @param contig The name of the contig (the CHROM of every record), one
#'   string without white space, commas, angle brackets or `=`, or a whole
#'   number.
#' @param sequence_length The length of the contig in bases, a whole
#'   number: at least the number of sites of an infinite-sites sample,
#'   which must be given for a sample of one locus (a sample of a tree
#'   sequence has its own, the default); at least the number of columns of
#'   an alignment, which it is by default.
#' @param individuals The names of the individuals: distinct strings
#'   without white space, one per `ploidy` sequences; `ind0`, `ind1`, ...
#'   by default.
#' @return `file`, invisibly.
#' @seealso [write_ms()] for ms's format.
#' @export
#' @examples
#' path <- tempfile(fileext = ".ms")
#' writeLines(c(
#'   "ms 4 1 -t 2", "1 2 3", "",
#'   "//", "segsites: 3", "positions: 0.1284 0.1285 0.9953",
#'   "110", "100", "011", "000"
#' ), path)
#' sample <- read_ms(path)
#'
#' # Two diploid individuals on a contig of 1000 bases: the second site
#' # falls on the first one's position, 129, and moves to 130.
#' vcf <- tempfile(fileext = ".vcf")
#' write_vcf(sample, vcf, sequence_length = 1000)
#' cat(readLines(vcf), sep = "\n")
#'
#' # An alignment, with its variable columns.
#' data(woodmouse, package = "ape")
#' write_vcf(woodmouse[1:14, ], vcf, ploidy = 1)
#' cat(head(readLines(vcf), 8), sep = "\n")
write_vcf <- function(samples, file, ploidy = 2, contig = "1", sequence_length = NULL,
                      individuals = NULL) {
  call <- sys.call()
  check_output(file, call)
  ploidy <- check_whole(ploidy, "ploidy", 1, call = call)
  contig <- vcf_contig(contig, call)
  sites <- if (inherits(samples, "DNAbin")) {
    alignment_sites(samples, sequence_length, call)
  } else {
    infinite_sites(samples, sequence_length, call)
  }
  n <- sites$n
  if (n == 0L) abort("`samples` must have at least one sequence.", "argument", call = call)
  if (n %% ploidy != 0L) {
    abort(sprintf(paste(
      "The number of sequences, %d, must be a multiple of `ploidy`, %d: each individual has",
      "`ploidy` consecutive sequences."
    ), n, ploidy), "argument", call = call)
  }
  individuals <- vcf_individuals(individuals, n %/% ploidy, call)
  header <- c(
    "##fileformat=VCFv4.2",
    paste0("##source=tindrel ", getNamespaceVersion("tindrel")),
    sprintf("##contig=<ID=%s,length=%.0f>", contig, sites$length),
    "##FILTER=<ID=PASS,Description=\"All filters passed\">",
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
    paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", individuals),
      collapse = "\t")
  )
  write_records(header, sites, contig, ploidy, file, call)
  invisible(file)
}

# The sites of an infinite-sites sample: the alleles as the bytes of
# their digits (a row per sequence, a column per site), the whole
# positions, REF and ALT.
infinite_sites <- function(samples, sequence_length, call) {
  list_of <- as_sample_list(samples, call)
  if (length(list_of) > 1L) {
    abort(sprintf(paste(
      "`samples` must be one sample; these are %d. Write each to its own file, as",
      "`write_vcf(samples[[i]], ...)`."
    ), length(list_of)), "argument", call = call)
  }
  s <- list_of[[1]]
  h <- .subset2(s, "haplotypes")
  x <- .subset2(s, "positions")
  bases <- x
  unit <- sample_length(s)
  if (is.numeric(x)) x <- x / unit # a sequence's sample: in units of its length
  ok <- inherits(s, "tindrel_sample") && is.matrix(h) && is.numeric(h) && is.numeric(x) &&
    length(x) == ncol(h)
  # The alleles as bytes; as.raw() warns of NA and of numbers below 0, and
  # whole numbers up to 1 are then 0 and 1.
  bytes <- if (ok) tryCatch(as.raw(h), warning = function(w) NULL)
  if (ok && length(h)) {
    ok <- !is.null(bytes) && max(h) <= 1 && (is.integer(h) || all(h == trunc(h)))
  }
  if (!ok) {
    abort(paste(
      "`samples` must be a sample of haplotypes of 0 and 1 with one position per site, or an",
      "alignment (a DNAbin matrix)."
    ), "argument", call = call)
  }
  problem <- position_problem(x)
  if (!is.null(problem)) {
    abort(sprintf("`samples` must have positions in [0, 1] that do not decrease; it has %s.",
      problem), "argument", call = call)
  }
  count <- ncol(h)
  # The sample's own length in bases, where it has one: the field
  # `sequence_length` of a sample of a sequence longer than one locus
  # (its positions still fractions of it); samples of one locus have none.
  if (is.null(sequence_length)) sequence_length <- .subset2(s, "sequence_length")
  if (is.null(sequence_length)) {
    abort(sprintf(paste(
      "`sequence_length` must be given: the sample's positions are in (0, 1) on one locus, and",
      "the VCF file needs whole positions on a contig of a length in bases (at least its %d",
      "site%s)."
    ), count, if (count == 1L) "" else "s"), "argument", call = call)
  }
  length <- check_whole(sequence_length, "sequence_length", 1, call = call)
  if (count > length) {
    abort(sprintf(paste(
      "`sequence_length` must be at least the number of sites, %d, for each site to have a",
      "position of its own; it is %d."
    ), count, length), "argument", call = call)
  }
  # On a contig of the sample's own length, a site at position x of the
  # sequence (in [j, j + 1) for site j) is site j + 1, from x itself (x / L
  # x L may round below a whole x).
  list(
    n = nrow(h), length = length,
    position = vcf_positions(if (unit == length) bases else x * length, length),
    alleles = structure(bytes | as.raw(48L), dim = dim(h)), ref = "0", alt = "1"
  )
}

# Whole positions from 1 to `length` for positions `x` in [0, length] in
# their order: floor(x) + 1, each site after the one before it (moved up to
# the next position), and those that this moves past `length` moved back,
# the last to `length`, each other one before the next.
vcf_positions <- function(x, length) {
  count <- length(x)
  if (!count) return(integer())
  at <- pmin(floor(x) + 1, length)
  index <- seq_len(count)
  # The next position up: at[i] at least at[i - 1] + 1, as cummax of
  # at - i gives it; then at most length - (count - i).
  at <- cummax(at - index) + index
  as.integer(pmin(at, length - count + index))
}

# The variable sites of an alignment (a DNAbin matrix): the alleles as
# the bytes "0" to "3" (REF, then ALT by their order) or "." for what is
# not a base (as infinite_sites() orders them), the positions, REF and
# ALT.
alignment_sites <- function(x, sequence_length, call) {
  if (!is.matrix(x) || !is.raw(x)) {
    abort(sprintf(paste(
      "`samples` must be an alignment, a DNAbin matrix of one row per sequence, not %s; align",
      "the sequences, or make them a matrix with as.matrix()."
    ), if (is.list(x)) "a list of sequences" else describe_value(unclass(x))), "argument",
    call = call)
  }
  columns <- ncol(x)
  length <- if (is.null(sequence_length)) max(columns, 1L) else
    check_whole(sequence_length, "sequence_length", 1, call = call)
  if (columns > length) {
    abort(sprintf(paste(
      "`sequence_length` must be at least the number of columns of the alignment, %d; it is %d."
    ), columns, length), "argument", call = call)
  }
  # ape's bytes of the bases A, C, G and T as 1 to 4; any other 0.
  code <- integer(256L)
  code[c(0x88, 0x28, 0x48, 0x18) + 1L] <- 1:4
  base <- code[as.integer(x) + 1L]
  dim(base) <- dim(x)
  counts <- vapply(1:4, function(b) colSums(base == b), numeric(columns))
  dim(counts) <- c(columns, 4L)
  variable <- which(rowSums(counts > 0) >= 2L)
  base <- base[, variable, drop = FALSE]
  counts <- counts[variable, , drop = FALSE]
  m <- length(variable)
  # Each site's bases from the most common (ties in the order A, C, G, T),
  # a column per site, and each base's allele number in that order.
  site <- rep(seq_len(m), each = 4L)
  ranked <- order(rep(seq_len(m), 4L), -counts, rep(1:4, each = m))
  ranked <- matrix((ranked - 1L) %/% max(m, 1L) + 1L, nrow = 4L)
  allele <- matrix(0L, 4L, m)
  allele[cbind(as.vector(ranked), site)] <- rep(0:3, m)
  # The bases present come first: ALT is the second to the last of them.
  present <- colSums(matrix(counts[cbind(site, as.vector(ranked))] > 0, nrow = 4L))
  bases <- matrix(c("A", "C", "G", "T")[ranked], nrow = 4L)
  ref <- bases[1L, ]
  alt <- bases[2L, ]
  alt[present >= 3L] <- paste0(alt, ",", bases[3L, ])[present >= 3L]
  alt[present == 4L] <- paste0(alt, ",", bases[4L, ])[present == 4L]
  # The byte of each allele: "0" + its number, or "." for no base.
  alleles <- 48L + allele[cbind(pmax(as.vector(base), 1L), rep(seq_len(m), each = nrow(x)))]
  alleles[base == 0L] <- 46L
  alleles <- structure(as.raw(alleles), dim = c(nrow(x), m))
  list(n = nrow(x), length = length, position = variable, alleles = alleles, ref = ref,
    alt = alt)
}

vcf_contig <- function(contig, call) {
  if (is.numeric(contig) && !is.factor(contig) && length(contig) == 1L && is.finite(contig) &&
    contig >= 0 && contig == trunc(contig)) {
    return(sprintf("%.0f", contig))
  }
  if (is.character(contig) && length(contig) == 1L && !is.na(contig) &&
    grepl("^[^[:space:],<>=*][^[:space:],<>=]*$", contig)) {
    return(contig)
  }
  abort(sprintf(paste(
    "`contig` must be one string without white space, commas, angle brackets or \"=\" (and not",
    "beginning with \"*\"), or a whole number, not %s."
  ), describe_value(contig)), "argument", call = call)
}

vcf_individuals <- function(individuals, count, call) {
  if (is.null(individuals)) return(paste0("ind", seq_len(count) - 1L))
  ok <- is.character(individuals) && !anyNA(individuals) &&
    all(grepl("^[^[:space:]]+$", individuals))
  if (!ok) {
    abort(sprintf("`individuals` must be names without white space, not %s.",
      describe_value(individuals)), "argument", call = call)
  }
  if (length(individuals) != count) {
    abort(sprintf(paste(
      "`individuals` must name the %d individual%s (one per `ploidy` sequences); it has %d",
      "name%s."
    ), count, if (count == 1L) "" else "s", length(individuals),
    if (length(individuals) == 1L) "" else "s"), "argument", call = call)
  }
  if (anyDuplicated(individuals)) {
    abort(sprintf("`individuals` must be distinct; \"%s\" is there twice.",
      individuals[anyDuplicated(individuals)]), "argument", call = call)
  }
  individuals
}

# The header, then the records, written as bytes a block of sites at a
# time: a block is a matrix of a column per record, the record's fixed
# fields then its genotypes, each allele's byte followed by "|" within an
# individual, a tab after its last and a newline at the end. The fixed
# fields of a block's records have one length (a block is cut where it
# changes, as it does where the positions gain a digit).
write_records <- function(header, sites, contig, ploidy, file, call) {
  fail <- function(e) {
    abort(sprintf("The VCF file could not be written: %s", conditionMessage(e)), "file",
      call = call)
  }
  # A file name is opened here (with gzip for ".gz"), as is a connection
  # not yet open; either is closed at the end. An open connection is left
  # open.
  opened <- tryCatch({
    if (!inherits(file, "connection")) {
      if (grepl("\\.gz$", file, ignore.case = TRUE)) gzfile(file, "wb") else file(file, "wb")
    } else if (!isOpen(file)) {
      open(file, "wb")
      file
    }
  }, error = fail, warning = fail)
  if (!is.null(opened)) on.exit(close(opened), add = TRUE)
  connection <- if (is.null(opened)) file else opened
  # Connections open in text mode take text.
  binary <- identical(summary(connection)$text, "binary")
  n <- sites$n
  count <- length(sites$position)
  separator <- as.raw(rep(c(rep(124L, ploidy - 1L), 9L), n %/% ploidy))
  separator[n] <- as.raw(10L)
  fixed <- paste0(contig, "\t", sites$position, "\t.\t", sites$ref, "\t", sites$alt,
    "\t.\tPASS\t.\tGT\t")
  widths <- nchar(fixed, "bytes")
  tryCatch({
    writeLines(header, connection)
    if (count) {
      # Blocks of records of one width, of about 2^24 bytes at most.
      width <- 2 * n + max(widths)
      most <- max(1, 2^24 %/% width)
      run <- cumsum(c(TRUE, widths[-1L] != widths[-count]))
      block <- run * (count + 1) + (seq_len(count) - match(run, run)) %/% most
      ends <- c(which(block[-1L] != block[-count]), count)
      starts <- c(1L, ends[-length(ends)] + 1L)
      alleles <- seq(1L, 2L * n, by = 2L)
      for (b in seq_along(starts)) {
        columns <- starts[b]:ends[b]
        prefix <- widths[starts[b]]
        bytes <- raw((prefix + 2 * n) * length(columns))
        dim(bytes) <- c(prefix + 2L * n, length(columns))
        bytes[seq_len(prefix), ] <- charToRaw(paste(fixed[columns], collapse = ""))
        bytes[prefix + alleles, ] <- if (length(columns) == count) sites$alleles else
          sites$alleles[, columns]
        bytes[prefix + alleles + 1L, ] <- separator
        dim(bytes) <- NULL
        if (binary) writeBin(bytes, connection) else cat(rawToChar(bytes), file = connection)
      }
    }
  }, error = fail, warning = fail)
  invisible()
}
