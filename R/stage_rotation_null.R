# The rotation null's native side (src/rotation.h), called as the other
# nulls are: rotation_statistics() for the observed statistics, and
# rotation_null() for the model and draw that tally_native() hands to
# nt_tally. Each feature is a column of `z`: its d_i coordinates, the
# first q tested ones standardised to covariance sigma^2 I, then its
# residual coordinates on an orthonormal basis; entries past d_i are not
# read. The result of a rotation tally holds, beside counts, m, keep and
# top: maxt (step-down maxT counts, by position in `order`), maxima (each
# replicate's largest extremeness) and discoveries (BH's count in each
# replicate, when thresholds are given).

# list(statistic, extremeness, s2, s2_post, df): each feature's moderated
# t (q = 1, signed) or F, its residual and moderated variances and its
# residual df d_i - q; prior_df 0 gives the classical statistics.
rotation_statistics <- function(z, d, q, prior_var, prior_df) {
  native_rotation_stats(z, as.integer(d), as.integer(q), as.double(prior_var), as.double(prior_df))
}

# The model and draw of the rotation null. `order`: the features (1-based)
# by decreasing observed extremeness, for the maxT counts; `thresholds`:
# c_1 >= ... >= c_L on the extremeness scale, for BH's discoveries (see
# rotation_thresholds()); either may be empty. `back` (from the linear
# model's carried_back(), with ref_df) when features are on several total
# df.
# The fields of the native model and draw lists, named as there.
rotation_null <- function(z, d, q, prior_var, prior_df, order = integer(),
                          thresholds = double(), back = NULL, ref_df = NULL) {
  q <- as.integer(q)
  model <- list(q = q, prior_df = as.double(prior_df), prior_var = as.double(prior_var),
                statistic = null_statistic(if (q == 1L) "lm_t" else "lm_f"))
  draw <- list(null = "rotation", z = z, d = as.integer(d), order = as.integer(order),
               thresholds = as.double(thresholds))
  if (!is.null(back)) {
    draw$ref_df <- as.double(ref_df)
    draw[c("back_df", "back")] <- back
  }
  list(model = model, draw = draw)
}

# BH's thresholds at `alpha` for m features on `df` total residual df:
# c_k, the extremeness (|t|, two-sided, or F) whose p-value is
# alpha k / m, decreasing in k.
rotation_thresholds <- function(m, df, q = 1L, alpha = 0.05) {
  p <- alpha * seq_len(m) / m
  if (q == 1L) stats::qt(p / 2, df, lower.tail = FALSE) else stats::qf(p, q, df, lower.tail = FALSE)
}

# Two rotation tallies' joint outputs, in draw order, as combine_tallies()
# (R/engine.R) combines their counts: maxT counts add, the maxima and
# discoveries of the replicates follow each other.
combine_rotation <- function(a, b) {
  list(maxt = a$maxt + b$maxt, maxima = c(a$maxima, b$maxima),
       discoveries = c(a$discoveries, b$discoveries), beyond = c(a$beyond, b$beyond))
}
