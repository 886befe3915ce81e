# The null's variances: drawn from the prior or from each feature's
# posterior. Under the moderation's model the posteriors' mixture over
# features is the prior; on real data it need not be. For random 3 vs 3
# splits of real data this fits limma's prior (d0, s0^2) and draws, per
# feature, a variance from the prior (d0 s0^2 / chisq(d0)) and from the
# feature's posterior ((d0 s0^2 + 4 s_j^2) / chisq(d0 + 4)), then a
# replicate with normal errors, and reports the spread of the drawn log
# variances and the replicates' moderated t beyond the 99.9% and 99% points
# of the t on d0 + 4 df (1 = the moderated t's own tail). Plain R and
# limma; the package itself is not needed.
#
#   Rscript validation/prior_draw.R [splits]     # 20 by default, under a minute

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
e <- new.env()
load(file.path(here, "..", "data", "golub.rda"), envir = e)
load(file.path(here, "..", "data", "chiaretti.rda"), envir = e)
all_golub <- e$golub[, e$golub_class == "ALL"]
sets <- list(`golub ALL` = all_golub,
             `golub B-lineage` = all_golub[, !(all_golub["X03934_at", ] > 1.5)],
             `chiaretti NEG` = e$chiaretti[, e$chiaretti_class == "NEG"])
draws <- 200L   # replicates per feature and split

tail_share <- function(sig2, d0, s02, d, a) {
  z <- stats::rnorm(length(sig2))
  rss <- sig2 * stats::rchisq(length(sig2), d)
  t <- z * sqrt(sig2) / sqrt((d0 * s02 + rss) / (d0 + d))
  mean(abs(t) > stats::qt(1 - a / 2, d0 + d)) / a
}

rows <- NULL
for (name in names(sets)) {
  x <- sets[[name]]
  set.seed(4100)
  acc <- t(vapply(seq_len(reps), function(k) {
    y <- x[, sample.int(ncol(x), 6)]
    fit <- limma::eBayes(limma::lmFit(y, stats::model.matrix(~ factor(rep(1:2, each = 3)))))
    d0 <- fit$df.prior
    s02 <- fit$s2.prior
    s2 <- rep(fit$sigma^2, draws)
    post <- (d0 * s02 + 4 * s2) / stats::rchisq(length(s2), d0 + 4)
    prior <- d0 * s02 / stats::rchisq(length(s2), d0)
    c(d0 = d0, sd_post = stats::sd(log(post)), sd_prior = stats::sd(log(prior)),
      post_999 = tail_share(post, d0, s02, 4, 0.001), prior_999 = tail_share(prior, d0, s02, 4, 0.001),
      post_99 = tail_share(post, d0, s02, 4, 0.01), prior_99 = tail_share(prior, d0, s02, 4, 0.01))
  }, numeric(7)))
  m <- colMeans(acc)
  rows <- rbind(rows, data.frame(
    data = paste(name, "3v3"), splits = reps, d0 = sprintf("%.2f", m[["d0"]]),
    `SD log variance: posterior / prior` = sprintf("%.3f / %.3f", m[["sd_post"]], m[["sd_prior"]]),
    `tail beyond 99.9%: posterior / prior` = sprintf("%.3f / %.3f", m[["post_999"]], m[["prior_999"]]),
    `tail beyond 99%: posterior / prior` = sprintf("%.3f / %.3f", m[["post_99"]], m[["prior_99"]]),
    check.names = FALSE))
}
lines <- c(sprintf("Run of %s: R %s, limma %s, %d splits per row, %d replicates per feature and split.",
                   format(Sys.Date()), getRversion(), utils::packageVersion("limma"), reps, draws),
           "", knitr::kable(rows, row.names = FALSE, align = "l"))
writeLines(lines)

# The table goes into README.md between its result markers.
readme <- file.path(here, "README.md")
if (file.exists(readme)) {
  txt <- readLines(readme)
  a <- grep("^<!-- prior draw results -->$", txt)
  b <- grep("^<!-- /prior draw results -->$", txt)
  if (length(a) == 1 && length(b) == 1 && a < b) {
    writeLines(c(txt[seq_len(a)], lines, txt[b:length(txt)]), readme)
  }
}
