skip_if_not_installed("yaml")

fixture <- function(name) test_path("fixtures", paste0("demes-", name, ".yaml"))

demes_text <- function(...) {
  path <- withr::local_tempfile(fileext = ".yaml", .local_envir = parent.frame())
  writeLines(c(...), path)
  path
}

# The models of the fixtures, built in R: sizes in gene copies (2 x the
# file's individuals), times in generations, and migration going back in
# time ([dest, source] of each migration told forward).
fixture_models <- function() {
  names3 <- c("ancestral", "A", "B")
  m0 <- matrix(0, 3, 3, dimnames = list(names3, names3))
  m0["B", "A"] <- 5e-4
  m1 <- matrix(0, 3, 3, dimnames = list(names3, names3))
  m1["A", "B"] <- m1["B", "A"] <- 1e-4
  xyz <- c("X", "Y", "Z")
  mx <- matrix(0, 3, 3, dimnames = list(xyz, xyz))
  mx["X", "Y"] <- mx["Y", "X"] <- 1e-5
  list(
    `isolation-migration` = demography(ancestral = 20000, A = 4000,
      B = population_history(8000, growth = log(4000 / 1000) / 5000), migration = m0) |>
      migration_change(1000, m1) |> migration_change(5000, 0) |>
      deme_split(5000, c("A", "B"), "ancestral"),
    island = demography(A = 1000, B = 1000, C = 3000, migration = 4e-4),
    # Years / 25: the pulse at 200 generations, Z founded at 1000 from X
    # (0.3) and Y (0.7).
    admixture = demography(X = 10000, Y = 4000, Z = 2000, migration = mx) |>
      mass_migration(200, "X", "Y", 0.1) |>
      mass_migration(1000, "Z", "X", 0.3) |> deme_split(1000, "Z", "Y"),
    growing = demography(grower = population_history(c(100000, 2000, 20000), c(0, 500, 2000),
      growth = c(log(50000 / 1000) / 500, 0, 0)))
  )
}

test_that("each demes file is the demography built in R, and reads back the same from write_demes", {
  models <- fixture_models()
  for (name in names(models)) {
    d <- read_demes(fixture(name))
    expect_identical(d, models[[name]], label = name)
    path <- withr::local_tempfile(fileext = ".yaml")
    write_demes(d, path)
    expect_identical(read_demes(path), d, label = paste(name, "written and read again"))
  }
  # Another ploidy counts other gene copies.
  expect_identical(read_demes(fixture("island"), ploidy = 1)$histories$C$sizes, 1500)
})

test_that("a demography built in R is written with its ancestors first, and its file is stable", {
  d <- demography(A = 1000, B = population_history(c(500, 4000), c(0, 1000)), C = 2000,
    migration = 1e-3) |>
    mass_migration(300, "B", "A", 0.25) |>
    mass_migration(4000, "A", "C", 0.4) |>
    deme_split(4000, "A", "B") |> deme_split(6000, "B", "C")
  first <- withr::local_tempfile(fileext = ".yaml")
  write_demes(d, first)
  back <- read_demes(first)
  # C, the ancestor of all, comes first; A's ancestry at 4000 is C (0.4)
  # and B (0.6); the mass migration at 300 a pulse from A into B; the
  # migration stops at each split (rows and columns of a deme that split
  # are 0 from then on).
  expect_identical(back$demes, c("C", "B", "A"))
  expect_identical(back$events, d$events)
  expect_identical(back$histories, d$histories[back$demes])
  epochs <- tindrel:::migration_epochs(d)
  expect_identical(lapply(back$migration$matrices, function(m) m[d$demes, d$demes]),
    epochs$matrices[c(1, 2, 3)])
  second <- withr::local_tempfile(fileext = ".yaml")
  write_demes(back, second)
  expect_identical(read_demes(second), back)
  text <- readLines(first)
  expect_true(all(c("    ancestors:", "      - C", "      - B", "      - 0.4", "      - 0.6") %in% text))
})

test_that("demes migrations and pulses move lineages from dest to source going back", {
  # Told forward, A (10 individuals) sends migrants into B (10^6): going
  # back, B's lineages move to A, where they meet within some 1 / (2 m) +
  # 20 generations; the other way round they would wait some 2 x 10^6.
  # Likewise a pulse that makes all of B's ancestry A's at generation 100.
  files <- list(
    migration = demes_text("time_units: generations", "demes:",
      "  - {name: A, epochs: [{start_size: 10}]}", "  - {name: B, epochs: [{start_size: 1000000}]}",
      "migrations:", "  - {source: A, dest: B, rate: 1.0e-3}"),
    pulse = demes_text("time_units: generations", "demes:",
      "  - {name: A, epochs: [{start_size: 10}]}", "  - {name: B, epochs: [{start_size: 1000000}]}",
      "pulses:", "  - {sources: [A], dest: B, time: 100, proportions: [1.0]}")
  )
  for (name in names(files)) {
    d <- read_demes(files[[name]])
    set.seed(3)
    tmrca <- genealogy_stats(simulate_genealogy(c(B = 2), demography = d, nsim = 200))$tmrca
    expect_lt(mean(tmrca), 5000, label = name)
  }
  expect_identical(read_demes(files$migration)$migration$matrices[[1]]["B", "A"], 1e-3)
  expect_identical(read_demes(files$pulse)$events[c("source", "dest")],
    data.frame(source = "B", dest = "A", stringsAsFactors = FALSE))
})

