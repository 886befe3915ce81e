# trend = "auto" beside trend = FALSE and TRUE, limma and limma-trend on
# the same data sets: real arrays (no missing values), proteomics-like
# splits with values missing at low intensity (and the features left with
# one value per group, tested on the prior's variance alone), and
# count-like data (negative-binomial counts as log-CPM). From fixed seeds;
# prints the table and the goals and puts them into validation/README.md
# (between the "trend results" markers).
#
#   R_LIBS=<library with quillbrook> Rscript validation/trend.R [reps] [power_reps]
#
# `reps` (default 20) random splits or simulated data sets per null row,
# `power_reps` (default 4 x reps) per row with planted effects: their FDP
# rests on a few false discoveries a split.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
power_reps <- if (length(args) > 1L) as.integer(args[[2]]) else 4L * reps
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "scenarios.R"))
suppressPackageStartupMessages(library(quillbrook))

# Negative-binomial counts of `rows` genes, 2 x n samples: means from a
# lognormal (a few reads to tens of thousands), dispersion falling with
# the mean (0.02 + 1 / sqrt(mean), as RNA-seq's trend), library sizes
# varying 5-fold; `frac` of the genes changed 2-4 fold in the second
# group. Tested as log2-CPM with a prior count of 0.5.
count_set <- function(n, frac = 0, rows = 5000L) {
  mu <- exp(stats::rnorm(rows, 4, 2))
  lib <- exp(stats::runif(2 * n, log(1), log(5)))
  g <- rep(1:2, each = n)
  truth <- rep(FALSE, rows)
  fold <- matrix(1, rows, 2 * n)
  if (frac > 0) {
    hit <- sample.int(rows, round(frac * rows))
    truth[hit] <- TRUE
    f <- 2^(stats::runif(length(hit), 1, 2) * sample(c(-1, 1), length(hit), TRUE))
    fold[hit, g == 2] <- f
  }
  m <- outer(mu, lib) * fold
  disp <- 0.02 + 1 / sqrt(mu)
  counts <- matrix(stats::rnbinom(length(m), mu = m, size = 1 / disp), rows)
  keep <- rowSums(counts) >= 10
  libsize <- colSums(counts)
  x <- log2(t((t(counts) + 0.5) / (libsize + 1) * 1e6))
  list(x = x[keep, ], g = g, truth = truth[keep])
}

qb_p <- function(x, g, trend) {
  res <- resample_welch(x, g, nsim = nsim_for(x), progress = FALSE, trend = trend)
  list(p = res$p.value, on = isTRUE(attr(res, "resample")$prior$trend))
}
limma_p <- function(x, g, trend) {
  fit <- limma::lmFit(x, stats::model.matrix(~ factor(g)))
  p <- rep(NA_real_, nrow(x))
  ok <- is.finite(fit$Amean)
  p[ok] <- limma::eBayes(fit[ok, ], trend = trend)$p.value[, 2]
  p
}

d <- real_subtypes()
d$golub <- b_lineage(d$golub)
rows_def <- list(
  list("arrays: golub B-lineage 3v3, null", "golub", c(3, 3), NULL, "none"),
  list("arrays: golub B-lineage 6v6, null", "golub", c(6, 6), NULL, "none"),
  list("arrays: chiaretti 3v3, null", "chiaretti", c(3, 3), NULL, "none"),
  list("arrays: chiaretti 6v6, null", "chiaretti", c(6, 6), NULL, "none"),
  list("arrays: golub B-lineage 3v3, 5% shifted 2-4 SD", "golub", c(3, 3), c(2, 4), "none"),
  list("arrays: golub B-lineage 6v6, 5% shifted 1-2 SD", "golub", c(6, 6), c(1, 2), "none"),
  list("arrays: chiaretti 3v3, 5% shifted 2-4 SD", "chiaretti", c(3, 3), c(2, 4), "none"),
  list("proteomics-like: golub B-lineage 3v3, 40% missing at low intensity, null", "golub", c(3, 3), NULL, "low"),
  list("proteomics-like: chiaretti 3v3, 40% missing at low intensity, null", "chiaretti", c(3, 3), NULL, "low"),
  list("proteomics-like: golub B-lineage 3v3, 40% missing at low intensity, 5% shifted 2-4 SD", "golub", c(3, 3), c(2, 4), "low"),
  list("proteomics-like: chiaretti 3v3, 40% missing at low intensity, 5% shifted 2-4 SD", "chiaretti", c(3, 3), c(2, 4), "low"),
  list("counts: NB 3v3, null", "counts", 3, 0, "none"),
  list("counts: NB 5v5, null", "counts", 5, 0, "none"),
  list("counts: NB 3v3, 10% changed 2-4 fold", "counts", 3, 0.1, "none"),
  list("counts: NB 5v5, 10% changed 2-4 fold", "counts", 5, 0.1, "none"))
