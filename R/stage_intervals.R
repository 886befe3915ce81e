# Half-widths of the intervals diff +- q * se, in the data's units (`se` is
# in the rescaled units of the setup). A feature with no spread at all has
# a zero-width interval, as it has no sampling error to show.
interval_half <- function(se, df, level, u) {
  spread <- !is.na(se) & se > 0
  df[!spread | is.na(df)] <- 1
  # one quantile per distinct df: most features share a few
  ud <- unique(df)
  q <- stats::qt(1 - (1 - level) / 2, ud)[match(df, ud)]
  half <- q * se
  half[!spread] <- 0
  half * u
}

# The Welch interval of t.test(): se from each group's own variance, on
# Welch-Satterthwaite degrees of freedom.
welch_half <- function(fit, sizes, level, u) {
  a <- fit$ss[, 1L] / (sizes[1L] - 1) / sizes[1L]
  b <- fit$ss[, 2L] / (sizes[2L] - 1) / sizes[2L]
  df <- (a + b)^2 / (a^2 / (sizes[1L] - 1) + b^2 / (sizes[2L] - 1))
  interval_half(sqrt(a + b), df, level, u)
}

# conf.low and conf.high, right after diff; NA where diff is.
add_intervals <- function(columns, half) {
  columns$conf.low <- columns$diff - half
  columns$conf.high <- columns$diff + half
  at <- match("diff", names(columns))
  rest <- setdiff(names(columns), c(names(columns)[seq_len(at)], "conf.low", "conf.high"))
  columns[c(names(columns)[seq_len(at)], "conf.low", "conf.high", rest)]
}
