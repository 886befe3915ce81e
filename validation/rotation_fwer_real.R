# Family-wise error of the rotation null on real null splits, whose
# features keep their real correlation and error laws: the ALL data's
# B-cell samples without a molecular abnormality (NEG, 42 arrays, all
# 12,625 probe sets) split at random into two groups of k, either
# freely or with the same number of women in both groups (as in NEG, a
# share 12/41, rounded): a split unbalanced by sex is not null, its
# sex-linked genes differ (and are found by every method); and a batch
# design, k NEG and k BCR/ABL arrays a group, ~ batch + group (the
# molecular class as the batch). The share of splits with any adjusted
# p <= 0.05 for the rotation null's p.fwer (plain-R reference, moderated
# t, 1000 rotations), Holm on limma's p-values and multtest::mt.maxT
# (Welch t, B = 1000; within batches it cannot permute, so it is left
# out of the batch rows).
#
#   R_LIBS=<library with quillbrook> Rscript validation/rotation_fwer_real.R [splits] [rotations] [cores]

args <- commandArgs(TRUE)
splits <- if (length(args)) as.integer(args[[1]]) else 200L
nsim <- if (length(args) > 1L) as.integer(args[[2]]) else 1000L
cores <- if (length(args) > 2L) as.integer(args[[3]]) else 10L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
  library(multtest)
  library(ALL)
})
ns <- asNamespace("quillbrook")
data(ALL)
bcell <- substr(ALL$BT, 1L, 1L) == "B"
neg <- which(bcell & ALL$mol.biol == "NEG" & !is.na(ALL$sex))
bcr <- which(bcell & ALL$mol.biol == "BCR/ABL" & !is.na(ALL$sex))
sex <- as.character(ALL$sex)

# 2k arrays of `pool`, the first k one group; with `matched` both groups
# hold the same number of women.
draw <- function(pool, k, matched) {
  if (!matched) return(sample(pool, 2L * k))
  f <- round(k * 12 / 41)
  w <- sample(pool[sex[pool] == "F"], 2L * f)
  m <- sample(pool[sex[pool] == "M"], 2L * (k - f))
  c(w[seq_len(f)], m[seq_len(k - f)], w[-seq_len(f)], m[-seq_len(k - f)])
}
expr <- Biobase::exprs(ALL)

one_split <- function(k, batch, matched, seed) {
  set.seed(seed)
  if (batch) {
    cols <- c(draw(neg, k, matched), draw(bcr, k, matched))
    b <- rep(0:1, each = 2L * k)
    g <- rep(rep(0:1, each = k), 2L)
    X <- cbind(1, b, g)
  } else {
    cols <- draw(neg, k, matched)
    g <- rep(0:1, each = k)
    X <- cbind(1, g)
  }
  x <- expr[, cols]
  C <- diag(ncol(X))[, ncol(X)]
  co <- ns$rotation_coordinates(x, X, C)
  prior <- ns$rotation_prior(co)
  ref <- ns$tail_reference("t", nrow(X) - ncol(X) + min(prior$df, 1e6))
  set.seed(seed + 1e6)
  r <- ns$rotation_null_reference(co, prior, nsim)
  p <- (r$counts + 1) / (r$m + 1)
  fwer <- ns$fwer_p_values(r$maxt, nsim, r$order, r$maxima, r$extremeness, ref, p_values = p)$p
  eb <- eBayes(lmFit(x, X))
  maxt <- if (batch) NA else {
    utils::capture.output(mt <- mt.maxT(x, g, test = "t", B = 1000))
    min(mt$adjp) <= 0.05
  }
  c(rotation = min(fwer) <= 0.05, holm = min(p.adjust(eb$p.value[, ncol(X)], "holm")) <= 0.05,
    maxT = maxt, bh = sum(p.adjust(p, "BH") <= 0.05))
}

rows <- list()
cases <- expand.grid(k = c(3L, 5L, 10L), batch = FALSE, matched = c(FALSE, TRUE))
cases <- rbind(cases, data.frame(k = 3L, batch = TRUE, matched = c(FALSE, TRUE)))
for (j in seq_len(nrow(cases))) {
  case <- cases[j, ]
  t0 <- proc.time()[[3]]
  out <- do.call(rbind, parallel::mclapply(seq_len(splits), function(i) {
    one_split(case$k, case$batch, case$matched, 100L * case$k + 7L * case$batch + 1e4 * i)
  }, mc.cores = cores))
  rows[[length(rows) + 1L]] <- data.frame(
    design = if (case$batch) sprintf("%d+%d vs %d+%d, batch", case$k, case$k, case$k, case$k)
             else sprintf("%d vs %d", case$k, case$k),
    sex = if (case$matched) "matched" else "free",
    splits = splits, `rotation p.fwer` = mean(out[, "rotation"]),
    `Holm (limma)` = mean(out[, "holm"]), `mt.maxT B=1000` = mean(out[, "maxT"]),
    `2 SE` = 2 * sqrt(0.05 * 0.95 / splits), `sets BH > 0` = mean(out[, "bh"] > 0),
    seconds = round(proc.time()[[3]] - t0), check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
