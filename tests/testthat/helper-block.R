# Data with correlated samples, shared by the tests of blocks as given,
# of the fit with them and of the group setups.

# Technical replicates (2 or 3) of 8 subjects, 4 per group, with a subject
# effect of SD `sd_subject` and 30 features up in group b.
block_data <- function(rows = 600, seed = 1, sd_subject = 0.8) {
  set.seed(seed)
  reps <- c(2, 3, 2, 3, 3, 2, 2, 3)
  subject <- rep(sprintf("s%d", 1:8), reps)
  samples <- data.frame(subject = subject, group = rep(rep(c("a", "b"), each = 4), reps),
                        dose = round(runif(sum(reps), 0, 2), 2),
                        row.names = sprintf("c%02d", seq_along(subject)))
  s <- sqrt(4 / rchisq(rows, 4))
  x <- (matrix(rnorm(rows * nrow(samples)), rows) +
          matrix(rnorm(rows * 8, sd = sd_subject), rows)[, match(subject, unique(subject))]) * s + 6
  x[1:30, samples$group == "b"] <- x[1:30, samples$group == "b"] + 1.5
  dimnames(x) <- list(sprintf("f%03d", seq_len(rows)), rownames(samples))
  list(x = x, samples = samples)
}
