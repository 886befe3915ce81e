# Correlated samples (block =): the generalised least-squares fit, the
# consensus correlation, the variance groups, errors and the null.
# Oracles: limma's lmFit(block =, correlation =) + eBayes() and
# duplicateCorrelation().

# Technical replicates (2 or 3) of 8 subjects, 4 per group, with a subject
# effect of SD `sd_subject` and 30 features up in group b.
block_data <- function(rows = 600, seed = 1, sd_subject = 0.8) {
  set.seed(seed)
  reps <- c(2, 3, 2, 3, 3, 2, 2, 3)
  subject <- rep(sprintf("s%d", 1:8), reps)
  samples <- data.frame(subject = subject, group = rep(rep(c("a", "b"), each = 4), reps),
                        dose = round(runif(sum(reps), 0, 2), 2),
                        row.names = sprintf("c%02d", seq_along(subject)))
  s <- sqrt(4 / rchisq(rows, 4))
  x <- (matrix(rnorm(rows * nrow(samples)), rows) +
          matrix(rnorm(rows * 8, sd = sd_subject), rows)[, match(subject, unique(subject))]) * s + 6
  x[1:30, samples$group == "b"] <- x[1:30, samples$group == "b"] + 1.5
  dimnames(x) <- list(sprintf("f%03d", seq_len(rows)), rownames(samples))
  list(x = x, samples = samples)
}

test_that("with the correlation fixed, estimates and moderated t and F are limma's", {
  skip_if_not_installed("limma")
  d <- block_data()
  x_na <- d$x
  x_na[5, 2] <- NA
  x_na[6, c(1, 9, 10)] <- NA
  x_na[7, d$samples$subject == "s2"] <- NA          # a whole block missing
  cases <- list(
    list(x = d$x, design = ~ group, coef = 2L, rho = 0.4),
    list(x = x_na, design = ~ group, coef = 2L, rho = 0.4),
    list(x = x_na, design = ~ dose + group, coef = 2L, rho = 0.25),
    list(x = d$x, design = ~ dose + group, coef = 2:3, rho = -0.2),
    list(x = d$x, design = ~ group, coef = 2L, rho = 0.9))
  for (case in cases) {
    info <- paste(deparse(case$design), deparse(case$coef), case$rho, anyNA(case$x))
    res <- resample_lm(case$x, case$design, coef = case$coef, data = d$samples,
                       block = "subject", correlation = case$rho, var_group = FALSE,
                       trend = FALSE, nsim = 2, progress = FALSE)
    X <- model.matrix(case$design, d$samples)
    fit <- limma::eBayes(limma::lmFit(case$x, X, block = d$samples$subject,
                                      correlation = case$rho))
    expect_limma_fit(res, fit, case$coef, info)
  }
})

test_that("the consensus correlation is duplicateCorrelation()'s", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  d <- block_data(800, seed = 2)
  x_na <- d$x
  set.seed(3)
  x_na[sample(length(x_na), 600)] <- NA
  x_na[9, 3] <- Inf                                  # left out there, as limma does
  cases <- list(list(x = d$x, design = ~ group), list(x = x_na, design = ~ group),
                list(x = d$x, design = ~ dose + group))
  for (case in cases) {
    X <- model.matrix(case$design, d$samples)
    oracle <- limma::duplicateCorrelation(case$x, X, block = d$samples$subject)
    res <- resample_lm(case$x, case$design, data = d$samples, block = "subject",
                       var_group = FALSE, nsim = 2, progress = FALSE)
    b <- attr(res, "resample")$block
    info <- paste(deparse(case$design), anyNA(case$x))
    expect_true(b$estimated, info = info)
    expect_equal(b$correlation, oracle$consensus.correlation, tolerance = 1e-3, info = info)
    expect_equal(b$features, sum(!is.na(oracle$atanh.correlations)), info = info)
    # the fit uses it: limma's at that correlation (which fits a feature
    # with an infinite value on its other values; here it is not tested)
    fit <- limma::eBayes(limma::lmFit(case$x, X, block = d$samples$subject,
                                      correlation = b$correlation))
    finite <- rowSums(is.infinite(case$x)) == 0
    expect_equal(res$estimate[finite], unname(fit$coefficients[finite, ncol(X)]),
                 tolerance = 1e-8, info = info)
    expect_true(all(is.na(res$p.value[!finite])), info = info)
  }
  # most features' own estimates agree closely; where limma's variance
  # components stop short of a negative bound, the likelihood's maximum
  # here is the higher one
  own <- quillbrook:::block_correlation(d$x, model.matrix(~ group, d$samples),
                                        factor(d$samples$subject))
  oracle <- limma::duplicateCorrelation(d$x, model.matrix(~ group, d$samples),
                                        block = d$samples$subject)
  expect_gt(mean(abs(own$atanh - oracle$atanh.correlations) < 1e-3), 0.95)
})

