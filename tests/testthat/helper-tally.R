# The native tally's oracles and its calls for the classical kind.

# The tally of materialised null statistics `null` (replicate after
# replicate, in draw order) against the sorted observed extremeness values
# `obs`, in plain R: counts by findInterval(), the first `keep` values, the
# `top` largest extremeness values; NaN statistics are not counted.
tally_null <- function(null, obs, extreme, keep = 100000L, top = 0L) {
  null <- null[!is.na(null)]
  e <- extreme(null)
  list(counts = as.double(tabulate(findInterval(e, obs) + 1L, nbins = length(obs) + 1L)),
       m = as.double(length(null)), keep = utils::head(null, keep),
       top = utils::head(sort(e, decreasing = TRUE), top))
}

# The native tally's statistic codes, and the extremeness of each one's
# values: |t| for a t, the F itself.
stat_code <- c(lm_t = 0L, lm_f = 1L, class_t = 2L, anova_f = 3L, moderated_f = 4L)
extremeness <- function(code) if (code %in% stat_code[c("lm_t", "class_t")]) abs else identity

# The arguments of a classical ("classes") null; `...` overrides any.
nt_args <- function(pool, rows, labels, scale, ..., offsets = NULL) {
  k <- max(labels) + 1L
  if (is.null(offsets)) offsets <- rep(c(0, length(pool)), k)
  a <- list(pool = pool, offsets = offsets, rows = rows, labels = as.integer(labels), k = k,
            scale = scale, statistic = stat_code[["class_t"]], obs = numeric(0),
            nsim = 1L, keep = 0L, use_lattice = 0L, cmrg_grid = 0L, top = 0L)
  utils::modifyList(a, list(...))
}

nt_call <- function(a) {
  .Call(nt_tally, list(statistic = a$statistic, labels = a$labels, k = a$k),
        list(null = "classes", pool = a$pool, offsets = a$offsets, rows = a$rows,
             scale = a$scale, top = a$top),
        a$obs, a$nsim, a$keep, a$use_lattice, a$cmrg_grid)
}
