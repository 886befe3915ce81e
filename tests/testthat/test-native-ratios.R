# The sums behind the variance ratios' marginal likelihood, against the same
# sums written out in R.

test_that("nt_ratio_sums gives the sums over features of each term", {
  set.seed(11)
  cases <- list(
    two = list(G = 2, d0 = 4, cc = 1.5),
    three_no_prior_df = list(G = 3, d0 = 0, cc = 0.2),
    one = list(G = 1, d0 = 1e4, cc = 3)
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    n <- 50
    ss <- matrix(rchisq(n * cs$G, 3), n, cs$G)
    ss[1, 1] <- 0
    total <- sample(2:6, n, replace = TRUE)
    e <- exp(rnorm(cs$G))
    got <- .Call(quillbrook:::nt_ratio_sums, ss, as.numeric(total), e, cs$cc, cs$d0)
    S <- as.vector(ss %*% e)
    q <- cs$cc + S
    w <- (cs$d0 + total) / q
    want <- list(wlogq = sum((cs$d0 + total) * log(q)), logq = sum(log(q)), w = sum(w),
                 ss_w = colSums(ss * w), inv_q = sum(1 / q), ss_inv_q = colSums(ss / q),
                 w2_s = sum(w * S / q), ss_w2 = colSums(ss * w / q),
                 ss_ss_w2 = crossprod(ss, ss * w / q))
    expect_named(got, names(want))
    for (k in names(want)) {
      expect_equal(got[[k]], want[[k]], tolerance = 1e-12, label = paste(name, k))
    }
  }
})

test_that("nt_ratio_sums refuses arguments that do not fit together", {
  ss <- matrix(1, 4, 2)
  cases <- list(
    list(args = list(ss, c(1, 1, 1), c(1, 1), 1, 1), msg = "total must have one entry per row"),
    list(args = list(ss, rep(1, 4), 1, 1, 1), msg = "scale must have one entry per column"),
    list(args = list(ss, rep(1, 4), c(1, 1), 0, 1), msg = "cc must be positive"),
    list(args = list(ss, rep(1, 4), c(1, 1), 1, -1), msg = "d0 non-negative"),
    list(args = list(ss, rep(1, 4), c(1, 1), 1, Inf), msg = "both finite"),
    list(args = list(matrix(1, 4, 0), rep(1, 4), numeric(), 1, 1), msg = "at least one column")
  )
  for (cs in cases) {
    expect_error(do.call(.Call, c(list(quillbrook:::nt_ratio_sums), cs$args)),
                 paste0("^nt_ratio_sums: .*", cs$msg))
  }
})