test_that("a block is matched by name, and a run is reproducible across chunk sizes", {
  d <- block_data(300, seed = 4)
  run <- function(block, chunk_size = NULL, samples = d$samples) {
    set.seed(11)
    resample_lm(d$x, ~ group, data = samples, block = block, nsim = 40,
                chunk_size = chunk_size, progress = FALSE)
  }
  ref <- run("subject")
  shuffled <- setNames(d$samples$subject, rownames(d$samples))[c(20:1)]
  expect_identical(run(shuffled)$p.value, ref$p.value)
  expect_identical(run("subject", chunk_size = 3)$p.value, ref$p.value)
  expect_identical(run("subject")$t.moderated, ref$t.moderated)
  # a reordered annotation with its row names is matched too
  rev_samples <- d$samples[20:1, ]
  expect_identical(run("subject", samples = rev_samples)$p.value, ref$p.value)
})

test_that("blocks and variance groups: nested blocks keep the groups, crossing ones share one", {
  d <- block_data(300, seed = 5)
  nested <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", nsim = 2,
                        progress = FALSE)
  expect_identical(attr(nested, "resample")$groups, c("a", "b"))
  # subjects measured in both groups (a paired layout with replicates)
  crossed <- d$samples
  crossed$group <- rep(c("a", "b"), length.out = nrow(crossed))
  expect_message(res <- resample_lm(d$x, ~ group, data = crossed, block = "subject", nsim = 2,
                                    progress = FALSE),
                 class = "quillbrook_var_group_message")
  expect_identical(attr(res, "resample")$groups, "all")
  expect_error(resample_lm(d$x, ~ group, data = crossed, block = "subject", var_group = "group",
                           nsim = 2, progress = FALSE),
               class = "quillbrook_error_block")
})

test_that("bad blocks and correlations are refused before any draw", {
  d <- block_data(50, seed = 6)
  s <- d$samples
  s$single <- seq_len(nrow(s))
  s$gappy <- s$subject
  s$gappy[3] <- NA
  cases <- list(
    list(args = list(block = "nosuch"), class = "quillbrook_error_block"),
    list(args = list(block = "single"), class = "quillbrook_error_block"),
    list(args = list(block = "gappy"), class = "quillbrook_error_block"),
    list(args = list(block = s$subject[-1]), class = "quillbrook_error_block"),
    list(args = list(design = ~ subject, block = "subject"), class = "quillbrook_error_block"),
    list(args = list(block = "subject", correlation = 1), class = "quillbrook_error_correlation"),
    list(args = list(block = "subject", correlation = -0.5), class = "quillbrook_error_correlation"),
    list(args = list(block = "subject", correlation = NA), class = "quillbrook_error_correlation"),
    list(args = list(correlation = 0.3), class = "quillbrook_error_correlation"))
  for (case in cases) {
    args <- utils::modifyList(list(x = d$x, design = ~ group, data = s, nsim = 2,
                                   progress = FALSE), case$args)
    set.seed(1)
    before <- .Random.seed
    err <- expect_error(do.call(resample_lm, args), class = case$class,
                        info = deparse(case$args))
    expect_identical(.Random.seed, before)
  }
  # nothing to estimate from: too few values in every feature
  few <- d$x
  few[, -(1:4)] <- NA
  few[, 1:4] <- rnorm(200)
  expect_error(resample_lm(cbind(few), ~ group, data = s, block = "subject", nsim = 2,
                           progress = FALSE), class = "quillbrook_error")
  g <- s$group
  expect_error(resample_welch(d$x, g, block = s$subject, moderate = FALSE, nsim = 2,
                              progress = FALSE), class = "quillbrook_error_block")
  expect_error(resample_oneway(d$x, g, block = s$subject, null = "permutation", nsim = 2,
                               progress = FALSE), class = "quillbrook_error_block")
  expect_error(resample_welch(d$x, g, block = "subject", nsim = 2, progress = FALSE),
               class = "quillbrook_error_block")
})

