# Missing values as proteomics and metabolomics data have them: calibration
# and power of the default resample_welch() beside limma (lmFit() on the
# data with NAs, then eBayes()), on random splits of the shipped real data
# with values removed completely at random or preferentially at low
# intensity. From fixed seeds; prints the tables and the goals and puts them
# into validation/README.md (between the missing-value result markers).
#
#   R_LIBS=<library with quillbrook> Rscript validation/missing.R [reps] [power_reps]
#
# `reps` (default 10) is the number of random splits per null row,
# `power_reps` (default 4 x reps) per row with planted effects: their FDP
# rests on one or two false discoveries a split, so its difference from
# limma's needs more splits to be told from noise.
#
# Golub's ALL samples are of two lineages (see validation/lineage.R); its
# rows use the B-lineage samples alone, as chiaretti's use one subtype, so
# that a split without planted effects has no real differences for the
# FDP to count as false.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 10L
power_reps <- if (length(args) > 1L) as.integer(args[[2]]) else 4L * reps
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "scenarios.R"))
suppressPackageStartupMessages(library(quillbrook))


# ---- the two kinds of missingness ----

# Each value missing with probability `rate`, independently.
miss_mcar <- function(x, rate) {
  x[stats::runif(length(x)) < rate] <- NA
  x
}

# Low-intensity missingness: miss_low() in scenarios.R.

# Exactly one missing value per feature, at a random sample.
miss_one <- function(x, rate = NULL) {
  x[cbind(seq_len(nrow(x)), sample.int(ncol(x), nrow(x), replace = TRUE))] <- NA
  x
}

# ---- the methods ----

# the default (trend = "auto") unless a row asks for the trend
qb_p <- function(x, g, trend = FALSE) {
  res <- resample_welch(x, g, nsim = nsim_for(x), progress = FALSE,
                        trend = if (trend) TRUE else "auto")
  res$p.value
}

# limma-trend needs each feature's mean: features without a value get NA
limma_na_p <- function(x, g, trend = FALSE) {
  fit <- limma::lmFit(x, stats::model.matrix(~ factor(g)))
  p <- rep(NA_real_, nrow(x))
  ok <- is.finite(fit$Amean)
  p[ok] <- limma::eBayes(fit[ok, ], trend = trend)$p.value[, 2]
  p
}

# The summary of one method on one data set: BH over the method's own
# p-values; the shares over `common` (features both methods test), split
# into partial (at least one NA) and complete features.
score_na <- function(p, partial, common, truth) {
  ok <- !is.na(p)
  disc <- rep(FALSE, length(p))
  disc[ok] <- stats::p.adjust(p[ok], "BH") <= 0.05
  pp <- common & partial
  pc <- common & !partial
  c(no_p = sum(!ok),
    part_n = sum(pp), part_p05 = mean(p[pp] < 0.05), part_p01 = mean(p[pp] < 0.01),
    part_bh = sum(disc & partial),
    comp_n = sum(pc), comp_p05 = mean(p[pc] < 0.05), comp_p01 = mean(p[pc] < 0.01),
    comp_bh = sum(disc & !partial),
    td = sum(disc & truth), fdp = if (any(disc)) mean(!truth[disc]) else 0)
}

# ---- the rows ----

d <- real_subtypes()
d$golub <- b_lineage(d$golub)
mech <- list(mcar = miss_mcar, low = miss_low, one = miss_one)
rows_def <- list()
add <- function(data, sizes, shift, kind, rate, trend = FALSE) {
  label <- sprintf("%s %dv%d%s, %s%s", c(golub = "golub B-lineage", chiaretti = "chiaretti")[[data]],
                   sizes[1], sizes[2],
                   if (is.null(shift)) "" else sprintf(", 5%% shifted %g-%g SD", shift[1], shift[2]),
                   switch(kind, mcar = sprintf("MCAR %d%%", 100 * rate),
                          low = sprintf("low-intensity %d%%", 100 * rate),
                          one = "one NA per feature"),
                   if (trend) ", trend = TRUE" else "")
  rows_def[[length(rows_def) + 1L]] <<- list(label = label, data = data, sizes = sizes,
                                             shift = shift, kind = kind, rate = rate, trend = trend,
                                             what = if (is.null(shift)) "null" else "power")
}
for (data in c("golub", "chiaretti")) for (n in c(3, 6)) for (kind in c("mcar", "low"))
  for (rate in c(0.2, 0.4)) add(data, c(n, n), NULL, kind, rate)
