# The call frame shared by the native routines: registration, argument
# conversion and error conditions.


test_that("the routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("quillbrook")$.Call
  counts <- vapply(routines, function(r) r$numParameters, 1L)
  expect_identical(
    counts,
    c(ct_stats_idx = 8L, ct_sim_blocks = 8L, ct_sim_final = 7L, ct_sample_idx = 4L,
      ct_block_sim = 7L, cf_stats = 3L, cf_sim_draw = 8L, cf_sim_perm = 4L,
      nt_tally = 7L, nt_statistic_code = 1L, nt_lm_fit = 6L, nt_row_unit = 1L,
      nt_ratio_sums = 5L, nt_ratio_prep = 5L, nt_median = 1L, nt_chol = 1L,
      nt_welch_rows = 4L, nt_fingerprint = 1L, nt_residual_scores = 5L,
      nt_rotation_stats = 5L)
  )
  # Registered only: dynamic lookup of other symbols is off, names still work.
  expect_length(getDLLRegisteredRoutines("quillbrook")$.C, 0L)
  expect_true(is.list(.Call("ct_stats_idx", c(1, 2, 3, 4), 1:2, 3:4, 1L, 2L, 2L, 1, 1L,
                            PACKAGE = "quillbrook")))
})

test_that("R refuses a call with the wrong number of arguments", {
  cases <- list(
    list(ct_stats_idx, 7L, 8L), list(ct_sim_blocks, 9L, 8L), list(ct_sim_final, 6L, 7L),
    list(ct_sample_idx, 3L, 4L), list(ct_block_sim, 8L, 7L)
  )
  for (case in cases) {
    sym <- case[[1]]
    args <- c(list(sym), as.list(seq_len(case[[2]])))
    err <- native_error(do.call(.Call, args))
    expect_s3_class(err, "simpleError")
    expect_false(inherits(err, "C++Error"))
    expect_match(conditionMessage(err),
                 sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                         case[[2]], case[[3]], sym$name), fixed = TRUE)
  }
  # No routine ran, so the generator is untouched.
  set.seed(5)
  seed <- .Random.seed
  native_error(.Call(ct_sample_idx, 10, 5, 0L))
  expect_identical(.Random.seed, seed)
})

test_that("conversion failures are Rcpp conditions with Rcpp's messages", {
  cases <- list(
    list(quote(.Call(ct_stats_idx, "a", 1L, 1L, 1L, 1L, 1L, 1, 1L)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(.Call(ct_stats_idx, 1, "1", 1L, 1L, 1L, 1L, 1, 1L)),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list(quote(.Call(ct_stats_idx, 1, 1L, 1L, 1:2, 1L, 1L, 1, 1L)),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(.Call(ct_stats_idx, 1, 1L, 1L, NULL, 1L, 1L, 1, 1L)),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(.Call(ct_sim_blocks, 1, 1L, 1L, 1L, 1, c(2L, 2L), 0L, 0L)),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(.Call(ct_sample_idx, list(1), 1, 0L, 0L)),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list(quote(.Call(ct_sample_idx, numeric(0), 1, 0L, 0L)),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(.Call(cf_stats, c(1, 2, 3, 4), c(0L, 1L), 2L)),
         "Not a matrix.", "Rcpp::not_a_matrix")
  )
  expect_error_table(cases, generator = "any")
})

test_that("arguments are converted in order: scale before the index vectors", {
  err <- native_error(.Call(ct_stats_idx, 1, "1", 1L, 1L, 1L, 1L, "1", 1L))
  expect_match(conditionMessage(err), "target=double", fixed = TRUE)
  # Vectors before scalars.
  err <- native_error(.Call(ct_stats_idx, 1, "1", 1L, 1:2, 1L, 1L, 1, 1L))
  expect_match(conditionMessage(err), "target=integer", fixed = TRUE)
})

test_that("a routine's own check is an Rcpp::exception with its exact text", {
  err <- native_error(.Call(ct_stats_idx, 1, 1L, 1L, 2L, 1L, 1L, 1, 1L))
  expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "ct_stats_idx: dimension mismatch")
  err <- native_error(.Call(ct_sim_final, numeric(0), 1L, 1L, 1L, 1, 0L, 0L))
  expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "ct_sim_final: empty residual pool")
})

test_that("arguments are neither copied nor modified; other types are coerced", {
  pool <- c(0.5, 1.25, -2, 3.75, 4, 9.5)
  scale <- c(2, -1)
  idx1 <- c(1L, 2L, 3L, 4L)
  idx2 <- c(5L, 6L, 1L, 2L)
  saved <- list(pool + 0, scale + 0, idx1 + 0L, idx2 + 0L)
  if (capabilities("profmem")) {
    tracemem(pool)
    tracemem(scale)
    tracemem(idx1)
    withr::defer(untracemem(pool))
    withr::defer(untracemem(scale))
    withr::defer(untracemem(idx1))
    expect_silent(res <- .Call(ct_stats_idx, pool, idx1, idx2, 2L, 2L, 2L, scale, 1L))
  } else {
    res <- .Call(ct_stats_idx, pool, idx1, idx2, 2L, 2L, 2L, scale, 1L)
  }
  expect_identical(list(pool, scale, idx1, idx2), saved)

  # Integer, logical and double forms of the same values give the same result.
  ipool <- c(1L, 4L, -2L, 7L)
  expect_identical(
    .Call(ct_stats_idx, ipool, c(1L, 2L), c(3L, 4L), 1L, 2L, 2L, 1L, 1L),
    .Call(ct_stats_idx, as.double(ipool), c(1, 2), c(3, 4), 1, 2, 2, 1, 1L)
  )
  expect_identical(
    .Call(ct_stats_idx, c(TRUE, FALSE, TRUE, TRUE), 1:2, 3:4, TRUE, 2L, 2L, TRUE, 0L),
    .Call(ct_stats_idx, c(1, 0, 1, 1), 1:2, 3:4, 1L, 2L, 2L, 1, 0L)
  )
  # Doubles given for integers are truncated toward zero.
  expect_identical(
    .Call(ct_stats_idx, ipool, c(1.9, 2.2), c(3.7, 4.1), 1.5, 2.9, 2.2, 1, 1L),
    .Call(ct_stats_idx, ipool, 1:2, 3:4, 1L, 2L, 2L, 1, 1L)
  )
  # Identical calls without draws give identical results.
  expect_identical(.Call(ct_stats_idx, pool, idx1, idx2, 2L, 2L, 2L, scale, 1L), res)
})
