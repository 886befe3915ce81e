# Normal data for the gene-set tests: m features, two groups of n / 2,
# `shift` added to the second group of the given rows; row names g1, g2...
sets_data <- function(m = 600L, n = 10L, shifts = list(), seed = 1L) {
  set.seed(seed)
  x <- matrix(rnorm(m * n), m, dimnames = list(sprintf("g%d", seq_len(m)), NULL))
  grp <- factor(rep(c("A", "B"), each = n / 2))
  for (s in shifts) x[s$rows, grp == "B"] <- x[s$rows, grp == "B"] + s$by
  list(x = x, grp = grp, design = stats::model.matrix(~grp))
}
