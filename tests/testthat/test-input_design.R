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
    resample_lm(x, ~ group, var_group = "sex", data = s)
    resample_lm(x, ~ group, var_group = 1:3, data = s)
    resample_lm(x, ~ group, data = s, level = 2)
    resample_lm(matrix(NA_real_, 3, 12), ~ group, data = s)
  })
  expect_identical(get_seed(), before)
})

test_that("a design variable with missing values says how many and which samples", {
  d <- lm_data(6, seed = 5)
  x <- d$x
  s <- d$samples
  named <- `colnames<-`(x, sprintf("s%02d", 1:12))
  cases <- list(
    list(x, s, "2 samples have no group: columns 5, 6."),
    list(named, s, "2 samples have no group: \"s05\", \"s06\"."),
    # the sample data's own names, when x has none
    list(x, `rownames<-`(s, sprintf("p%02d", 1:12)), "2 samples have no group: \"p05\", \"p06\".")
  )
  for (case in cases) {
    data <- case[[2]]
    data$group[5:6] <- NA
    expect_error(resample_lm(case[[1]], ~ group, data = data, nsim = 2, progress = FALSE),
                 case[[3]], fixed = TRUE, class = "quillbrook_error_design")
  }
  # each variable says its own samples; a variable from the workspace too
  age <- replace(seq_len(12), 12, NA)
  data <- transform(s, group = replace(group, 1, NA))
  err <- expect_error(resample_lm(x, ~ group + age, data = data, nsim = 2, progress = FALSE),
                      class = "quillbrook_error_design")
  for (line in c("1 sample has no group: column 1.", "1 sample has no age: column 12.")) {
    expect_match(conditionMessage(err), line, fixed = TRUE)
  }
})

test_that("the default coefficient of a design without an intercept is said to be a mean", {
  d <- lm_data(6, seed = 5)
  s <- d$samples
  s$grp <- rep(c("A", "B", "C"), 4)
  quiet <- function(...) resample_lm(d$x, ..., data = s, nsim = 2, progress = FALSE)
  cases <- list(
    list(quote(quiet(~ 0 + grp)), "contrast = \"C - A\""),
    list(quote(quiet(model.matrix(~ 0 + grp, s))), "contrast = \"grpC - grpA\""),
    # a difference, or a coefficient or contrast asked for: nothing to say
    list(quote(quiet(~ grp)), NA), list(quote(quiet(~ 0 + grp + batch)), NA),
    list(quote(quiet(~ 0 + batch + group)), NA),
    list(quote(quiet(~ 0 + grp, coef = "grpC")), NA),
    list(quote(quiet(~ 0 + grp, contrast = "C - A")), NA), list(quote(quiet(~ 1)), NA),
    list(quote(quiet(~ 0 + dose)), NA))
  for (case in cases) {
    if (is.na(case[[2]])) {
      expect_no_message(eval(case[[1]]), class = "quillbrook_coef_message")
    } else {
      said <- tryCatch(eval(case[[1]]), quillbrook_coef_message = conditionMessage)
      expect_true(is.character(said) && grepl(case[[2]], said, fixed = TRUE),
                  label = deparse(case[[1]]))
    }
  }
  # the hint is a contrast the design takes, and tests the difference
  d3 <- lm_data(100, seed = 6)
  d3$samples$grp <- rep(c("A", "B", "C"), 4)
  res <- withr::with_seed(2, resample_lm(d3$x, ~ 0 + grp, contrast = "C - A", data = d3$samples,
                                         nsim = 2, progress = FALSE))
  fit <- lm(t(d3$x)[, 1] ~ grp, data = transform(d3$samples, grp = factor(grp)))
  expect_equal(res$estimate[1], unname(coef(fit)["grpC"]), tolerance = 1e-10)
})

