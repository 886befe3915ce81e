# The default null's size: how many of a call's BH 5% decisions differ from
# those of a long run (M = 4e7 null statistics) on the same data, at
# several null sizes M, on several data shapes with effects planted in
# 5-10% of 20,000 features, and without effects or with few strong ones. Prints one row per shape, data set and M, and
# the agreement table (mean and largest difference against 2 + 2% of the
# long run's decisions).
#
#   Rscript bench/null_size.R [data sets per shape, default 3] [shape] [file]
#
# With a shape, only that one; with a file, the rows are also saved there
# (saveRDS), and with the shape "table" the table is made from such files
# (every further argument one).
suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 3L
rows <- 20000L
# NA: the default, sized from the data
sizes <- c(1e5, 2e5, 3e5, 5e5, 1e6, NA)
only <- if (length(args) > 1L) args[[2]]
long <- 4e7

# x (rows x n), the groups and, for the batch design, its annotation;
# `share` of the features shifted by 1-4 of their SDs in the first group
make <- function(shape, seed) {
  set.seed(seed)
  n1 <- if (shape %in% c("3 vs 3", "no effects, 3 vs 3")) 3L else 6L
  n <- 2L * n1
  s <- if (shape == "normal") rep(1, rows) else sqrt(2 / rchisq(rows, 4))
  e <- if (shape == "t(3) errors") matrix(rt(rows * n, 3), rows) / sqrt(3)
       else matrix(rnorm(rows * n), rows)
  x <- e * s + rnorm(rows, 8, 2)
  share <- if (seed %% 2L == 0L) 0.05 else 0.10
  if (startsWith(shape, "no effects")) share <- 0
  # few and strong: 0.2% or 1% of the features, by 2-6 SDs
  if (shape == "few effects") share <- if (seed %% 2L == 0L) 0.002 else 0.01
  hit <- seq_len(rows * share)
  by <- if (shape == "few effects") runif(length(hit), 2, 6) else runif(length(hit), 1, 4)
  x[hit, 1:n1] <- x[hit, 1:n1] + s[hit] * sample(c(-1, 1), length(hit), TRUE) * by
  data <- data.frame(group = factor(rep(c("a", "b"), each = n1)),
                     batch = factor(rep(c("b1", "b2"), n1)))
  if (shape == "batch design") x[, data$batch == "b2"] <- x[, data$batch == "b2"] + 1
  if (shape == "missing values") x[sample(length(x), 0.1 * length(x))] <- NA
  list(x = x, data = data, shape = shape)
}

call_at <- function(d, m) {
  nsim <- if (!is.na(m)) ceiling(m / rows)
  if (d$shape == "batch design") {
    resample_lm(d$x, ~ batch + group, data = d$data, nsim = nsim, progress = FALSE)
  } else {
    resample_welch(d$x, d$data$group, nsim = nsim, progress = FALSE)
  }
}

shapes <- c("normal", "spread variances", "t(3) errors", "batch design", "3 vs 3",
            "missing values", "no effects, 6 vs 6", "no effects, 3 vs 3", "few effects")
out <- NULL
if (!is.null(only)) shapes <- intersect(shapes, only)
if (identical(only, "table")) out <- do.call(rbind, lapply(args[-(1:2)], readRDS))
for (shape in shapes) for (k in seq_len(sets)) {
  d <- make(shape, k)
  set.seed(100 + k)
  ref <- call_at(d, long)$p.adjusted < 0.05
  for (m in sizes) {
    set.seed(200 + k)
    tm <- system.time(res <- call_at(d, m))[["elapsed"]]
    bh <- res$p.adjusted < 0.05
    out <- rbind(out, data.frame(shape = shape, set = k, M = m,
                                 n_null = attr(res, "resample")$n_null, seconds = tm,
                                 reference = sum(ref, na.rm = TRUE),
                                 differ = sum(bh != ref, na.rm = TRUE),
                                 allowed = 2 + 0.02 * sum(ref, na.rm = TRUE)))
  }
}
if (length(args) > 2L && !identical(only, "table")) saveRDS(out, args[[3]])
print(out, row.names = FALSE, digits = 3)
cat("\n| M | 5-10% effects, 6 vs 6: largest differ / allowed | over the bound | 5-10% effects, 3 vs 3: largest | over | none or few effects: largest | over | mean s (6 vs 6) |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (m in sizes) {
  o <- out[if (is.na(m)) is.na(out$M) else out$M %in% m, ]
  label <- if (is.na(m)) sprintf("default (%s-%s)", format(min(o$n_null), big.mark = ","),
                                  format(max(o$n_null), big.mark = ","))
           else format(m, big.mark = ",", scientific = FALSE)
  part <- function(rows) {
    if (!any(rows)) return("- | -")
    sprintf("%.2f | %d of %d", max(o$differ[rows] / o$allowed[rows]),
            sum(o$differ[rows] > o$allowed[rows]), sum(rows))
  }
  few <- startsWith(o$shape, "no effects") | o$shape == "few effects"
  six <- o$shape != "3 vs 3" & !few
  cat(sprintf("| %s | %s | %s | %s | %.3f |\n", label, part(six), part(o$shape == "3 vs 3"),
              part(few), mean(o$seconds[six])))
}
