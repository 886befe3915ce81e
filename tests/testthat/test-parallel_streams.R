# The streams: each one's seed and state, threads on workers, and counts
# in the smallest type.

skip_if_not_installed("future")

test_that("a run on workers fits large data on threads, with the one-thread result", {
  expect_identical(quillbrook:::setup_threads(FALSE), 1L)
  big <- matrix(rnorm(43691 * 24), ncol = 24) * 2^runif(43691, -3, 3)   # 2^20 values and more
  gb <- rep(c("a", "b"), each = 12)
  run <- function() withr::with_seed(5, resample_welch(big, gb, nsim = 2, progress = FALSE,
                                                       parallel = TRUE))
  one <- with_plan({
    expect_identical(quillbrook:::setup_threads(TRUE), 1L)
    run()
  }, future::sequential)
  two <- with_plan({
    expect_identical(quillbrook:::setup_threads(TRUE),
                     as.integer(min(2L, future::availableCores(), 8L)))
    run()
  }, future::multisession, workers = 2)
  expect_identical(two, one)
})

test_that("each stream is the single-stream run from the state its own seed gives", {
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(
    list(kind = "Mersenne-Twister", sample = "Rejection", sampler = "lattice"),
    list(kind = "Wichmann-Hill", sample = "Rejection", sampler = "lattice"),
    list(kind = "Mersenne-Twister", sample = "Rounding", sampler = "sample.int")
  )
  for (case in cases) {
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    set.seed(7)
    res <- resample_welch(x2, g2, nsim = 10, chunk_size = 3, sampler = case$sampler,
                          moderate = FALSE, progress = FALSE, parallel = TRUE)
    after <- .Random.seed
    info <- attr(res, "resample")
    streams <- info$streams

    # the seeds: one uniform from the caller's stream seeds the first
    # stream, the rest follow by nextRNGStream(); the caller's stream has
    # moved on by that one uniform
    set.seed(7)
    u <- runif(1)
    expect_identical(after, .Random.seed)
    suppressWarnings(set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG"))
    s <- .Random.seed
    for (b in seq_along(streams$seeds)) {
      expect_identical(streams$seeds[[b]], s)
      s <- parallel::nextRNGStream(s)
    }
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    expect_identical(streams$sizes, c(3L, 3L, 3L, 1L))
    expect_identical(streams$size, 3L)
    # the seeds are L'Ecuyer-CMRG, the draws Mersenne-Twister, both with
    # the session's normal and sample kinds
    expect_identical(streams$seed_kind, c("L'Ecuyer-CMRG", "Inversion", case$sample))
    expect_identical(streams$draw_kind, c("Mersenne-Twister", "Inversion", case$sample))
    expect_identical(info$rng_kind, c(case$kind, "Inversion", case$sample))

    # every stream equals a sequential run of its size from the
    # Mersenne-Twister state that its seed's first 624 uniforms fill, with
    # the session's sample kind; their null statistics together give the
    # p-values by their definition
    null <- numeric()
    for (b in seq_along(streams$seeds)) {
      assign(".Random.seed", streams$seeds[[b]], envir = globalenv())
      words <- floor(runif(624) * 2^32)
      words <- as.integer(ifelse(words >= 2^31, words - 2^32, words))
      suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", case$sample))
      state <- .Random.seed
      state[2:626] <- c(624L, words)
      assign(".Random.seed", state, envir = globalenv())
      one <- resample_welch(x2, g2, nsim = streams$sizes[[b]], sampler = case$sampler,
                            moderate = FALSE, progress = FALSE)
      expect_identical(attr(one, "resample")$rng_kind, streams$draw_kind)
      expect_identical(attr(one, "resample")$n_null, streams$n_null[[b]])
      null <- c(null, attr(one, "resample")$null_sample)
    }
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    expect_identical(info$null_sample, null)
    expect_equal(res$p.value, p_by_definition(abs(res$t), abs(null)), tolerance = 1e-15)
  }
})

test_that("counts travel in the smallest type that holds them", {
  cases <- list(small = c(0, 3, 255), medium = c(0, 256, 2^31 - 1), large = c(1, 2^31, 2^40),
                none = numeric())
  type <- c(small = "raw", medium = "integer", large = "double", none = "raw")
  for (nm in names(cases)) {
    packed <- quillbrook:::pack_counts(cases[[nm]])
    expect_identical(typeof(packed), type[[nm]], label = nm)
    expect_identical(quillbrook:::unpack_counts(packed), cases[[nm]], label = nm)
  }
})
