# Power where the prior is weak: a proteomics-like simulation with known
# truth, the class variance ratio at small n, the null's far tail, and
# limma's intensity trend. Fixed seeds; prints its tables and puts them
# into validation/README.md between the "power results" markers.
#
#   R_LIBS=<library with quillbrook> Rscript validation/power.R [reps]
#
# `reps` (default 20) is the number of simulated data sets per design in
# part 1; the other parts scale with it.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
for (f in c("peers.R", "scenarios.R")) source(file.path(here, f))
suppressPackageStartupMessages(library(quillbrook))
started <- Sys.time()
fmt <- function(v, d = 1) formatC(v, format = "f", digits = d)

# ---- data ---------------------------------------------------------------

# Proteomics-like: log intensities N(22, 2); SD falling with intensity,
# exp(a - b mean), times a scaled inverse chi-squared factor on 3 df (the
# prior of limma's model with d0 = 3, its scale trending with intensity);
# `spiked` features moved by a uniform +1..+2 in the second group.
prot_sim <- function(sizes, m = 1000, spiked = 50, a = 1.8, b = 0.15, d0 = 3) {
  mu <- stats::rnorm(m, 22, 2)
  sd <- exp(a - b * mu) / sqrt(stats::rchisq(m, d0) / d0)
  g <- rep(1:2, sizes)
  x <- matrix(stats::rnorm(m * length(g)), m) * sd + mu
  truth <- rep(FALSE, m)
  hit <- sample.int(m, spiked)
  x[hit, g == 2] <- x[hit, g == 2] + stats::runif(spiked, 1, 2)
  truth[hit] <- TRUE
  list(x = x, g = g, truth = truth)
}

lm_one <- function(x, g, nsim = nsim_for(x)) {
  resample_lm(x, ~ g, data = data.frame(g = factor(g)), var_group = FALSE, nsim = nsim,
              progress = FALSE)
}
limma_fit <- function(x, g, ...) {
  fit <- limma::lmFit(x, stats::model.matrix(~ factor(g)))
  limma::eBayes(fit, ...)
}
# The package's weighted fit with a given ratio r = var(group 1) / var(group
# 2) instead of its own estimate: the values and the design's rows divided
# by sqrt(lambda_g) and fitted as one variance group (the same statistics
# as resample_welch() with that ratio; one pool instead of two).
lm_fixed_ratio <- function(x, g, r, nsim = nsim_for(x)) {
  lam <- c(sqrt(r), 1 / sqrt(r))
  w <- 1 / sqrt(lam[g])
  X <- stats::model.matrix(~ factor(g)) * w
  resample_lm(x * rep(w, each = nrow(x)), X, coef = 2, var_group = FALSE, nsim = nsim,
              progress = FALSE)
}
# An intensity trend in the prior, prototyped: each feature divided by the
# square root of its trended prior variance (limma's squeezeVar() with the
# mean log intensity as covariate), so that the package's one prior, fitted
# to the rescaled variances, is that trend times a constant. A feature's
# t does not depend on its scale, only on the prior through v_j.
welch_trend <- function(x, g, nsim = nsim_for(x)) {
  fit <- limma::lmFit(x, stats::model.matrix(~ factor(g)))
  tr <- limma::squeezeVar(fit$sigma^2, fit$df.residual, covariate = fit$Amean)$var.prior
  resample_welch(x / sqrt(tr), g, nsim = nsim, progress = FALSE)
}
# the ratio var(group 1) / var(group 2) of a result
qb_ratio <- function(res) {
  r <- attr(res, "resample")$prior$ratio
  unname(r[1] / r[2])
}

# ---- part 1: proteomics-like power --------------------------------------

p1_methods <- c("quillbrook welch", "quillbrook lm, one group", "quillbrook, ratio by marginal ML",
                "quillbrook welch, trend prototype", "limma", "limma trend", "limma robust", "samr")
