# A sample from its rows of 0 and 1 and its positions.
sample_of <- function(rows, positions, labels = seq_along(rows) - 1L) {
  h <- if (length(positions)) {
    do.call(rbind, lapply(strsplit(rows, ""), as.integer))
  } else {
    matrix(0L, length(rows), 0L)
  }
  rownames(h) <- labels
  tindrel:::new_sample(h, positions)
}

samples_of <- function(...) tindrel:::new_samples(list(...))

ms_text <- function(...) {
  path <- withr::local_tempfile(fileext = ".ms", .local_envir = parent.frame())
  writeLines(c(...), path)
  path
}

written_lines <- function(samples, ...) {
  path <- withr::local_tempfile(fileext = ".ms")
  write_ms(samples, path, ...)
  readLines(path)
}

positions_lines <- function(lines) {
  words <- strsplit(sub("^positions: ", "", lines[startsWith(lines, "positions:")]), " ")
  lapply(words, as.numeric)
}

test_that("write_ms writes ms's layout, a sample without sites as segsites: 0 alone", {
  samples <- samples_of(
    sample_of(c("101", "011", "000"), c(0.125, 0.5, 0.75)),
    sample_of(c("", "", ""), numeric()),
    sample_of(c("1", "0", "0"), 0.3)
  )
  expect_identical(written_lines(samples), c(
    "tindrel 3 3", "0 0 0",
    "", "//", "segsites: 3", "positions: 0.125 0.5 0.75", "101", "011", "000",
    "", "//", "segsites: 0",
    "", "//", "segsites: 1", "positions: 0.3", "1", "0", "0"
  ))
  path <- withr::local_tempfile()
  expect_identical(withVisible(write_ms(samples, path)), list(value = path, visible = FALSE))
})

test_that("samples come back from a file with their haplotypes and the positions written", {
  near <- c(1e-12, 0.2, 0.2 + 1e-13, 0.5, 0.5 + 3e-9, 1 - 1e-11)
  cases <- list(
    several = samples_of(
      sample_of(c("1010", "0110", "0011", "1111"), c(0.1, 0.25, 0.6180339887, 0.9)),
      sample_of(c("", "", "", ""), numeric()),
      sample_of(c("1", "0", "1", "0"), 0.5)
    ),
    single = sample_of(c("10", "01", "11"), c(0.3, 0.7)),
    single_without_sites = sample_of(c("", ""), numeric()),
    close_together = sample_of(c("101010", "010101", "110011"), near),
    ties = sample_of(c("11", "01"), c(0.4, 0.4))
  )
  for (name in names(cases)) {
    samples <- cases[[name]]
    list_of <- if (inherits(samples, "tindrel_sample")) list(samples) else unclass(samples)
    path <- withr::local_tempfile(fileext = ".ms")
    write_ms(samples, path)
    back <- read_ms(path)
    expect_s3_class(back, "tindrel_samples")
    expect_length(back, length(list_of))
    written <- positions_lines(readLines(path))
    with_sites <- vapply(list_of, function(s) length(s$positions) > 0L, logical(1))
    expect_length(written, sum(with_sites))
    for (k in seq_along(list_of)) {
      sample <- unclass(back)[[k]]
      expected <- list_of[[k]]$haplotypes
      rownames(expected) <- seq_len(nrow(expected))
      expect_identical(sample$haplotypes, expected, label = paste(name, k))
      expect_identical(sample$derived_counts, list_of[[k]]$derived_counts)
      expect_equal(sample$positions, list_of[[k]]$positions, tolerance = 1e-6)
      if (with_sites[k]) {
        expect_identical(sample$positions, written[[cumsum(with_sites)[k]]])
        # The digits keep the order, the ties and (0, 1).
        expect_identical(sign(diff(sample$positions)), sign(diff(list_of[[k]]$positions)))
        expect_true(all(sample$positions > 0 & sample$positions < 1))
      }
    }
  }
})

test_that("positions are written with the fewest digits from 6 that keep them apart", {
  cases <- list(
    list(c(0.123456789, 0.5), "0.123457 0.5"),
    list(c(0.1234561, 0.1234564), "0.1234561 0.1234564"),
    list(c(0.3, 0.3 + 1e-12), "0.3 0.300000000001"),
    list(0.99999999, "0.99999999"),
    list(1.5e-10, "0.00000000015"),
    list(c(0.4, 0.4), "0.4 0.4"),
    list(c(0.1, 0.1 + .Machine$double.eps / 8), NULL)
  )
  for (case in cases) {
    x <- case[[1]]
    rows <- c(paste(rep("1", length(x)), collapse = ""), paste(rep("0", length(x)), collapse = ""))
    line <- written_lines(sample_of(rows, x))[6]
    if (is.null(case[[2]])) {
      # Two doubles one step apart need all 17 digits, which give them back.
      expect_identical(as.numeric(strsplit(sub("^positions: ", "", line), " ")[[1]]), x)
    } else {
      expect_identical(line, paste("positions:", case[[2]]))
    }
  }
})