test_that("resample_welch() and resample_oneway() with a block are resample_lm()'s test", {
  d <- block_data(300, seed = 7)
  g <- factor(d$samples$group)
  lm_res <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", correlation = 0.3,
                        nsim = 2, progress = FALSE)
  welch <- resample_welch(d$x, g, block = d$samples$subject, correlation = 0.3, nsim = 2,
                          progress = FALSE)
  expect_equal(welch$t.moderated, lm_res$t.moderated, tolerance = 1e-8)
  # the classical column is t.test()'s, second group first
  expect_equal(welch$t, -row_welch(d$x, g)$t)
  expect_equal(attr(welch, "resample")$block$correlation, 0.3)
  g4 <- factor(rep(c("p", "q", "r", "s"), each = 5))
  s4 <- transform(d$samples, g4 = g4)
  ow <- resample_oneway(d$x, g4, block = d$samples$subject, nsim = 2, progress = FALSE)
  lm4 <- resample_lm(d$x, ~ g4, coef = 2:4, data = s4, block = "subject", nsim = 2,
                     progress = FALSE)
  expect_equal(ow$F.moderated, lm4$F.moderated, tolerance = 1e-8)
})

test_that("print() and the record give the blocks and their correlation", {
  d <- block_data(100, seed = 8)
  est <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", nsim = 2,
                     progress = FALSE)
  fixed <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", correlation = 0.25,
                       nsim = 2, progress = FALSE)
  b <- attr(est, "resample")$block
  expect_identical(b$blocks, 8L)
  expect_output(print(est), sprintf("Block: subject \\(8 blocks\\), consensus correlation %s",
                                    format(b$correlation, digits = 3)))
  expect_output(print(fixed), "Block: subject \\(8 blocks\\), correlation 0.25 \\(given\\)")
  expect_null(attr(resample_lm(d$x, ~ group, data = d$samples, nsim = 2, progress = FALSE),
                   "resample")$block)
})

test_that("group tests with a block record, print and replay their tested groups", {
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  d <- block_data(120, seed = 9)
  g <- factor(d$samples$group)
  g4 <- factor(rep(c("p", "q", "r", "s"), each = 5))
  # blocks that cross the groups leave one variance group
  cross <- rep(1:10, 2)
  runs <- list(
    welch = list(group = g, title = "Welch t tests with a resampled null: diff = \"b\" - \"a\"",
                 samples = "Samples: \"a\" \\(10\\), \"b\" \\(10\\)",
                 run = function(p) resample_welch(d$x, g, block = cross, correlation = 0.2,
                                                  nsim = 4, chunk_size = 2, progress = FALSE,
                                                  parallel = p)),
    oneway = list(group = g4, title = "One-way ANOVA F tests with a resampled null: 4 classes",
                  samples = "Samples: \"p\" \\(5\\), \"q\" \\(5\\)",
                  run = function(p) resample_oneway(d$x, g4, block = cross, correlation = 0.2,
                                                    nsim = 4, chunk_size = 2, progress = FALSE,
                                                    parallel = p)))
  for (nm in names(runs)) {
    r <- runs[[nm]]
    # the record keeps the one variance group beside the tested groups
    res <- suppressMessages(withr::with_seed(3, r$run(TRUE)))
    info <- attr(res, "resample")
    expect_identical(info$groups, levels(r$group), label = nm)
    expect_identical(info$sizes, tabulate(r$group), label = nm)
    expect_identical(info$var_groups, c(all = 20L), label = nm)
    expect_output(print(res), r$title)
    expect_output(print(res), r$samples)
    s <- suppressMessages(replay_stream(res, d$x, r$group, 2))
    expect_identical(s$m, info$streams$n_null[2], label = nm)
  }
})

test_that("a constant feature stays at 0 after whitening, and a null feature is not inflated", {
  d <- block_data(2000, seed = 9, sd_subject = 1)
  x <- d$x
  x[31, ] <- 5
  set.seed(2)
  res <- resample_lm(x, ~ group, data = d$samples, block = "subject", nsim = 20,
                     progress = FALSE)
  expect_identical(res$estimate[31], 0)
  expect_identical(res$t.moderated[31], 0)
  null <- res$p.value[-(1:31)]
  # binomial bounds on 1969 null features at 5%
  expect_lt(mean(null < 0.05), 0.05 + 3 * sqrt(0.05 * 0.95 / length(null)))
  expect_gt(mean(null < 0.05), 0.05 - 3 * sqrt(0.05 * 0.95 / length(null)))
  # without the block the subjects' effects inflate it
  set.seed(2)
  naive <- resample_lm(x, ~ group, data = d$samples, nsim = 20, progress = FALSE)
  expect_gt(mean(naive$p.value[-(1:31)] < 0.05), 0.1)
})
