# limma's EList and counts through limma::voom() (counts = TRUE): count
# matrices, edgeR's DGEList and a SummarizedExperiment's counts assay.
# Oracle: limma's voom() + lmFit() + eBayes().

# Negative-binomial counts of 6 samples with library sizes varying 5-fold
# and a dispersion trend, 40 genes up in group b.
count_data <- function(genes = 800, seed = 2) {
  set.seed(seed)
  lib <- c(4, 1, 2.5, 5, 1.5, 3) * 1e5
  mu <- exp(stats::rnorm(genes, 3, 1.5))
  fold <- rep(c(1, 4), c(genes - 40, 40))
  samples <- data.frame(group = rep(c("a", "b"), each = 3), batch = rep(c("p", "q", "p"), 2),
                        row.names = sprintf("s%d", 1:6))
  means <- outer(mu, lib / mean(lib)) * cbind(1, 1, 1, fold, fold, fold)
  counts <- matrix(stats::rnbinom(length(means), mu = means, size = 1 / (0.05 + 1 / sqrt(mu))),
                   genes, dimnames = list(sprintf("g%03d", seq_len(genes)), rownames(samples)))
  list(counts = counts[rowSums(counts) >= 10, ], samples = samples)
}

test_that("counts through voom() give limma-voom's moderated statistics", {
  skip_if_not_installed("limma")
  skip_if_not_installed("edgeR")
  d <- count_data()
  X <- model.matrix(~ batch + group, d$samples)
  check <- function(res, v, info) {
    fit <- limma::eBayes(limma::lmFit(v, X))
    expect_equal(res$estimate, unname(fit$coefficients[, "groupb"]), tolerance = 1e-8, info = info)
    expect_equal(res$t.moderated, unname(fit$t[, "groupb"]), tolerance = 1e-8, info = info)
    expect_equal(attr(res, "resample")$prior$df, fit$df.prior, tolerance = 1e-8, info = info)
  }
  fit_counts <- function(x, ...) {
    resample_lm(x, ~ batch + group, coef = "groupb", counts = TRUE, var_group = FALSE,
                trend = FALSE, nsim = 2, progress = FALSE, ...)
  }
  # a count matrix: TMM factors first, as limma-voom after calcNormFactors()
  tmm <- function(y) edgeR::calcNormFactors(edgeR::DGEList(y))
  check(fit_counts(d$counts, data = d$samples), limma::voom(tmm(d$counts), X), "matrix")
  check(fit_counts(d$counts, data = d$samples, normalize = FALSE), limma::voom(d$counts, X),
        "matrix, library sizes alone")
  # an EList as voom() returns it: E, weights and targets
  v <- limma::voom(d$counts, X)
  v$targets <- d$samples
  check(resample_lm(v, ~ batch + group, coef = "groupb", var_group = FALSE, trend = FALSE,
                    nsim = 2, progress = FALSE), v, "EList")
  if (requireNamespace("edgeR", quietly = TRUE)) {
    dge <- edgeR::calcNormFactors(edgeR::DGEList(d$counts, samples = d$samples))
    # the DGEList's samples are the sample data, its factors voom()'s
    check(fit_counts(dge), limma::voom(dge, X), "DGEList")
    check(fit_counts(dge, normalize = FALSE), limma::voom(d$counts, X), "DGEList, factors off")
    said <- function(res) {
      paste(withr::with_options(list(width = 200), capture.output(print(res))), collapse = " ")
    }
    expect_match(said(fit_counts(dge)), "(the DGEList's normalisation factors)", fixed = TRUE)
    bare <- edgeR::DGEList(d$counts, samples = d$samples)
    expect_match(said(fit_counts(bare)), "(library sizes alone)", fixed = TRUE)
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      list(logs = log2(d$counts + 1), counts = d$counts), colData = d$samples)
    check(fit_counts(se), limma::voom(tmm(d$counts), X), "SummarizedExperiment")
  }
  # the two-group test: its moderated t is the weighted fit's
  welch <- resample_welch(d$counts, d$samples$group, counts = TRUE, nsim = 2, progress = FALSE)
  lm_t <- resample_lm(d$counts, ~ group, data = d$samples, counts = TRUE, var_group = "group",
                      nsim = 2, progress = FALSE)
  expect_equal(welch$t.moderated, lm_t$t.moderated, tolerance = 1e-10)
  out <- withr::with_options(list(width = 200), capture.output(print(welch)))
  expect_true("Data: counts of a matrix, as log-CPM with weights from limma::voom() (TMM factors from edgeR::calcNormFactors()); intervals at level 0.95" %in% out)
  expect_true(any(grepl("^Weights: precision weights by observation", out)))
})

