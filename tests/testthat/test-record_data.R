# The fingerprint a result records of its data.

test_that("the fingerprint's sums are those of the values, written out in R", {
  # the sums as fingerprints have always been recorded: by column, rows
  # weighted by sqrt(row), non-finite values counted and set to 0
  by_hand <- function(x) {
    m <- nrow(x)
    bad <- !is.finite(x)
    v <- ifelse(bad, 0, x)
    by_col <- colSums(sqrt(seq_len(m)) * v)
    c(rows = m, cols = ncol(x), sum = sum(by_col), squares = sum(v^2),
      by_col = sum(by_col * log1p(seq_len(ncol(x)))), nonfinite = sum(bad),
      nonfinite_at = sum(which(bad)), missing = sum(is.na(x)))
  }
  set.seed(3)
  odd <- matrix(rnorm(60, 100), 12)
  odd[c(2, 15, 40, 60)] <- c(NA, NaN, Inf, -Inf)
  cases <- list(
    plain = matrix(rnorm(5000 * 6), 5000),
    non_finite = odd,
    one_row = matrix(c(1, NA, 3), 1),
    integers = matrix(1:20, 4)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_equal(quillbrook:::fingerprint_values(x), by_hand(x), tolerance = 1e-12,
                 label = name)
  }
  # swapped rows or columns change it
  x <- cases$plain
  expect_false(quillbrook:::same_values(quillbrook:::fingerprint_values(x),
                                        quillbrook:::fingerprint_values(x[c(2, 1, 3:5000), ])))
  expect_false(quillbrook:::same_values(quillbrook:::fingerprint_values(x),
                                        quillbrook:::fingerprint_values(x[, c(2, 1, 3:6)])))
  expect_error(.Call(quillbrook:::nt_fingerprint, 1:4), "^nt_fingerprint: x must be a numeric matrix")
})

test_that("every result records what produced it, and each name once", {
  set.seed(5)
  x <- matrix(rnorm(40 * 6), 40)
  x[3, 2] <- NA                      # a feature tested on its values present
  g <- rep(c("a", "b"), each = 3)
  samples <- data.frame(g = g, batch = rep(c("u", "v", "w"), 2))
  cases <- list(
    welch = quote(resample_welch(x, g, nsim = 3, level = 0.9, progress = FALSE)),
    classical = quote(resample_welch(x, g, nsim = 3, moderate = FALSE, progress = FALSE)),
    block = quote(resample_welch(x, g, nsim = 3, null = "block", moderate = FALSE,
                                 progress = FALSE)),
    paired = quote(resample_welch(x, g, 3, pair = rep(1:3, 2), progress = FALSE)),
    oneway = quote(resample_oneway(x, samples$batch, nsim = 3, progress = FALSE)),
    oneway_classical = quote(resample_oneway(x, samples$batch, nsim = 3, moderate = FALSE,
                                             progress = FALSE)),
    permutation = quote(resample_oneway(x[-3, ], samples$batch, nsim = 3,
                                        null = "permutation", progress = FALSE)),
    lm = quote(resample_lm(x, ~ batch + g, data = samples, nsim = 3, progress = FALSE)),
    lm_f = quote(resample_lm(x, ~ batch + g, coef = 2:3, data = samples, nsim = 3,
                             var_group = "g", progress = FALSE))
  )
  if (requireNamespace("future", quietly = TRUE)) {
    cases$parallel <- quote(resample_welch(x, g, nsim = 4, chunk_size = 2, parallel = TRUE,
                                           progress = FALSE))
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  withr::local_seed(8)
  for (name in names(cases)) {
    call <- cases[[name]]
    before <- Sys.time()
    res <- eval(call)
    info <- attr(res, "resample")
    expect_identical(names(info)[duplicated(names(info))], character(), label = name)
    expect_identical(info$package_version, as.character(utils::packageVersion("quillbrook")),
                     label = name)
    expect_identical(info$r_version, as.character(getRversion()), label = name)
    expect_identical(info$call, match.call(get(as.character(call[[1L]])), call), label = name)
    expect_s3_class(info$time, "POSIXct")
    expect_true(info$time >= before && info$time <= Sys.time(), label = name)
    # the call, from the recorded generator state, gives the result again
    do.call(RNGkind, as.list(info$rng_kind))
    assign(".Random.seed", info$seed, envir = globalenv())
    expect_identical(eval(info$call), res, label = name)
  }
  # the record keeps the level and groups of the run
  expect_identical(attr(eval(cases$welch), "resample")[c("groups", "level")],
                   list(groups = c("a", "b"), level = 0.9))
  expect_identical(attr(eval(cases$lm_f), "resample")$groups, c("a", "b"))
  expect_null(attr(eval(cases$oneway), "resample")$level)
})