test_that("statistics do not depend on a design column's unit or offset (limma's at any scale)", {
  skip_if_not_installed("limma")
  d <- lm_data(300, seed = 21)
  x <- d$x
  s <- d$samples
  cases <- expand.grid(column = c("dose", "batchb2", "(Intercept)"), change = c(1e-16, 1e-8, 1e8, 1e16, -1e6),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    X <- model.matrix(~ batch + dose + group, s)
    k <- cases$column[i]
    if (cases$change[i] > 0) X[, k] <- X[, k] * cases$change[i] else X[, k] <- X[, k] - cases$change[i]
    fit <- limma::eBayes(limma::lmFit(x, X))
    for (coef in c("dose", "grouptrt", "batchb2")) {
      res <- resample_lm(x, X, coef = coef, var_group = FALSE, trend = FALSE, nsim = 2,
                         progress = FALSE)
      info <- sprintf("%s changed by %g, coef %s", k, cases$change[i], coef)
      expect_equal(res$t.moderated, unname(fit$t[, coef]), tolerance = 1e-8, info = info)
      expect_equal(res$estimate, unname(fit$coefficients[, coef]), tolerance = 1e-8, info = info)
    }
  }
  # a column of one unit in an F test beside one of another
  # (limma's eBayes() judges such a design short of rank: its F is taken
  # from the design in one unit)
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ batch + dose + group, s)))
  X <- model.matrix(~ batch + dose + group, s)
  X[, "dose"] <- X[, "dose"] * 1e12
  res <- resample_lm(x, X, coef = c("dose", "grouptrt"), var_group = FALSE, trend = FALSE, nsim = 2,
                     progress = FALSE)
  expect_equal(res$F.moderated, unname(limma::topTable(fit, coef = c("dose", "grouptrt"), number = Inf,
                                                       sort.by = "none")$F), tolerance = 1e-8)
})

test_that("variance groups are inferred alike from a formula and from its model matrix", {
  d <- lm_data(60, seed = 22)
  s <- transform(d$samples, cls = rep(c("a", "b", "c"), 4), code = rep(1:2, 6))
  partition <- function(...) {
    des <- lm_design(..., n = 12)
    vg <- lm_var_groups(NULL, des, lm_contrasts(des$X, NULL, NULL), s, 12)
    list(groups = unname(split(seq_len(12), vg)), why = attr(vg, "why"))
  }
  by_group <- list(which(s$group == "ctl"), which(s$group == "trt"))
  by_cls <- unname(split(1:12, s$cls))
  cases <- list(
    list(partition(~ batch + group, data = s), by_group),
    list(partition(model.matrix(~ batch + group, s), data = s), by_group),
    list(partition(~ batch + code, data = s), by_group),                     # a group coded 1, 2
    list(partition(model.matrix(~ batch + cls, s), data = s),                # the tested level, the rest
         unname(split(1:12, s$cls == "c"))),
    list(partition(model.matrix(~ 0 + cls + batch, s)[, c(1, 2, 3, 4, 5)], data = s), NULL),
    list(partition(~ batch + dose, data = s), list(1:12)))
  for (i in seq_along(cases)) {
    got <- cases[[i]][[1]]
    want <- cases[[i]][[2]]
    if (is.null(want)) next
    expect_setequal(lapply(got$groups, sort), want)
    expect_true(nzchar(got$why), info = i)
  }
  # cell means with a contrast of two of their cells: the three cells
  des <- lm_design(model.matrix(~ 0 + cls, s), s, 12)
  vg <- lm_var_groups(NULL, des, lm_contrasts(des$X, NULL, c(1, -1, 0)), s, 12)
  expect_setequal(unname(split(1:12, vg)), by_cls)
})

test_that("a noisier small group is safe when the design is a model matrix", {
  d <- lm_data(2000, seed = 23, noisy = 3, d0 = Inf)
  s <- d$samples
  # three treated samples only, three times noisier
  keep <- c(which(s$group == "ctl"), which(s$group == "trt")[1:3])
  X <- model.matrix(~ batch + group, s[keep, ])
  set.seed(5)
  res <- resample_lm(d$x[, keep], X, nsim = 50, progress = FALSE)
  expect_length(attr(res, "resample")$groups, 2L)
  expect_lt(mean(res$p.value < 0.05), 0.075)
})

