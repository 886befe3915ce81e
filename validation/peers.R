# The peers, each returning p-values in feature order (samr: also its own
# discoveries at a median FDR of 5%, as attribute "called").

limma_p <- function(x, g) {
  g <- factor(g)
  fit <- limma::eBayes(limma::lmFit(x, stats::model.matrix(~g)))
  if (nlevels(g) == 2L) return(unname(fit$p.value[, 2]))
  limma::topTable(fit, coef = 2:nlevels(g), number = Inf, sort.by = "none")$P.Value
}

# Per-feature Welch t test (k = 2) or Welch's one-way test (k > 2), as
# t.test() / oneway.test(var.equal = FALSE) compute them.
welch_p <- function(x, g) {
  g <- factor(g)
  gi <- as.integer(g)
  k <- nlevels(g)
  n <- tabulate(gi, k)
  m <- sapply(seq_len(k), function(c) rowMeans(x[, gi == c, drop = FALSE]))
  v <- sapply(seq_len(k), function(c) rowSums((x[, gi == c, drop = FALSE] - m[, c])^2) / (n[c] - 1))
  if (k == 2L) {
    se2 <- v[, 1] / n[1] + v[, 2] / n[2]
    df <- se2^2 / ((v[, 1] / n[1])^2 / (n[1] - 1) + (v[, 2] / n[2])^2 / (n[2] - 1))
    return(2 * stats::pt(-abs((m[, 1] - m[, 2]) / sqrt(se2)), df))
  }
  w <- sweep(1 / v, 2, n, `*`)
  sw <- rowSums(w)
  mw <- rowSums(w * m) / sw
  tmp <- rowSums(sweep((1 - w / sw)^2, 2, n - 1, `/`)) / (k^2 - 1)
  stat <- rowSums(w * (m - mw)^2) / ((k - 1) * (1 + 2 * (k - 2) * tmp))
  stats::pf(stat, k - 1, 1 / (3 * tmp), lower.tail = FALSE)
}

# samr with few permutations; p-values from its permutation null and the
# features it calls at the largest list with a median FDR of at most 5%.
samr_p <- function(x, g, nperms = 100, seed = 1L) {
  g <- factor(g)
  type <- if (nlevels(g) == 2L) "Two class unpaired" else "Multiclass"
  data <- list(x = x, y = as.integer(g), geneid = as.character(seq_len(nrow(x))),
               genenames = as.character(seq_len(nrow(x))), logged2 = TRUE)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  # samr stops on some splits (an empty permutation column); such a split
  # is left out of samr's means, and counted
  fit <- tryCatch({
    utils::capture.output(suppressWarnings(suppressMessages({
      obj <- samr::samr(data, resp.type = type, nperms = nperms, random.seed = seed)
      tab <- samr::samr.compute.delta.table(obj)
    })))
    TRUE
  }, error = function(e) FALSE)
  if (!fit) return(structure(rep(NA_real_, nrow(x)), failed = TRUE))
  p <- samr::samr.pvalues.from.perms(obj$tt, obj$ttstar)
  ok <- which(!is.na(tab[, "median FDR"]) & tab[, "median FDR"] <= 0.05)
  called <- integer()
  if (length(ok)) {
    best <- ok[which.max(tab[ok, "# called"])]
    # its table of called features fails for some multiclass fits; the
    # count alone is enough where nothing is truly different
    called <- tryCatch({
      utils::capture.output(sig <- samr::samr.compute.siggenes.table(obj, tab[best, "delta"], data, tab))
      as.integer(c(sig$genes.up[, "Gene ID"], sig$genes.lo[, "Gene ID"]))
    }, error = function(e) structure(integer(), count = tab[best, "# called"]))
  }
  structure(unname(p), called = called)
}
