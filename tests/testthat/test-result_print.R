# print() and summary() of a result: the test, its null, the top features
# and the columns that fit the console.

test_that("print shows the test, its null and the top features by p-value", {
  res <- welch_fixture()
  out <- capture.output(print(res, n = 4))
  expect_match(out[1], "Welch t tests with a resampled null: diff = \"ctrl\" - \"case\"", fixed = TRUE)
  expect_match(out[2], "\"case\" (4), \"ctrl\" (4)", fixed = TRUE)
  expect_match(out[3], "300 (1 without a p-value)", fixed = TRUE)
  expect_identical(out[4], "Data: a matrix; intervals at level 0.95")
  # long lines wrap at the console width; read them joined
  flat <- gsub(" +", " ", paste(out, collapse = " "))
  expect_match(out[5], "^Null: ")
  expect_match(flat, "10 replicates of 299 features, 2,990 null statistics", fixed = TRUE)
  # ties in p-value are broken by the size of the statistic
  top <- rownames(res)[order(res$p.value, -abs(res$t))][1:4]
  rows <- out[grep("^gene", out)]
  expect_identical(sub(" .*", "", rows), top)
  at_floor <- sum(res$p.value == 1 / 2991, na.rm = TRUE)
  expect_gt(at_floor, 1)
  expect_match(flat,
               sprintf("%d features share the smallest attainable p-value 1/\\(1 \\+ 2,990\\); raise nsim to rank them.$",
                       at_floor))
  expect_output(expect_invisible(print(res, n = 1)))
  expect_snapshot(error = TRUE, print(res, n = -1))
  # full ties (the same p-value and statistic) keep the row order, which is
  # what the documented order() call gives
  x <- fixture()[c(1:6, 1:6), ]
  set.seed(6)
  dup <- resample_welch(x, rep(c("case", "ctrl"), each = 4), nsim = 5, progress = FALSE)
  rows <- capture.output(print(dup, n = 12))
  shown <- sub(" .*", "", rows[grep("^gene", rows)])
  expect_identical(shown, rownames(dup)[order(dup$p.value, -abs(dup$t.moderated))])
  expect_identical(shown[1:2], c(rownames(dup)[which.max(abs(dup$t.moderated))],
                                 rownames(dup)[which.max(abs(dup$t.moderated)) + 6]))
})

test_that("summary counts discoveries and estimates the share of true nulls", {
  x <- fixture()
  set.seed(2)
  res <- resample_oneway(x, rep(c("a", "b"), each = 4), nsim = 10, moderate = FALSE,
                         progress = FALSE)
  s <- summary(res, n = 3, fdr = c(0.05, 0.5))
  expect_s3_class(s, "summary.quillbrook_test")
  expect_identical(unname(s$significant),
                   c(sum(res$p.adjusted <= 0.05, na.rm = TRUE), sum(res$p.adjusted <= 0.5, na.rm = TRUE)))
  expect_identical(rownames(s$top), rownames(res)[order(res$p.value, -res$F)][1:3])
  expect_null(s$top$q.value)
  out <- capture.output(print(s))
  expect_match(out[1], "One-way ANOVA F tests with a resampled null: 2 classes", fixed = TRUE)
  expect_true(any(grepl("false discovery rate", out)))
  expect_true(any(grepl("Storey and Tibshirani 2003", out, fixed = TRUE)))
  expect_false(any(grepl("q.value", out, fixed = TRUE)))
  expect_snapshot(error = TRUE, {
    summary(res, fdr = 5)
    summary(res, qvalues = NA)
  })
})

