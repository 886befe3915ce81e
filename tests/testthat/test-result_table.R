# Data with planted effects in both directions and an annotation, for the
# tables; limma's topTable() on the same data is the oracle.
table_data <- function(rows = 300, seed = 41) {
  set.seed(seed)
  g <- factor(rep(c("a", "b", "c"), each = 4))
  x <- matrix(rnorm(rows * 12, mean = rep(runif(rows, 4, 10), 12)), rows,
              dimnames = list(sprintf("probe%03d", seq_len(rows)), sprintf("s%02d", 1:12)))
  x[1:15, g == "b"] <- x[1:15, g == "b"] + 2
  x[16:30, g == "b"] <- x[16:30, g == "b"] - 1.5
  x[31:40, g == "c"] <- x[31:40, g == "c"] + 2
  ann <- data.frame(symbol = sprintf("GENE%d", seq_len(rows)),
                    chromosome = rep(c("1", "X"), length.out = rows), stringsAsFactors = FALSE)
  list(x = x, g = g, ann = ann, samples = data.frame(g = g, row.names = colnames(x)))
}

test_that("top_table() orders, averages and annotates as limma's topTable()", {
  skip_if_not_installed("limma")
  skip_if_not_installed("Biobase")
  d <- table_data()
  es <- Biobase::ExpressionSet(d$x, phenoData = Biobase::AnnotatedDataFrame(d$samples),
                               featureData = Biobase::AnnotatedDataFrame(
                                 `rownames<-`(d$ann, rownames(d$x))))
  two <- d$samples$g != "c"
  X <- model.matrix(~ g, d$samples)
  fit <- limma::eBayes(limma::lmFit(d$x, X))
  fit2 <- limma::eBayes(limma::lmFit(d$x[, two], model.matrix(~ droplevels(g), d$samples[two, , drop = FALSE])))
  one <- withr::with_seed(1, resample_lm(es, ~ g, coef = "gb", var_group = FALSE, trend = FALSE,
                                          nsim = 20, progress = FALSE))
  several <- withr::with_seed(1, resample_lm(es, ~ g, coef = 2:3, var_group = FALSE, trend = FALSE,
                                              nsim = 20, progress = FALSE))
  welch <- withr::with_seed(1, resample_welch(es[, two], "g", trend = FALSE, nsim = 20,
                                               progress = FALSE))
  cases <- list(
    list(res = one, fit = fit, coef = 2, ours = "p", theirs = "p"),
    list(res = one, fit = fit, coef = 2, ours = "t", theirs = "t"),
    list(res = one, fit = fit, coef = 2, ours = "logFC", theirs = "logFC"),
    list(res = one, fit = fit, coef = 2, ours = "AveExpr", theirs = "A"),
    list(res = one, fit = fit, coef = 2, ours = "none", theirs = "none"),
    list(res = several, fit = fit, coef = 2:3, ours = "p", theirs = "F"),
    # the two-group test's effect is limma's coefficient, sign and all
    list(res = welch, fit = fit2, coef = 2, ours = "logFC", theirs = "logFC")
  )
  for (case in cases) {
    label <- sprintf("%s by %s", attr(case$res, "resample")$statistic, case$ours)
    ours <- top_table(case$res, n = Inf, sort_by = case$ours)
    theirs <- limma::topTable(case$fit, coef = case$coef, number = Inf, sort.by = case$theirs,
                              genelist = d$ann, confint = length(case$coef) == 1L)
    expect_identical(rownames(ours), rownames(theirs), label = label)
    expect_equal(ours$AveExpr, theirs$AveExpr, tolerance = 1e-12, label = label)
    expect_identical(ours[c("symbol", "chromosome")], theirs[c("symbol", "chromosome")], label = label)
    same <- if (length(case$coef) == 1L) c("logFC", "CI.L", "CI.R") else c("gb", "gc")
    # the Welch test's interval and t allow the groups their own variances
    if (identical(case$res, welch)) {
      expect_equal(ours$logFC, theirs$logFC, tolerance = 1e-10, label = label)
    } else {
      expect_equal(ours[same], theirs[same], tolerance = 1e-8, label = label)
    }
    if (identical(case$res, one)) expect_equal(ours$t, theirs$t, tolerance = 1e-8, label = label)
    expect_identical(names(ours), c("symbol", "chromosome", same, "AveExpr",
                                    if (length(case$coef) == 1L) "t" else "F", "P.Value",
                                    "adj.P.Val"), label = label)
  }
  # the columns keep their names whichever test made them, and the effect
  # is named as a contrast
  expect_identical(attr(top_table(welch), "contrast"), "b - a")
  expect_identical(attr(top_table(one), "contrast"), "gb")
  expect_null(attr(top_table(several), "contrast"))
  expect_identical(attr(welch, "resample")$contrast, "b - a")
})