test_that("write_ms's command and seed lines", {
  sample <- sample_of(c("1", "0"), 0.5)
  samples <- samples_of(sample, sample, sample)
  with_attributes <- function(x, ...) {
    attributes(x) <- c(attributes(x), list(...))
    x
  }
  simulated <- function(rate, ...) {
    settings <- if (is.null(list(...)$history)) {
      tindrel:::check_settings(model = "coalescent", n = 2, ...)
    } else {
      list(model = "coalescent", n = 2, history = list(...)$history)
    }
    with_attributes(samples, simulation = settings, rate = rate)
  }
  cases <- list(
    list(samples, list(), "tindrel 2 3", "0 0 0"),
    list(sample, list(), "tindrel 2 1", "0 0 0"),
    list(samples, list(command = "ms 2 3 -t 1", seeds = c(1, 22, 333)), "ms 2 3 -t 1", "1 22 333"),
    list(with_attributes(samples, command = "scrm 2 3 -t 1", seeds = 2774407118), list(),
      "scrm 2 3 -t 1", "2774407118"),
    list(simulated(0.0025, size_before = 1000, size_after = 100, change_time = 500), list(),
      "ms 2 3 -t 5 -eN 0.25 0.1", "0 0 0"),
    list(simulated(0.001, size_before = 500, size_after = 500, change_time = 0), list(),
      "ms 2 3 -t 1", "0 0 0"),
    list(simulated(0.001, size_before = 500, size_after = 2000, change_time = 0), list(),
      "ms 2 3 -t 4", "0 0 0"),
    list(simulated(0.01, history = population_history(c(100, 50, 400), c(0, 20, 60), c(0.01, 0, 0))),
      list(), "ms 2 3 -t 2 -G 2 -eN 0.1 0.5 -eN 0.3 4", "0 0 0"),
    list(simulated(0.01, history = population_history(c(100, 200), c(0, 50), c(0, 0.02))),
      list(), "ms 2 3 -t 2 -eN 0.25 2 -eG 0.25 4", "0 0 0"),
    # The Wright-Fisher model has no ms command, nor has a scenario without its rate.
    list(with_attributes(simulated(0.001, size_before = 500, size_after = 500, change_time = 0), simulation = list(model = "wright_fisher",
      n = 2, size_before = 500, size_after = 500, change_time = 0)), list(), "tindrel 2 3", "0 0 0"),
    list(with_attributes(samples, simulation = tindrel:::check_settings("coalescent", 2, 9, 9, 0)),
      list(), "tindrel 2 3", "0 0 0")
  )
  for (case in cases) {
    lines <- do.call(written_lines, c(list(case[[1]]), case[[2]]))
    expect_identical(lines[1:2], c(case[[3]], case[[4]]))
  }
})

test_that("scrm's output is read, and written again as scrm wrote it", {
  skip_if(Sys.which("scrm") == "")
  path <- withr::local_tempfile(fileext = ".ms")
  system2("scrm", c("10 50 -t 5 -seed 1 2 3"), stdout = path)
  text <- sub(" +$", "", readLines(path))
  samples <- read_ms(path)
  expect_length(samples, 50L)
  expect_identical(attr(samples, "command"), "scrm 10 50 -t 5 -seed 1 2 3")
  expect_identical(attr(samples, "seeds"), as.numeric(text[2]))
  list_of <- unclass(samples)
  segsites <- as.integer(sub("segsites: ", "", text[startsWith(text, "segsites:")]))
  expect_identical(vapply(list_of, function(s) ncol(s$haplotypes), integer(1)), segsites)
  expect_true(all(vapply(list_of, function(s) identical(rownames(s$haplotypes),
    as.character(1:10)), logical(1))))
  expect_identical(unlist(lapply(list_of, `[[`, "positions")), unlist(positions_lines(text)))
  rows <- unlist(lapply(list_of, function(s) if (ncol(s$haplotypes)) tindrel:::haplotype_text(s$haplotypes)))
  expect_identical(rows, text[grepl("^[01]+$", text)])
  # scrm writes six significant digits, as tindrel does where they are enough.
  expect_identical(written_lines(samples), text)
})

test_that("scrm's genealogies are read where each replicate has one, and are the sites' genealogies", {
  skip_if(Sys.which("scrm") == "")
  path <- withr::local_tempfile(fileext = ".ms")
  system2("scrm", c("10 50 -t 5 -T -seed 1 2 3"), stdout = path)
  samples <- unclass(read_ms(path))
  expect_length(samples, 50L)
  expect_true(all(vapply(samples, function(s) inherits(s$genealogy, "phylo") &&
    setequal(s$genealogy$tip.label, as.character(1:10)), logical(1))))
  # Without recombination every site's derived sequences make a clade.
  clades <- unlist(lapply(samples, function(s) {
    vapply(which(s$derived_counts > 1L), function(j) {
      ape::is.monophyletic(s$genealogy, rownames(s$haplotypes)[s$haplotypes[, j] == 1L])
    }, logical(1))
  }))
  expect_gt(length(clades), 50L)
  expect_true(all(clades))
  # Under recombination a replicate has several genealogies: they are read
  # as its tree sequence, its positions in units of the sequence.
  system2("scrm", c("10 20 -t 5 -r 5 1000 -T -L -seed 4 5 6"), stdout = path)
  samples <- read_ms(path)
  expect_length(samples, 20L)
  expect_true(all(vapply(unclass(samples), function(s) {
    inherits(s$genealogy, "tindrel_tree_sequence") && s$sequence_length == 1000
  }, logical(1))))
  expect_true(all(vapply(unclass(samples), function(s) nrow(s$haplotypes) == 10L, logical(1))))
})

test_that("ms's extras are passed over: trailing spaces, blank lines, prob: lines, [length] prefixes", {
  samples <- read_ms(test_path("fixtures", "ms-extras.ms"))
  expect_identical(attr(samples, "command"), "ms 4 3 -t 3 -r 0.0 100 -T")
  expect_identical(attr(samples, "seeds"), c(4312, 1827, 93))
  list_of <- unclass(samples)
  expect_identical(list_of[[1]]$haplotypes,
    matrix(c(1L, 1L, 0L, 0L, 1L, 1L, 0L, 0L, 0L, 0L, 1L, 1L), 4, dimnames = list(as.character(1:4), NULL)))
  # ms's four decimals may tie.
  expect_identical(list_of[[1]]$positions, c(0.12, 0.5, 0.5))
  expect_identical(dim(list_of[[2]]$haplotypes), c(4L, 0L))
  expect_identical(list_of[[3]]$derived_counts, 2L)
  expect_identical(ape::write.tree(list_of[[2]]$genealogy), "(((1:0.1,3:0.1):0.2,2:0.3):0.6,4:0.9);")
  expect_identical(ape::write.tree(list_of[[3]]$genealogy), "((4:0.2,3:0.2):0.1,(2:0.15,1:0.15):0.15);")
  # Written again: the command and seeds stay, the extras go.
  lines <- written_lines(samples)
  expect_identical(lines[1:2], c("ms 4 3 -t 3 -r 0.0 100 -T", "4312 1827 93"))
  expect_identical(lines[-(1:2)], c("", "//", "segsites: 3", "positions: 0.12 0.5 0.5",
    "110", "110", "001", "001", "", "//", "segsites: 0", "", "//", "segsites: 1",
    "positions: 0.9999", "0", "0", "1", "1"))
})

