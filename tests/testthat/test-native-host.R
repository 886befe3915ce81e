# The host bindings every routine computes with: R's own square root (one
# evaluation per block of results, its warnings and errors), and the
# containers the results come in.

# Evaluates `expr` while counting calls of base R's `sqrt` (the routines
# look it up in the base environment, so it is traced there).
count_sqrt <- function(expr) {
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace("sqrt", where = baseenv(), print = FALSE,
                         tracer = bquote(assign("n", get("n", envir = .(counter)) + 1L,
                                                envir = .(counter)))))
  on.exit(suppressMessages(untrace("sqrt", where = baseenv())))
  value <- expr
  list(value = value, calls = counter$n)
}

test_that("square roots are R's, one evaluation per block of results", {
  # Group 1 is (-2, 0, 2) and group 2 one value, so sp^2 = ss / 2:
  # features with ss/2 = 4, 0, Inf (from +-1e200), NaN.
  pool <- c(-2, 0, 2, 5, 7, 7, 7, -1e200, 0, 1e200, NaN)
  idx1 <- c(1L, 5L, 8L, 11L, 2L, 6L, 9L, 11L, 3L, 7L, 10L, 11L)
  idx2 <- c(4L, 4L, 4L, 4L)
  expect_silent(
    out <- count_sqrt(.Call(ct_stats_idx, pool, idx1, idx2, 4L, 3L, 1L, rep(1, 4), 0L))
  )
  expect_identical(out$value, c(2, 0, Inf, NaN))
  expect_identical(out$calls, 1L)
  out <- count_sqrt(.Call(ct_stats_idx, pool, idx1, idx2, 4L, 3L, 1L, rep(1, 4), 1L))
  expect_identical(out$calls, 2L)

  # n1 = n2 = 0: sp = sqrt(0 / -2), and R keeps the sign of -0.
  sp <- .Call(ct_stats_idx, 1, integer(0), integer(0), 1L, 0L, 0L, 1, 0L)
  expect_identical(1 / sp, -Inf)
})

