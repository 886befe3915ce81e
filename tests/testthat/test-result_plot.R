# plot() of a result: the panels it draws, its arguments and what it
# refuses.

test_that("plot draws every panel without warnings and refuses bad input", {
  x <- fixture()
  set.seed(3)
  w <- resample_welch(x, rep(1:2, each = 4), nsim = 10, progress = FALSE)
  set.seed(3)
  f <- resample_oneway(x, rep(1:2, 4), nsim = 10, null = "permutation", progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  for (case in list(list(w, 1:4), list(f, 1:3))) {
    for (which in c(as.list(case[[2]]), list(case[[2]]))) {
      expect_no_warning(expect_invisible(plot(case[[1]], which = which)))
    }
  }
  expect_identical(par("mfrow"), c(1L, 1L))
  # a linear model: one coefficient has an estimate to plot, two do not
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("u", "v"), each = 4))
  set.seed(3)
  one <- resample_lm(x, ~ batch + group, data = samples, nsim = 5, progress = FALSE)
  set.seed(3)
  two <- resample_lm(x, ~ batch + group, coef = 2:3, data = samples, nsim = 5, progress = FALSE)
  expect_no_warning(plot(one, which = 1:4))
  expect_snapshot(error = TRUE, {
    plot(w, which = 5)
    plot(structure(w, resample = NULL))
    plot(f, which = 4)
    plot(two, which = 4)
    plot(w, which = 4, fdr = c(0.05, 0.1))
    plot(w, which = 4, label = -1)
    plot(w, which = 4, label = c("gene001", "nothing", "gene1000"))
  })
})

test_that("panels with nothing finite to draw say so", {
  res <- welch_fixture()
  res$t <- NA_real_
  res$diff <- NA_real_
  res$p.value <- NA_real_
  res$p.adjusted <- NA_real_
  text <- drawn(expect_no_warning(plot(res, which = 1:4)))$text
  expect_true(all(c("No finite t statistics to show", "No p-values to show",
                    "No feature has a difference and a p-value") %in% text))
  expect_identical(sum(text == "No finite t statistics to show"), 2L)
  p <- drawn(plot(welch_fixture(), which = 2))$text
  expect_true("expected with no effect" %in% p)
})

test_that("an F test draws the panels it can and says why the volcano is left out", {
  set.seed(2)
  oneway <- resample_oneway(chiaretti, chiaretti_class, nsim = 5, progress = FALSE)
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("u", "v", "w", "z"), each = 2))
  set.seed(3)
  two <- resample_lm(fixture(), ~ group, coef = 2:3, data = samples, nsim = 5, progress = FALSE)
  for (case in list(list(res = oneway, why = "one-way analysis of variance of 3 classes",
                         hint = "resample_welch()"),
                    list(res = two, why = "tests 2 contrasts at once",
                         hint = 'plot(contrast_tests(x, "groupv"), which = 4)'))) {
    for (which in list(1:4, c(4, 2))) {
      expect_message(p <- panels_drawn(plot(case$res, which = which)),
                     paste("Leaving out the volcano plot.*", case$why))
      said <- tryCatch(panels_drawn(plot(case$res, which = which)), message = conditionMessage)
      expect_match(said, case$hint, fixed = TRUE)
      expect_identical(vapply(p, `[[`, "", "kind"),
                       c("density", "p-values", "qq")[setdiff(which, 4)])
    }
    expect_error(plot(case$res, which = 4), class = "quillbrook_error_plot")
  }
})

test_that("plot() honours main, col and cex and refuses other arguments", {
  res <- welch_fixture()
  p <- panels_drawn(plot(res, which = c(2, 4), main = c("A", "B"), col = "blue", cex = 2))
  mains <- unlist(lapply(p, function(q) q$titles$label[q$titles$what == "main"]))
  expect_identical(mains, c("A", "B"))
  p <- panels_drawn(plot(res, which = 1:3, main = "Same"))
  expect_identical(unlist(lapply(p, function(q) q$titles$label[q$titles$what == "main"])),
                   rep("Same", 3))
  # a title too long for its panel is shrunk and cut, not clipped
  long <- strrep("a long title ", 12)
  p <- panels_drawn(plot(res, which = 1:2, main = long))
  for (q in p) {
    check_text_fits(q, "long title")
    expect_match(q$titles$label[q$titles$what == "main"], "\\.\\.\\.$")
  }
  # the discoveries in blue at twice the size, the names grown with them
  big <- panels_drawn(plot(res, which = 4, col = "blue", cex = 2))[[1]]
  plain <- panels_drawn(plot(res, which = 4))[[1]]
  pts <- big$args[[which(big$calls == "C_plotXY")[1]]]
  disc <- res$p.adjusted[!is.na(res$p.value)] <= 0.05
  expect_identical(unique(pts[[5]][disc]), "blue")   # col
  expect_identical(pts[[7]], 2)                        # cex
  sizes <- function(p) p$text$size[p$text$label %in% rownames(res)]
  expect_gt(min(sizes(big)), max(sizes(plain)))
  check_volcano(big, res, "cex = 2")
  expect_snapshot(error = TRUE, {
    plot(res, xlab = "x", lwd = 2)
    plot(res, 1, 0.05, 10, "red")
    plot(res, col = c("red", "blue"))
    plot(res, cex = -1)
    plot(res, main = 1)
  })
})
