# Calibration and power of resample_lm() on designs beyond two groups,
# side by side with limma (lmFit + eBayes on the same model matrix) on the
# same data: paired simulated nulls, real splits with batches, and a small
# noisy group beside a batch. From fixed seeds; prints the tables and the
# goals and puts them into validation/README.md (between the "lm results"
# markers).
#
#   R_LIBS=<library with quillbrook> Rscript validation/lm.R [reps]
#
# `reps` (default 20) is the number of random splits per real-data row;
# the simulated rows use as many data sets.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
sim_reps <- reps
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "scenarios.R"))
suppressPackageStartupMessages(library(quillbrook))


qb <- function(x, design, data, ...) {
  resample_lm(x, design, data = data, nsim = nsim_for(x), progress = FALSE, ...)
}

# limma on the same model matrix, last coefficient: the moderated p-values
# and, for the rows with moderate = FALSE, the classical t's (limma's own
# fit, residual SDs unmoderated).
limma_fit <- function(x, design, data, trend = FALSE) {
  X <- stats::model.matrix(design, data)
  fit <- limma::lmFit(x, X)
  k <- ncol(X)
  t0 <- fit$coefficients[, k] / fit$stdev.unscaled[, k] / fit$sigma
  eb <- limma::eBayes(fit, trend = trend)
  list(p = unname(eb$p.value[, k]), df0 = eb$df.prior,
       classical = unname(2 * stats::pt(-abs(t0), fit$df.residual)))
}

pct <- function(v, d = 2) sprintf(paste0("%.", d, "f"), 100 * v)
started <- Sys.time()
elapsed <- function() as.double(difftime(Sys.time(), started, units = "secs"))
goals <- list()
goal <- function(what, ok) goals[[length(goals) + 1L]] <<- data.frame(goal = what, met = ok)

# ---- 1. paired designs, simulated nulls ------------------------------------
# Normal errors; feature variances from a scaled inverse chi-squared with
# d0 = 4 ("finite") or all 1 ("infinite" prior df). Values are
# (offset + subject effect + error) * scale.
paired_set <- function(pairs, prior, offset, scale, subject_sd, rows = 2000L) {
  n <- 2L * pairs
  s2 <- if (prior == "finite") 4 / stats::rchisq(rows, 4) else rep(1, rows)
  subj <- matrix(stats::rnorm(rows * pairs, sd = subject_sd), rows)
  e <- matrix(stats::rnorm(rows * n), rows) * sqrt(s2)
  x <- (offset + subj[, rep(seq_len(pairs), 2L)] + e) * scale
  data <- data.frame(subject = factor(rep(seq_len(pairs), 2L)),
                     group = factor(rep(c("before", "after"), each = pairs)))
  list(x = x, data = data)
}

# A row per pairs x prior (moderated and moderate = FALSE from the same data
# sets) at offset 100, scale 1, subject SD 3; at 3 pairs also the offset,
# scale and subject effects moved one at a time to their extremes.
paired_rows <- expand.grid(prior = c("finite", "infinite"), pairs = c(3L, 4L, 6L, 10L),
                           offset = 100, scale = 1, subject_sd = 3, stringsAsFactors = FALSE)
extremes <- data.frame(offset = c(0, 10, 100, 100, 100), scale = c(1, 1, 1e-3, 1e3, 1),
                       subject_sd = c(3, 3, 3, 3, 0))
for (i in seq_len(nrow(extremes))) {
  for (prior in c("finite", "infinite")) {
    paired_rows <- rbind(paired_rows, data.frame(prior = prior, pairs = 3L, extremes[i, ]))
  }
}
share <- function(p) c(p05 = mean(p < 0.05), p01 = mean(p < 0.01), p001 = mean(p < 0.001),
                       bh = sum(stats::p.adjust(p, "BH") <= 0.05))