part1 <- function(sizes, reps, seed) {
  acc <- matrix(NA_real_, reps, 8 * 2, dimnames = list(NULL, NULL))
  extra <- matrix(NA_real_, reps, 8)
  for (r in seq_len(reps)) {
    set.seed(seed + r)
    s <- prot_sim(sizes)
    qw <- resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE)
    ql <- lm_one(s$x, s$g)
    qm <- lm_fixed_ratio(s$x, s$g, ratio_marginal(class_ss(s$x, s$g), sizes - 1)[["ratio"]])
    fl <- limma_fit(s$x, s$g)
    ft <- limma_fit(s$x, s$g, trend = TRUE)
    fr <- limma_fit(s$x, s$g, robust = TRUE)
    sm <- samr_p(s$x, s$g, nperms = 100)
    ps <- list(qw$p.value, ql$p.value, qm$p.value, welch_trend(s$x, s$g)$p.value,
               fl$p.value[, 2], ft$p.value[, 2], fr$p.value[, 2], sm)
    for (k in seq_along(ps)) {
      sc <- if (k == 8) score(ps[[k]], s$truth, attr(ps[[k]], "called")) else score(ps[[k]], s$truth)
      acc[r, 2 * k - 1] <- sc[["td"]]
      acc[r, 2 * k] <- sc[["fdp"]]
    }
    aw <- attr(qw, "resample")$prior
    extra[r, ] <- c(min(qw$p.value[s$truth]), min(fl$p.value[s$truth, 2]),
                    stats::median(qw$p.value[s$truth]), stats::median(fl$p.value[s$truth, 2]),
                    aw$df, qb_ratio(qw), attr(ql, "resample")$prior$df, fl$df.prior)
  }
  list(acc = colMeans(acc, na.rm = TRUE), extra = extra)
}

# ---- part 2: the ratio at small n ---------------------------------------

# Per-feature class variances (on n_c - 1 df) of a two-group split.
class_ss <- function(x, g) {
  sapply(1:2, function(c) {
    y <- x[, g == c, drop = FALSE]
    rowSums((y - rowMeans(y))^2)
  })
}

# (a) marginal likelihood of the hierarchical model: ss_jc = r_c sigma_j^2
# chisq(d_c), sigma_j^2 scaled inverse chi-squared (d0, s0^2); sigma_j^2
# integrated out. Maximised over log r (r_2 = 1), log d0, log s0^2. Also
# gives the likelihood-ratio test of r = 1 (part d).
marg_loglik <- function(par, ss, d, fix_r = FALSE) {
  lr <- if (fix_r) 0 else par[1]
  p <- if (fix_r) par else par[-1]
  d0 <- exp(p[1]); s0 <- exp(p[2])
  D <- d0 + sum(d)
  q <- d0 * s0 + ss[, 1] / exp(lr) + ss[, 2]
  sum(-d[1] / 2 * lr + d0 / 2 * log(d0 * s0) + lgamma(D / 2) - lgamma(d0 / 2) - D / 2 * log(q))
}
ratio_marginal <- function(ss, d) {
  ok <- rowSums(ss > 0) == 2
  ss <- ss[ok, ]
  s0 <- log(stats::median(rowSums(ss) / sum(d)))
  full <- stats::optim(c(0, log(4), s0), marg_loglik, ss = ss, d = d,
                       control = list(fnscale = -1, reltol = 1e-10))
  one <- stats::optim(c(log(4), s0), marg_loglik, ss = ss, d = d, fix_r = TRUE,
                      control = list(fnscale = -1, reltol = 1e-10))
  lrt <- 2 * max(0, full$value - one$value)
  c(ratio = exp(full$par[1]), p = stats::pchisq(lrt, 1, lower.tail = FALSE))
}

# limma::arrayWeights with the groups as var.design: its sample weights
# are 1 / variance; the ratio of the groups' variances.
ratio_arrayweights <- function(x, g) {
  w <- limma::arrayWeights(x, stats::model.matrix(~ factor(g)),
                           var.design = stats::model.matrix(~ factor(g)))
  unname(w[g == 2][1] / w[g == 1][1])
}

# (b) per-feature F_j = s1^2 / s2^2 ~ r F(d1, d2) whatever sigma_j is:
# median(F) / median of F(d1, d2); geometric mean with E log F(d1, d2) =
# digamma(d1/2) - log(d1/2) - digamma(d2/2) + log(d2/2) removed.
# (c) the log geometric-mean ratio shrunk toward 0 by its sampling
# variance (var of log F over features / m), positive-part James-Stein.
# (d) a z test of log r = 0 from the same; one group (ratio 1) when p >= 0.05.
ratio_perfeature <- function(ss, d) {
  ok <- rowSums(ss > 0) == 2
  f <- (ss[ok, 1] / d[1]) / (ss[ok, 2] / d[2])
  bias <- digamma(d[1] / 2) - log(d[1] / 2) - digamma(d[2] / 2) + log(d[2] / 2)
  lf <- log(f)
  l <- mean(lf) - bias
  v <- stats::var(lf) / length(lf)
  shrink <- max(0, 1 - v / l^2)
  p <- 2 * stats::pnorm(-abs(l) / sqrt(v))
  c(median = stats::median(f) / stats::qf(0.5, d[1], d[2]), geomean = exp(l),
    shrunk = exp(l * shrink), z_p = p, tested = if (p < 0.05) exp(l) else 1)
}

