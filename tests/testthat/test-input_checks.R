# What users meet at the door: groupings, data and settings refused in
# their terms and choices taken by abbreviation, all settled before any
# draw.

test_that("bad groupings, data and settings get errors in the user's terms, before any draw", {
  x <- scale_data()[1:6, ]
  colnames(x) <- paste0("s", 1:6)
  g <- rep(c("a", "b"), each = 3)
  set.seed(3)
  before <- .Random.seed
  expect_snapshot(error = TRUE, {
    resample_welch(x)
    row_welch(x, factor(c("a", "a", "b", "b", NA, NA), exclude = NULL))
    row_welch(x, c("a", "a", "a", "a", "a", "b"))
    row_welch(x, setNames(g, paste0("t", 1:6)))
    row_welch(x, c("", "", "", "b", "b", "b"))
    resample_welch(x, g, nsim = 2^31)
    withr::with_options(list(quillbrook.progress = "yes"), resample_welch(x, g, nsim = 2))
    resample_welch(x, g, null = "block")
    resample_welch(x, g, tail = "gpd")
    permute_oneway(replace(x, 2, NA), rep(1:2, 3), nsim = 1)
    simulate_two_group((1:10) / 10, c(1, -1), 2, 2, 1)
    simulate_two_group((1:10) / 10, c(1, 0), 2, 2, 1)
    simulate_two_group((1:10) / 10, c(1, Inf), 2, 2, 1)
  })
  expect_identical(.Random.seed, before)
})

test_that("null and sampler accept abbreviations alike; the lattice needs a known generator", {
  x <- scale_data()
  g <- rep(c("a", "b"), each = 3)
  a <- withr::with_seed(2, resample_welch(x, g, nsim = 3, null = "res", sampler = "lat",
                                          progress = FALSE))
  b <- withr::with_seed(2, resample_welch(x, g, nsim = 3, null = "residual", sampler = "lattice",
                                          progress = FALSE))
  expect_identical(a, b)
  # the default sampler is the lattice where the generator allows it
  expect_identical(attr(b, "resample")$sampler, "lattice")

  # a user-supplied generator is refused up front by the tests (its
  # outputs may be anywhere), and "auto" falls back to sample.int()
  local_rng("Wichmann-Hill")
  set.seed(3)
  before <- .Random.seed
  expect_error(resample_welch(x, g, nsim = 3, sampler = "lattice", progress = FALSE),
               "lattice")
  expect_identical(.Random.seed, before)
  res <- resample_welch(x, g, nsim = 3, progress = FALSE)
  expect_identical(attr(res, "resample")$sampler, "sample.int")
})

test_that("a bad level is refused before any draw", {
  x <- matrix(rnorm(40), 10)
  g <- rep(1:2, 2)
  set.seed(1)
  before <- get_seed()
  expect_snapshot(resample_welch(x, g, nsim = 1, level = 95), error = TRUE)
  expect_snapshot(resample_welch(x, g, nsim = 1, level = NA_real_), error = TRUE)
  expect_snapshot(resample_welch(x, g, nsim = 1, level = c(0.9, 0.95)), error = TRUE)
  expect_snapshot(resample_welch(x, g, nsim = 1, level = "0.95"), error = TRUE)
  expect_identical(get_seed(), before)
})