for (data in c("golub", "chiaretti")) for (rate in c(0.2, 0.4)) {
  add(data, c(3, 3), c(2, 4), "low", rate)
  add(data, c(6, 6), c(1, 2), "low", rate)
}
for (data in c("golub", "chiaretti")) for (n in c(3, 6)) add(data, c(n, n), NULL, "one", NA)
# with most values missing at low intensity the complete features are the
# high-intensity ones: a prior that follows intensity (both methods' trend)
for (data in c("golub", "chiaretti")) for (n in c(3, 6)) add(data, c(n, n), NULL, "low", 0.4, trend = TRUE)

started <- Sys.time()
out <- list()
for (i in seq_along(rows_def)) {
  rd <- rows_def[[i]]
  acc <- list()
  n_splits <- if (rd$what == "power") power_reps else reps
  for (r in seq_len(n_splits)) {
    set.seed(5000L + 100L * i + r)
    s <- real_split(d[[rd$data]], rd$sizes, rd$shift)
    y <- mech[[rd$kind]](s$x, rd$rate)
    partial <- rowSums(is.na(y)) > 0L
    set.seed(r)
    pq <- qb_p(y, s$g, rd$trend)
    pl <- limma_na_p(y, s$g, rd$trend)
    common <- !is.na(pq) & !is.na(pl)
    acc$quillbrook <- rbind(acc$quillbrook, score_na(pq, partial, common, s$truth))
    acc$limma <- rbind(acc$limma, score_na(pl, partial, common, s$truth))
    # the complete features' p-values when nothing is missing (same split,
    # same seed): does removing values elsewhere move them?
    if (rd$what == "null" && rd$kind != "one") {
      set.seed(r)
      p0 <- qb_p(s$x, s$g, rd$trend)
      l0 <- limma_na_p(s$x, s$g, rd$trend)
      acc$before <- rbind(acc$before, c(quillbrook = mean(p0[common & !partial] < 0.05),
                                        limma = mean(l0[common & !partial] < 0.05)))
    }
    acc$na_share <- c(acc$na_share, mean(is.na(y)))
    acc$partial_share <- c(acc$partial_share, mean(partial))
  }
  for (m in c("quillbrook", "limma")) {
    out[[length(out) + 1L]] <- data.frame(
      row = rd$label, what = rd$what, method = m, sets = n_splits,
      na = mean(acc$na_share), partial = mean(acc$partial_share),
      t(colMeans(acc[[m]], na.rm = TRUE)),
      comp_p05_noNA = if (!is.null(acc$before)) mean(acc$before[, m], na.rm = TRUE) else NA,
      # the FDP's difference from limma's and its Monte Carlo SE, split by split
      fdp_diff = mean(acc$quillbrook[, "fdp"] - acc$limma[, "fdp"]),
      fdp_se = stats::sd(acc$quillbrook[, "fdp"] - acc$limma[, "fdp"]) / sqrt(n_splits),
      check.names = FALSE)
  }
  message(sprintf("%-55s done (%.0f s)", rd$label, difftime(Sys.time(), started, units = "secs")))
}
tab <- do.call(rbind, out)