test_that("a counts run replays its streams from the counts", {
  skip_if_not_installed("limma")
  skip_if_not_installed("future")
  d <- count_data(genes = 200)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(6)
  res <- resample_welch(d$counts, d$samples$group, counts = TRUE, nsim = 12, chunk_size = 4,
                        parallel = TRUE, progress = FALSE)
  expect_identical(replay_stream(res, d$counts, d$samples$group, 2)$m,
                   attr(res, "resample")$streams$n_null[[2]])
  expect_error(replay_stream(res, d$counts + 1, d$samples$group, 2),
               class = "quillbrook_error_replay")
})

test_that("counts and ELists that cannot be tested so are refused", {
  skip_if_not_installed("limma")
  d <- count_data(genes = 100)
  X <- model.matrix(~ group, d$samples)
  v <- limma::voom(d$counts, X)
  g <- d$samples$group
  neg <- d$counts
  neg[3, 2] <- -1
  cases <- list(
    data = quote(resample_welch(neg, g, counts = TRUE)),
    data = quote(resample_welch(replace(d$counts, 4, NA), g, counts = TRUE)),
    container = quote(resample_welch(v, g, counts = TRUE)),
    container = quote(row_welch(v, g)),
    weights = quote(resample_welch(d$counts, g, counts = TRUE, weights = rep(1, 6))),
    weights = quote(resample_welch(d$counts, g, counts = TRUE, moderate = FALSE)),
    argument = quote(resample_welch(d$counts, g, counts = NA)),
    argument = quote(resample_welch(d$counts, g, counts = TRUE, normalize = "TMM")),
    # log values and FPKM: not whole numbers, small or mostly below 1
    data = quote(resample_welch(log2(d$counts + 1), g, counts = TRUE)),
    data = quote(resample_welch(log2(d$counts + 0.5), g, counts = TRUE)),
    data = quote(resample_welch(fpkm, g, counts = TRUE)))
  fpkm <- d$counts * 1e9 / (2000 * 3e7)
  if (requireNamespace("edgeR", quietly = TRUE)) {
    cases <- c(cases, list(container = quote(resample_welch(edgeR::DGEList(d$counts), g))))
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    # without an assay "counts" the first one is no guess for counts
    se <- SummarizedExperiment::SummarizedExperiment(list(logs = log2(d$counts + 1), raw = d$counts),
                                                     colData = d$samples)
    cases <- c(cases, list(container = quote(resample_welch(se, "group", counts = TRUE))))
    expect_s3_class(resample_welch(se, "group", counts = TRUE, assay = "raw", nsim = 2,
                                   progress = FALSE), "quillbrook_test")
  }
  for (i in seq_along(cases)) {
    expect_error(eval(cases[[i]]), class = paste0("quillbrook_error_", names(cases)[i]),
                 info = deparse(cases[[i]]))
  }
  # an EList without weights is its E to the statistics alone
  v$weights <- NULL
  expect_identical(row_welch(v, g), row_welch(v$E, g))
  expect_snapshot(error = TRUE, {
    resample_welch(neg, g, counts = TRUE)
    resample_welch(d$counts, g, counts = TRUE, weights = rep(1, 6))
    row_welch(limma::voom(d$counts, X), g)
    resample_welch(log2(d$counts + 1), g, counts = TRUE)
    resample_welch(fpkm, g, counts = TRUE)
  })
})