test_that("a replicate without sites takes n from the command, or from the other replicates", {
  cases <- list(
    list(c("ms 3 2 -t 1", "1 2 3", "", "//", "segsites: 0", "", "//", "segsites: 1",
      "positions: 0.5", "1", "0", "1"), c(3L, 3L)),
    list(c("some-tool -n 3", "", "//", "segsites: 0", "//", "segsites: 1", "positions: 0.5",
      "1", "0", "1"), c(3L, 3L)),
    list(c("some-tool", "//", "segsites: 0"), 0L)
  )
  for (case in cases) {
    samples <- read_ms(ms_text(case[[1]]))
    expect_identical(vapply(unclass(samples), function(s) nrow(s$haplotypes), integer(1)), case[[2]])
  }
  expect_null(attr(read_ms(ms_text(cases[[3]][[1]])), "seeds"))
})

test_that("a file that is not ms's format, or disagrees with itself, is refused with the line", {
  header <- c("ms 3 1 -t 1", "1 2 3", "")
  good <- c("//", "segsites: 2", "positions: 0.1 0.2", "10", "01", "11")
  cases <- list(
    list(character(), "no line \"//\""),
    list(c("just", "some text"), "no line \"//\""),
    list(good, "no command line"),
    list(c(header, "//", "positions: 0.1", "1", "0", "1"), "replicate 1 has no \"segsites:\" line"),
    list(c(header, "//", "segsites: two"), "line 5 \\(replicate 1\\) does not give a whole number"),
    list(c(header, good[1:2], "positions: 0.1", good[4:6]), "line 6 .* gives 1 positions for 2"),
    list(c(header, good[1:2], "positions: 0.1 x", good[4:6]), "line 6 .* not a number in \\[0, 1\\]"),
    list(c(header, good[1:2], "positions: 0.3 0.2", good[4:6]), "line 6 .* positions that decrease"),
    list(c(header, good[1:2], good[4:6]), "line 5 .* sites without a \"positions:\" line"),
    list(c(header, good[1:4], "011", good[6]), "line 8 .* has 3 states for 2 segregating sites"),
    list(c(header, good[1:4], "02", good[6]), "line 8 .* states other than 0 and 1"),
    list(c(header, good[1:4], "0a", good[6]), "line 8 .* is \"0a\""),
    list(c(header, good[1:5]), "replicate 1 has 2 sequences; the command says 3 .*cut short"),
    list(c("tool", good, "//", good[2:5]), "replicate 2 has 2 sequences; replicate 1 says 3"),
    list(c(header, good, "something else"), "line 10 .* is \"something else\""),
    list(c(header, "//", "segsites: 1", "segsites: 1"), "line 6 .* second \"segsites:\" line"),
    list(c(header, "//", "01", good[2:6]), "line 5 .* comes before its \"segsites:\" line"),
    list(c(header, "//", "(1:1,2:1,3:1", good[2:6]), "line 5 .* genealogy that ape cannot read"),
    list(c("ms 4 1", "//", "((1:1,2:1):1,3:2);", good[2:6]), "genealogy of 3 sequences; its command says 4")
  )
  for (case in cases) {
    path <- ms_text(case[[1]])
    expect_error(read_ms(path), case[[2]], class = "tindrel_error_file")
  }
  expect_error(read_ms(file.path(tempdir(), "no-such-file.ms")), "does not exist",
    class = "tindrel_error_file")
  expect_error(read_ms(c("a", "b")), "`file` must be a file name", class = "tindrel_error_argument")
})

test_that("write_ms refuses what it cannot write", {
  sample <- sample_of(c("1", "0"), 0.5)
  bad <- sample
  bad$haplotypes[1, 1] <- 2L
  cases <- list(
    list(list(sample), "`samples` must be samples", "argument"),
    list(tindrel:::new_samples(list()), "not an empty list", "argument"),
    list(samples_of(sample, bad), "sample 2 is not", "argument"),
    list(samples_of(sample, sample_of(c("1", "0", "0"), 0.5)), "sample 1 has 2, sample 2 has 3",
      "argument")
  )
  path <- withr::local_tempfile()
  for (case in cases) {
    expect_error(write_ms(case[[1]], path), case[[2]], class = paste0("tindrel_error_", case[[3]]))
  }
  arguments <- list(
    list(file = NA_character_, "`file` must be"),
    list(command = c("a", "b"), "`command` must be one line"),
    list(command = "a\nb", "`command` must be one line"),
    list(seeds = -1, "`seeds` must be whole numbers"),
    list(seeds = 1.5, "`seeds` must be whole numbers")
  )
  for (case in arguments) {
    call <- utils::modifyList(list(samples = sample, file = path), case[1])
    expect_error(do.call(write_ms, call), case[[2]], class = "tindrel_error_argument")
  }
  expect_error(write_ms(sample, file.path(tempdir(), "no-such-dir", "x.ms")),
    "could not be written", class = "tindrel_error_file")
})

# read_ms() as a condition: the samples, or the error, with any warning
# caught first (a warning is a failure of its own).
read_outcome <- function(path) {
  tryCatch(read_ms(path), warning = function(w) w, error = function(e) e)
}

