library(testthat)
library(quillbrook)

test_check("quillbrook")