test_that("top_table() takes limma's coef and number", {
  skip_if_not_installed("limma")
  d <- table_data(120)
  fit <- limma::eBayes(limma::lmFit(d$x, model.matrix(~ g, d$samples)))
  several <- withr::with_seed(1, resample_lm(d$x, ~ g, coef = 2:3, data = d$samples,
                                              var_group = FALSE, trend = FALSE, nsim = 20,
                                              progress = FALSE))
  one <- withr::with_seed(1, resample_lm(d$x, ~ g, coef = "gc", data = d$samples,
                                          var_group = FALSE, trend = FALSE, nsim = 20,
                                          progress = FALSE))
  # a contrast by name or position: its own table, as topTable(coef =)
  for (coef in list("gc", 2L)) {
    ours <- top_table(several, coef = coef, n = Inf, sort_by = "logFC")
    theirs <- limma::topTable(fit, coef = 3, number = Inf, sort.by = "logFC")
    expect_identical(rownames(ours), rownames(theirs), label = deparse(coef))
    expect_equal(ours$logFC, theirs$logFC, tolerance = 1e-10, label = deparse(coef))
    expect_identical(ours, top_table(contrast_tests(several, "gc"), n = Inf, sort_by = "logFC"))
    expect_identical(attr(ours, "contrast"), "gc")
  }
  # a run of that contrast alone is its own table
  expect_identical(top_table(one, coef = "gc"), top_table(one))
  expect_identical(top_table(several, number = 5), top_table(several, n = 5))
  # a part of the run keeps its rows
  part <- several[c(40, 2, 31), ]
  expect_identical(rownames(top_table(part, coef = "gc", sort_by = "none")), rownames(part))
  welch <- withr::with_seed(1, resample_welch(d$x[, 1:8], d$g[1:8], nsim = 5, progress = FALSE))
  bad <- list(
    list(quote(top_table(several, coef = "gd")), "must be the name or position", "contrast"),
    list(quote(top_table(several, coef = 3)), "must be the name or position", "contrast"),
    list(quote(top_table(welch, coef = "b")), "Leave `coef` out", "print"),
    list(quote(top_table(several, n = 3, number = 5)), "not both", "print")
  )
  for (b in bad) {
    expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, class = paste0("quillbrook_error_", b[[3]]),
                 label = deparse(b[[1]]))
  }
  expect_error(top_table(several, coef = "gd"), "`coef`", fixed = TRUE)
})