test_that("a file cut anywhere is refused as a file error, or read whole where the cut lost nothing", {
  # scrm's output (scrm 5 12 -t 1.5 -T): genealogies, replicates with 0, 1 and 11 sites.
  bytes <- readBin(test_path("fixtures", "scrm-trees.ms"), "raw", 1e5)
  whole <- read_ms(test_path("fixtures", "scrm-trees.ms"))
  expect_length(whole, 12L)
  newlines <- which(bytes == as.raw(10L))
  # Every offset near a line's end, and every 5th byte between.
  offsets <- sort(unique(c(seq(1L, length(bytes) - 1L, by = 5L), newlines - 1L, newlines,
    newlines + 1L)))
  offsets <- offsets[offsets >= 1L & offsets < length(bytes)]
  cut_at <- function(content, k, ext) {
    path <- withr::local_tempfile(fileext = ext, .local_envir = parent.frame())
    writeBin(content[seq_len(k)], path)
    path
  }
  kept <- 0L
  for (k in offsets) {
    outcome <- read_outcome(cut_at(bytes, k, ".ms"))
    if (inherits(outcome, "tindrel_samples")) {
      # Only the last line's newline, or the trailing blank line, is gone.
      expect_identical(outcome, whole, label = sprintf("the file cut at byte %d", k))
      kept <- kept + 1L
    } else {
      expect_s3_class(outcome, "tindrel_error_file")
    }
  }
  expect_lte(kept, 3L)
  # A cut between replicates says how many it found.
  before_fifth <- newlines[which(bytes[newlines + 1L] == charToRaw("/"))[5]]
  expect_error(read_ms(cut_at(bytes, before_fifth, ".ms")),
    "holds 4 replicates where its command line \"scrm 5 12 .*\" announces 12 \\(is the file cut short",
    class = "tindrel_error_file")
  # The same file compressed, cut anywhere in its compressed bytes.
  gz <- withr::local_tempfile(fileext = ".ms.gz")
  connection <- gzfile(gz, "wb")
  writeBin(bytes, connection)
  close(connection)
  packed <- readBin(gz, "raw", 1e5)
  expect_identical(read_ms(gz), whole)
  for (k in seq(20L, length(packed) - 1L, by = 3L)) {
    outcome <- read_outcome(cut_at(packed, k, ".ms.gz"))
    if (inherits(outcome, "tindrel_samples")) {
      expect_identical(outcome, whole, label = sprintf("the compressed file cut at byte %d", k))
    } else {
      expect_s3_class(outcome, "tindrel_error_file")
    }
  }
})

test_that("a command's counts are checked: sequences from 1 to 10^7, no fewer replicates than it announces", {
  body <- c("", "//", "segsites: 1", "positions: 0.5", "1", "0")
  cases <- list(
    list(c("ms 0 1 -t 1", "1 2 3", "", "//", "segsites: 0"), "\"ms 0 1 -t 1\" gives 0 sequences"),
    list(c("ms 2000000000 1 -t 1", "1 2 3", "", "//", "segsites: 0"), "gives 2000000000 sequences"),
    list(c("ms 99999999999 1 -t 1", "1 2 3", body), "gives 99999999999 sequences"),
    list(c("ms 2 3 -t 1", "1 2 3", body, body), "holds 2 replicates where .* announces 3"),
    list(c("ms 2 99999999999 -t 1", "1 2 3", body), "holds 1 replicate where .* announces 99999999999"),
    list(c("tool", "//", "segsites: 2", "positions: 0.1 0.2"), "replicate 1 has 2 segregating sites and no sequences")
  )
  for (case in cases) {
    outcome <- read_outcome(ms_text(case[[1]]))
    expect_s3_class(outcome, "tindrel_error_file")
    expect_match(conditionMessage(outcome), case[[2]])
  }
  # More replicates than announced, or a third word that is not a count, are read.
  expect_length(read_ms(ms_text(c("ms 2 1 -t 1", "1 2 3", body, body))), 2L)
  expect_length(read_ms(ms_text(c("ms 2 x -t 1", "1 2 3", body))), 1L)
  expect_identical(nrow(read_ms(ms_text(c("ms 10000000 1", "//", "segsites: 0")))[[1]]$haplotypes),
    10000000L)
})

test_that("positions are read however spaced, and a line of more than 10^6 characters whole", {
  spaced <- read_ms(ms_text("ms 2 1", "//", "segsites: 3", "positions:\t0.1  0.25 \t 0.5",
    "101", "011"))
  expect_identical(spaced[[1]]$positions, c(0.1, 0.25, 0.5))
  expect_error(read_ms(ms_text("ms 2 1", "//", "segsites: 2", "positions: 0.1 NA", "10", "01")),
    "line 4 .* not a number in \\[0, 1\\]", class = "tindrel_error_file")
  # 150,000 sites: a positions line of 1.35 million characters.
  sites <- 150000L
  positions <- sprintf("%.6f", seq_len(sites) / (sites + 1))
  rows <- c(strrep("10", sites / 2), strrep("01", sites / 2))
  samples <- read_ms(ms_text("ms 2 1", "//", paste("segsites:", sites),
    paste("positions:", paste(positions, collapse = " ")), rows))
  expect_identical(samples[[1]]$positions, as.numeric(positions))
  expect_identical(dim(samples[[1]]$haplotypes), c(2L, sites))
  expect_identical(samples[[1]]$haplotypes[, 1:4], matrix(c(1L, 0L, 0L, 1L, 1L, 0L, 0L, 1L), 2,
    dimnames = list(c("1", "2"), NULL)))
  expect_identical(samples[[1]]$derived_counts, rep(1L, sites))
})

test_that("replicates of different sizes, as their genealogies tell, are read each with its own", {
  samples <- read_ms(ms_text("tool", "//", "((1:1,2:1):1,3:2);", "segsites: 2",
    "positions: 0.1 0.2", "10", "01", "11", "//", "(1:1,2:1);", "segsites: 1", "positions: 0.3",
    "1", "0"))
  expect_identical(lapply(unclass(samples), `[[`, "haplotypes"), list(
    matrix(c(1L, 0L, 1L, 0L, 1L, 1L), 3, dimnames = list(c("1", "2", "3"), NULL)),
    matrix(c(1L, 0L), 2, dimnames = list(c("1", "2"), NULL))))
  expect_identical(lapply(unclass(samples), `[[`, "derived_counts"), list(c(2L, 2L), 1L))
})