ratio_methods <- c("package", "marginal ML (a)", "arrayWeights (a)", "median F (b)",
                   "geometric mean F (b)", "shrunk log (c)", "z test -> 1 (d)",
                   "LR test -> 1 (d)")
ratio_all <- function(x, g) {
  ss <- class_ss(x, g)
  d <- tabulate(g) - 1
  res <- resample_welch(x, g, nsim = 1L, progress = FALSE)
  a <- ratio_marginal(ss, d)
  b <- ratio_perfeature(ss, d)
  c(package = qb_ratio(res), marginal = a[["ratio"]], aw = ratio_arrayweights(x, g),
    median = b[["median"]], geomean = b[["geomean"]], shrunk = b[["shrunk"]],
    ztest = b[["tested"]], lrtest = if (a[["p"]] < 0.05) a[["ratio"]] else 1,
    z_p = b[["z_p"]], lr_p = a[["p"]])
}

# ---- part 3: the far tail ------------------------------------------------

tail_row <- function(res, n) {
  a <- attr(res, "resample")
  d0 <- a$prior$df
  c(q = unname(stats::quantile(abs(a$null_sample), 0.999)), ref = stats::qt(0.9995, d0 + n - 2),
    d0 = d0)
}

# ---- run -----------------------------------------------------------------

out <- character()
say <- function(...) {
  line <- paste0(...)
  cat(line, "\n", sep = "")
  out <<- c(out, line)
}
table_md <- function(df) {
  say(paste(capture.output(print(knitr::kable(df, format = "pipe", align = "l"))), collapse = "\n"))
  say("")
}

d <- real_subtypes()

## part 1 and 4
p1 <- list()
for (i in 1:2) {
  sizes <- list(c(2, 2), c(3, 3))[[i]]
  p1[[i]] <- part1(sizes, reps, 5000L + 100L * i)
}
tab1 <- data.frame(method = p1_methods)
for (i in 1:2) {
  a <- p1[[i]]$acc
  lab <- c("2v2", "3v3")[i]
  tab1[[paste(lab, "true disc.")]] <- fmt(a[seq(1, 15, 2)])
  tab1[[paste(lab, "FDP")]] <- fmt(a[seq(2, 16, 2)], 3)
}
say("**1. Proteomics-like data** (1,000 features, 50 spiked +1..+2 in one group; ",
    reps, " data sets per design): mean true discoveries and FDP at BH 5% (samr: its own FDR 5%).")
say("")
table_md(tab1)
tab1b <- data.frame(design = c("2v2", "3v3"))
ex <- lapply(p1, function(p) p$extra)
gm <- function(v) exp(mean(log(v)))
tab1b$`smallest p of spiked, quillbrook / limma (geo. mean)` <-
  sapply(ex, function(e) paste(format(gm(e[, 1]), digits = 2), "/", format(gm(e[, 2]), digits = 2)))
tab1b$`median p of spiked, quillbrook / limma` <-
  sapply(ex, function(e) paste(format(mean(e[, 3]), digits = 2), "/", format(mean(e[, 4]), digits = 2)))
tab1b$`prior df: welch / lm one group / limma (median)` <-
  sapply(ex, function(e) paste(fmt(median(e[, 5]), 2), "/", fmt(median(e[, 7]), 2), "/", fmt(median(e[, 8]), 2)))
tab1b$`ratio var1/var2 (10/50/90%)` <-
  sapply(ex, function(e) paste(fmt(stats::quantile(e[, 6], c(0.1, 0.5, 0.9)), 2), collapse = " / "))
table_md(tab1b)

goals <- NULL
for (i in 1:2) {
  a <- p1[[i]]$acc
  goals <- rbind(goals, data.frame(
    goal = sprintf("%s: %.1f true discoveries >= 0.9 x limma's %.1f, FDP %.3f <= limma's %.3f + 0.01",
                   c("2v2", "3v3")[i], a[1], a[9], a[2], a[10]),
    met = ifelse(a[1] >= 0.9 * a[9] - 1e-9 && a[2] <= a[10] + 0.01, "yes", "**no**")))
}
table_md(goals)

# The same variants on real splits with planted effects (as validation/run.R).
real_power <- list(list("golub 3v3, 5% shifted 2-4 SD", "golub", c(3, 3), c(2, 4)),
                   list("golub 2v2, 5% shifted 2-4 SD", "golub", c(2, 2), c(2, 4)),
                   list("chiaretti 3v3, 5% shifted 2-4 SD", "chiaretti", c(3, 3), c(2, 4)))
