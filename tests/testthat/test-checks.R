test_that("bad arguments are refused before anything is drawn", {
  cases <- list(
    list(list(n = 1.5, size_before = 10), "`n` must be a whole number of at least 2, not 1.5."),
    list(list(n = 1, size_before = 10), "`n` must be a whole number of at least 2, not 1."),
    list(list(n = NA, size_before = 10), "`n` must be a whole number of at least 2, not NA."),
    list(list(n = NaN, size_before = 10), "not NaN."),
    list(list(n = Inf, size_before = 10), "not Inf."),
    list(list(n = "10", size_before = 10), "not the string \"10\"."),
    list(list(n = c(5, 6), size_before = 10), "not a numeric vector of length 2."),
    list(list(n = integer(0), size_before = 10), "not an empty integer vector."),
    list(list(n = NULL, size_before = 10), "not NULL."),
    list(list(n = TRUE, size_before = 10), "not TRUE."),
    list(list(n = factor(5), size_before = 10), "not a factor."),
    list(list(n = 2^31, size_before = 10), "`n` must be a whole number of at most 2147483647, not 2147483648."),
    list(list(n = 5, size_before = 0), "`size_before` must be a whole number of at least 1, not 0."),
    list(list(n = 5, size_before = 2^31), "`size_before` must be a whole number of at most 2147483647"),
    list(list(n = 5, size_before = 10, size_after = 2.5), "`size_after` must be a whole number of at least 1, not 2.5."),
    list(list(n = 5, size_before = 10, size_after = NA_integer_), "`size_after` .* not NA."),
    list(list(n = 5, size_before = 10, change_time = -1), "`change_time` must be a whole number of at least 0, not -1."),
    list(list(n = 5, size_before = 10, change_time = 1e10), "`change_time` must be a whole number of at most"),
    list(list(n = 5, size_before = 10, nsim = 0), "`nsim` must be a whole number of at least 1, not 0."),
    list(list(n = 5, size_before = 10, nsim = list(2)), "`nsim` must be a whole number of at least 1, not a list."),
    list(list(n = 5, size_before = 10, parallel = NA), "`parallel` must be TRUE or FALSE, not NA."),
    list(list(n = 5, size_before = 10, parallel = "yes"), "`parallel` must be TRUE or FALSE"),
    list(list(n = 5, size_before = 10, model = "moran"),
      "`model` must be \"coalescent\" or \"wright_fisher\", not the string \"moran\"."),
    list(list(n = 5, size_before = 10, model = NA), "`model` must be \"coalescent\" or \"wright_fisher\", not NA."),
    list(list(n = 5, size_before = 10, format = "nexus"),
      "`format` must be \"phylo\" or \"newick\", not the string \"nexus\"."),
    list(list(n = 5, size_before = 10, format = c("newick", "phylo")), "not a character vector of length 2."),
    list(list(n = 5, size_before = 10, model = c(1L, 2L)), "not an integer vector of length 2."),
    list(list(n = 5, size_before = 10, model = globalenv()), "not an environment."),
    # bit64's integer64 keeps the integer's bits in a double: 5 would read
    # as 2.47e-323, 2^62 as a huge double
    list(list(n = structure(2.47e-323, class = "integer64"), size_before = 10),
      "`n` is an integer64 value, which tindrel cannot read; convert it with as.numeric()."),
    list(list(n = 5, size_before = structure(1e-300, class = "integer64")), "`size_before` is an integer64"),
    list(list(n = 5, size_before = 10, change_time = -Inf), "`change_time` must be a whole number of at least 0, not -Inf.")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    expect_error(do.call(simulate_genealogy, case[[1]]), case[[2]], fixed = !grepl(".*", case[[2]], fixed = TRUE))
  }
  expect_identical(.Random.seed, before)
  expect_error(simulate_genealogy(1.5, 10), class = "tindrel_error_argument")
  error <- tryCatch(simulate_genealogy(5, -3), error = identity)
  expect_identical(conditionCall(error)[[1]], quote(simulate_genealogy))
})

test_that("choices may be abbreviated as with match.arg", {
  set.seed(4)
  a <- simulate_genealogy(5, 10, model = "wright", format = "new")
  set.seed(4)
  expect_identical(a, simulate_genealogy(5, 10, model = "wright_fisher", format = "newick"))
})

test_that("whole numbers of either type are accepted", {
  set.seed(4)
  a <- simulate_genealogy(5L, 10L, 20L, 3L, nsim = 2L, format = "newick")
  set.seed(4)
  b <- simulate_genealogy(5, 10, 20, 3, nsim = 2, format = "newick")
  expect_identical(a, b)
})

test_that("change_time = Inf means the size before throughout", {
  for (model in c("coalescent", "wright_fisher")) {
    set.seed(6)
    never <- simulate_genealogy(7, 40, 4000, change_time = Inf, model = model, format = "newick", nsim = 3)
    set.seed(6)
    expect_identical(never, simulate_genealogy(7, 40, model = model, format = "newick", nsim = 3),
      label = model)
  }
  expect_output(print(simulate_genealogy(5, 40, 4000, change_time = Inf)), "a population of 40 gene copies")
})
