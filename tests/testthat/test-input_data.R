# Bioconductor containers: a SummarizedExperiment or an ExpressionSet must
# give exactly what its matrix and grouping give.

container_data <- function() {
  set.seed(15)
  x <- matrix(rnorm(30 * 8, mean = 7), nrow = 30,
              dimnames = list(sprintf("probe%02d", 1:30), sprintf("s%d", 1:8)))
  x[1:3, 1:4] <- x[1:3, 1:4] + 2
  samples <- data.frame(
    # not alphabetical: the level order of the column must decide the sign of t
    condition = factor(rep(c("treated", "control"), each = 4), levels = c("treated", "control")),
    tissue = rep(c("liver", "lung", "skin", "bone"), 2),
    row.names = colnames(x)
  )
  list(x = x, samples = samples, counts = matrix(rpois(30 * 8, 20), nrow = 30, dimnames = dimnames(x)))
}

make_se <- function(d) {
  SummarizedExperiment::SummarizedExperiment(
    assays = list(expr = d$x, counts = d$counts), colData = d$samples)
}

# A result without the record of where its values came from (the class of
# the container and the assay), which is all that a container changes.
drop_source <- function(res) {
  info <- attr(res, "resample")
  if (is.null(info)) return(res)
  info$data_class <- NULL
  info$assay <- NULL
  attr(res, "resample") <- info
  res
}

make_eset <- function(d) {
  Biobase::ExpressionSet(assayData = d$x, phenoData = Biobase::AnnotatedDataFrame(d$samples))
}

test_that("a container gives the results of its matrix and grouping", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Biobase")
  d <- container_data()
  se <- make_se(d)
  es <- make_eset(d)
  two <- d$samples$condition
  three <- d$samples$tissue[c(1, 1, 1, 2, 2, 2, 3, 3)]
  se$three <- three
  es$three <- three
  fns <- list(
    row_welch = function(x, g, ...) row_welch(x, g, ...),
    row_oneway = function(x, g, ...) row_oneway(x, g, ...),
    resample_welch = function(x, g, ...) resample_welch(x, g, nsim = 40, progress = FALSE, ...),
    resample_oneway = function(x, g, ...) resample_oneway(x, g, nsim = 40, progress = FALSE, ...),
    welch_classic = function(x, g, ...) resample_welch(x, g, nsim = 40, progress = FALSE, moderate = FALSE, ...),
    oneway_permutation = function(x, g, ...)
      resample_oneway(x, g, nsim = 10, null = "permutation", progress = FALSE, ...)
  )
  for (f in names(fns)) {
    run <- fns[[f]]
    oneway <- grepl("oneway", f)
    g <- if (oneway) three else two
    col <- if (oneway) "three" else "condition"
    ref <- withr::with_seed(3, run(d$x, g))
    cases <- list(
      se_column = function() run(se, col),
      se_vector = function() run(se, g),
      se_assay_name = function() run(se, col, assay = "expr"),
      se_assay_index = function() run(se, col, assay = 1),
      eset_column = function() run(es, col),
      eset_vector = function() run(es, g)
    )
    for (k in names(cases)) {
      got <- suppressMessages(withr::with_seed(3, cases[[k]]()))
      expect_identical(drop_source(got), drop_source(ref), label = paste(f, k))
      # the result names the assay it tested
      if (grepl("^resample", f)) {
        expect_identical(attr(got, "resample")$assay,
                         if (grepl("^eset", k)) "exprs" else "expr", label = paste(f, k))
      }
    }
  }
  # row names are the container's, through its own accessors
  expect_identical(rownames(row_welch(se, "condition")),
                   rownames(SummarizedExperiment::assay(se)))
  expect_identical(rownames(row_welch(es, "condition")), Biobase::featureNames(es))
  # the column's level order: treated minus control, as t.test() of its rows
  res <- row_welch(es, "condition")
  expect_identical(attr(res, "groups"), c("treated", "control"))
  e <- Biobase::exprs(es)
  expect_equal(res$t[1], unname(t.test(e[1, 1:4], e[1, 5:8])$statistic), tolerance = 1e-12)
})

test_that("assay chooses the assay by name or position, the first by default", {
  skip_if_not_installed("SummarizedExperiment")
  d <- container_data()
  se <- make_se(d)
  counts <- SummarizedExperiment::assay(se, "counts")
  storage.mode(counts) <- "double"                 # an integer assay is read as double
  cases <- list(
    list(assay = NULL, want = d$x),
    list(assay = "expr", want = d$x),
    list(assay = 1L, want = d$x),
    list(assay = "counts", want = counts),
    list(assay = 2, want = counts)
  )
  g <- d$samples$condition
  for (case in cases) {
    expect_identical(suppressMessages(row_welch(se, "condition", assay = case$assay)),
                     row_welch(case$want, g), label = deparse(case$assay))
    got <- suppressMessages(withr::with_seed(8, resample_oneway(se, "tissue", nsim = 20,
                                                                progress = FALSE, assay = case$assay)))
    expect_identical(drop_source(got),
                     drop_source(withr::with_seed(8, resample_oneway(case$want, d$samples$tissue,
                                                                     nsim = 20, progress = FALSE))),
                     label = deparse(case$assay))
    # recorded by name, and said by print()
    name <- if (identical(case$want, counts)) "counts" else "expr"
    expect_identical(attr(got, "resample")$assay, name, label = deparse(case$assay))
    expect_match(capture.output(print(got))[4],
                 sprintf("Data: assay \"%s\" of the SummarizedExperiment", name), fixed = TRUE)
  }
  # the default assay of an object with several is announced; with one
  # assay, or with the assay chosen, nothing is said
  expect_message(row_welch(se, "condition"), "first of the 2 assays.*\"expr\"",
                 class = "quillbrook_assay_message")
  expect_silent(row_welch(se, "condition", assay = "counts"))
  one <- SummarizedExperiment::SummarizedExperiment(assays = list(expr = d$x), colData = d$samples)
  expect_silent(row_welch(one, "condition"))
})