tab1c <- NULL
for (i in seq_along(real_power)) {
  rp <- real_power[[i]]
  v <- t(vapply(seq_len(reps), function(r) {
    set.seed(6000L + 100L * i + r)
    s <- real_split(d[[rp[[2]]]], rp[[3]], rp[[4]])
    ps <- list(resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE)$p.value,
               lm_one(s$x, s$g)$p.value,
               lm_fixed_ratio(s$x, s$g, ratio_marginal(class_ss(s$x, s$g), rp[[3]] - 1)[["ratio"]])$p.value,
               welch_trend(s$x, s$g)$p.value,
               limma_fit(s$x, s$g)$p.value[, 2], limma_fit(s$x, s$g, trend = TRUE)$p.value[, 2])
    unlist(lapply(ps, function(p) score(p, s$truth)[c("td", "fdp")]))
  }, numeric(12)))
  m <- colMeans(v)
  tab1c <- rbind(tab1c, data.frame(data = rp[[1]],
    `quillbrook welch` = paste0(fmt(m[1]), " (", fmt(m[2], 3), ")"),
    `lm, one group` = paste0(fmt(m[3]), " (", fmt(m[4], 3), ")"),
    `ratio by marginal ML` = paste0(fmt(m[5]), " (", fmt(m[6], 3), ")"),
    `welch, trend prototype` = paste0(fmt(m[7]), " (", fmt(m[8], 3), ")"),
    limma = paste0(fmt(m[9]), " (", fmt(m[10], 3), ")"),
    `limma trend` = paste0(fmt(m[11]), " (", fmt(m[12], 3), ")"), check.names = FALSE))
}
say("Real splits with planted effects, true discoveries (FDP) at BH 5%, ", reps, " splits each:")
say("")
table_md(tab1c)

# The trend prototype's calibration on real null splits.
tab4 <- NULL
nulls4 <- list(list("golub 3v3 null", "golub", c(3, 3)), list("golub 2v2 null", "golub", c(2, 2)),
               list("chiaretti 3v3 null", "chiaretti", c(3, 3)))
for (i in seq_along(nulls4)) {
  nc <- nulls4[[i]]
  v <- t(vapply(seq_len(reps), function(r) {
    set.seed(6500L + 100L * i + r)
    s <- real_split(d[[nc[[2]]]], nc[[3]])
    ps <- list(resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE)$p.value,
               welch_trend(s$x, s$g)$p.value,
               limma_fit(s$x, s$g)$p.value[, 2], limma_fit(s$x, s$g, trend = TRUE)$p.value[, 2])
    unlist(lapply(ps, function(p) score(p, s$truth)[c("p05", "p001", "bh")]))
  }, numeric(12)))
  m <- colMeans(v)
  cell <- function(k) paste0(fmt(100 * m[k], 2), " / ", fmt(100 * m[k + 1], 3), " (", fmt(m[k + 2]), ")")
  tab4 <- rbind(tab4, data.frame(data = nc[[1]], `quillbrook welch` = cell(1),
                                 `welch, trend prototype` = cell(4), limma = cell(7),
                                 `limma trend` = cell(10), check.names = FALSE))
}
say("Real null splits, % p < 0.05 / % p < 0.001 (mean BH 5% discoveries), ", reps, " splits each:")
say("")
table_md(tab4)

## part 2
nsplit <- max(10L, reps * 2L)
cases <- list(list("golub", c(2, 2)), list("golub", c(3, 3)), list("golub", c(6, 6)),
              list("chiaretti", c(2, 2)), list("chiaretti", c(3, 3)), list("chiaretti", c(6, 6)))
tab2 <- NULL
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  vals <- t(vapply(seq_len(nsplit), function(r) {
    set.seed(7000L + 100L * i + r)
    s <- real_split(d[[cs[[1]]]], cs[[2]])
    ratio_all(s$x, s$g)
  }, numeric(10)))
  row <- c(paste(cs[[1]], paste(cs[[2]], collapse = "v")),
           apply(vals[, 1:8], 2, function(v) paste(fmt(stats::quantile(v, c(0.1, 0.5, 0.9)), 2), collapse = " / ")),
           fmt(100 * mean(vals[, "z_p"] < 0.05), 0), fmt(100 * mean(vals[, "lr_p"] < 0.05), 0))
  tab2 <- rbind(tab2, row)
}
nunequal <- max(5L, reps %/% 2L)
vals <- t(vapply(seq_len(nunequal), function(r) {
  set.seed(8000L + r)
  s <- sim_null(c(3, 9), c(3, 1))
  ratio_all(s$x, s$g)
}, numeric(10)))
tab2 <- rbind(tab2, c("normal 3v9, SD x3 in the 3 (ratio 9)",
                      apply(vals[, 1:8], 2, function(v) paste(fmt(stats::quantile(v, c(0.1, 0.5, 0.9)), 2), collapse = " / ")),
                      fmt(100 * mean(vals[, "z_p"] < 0.05), 0), fmt(100 * mean(vals[, "lr_p"] < 0.05), 0)))
