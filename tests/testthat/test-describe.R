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
