fixture <- function() {
  set.seed(31)
  x <- matrix(rnorm(300 * 8), nrow = 300, dimnames = list(sprintf("gene%03d", 1:300), NULL))
  x[1:6, 1:4] <- x[1:6, 1:4] + 8
  x[7, 1] <- Inf                     # a feature without a p-value
  x
}

welch_fixture <- function(nsim = 10) {
  set.seed(1)
  resample_welch(fixture(), rep(c("case", "ctrl"), each = 4), nsim = nsim, moderate = FALSE,
                 progress = FALSE)
}

# The same data frame without the report: what base R's own [ gives.
as_plain <- function(res) {
  attr(res, "resample") <- NULL
  class(res) <- "data.frame"
  res
}

# The calls recorded on the current device's display list: the name of
# each graphics routine and its arguments.
display_list <- function() {
  calls <- recordPlot()[[1]]
  list(name = vapply(calls, function(e) {
    n <- e[[2]][[1]]$name
    if (is.null(n)) "" else n
  }, ""), args = lapply(calls, function(e) as.list(e[[2]])[-1]))
}

# What a plot drew, read back from the device's display list: the strings
# of text() and title() and the coordinates of points and lines.
drawn <- function(expr) {
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  force(expr)
  dl <- display_list()
  name <- dl$name
  args <- dl$args
  text <- unlist(lapply(args[name %in% c("C_text", "C_title", "C_mtext")],
                        function(a) unlist(Filter(is.character, a))))
  xy <- lapply(args[name == "C_plotXY"], function(a) a[[1]])
  list(text = text, xy = xy)
}

