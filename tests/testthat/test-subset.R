# A result under [ and subset(): the rows and columns base R gives the same
# data frame, still printed as a report.

test_that("rows and columns of a result are what the same data frame gives", {
  # wide enough that the table's columns print on one line
  withr::local_options(width = 150)
  res <- welch_fixture()
  plain <- as_plain(res)
  cases <- list(
    quote(head(X)), quote(tail(X, 3)), quote(X[c(9, 2, 7), ]),
    quote(X[c("gene010", "gene001"), ]), quote(X[-1, ]),
    quote(X[, c("p.value", "t")]), quote(X[, -1]), quote(X["t"]), quote(X[2]),
    quote(X[X$p.adjusted < 0.05, ]), quote(X[order(X$p.value), ]),
    quote(X[1:3, "t", drop = FALSE]), quote(X[, "t"]), quote(X[3, "diff"]),
    quote(subset(X, t > 2, c(t, p.value)))
  )
  for (case in cases) {
    got <- eval(do.call(substitute, list(case, list(X = quote(res)))))
    want <- eval(do.call(substitute, list(case, list(X = quote(plain)))))
    expect_identical(got, want, label = deparse(case))
  }
  # rows with NA are shown, in the order asked for
  sub <- res[c(7, 3, 1), ]
  expect_identical(capture.output(print(sub)), capture.output(print(as_plain(res)[c(7, 3, 1), ])))
  expect_identical(sub("\\s.*", "", capture.output(print(sub))[-1]),
                   c("gene007", "gene003", "gene001"))
  expect_output(print(res[, c("p.value", "t")]), "p.value")
  # the whole result stays a report
  expect_identical(res[], res)
  expect_identical(res[, ], res)
})
