test_that("titles tell the history forward in time", {
  # Size 1000 back to generation 500 and 100 beyond: the population grew
  # from 100 to 1000.
  cases <- list(
    list(list("coalescent", 10, 1000, 100, 500), "Coalescent, growth from 100 to 1000 at generation 500"),
    list(list("wright_fisher", 10, 50, 2000, 30), "Wright-Fisher, decline from 2000 to 50 at generation 30"),
    list(list("coalescent", 10, 1000, 1000, 500), "Coalescent, size 1000"),
    list(list("coalescent", 10, 1000, 5, Inf), "Coalescent, size 1000")
  )
  for (case in cases) {
    settings <- do.call(tindrel:::check_settings, case[[1]])
    expect_identical(tindrel:::describe_settings(settings), case[[2]])
  }
})

test_that("settings are told as genealogies in a population, forward in time", {
  cases <- list(
    list(list("coalescent", 10, 1000, 1000, 0), 1L,
      "Coalescent genealogy of 10 lineages in a population of 1000 gene copies"),
    list(list("coalescent", 10, 1000, 100, 500), 1L,
      "Coalescent genealogy of 10 lineages in a population that grew from 100 to 1000 gene copies at generation 500 before the present"),
    list(list("wright_fisher", 6, 50, 2000, 30), 200L,
      "200 Wright-Fisher genealogies of 6 lineages in a population that shrank from 2000 to 50 gene copies at generation 30 before the present"),
    list(list("wright_fisher", 6, 1, 1, 0), 2L,
      "2 Wright-Fisher genealogies of 6 lineages in a population of 1 gene copy")
  )
  for (case in cases) {
    settings <- do.call(tindrel:::check_settings, case[[1]])
    expect_identical(tindrel:::describe_settings(settings, case[[2]]), case[[3]])
  }
})

test_that("histories are told forward in time, in titles and for genealogies", {
  # Each case: the model, the history, the title and the population.
  cases <- list(
    list("coalescent", population_history(1000), "Coalescent, size 1000",
      "a population of 1000 gene copies"),
    list("coalescent", population_history(c(1000, 100), c(0, 500)),
      "Coalescent, growth from 100 to 1000 at generation 500",
      "a population that grew from 100 to 1000 gene copies at generation 500 before the present"),
    list("coalescent", population_history(c(10000, 500, 20000), c(0, 2000, 2200)),
      "Coalescent, decline from 20000 to 500 at generation 2200, growth to 10000 at 2000",
      paste("a population that grew from 500 to 10000 gene copies at generation 2000 before the",
        "present, after shrinking from 20000 to 500 at generation 2200")),
    list("coalescent", population_history(1000, growth = 0.01),
      "Coalescent, exponential growth at rate 0.01 to 1000",
      "a population that grew exponentially at rate 0.01 per generation to 1000 gene copies at the present"),
    # A decline, then growth that is continuous with the size before it.
    list("coalescent", population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(log(10) / 500, 0, 0)),
      "Coalescent, decline from 10000 to 500 at generation 1000, exponential growth at rate 0.00461 to 5000 from generation 500",
      paste("a population that grew exponentially at rate 0.00461 per generation from 500 to 5000 gene",
        "copies between generation 500 and the present, after shrinking from 10000 to 500 at generation 1000")),
    # A last epoch that grows, and an earlier one that shrank towards the present.
    list("coalescent", population_history(c(300, 2000), c(0, 150), growth = c(-0.004, 0.002)),
      "Coalescent, exponential growth at rate 0.002 to 2000 by generation 150, decline to 546.6 at 150, exponential decline at rate 0.004 to 300 from generation 150",
      paste("a population that shrank exponentially at rate 0.004 per generation from 546.6 to 300 gene",
        "copies between generation 150 and the present, after shrinking from 2000 to 546.6 at generation",
        "150, after growing exponentially at rate 0.002 per generation to 2000 by generation 150")),
    # Wright-Fisher generations g >= 1 never use an epoch that ends by generation 1.
    list("wright_fisher", population_history(c(40, 8), c(0, 1)), "Wright-Fisher, size 8",
      "a population of 8 gene copies"),
    list("wright_fisher", population_history(c(1, 1), c(0, 7.5)), "Wright-Fisher, size 1",
      "a population of 1 gene copy")
  )
  for (case in cases) {
    settings <- tindrel:::check_scenario(case[[1]], 10, history = case[[2]], given = character(0))
    expect_identical(tindrel:::describe_settings(settings), case[[3]])
    expect_identical(tindrel:::describe_settings(settings, 3L),
      paste(if (case[[1]] == "coalescent") "3 coalescent" else "3 Wright-Fisher",
        "genealogies of 10 lineages in", case[[4]]))
  }
})

test_that("a long history is told by its first changes and its last, with the number between", {
  # 10000 epochs, each of a size of its own: 9999 jumps. Told in full, the
  # line that printing one genealogy of it writes ran to 1.75 million
  # characters.
  k <- 10000
  sizes <- 100 + (seq_len(k) %% 7) * 10
  history <- population_history(sizes, seq(0, by = 2, length.out = k))
  settings <- tindrel:::check_scenario("coalescent", 5, history = history, given = character(0))
  expect_identical(tindrel:::describe_settings(settings, 1L),
    paste("Coalescent genealogy of 5 lineages in a population that shrank from 120 to 110 gene copies",
      "at generation 2 before the present, after shrinking from 130 to 120 at generation 4, after",
      "shrinking from 140 to 130 at generation 6, after 9,995 more changes (of 9,999 in all), after",
      "shrinking from 140 to 130 at generation 19998"))
  expect_identical(tindrel:::describe_settings(settings),
    paste("Coalescent, decline from 140 to 130 at generation 19998, decline to 120 at 19996,",
      "decline to 110 at 19994, 9,995 more changes of 9,999, decline to 110 at 2"))
  set.seed(1)
  printed <- capture.output(print(simulate_genealogy(5, history = history)))
  expect_lt(max(nchar(printed)), 500)
  # Eight changes are told in full, nine are shortened.
  for (changes in c(8, 9)) {
    short <- population_history(seq_len(changes + 1) * 100, seq(0, by = 10, length.out = changes + 1))
    told <- tindrel:::describe_settings(tindrel:::check_scenario("coalescent", 5, history = short,
      given = character(0)), 2L)
    expect_identical(lengths(regmatches(told, gregexpr("shrank|shrinking", told))),
      if (changes == 8) 8L else 4L)
    expect_identical(grepl("after 5 more changes (of 9 in all), after", told, fixed = TRUE), changes == 9)
  }
})
