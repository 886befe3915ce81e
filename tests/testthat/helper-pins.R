# The seeded calls whose whole results are pinned (tools/make-pins.R writes
# tests/testthat/fixtures/pins.rds, test-pins.R compares): every kind of
# result a user gets, on small slices of the shipped data. A pin holds the
# result's columns, its p-values and the parts of its record that the draws
# decide.
pin_cases <- function() {
  x <- golub[1:400, ]
  g <- golub_class
  y <- golub[1:400, 1:12]
  s <- data.frame(batch = rep(c("b1", "b2"), each = 6), group = rep(c("c", "t"), 6),
                  dose = rep(c(0.5, 1, 2), 4))
  holes <- y
  holes[cbind(1:120, rep(1:12, 10))] <- NA          # one value missing
  holes[121:140, c(1:2, 5:6)] <- NA                  # one value per group in b1
  ch <- chiaretti[1:300, ]
  ch_holes <- ch
  ch_holes[cbind(1:60, rep(seq_len(ncol(ch)), length.out = 60))] <- NA
  list(
    welch = function() resample_welch(x, g, nsim = 20),
    welch_classical = function() resample_welch(x, g, nsim = 20, moderate = FALSE),
    welch_block = function() resample_welch(x, g, nsim = 20, moderate = FALSE, null = "block"),
    welch_trend_off = function() resample_welch(x, g, nsim = 20, trend = FALSE),
    paired = function() resample_welch(y, s$group, pair = rep(1:6, each = 2), nsim = 20),
    oneway = function() resample_oneway(ch, chiaretti_class, nsim = 20),
    oneway_classical = function() resample_oneway(ch, chiaretti_class, nsim = 20, moderate = FALSE),
    oneway_permutation = function() resample_oneway(ch, chiaretti_class, nsim = 20, moderate = FALSE,
                                                    null = "permutation"),
    oneway_permutation_moderated = function() resample_oneway(ch, chiaretti_class, nsim = 20,
                                                              null = "permutation"),
    oneway_missing_classical = function() resample_oneway(ch_holes, chiaretti_class, nsim = 20,
                                                          moderate = FALSE),
    lm_batch = function() resample_lm(y, ~ batch + group, data = s, nsim = 20),
    lm_f = function() resample_lm(y, ~ batch + group + dose, coef = 3:4, data = s, nsim = 20),
    lm_contrast = function() resample_lm(y, ~ 0 + group + batch, contrast = c(-1, 1, 0), data = s,
                                         nsim = 20),
    lm_one_group = function() resample_lm(y, ~ batch + group, data = s, var_group = FALSE, nsim = 20),
    lm_missing = function() resample_lm(holes, ~ batch + group, data = s, nsim = 20),
    lm_trend = function() resample_lm(holes, ~ group, data = s, trend = TRUE, nsim = 20),
    welch_missing_classical = function() resample_welch(holes, s$group, nsim = 20, moderate = FALSE),
    welch_parallel = function() {
      skip_if_not_installed("future")
      old <- future::plan("sequential")
      on.exit(future::plan(old), add = TRUE)
      resample_welch(x, g, nsim = 20, parallel = TRUE)
    },
    permutation_parallel = function() {
      skip_if_not_installed("future")
      old <- future::plan("sequential")
      on.exit(future::plan(old), add = TRUE)
      resample_oneway(ch, chiaretti_class, nsim = 20, moderate = FALSE, null = "permutation",
                      parallel = TRUE)
    })
}

pin_of <- function(res) {
  info <- attr(res, "resample")
  list(columns = as.list(as.data.frame(unclass(res))), names = rownames(res),
       record = info[intersect(names(info), c("n_null", "prior", "reason", "groups", "sizes",
                                             "df_residual", "pooled", "nsim", "chunk_size",
                                             "streams", "partial", "n_partial", "n_prior_only",
                                             "tail"))],
       # the first null statistics in draw order, as kept for the plots
       null_sample = utils::head(info$null_sample, 500L))
}

run_pin <- function(case, seed = 20261218L) {
  withr::with_seed(seed, withr::with_options(list(quillbrook.progress = FALSE), pin_of(case())))
}
