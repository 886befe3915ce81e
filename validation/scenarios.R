# The data sets of the validation: random splits of one real subtype (no
# effect, or 5% of features shifted), and simulated nulls. Each generator
# returns list(x, g, truth) with truth a logical vector of shifted features
# (all FALSE for a null). miss_low() removes values preferentially at low
# intensity, as proteomics data lose them.

# About 3e5 pooled null statistics per data set: enough for the shares at
# p < 0.01 and for BH at these numbers of features (smallest p-value about
# 3e-6), and it keeps each script's run within minutes.
target_m <- 3e5
nsim_for <- function(x) as.integer(ceiling(target_m / nrow(x)))

real_subtypes <- function() {
  e <- new.env()
  utils::data("golub", package = "quillbrook", envir = e)
  utils::data("chiaretti", package = "quillbrook", envir = e)
  list(golub = e$golub[, e$golub_class == "ALL"],
       chiaretti = e$chiaretti[, e$chiaretti_class == "NEG"])
}

# The B-lineage samples of golub's ALL: the T-lineage ones (the T-cell
# receptor's CD3D probe X03934_at above 1.5 on the data's log scale, 9 of
# 27) differ from them in thousands of features, so a split that puts them
# mostly on one side is far from null.
b_lineage <- function(all) all[, all["X03934_at", ] <= 1.5]

# A random split of the columns of x into classes of the given sizes;
# with `shift` = c(lo, hi), 5% of the features of the last class are moved
# by a uniform lo..hi times the feature's own SD over all of x, random sign.
real_split <- function(x, sizes, shift = NULL, frac = 0.05) {
  cols <- sample.int(ncol(x), sum(sizes))
  y <- x[, cols, drop = FALSE]
  g <- rep(seq_along(sizes), sizes)
  truth <- rep(FALSE, nrow(x))
  if (!is.null(shift)) {
    hit <- sample.int(nrow(x), round(frac * nrow(x)))
    d <- stats::runif(length(hit), shift[1], shift[2]) *
      sample(c(-1, 1), length(hit), replace = TRUE) * apply(x[hit, ], 1, stats::sd)
    last <- g == length(sizes)
    y[hit, last] <- y[hit, last] + d
    truth[hit] <- TRUE
  }
  list(x = y, g = g, truth = truth)
}

# Simulated nulls of `rows` features: class sizes, SD multiplier per class,
# the error law, and feature scales (lognormal with sdlog `scale_sd`).
sim_null <- function(sizes, sd = rep(1, length(sizes)), law = c("normal", "t3"),
                     scale_sd = 0, rows = 5000) {
  law <- match.arg(law)
  g <- rep(seq_along(sizes), sizes)
  e <- switch(law, normal = stats::rnorm(rows * length(g)),
              t3 = stats::rt(rows * length(g), 3))
  x <- matrix(e, rows) * rep(sd[g], each = rows) * exp(stats::rnorm(rows, sd = scale_sd))
  list(x = x, g = g, truth = rep(FALSE, rows))
}

# The summary of one method on one data set.
score <- function(p, truth, called = NULL) {
  ok <- !is.na(p)
  adj <- stats::p.adjust(p[ok], "BH")
  disc <- adj <= 0.05
  out <- c(p05 = mean(p[ok] < 0.05), p01 = mean(p[ok] < 0.01), p001 = mean(p[ok] < 0.001),
           bh = sum(disc), td = sum(disc & truth[ok]),
           fdp = if (any(disc)) mean(!truth[ok][disc]) else 0)
  out[["any"]] <- NA
  if (!is.null(called)) {
    count <- attr(called, "count")
    out[["bh"]] <- if (is.null(count)) length(called) else count
    if (!is.null(count) && !any(truth)) called <- rep(1L, count)   # all calls false
    out[["td"]] <- if (is.null(count) || !any(truth)) sum(truth[called]) else NA
    out[["fdp"]] <- if (!is.null(count) && any(truth)) NA else if (length(called)) mean(!truth[called]) else 0
  }
  out[["any"]] <- as.numeric(out[["bh"]] > 0)
  out
}

# Low-intensity missingness: a value is missing with probability
# plogis(a + 10 (0.5 - r)), r its rank among all values of the data set
# (0-1), `a` chosen so that `rate` of the values are missing on average.
# The lowest values go missing with probability 0.86 (20%) or 0.98 (40%),
# the highest almost never: a soft detection limit, as in proteomics,
# where low-abundance features lose most of their values.
miss_low <- function(x, rate) {
  r <- (rank(x, ties.method = "random") - 0.5) / length(x)
  lin <- 10 * (0.5 - r)
  a <- stats::uniroot(function(a) mean(stats::plogis(a + lin)) - rate, c(-20, 20))$root
  x[stats::runif(length(x)) < stats::plogis(a + lin)] <- NA
  x
}