# One result of each kind on the small fixture, with feature names long
# enough that the widest tables must give up columns.
print_cases <- function(nsim = 40) {
  x <- fixture()
  rownames(x) <- sprintf("feature_%03d_at", seq_len(nrow(x)))
  g <- rep(c("case", "ctrl"), each = 4)
  d <- data.frame(batch = rep(c("b1", "b2"), each = 4), group = rep(c("c", "t"), 4))
  run <- function(expr) withr::with_seed(1, expr)
  list(
    welch = list(res = run(resample_welch(x, g, nsim = nsim, progress = FALSE)),
                 effect = "diff", stat = "t.moderated", intervals = TRUE),
    oneway = list(res = run(resample_oneway(x, rep(c("a", "b", "c"), length.out = 8), nsim = nsim,
                                            progress = FALSE)),
                  effect = NULL, stat = "F.moderated", intervals = FALSE),
    lm_coef = list(res = run(resample_lm(x, ~ batch + group, data = d, nsim = nsim,
                                         progress = FALSE)),
                   effect = "estimate", stat = "t.moderated", intervals = TRUE),
    lm_F = list(res = run(resample_lm(x, ~ batch + group, data = d, coef = 2:3, nsim = nsim,
                                      progress = FALSE)),
                effect = NULL, stat = "F.moderated", intervals = FALSE),
    paired = list(res = run(resample_welch(x, g, pair = rep(1:4, 2), nsim = nsim,
                                           moderate = FALSE, progress = FALSE)),
                  effect = "diff", stat = "t", intervals = TRUE)
  )
}

# The top table of printed output: its column names and a matrix of its
# cells (rows of features), read back from the text.
read_top <- function(out, rows) {
  at <- grep("^Top [0-9]+ features? by p-value:$", out)
  header <- strsplit(trimws(out[at + 1L]), " +")[[1]]
  body <- do.call(rbind, strsplit(out[at + 1L + seq_len(rows)], " +"))
  list(names = header, rownames = body[, 1], cells = `colnames<-`(body[, -1, drop = FALSE], header),
       after = out[at + 2L + rows])
}

# The line of `out` that starts with `pattern`, joined with the lines that
# continue it (indented two spaces more).
joined_line <- function(out, pattern) {
  i <- grep(pattern, out)[1]
  while (i + 1L <= length(out) && grepl("^  \\S", out[i + 1L])) {
    out[i] <- paste(out[i], trimws(out[i + 1L]))
    out <- out[-(i + 1L)]
  }
  out[i]
}

test_that("print() keeps the columns a user added longest and names them when it leaves them out", {
  res <- welch_fixture()
  res$symbol <- sprintf("SYM%d", seq_len(nrow(res)))
  cases <- list(
    list(width = 60, shown = "symbol", gone = "Left out to fit the width: sp, conf.low, conf.high."),
    list(width = 200, shown = "symbol", gone = NULL))
  res2 <- res
  res2$note <- strrep("a long note ", 4)
  cases <- c(cases, list(list(data = res2, width = 80, shown = "symbol",
                              gone = "Left out to fit the width: sp, conf.low, conf.high; the added column note.")))
  for (case in cases) {
    withr::local_options(width = case$width)
    out <- capture.output(print(case$data %||% res, n = 3))
    top <- read_top(out, 3L)
    expect_true(all(case$shown %in% top$names), label = case$width)
    if (is.null(case$gone)) {
      expect_false(any(grepl("^Left out", out)))
    } else {
      expect_identical(joined_line(out, "^Left out"), case$gone)
    }
  }
})

