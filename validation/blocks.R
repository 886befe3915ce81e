# Technical replicates nested in subjects: calibration, power and FDP of
# resample_lm(block =) beside limma's duplicateCorrelation() +
# lmFit(block =, correlation =), and both without the block. From fixed
# seeds; prints the table of validation/README.md, section 19.
#
#   R_LIBS=<library with quillbrook> Rscript validation/blocks.R [reps]
#
# Data: each subject is one real array of the golub ALL samples (so the
# features keep their real means, variances and correlations between
# subjects); its 2 or 3 technical replicates add normal noise of SD 0.8
# times the feature's SD over the ALL arrays. Subjects are split into two
# groups; 5% of the features are shifted in group b by a uniform 2-4 times
# that SD, random sign, on every replicate of a subject. "noisy b": group
# b's subject deviations and replicate noise doubled. `reps` data sets per
# row (default 12).

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 12L
suppressPackageStartupMessages({library(quillbrook); library(limma)})
data(golub, package = "quillbrook")
all_arrays <- golub[, golub_class == levels(golub_class)[1]]
sd_all <- apply(all_arrays, 1, sd)
m <- nrow(all_arrays)

# One data set: `per_group` subjects per group, 2 or 3 replicates each.
make_data <- function(per_group, noisy = 1) {
  subj <- sample(ncol(all_arrays), 2 * per_group)
  reps <- sample(2:3, 2 * per_group, replace = TRUE)
  group <- rep(c("a", "b"), each = per_group)
  base <- all_arrays[, subj]
  centre <- rowMeans(base)
  scale <- ifelse(group == "b", noisy, 1)
  base <- centre + sweep(base - centre, 2L, scale, "*")
  planted <- sample(m, round(0.05 * m))
  shift <- runif(length(planted), 2, 4) * sd_all[planted] * sample(c(-1, 1), length(planted), TRUE)
  base[planted, group == "b"] <- base[planted, group == "b"] + shift
  at <- rep(seq_along(subj), reps)
  x <- base[, at] + matrix(rnorm(m * length(at)), m) * 0.8 * sd_all *
    rep(scale[at], each = m)
  samples <- data.frame(group = group[at], subject = sprintf("s%d", at))
  colnames(x) <- rownames(samples) <- sprintf("r%02d", seq_along(at))
  list(x = x, samples = samples, truth = seq_len(m) %in% planted)
}

methods <- list(
  `quillbrook block` = function(d) {
    resample_lm(d$x, ~ group, data = d$samples, block = "subject", nsim = 100,
                progress = FALSE)$p.value
  },
  `limma block` = function(d) {
    X <- model.matrix(~ group, d$samples)
    rho <- duplicateCorrelation(d$x, X, block = d$samples$subject)$consensus.correlation
    unname(eBayes(lmFit(d$x, X, block = d$samples$subject, correlation = rho))$p.value[, 2])
  },
  `quillbrook no block` = function(d) {
    resample_lm(d$x, ~ group, data = d$samples, nsim = 100, progress = FALSE)$p.value
  },
  `limma no block` = function(d) {
    X <- model.matrix(~ group, d$samples)
    unname(eBayes(lmFit(d$x, X))$p.value[, 2])
  })

rows <- list(list(name = "4 + 4 subjects", per_group = 4, noisy = 1),
             list(name = "3 + 3 subjects", per_group = 3, noisy = 1),
             list(name = "4 + 4, noisy b (SD x2)", per_group = 4, noisy = 2))

started <- Sys.time()
table <- NULL
for (k in seq_along(rows)) {
  r <- rows[[k]]
  set.seed(100 + k)
  stats <- replicate(reps, {
    d <- make_data(r$per_group, r$noisy)
    vapply(methods, function(f) {
      p <- f(d)
      adj <- p.adjust(p, "BH")
      null <- p[!d$truth]
      disc <- adj < 0.05
      c(p05 = mean(null < 0.05), p01 = mean(null < 0.01), power = mean(disc[d$truth]),
        fdp = if (any(disc)) sum(disc & !d$truth) / sum(disc) else 0)
    }, numeric(4))
  }, simplify = "array")
  means <- apply(stats, c(1, 2), mean)
  table <- rbind(table, data.frame(data = r$name, method = colnames(means),
                                   `p<0.05` = sprintf("%.2f", 100 * means["p05", ]),
                                   `p<0.01` = sprintf("%.2f", 100 * means["p01", ]),
                                   power = sprintf("%.3f", means["power", ]),
                                   FDP = sprintf("%.3f", means["fdp", ]),
                                   check.names = FALSE))
}
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
cat(sprintf("%d data sets per row, %.1f minutes\n\n", reps, minutes))
cat(knitr::kable(table, format = "pipe", row.names = FALSE), sep = "\n")