test_that("write_ms refuses positions, command lines and seeds that read_ms would not read back", {
  sample <- sample_of(c("10", "01"), c(0.2, 0.6))
  with_positions <- function(p) {
    s <- sample
    s$positions <- p
    s
  }
  with_command <- function(command) structure(samples_of(sample), command = command)
  cases <- list(
    list(with_positions(c(0.2, NaN)), list(), "sample 1 has the position NaN at site 2"),
    list(with_positions(c(NA, 0.5)), list(), "sample 1 has the position NA at site 1"),
    list(with_positions(c(-0.1, 0.5)), list(), "the position -0.1 at site 1"),
    list(with_positions(c(0.5, 1.5)), list(), "the position 1.5 at site 2"),
    list(samples_of(sample, with_positions(c(0.6, 0.2))), list(),
      "sample 2 has positions that decrease at site 2"),
    list(sample, list(command = ""), "`command` must be a command line, neither blank"),
    list(sample, list(command = "   "), "`command` must be a command line"),
    list(sample, list(command = "//"), "beginning with \"//\""),
    list(sample, list(command = "ms 3 1 -t 1"), "gives 3 sequences \\(its second word\\); the samples have 2"),
    list(with_command("scrm 5 1"), list(), "\"scrm 5 1\" gives 5 sequences"),
    list(sample, list(command = "ms 2 4 -t 1"), "announces 4 replicates \\(its third word\\); there is 1 sample")
  )
  path <- withr::local_tempfile()
  for (case in cases) {
    expect_error(do.call(write_ms, c(list(case[[1]], path), case[[2]])), case[[3]],
      class = "tindrel_error_argument")
  }
  # What the checks let through is read back as written.
  write_ms(samples_of(sample, sample), path, command = "ms 2 1 -t 1")
  expect_length(read_ms(path), 2L)
  write_ms(sample, path, command = "some tool -n 2")
  expect_identical(attr(read_ms(path), "command"), "some tool -n 2")
})

test_that("seeds above 2^53 keep their digits from file to file", {
  sample <- sample_of(c("1", "0"), 0.5)
  cases <- list(
    list("18446744073709551615 9007199254740993 7",
      c("18446744073709551615", "9007199254740993", "7")),
    list("9007199254740992 1 2", c(2^53, 1, 2)),
    list("0009007199254740993", "0009007199254740993"),
    list("4312 1827 93", c(4312, 1827, 93))
  )
  for (case in cases) {
    samples <- read_ms(ms_text("ms 2 1", case[[1]], "", "//", "segsites: 1", "positions: 0.5", "1", "0"))
    expect_identical(attr(samples, "seeds"), case[[2]])
    expect_identical(written_lines(samples)[2], case[[1]])
  }
  expect_identical(written_lines(sample, seeds = c("123456789012345678901", "2"))[2],
    "123456789012345678901 2")
  expect_identical(written_lines(sample, seeds = 2^60)[2], "1152921504606846976")
  expect_error(write_ms(sample, withr::local_tempfile(), seeds = c("12", "x")),
    "`seeds` must be whole numbers of at least 0, or strings of their digits",
    class = "tindrel_error_argument")
})

test_that("ms's genealogies are the objects ape::read.tree() makes of them, other Newick goes to ape", {
  as_list <- function(trees) {
    if (inherits(trees, "phylo")) trees <- list(trees)
    trees <- unclass(trees)
    attributes(trees) <- NULL
    trees
  }
  lines <- c("((1:0.1,2:0.1):0.4,(3:0.3,4:0.3):0.2);", "(((1:0.05,3:0.05):0.1,2:0.15):0.5,4:0.65);",
    "(1:1,2:1,3:1e-05);", "((2:1,1:1):2,(3:0.5,(4:0.25,5:0.25):0.25):2.5);")
  expect_identical(tindrel:::ms_trees(lines), as_list(ape::read.tree(text = lines)))
  if (nzchar(Sys.which("scrm"))) {
    path <- withr::local_tempfile(fileext = ".ms")
    system2("scrm", c("30 200 -T -seed 7 8 9"), stdout = path)
    text <- grep("^\\(", readLines(path), value = TRUE)
    expect_identical(tindrel:::ms_trees(text), as_list(ape::read.tree(text = text)))
    # Under recombination: lines with their [length] prefix taken off.
    system2("scrm", c("8 20 -r 3 100 -T -seed 7 8 9"), stdout = path)
    text <- sub("^\\[[0-9]+\\]", "", grep("^\\[", readLines(path), value = TRUE))
    expect_gt(length(text), 20L)
    expect_identical(tindrel:::ms_trees(text), as_list(ape::read.tree(text = text)))
  }
  # Other forms are left to ape, which read_ms() then uses.
  others <- list("((a:1,b:1):1,c:2);", "((1:1,2:1)x:1,3:2);", "((1:1,2:1):1,3:2):0.5;",
    "((1:1,2:1),3:2);", "(1:1);", "(1:1):1,(2:1);", "((1:1,2:1):1,3:2),4:1;", "((1:1,2:1):1,3:x);")
  for (line in others) expect_null(tindrel:::ms_trees(line), label = line)
  samples <- read_ms(ms_text("tool", "//", "((a:1,b:1):1,c:2);", "segsites: 1", "positions: 0.5",
    "1", "0", "0"))
  expect_identical(samples[[1]]$genealogy, ape::read.tree(text = "((a:1,b:1):1,c:2);"))
})

# The local trees of the "[span](newick);" lines, and their spans.
span_lines <- function(lines) {
  lines <- grep("^\\[", lines, value = TRUE)
  list(spans = as.numeric(sub("^\\[([0-9.]+)\\].*", "\\1", lines)),
    trees = lapply(sub("^\\[[^]]*\\]", "", lines), function(l) ape::read.tree(text = l)))
}

