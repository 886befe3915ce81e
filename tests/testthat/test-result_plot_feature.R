# What plot_feature() drew on a png device, read from its display list: the
# points, the mean lines, and each string with the size it was drawn at.
feature_drawn <- function(expr, size = 480, family = "sans", pointsize = 12) {
  png(withr::local_tempfile(fileext = ".png"), size, size, pointsize = pointsize)
  on.exit(dev.off())
  dev.control("enable")
  par(family = family)
  value <- force(expr)
  calls <- recordPlot()[[1]]
  name <- vapply(calls, function(e) e[[2]][[1]]$name %||% "", "")
  args <- lapply(calls, function(e) as.list(e[[2]])[-1])
  pts <- args[[which(name == "C_plotXY")[1]]][[1]]
  seg <- args[[which(name == "C_segments")[1]]]
  titles <- unlist(lapply(args[name == "C_title"], function(a) Filter(is.character, a)))
  # how wide each title and line of text is, against the figure's width
  # the title's size is relative to the text size the plot set, which grows
  # with the device; mtext()'s is absolute
  scale <- quillbrook:::text_scale(dev.size("in"))
  cex_main <- args[name == "C_title"][[1]]$cex.main * scale
  widths <- c(strwidth(titles[1], "inches", cex = cex_main, font = par("font.main")))
  mt <- args[name == "C_mtext"][[1]]
  widths <- c(widths, strwidth(mt[[1]], "inches", cex = mt[[8]]))
  list(value = value, x = pts$x, y = pts$y, means = seg[[2]], titles = titles, stats = mt[[1]],
       widths = widths, fin = par("fin")[1])
}

test_that("plot_feature() draws the run's values by group with the feature's statistics", {
  x <- fixture()
  set.seed(4)
  welch <- resample_welch(x, rep(c("case", "ctrl"), each = 4), nsim = 10, progress = FALSE)
  set.seed(4)
  cls <- rep(c("u", "v", "w"), c(3, 3, 2))
  oneway <- resample_oneway(x, cls, nsim = 10, progress = FALSE)
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("p", "q"), each = 4))
  set.seed(4)
  lm_res <- resample_lm(x, ~ batch + group, data = samples, nsim = 10, progress = FALSE)
  cases <- list(
    list(res = welch, feature = "gene001", group = NULL, by = rep(c("case", "ctrl"), each = 4),
         stat = "diff"),
    list(res = oneway, feature = 2, group = NULL, by = cls, stat = "F.moderated"),
    list(res = lm_res, feature = "gene003", group = NULL, by = samples$group, stat = "estimate"),
    list(res = lm_res, feature = "gene010", group = samples$batch, by = samples$batch,
         stat = "estimate"))
  for (case in cases) {
    what <- paste(attr(case$res, "resample")$test, case$feature)
    row <- if (is.character(case$feature)) match(case$feature, rownames(x)) else case$feature
    set.seed(9)
    before <- .Random.seed
    d <- feature_drawn(plot_feature(case$res, x, case$feature, group = case$group))
    # drawing leaves the random number stream alone
    expect_identical(.Random.seed, before, label = what)
    expect_identical(d$value$value, unname(x[row, ]), label = what)
    expect_identical(as.character(d$value$group), case$by, label = what)
    expect_equal(d$y, unname(x[row, ]), label = what)
    # each point in its group's column
    expect_identical(as.integer(round(d$x)), as.integer(factor(case$by)), label = what)
    expect_equal(as.vector(d$means), as.vector(tapply(x[row, ], factor(case$by), mean)),
                 label = what)
    expect_identical(unname(d$titles[1]), rownames(x)[row], label = what)
    # the effect to 3 digits, the p-values to 2, as the result holds them
    number <- function(pattern) as.numeric(sub(pattern, "\\1", d$stats))
    expect_identical(sub(" = .*", "", d$stats), case$stat, label = what)
    expect_equal(number("^[^=]+= ([^,]+),.*"), signif(case$res[[case$stat]][row], 3), label = what)
    expect_equal(number(".*, p = ([^,]+),.*"), signif(case$res$p.value[row], 2), label = what)
    expect_equal(number(".*adjusted p = (.*)$"), signif(case$res$p.adjusted[row], 2), label = what)
  }
})