paired_tab <- list()
for (i in seq_len(nrow(paired_rows))) {
  pr <- paired_rows[i, ]
  acc <- list()
  for (r in seq_len(sim_reps)) {
    set.seed(100000L + 1000L * i + r)
    s <- paired_set(pr$pairs, pr$prior, pr$offset, pr$scale, pr$subject_sd)
    set.seed(r)
    mod <- qb(s$x, ~ subject + group, s$data)
    set.seed(r)
    plain <- qb(s$x, ~ subject + group, s$data, moderate = FALSE)
    # limma with the intensity trend where trend = "auto" chose it, so that
    # the priors compared are fitted alike
    lf <- limma_fit(s$x, ~ subject + group, s$data, trend = isTRUE(attr(mod, "resample")$prior$trend))
    d0 <- attr(mod, "resample")$prior$df
    # the prior's df as limma's squeezeVar() fits it on the same data
    agree <- if (is.infinite(d0) || is.infinite(lf$df0)) d0 == lf$df0 else abs(d0 / lf$df0 - 1) < 1e-4
    acc$quillbrook <- rbind(acc$quillbrook, c(share(mod$p.value), d0 = d0, agree = agree))
    acc$limma <- rbind(acc$limma, c(share(lf$p), d0 = lf$df0, agree = NA))
    acc$plain <- rbind(acc$plain, c(share(plain$p.value), d0 = NA, agree = NA))
    acc$`classical t` <- rbind(acc$`classical t`, c(share(lf$classical), d0 = NA, agree = NA))
  }
  for (m in names(acc)) {
    a <- acc[[m]]
    paired_tab[[length(paired_tab) + 1L]] <- data.frame(
      pr, method = m, sets = sim_reps, t(colMeans(a[, 1:4, drop = FALSE])),
      d0_inf = sum(is.infinite(a[, "d0"])), d0_agree = sum(a[, "agree"]),
      d0_med = if (any(is.finite(a[, "d0"]))) stats::median(a[is.finite(a[, "d0"]), "d0"]) else Inf)
  }
}
paired_tab <- do.call(rbind, paired_tab)
message(sprintf("paired rows done (%.0f s)", elapsed()))

# ---- 2. real data with batches -------------------------------------------
# A random split of the subtype's samples into groups A and B over batches:
# `a` and `b` are the numbers of A and B samples in each batch. Each batch
# moves every feature by its own N(0, SD of the feature) shift; with
# `shift` = c(lo, hi), 5% of the features of B move by a uniform lo..hi
# times the feature's SD, random sign. SDs are over all of the subtype.
batch_split <- function(x, a, b, shift = NULL, frac = 0.05) {
  batch <- factor(c(rep(seq_along(a), a), rep(seq_along(b), b)))
  group <- factor(rep(c("A", "B"), c(sum(a), sum(b))))
  y <- x[, sample.int(ncol(x), length(group)), drop = FALSE]
  sd <- apply(x, 1, stats::sd)
  for (k in levels(batch)) {
    at <- batch == k
    y[, at] <- y[, at] + stats::rnorm(nrow(x), sd = sd)
  }
  truth <- rep(FALSE, nrow(x))
  if (!is.null(shift)) {
    hit <- sample.int(nrow(x), round(frac * nrow(x)))
    d <- stats::runif(length(hit), shift[1], shift[2]) *
      sample(c(-1, 1), length(hit), replace = TRUE) * sd[hit]
    y[hit, group == "B"] <- y[hit, group == "B"] + d
    truth[hit] <- TRUE
  }
  list(x = y, data = data.frame(batch = batch, group = group), truth = truth)
}

subtypes <- real_subtypes()
layouts <- list(
  "6v6, 2 batches of 3A+3B" = list(a = c(3, 3), b = c(3, 3)),
  "6v6, 2 batches of 4A+2B, 2A+4B" = list(a = c(4, 2), b = c(2, 4)),
  "6v6, 3 batches of 2A+2B" = list(a = c(2, 2, 2), b = c(2, 2, 2)),
  "6v6, 3 batches of 3A+1B, 2A+2B, 1A+3B" = list(a = c(3, 2, 1), b = c(1, 2, 3)),
  "4v4, 2 batches of 2A+2B" = list(a = c(2, 2), b = c(2, 2)))
