# The null's panels: every observed statistic at its own value.

test_that("the panels show every observed statistic at its own value", {
  set.seed(2004)
  res <- resample_oneway(chiaretti, chiaretti_class, nsim = 5, moderate = FALSE, progress = FALSE)
  obs <- res$F[is.finite(res$F)]
  null <- attr(res, "resample")$null_sample
  # panel 1: all observed F on a square-root axis, their density not
  # renormalised to a shown part
  d <- quillbrook:::density_panel(obs, null, "F")
  expect_true(d$sqrt_scale)
  expect_identical(sum(d$hist$counts), length(obs))
  expect_equal(sum(d$hist$density * diff(d$hist$breaks)), 1)
  expect_gte(d$lim[2], sqrt(max(obs)))
  expect_true(quillbrook:::density_panel(obs, null, "F.moderated")$sqrt_scale)
  expect_false(quillbrook:::density_panel(obs, null, "t")$sqrt_scale)
  # panel 3: the largest F (91.8) is drawn at its value, not interpolated
  q <- drawn(plot(res, which = 3))$xy[[1]]
  expect_identical(sort(q$y), sort(obs))
  expect_equal(max(q$y), 91.80198, tolerance = 1e-6)
  expect_equal(q$x, unname(quantile(null, ppoints(length(obs)))))
  # many features: the middle is thinned, both tails kept whole
  set.seed(7)
  many <- rnorm(5000)
  qq <- quillbrook:::qq_panel(many, rnorm(2000))
  s <- sort(many)
  expect_false(is.unsorted(qq$obs))
  expect_lte(length(qq$obs), 2000)
  expect_true(all(c(s[1:200], s[4801:5000]) %in% qq$obs))
  expect_identical(range(qq$obs), range(many))
})