test_that("a level without residual df joins one common group, with a message", {
  d <- lm_data(100, seed = 24)
  s <- data.frame(g = c("a", "a", "b", "b", "c"))
  x <- d$x[, 1:5]
  expect_message(res <- resample_lm(x, ~ g, data = s, coef = 2:3, nsim = 2, trend = FALSE,
                                    progress = FALSE),
                 class = "quillbrook_var_group_message")
  info <- attr(res, "resample")
  expect_identical(info$groups, "all")
  expect_match(info$var_groups_from, "\"c\" without residual df")
  skip_if_not_installed("limma")
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ g, s)))
  expect_equal(res$F.moderated, unname(limma::topTable(fit, coef = 2:3, number = Inf, sort.by = "none")$F),
               tolerance = 1e-8)
  # two against one
  expect_message(resample_lm(d$x[, 1:3], ~ g, data = data.frame(g = c("a", "a", "b")), nsim = 2,
                             progress = FALSE), class = "quillbrook_var_group_message")
  # given explicitly, the groups stay as they are and the error says why
  expect_error(resample_lm(x, ~ g, data = s, var_group = "g", nsim = 2, progress = FALSE),
               "cannot be estimated")
})

test_that("repeated coefficient names are refused, naming them", {
  d <- lm_data(20, seed = 25)
  X <- cbind(a = 1, a = d$samples$group == "trt", b = d$samples$batch == "b2")
  expect_snapshot(error = TRUE, resample_lm(d$x, X, coef = "a"))
  expect_error(resample_lm(d$x, X, contrast = c(a = 0, a = 1, b = 0)), class = "quillbrook_error_design")
})

