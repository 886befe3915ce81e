# Designs, contrasts and variance groups as the user gives them: the errors
# in the user's terms, all before any draw.

test_that("bad designs, coefficients and variance groups are refused before any draw", {
  d <- lm_data(6, seed = 5)
  x <- d$x
  s <- d$samples
  set.seed(98)
  before <- get_seed()
  expect_snapshot(error = TRUE, {
    resample_lm(x)
    resample_lm(x, y ~ group, data = s)
    resample_lm(x, ~ group)
    resample_lm(x, ~ group, data = s[-1, ])
    resample_lm(x, ~ group + age, data = s)
    resample_lm(x, ~ group, data = transform(s, group = replace(group, 2, NA)))
    resample_lm(x, ~ group + I(group == "trt"), data = s)
    resample_lm(x, diag(12))
    resample_lm(x, "group")
    resample_lm(x, ~ group, coef = "grouptreated", data = s)
    resample_lm(x, ~ group, coef = 3, data = s)
    resample_lm(x, ~ group, coef = 2, contrast = c(0, 1), data = s)
    resample_lm(x, ~ group, contrast = c(0, 1, 1), data = s)
    resample_lm(x, ~ group, contrast = c(a = 0, b = 1), data = s)
    resample_lm(x, ~ batch, contrast = cbind(c(0, 1, 0), c(0, 2, 0)), data = s)
    resample_lm(x, ~ group, var_group = "sex", data = s)
    resample_lm(x, ~ group, var_group = 1:3, data = s)
    resample_lm(x, ~ group, data = s, level = 2)
    resample_lm(matrix(NA_real_, 3, 12), ~ group, data = s)
  })
  expect_identical(get_seed(), before)
})