real_rows <- list()
for (data in names(subtypes)) {
  for (l in names(layouts)[1:4]) real_rows[[length(real_rows) + 1L]] <- list(data, l, NULL)
  for (l in names(layouts)[1:2]) real_rows[[length(real_rows) + 1L]] <- list(data, l, c(1, 2))
  real_rows[[length(real_rows) + 1L]] <- list(data, names(layouts)[5], c(2, 4))
}
real_tab <- list()
shared <- list()
for (i in seq_along(real_rows)) {
  rr <- real_rows[[i]]
  lay <- layouts[[rr[[2]]]]
  acc <- list()
  n_both <- integer()
  for (r in seq_len(reps)) {
    set.seed(200000L + 1000L * i + r)
    s <- batch_split(subtypes[[rr[[1]]]], lay$a, lay$b, rr[[3]])
    set.seed(r)
    p <- qb(s$x, ~ batch + group, s$data)$p.value
    lp <- limma_fit(s$x, ~ batch + group, s$data)$p
    acc$quillbrook <- rbind(acc$quillbrook, score(p, s$truth))
    acc$limma <- rbind(acc$limma, score(lp, s$truth))
    # discoveries of both on the same split: real structure of the samples
    # shows in both, a fault of the null in one
    both <- stats::p.adjust(p, "BH") <= 0.05 & stats::p.adjust(lp, "BH") <= 0.05
    n_both <- c(n_both, sum(both))
  }
  what <- if (is.null(rr[[3]])) "null" else sprintf("5%% shifted %g-%g SD", rr[[3]][1], rr[[3]][2])
  shared[[sprintf("%s %s, %s", rr[[1]], rr[[2]], what)]] <- n_both
  for (m in names(acc)) {
    real_tab[[length(real_tab) + 1L]] <- data.frame(
      scenario = sprintf("%s %s, %s", rr[[1]], rr[[2]], what),
      kind = if (is.null(rr[[3]])) "null" else "power", method = m, sets = reps,
      t(colMeans(acc[[m]])), check.names = FALSE)
  }
}
real_tab <- do.call(rbind, real_tab)
message(sprintf("real rows done (%.0f s)", elapsed()))

# ---- 3. a small noisy group beside a batch ---------------------------------
# Group A: 3 samples with SD x3, group B: 9; two batches crossing the
# groups (A: 2 + 1, B: 4 + 5), each moving every feature by N(0, 1).
# Feature variances all 1, or from a scaled inverse chi-squared (d0 = 4).
unequal_set <- function(prior, rows = 5000L) {
  data <- data.frame(batch = factor(c(1, 1, 2, rep(1, 4), rep(2, 5))),
                     group = factor(rep(c("A", "B"), c(3, 9))))
  s2 <- if (prior == "finite") 4 / stats::rchisq(rows, 4) else rep(1, rows)
  sdv <- ifelse(data$group == "A", 3, 1)
  x <- matrix(stats::rnorm(rows * 12), rows) * rep(sdv, each = rows) * sqrt(s2)
  shifts <- matrix(stats::rnorm(rows * 2), rows)
  x <- x + shifts[, as.integer(data$batch)]
  list(x = x, data = data, truth = rep(FALSE, rows))
}
unequal_tab <- list()
ratios <- list()
for (i in 1:2) {
  prior <- c("infinite", "finite")[i]
  acc <- list()
  for (r in seq_len(sim_reps)) {
    set.seed(300000L + 1000L * i + r)
    s <- unequal_set(prior)
    set.seed(r)
    res <- qb(s$x, ~ batch + group, s$data)
    acc$quillbrook <- rbind(acc$quillbrook, score(res$p.value, s$truth))
    set.seed(r)
    one <- qb(s$x, ~ batch + group, s$data, var_group = FALSE)$p.value
    acc$`quillbrook, var_group = FALSE` <- rbind(acc$`quillbrook, var_group = FALSE`,
                                                 score(one, s$truth))
    # the same model given as a model matrix, its rows named by the samples
    set.seed(r)
    X <- stats::model.matrix(~ batch + group, s$data)
    colnames(s$x) <- rownames(X) <- sprintf("s%02d", seq_len(ncol(s$x)))
    mm <- qb(s$x, X, NULL)$p.value
    acc$`quillbrook, model matrix` <- rbind(acc$`quillbrook, model matrix`, score(mm, s$truth))
    acc$limma <- rbind(acc$limma, score(limma_fit(s$x, ~ batch + group, s$data)$p, s$truth))
    ratio <- attr(res, "resample")$prior$ratio
    ratios[[prior]] <- c(ratios[[prior]], ratio[["A"]] / ratio[["B"]])
  }
  for (m in names(acc)) {
    unequal_tab[[length(unequal_tab) + 1L]] <- data.frame(
      scenario = sprintf("3 (SD x3) vs 9, 2 batches, prior df %s", if (prior == "finite") "4" else "Inf"),
      kind = "unequal", method = m, sets = sim_reps, t(colMeans(acc[[m]])), check.names = FALSE)
  }
}
unequal_tab <- do.call(rbind, unequal_tab)
message(sprintf("unequal rows done (%.0f s)", elapsed()))