test_that("formulas find variables where model.matrix() does; text contrasts are limma's", {
  skip_if_not_installed("limma")
  set.seed(31)
  x <- matrix(rnorm(200 * 9) * sqrt(4 / rchisq(200, 4)), 200,
              dimnames = list(sprintf("f%03d", 1:200), sprintf("s%d", 1:9)))
  grp <- factor(rep(c("A", "B", "C"), each = 3))
  batch <- rep(c("u", "v", "w"), 3)
  x[1:15, grp == "B"] <- x[1:15, grp == "B"] + 2
  des <- model.matrix(~ 0 + grp)
  limma_fit <- function(design, ...) {
    cm <- limma::makeContrasts(..., levels = design)
    limma::eBayes(limma::contrasts.fit(limma::lmFit(x, design), cm))
  }
  run <- function(design, contrast, data = NULL) {
    resample_lm(x, design, contrast = contrast, data = data, var_group = FALSE, trend = FALSE,
                nsim = 2, progress = FALSE)
  }
  # a formula written inside a function finds that function's variables
  in_function <- function() {
    g <- grp
    run(~ 0 + g, "gB - gA")
  }
  cases <- list(
    list(run(~ 0 + grp, "B - A"), limma_fit(des, grpB - grpA)),
    list(run(~ 0 + grp, "grpB - grpA"), limma_fit(des, grpB - grpA)),
    # a model matrix: its column names
    list(run(des, "grpC - grpA"), limma_fit(des, grpC - grpA)),
    list(run(~ 0 + grp, "(B + C)/2 - A"), limma_fit(des, (grpB + grpC) / 2 - grpA)),
    list(run(~ 0 + grp, "-0.5 * A + B/2"), limma_fit(des, 0.5 * grpB - 0.5 * grpA)),
    list(run(~ 0 + grp, limma::makeContrasts(grpC - grpB, levels = des)), limma_fit(des, grpC - grpB)),
    list(in_function(), limma_fit(des, grpB - grpA)),
    # batch from data, grp from the workspace
    list(run(~ 0 + grp + batch, "C - A", data = data.frame(batch = batch)),
         limma_fit(model.matrix(~ 0 + grp + batch), grpC - grpA)),
    list(run(~ 0 + grp, c("B - A", "C - A")), limma_fit(des, grpB - grpA, grpC - grpA)))
  for (i in seq_along(cases)) {
    res <- cases[[i]][[1]]
    fit <- cases[[i]][[2]]
    if (ncol(fit$coefficients) == 1L) {
      expect_equal(res$estimate, unname(fit$coefficients[, 1]), tolerance = 1e-8, info = i)
      expect_equal(res$t.moderated, unname(fit$t[, 1]), tolerance = 1e-8, info = i)
    } else {
      expect_equal(unname(as.matrix(res[, 1:2])), unname(fit$coefficients), tolerance = 1e-8, info = i)
      expect_equal(res$F.moderated, unname(fit$F), tolerance = 1e-8, info = i)
    }
  }
  # contrasts are named by their text, or by the names given
  info <- attr(run(~ 0 + grp, c(BvsA = "B - A", "(B + C)/2 - A")), "resample")
  expect_identical(colnames(info$contrasts), c("BvsA", "(B + C)/2 - A"))
  expect_identical(info$contrasts[, 1], c(grpA = -1, grpB = 1, grpC = 0))
  # a named vector in the workspace is matched to the samples by name
  shuffled <- sample(9)
  named <- stats::setNames(grp[shuffled], colnames(x)[shuffled])
  expect_equal(run(~ 0 + named, "B - A")$t.moderated, cases[[1]][[1]]$t.moderated, tolerance = 1e-12)
  # the variance groups the text infers are those of the same numeric contrast
  by_text <- resample_lm(x, ~ 0 + grp, contrast = "B - A", nsim = 2, trend = FALSE, progress = FALSE)
  by_vector <- resample_lm(x, ~ 0 + grp, contrast = c(-1, 1, 0), nsim = 2, trend = FALSE,
                           progress = FALSE)
  expect_identical(attr(by_text, "resample")$groups, attr(by_vector, "resample")$groups)
  expect_equal(by_text$t.moderated, by_vector$t.moderated, tolerance = 1e-12)
})

test_that("text contrasts and workspace variables that cannot be used are refused", {
  set.seed(32)
  x <- matrix(rnorm(20 * 6), 20)
  grp <- factor(rep(c("A", "B"), each = 3))
  short <- grp[1:5]
  set.seed(9)
  before <- get_seed()
  expect_snapshot(error = TRUE, {
    resample_lm(x, ~ 0 + nowhere)
    resample_lm(x, ~ 0 + short)
    resample_lm(x, ~ 0 + grp, contrast = "B - D")
    resample_lm(x, ~ 0 + grp, contrast = "B * A")
    resample_lm(x, ~ 0 + grp, contrast = "B / A")
    resample_lm(x, ~ 0 + grp, contrast = "B - A + 1")
    resample_lm(x, ~ 0 + grp, contrast = "A - A")
    resample_lm(x, ~ 0 + grp, contrast = "exp(B) - A")
    resample_lm(x, ~ 0 + grp, contrast = "B -")
    resample_lm(x, ~ 0 + grp, contrast = c("B - A", NA))
    resample_lm(x, ~ 0 + grp, contrast = c(1, NA))
  })
  expect_identical(get_seed(), before)
  # the errors are of the kinds the package lists
  expect_error(resample_lm(x, ~ 0 + grp, contrast = "B - D"), class = "quillbrook_error_contrast")
  expect_error(resample_lm(x, ~ 0 + short), class = "quillbrook_error_design")
  # a level that is also a column's name stays that column
  A <- runif(6)
  res <- resample_lm(x, ~ 0 + grp + A, contrast = "A", nsim = 2, progress = FALSE, var_group = FALSE)
  expect_identical(unname(attr(res, "resample")$contrasts[, 1]), c(0, 0, 1))
})
