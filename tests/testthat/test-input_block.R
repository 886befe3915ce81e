# Blocks as the user gives them: matched by name, the variance groups they
# leave, and the errors before any draw.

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