# ---- the goals ---------------------------------------------------------------
pget <- function(tab, sc, m, col) tab[tab$scenario == sc & tab$method == m, col]
paired_key <- function(pr) {
  sprintf("%d pairs, prior df %s, offset %g, scale %g, subject SD %g", pr$pairs,
          if (pr$prior == "finite") "4" else "Inf", pr$offset, pr$scale, pr$subject_sd)
}
for (i in seq_len(nrow(paired_rows))) {
  pr <- paired_rows[i, ]
  at <- paired_tab[paired_tab$pairs == pr$pairs & paired_tab$prior == pr$prior &
                     paired_tab$offset == pr$offset & paired_tab$scale == pr$scale &
                     paired_tab$subject_sd == pr$subject_sd, ]
  q <- at[at$method == "quillbrook", ]
  pl <- at[at$method == "plain", ]
  goal(sprintf("paired %s: p<0.05 %s%% (moderated), %s%% (moderate = FALSE) in 3.5-6%%",
               paired_key(pr), pct(q$p05), pct(pl$p05)),
       all(c(q$p05, pl$p05) >= 0.035 & c(q$p05, pl$p05) <= 0.06))
  if (pr$prior == "infinite") {
    # with equal variances the fitted df is Inf only where the spread of
    # the variances falls below that of sampling alone (about half the sets)
    goal(sprintf("paired %s: fitted prior df Inf in %d of %d sets (limma %d), elsewhere median %.0f; equal to limma's in %d of %d",
                 paired_key(pr), q$d0_inf, q$sets, at$d0_inf[at$method == "limma"], q$d0_med,
                 q$d0_agree, q$sets),
         q$d0_agree == q$sets)
  }
}
# real nulls: each share in its band, or no further from its level than
# limma's on the same splits; p < 0.001 at most 0.15% or limma's; no BH
# discoveries
near <- function(v, lim, level, lo, hi) (v >= lo && v <= hi) || abs(v - level) <= abs(lim - level)
for (sc in unique(real_tab$scenario[real_tab$kind == "null"])) {
  q <- real_tab[real_tab$scenario == sc & real_tab$method == "quillbrook", ]
  l <- real_tab[real_tab$scenario == sc & real_tab$method == "limma", ]
  goal(sprintf("%s: p<0.05 %s%% (limma %s%%), p<0.01 %s%% (%s%%), p<0.001 %s%% (%s%%)", sc,
               pct(q$p05), pct(l$p05), pct(q$p01), pct(l$p01), pct(q$p001, 3), pct(l$p001, 3)),
       near(q$p05, l$p05, 0.05, 0.03, 0.06) && near(q$p01, l$p01, 0.01, 0.004, 0.013) &&
         q$p001 <= max(0.0015, l$p001))
  goal(sprintf("%s: %.2f BH discoveries per split (none; limma %.2f; %d of %d also limma's)", sc,
               q$bh, l$bh, sum(shared[[sc]]), round(q$bh * q$sets)), q$bh == 0)
}
for (sc in unique(real_tab$scenario[real_tab$kind == "power"])) {
  td <- pget(real_tab, sc, "quillbrook", "td")
  ltd <- pget(real_tab, sc, "limma", "td")
  fdp <- pget(real_tab, sc, "quillbrook", "fdp")
  lfdp <- pget(real_tab, sc, "limma", "fdp")
  goal(sprintf("%s: %.1f true discoveries >= 0.9 x limma's %.1f; FDP %.3f <= limma's %.3f + 0.01",
               sc, td, ltd, fdp, lfdp), td >= 0.9 * ltd && fdp <= lfdp + 0.01)
}
for (sc in unique(unequal_tab$scenario)) {
  q <- pget(unequal_tab, sc, "quillbrook", "p05")
  mm <- pget(unequal_tab, sc, "quillbrook, model matrix", "p05")
  goal(sprintf("%s: p<0.05 %s%% (model matrix %s%%) <= 7.5%% (limma %s%%, var_group = FALSE %s%%)",
               sc, pct(q), pct(mm), pct(pget(unequal_tab, sc, "limma", "p05")),
               pct(pget(unequal_tab, sc, "quillbrook, var_group = FALSE", "p05"))),
       q <= 0.075 && mm <= 0.075)
}
goals <- do.call(rbind, goals)

