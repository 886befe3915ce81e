# The sets' checks (check_sets_call(), check_sets()): each error in the
# user's words, of its kind, before any native call.

test_that("bad sets and settings are refused with their kind", {
  dat <- sets_data(m = 50L)
  x <- dat$x
  d <- dat$design
  cases <- list(
    list(call = quote(resample_sets(x, design = d)), class = "sets", msg = "is missing"),
    list(call = quote(resample_sets(x, 1:3, d)), class = "sets", msg = "named list"),
    list(call = quote(resample_sets(x, list(1:3), d)), class = "sets", msg = "needs a name"),
    list(call = quote(resample_sets(x, list(a = 1:3, a = 4:5), d)), class = "sets",
         msg = "no two the same"),
    list(call = quote(resample_sets(x, list(a = c("g1", NA)), d)), class = "sets",
         msg = "without missing"),
    list(call = quote(resample_sets(x, list(a = c(1.5, 2)), d)), class = "sets",
         msg = "whole row numbers"),
    list(call = quote(resample_sets(x, data.frame(a = 1, b = 2, c = 3), d)), class = "sets",
         msg = "two columns"),
    list(call = quote(resample_sets(x, data.frame(a = "s", b = NA), d)), class = "sets",
         msg = "missing values"),
    list(call = quote(resample_sets(x, list(a = c("zz", "yy")), d)), class = "sets",
         msg = "No set has"),
    list(call = quote(resample_sets(x, list(a = 1:3), d, min_size = 5)), class = "sets",
         msg = "No set has"),
    list(call = quote(resample_sets(x, list(a = 1:3), d, min_size = 5, max_size = 2)),
         class = "argument", msg = "at least"),
    list(call = quote(resample_sets(x, list(a = 1:3), d, min_size = 0)), class = "argument",
         msg = "min_size"),
    list(call = quote(resample_sets(x, list(a = 1:3), d, parallel = TRUE)), class = "argument",
         msg = "parallel = FALSE"),
    list(call = quote(resample_sets(x, list(a = 1:3), d, coef = 1:2)), class = "contrast",
         msg = "one contrast"),
    list(call = quote(resample_sets(x, list(a = 1:3))), class = "design", msg = "design")
  )
  for (cs in cases) {
    err <- expect_error(eval(cs$call), class = paste0("quillbrook_error_", cs$class))
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
  }
})