# Whether two trees are one: the same tips, clades and branch lengths
# (to the rounding of a file's six digits).
same_tree <- function(a, b) {
  isTRUE(ape::all.equal.phylo(a, b, use.edge.length = FALSE)) &&
    isTRUE(all.equal(ape::cophenetic.phylo(a)[a$tip.label, a$tip.label],
      ape::cophenetic.phylo(b)[a$tip.label, a$tip.label], tolerance = 1e-5))
}

test_that("scrm's trees under recombination are read into tree sequences that give them back", {
  # scrm 5 2 -t 3 -r 2 100 -T -seed 1 2 3
  path <- test_path("fixtures", "scrm-recombination.ms")
  samples <- read_ms(path)
  file <- span_lines(readLines(path))
  owner <- rep(1:2, c(8, 3))
  for (k in 1:2) {
    x <- samples[[k]]$genealogy
    expect_s3_class(x, "tindrel_tree_sequence")
    expect_identical(x$sequence_length, 100)
    expect_identical(x$breaks, c(0, cumsum(file$spans[owner == k])))
    # Its local trees, tips numbered as ms numbers them.
    local <- lapply(local_trees(x), function(t) {
      t$tip.label <- as.character(as.integer(t$tip.label) + 1L)
      t
    })
    expect_length(local, sum(owner == k))
    for (i in seq_along(local)) {
      expect_true(same_tree(local[[i]], file$trees[owner == k][[i]]), label = paste(k, i))
    }
    # Tips first at time 0, then the nodes in order of time; each edge's
    # parent above its child; no two edges of one parent and child meet.
    time <- x$nodes$time
    expect_identical(time[1:5], rep(0, 5))
    expect_false(is.unsorted(time))
    e <- x$edges
    expect_true(all(time[e$parent + 1] > time[e$child + 1]))
    key <- paste(e$parent, e$child)
    expect_false(any(e$left[-1] == e$right[-nrow(e)] & key[-1] == key[-nrow(e)]))
  }
  # A node shared by neighbouring trees is one node: the clade (5, 3, 1)
  # of replicate 1 runs through all its trees, as one edge to each child.
  e <- samples[[1]]$genealogy$edges
  expect_identical(sum(e$child == 0L & e$left == 0 & e$right == 100), 1L)
  # Positions in units of the sequence of the command's -r 2 100.
  expect_equal(samples[[1]]$positions, c(0.594862, 0.602964, 0.8517) * 100)
  expect_identical(samples[[1]]$sequence_length, 100)
  # Mutations can be dropped on them.
  set.seed(1)
  expect_s3_class(simulate_mutations(samples[[1]]$genealogy, 0.01), "tindrel_sample")
})

test_that("write_ms(trees = TRUE) writes ms's genealogy lines, which read_ms() reads back", {
  path <- test_path("fixtures", "scrm-recombination.ms")
  samples <- read_ms(path)
  lines <- written_lines(samples, trees = TRUE)
  expect_identical(lines[1:2], readLines(path)[1:2])
  # Each replicate's [span] lines before its segsites line, the positions
  # back in (0, 1), the same trees.
  original <- readLines(path)
  expect_identical(which(startsWith(lines, "[")), which(startsWith(original, "[")))
  expect_identical(lines[startsWith(lines, "positions:")],
    sub(" $", "", original[startsWith(original, "positions:")]))
  written <- span_lines(lines)
  file <- span_lines(original)
  expect_identical(written$spans, file$spans)
  for (i in seq_along(file$trees)) expect_true(same_tree(written$trees[[i]], file$trees[[i]]))
  # Read back: the same tree sequences, positions and haplotypes.
  copy <- withr::local_tempfile(fileext = ".ms")
  write_ms(samples, copy, trees = TRUE)
  back <- read_ms(copy)
  for (k in 1:2) {
    expect_equal(back[[k]]$genealogy, samples[[k]]$genealogy, tolerance = 1e-6)
    expect_identical(back[[k]]$positions, samples[[k]]$positions)
    expect_identical(back[[k]]$haplotypes, samples[[k]]$haplotypes)
  }
  # Without trees, as before.
  expect_false(any(startsWith(written_lines(samples), "[")))
})

test_that("tree sequence samples are written with -r rho L and their genealogy lines", {
  # A hand-made sequence of 10 sites and 3 tips in two local trees, as
  # simulated with size 1000 and r = 1e-4: rho = 2 x 1000 x 1e-4 x 9.
  x <- structure(list(nodes = data.frame(time = c(0, 0, 0, 400, 800, 1200)),
    edges = data.frame(left = c(0, 0, 4, 4, 4, 0, 0, 4), right = c(4, 4, 10, 10, 10, 4, 4, 10),
      parent = c(3L, 3L, 4L, 4L, 5L, 5L, 5L, 5L), child = c(0L, 1L, 0L, 2L, 1L, 2L, 3L, 4L)),
    breaks = c(0, 4, 10), sequence_length = 10), class = "tindrel_tree_sequence")
  attr(x, "simulation") <- list(model = "coalescent", n = 3L, size_before = 1000L,
    size_after = 1000L, change_time = 0L,
    history = structure(list(sizes = 1000, starts = 0, growth = 0), class = "tindrel_history"),
    sequence = list(length = 10, map = structure(list(positions = c(0, 10), rates = 1e-4),
      class = "tindrel_rate_map"), approximation = "exact"))
  set.seed(2)
  sample <- simulate_mutations(x, 1e-4)
  lines <- written_lines(sample, trees = TRUE)
  # theta = 2 S rate L = 2; rho = 2 S r (L - 1) = 1.8; times in units of 2 S.
  expect_identical(lines[1], "ms 3 1 -t 2 -r 1.8 10 -T")
  expect_identical(lines[4:6], c("//", "[4](3:0.6,(1:0.2,2:0.2):0.4);",
    "[6](2:0.6,(1:0.4,3:0.4):0.2);"))
  expect_identical(positions_lines(lines)[[1]], signif(sample$positions / 10, 6))
  expect_identical(written_lines(sample)[1], "ms 3 1 -t 2 -r 1.8 10")
  back <- read_ms(ms_text(lines))
  expect_equal(back[[1]]$positions, sample$positions, tolerance = 1e-5)
  expect_equal(back[[1]]$genealogy$nodes$time, x$nodes$time / 2000)
})

