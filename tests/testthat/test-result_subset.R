# A result under [, subset() and dplyr: the rows and columns base R gives
# the same data frame; rows keep the run's record, and the methods that
# describe a whole run tell them from it.

test_that("rows and columns of a result are what the same data frame gives", {
  # wide enough that the table's columns print on one line
  withr::local_options(width = 150)
  res <- welch_fixture()
  plain <- as_plain(res)
  rows <- list(
    quote(head(X)), quote(tail(X, 3)), quote(X[c(9, 2, 7), ]),
    quote(X[c("gene010", "gene001"), ]), quote(X[-1, ]),
    quote(X[X$p.adjusted < 0.05, ]), quote(X[order(X$p.value), ]),
    quote(X[1:3, "t", drop = FALSE]), quote(subset(X, t > 2, c(t, p.value))))
  columns <- list(quote(X[, c("p.value", "t")]), quote(X[, -1]), quote(X["t"]), quote(X[2]),
                  quote(X[, "t"]), quote(X[3, "diff"]))
  eval_on <- function(case, what) eval(do.call(substitute, list(case, list(X = what))))
  for (case in rows) {
    got <- eval_on(case, quote(res))
    expect_identical(as_plain(got), eval_on(case, quote(plain)), label = deparse(case))
    expect_s3_class(got, "quillbrook_test")
    expect_identical(attr(got, "resample"), attr(res, "resample"), label = deparse(case))
  }
  for (case in columns) {
    expect_identical(eval_on(case, quote(res)), eval_on(case, quote(plain)), label = deparse(case))
  }
  expect_identical(as.data.frame(res), plain)
  # rows are printed in the order asked for, under a line naming their run
  sub <- res[c(7, 3, 1), ]
  out <- capture.output(print(sub))
  expect_match(out[1], "^3 of the 300 features of a run: Welch t tests")
  expect_identical(out[-1], capture.output(print(plain[c(7, 3, 1), ])))
  expect_identical(sub("\\s.*", "", out[-(1:2)]), c("gene007", "gene003", "gene001"))
  # n as for the report (print.data.frame() would take it for na.print)
  out <- capture.output(print(subset(res, p.value < 0.5), n = 2))
  expect_length(out, 5L)
  expect_match(out[5], "^\\.\\.\\. and [0-9]+ more rows$")
  expect_error(print(sub, n = -1), class = "quillbrook_error_print")
  expect_output(print(res[, c("p.value", "t")]), "p.value")
  # the whole result stays a report, in any order of its rows
  expect_identical(res[], res)
  expect_identical(res[, ], res)
  report <- capture.output(print(res))
  expect_identical(capture.output(print(res[order(res$t), ])), report)
})

test_that("columns added or moved keep the result, as res$col <- does", {
  withr::local_options(width = 150)
  res <- welch_fixture()
  symbol <- sprintf("SYM%d", seq_len(nrow(res)))
  added <- res
  added$symbol <- symbol
  kept <- list(`[` = res[c(names(res), "p.value")], moved = res[rev(names(res))],
               add = `[<-`(res, "symbol", value = symbol)[c("symbol", names(res))])
  if (requireNamespace("dplyr", quietly = TRUE)) {
    kept$mutate <- dplyr::mutate(res, symbol = symbol)
    kept$relocate <- dplyr::relocate(added, symbol)
    expect_identical(kept$mutate, added)
    # fewer than the test's columns are a plain table, as before
    expect_identical(class(dplyr::select(res, t, p.value)), "data.frame")
  }
  for (name in names(kept)) {
    expect_s3_class(kept[[name]], "quillbrook_test")
    expect_identical(attr(kept[[name]], "resample"), attr(res, "resample"), label = name)
    expect_output(print(kept[[name]], n = 2), "Welch t tests", info = name)
  }
  expect_identical(summary(kept$moved)$pi0, summary(res)$pi0)
})

test_that("summary() and plot() refuse rows of a run, however they were taken", {
  res <- welch_fixture()
  parts <- list(`[` = res[res$p.value < 0.5, ], head = head(res), subset = subset(res, t > 0))
  if (requireNamespace("dplyr", quietly = TRUE)) {
    parts$filter <- dplyr::filter(res, p.value < 0.5)
    parts$slice <- dplyr::slice_head(res, n = 20)
  }
  for (name in names(parts)) {
    part <- parts[[name]]
    expect_error(summary(part), "holds [0-9]+ of its 300 features", class = "quillbrook_error_subset",
                 info = name)
    expect_error(plot(part), class = "quillbrook_error_subset", info = name)
    expect_match(capture.output(print(part))[1], "of the 300 features of a run", info = name)
  }
  expect_snapshot(error = TRUE, summary(parts$head))
  # all the rows in another order are the run: the same summary
  shuffled <- res[c(300:1), ]
  expect_identical(summary(shuffled)$pi0, summary(res)$pi0)
  expect_identical(summary(shuffled)$significant, summary(res)$significant)
  if (requireNamespace("dplyr", quietly = TRUE)) {
    arranged <- dplyr::arrange(res, p.value)
    expect_identical(summary(arranged)$top, summary(res)$top)
  }
})