methods <- c("trend = \"auto\"", "trend = FALSE", "trend = TRUE", "limma", "limma-trend")

started <- Sys.time()
out <- list()
for (i in seq_along(rows_def)) {
  rd <- rows_def[[i]]
  acc <- list()
  on <- 0
  null_row <- grepl("null", rd[[1]])
  n_sets <- if (null_row) reps else power_reps
  for (r in seq_len(n_sets)) {
    set.seed(7000L + 100L * i + r)
    s <- if (rd[[2]] == "counts") count_set(rd[[3]], rd[[4]]) else real_split(d[[rd[[2]]]], rd[[3]], rd[[4]])
    if (rd[[5]] == "low") s$x <- miss_low(s$x, 0.4)
    # features with one value in each group: no residual df
    n_per <- vapply(split(seq_along(s$g), s$g), function(j) rowSums(!is.na(s$x[, j, drop = FALSE])), numeric(nrow(s$x)))
    one <- rowSums(n_per == 1) == ncol(n_per)
    ps <- list()
    for (tr in list("auto", FALSE, TRUE)) {
      set.seed(r)
      q <- qb_p(s$x, s$g, tr)
      ps[[length(ps) + 1L]] <- q$p
      if (identical(tr, "auto")) on <- on + q$on
    }
    ps[[4]] <- limma_p(s$x, s$g, FALSE)
    ps[[5]] <- limma_p(s$x, s$g, TRUE)
    for (k in seq_along(methods)) {
      p <- ps[[k]]
      acc[[methods[k]]] <- rbind(acc[[methods[k]]], c(
        score(p, s$truth), no_p = sum(is.na(p)), one_n = sum(one & !is.na(p)),
        one_p05 = if (any(one & !is.na(p) & !s$truth)) mean(p[one & !s$truth] < 0.05, na.rm = TRUE) else NA))
    }
  }
  for (m in methods) {
    a <- acc[[m]]
    # the FDP's difference from trend = FALSE's, split by split, and its SE
    dfdp <- acc[[m]][, "fdp"] - acc[["trend = FALSE"]][, "fdp"]
    out[[length(out) + 1L]] <- data.frame(
      row = rd[[1]], what = if (null_row) "null" else "power", method = m,
      sets = n_sets, auto_on = if (m == methods[1]) on / n_sets else NA,
      fdp_diff = mean(dfdp), fdp_se = stats::sd(dfdp) / sqrt(n_sets),
      t(colMeans(a[, setdiff(colnames(a), "one_p05"), drop = FALSE])),
      one_p05 = mean(a[, "one_p05"], na.rm = TRUE), check.names = FALSE)
  }
  message(sprintf("%-80s done (%.0f s)", rd[[1]], difftime(Sys.time(), started, units = "secs")))
}
tab <- do.call(rbind, out)