test_that("print shows the test, its null and the top features by p-value", {
  res <- welch_fixture()
  out <- capture.output(print(res, n = 4))
  expect_match(out[1], "Welch t tests with a resampled null: \"case\" vs \"ctrl\"", fixed = TRUE)
  expect_match(out[2], "\"case\" (4), \"ctrl\" (4)", fixed = TRUE)
  expect_match(out[3], "300 (1 without a p-value)", fixed = TRUE)
  expect_identical(out[4], "Data: a matrix; intervals at level 0.95")
  expect_match(out[5], "10 replicates of 299 features, 2,990 null statistics", fixed = TRUE)
  # ties in p-value are broken by the size of the statistic
  top <- rownames(res)[order(res$p.value, -abs(res$t))][1:4]
  rows <- out[grep("^gene", out)]
  expect_identical(sub(" .*", "", rows), top)
  at_floor <- sum(res$p.value == 1 / 2991, na.rm = TRUE)
  expect_gt(at_floor, 1)
  expect_match(out[length(out)],
               sprintf("^%d features share the smallest attainable p-value 1/\\(1 \\+ 2,990\\)", at_floor))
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

test_that("print names the versions and the call in one line of at most 80 characters", {
  x <- fixture()[1:40, ]
  g <- rep(c("case", "ctrl"), each = 4)
  head <- sprintf("Run: quillbrook %s, R %s: ", utils::packageVersion("quillbrook"), getRversion())
  cases <- list(
    list(call = quote(resample_welch(x, g, nsim = 2, progress = FALSE)),
         want = "resample_welch(x = x, group = g, nsim = 2, progress = FALSE)"),
    list(call = quote(quillbrook::resample_oneway(x, g, 2, progress = FALSE)),
         want = "quillbrook::resample_oneway(x = x, group = g, nsim = 2, progress = FALSE)"),
    # values given through do.call() show as their class, not deparsed
    list(call = quote(do.call(resample_welch, list(x, g, nsim = 2, progress = FALSE))),
         want = "<function>(x = <matrix>, group = <character>, nsim = 2, progress = FALSE)")
  )
  for (case in cases) {
    set.seed(1)
    out <- capture.output(print(eval(case$call), n = 1))
    run <- grep("^Run: ", out, value = TRUE)
    want <- paste0(head, case$want)
    if (nchar(want) > 80L) want <- paste0(substr(want, 1L, 77L), "...")
    expect_identical(run, want, label = deparse(case$call))
    # the line sits with the description, before the table
    expect_identical(out[which(out == run) + 1L], "", label = deparse(case$call))
  }
  # summary() carries the same line; results without it print none
  set.seed(1)
  res <- resample_welch(x, g, nsim = 2, progress = FALSE)
  expect_length(grep("^Run: ", capture.output(print(summary(res)))), 1L)
  info <- attr(res, "resample")
  info$call <- as.call(c(quote(resample_welch), rep(list(quote(a_long_argument_name)), 20)))
  expect_lte(nchar(quillbrook:::describe_run(info)), 80L)
  info[c("package_version", "r_version", "call", "time")] <- NULL
  expect_identical(quillbrook:::describe_run(info), character())
})

test_that("group labels are quoted and counts carry the thousands separator", {
  x <- fixture()[1:40, ]
  x[7, 1] <- 0
  set.seed(4)
  res <- resample_welch(x, rep(c(" ", "b"), each = 4), nsim = 5, progress = FALSE)
  out <- capture.output(print(res, n = 1))
  expect_identical(out[1:2], c("Welch t tests with a resampled null: \" \" vs \"b\"",
                               "Samples: \" \" (4), \"b\" (4)"))
  # a run of genome size, described without running it
  info <- list(test = "welch", groups = c("", "b"), sizes = c(1500L, 1200L),
               null = "residual", sampler = "sample.int", nsim = 2000,
               pooled = 30510, n_null = 61020000)
  expect_snapshot(cat(quillbrook:::describe_test(info, data.frame(p.value = c(NA, runif(30510)))),
                      sep = "\n"))
})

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

test_that("plot draws every panel without warnings and refuses bad input", {
  x <- fixture()
  set.seed(3)
  w <- resample_welch(x, rep(1:2, each = 4), nsim = 10, progress = FALSE)
  set.seed(3)
  f <- resample_oneway(x, rep(1:2, 4), nsim = 10, null = "permutation", progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  for (case in list(list(w, 1:4), list(f, 1:3))) {
    for (which in c(as.list(case[[2]]), list(case[[2]]))) {
      expect_no_warning(expect_invisible(plot(case[[1]], which = which)))
    }
  }
  expect_identical(par("mfrow"), c(1L, 1L))
  expect_snapshot(error = TRUE, {
    plot(w, which = 5)
    plot(structure(w, resample = NULL))
    plot(f, which = c(1, 4))
    plot(w, which = 4, fdr = c(0.05, 0.1))
    plot(w, which = 4, label = -1)
  })
})

test_that("the panels show every observed statistic at its own value", {
  set.seed(2004)
  res <- resample_oneway(chiaretti, chiaretti_class, nsim = 5, moderate = FALSE, progress = FALSE)
  obs <- res$F[is.finite(res$F)]
  null <- attr(res, "resample")$null_sample
  # panel 1: all observed F on a square-root axis, their density not
  # renormalised to a shown part
  d <- quillbrook:::density_panel(obs, null, "F")
  expect_true(d$sqrt_scale)
  expect_identical(sum(d$hist$counts), length(obs))
  expect_equal(sum(d$hist$density * diff(d$hist$breaks)), 1)
  expect_gte(d$lim[2], sqrt(max(obs)))
  expect_true(quillbrook:::density_panel(obs, null, "F.moderated")$sqrt_scale)
  expect_false(quillbrook:::density_panel(obs, null, "t")$sqrt_scale)
  # panel 3: the largest F (91.8) is drawn at its value, not interpolated
  q <- drawn(plot(res, which = 3))$xy[[1]]
  expect_identical(sort(q$y), sort(obs))
  expect_equal(max(q$y), 91.80198, tolerance = 1e-6)
  expect_equal(q$x, unname(quantile(null, ppoints(length(obs)))))
  # many features: the middle is thinned, both tails kept whole
  set.seed(7)
  many <- rnorm(5000)
  qq <- quillbrook:::qq_panel(many, rnorm(2000))
  s <- sort(many)
  expect_false(is.unsorted(qq$obs))
  expect_lte(length(qq$obs), 2000)
  expect_true(all(c(s[1:200], s[4801:5000]) %in% qq$obs))
  expect_identical(range(qq$obs), range(many))
})

test_that("the volcano plot marks discoveries and names the top features", {
  res <- welch_fixture()
  for (case in list(list(fdr = 0.05, label = 10), list(fdr = 0.5, label = 3), list(fdr = 0, label = 0))) {
    v <- quillbrook:::volcano_panel(res, case$fdr, case$label, "t")
    ok <- !is.na(res$p.value)
    expect_identical(v$name, rownames(res)[ok])
    expect_identical(v$diff, res$diff[ok])
    expect_equal(v$logp, -log10(res$p.value[ok]))
    expect_identical(v$discovery, res$p.adjusted[ok] <= case$fdr)
    expect_setequal(v$name[v$label], head(rownames(res)[order(res$p.value, -abs(res$t))], case$label))
  }
  text <- drawn(plot(res, which = 4, fdr = 0.05, label = 4))$text
  expect_true(all(head(rownames(res)[order(res$p.value, -abs(res$t))], 4) %in% text))
  n_disc <- sum(res$p.adjusted <= 0.05, na.rm = TRUE)
  expect_true(sprintf("discoveries at FDR 5%% (%d)", n_disc) %in% text)
  expect_true("Volcano plot" %in% text)
})

test_that("panels with nothing finite to draw say so", {
  res <- welch_fixture()
  res$t <- NA_real_
  res$diff <- NA_real_
  res$p.value <- NA_real_
  res$p.adjusted <- NA_real_
  text <- drawn(expect_no_warning(plot(res, which = 1:4)))$text
  expect_true(all(c("No finite t statistics to show", "No p-values to show",
                    "No feature has a difference and a p-value") %in% text))
  expect_identical(sum(text == "No finite t statistics to show"), 2L)
  p <- drawn(plot(welch_fixture(), which = 2))$text
  expect_true("expected with no effect" %in% p)
})

# The text, points, curves and bars of the last panel a plot drew, on a
# png device of the given size, in that panel's coordinates, with the box
# each string occupies (text() centres a string unless adj says otherwise).
last_panel <- function(expr, width = 480, height = 480) {
  png(withr::local_tempfile(fileext = ".png", .local_envir = parent.frame()), width, height)
  on.exit(dev.off())
  dev.control("enable")
  force(expr)
  dl <- display_list()
  name <- dl$name
  args <- dl$args
  start <- max(which(name == "C_plot_new"))
  keep <- seq_along(name) >= start
  boxes <- do.call(rbind, lapply(args[keep & name == "C_text"], function(a) {
    adj <- if (is.null(a[[3]])) 0.5 else a[[3]][1]
    cex <- if (is.null(a[[7]])) 1 else a[[7]]
    w <- strwidth(a[[2]], cex = cex)
    h <- strheight(a[[2]], cex = cex)
    data.frame(label = a[[2]], x = a[[1]]$x, y = a[[1]]$y,
               left = a[[1]]$x - adj * w, right = a[[1]]$x + (1 - adj) * w,
               bottom = a[[1]]$y - h / 2, top = a[[1]]$y + h / 2, stringsAsFactors = FALSE)
  }))
  xy <- lapply(args[keep & name == "C_plotXY"], function(a) a[[1]])
  bars <- lapply(args[keep & name == "C_rect"], function(a) a[1:4])
  titles <- unlist(lapply(args[name == "C_title"], function(a) Filter(is.character, a)))
  list(text = boxes, xy = xy, bars = bars, usr = par("usr"), titles = titles)
}

covers <- function(box, x, y) x >= box$left & x <= box$right & y >= box$bottom & y <= box$top

test_that("panels sit in a grid and their legends and names cover no data", {
  expect_identical(lapply(1:4, quillbrook:::panel_grid),
                   list(c(1L, 1L), c(1L, 2L), c(2L, 2L), c(2L, 2L)))
  # golub: many of the top genes share the smallest attainable p-value
  set.seed(1)
  res <- resample_welch(golub, golub_class, nsim = 40, progress = FALSE)
  top <- rownames(res)[order(res$p.value, -abs(res$t.moderated))][1:10]
  sizes <- list(c(480, 480), c(504, 504), c(672, 672))   # R's default, 7 in at 72 and 96 dpi
  for (size in sizes) for (which in list(4, 1:4)) {
    p <- last_panel(plot(res, which = which), size[1], size[2])
    what <- sprintf("%d px, which = %s", size[1], deparse(which))
    names <- p$text[p$text$label %in% top, ]
    expect_setequal(names$label, top)
    # no two names overlap, and all are inside the panel
    for (i in seq_len(nrow(names))) for (j in seq_len(nrow(names))) if (i < j) {
      a <- names[i, ]
      b <- names[j, ]
      apart <- a$right <= b$left || b$right <= a$left || a$top <= b$bottom || b$top <= a$bottom
      expect_true(apart, label = paste(what, a$label, b$label))
    }
    expect_true(all(names$left >= p$usr[1] & names$right <= p$usr[2] & names$top <= p$usr[4]),
                label = what)
    # no point under a name or under the legend
    pts <- p$xy[[which.max(lengths(lapply(p$xy, `[[`, "x")))]]
    legend <- p$text[grepl("discoveries|smallest attainable", p$text$label), ]
    expect_identical(nrow(legend), 2L)
    for (k in seq_len(nrow(names))) expect_false(any(covers(names[k, ], pts$x, pts$y)), label = what)
    for (k in seq_len(nrow(legend))) expect_false(any(covers(legend[k, ], pts$x, pts$y)), label = what)
  }
  # the p-value histogram and the null density: legends above every bar and
  # the null curve
  for (size in sizes) {
    h <- last_panel(plot(res, which = 2), size[1], size[2])
    lg <- h$text[h$text$label == "expected with no effect", ]
    bars <- h$bars[[1]]
    under <- bars[[3]] >= lg$left & bars[[1]] <= lg$right
    expect_true(all(bars[[4]][under] < lg$bottom), label = size[1])
    d <- last_panel(plot(res, which = 1), size[1], size[2])
    lg <- d$text[grepl("^observed|^null", d$text$label), ]
    bars <- d$bars[[1]]
    curve <- d$xy[[1]]
    for (k in seq_len(nrow(lg))) {
      under <- bars[[3]] >= lg$left[k] & bars[[1]] <= lg$right[k]
      expect_true(all(bars[[4]][under] < lg$bottom[k]), label = size[1])
      expect_false(any(covers(lg[k, ], curve$x, curve$y)), label = size[1])
    }
  }
})

test_that("plot() honours main, col and cex and refuses other arguments", {
  res <- welch_fixture()
  p <- last_panel(plot(res, which = c(2, 4), main = c("A", "B"), col = "blue", cex = 2))
  expect_identical(p$titles[p$titles %in% c("A", "B")], c("A", "B"))
  expect_false(any(c("p-values", "Volcano plot") %in% p$titles))
  p <- last_panel(plot(res, which = 1:3, main = "Same"))
  expect_identical(sum(p$titles == "Same"), 3L)
  # the discoveries in blue at twice the size, the names grown with them
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(res, which = 4, col = "blue", cex = 2)
  calls <- recordPlot()[[1]]
  args <- lapply(calls, function(e) as.list(e[[2]])[-1])
  name <- vapply(calls, function(e) {
    n <- e[[2]][[1]]$name
    if (is.null(n)) "" else n
  }, "")
  pts <- args[name == "C_plotXY"][[1]]
  disc <- res$p.adjusted[!is.na(res$p.value)] <= 0.05
  expect_identical(unique(pts[[5]][disc]), "blue")   # col
  expect_identical(pts[[7]], 2)                        # cex
  expect_snapshot(error = TRUE, {
    plot(res, xlab = "x", lwd = 2)
    plot(res, 1, 0.05, 10, "red")
    plot(res, col = c("red", "blue"))
    plot(res, cex = -1)
    plot(res, main = 1)
  })
})

test_that("results record and print where their values came from and the interval level", {
  x <- fixture()
  g <- rep(c("case", "ctrl"), each = 4)
  cases <- list(
    list(run = function() resample_welch(x, g, nsim = 2, progress = FALSE, level = 0.9),
         level = 0.9, class = "matrix", line = "Data: a matrix; intervals at level 0.9"),
    list(run = function() resample_welch(as.data.frame(x), g, nsim = 2, progress = FALSE),
         level = 0.95, class = "data.frame", line = "Data: a data.frame; intervals at level 0.95"),
    list(run = function() resample_oneway(x, rep(c("a", "b"), 4), nsim = 2, progress = FALSE),
         level = NULL, class = "matrix", line = "Data: a matrix")
  )
  for (case in cases) {
    res <- withr::with_seed(1, case$run())
    info <- attr(res, "resample")
    expect_identical(info$level, case$level)
    expect_identical(info$data_class, case$class)
    expect_null(info$assay)
    expect_identical(capture.output(print(res))[4], case$line)
  }
})
