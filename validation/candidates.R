# The candidate recipes side by side with limma, on the same data sets
# (fixed seeds): the measurements behind the choice in README.md.
#
#   R_LIBS=<library with quillbrook> Rscript validation/candidates.R [splits] [candidates] [data sets]
#
# candidates and data sets are comma-separated names from the lists below.

args <- commandArgs(TRUE)
nsplit <- if (length(args) >= 1) as.integer(args[[1]]) else 8L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
for (f in c("proto.R", "peers.R", "scenarios.R")) source(file.path(here, f))
d <- real_subtypes()

# Normal data whose feature variances follow limma's model (scaled inverse
# chi-square prior with d0 degrees of freedom); 5% of features shifted.
hier <- function(sizes, d0 = 4, shift = NULL, rows = 3000) {
  g <- rep(seq_along(sizes), sizes)
  s2 <- d0 / stats::rchisq(rows, d0)
  x <- matrix(stats::rnorm(rows * length(g)), rows) * sqrt(s2)
  truth <- rep(FALSE, rows)
  if (!is.null(shift)) {
    hit <- seq_len(rows / 20)
    last <- g == length(sizes)
    x[hit, last] <- x[hit, last] + stats::runif(length(hit), shift[1], shift[2]) *
      sample(c(-1, 1), length(hit), replace = TRUE) * sqrt(s2[hit])
    truth[hit] <- TRUE
  }
  list(x = x, g = g, truth = truth)
}

cands <- list(
  plain  = list(pools = "shared", scale = "sp",   priors = "none",   stat = "welch"),
  proto  = list(pools = "class",  scale = "mod",  priors = "class",  stat = "welch"),
  modWs  = list(pools = "shared", scale = "mod",  priors = "class",  stat = "welch"),
  modP   = list(pools = "shared", scale = "mod",  priors = "pooled", stat = "pooled"),
  postWs = list(pools = "shared", scale = "post", priors = "class",  stat = "welch"),
  postWc = list(pools = "class",  scale = "post", priors = "class",  stat = "welch"),
  postP  = list(pools = "shared", scale = "post", priors = "pooled", stat = "pooled"),
  postPc = list(pools = "shared", scale = "postc", priors = "pooled", stat = "pooled"),
  # references outside the kernel's knobs: Gaussian draws instead of residuals
  normWs = list(pools = "normal", scale = "post", priors = "class",  stat = "welch"),
  normWp = list(pools = "normal", scale = "post", priors = "pooled", stat = "welch"),
  normP  = list(pools = "normal", scale = "post", priors = "pooled", stat = "pooled"))
scen <- list(
  g33 = function() real_split(d$golub, c(3, 3)),
  c33 = function() real_split(d$chiaretti, c(3, 3)),
  gP33 = function() real_split(d$golub, c(3, 3), c(2, 4)),
  gP66 = function() real_split(d$golub, c(6, 6), c(1, 2)),
  cP33 = function() real_split(d$chiaretti, c(3, 3), c(2, 4)),
  cP66 = function() real_split(d$chiaretti, c(6, 6), c(1, 2)),
  hP33 = function() hier(c(3, 3), shift = c(2, 4)),
  n33 = function() sim_null(c(3, 3)),
  u39 = function() sim_null(c(3, 9), c(3, 1)),
  o339 = function() sim_null(c(3, 3, 9), c(3, 1, 1)),
  c333 = function() real_split(d$chiaretti, c(3, 3, 3)))
if (length(args) >= 2 && nzchar(args[[2]])) cands <- cands[strsplit(args[[2]], ",")[[1]]]
if (length(args) >= 3) scen <- scen[strsplit(args[[3]], ",")[[1]]]

for (nm in names(scen)) {
  res <- list()
  for (r in seq_len(nsplit)) {
    set.seed(1000 * r + sum(utf8ToInt(nm)))
    s <- scen[[nm]]()
    res$limma <- rbind(res$limma, score(limma_p(s$x, s$g), s$truth))
    for (cn in names(cands)) {
      set.seed(r)
      p <- do.call(proto_test, c(list(s$x, s$g, target_m = 2e5), cands[[cn]]))$p
      res[[cn]] <- rbind(res[[cn]], score(p, s$truth))
    }
  }
  tab <- t(sapply(res, colMeans))
  tab[, c("p05", "p01", "p001")] <- 100 * tab[, c("p05", "p01", "p001")]
  cat("==", nm, "(% p<0.05, % p<0.01, % p<0.001, BH 5% discoveries, true ones, FDP)\n")
  print(round(tab, 3))
}
