# The nulls' R side: the normal scores of studentised residuals, the
# observed values carried back to other residual df, and the classical
# nulls' descriptions for the native tally.

test_that("normal scores of lm()'s studentised residuals are standard normal", {
  set.seed(22)
  for (n in c(4, 5, 12)) {
    g <- rep(0:1, length.out = n)
    r <- unlist(lapply(1:800, function(i) stats::rstandard(stats::lm(rnorm(n) ~ g))))
    df <- rep(n - 2, length(r))
    z <- quillbrook:::residual_scores(r, df)
    expect_gt(stats::ks.test(z, "pnorm")$p.value, 1e-3, label = n)
    # studentised residuals themselves are far from normal at few df
    if (n == 4) expect_lt(stats::ks.test(r, "pnorm")$p.value, 1e-6)
  }
  # with one residual df nothing is transformed
  expect_identical(quillbrook:::residual_scores(c(-1, 1), c(1, 1)), c(-1, 1))
})

test_that("observed values are carried back by their tail probabilities, in order", {
  obs <- sort(c(0.2, 1.5, 3, 8, 30))
  for (f_test in c(FALSE, TRUE)) {
    lmd <- list(model = list(df = c(6, 4, 2), q = 2L,
                             statistic = if (f_test) 1L else 0L),
                draw = list(prior_df = 3, ref_df = 9))
    back <- quillbrook:::carried_back(lmd, obs)
    expect_identical(back$back_df, c(7, 5))
    for (k in seq_along(back$back_df)) {
      want <- if (f_test) stats::qf(stats::pf(obs, 2, 9, lower.tail = FALSE), 2, back$back_df[k],
                                    lower.tail = FALSE)
              else stats::qt(stats::pt(obs, 9, lower.tail = FALSE), back$back_df[k],
                             lower.tail = FALSE)
      expect_equal(back$back[[k]], want, tolerance = 1e-8)
      expect_false(is.unsorted(back$back[[k]]))
    }
  }
})

test_that("classical nulls describe their replicates for the native tally", {
  draw <- list(pool = as.double(1:12), offsets = rep(c(0, 12), 3), rows = 2L,
               labels = c(2L, 0L, 1L, 0L, 2L, 1L), k = 3L, scale = rep(c(1, 2), 3))
  perm <- quillbrook:::classical_null(draw, "permutations", 3L)
  # the columns grouped by class, each class's columns in their order
  expect_identical(perm$draw$z, matrix(1:12, 2)[, c(2, 4, 3, 6, 1, 5)] + 0)
  expect_identical(perm$model$sizes, c(2L, 2L, 2L))
  expect_identical(perm$draw$scale, c(1, 2))
  mod <- quillbrook:::classical_null(draw, "permutations", 3L, list(df = 3L, prior_df = 2,
                                                                     prior_var = c(1, 1)))
  expect_identical(mod$model$statistic, 4L)
  expect_identical(quillbrook:::classical_null(draw, "classes", 3L)$draw$scale, draw$scale)
})

test_that("the tally functions shipped to workers do not carry their caller's frame", {
  flags <- c(use_lattice = 0L, cmrg_grid = 0L)
  draw <- list(pool = as.double(1:6), offsets = c(0, 6, 0, 6), rows = 1L, labels = rep(0:1, each = 3),
               k = 2L, scale = c(1, 1))
  maker <- function(kind) {
    function(pool) {
      null <- quillbrook:::classical_null(modifyList(draw, list(pool = pool)), kind,
                                          if (kind == "permutations") 3L else 2L)
      quillbrook:::tally_native(null$model, null$draw, 1, flags)
    }
  }
  for (m in c("classes", "blocks", "permutations")) {
    caller <- function() {
      big <- rnorm(1e6)
      maker(m)(big[1:6])
    }
    expect_lt(length(serialize(caller(), NULL)), 1e5, label = m)
  }
})