test_that("single-locus samples are written with their one Newick line", {
  tree <- ape::read.tree(text = "((b:100,a:100):300,c:400);")
  sample <- simulate_mutations(tree, 0.01)
  lines <- written_lines(sample, trees = TRUE)
  # Tips numbered by the haplotypes' rows (b, a, c), times as they are
  # without a scenario.
  expect_identical(lines[5], "((1:100,2:100):300,3:400);")
  expect_true(startsWith(lines[6], "segsites:"))
  samples <- simulate_mutations(simulate_genealogy(4, 500, nsim = 2), 0.001)
  lines <- written_lines(samples, trees = TRUE)
  trees <- lines[startsWith(lines, "(")]
  expect_length(trees, 2L)
  back <- read_ms(ms_text(lines))
  expect_equal(sum(back[[1]]$genealogy$edge.length), sum(samples[[1]]$genealogy$edge.length) / 1000,
    tolerance = 1e-8)
  expect_identical(attr(back, "command"), lines[1])
  expect_match(lines[1], "-T$")
  for (case in list(list(samples = sample_of(c("1", "0"), 0.5), trees = TRUE),
    list(samples = sample, trees = NA), list(samples = sample, trees = "yes"))) {
    expect_error(do.call(write_ms, c(case, file = withr::local_tempfile())),
      "`samples` must have genealogies|`trees` must be TRUE or FALSE",
      class = "tindrel_error_argument")
  }
})

test_that("simulated tree sequences are written as ape writes their local trees, and read back", {
  # Each line is ape::write.tree(digits = 10) of the local tree in ms's
  # units (2 S = 2000 generations) with tips 1 to n; read back, the node
  # times are the simulated ones to the 10 digits written. Unary nodes of a
  # local tree (where the exact model keeps an ancestor of one child) are
  # passed through.
  set.seed(21)
  x <- simulate_genealogy(12, 1000, recombination_rate = 2e-6, sequence_length = 5000, nsim = 3)
  samples <- simulate_mutations(x, 1e-5)
  lines <- written_lines(samples, trees = TRUE)
  spans <- unlist(lapply(seq_along(x), function(k) diff(x[[k]]$breaks)))
  expected <- unlist(lapply(seq_along(x), function(k) {
    vapply(local_trees(x[[k]]), function(t) {
      t$tip.label <- as.character(as.integer(t$tip.label) + 1L)
      t$edge.length <- t$edge.length / 2000
      ape::write.tree(t, digits = 10)
    }, character(1))
  }))
  expect_gt(length(expected), 30L)
  expect_identical(lines[startsWith(lines, "[")], paste0("[", spans, "]", expected))
  copy <- withr::local_tempfile(fileext = ".ms")
  write_ms(samples, copy, trees = TRUE)
  back <- read_ms(copy)
  for (k in seq_along(x)) {
    expect_identical(back[[k]]$genealogy$breaks, x[[k]]$breaks)
    expect_equal(genealogy_stats(back[[k]]$genealogy)$trees, genealogy_stats(x[[k]])$trees)
    read <- local_trees(back[[k]]$genealogy)
    simulated <- local_trees(x[[k]])
    for (i in seq_along(simulated)) {
      expect_equal(sort(read[[i]]$edge.length) * 2000, sort(simulated[[i]]$edge.length),
        tolerance = 1e-9)
    }
  }
})

# ---------------------------------------------------------------------------
# Demes: the ms command of a demography, and -I read into the samples'
# demes.

# The ms command write_ms() gives samples simulated in demography `d`.
demography_command <- function(n, d, nsim = 2, rate = 1e-3) {
  set.seed(1)
  samples <- simulate_mutations(simulate_genealogy(n, demography = d, nsim = nsim), rate)
  written_lines(samples)[1]
}

# The TMRCAs, in generations, of `count` genealogies scrm simulates from
# `command` (its replicates and program replaced, `-T` and seeds added),
# through read_ms(); `scale` = 2 S0 takes ms's units to generations.
scrm_tmrcas <- function(command, count, scale) {
  words <- strsplit(command, " ")[[1]]
  path <- withr::local_tempfile(fileext = ".ms")
  status <- system2("scrm", c(words[2], count, words[-(1:3)], "-T", "-seed", 11, 12, 13),
    stdout = path, stderr = FALSE)
  expect_equal(status, 0L)
  trees <- lapply(read_ms(path), `[[`, "genealogy")
  scale * vapply(trees, function(tree) max(ape::node.depth.edgelength(tree)), numeric(1))
}