test_that("top_table() gives n rows at most adjusted p p_max, the annotation asked for and added columns", {
  skip_if_not_installed("SummarizedExperiment")
  d <- table_data()
  se <- SummarizedExperiment::SummarizedExperiment(list(expr = d$x), colData = d$samples,
                                                   rowData = d$ann)
  res <- withr::with_seed(2, resample_oneway(se, "g", nsim = 20, progress = FALSE))
  res$pathway <- rep(c("p1", "p2", "p3"), length.out = nrow(res))    # the user's own column
  all <- top_table(res, n = Inf)
  expect_identical(names(all), c("symbol", "chromosome", "pathway", "AveExpr", "F", "P.Value",
                                 "adj.P.Val"))
  expect_identical(rownames(all), rownames(res)[order(res$p.value, -res$F.moderated)])
  expect_equal(all$AveExpr, unname(rowMeans(d$x))[match(rownames(all), rownames(d$x))])
  expect_identical(all$F, res[rownames(all), "F.moderated"])
  cases <- list(
    list(args = list(n = 5), rows = 5L, cols = names(all)),
    list(args = list(n = Inf, p_max = 0.05), rows = sum(res$p.adjusted <= 0.05), cols = names(all)),
    list(args = list(n = 0), rows = 0L, cols = names(all)),
    list(args = list(annotation = "symbol"), rows = 10L, cols = names(all)[-2]),
    list(args = list(annotation = FALSE), rows = 10L, cols = names(all)[-(1:2)])
  )
  for (case in cases) {
    got <- do.call(top_table, c(list(res), case$args))
    label <- deparse(case$args)
    expect_identical(nrow(got), case$rows, label = label)
    expect_identical(names(got), case$cols, label = label)
    expect_identical(rownames(got), head(rownames(all), case$rows), label = label)
    expect_true(all(got$adj.P.Val <= (case$args$p_max %||% 1)), label = label)
  }
  # a part of the run that kept its record is matched to it by name
  part <- as.data.frame(res)[c(40, 3, 7), ]
  attr(part, "resample") <- attr(res, "resample")
  class(part) <- class(res)
  got <- top_table(part, sort_by = "none")
  expect_identical(rownames(got), rownames(res)[c(40, 3, 7)])
  expect_identical(got$symbol, d$ann$symbol[c(40, 3, 7)])
  expect_equal(got$AveExpr, unname(rowMeans(d$x[c(40, 3, 7), ])))
  # a matrix brings no annotation; its averages are those of the values
  # tested, NA left out
  y <- d$x
  y[2, 1] <- NA
  y[3, 5:8] <- NA                                      # untestable: kept, last
  m <- withr::with_seed(2, resample_welch(y[, 1:8], d$g[1:8, drop = TRUE], nsim = 5,
                                          progress = FALSE))
  expect_identical(names(top_table(m)), c("logFC", "CI.L", "CI.R", "AveExpr", "t", "P.Value",
                                          "adj.P.Val"))
  expect_equal(top_table(m, sort_by = "none", n = 2)$AveExpr, rowMeans(y[1:2, 1:8], na.rm = TRUE),
               ignore_attr = TRUE)
  every <- top_table(m, n = Inf)
  expect_identical(nrow(every), nrow(y))
  expect_identical(rownames(every)[nrow(y)], rownames(y)[3])
  expect_false(rownames(y)[3] %in% rownames(top_table(m, n = Inf, p_max = 0.999)))
})

test_that("counts: AveExpr is limma-voom's, of the log-CPM values", {
  skip_if_not_installed("limma")
  set.seed(43)
  mu <- exp(rnorm(200, 4, 1.5))
  counts <- matrix(rnbinom(200 * 8, mu = outer(mu, c(1, 2, 3, 1.5, 2, 1, 2.5, 3)), size = 5), 200,
                   dimnames = list(sprintf("gene%03d", 1:200), NULL))
  group <- factor(rep(c("a", "b"), each = 4))
  res <- withr::with_seed(3, resample_lm(counts, ~ group, data = data.frame(group = group),
                                         counts = TRUE, var_group = FALSE, nsim = 5,
                                         progress = FALSE))
  skip_if_not_installed("edgeR")
  v <- limma::voom(edgeR::calcNormFactors(edgeR::DGEList(counts)), model.matrix(~ group))
  theirs <- limma::topTable(limma::eBayes(limma::lmFit(v, model.matrix(~ group))), coef = 2,
                            number = Inf, sort.by = "none")
  ours <- top_table(res, n = Inf, sort_by = "none")
  expect_equal(ours$AveExpr, theirs$AveExpr, tolerance = 1e-12)
  expect_equal(ours$logFC, theirs$logFC, tolerance = 1e-8)
})