test_that("pulses at one time apply in the file's order forward, so in the reverse going back", {
  d <- read_demes(demes_text("time_units: generations", "demes:",
    "  - {name: A, epochs: [{start_size: 1000}]}", "  - {name: B, epochs: [{start_size: 1000}]}",
    "  - {name: C, epochs: [{start_size: 1000}]}",
    "pulses:",
    "  - {sources: [A], dest: C, time: 10, proportions: [0.25]}",
    "  - {sources: [B], dest: C, time: 10, proportions: [0.2]}",
    "  - {sources: [A, B], dest: C, time: 20, proportions: [0.5, 0.25]}"))
  # Going back at 10: to B with 0.2, then to A with 0.25 (C's ancestry A
  # 0.2, B 0.2, C 0.6, as the format's rule has it); at 20, to A with 0.5,
  # then to B with 0.25 / (1 - 0.5).
  expect_identical(d$events$dest, c("B", "A", "A", "B"))
  expect_identical(d$events$proportion, c(0.2, 0.25, 0.5, 0.5))
})

test_that("what tindrel does not take is refused by name", {
  base <- c("time_units: generations", "demes:")
  cases <- list(
    selfing_rate = c(base, "  - {name: A, epochs: [{start_size: 100, selfing_rate: 0.1}]}"),
    cloning_rate = c(base, "  - {name: A, defaults: {epoch: {cloning_rate: 0.5}}, epochs: [{start_size: 100}]}"),
    linear = c(base, "  - {name: A, epochs: [{start_size: 100, end_time: 10}, {end_size: 50, size_function: linear}]}"),
    `field .selection.` = c(base, "  - {name: A, epochs: [{start_size: 100}]}", "selection: 1"),
    `field .sizes.` = c(base, "  - {name: A, sizes: 3, epochs: [{start_size: 100}]}"),
    kya = c("time_units: kya", "generation_time: 1", "demes:", "  - {name: A, epochs: [{start_size: 100}]}"),
    `must then be 1` = c("time_units: generations", "generation_time: 25", "demes:",
      "  - {name: A, epochs: [{start_size: 100}]}"),
    `without ancestors` = c(base, "  - {name: A, start_time: 100, epochs: [{start_size: 100}]}"),
    `end times` = c(base, "  - {name: A, epochs: [{start_size: 100, end_time: 10}, {start_size: 5, end_time: 20}]}"),
    `adding up to 1` = c(base, "  - {name: A, epochs: [{start_size: 100}]}",
      "  - {name: B, epochs: [{start_size: 100}]}",
      "  - {name: C, start_time: 10, ancestors: [A, B], proportions: [0.5, 0.2], epochs: [{start_size: 100}]}"),
    `listed before` = c(base, "  - {name: C, start_time: 10, ancestors: [A], epochs: [{start_size: 100}]}",
      "  - {name: A, epochs: [{start_size: 100}]}"),
    `same time` = c(base, "  - {name: A, epochs: [{start_size: 100}]}", "  - {name: B, epochs: [{start_size: 100}]}",
      "migrations:", "  - {demes: [A, B], rate: 1.0e-3}", "  - {source: A, dest: B, rate: 1.0e-3, start_time: 10}"),
    `2147483647` = c(base, "  - {name: A, epochs: [{start_size: 2000000000}]}")
  )
  for (name in names(cases)) {
    expect_error(read_demes(demes_text(cases[[name]])), name, class = "tindrel_error_file",
      label = name)
  }
  # A selfing rate of 0 is random mating, and taken.
  expect_s3_class(read_demes(demes_text(c(base,
    "  - {name: A, epochs: [{start_size: 100, selfing_rate: 0}]}"))), "tindrel_demography")
  expect_error(read_demes(demes_text("demes: [")), class = "tindrel_error_file")
  expect_error(read_demes(tempfile()), class = "tindrel_error_file")
  expect_error(read_demes(fixture("island"), ploidy = 0), class = "tindrel_error_argument")
  # A last epoch that grows forever has no demes form.
  expect_error(write_demes(demography(A = population_history(1000, growth = 1e-3)), tempfile()),
    "demes format", class = "tindrel_error_argument")
})

test_that("without the yaml package, read_demes and write_demes say so", {
  ns <- asNamespace("tindrel")
  original <- get("has_yaml", ns)
  unlockBinding("has_yaml", ns)
  assign("has_yaml", function() FALSE, ns)
  withr::defer({
    assign("has_yaml", original, ns)
    lockBinding("has_yaml", ns)
  })
  expect_error(read_demes(fixture("island")), "yaml", class = "tindrel_error_dependency")
  expect_error(write_demes(demography(A = 100), tempfile()), "yaml",
    class = "tindrel_error_dependency")
})