test_that("write_ms writes a demography as ms's -I, -m, -n, -g, -en, -eg, -em, -es and -ej", {
  d <- demography(A = 1000, B = population_history(c(2000, 500), c(0, 300), growth = c(0.001, 0)),
    C = 2000, migration = 1e-3) |>
    mass_migration(100, "A", "B", 0.3) |>
    migration_change(200, 0) |>
    deme_split(4000, c("A", "B"), "C")
  # S0 = 1000 (deme A's present size) is ms's 2 N0: times in units of 2000
  # generations, theta = 2 S0 rate = 2, the island's M = 2 S0 m = 2, B's
  # growth alpha = 2 S0 g = 2; the mass migration moves lineages of A to a
  # fourth population with probability 0.3 (-es keeps them with 0.7), then
  # on to B; every rate goes to 0 at generation 200.
  expect_identical(demography_command(c(A = 2, B = 3), d), paste(
    "ms 5 2 -t 2 -I 3 2 3 0 2 -n 2 2 -g 2 2 -n 3 2 -es 0.05 1 0.7 -ej 0.05 4 2",
    "-em 0.1 1 2 0 -em 0.1 1 3 0 -em 0.1 2 1 0 -em 0.1 2 3 0 -em 0.1 3 1 0 -em 0.1 3 2 0",
    "-en 0.15 2 0.5 -ej 2 1 3 -ej 2 2 3"))
  # A matrix other than the island's as -m i j M (row i, column j: a
  # lineage of i moves to j); the demes of the sample first, in the order
  # of n, so that ms numbers the sequences as tindrel numbers the tips; S0
  # is then B's size. A split stops the rates to and from the deme that
  # split (ms's -ej leaves them).
  m <- matrix(c(0, 2e-3, 1e-3, 0), 2, dimnames = list(c("A", "B"), c("A", "B")))
  d2 <- demography(A = 1000, B = 500, C = 4000, migration = cbind(rbind(m, C = 0), C = 0)) |>
    deme_split(1000, "A", "C") |> deme_split(2000, "B", "C")
  expect_identical(demography_command(c(B = 2, A = 1), d2), paste(
    "ms 3 2 -t 1 -I 3 2 1 0 -m 1 2 2 -m 2 1 1 -n 2 2 -n 3 8",
    "-em 1 1 2 0 -em 1 2 1 0 -ej 1 2 3 -ej 2 1 3"))
})

test_that("scrm simulates the ms command of a demography as tindrel does", {
  skip_if(Sys.which("scrm") == "")
  # Each demography's TMRCA, tindrel's 2000 genealogies against scrm's
  # 2000 of the command write_ms() gives (fixed seeds): a two-sided KS
  # test that a correct command passes with p far above 0.001 (a wrong
  # rate, size or proportion gives p below 1e-10 at these sizes). With
  # one lineage in each of two demes the TMRCA is the between-deme pair's.
  cases <- list(
    isolation_with_migration = list(n = c(A = 1, B = 1),
      d = demography(A = 1000, B = 2000, C = 3000,
        migration = matrix(c(0, 5e-4, 0, 2e-4, 0, 0, 0, 0, 0), 3, byrow = TRUE)) |>
        migration_change(1500, 0) |> deme_split(3000, c("A", "B"), "C")),
    admixture_and_growth = list(n = c(A = 2, B = 3),
      d = demography(A = 1000, B = population_history(c(2000, 500), c(0, 300),
        growth = c(0.001, 0)), C = 2000, migration = 1e-3) |>
        mass_migration(100, "A", "B", 0.3) |> migration_change(200, 0) |>
        deme_split(4000, c("A", "B"), "C")),
    island_reordered = list(n = c(C = 2, A = 1),
      d = demography(A = 1000, B = 500, C = 2000, migration = 2e-3) |>
        mass_migration(50, "C", "B", 0.5))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(2)
    ours <- genealogy_stats(simulate_genealogy(case$n, demography = case$d, nsim = 2000))$tmrca
    command <- demography_command(case$n, case$d)
    s0 <- case$d$histories[[names(case$n)[1]]]$sizes[1]
    theirs <- scrm_tmrcas(command, 2000, 2 * s0)
    p <- suppressWarnings(stats::ks.test(ours, theirs)$p.value)
    expect_gt(p, 0.001, label = sprintf("%s (%s): KS p", name, command))
  }
})

test_that("read_ms reads -I's counts into each sample's demes, and write_ms writes them back", {
  path <- ms_text("ms 4 2 -t 2 -I 2 3 1 0.5 -T", "1 2 3", "",
    "//", "((1:0.1,4:0.1):0.4,(3:0.3,2:0.3):0.2);", "segsites: 1", "positions: 0.5",
    "1", "1", "0", "0", "",
    "//", "(((1:0.05,3:0.05):0.1,2:0.15):0.5,4:0.65);", "segsites: 0")
  samples <- read_ms(path)
  for (s in samples) expect_identical(s$demes, c("1", "1", "1", "2"))
  # A genealogy's tips carry theirs in the order of its tips.
  expect_identical(samples[[1]]$genealogy$tip.label, c("1", "4", "3", "2"))
  expect_identical(attr(samples[[1]]$genealogy, "demes"), c("1", "2", "1", "1"))
  # Without their command, samples with demes are written with their -I.
  attr(samples, "command") <- NULL
  expect_identical(written_lines(samples)[1], "tindrel 4 2 -I 2 3 1")
  # Without -I, no demes.
  expect_null(read_ms(ms_text("ms 2 1 -t 1", "1 2 3", "", "//", "segsites: 0"))[[1]]$demes)
  # Counts that disagree with the command's number of sequences, or are
  # missing, are refused.
  for (command in c("ms 4 1 -I 2 3 2", "ms 4 1 -I 2 3", "ms 4 1 -I 2 3 x", "ms 4 1 -I")) {
    expect_error(read_ms(ms_text(command, "1 2 3", "", "//", "segsites: 0")),
      class = "tindrel_error_file")
  }
})

# theta = 2 S0 rate L and rho = 2 S0 r (L - 1), S0 the first sampled
# deme's size (ms's 2 N0), and scrm takes the command.
test_that("tree sequences of a demography are written with theta and rho of the whole sequence", {
  d <- demography(A = 1000, B = 500, migration = 1 / 2000)
  set.seed(4)
  x <- simulate_genealogy(c(A = 3, B = 3), demography = d, recombination_rate = 1e-5,
    sequence_length = 1000, nsim = 2)
  samples <- simulate_mutations(x, 1e-5)
  command <- written_lines(samples)[1]
  expect_match(command, "^ms 6 2 -t 20 -I 2 3 3 ")
  expect_match(command, "-r 19.98 1000$")
  skip_if(Sys.which("scrm") == "")
  words <- strsplit(command, " ")[[1]][-1]
  expect_identical(system2("scrm", c(words, "-seed", 1, 2, 3), stdout = FALSE), 0L)
})