# ---- the goals ----
get <- function(row, m, col) tab[tab$row == row & tab$method == m, col]
goals <- list()
goal <- function(what, ok) goals[[length(goals) + 1L]] <<- data.frame(goal = what, met = ok)
for (row in unique(tab$row)) {
  q <- tab[tab$row == row & tab$method == "quillbrook", ]
  l <- tab[tab$row == row & tab$method == "limma", ]
  if (q$what == "null") {
    goal(sprintf("%s: partial p<0.05 %.2f%% within 1 pp of limma's %.2f%%", row,
                 100 * q$part_p05, 100 * l$part_p05), abs(q$part_p05 - l$part_p05) <= 0.01)
    # complete features: unchanged by the missing values elsewhere (the
    # same features of the same split with nothing missing); their share
    # itself moves with the real structure of a split, as limma's does
    if (q$comp_n > 0 && !is.na(q$comp_p05_noNA)) {
      goal(sprintf("%s: complete p<0.05 %.2f%% within 0.5 pp of %.2f%% with nothing missing (limma %.2f%%, %.2f%%)",
                   row, 100 * q$comp_p05, 100 * q$comp_p05_noNA, 100 * l$comp_p05, 100 * l$comp_p05_noNA),
           abs(q$comp_p05 - q$comp_p05_noNA) <= 0.005)
    }
    if (grepl("one NA", row)) {
      goal(sprintf("%s: features without a p-value %.1f (limma %.1f)", row, q$no_p, l$no_p),
           q$no_p == 0)
    }
  } else {
    goal(sprintf("%s: %.1f true discoveries >= 0.9 x limma's %.1f", row, q$td, l$td),
         q$td >= 0.9 * l$td)
    goal(sprintf("%s: FDP %.3f <= limma's %.3f + 0.01", row, q$fdp, l$fdp), q$fdp <= l$fdp + 0.01)
  }
}
goals <- do.call(rbind, goals)

fmt <- data.frame(data = tab$row, method = tab$method, sets = tab$sets,
                  `% NA` = sprintf("%.1f", 100 * tab$na),
                  `% partial` = sprintf("%.1f", 100 * tab$partial),
                  `no p` = sprintf("%.1f", tab$no_p),
                  `partial: % p<0.05` = sprintf("%.2f", 100 * tab$part_p05),
                  `% p<0.01` = sprintf("%.2f", 100 * tab$part_p01),
                  `BH disc.` = sprintf("%.1f", tab$part_bh),
                  `complete: % p<0.05` = sprintf("%.2f", 100 * tab$comp_p05),
                  `% p<0.01 ` = sprintf("%.2f", 100 * tab$comp_p01),
                  `BH disc. ` = sprintf("%.1f", tab$comp_bh),
                  `no NA: % p<0.05` = ifelse(is.na(tab$comp_p05_noNA), "",
                                             sprintf("%.2f", 100 * tab$comp_p05_noNA)),
                  `true disc.` = ifelse(tab$what == "power", sprintf("%.1f", tab$td), ""),
                  `false disc.` = ifelse(tab$what == "power",
                                         sprintf("%.1f", abs(round(tab$part_bh + tab$comp_bh - tab$td, 9))), ""),
                  FDP = ifelse(tab$what == "power", sprintf("%.3f", tab$fdp), ""),
                  `FDP diff. (SE)` = ifelse(tab$what == "power" & tab$method == "quillbrook",
                                            sprintf("%+.3f (%.3f)", tab$fdp_diff, tab$fdp_se), ""),
                  check.names = FALSE)
minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
lines <- c(sprintf("Run of %s: R %s, limma %s, quillbrook %s (resample_welch(), moderate = TRUE, M about %g), %d splits per null row and %d per row with planted effects, golub's B-lineage samples, %.1f minutes.",
                   format(Sys.Date()), getRversion(), packageVersion("limma"),
                   packageVersion("quillbrook"), target_m, reps, power_reps, minutes),
           "", knitr::kable(fmt, row.names = FALSE, align = "llr"), "",
           knitr::kable(transform(goals, met = ifelse(met, "yes", "**no**")), row.names = FALSE))
# The table goes into README.md between its result markers.
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "missing results", lines)
writeLines(lines)