test_that("plot_feature() takes containers, fits small devices and wide fonts", {
  skip_if_not_installed("SummarizedExperiment")
  x <- fixture()
  rownames(x)[1] <- "a_long_probe_set_identifier_s_at"
  samples <- data.frame(condition = rep(c("a rather long condition name", "control"), each = 4),
                        batch = rep(c("b1", "b2"), 4))
  se <- SummarizedExperiment::SummarizedExperiment(list(expr = x), colData = samples)
  set.seed(5)
  res <- resample_lm(se, ~ batch + condition, nsim = 10, progress = FALSE)
  for (device in list(c(300, 12), c(480, 12), c(504, 12), c(300, 15), c(480, 15))) {
    for (family in c("sans", "mono")) {
      what <- sprintf("%s %d px %d pt", family, device[1], device[2])
      d <- feature_drawn(plot_feature(res, se, 1, group = "batch"), device[1], family, device[2])
      expect_identical(as.character(d$value$group), samples$batch, label = what)
      expect_true(all(d$widths <= d$fin), label = paste(what, "text wider than the figure"))
    }
  }
})

test_that("plot_feature() refuses features, data and groups that are not the run's", {
  x <- fixture()
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("p", "q"), each = 4))
  set.seed(6)
  welch <- resample_welch(x, rep(1:2, each = 4), nsim = 5, progress = FALSE)
  set.seed(6)
  # variance groups that are not the tested factor's: nothing recorded to draw by
  lm_res <- resample_lm(x, ~ batch + group, data = samples, var_group = FALSE, nsim = 5,
                        progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  expect_snapshot(error = TRUE, {
    plot_feature(welch, x, "nope")
    plot_feature(welch, x, 301)
    plot_feature(welch, x, c("gene001", "gene002"))
    plot_feature(welch, x + 1, "gene001")
    plot_feature(welch, x[, 8:1], "gene001")
    plot_feature(lm_res, x, "gene001")
    plot_feature(welch, x, "gene001", group = 1:3)
    plot_feature(structure(welch, resample = NULL), x, "gene001")
  })
  # a subset that keeps the record (as dplyr::filter() does) draws its
  # features' own values, found by name
  part <- structure(as.data.frame(welch)[c(250, 3), ], resample = attr(welch, "resample"),
                    class = class(welch))
  d <- plot_feature(part, x, 1)
  expect_identical(d$value, unname(x["gene250", ]))
})

test_that("plot_feature() draws a voom run's log-CPM values, as limma::voom() gives them", {
  skip_if_not_installed("limma")
  set.seed(1)
  counts <- matrix(rpois(200 * 8, 50), 200, dimnames = list(sprintf("g%03d", 1:200), NULL))
  counts[1:10, 1:4] <- counts[1:10, 1:4] * 4L
  g <- rep(c("a", "b"), each = 4)
  res <- resample_welch(counts, g, counts = TRUE, nsim = 10, progress = FALSE)
  skip_if_not_installed("edgeR")
  # counts = TRUE normalises by TMM, as voom() of a normalised DGEList
  v <- limma::voom(edgeR::calcNormFactors(edgeR::DGEList(counts)), model.matrix(~ 0 + factor(g)))
  d <- feature_drawn(plot_feature(res, counts, "g001"))
  expect_equal(d$value$value, unname(v$E["g001", ]))
  expect_equal(d$y, unname(v$E["g001", ]))
})

test_that("plot_feature() draws the runs of an ExpressionSet, or of its matrix", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  x <- fixture()
  colnames(x) <- sprintf("s%d", 1:8)
  samples <- data.frame(cell = rep(c("B", "T"), each = 4), row.names = colnames(x))
  es <- Biobase::ExpressionSet(x, phenoData = Biobase::AnnotatedDataFrame(samples))
  se <- SummarizedExperiment::SummarizedExperiment(list(expr = x), colData = samples)
  set.seed(7)
  welch <- resample_welch(es, "cell", nsim = 5, progress = FALSE)
  set.seed(7)
  lm_res <- resample_lm(es, ~ cell, nsim = 5, progress = FALSE)
  set.seed(7)
  se_res <- resample_welch(se, "cell", nsim = 5, progress = FALSE)
  # the run's own data, given as its container or as the matrix inside it,
  # with the groups recorded or named again
  cases <- list(list(welch, es, NULL), list(welch, es, "cell"), list(welch, x, NULL),
                list(lm_res, es, NULL), list(lm_res, Biobase::exprs(es), samples$cell),
                list(se_res, SummarizedExperiment::assay(se), NULL))
  pdf(NULL)
  on.exit(dev.off())
  for (i in seq_along(cases)) {
    d <- plot_feature(cases[[i]][[1]], cases[[i]][[2]], "gene002", group = cases[[i]][[3]])
    expect_identical(d$value, unname(x["gene002", ]), label = paste("case", i))
    expect_identical(as.character(d$group), samples$cell, label = paste("case", i))
  }
  # an assay asked for by name still refers to a SummarizedExperiment only
  expect_error(plot_feature(welch, es, 1, assay = "exprs"), class = "quillbrook_error_container")
})