# ---- the tables --------------------------------------------------------------
shares <- function(r) sprintf("%s / %s / %s", pct(r$p05), pct(r$p01), pct(r$p001, 3))
ptab <- do.call(rbind, lapply(seq_len(nrow(paired_rows)), function(i) {
  pr <- paired_rows[i, ]
  at <- paired_tab[paired_tab$pairs == pr$pairs & paired_tab$prior == pr$prior &
                     paired_tab$offset == pr$offset & paired_tab$scale == pr$scale &
                     paired_tab$subject_sd == pr$subject_sd, ]
  m <- function(k) at[at$method == k, ]
  d0 <- function(r) if (r$d0_inf == r$sets) "Inf" else
    sprintf("%.1f%s", r$d0_med, if (r$d0_inf) sprintf(" (Inf in %d)", r$d0_inf) else "")
  data.frame(pairs = pr$pairs, "prior df" = if (pr$prior == "finite") "4" else "Inf",
             offset = pr$offset, scale = format(pr$scale), "subject SD" = pr$subject_sd,
             sets = m("quillbrook")$sets,
             quillbrook = shares(m("quillbrook")), limma = shares(m("limma")),
             "quillbrook, moderate = FALSE" = shares(m("plain")),
             "classical t" = shares(m("classical t")),
             "BH disc. (quillbrook, limma)" = sprintf("%.1f, %.1f", m("quillbrook")$bh, m("limma")$bh),
             "fitted prior df: median (quillbrook, limma)" = sprintf("%s, %s", d0(m("quillbrook")), d0(m("limma"))),
             check.names = FALSE)
}))
long <- function(tab) {
  f <- tab
  for (col in c("p05", "p01")) f[[col]] <- pct(f[[col]])
  f$p001 <- pct(f$p001, 3)
  for (col in c("bh", "td")) f[[col]] <- sprintf("%.1f", f[[col]])
  f$fdp <- sprintf("%.3f", f$fdp)
  f$any <- sprintf("%.2f", f$any)
  f$kind <- NULL
  names(f) <- c("data", "method", "sets", "% p<0.05", "% p<0.01", "% p<0.001",
                "BH 5% disc.", "true disc.", "FDP", "share of sets with disc.")
  f
}
ratio_note <- vapply(names(ratios), function(k) {
  sprintf("prior df %s: %.2f", if (k == "finite") "4" else "Inf", mean(ratios[[k]]))
}, "")
minutes <- elapsed() / 60
lines <- c(sprintf("Run of %s: R %s, limma %s, quillbrook %s, M about %s per data set, %d splits per real row, %d data sets per simulated row, %.1f minutes.",
                   format(Sys.Date()), getRversion(), packageVersion("limma"),
                   packageVersion("quillbrook"), format(target_m, scientific = TRUE), reps,
                   sim_reps, minutes),
           "", "Paired nulls, `~ subject + group`: % p < 0.05 / 0.01 / 0.001 (2,000 features per data set).",
           "", knitr::kable(ptab, row.names = FALSE, align = "l"),
           "", "Real splits with batches, `~ batch + group`, and the small noisy group:",
           "", knitr::kable(long(rbind(real_tab, unequal_tab)), row.names = FALSE),
           "", sprintf("Fitted variance ratio of group A to group B in the noisy-group rows (true 9): %s.",
                       paste(ratio_note, collapse = "; ")),
           "", knitr::kable(transform(goals, met = ifelse(met, "yes", "**no**")), row.names = FALSE))
# The table goes into README.md between its result markers.
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "lm results", lines)
writeLines(lines)