test_that("negative values give NaN with one R warning per evaluation", {
  # n2 = -2 makes the divisor n1 + n2 - 2 = -1: a constant feature gives
  # sqrt(-0) = -0, a varying one sqrt(negative) = NaN.
  set.seed(11)
  expect_warning(
    res <- .Call(ct_sim_blocks, c(1, 2, 3, 4), 4L, 3L, -2L, c(0, 1, 2, NaN), 1L, 0L, 0L),
    "NaNs produced"
  )
  set.seed(11)
  k <- matrix(sample.int(4, 12, replace = TRUE), nrow = 4)
  x <- matrix(c(1, 2, 3, 4)[k], nrow = 4) * c(0, 1, 2, NaN)
  varying <- apply(x[2:3, ], 1, function(v) length(unique(v)) > 1)
  expect_true(all(varying))
  expect_identical(1 / res[1], -Inf)
  expect_identical(res[2:4], c(NaN, NaN, NaN))
  warnings <- 0L
  withCallingHandlers(
    .Call(ct_sim_blocks, c(1, 2, 3, 4), 4L, 3L, -2L, c(0, 1, 2, NaN), 1L, 0L, 0L),
    warning = function(w) {
      warnings <<- warnings + 1L
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(warnings, 1L)
})

test_that("zero features never evaluate sqrt", {
  cases <- list(
    quote(.Call(ct_stats_idx, numeric(0), integer(0), integer(0), 0L, 3L, 3L, numeric(0), 0L)),
    quote(.Call(ct_stats_idx, numeric(0), integer(0), integer(0), 0L, 3L, 3L, numeric(0), 1L)),
    quote(.Call(ct_sim_blocks, 1, 0L, 3L, 3L, numeric(0), 4L, 0L, 0L)),
    quote(.Call(ct_sim_final, 1, 0L, 3L, 3L, numeric(0), 0L, 0L)),
    quote(.Call(ct_block_sim, 1, 0L, 3L, 3L, numeric(0), 4L, 1L))
  )
  for (case in cases) {
    out <- count_sqrt(eval(case))
    expect_identical(out$calls, 0L, info = deparse(case))
  }
  # One evaluation per replicate block in the simulations.
  calls <- c(
    count_sqrt(.Call(ct_sim_blocks, c(1, 2), 2L, 2L, 2L, c(1, 1), 3L, 0L, 0L))$calls,
    count_sqrt(.Call(ct_sim_final, c(1, 2), 2L, 2L, 2L, c(1, 1), 0L, 0L))$calls,
    count_sqrt(.Call(ct_block_sim, c(1, 2), 2L, 2L, 2L, c(1, 1), 3L, 0L))$calls,
    count_sqrt(.Call(ct_block_sim, c(1, 2), 2L, 2L, 2L, c(1, 1), 3L, 1L))$calls
  )
  expect_identical(calls, c(3L, 2L, 3L, 6L))
})

test_that("a user's sqrt in the global environment is never used", {
  pool <- c(-2, 0, 2, 5, 3.5, 9)
  args <- list(pool, c(1L, 2L, 3L), c(4L, 5L, 6L), 1L, 3L, 3L, 1, 1L)
  before <- do.call(.Call, c(list(ct_stats_idx), args))
  set.seed(3)
  sim_before <- .Call(ct_sim_final, pool, 2L, 3L, 3L, c(1, 2), 0L, 0L)
  assign("sqrt", function(x) rep(42, length(x)), envir = globalenv())
  withr::defer(rm("sqrt", envir = globalenv()))
  expect_identical(do.call(.Call, c(list(ct_stats_idx), args)), before)
  set.seed(3)
  expect_identical(.Call(ct_sim_final, pool, 2L, 3L, 3L, c(1, 2), 0L, 0L), sim_before)
})

test_that("an R error inside sqrt leaves the RNG scope: options(warn = 2)", {
  pool <- c(1, 2, 3, 5)
  # Divisor 3 - 2 - 2 = -1 with a positive sum of squares: NaNs produced,
  # an error under warn = 2, raised inside the first replicate's RNG scope
  # after its 3 x 2 draws of group 1.
  set.seed(21)
  withr::with_options(list(warn = 2), {
    err <- native_error(.Call(ct_sim_blocks, pool, 2L, 3L, -2L, c(1, 1), 5L, 0L, 0L))
  })
  after_error <- .Random.seed
  expect_s3_class(err, "simpleError")
  expect_false(inherits(err, "C++Error"))
  expect_identical(conditionMessage(err), "(converted from warning) NaNs produced")
  set.seed(21)
  sample.int(4, 6, replace = TRUE)
  expect_identical(after_error, .Random.seed)

  # Outside a simulation's scope too (ct_sim_final takes roots after it).
  set.seed(21)
  withr::with_options(list(warn = 2), {
    err <- native_error(.Call(ct_sim_final, pool, 2L, 3L, -2L, c(1, 1), 0L, 0L))
  })
  expect_identical(conditionMessage(err), "(converted from warning) NaNs produced")
  expect_identical(.Random.seed, after_error)

  # The generator is still written back by later calls.
  set.seed(8)
  a <- .Call(ct_sample_idx, 1000, 20, 0L, 0L)
  b <- runif(1)
  set.seed(8)
  expect_identical(a, sample.int(1000, 20, replace = TRUE))
  expect_identical(b, runif(1))
  set.seed(8)
  first <- .Call(ct_sim_blocks, pool, 2L, 3L, 2L, c(1, 1), 2L, 0L, 0L)
  set.seed(8)
  expect_identical(.Call(ct_sim_blocks, pool, 2L, 3L, 2L, c(1, 1), 2L, 0L, 0L), first)
})

test_that("an error after a simulation's draws keeps them in .Random.seed", {
  # Off-lattice generator: the long message after all draws.
  withr::with_seed(4, .rng_kind = "Wichmann-Hill", {
    err <- native_error(.Call(ct_sim_final, c(1, 2, 3), 2L, 2L, 3L, c(1, 1), 1L, 0L))
    after <- .Random.seed
    set.seed(4)
    runif(10)
    expect_identical(after, .Random.seed)
    set.seed(4)
    err2 <- native_error(.Call(ct_sim_final, c(1, 2, 3), 2L, 2L, 3L, c(1, 1), 1L, 0L))
    expect_identical(.Random.seed, after)
  })
  expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err2), conditionMessage(err))
})