test_that("top_table(), tidy() and glance() refuse what they cannot read", {
  d <- table_data(60)
  res <- withr::with_seed(4, resample_oneway(d$x, d$g, nsim = 5, progress = FALSE))
  bad <- list(
    list(quote(top_table(as.data.frame(res))), "no record"),
    list(quote(top_table(d$x)), "must be a result"),
    list(quote(top_table(res, n = -1)), "number of features"),
    list(quote(top_table(res, sort_by = "B")), "sort_by"),
    list(quote(top_table(res, p_max = NA)), "p_max"),
    list(quote(top_table(res, adjust.method = "BH")), "Unknown argument"),
    list(quote(top_table(res, sort_by = "logFC")), "one effect per feature"),
    list(quote(top_table(res, annotation = "symbol")), "no feature annotation"),
    list(quote(top_table(res, annotation = NA)), "must be"),
    list(quote(tidy(res, conf.int = TRUE)), "Unknown argument"),
    list(quote(glance(res, fdr = 2)), "false discovery rate"),
    list(quote(tidy(structure(res, resample = NULL))), "no record")
  )
  for (b in bad) {
    expect_error(eval(b[[1]]), b[[2]], class = "quillbrook_error_print", label = deparse(b[[1]]))
  }
  # a part of the run whose names cannot be matched
  part <- res[1:3, ]
  rownames(part) <- c("x", "y", "z")
  attr(part, "resample") <- attr(res, "resample")
  class(part) <- class(res)
  expect_error(top_table(part), "cannot be matched", class = "quillbrook_error_print")
})

test_that("tidy() and glance() give a result in broom's terms", {
  d <- table_data(80)
  welch <- withr::with_seed(5, resample_welch(d$x[, 1:8], d$g[1:8, drop = TRUE], nsim = 10,
                                              progress = FALSE))
  oneway <- withr::with_seed(5, resample_oneway(d$x, d$g, nsim = 10, moderate = FALSE,
                                                progress = FALSE))
  tw <- tidy(welch)
  expect_identical(names(tw), c("feature", "term", "estimate", "conf.low", "conf.high",
                                "statistic", "p.value", "adj.p.value"))
  expect_identical(tw$feature, rownames(welch))
  expect_identical(unique(tw$term), "b - a")
  expect_identical(tw[c("estimate", "statistic", "adj.p.value")],
                   `names<-`(as.data.frame(welch)[c("diff", "t.moderated", "p.adjusted")],
                             c("estimate", "statistic", "adj.p.value")), ignore_attr = TRUE)
  to <- tidy(oneway)
  expect_identical(names(to), c("feature", "statistic", "p.value", "adj.p.value"))
  expect_identical(to$statistic, oneway$F)
  for (res in list(welch, oneway)) {
    g <- glance(res, fdr = 0.1)
    info <- attr(res, "resample")
    expect_identical(nrow(g), 1L)
    expect_identical(g$discoveries, sum(res$p.adjusted <= 0.1, na.rm = TRUE))
    expect_identical(g[c("features", "nsim", "null_statistics", "statistic")],
                     data.frame(features = nrow(res), nsim = info$nsim, null_statistics = info$n_null,
                                statistic = info$statistic, stringsAsFactors = FALSE))
  }
  expect_identical(glance(welch)$contrast, "b - a")
  expect_equal(glance(welch)$df.prior, attr(welch, "resample")$prior$df)
  expect_true(is.na(glance(oneway)$contrast) && is.na(glance(oneway)$df.prior))
  # the methods are those of generics' functions, which broom re-exports
  expect_identical(generics::tidy(welch), tw)
  expect_identical(generics::glance(oneway), glance(oneway))
})
