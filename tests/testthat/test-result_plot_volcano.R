# The volcano plot: discoveries, the features it names and its legend.

test_that("the volcano plot marks discoveries and names the top features", {
  res <- welch_fixture()
  for (case in list(list(fdr = 0.05, label = 10), list(fdr = 0.5, label = 3), list(fdr = 0, label = 0))) {
    v <- quillbrook:::volcano_panel(res, case$fdr, case$label, "t")
    ok <- !is.na(res$p.value)
    expect_identical(v$name, rownames(res)[ok])
    expect_identical(v$diff, res$diff[ok])
    expect_equal(v$logp, -log10(res$p.value[ok]))
    expect_identical(v$discovery, res$p.adjusted[ok] <= case$fdr)
    expect_setequal(v$name[v$label], head(rownames(res)[order(res$p.value, -abs(res$t))], case$label))
  }
  text <- drawn(plot(res, which = 4, fdr = 0.05, label = 4))$text
  expect_true(all(head(rownames(res)[order(res$p.value, -abs(res$t))], 4) %in% text))
  n_disc <- sum(res$p.adjusted <= 0.05, na.rm = TRUE)
  expect_true(sprintf("discoveries at FDR 5%% (%d)", n_disc) %in% text)
  expect_true("Volcano plot" %in% text)
  # the axis names the contrast: the second group minus the first, or, for
  # a result recorded before the contrast was, the first minus the second
  expect_true("diff (ctrl - case)" %in% text)
  old <- res
  attr(old, "resample")$contrast <- NULL
  expect_true("diff (case - ctrl)" %in% drawn(plot(old, which = 4))$text)
})

test_that("a volcano legend names the floor line only when it is drawn", {
  # no effect and many replicates: no p-value comes near 1 / (1 + M)
  set.seed(8)
  x <- matrix(rnorm(200 * 8), 200, dimnames = list(sprintf("f%03d", 1:200), NULL))
  far <- resample_welch(x, rep(1:2, each = 4), nsim = 200, progress = FALSE)
  p <- panels_drawn(plot(far, which = 4))[[1]]
  expect_false("smallest attainable p-value" %in% p$text$label)
  expect_false("C_abline" %in% p$calls)
  expect_true("no discoveries at FDR 5%" %in% p$text$label)
  check_volcano(p, far, "no floor")
  near <- panels_drawn(plot(welch_fixture(), which = 4))[[1]]
  expect_true(any(floor_labels %in% near$text$label))
  check_volcano(near, welch_fixture(), "floor")
})

test_that("the volcano names the features asked for, and none unasked without discoveries", {
  set.seed(8)
  x <- matrix(rnorm(200 * 8), 200, dimnames = list(sprintf("f%03d", 1:200), NULL))
  far <- resample_welch(x, rep(1:2, each = 4), nsim = 200, progress = FALSE)
  expect_identical(sum(far$p.adjusted <= 0.05), 0L)
  res <- welch_fixture()
  top <- function(r, n) head(rownames(r)[order(r$p.value, -abs(r$t))], n)
  cases <- list(
    list(res = far, label = NULL, named = character()),
    list(res = far, label = 3, named = top(far, 3)),
    list(res = far, label = c("f150", "f010"), named = c("f150", "f010")),
    list(res = res, label = NULL, named = top(res, sum(res$p.adjusted <= 0.05, na.rm = TRUE))),
    list(res = res, label = c("gene200", "gene001", "gene200"), named = c("gene200", "gene001")),
    list(res = res, label = factor("gene300"), named = "gene300"))
  for (case in cases) {
    what <- paste("label =", deparse(case$label))
    args <- list(case$res, which = 4)
    if (!is.null(case$label)) args$label <- case$label
    p <- panels_drawn(do.call(plot, args))[[1]]
    expect_setequal(intersect(p$text$label, rownames(case$res)), case$named)
    check_text_fits(p, what)
    label <- if (is.null(case$label)) 10 else if (is.factor(case$label)) "gene300"
             else unique(case$label)
    check_volcano(p, case$res, what, label, all = !is.null(case$label))
  }
  # a name without a p-value has no point: said, and the others named
  expect_message(p <- panels_drawn(plot(res, which = 4, label = c("gene007", "gene002")))[[1]],
                 "gene007")
  expect_identical(intersect(p$text$label, rownames(res)), "gene002")
})
