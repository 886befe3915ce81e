# resample_sets(): oracles limma's fry() (the limit of the rotation null
# for the mean statistic) and the same data given in other forms.

test_that("p.value and direction agree with fry() above the floor, p.mixed loosely", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  dat <- sets_data(shifts = list(list(rows = 1:10, by = 0.8), list(rows = 41:55, by = -0.6)))
  set.seed(5)
  sets <- c(list(up = 1:20, down = 41:60, mixed = c(1:8, 41:48)),
            stats::setNames(lapply(1:25, function(k) sample(600, 15)), sprintf("r%d", 1:25)))
  set.seed(9)
  res <- resample_sets(dat$x, sets, dat$design, nsim = 9999)
  fry <- limma::fry(dat$x, sets, dat$design, sort = "none")
  expect_identical(res$direction, tolower(fry$Direction))
  above <- fry$PValue > 0.02
  expect_gt(sum(above), 15)
  expect_lt(max(abs(log(res$p.value[above] / fry$PValue[above]))), 0.35)
  mixed <- fry$PValue.Mixed > 0.05
  expect_lt(max(abs(log(res$p.mixed[mixed] / fry$PValue.Mixed[mixed]))), 0.7)
  expect_gt(cor(log(res$p.mixed), log(fry$PValue.Mixed)), 0.9)
  expect_equal(res$p.adjusted, stats::p.adjust(res$p.value, "BH"))
  expect_equal(res$size, lengths(sets), ignore_attr = TRUE)
})

test_that("strongly shifted sets fall below the floor, ranked as fry() ranks them", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  by <- c(1.2, 1.6, 2.2, 3)
  shifts <- lapply(seq_along(by), function(k) list(rows = (k - 1) * 20 + 1:20, by = by[k]))
  dat <- sets_data(m = 1000L, shifts = shifts)
  sets <- c(stats::setNames(lapply(shifts, `[[`, "rows"), sprintf("s%d", seq_along(by))),
            stats::setNames(lapply(1:20, function(k) 100 + (k - 1) * 20 + 1:20), sprintf("r%d", 1:20)))
  fry <- limma::fry(dat$x, sets, dat$design, sort = "none")[seq_along(by), ]
  # the set's own residual spread counts: the largest mean t is not the
  # smallest p-value here, in fry() as on the rotations
  expect_false(which.min(fry$PValue) == length(by))
  # 999: the pooled fit; 9999: each set's own
  for (nsim in c(999L, 9999L)) {
    set.seed(4)
    res <- resample_sets(dat$x, sets, dat$design, nsim = nsim)
    top <- res[sprintf("s%d", seq_along(by)), ]
    for (col in c("p.value", "p.mixed")) expect_true(all(top[[col]] < 1 / (1 + nsim)))
    # every pair fry() tells apart by a factor 3 is ordered alike
    apart <- outer(fry$PValue, fry$PValue, function(a, b) a < b / 3)
    expect_true(all(outer(top$p.value, top$p.value, `<`)[apart]))
    # the competitive test (camera()'s question) calls every shifted set,
    # and no more of the others than camera(inter.gene.cor = NA) plus one
    cam <- limma::camera(dat$x, sets, dat$design, inter.gene.cor = NA, sort = FALSE)
    expect_true(all(top$p.competitive < 0.05))
    others <- !rownames(res) %in% sprintf("s%d", seq_along(by))
    expect_lte(sum(res$p.competitive[others] < 0.05), sum(cam$PValue[-seq_along(by)] < 0.05) + 1)
    expect_identical(attr(res, "resample")$tail$mean$sets, length(by))
    expect_lt(max(abs(log10(top$p.value / fry$PValue))), 1.2)
  }
})

test_that("sets given as names, row numbers, a data frame or a GeneSetCollection agree", {
  dat <- sets_data(m = 200L, shifts = list(list(rows = 1:10, by = 1)))
  idx <- list(a = 1:15, b = c(5L, 50:70), c = 100:130)
  named <- lapply(idx, function(i) rownames(dat$x)[i])
  frame <- data.frame(set = rep(names(idx), lengths(idx)), feature = unlist(named))
  forms <- list(named = named, index = idx, frame = frame,
                factors = transform(frame, feature = factor(feature)))
  if (requireNamespace("GSEABase", quietly = TRUE)) {
    forms$collection <- GSEABase::GeneSetCollection(lapply(names(named), function(n) {
      GSEABase::GeneSet(named[[n]], setName = n)
    }))
  }
  run <- function(s) {
    set.seed(1)
    r <- resample_sets(dat$x, s, dat$design, nsim = 199)
    list(table = unclass_test(r), from = attr(r, "resample")$sets$from)
  }
  results <- lapply(forms, run)
  for (r in results[-1L]) expect_identical(r$table, results$named$table)
  expect_identical(vapply(results, `[[`, "", "from")[c("named", "frame")],
                   c(named = "list", frame = "data frame"))
})

test_that("members not in x are dropped and counted, sets out of size left out", {
  dat <- sets_data(m = 100L)
  cases <- list(
    list(sets = list(a = c("g1", "g2", "zz", "yy"), b = c("g3", "g4", "g5")), dropped = 2L,
         size = c(a = 2L, b = 3L), excluded = character()),
    list(sets = list(a = c(1, 2, 500), b = c(3, 3, 4, 0)), dropped = 2L,
         size = c(a = 2L, b = 2L), excluded = character()),
    list(sets = list(a = 1:3, b = 1:30, c = 4), min_size = 2, max_size = 10, dropped = 0L,
         size = c(a = 3L), excluded = c("b", "c"))
  )
  for (cs in cases) {
    set.seed(1)
    res <- resample_sets(dat$x, cs$sets, dat$design, nsim = 49,
                         min_size = cs$min_size %||% 1, max_size = cs$max_size %||% Inf)
    info <- attr(res, "resample")$sets
    expect_identical(info$dropped, cs$dropped)
    expect_identical(stats::setNames(res$size, rownames(res)), cs$size)
    expect_identical(info$excluded, cs$excluded)
  }
})
