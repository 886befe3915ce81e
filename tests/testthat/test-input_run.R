# The settings of a run on workers, refused before drawing.

skip_if_not_installed("future")

test_that("parallel runs reject bad settings before drawing", {
  withr::local_seed(1)
  RNGkind("Wichmann-Hill")
  on.exit(RNGkind("default"), add = TRUE)
  expect_error(resample_welch(x2, g2, nsim = 2, sampler = "lattice", progress = FALSE),
               "lattice")
  bad <- list(
    list(parallel = NA, msg = "must be `TRUE` or `FALSE`"),
    list(parallel = "future", msg = "must be `TRUE` or `FALSE`"),
    list(parallel = list(workers = 2), msg = "list of arguments"),
    list(parallel = list(2), msg = "list of arguments"),
    list(parallel = list(future.chunk.size = 0), msg = "single positive number"),
    list(parallel = list(future.scheduling = "a"), msg = "single positive number")
  )
  before <- .Random.seed
  for (b in bad) {
    expect_error(resample_welch(x2, g2, nsim = 2, progress = FALSE, parallel = b$parallel),
                 b$msg, fixed = TRUE)
    expect_error(resample_oneway(x3, g3, nsim = 2, progress = FALSE, parallel = b$parallel),
                 b$msg, fixed = TRUE)
  }
  expect_identical(.Random.seed, before)
})