test_that("counts with blocks are limma-voom's with duplicateCorrelation()", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  skip_if_not_installed("edgeR")
  set.seed(3)
  reps <- c(2, 3, 2, 3, 3, 2, 2, 3)
  subject <- rep(sprintf("s%d", 1:8), reps)
  samples <- data.frame(subject = subject, group = rep(rep(c("a", "b"), each = 4), reps),
                        row.names = sprintf("c%02d", seq_along(subject)))
  mu <- exp(stats::rnorm(400, 4, 1.5))
  within <- matrix(exp(stats::rnorm(400 * 8, 0, 0.3)), 400)[, match(subject, unique(subject))]
  counts <- matrix(stats::rnbinom(400 * length(subject), size = 10,
                                  mu = outer(mu, stats::runif(length(subject), 0.5, 2)) * within),
                   400, dimnames = list(sprintf("g%03d", 1:400), rownames(samples)))
  counts <- counts[rowSums(counts) > 10, ]
  counts[5, 3] <- 0                     # a zero count: voom's weights stay positive
  X <- model.matrix(~ group, samples)
  v <- limma::voom(edgeR::calcNormFactors(edgeR::DGEList(counts)), X)
  rho <- limma::duplicateCorrelation(v, X, block = samples$subject)$consensus.correlation
  est <- resample_lm(counts, ~ group, data = samples, counts = TRUE, block = "subject",
                     var_group = FALSE, trend = FALSE, nsim = 2, progress = FALSE)
  # limma maximises by Fisher scoring to its own tolerance
  expect_equal(attr(est, "resample")$block$correlation, rho, tolerance = 1e-3)
  fixed <- resample_lm(counts, ~ group, data = samples, counts = TRUE, block = "subject",
                       correlation = rho, var_group = FALSE, trend = FALSE, nsim = 2,
                       progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(v, X, block = samples$subject, correlation = rho))
  expect_limma_fit(fixed, fit, 2L, "voom with blocks")
  # a value of weight 0 takes its feature out of the blocks' whitening of
  # all samples: fitted alone on its own samples, still limma's
  w <- v$weights
  w[7, 2] <- 0
  v0 <- v
  v0$weights <- w
  alone <- resample_lm(v0, ~ group, data = samples, block = "subject", correlation = rho,
                       var_group = FALSE, trend = FALSE, nsim = 2, progress = FALSE)
  fit0 <- limma::eBayes(limma::lmFit(v0, X, block = samples$subject, correlation = rho))
  expect_limma_fit(alone, fit0, 2L, "a weight of 0 with blocks")
})

test_that("counts and values that look like them get a message saying what is done", {
  skip_if_not_installed("limma")
  skip_if_not_installed("edgeR")
  d <- count_data(genes = 300)
  g <- d$samples$group
  set.seed(4)
  # 90% zeros: filterByExpr() keeps few features
  sparse <- d$counts * stats::rbinom(length(d$counts), 1, 0.1)
  sparse <- sparse[rowSums(sparse) > 0, ]
  heard <- function(x, counts, ...) {
    said <- character()
    withCallingHandlers(
      resample_welch(x, g, counts = counts, nsim = 2, progress = FALSE, ...),
      quillbrook_counts_message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    paste(said, collapse = " ")
  }
  cases <- list(
    list(x = d$counts, counts = FALSE, says = "whole numbers from 0 to"),
    list(x = log2(d$counts + 1), counts = FALSE, says = ""),
    # whole numbers within a few-fold of each other: not a count's range
    list(x = d$counts + 1000, counts = FALSE, says = ""),
    list(x = d$counts, counts = TRUE, says = ""),
    list(x = sparse, counts = TRUE, says = "filterByExpr"),
    # estimated counts need not be whole
    list(x = d$counts + 0.25 * (d$counts > 0), counts = TRUE, says = ""))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(list(counts = log2(d$counts + 1)),
                                                     colData = d$samples)
    cases <- c(cases, list(list(x = se, counts = FALSE, says = "assay \"counts\"")))
  }
  for (i in seq_along(cases)) {
    said <- heard(cases[[i]]$x, cases[[i]]$counts)
    if (nzchar(cases[[i]]$says)) {
      expect_match(said, cases[[i]]$says, fixed = TRUE, info = i)
    } else {
      expect_identical(said, "", info = i)
    }
  }
})
