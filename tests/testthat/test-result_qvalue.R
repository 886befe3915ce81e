# pi0 and q-values by Storey's method, against qvalue when installed.

test_that("pi0 and q-values follow Storey's method, through qvalue when installed", {
  # wide enough that the table's columns print on one line
  withr::local_options(width = 150)
  res <- welch_fixture(nsim = 20)
  p <- res$p.value[!is.na(res$p.value)]
  # Storey's estimate at lambda = 0.5, and q = pi0 times the BH step-up
  lambda <- quillbrook:::estimate_pi0(res$p.value, use_qvalue = FALSE)
  expect_identical(lambda, list(pi0 = min(1, mean(p > 0.5) / 0.5), method = "lambda"))
  q <- quillbrook:::q_values(res$p.value, lambda, use_qvalue = FALSE)
  expect_identical(q$method, "storey")
  expect_identical(is.na(q$q), is.na(res$p.value))
  expect_equal(q$q[!is.na(q$q)], lambda$pi0 * p.adjust(p, "BH"))
  # with no p-value above 0.5 the estimate is 0; q-values fall back to BH
  small <- c(rep(c(0.01, 0.2, 0.4), 7), NA)
  zero <- quillbrook:::estimate_pi0(small, use_qvalue = FALSE)
  expect_identical(zero$pi0, 0)
  expect_identical(quillbrook:::q_values(small, zero, FALSE),
                   list(q = p.adjust(small, "BH"), method = "bh"))
  expect_identical(quillbrook:::estimate_pi0(c(NA, NA))$method, "none")
  # too few features for an estimate, with or without qvalue: NA, and the
  # q-values are the BH adjusted p-values
  for (use in c(FALSE, has_qvalue <- requireNamespace("qvalue", quietly = TRUE))) {
    few <- quillbrook:::estimate_pi0(c(0.9, 0.01, NA, 0.7), use_qvalue = use)
    expect_identical(few, list(pi0 = NA_real_, method = "few", n = 3L))
    expect_identical(quillbrook:::q_values(c(0.9, 0.01, NA, 0.7), few, use),
                     list(q = p.adjust(c(0.9, 0.01, NA, 0.7), "BH"), method = "bh_few"))
  }
  expect_identical(quillbrook:::estimate_pi0(runif(20), use_qvalue = FALSE)$method, "lambda")
  set.seed(5)
  one <- resample_welch(fixture()[1, , drop = FALSE], rep(c("case", "ctrl"), each = 4), nsim = 50,
                        progress = FALSE)
  s <- summary(one, qvalues = TRUE)
  expect_identical(s$pi0, NA_real_)
  expect_snapshot(cat(grep("pi0|q.value:", capture.output(print(s)), value = TRUE), sep = "\n"))

  skip_if_not_installed("qvalue")
  expect_equal(q$q[!is.na(q$q)], qvalue::qvalue(p, pi0 = lambda$pi0)$qvalues)
  s <- summary(res, n = 5, qvalues = TRUE)
  expect_identical(s$pi0_method, "qvalue")
  expect_equal(s$pi0, qvalue::pi0est(p)$pi0)
  expect_identical(s$qvalue_method, "qvalue")
  expect_equal(s$top$q.value,
               qvalue::qvalue(res$p.value)$qvalues[match(rownames(s$top), rownames(res))])
  out <- capture.output(print(s))
  expect_true(any(grepl(sprintf("(pi0): %.3f", s$pi0), out, fixed = TRUE)))
  expect_true(any(grepl("qvalue::pi0est()", out, fixed = TRUE)))
  expect_true(any(grepl("by qvalue::qvalue()", out, fixed = TRUE)))
  expect_true(any(grepl("q.value", out[grep("t +sp", out)], fixed = TRUE)))
  # the print names the method that was used
  s$pi0_method <- "lambda"
  s$qvalue_method <- "storey"
  out <- capture.output(print(s))
  expect_true(any(grepl("Storey's estimate at lambda = 0.5", out, fixed = TRUE)))
  expect_true(any(grepl("pi0 times the Benjamini-Hochberg step-up", out, fixed = TRUE)))
})
