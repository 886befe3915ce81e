# Why the default null is conservative under heavy-tailed and skewed
# errors: the spread of the log-variances (var log s^2) of the observed
# features, of the null's replicates (a variance from the fitted prior, the
# values from the pool of residual scores), of the pool alone and of the
# true errors alone at a fixed variance, beside normal theory. Variances
# from a scaled inverse chi-square on 4 df, two groups, no effect. Plain
# R, limma and quillbrook's internal pool; from fixed seeds.
#
#   R_LIBS=<library with quillbrook> Rscript validation/tail_mechanism.R [features]

args <- commandArgs(TRUE)
features <- if (length(args)) as.integer(args[[1]]) else 20000L
suppressPackageStartupMessages(library(quillbrook))

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "null_sets.R"))

# var log(rss) of replicates whose values are `draw(N * n)`, fitted by the
# design's basis Q
spread <- function(draw, Q, N = 2e5) {
  y <- matrix(draw(N * nrow(Q)), N)
  var(log(rowSums((y - y %*% Q %*% t(Q))^2)))
}

out <- list()
for (k in c(3L, 6L)) for (law in names(laws)) {
  set.seed(42L + k)
  g <- factor(rep(c("a", "b"), each = k))
  n <- 2L * k
  sd <- 0.5 * sqrt(4 / stats::rchisq(features, 4))
  x <- stats::rnorm(features, 8, 1.5) + matrix(laws[[law]](features * n), features) * sd
  X <- stats::model.matrix(~ g)
  Q <- qr.Q(qr(X))
  fit <- limma::lmFit(x, X)
  sq <- limma::squeezeVar(fit$sigma^2, n - 2)
  # the moderated Welch test's setup with one variance group
  inputs <- quillbrook:::new_inputs(
    "two_groups", x, list(x = x), list(g = g, pairs = NULL), list(vg = factor(rep("all", n))),
    list(moderate = TRUE, trend = FALSE, level = 0.95, threshold = 0),
    list(nsim = NULL, null = "residual", parallel = FALSE, sampler = "sample.int", tail = "fit",
         progress = FALSE, chunk_size = NULL, label = ""), NULL, environment())
  setup <- quillbrook:::welch_setup(inputs, quillbrook:::sampler_flags("sample.int"))
  pool <- environment(setup$tally)$draw$pool
  d0 <- sq$df.prior
  from_pool <- function(m) sample(pool, m, replace = TRUE)
  null <- {
    N <- 2e5
    y <- matrix(from_pool(N * n), N) * sqrt(d0 / stats::rchisq(N, d0))
    var(log(rowSums((y - y %*% Q %*% t(Q))^2)))
  }
  out[[length(out) + 1L]] <- data.frame(
    design = sprintf("%d vs %d", k, k), errors = law, `fitted d0 (true 4)` = sprintf("%.2f", d0),
    observed = sprintf("%.3f", var(log(fit$sigma^2))), `null: prior + pool` = sprintf("%.3f", null),
    `pool alone` = sprintf("%.3f", spread(from_pool, Q)),
    `true errors alone` = sprintf("%.3f", spread(laws[[law]], Q)),
    `normal theory` = sprintf("%.3f", trigamma((n - 2) / 2)), check.names = FALSE)
}
tab <- do.call(rbind, out)
cat(sprintf("Run of %s: R %s, limma %s, quillbrook %s, %d features a data set; var log s^2.\n\n",
            format(Sys.Date()), getRversion(), packageVersion("limma"), packageVersion("quillbrook"),
            features))
writeLines(knitr::kable(tab, row.names = FALSE, align = "llrrrrrr"))