tab2 <- as.data.frame(tab2)
names(tab2) <- c("data", ratio_methods, "% z test p<0.05", "% LR test p<0.05")
# the wrong fallback's cost: a single group on the 3v9 data
set.seed(8100L)
s <- sim_null(c(3, 9), c(3, 1))
one <- lm_one(s$x, s$g)$p.value
say("**2. The variance ratio var(group 1) / var(group 2)** (10th / 50th / 90th percentile; ",
    nsplit, " null splits per real row, ", nunequal, " data sets of 5,000 features for 3v9):")
say("")
tab2t <- as.data.frame(t(tab2[, -1]))
names(tab2t) <- tab2$data
tab2t <- cbind(estimate = rownames(tab2t), tab2t)
rownames(tab2t) <- NULL
table_md(tab2t)
# the prototypes on the same kind of data: still safe?
safe <- t(vapply(1:3, function(r) {
  set.seed(8200L + r)
  s <- sim_null(c(3, 9), c(3, 1))
  a <- lm_fixed_ratio(s$x, s$g, ratio_marginal(class_ss(s$x, s$g), c(2, 8))[["ratio"]])$p.value
  b <- welch_trend(s$x, s$g)$p.value
  c(mean(a < 0.05), mean(a < 0.01), mean(b < 0.05), mean(b < 0.01))
}, numeric(4)))
safe <- 100 * colMeans(safe)
say("One variance group on a 3v9 (SD x3 in the 3) data set: p < 0.05 for ",
    fmt(100 * mean(one < 0.05), 1), "%, p < 0.01 for ", fmt(100 * mean(one < 0.01), 1),
    "%. On 3 such data sets, the marginal-ML ratio: ", fmt(safe[1], 1), "% / ", fmt(safe[2], 1),
    "%; the trend prototype: ", fmt(safe[3], 1), "% / ", fmt(safe[4], 1), "%.")
say("")

## part 3
ntail <- max(3L, reps %/% 4L)
tail_cases <- list(
  list("proteomics-like 2v2", function() { s <- prot_sim(c(2, 2), spiked = 0); s }),
  list("proteomics-like 3v3", function() { s <- prot_sim(c(3, 3), spiked = 0); s }),
  list("golub 3v3", function() real_split(d$golub, c(3, 3))),
  list("chiaretti 3v3", function() real_split(d$chiaretti, c(3, 3))))
tab3 <- NULL
for (i in seq_along(tail_cases)) {
  tc <- tail_cases[[i]]
  v <- t(vapply(seq_len(ntail), function(r) {
    set.seed(9000L + 100L * i + r)
    s <- tc[[2]]()
    n <- length(s$g)
    w <- tail_row(resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE), n)
    o <- tail_row(lm_one(s$x, s$g), n)
    c(w, o, stats::quantile(abs(limma_fit(s$x, s$g)$t[, 2]), 0.999))
  }, numeric(7)))
  m <- colMeans(v)
  tab3 <- rbind(tab3, data.frame(data = tc[[1]],
    `welch: d0` = fmt(m[3], 2), `welch: null 99.9%` = fmt(m[1], 2), `welch: t ref` = fmt(m[2], 2),
    `welch: ratio` = fmt(m[1] / m[2], 3),
    `one group: d0` = fmt(m[6], 2), `one group: null 99.9%` = fmt(m[4], 2),
    `one group: t ref` = fmt(m[5], 2), `one group: ratio` = fmt(m[4] / m[5], 3),
    check.names = FALSE, row.names = NULL))
}
say("**3. The far tail**: 99.9% quantile of |t*| in the kept null sample (1e5 statistics) against ",
    "qt(0.9995, d0 + n - 2), mean over ", ntail, " null data sets each:")
say("")
table_md(tab3)

elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
header <- paste0("Run of ", format(Sys.Date()), ": R ", getRversion(), ", limma ", utils::packageVersion("limma"),
                 ", samr ", utils::packageVersion("samr"), ", quillbrook ", utils::packageVersion("quillbrook"),
                 ", ", reps, " data sets per part-1 design, ", fmt(elapsed, 1), " minutes.")
cat(header, "\n")

source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "power results", c(header, "", out))
