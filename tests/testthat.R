library(testthat)
library(tindrel)

test_check("tindrel")