# ---- the goals ----
get <- function(row, m, col) tab[tab$row == row & tab$method == m, col]
goals <- list()
goal <- function(what, ok) goals[[length(goals) + 1L]] <<- data.frame(goal = what, met = ok)
auto <- methods[1]
for (row in unique(tab$row)) {
  a <- function(col) get(row, auto, col)
  f <- function(col) get(row, "trend = FALSE", col)
  l <- function(col) get(row, "limma", col)
  lt <- function(col) get(row, "limma-trend", col)
  if (grepl("null", row)) {
    goal(sprintf("%s: auto p<0.05 %.2f%% in 3-6.5%% or no further from 5%% than limma's %.2f%% / limma-trend's %.2f%% (FALSE %.2f%%)",
                 row, 100 * a("p05"), 100 * l("p05"), 100 * lt("p05"), 100 * f("p05")),
         (a("p05") >= 0.03 && a("p05") <= 0.065) ||
           abs(a("p05") - 0.05) <= max(abs(l("p05") - 0.05), abs(lt("p05") - 0.05)) + 0.002)
    if (!is.na(a("one_p05")) && a("one_n") > 0) {
      goal(sprintf("%s: %.0f features with one value per group, p<0.05 %.2f%% (FALSE %.2f%%, TRUE %.2f%%; limma %.2f%%, limma-trend %.2f%%)",
                   row, a("one_n"), 100 * a("one_p05"), 100 * f("one_p05"),
                   100 * get(row, "trend = TRUE", "one_p05"), 100 * l("one_p05"), 100 * lt("one_p05")),
           a("one_p05") <= max(0.075, lt("one_p05") + 0.01))
    }
  } else {
    goal(sprintf("%s: auto %.1f true discoveries >= 0.95 x FALSE's %.1f or 0.9 x limma-trend's %.1f",
                 row, a("td"), f("td"), lt("td")),
         a("td") >= 0.95 * f("td") || a("td") >= 0.9 * lt("td"))
    goal(sprintf("%s: auto FDP %.3f <= 0.06, limma-trend's %.3f + 0.01, or FALSE's %.3f + 0.01 + 2 SE (difference %+.3f, SE %.3f)",
                 row, a("fdp"), lt("fdp"), f("fdp"), a("fdp_diff"), a("fdp_se")),
         a("fdp") <= 0.06 || a("fdp") <= lt("fdp") + 0.01 || a("fdp_diff") <= 0.01 + 2 * a("fdp_se"))
  }
}
goals <- do.call(rbind, goals)

fmt <- data.frame(data = tab$row, method = tab$method, sets = tab$sets,
                  `auto: trend on` = ifelse(is.na(tab$auto_on), "", sprintf("%.0f%%", 100 * tab$auto_on)),
                  `% p<0.05` = sprintf("%.2f", 100 * tab$p05), `% p<0.01` = sprintf("%.2f", 100 * tab$p01),
                  `BH disc.` = sprintf("%.1f", tab$bh),
                  `true disc.` = ifelse(tab$what == "power", sprintf("%.1f", tab$td), ""),
                  FDP = ifelse(tab$what == "power", sprintf("%.3f", tab$fdp), ""),
                  `FDP - FALSE's (SE)` = ifelse(tab$what == "power" & tab$method != "trend = FALSE",
                                                sprintf("%+.3f (%.3f)", tab$fdp_diff, tab$fdp_se), ""),
                  `no p` = sprintf("%.1f", tab$no_p),
                  `one per group: n` = sprintf("%.1f", tab$one_n),
                  `% p<0.05 ` = ifelse(is.na(tab$one_p05), "", sprintf("%.2f", 100 * tab$one_p05)),
                  check.names = FALSE)
minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
lines <- c(sprintf("Run of %s: R %s, limma %s, quillbrook %s (resample_welch(), M about %g), %d data sets per null row and %d per row with planted effects, %.1f minutes.",
                   format(Sys.Date()), getRversion(), packageVersion("limma"),
                   packageVersion("quillbrook"), target_m, reps, power_reps, minutes),
           "", knitr::kable(fmt, row.names = FALSE, align = "llr"), "",
           knitr::kable(transform(goals, met = ifelse(met, "yes", "**no**")), row.names = FALSE))
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "trend results", lines)
writeLines(lines)