test_that("containers are refused clearly: unknown columns and assays, assay without a SummarizedExperiment", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Biobase")
  d <- container_data()
  se <- make_se(d)
  es <- make_eset(d)
  bare <- SummarizedExperiment::SummarizedExperiment(assays = list(d$x))
  expect_snapshot(error = TRUE, {
    row_welch(se, "Condition")
    resample_welch(es, "treatment", nsim = 10)
    resample_oneway(bare, "tissue", nsim = 10)
    row_oneway(se, "tissue", assay = "logcounts")
    row_welch(se, "condition", assay = 3)
    row_welch(se, "condition", assay = c(1, 2))
    row_welch(d$x, d$samples$condition, assay = "expr")
    row_welch(es, "condition", assay = 1)
    resample_welch(se)
  })
  # a column of the wrong kind meets the usual grouping checks
  expect_snapshot(error = TRUE, row_welch(se, "tissue"))
  # a rejected call draws nothing
  set.seed(1)
  before <- .Random.seed
  expect_error(resample_welch(se, "Condition", nsim = 10, progress = FALSE))
  expect_identical(.Random.seed, before)
})

test_that("pair may name a column of the sample data, as group may", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Biobase")
  d <- container_data()
  d$samples$subject <- paste0("p", c(1:4, 4:1))     # partners in any column order
  se <- make_se(d)
  es <- make_eset(d)
  run <- function(x, group, pair, ...) {
    withr::with_seed(4, resample_welch(x, group, pair = pair, nsim = 20, progress = FALSE, ...))
  }
  ref <- run(d$x, d$samples$condition, d$samples$subject)
  expect_identical(attr(ref, "resample")$pairs, 4L)
  cases <- list(
    se_columns = function() run(se, "condition", "subject"),
    se_pair_vector = function() run(se, "condition", d$samples$subject),
    eset_columns = function() run(es, "condition", "subject"),
    classic = function() run(se, "condition", "subject", moderate = FALSE)
  )
  for (k in names(cases)) {
    want <- if (k == "classic") run(d$x, d$samples$condition, d$samples$subject, moderate = FALSE)
            else ref
    expect_identical(drop_source(cases[[k]]()), drop_source(want), label = k)
  }
  expect_snapshot(error = TRUE, {
    resample_welch(se, "condition", pair = "Subject", nsim = 10)
    resample_welch(es, "condition", pair = "patient", nsim = 10)
    resample_welch(se, "condition", pair = "condition", nsim = 10)
    resample_welch(d$x, d$samples$condition, pair = "subject", nsim = 10)
  })
})

test_that("sparse and delayed matrices are read as their dense values, directly or as assays", {
  skip_if_not_installed("Matrix")
  d <- container_data()
  d$x[d$x < 7] <- 0                                  # mostly zeros, as counts are
  g2 <- d$samples$condition
  g3 <- d$samples$tissue
  inputs <- list(dgCMatrix = Matrix::Matrix(d$x, sparse = TRUE))
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    inputs$DelayedMatrix <- DelayedArray::DelayedArray(d$x)
  }
  expect_s4_class(inputs$dgCMatrix, "dgCMatrix")
  for (k in names(inputs)) {
    m <- inputs[[k]]
    expect_identical(row_welch(m, g2), row_welch(d$x, g2), label = k)
    expect_identical(row_oneway(m, g3), row_oneway(d$x, g3), label = k)
    expect_identical(withr::with_seed(2, resample_welch(m, g2, nsim = 10, progress = FALSE)),
                     withr::with_seed(2, resample_welch(d$x, g2, nsim = 10, progress = FALSE)),
                     label = k)
    expect_identical(withr::with_seed(2, resample_oneway(m, g3, nsim = 10, progress = FALSE)),
                     withr::with_seed(2, resample_oneway(d$x, g3, nsim = 10, progress = FALSE)),
                     label = k)
    expect_identical(withr::with_seed(2, permute_oneway(m, g3, nsim = 2)),
                     withr::with_seed(2, permute_oneway(d$x, g3, nsim = 2)), label = k)
    if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      se <- SummarizedExperiment::SummarizedExperiment(assays = list(m), colData = d$samples)
      expect_identical(row_welch(se, "condition"), row_welch(d$x, g2), label = k)
    }
  }
  # a sparse matrix of another type meets the usual check
  expect_snapshot(error = TRUE, row_welch(Matrix::Matrix(d$x > 7, sparse = TRUE), g2))
})

test_that("row names stay as they were, with only duplicates made unique", {
  x <- scale_data()[1:4, ]
  rownames(x) <- c("1005_at", "HLA-A", "HLA-A", "a b")
  want <- c("1005_at", "HLA-A", "HLA-A.1", "a b")
  g <- rep(c("a", "b"), each = 3)
  expect_identical(rownames(row_welch(x, g)), want)
  expect_identical(rownames(row_oneway(x, rep(1:3, 2))), want)
  expect_identical(rownames(resample_welch(x, g, nsim = 2, progress = FALSE)), want)
  expect_identical(rownames(resample_oneway(x, rep(1:3, 2), nsim = 2, progress = FALSE)), want)
})