test_that("printed results fit the console and keep the columns that matter", {
  cases <- print_cases()
  for (kind in names(cases)) {
    case <- cases[[kind]]
    res <- case$res
    for (width in c(60L, 80L, 120L)) {
      withr::local_options(width = width)
      for (what in c("print", "summary")) {
        out <- if (what == "print") capture.output(print(res, n = 5))
               else capture.output(print(summary(res, n = 5, qvalues = TRUE)))
        label <- sprintf("%s, %s at width %d", kind, what, width)
        expect_true(all(nchar(out) <= width), label = label)
        top <- read_top(out, 5L)
        expect_identical(top$rownames, rownames(res)[order(res$p.value, -abs(res[[case$stat]]))][1:5],
                         label = label)
        expect_true(all(c(case$effect, case$stat, "p.value", "p.adjusted") %in% top$names),
                    label = label)
        # what is left out is named, and only that
        all_cols <- c(names(res), if (what == "summary") "q.value")
        gone <- setdiff(all_cols, top$names)
        if (length(gone)) {
          note <- sub("^Left out to fit the width: (.*)[.]$", "\\1", joined_line(out, "^Left out"))
          expect_setequal(strsplit(note, ", ")[[1]], gone)
        } else {
          expect_false(any(grepl("^Left out", out)), label = label)
        }
        # F results have no intervals and say nothing of them
        expect_identical(any(grepl("interval", out)), case$intervals, label = label)
        # each p-value column in one format: all scientific or all fixed
        for (col in intersect(c("p.value", "p.adjusted", "q.value"), top$names)) {
          v <- top$cells[, col]
          sci <- grepl("^[0-9][.][0-9]+e-[0-9]+$", v)
          fixed <- grepl("^[0-9][.][0-9]+$", v)
          expect_true(all(sci) || all(fixed), label = sprintf("%s, %s", label, col))
          expect_identical(all(sci), any(res[[col]] < 1e-4, na.rm = TRUE) ||
                             (col == "q.value" && any(as.numeric(v) < 1e-4)),
                           label = sprintf("%s, %s", label, col))
        }
      }
    }
    # the widest console shows every column
    withr::local_options(width = 200)
    expect_setequal(read_top(capture.output(print(res, n = 5)), 5L)$names, names(res))
  }
  # a console too narrow for the essential columns shortens the feature
  # names in the middle, keeping both ends
  withr::local_options(width = 50)
  out <- capture.output(print(cases$welch$res, n = 3))
  expect_true(all(nchar(out) <= 50))
  top <- read_top(out, 3L)
  expect_identical(top$names, c("diff", "t.moderated", "p.value", "p.adjusted"))
  full <- rownames(cases$welch$res)[order(cases$welch$res$p.value, -abs(cases$welch$res$t.moderated))][1:3]
  expect_identical(top$rownames, paste0(substr(full, 1, 4), "~", substr(full, 10, 14)))
  expect_identical(quillbrook:::cut_middle(c("U22376_cds2_s_at", "short"), 12),
                   c("U2237~2_s_at", "short"))
  # the columns agree with format(): 3 significant digits, one notation
  expect_identical(quillbrook:::format_p(c(5e-6, 0.000145, NA)), format(c(5e-6, 0.000145, NA), digits = 3, scientific = TRUE))
  expect_identical(quillbrook:::format_p(c(5e-6, 0.000145)), c("5.00e-06", "1.45e-04"))
  expect_identical(quillbrook:::format_p(c(0.0012, 0.5, 1)), c("0.0012", "0.5000", "1.0000"))
})

test_that("print(summary()) shows as many top features as asked", {
  res <- print_cases(nsim = 10)$welch$res
  s <- summary(res, n = 6)
  for (n in c(0, 2, 6, 20)) {
    out <- capture.output(print(s, n = n))
    shown <- min(n, 6)
    if (shown == 0) {
      expect_false(any(grepl("^Top ", out)))
      next
    }
    expect_true(sprintf("Top %d feature%s by p-value:", shown, if (shown == 1) "" else "s") %in% out)
    expect_identical(read_top(out, shown)$rownames, rownames(s$top)[seq_len(shown)])
    expect_false(grepl("^feature_", read_top(out, shown)$after))
  }
  expect_identical(capture.output(print(s)), capture.output(print(s, n = 6)))
  expect_error(print(s, n = -1), "must be a number of features to show")
})

test_that("a narrow console shows the essentials of a result and says what it left out", {
  cases <- print_cases()
  # without the record of versions and call, which changes with them
  strip <- function(res) {
    info <- attr(res, "resample")
    info[c("package_version", "r_version", "call", "time")] <- NULL
    attr(res, "resample") <- info
    res
  }
  welch <- strip(cases$welch$res)
  lm_F <- strip(cases$lm_F$res)
  withr::local_options(width = 60)
  expect_snapshot({
    print(welch, n = 3)
    print(lm_F, n = 3)
  })
})
