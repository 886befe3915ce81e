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
  expect_identical(out[1:2], c("Welch t tests with a resampled null: diff = \"b\" - \" \"",
                               "Samples: \" \" (4), \"b\" (4)"))
  # a run of genome size, described without running it
  info <- list(test = "welch", title = quillbrook:::two_group_title(c("", "b")),
               groups = c("", "b"), sizes = c(1500L, 1200L),
               null = "residual", sampler = "sample.int", nsim = 2000,
               pooled = 30510, n_null = 61020000)
  # as printed at 80 columns: the long Null line wraps at a word boundary
  expect_snapshot(cat(quillbrook:::wrap_lines(
    quillbrook:::describe_test(info, data.frame(p.value = c(NA, runif(30510)))), 80), sep = "\n"))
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
  # a linear model: one coefficient has an estimate to plot, two do not
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("u", "v"), each = 4))
  set.seed(3)
  one <- resample_lm(x, ~ batch + group, data = samples, nsim = 5, progress = FALSE)
  set.seed(3)
  two <- resample_lm(x, ~ batch + group, coef = 2:3, data = samples, nsim = 5, progress = FALSE)
  expect_no_warning(plot(one, which = 1:4))
  expect_snapshot(error = TRUE, {
    plot(w, which = 5)
    plot(structure(w, resample = NULL))
    plot(f, which = 4)
    plot(two, which = 4)
    plot(w, which = 4, fdr = c(0.05, 0.1))
    plot(w, which = 4, label = -1)
    plot(w, which = 4, label = c("gene001", "nothing", "gene1000"))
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
  # the axis names the contrast: the second group minus the first, or, for
  # a result recorded before the contrast was, the first minus the second
  expect_true("diff (ctrl - case)" %in% text)
  old <- res
  attr(old, "resample")$contrast <- NULL
  expect_true("diff (case - ctrl)" %in% drawn(plot(old, which = 4))$text)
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

# Each panel that a plot drew on a png device of the given size, resolution
# and font family, read as soon as the panel is finished, while the device
# still holds its layout: measured with the device's own text metrics at
# that moment, as the plot measured them, whatever the fonts installed.
panels_drawn <- function(expr, width = 480, height = 480, family = "sans", res = 72,
                         pointsize = 12) {
  png(withr::local_tempfile(fileext = ".png"), width, height, res = res, pointsize = pointsize)
  dev.control("enable")
  par(family = family)
  panels <- list()
  read <- function(kind) panels[[length(panels) + 1L]] <<- read_panel(kind)
  ns <- asNamespace("quillbrook")
  kinds <- c(draw_null_density = "density", draw_p_histogram = "p-values",
             draw_null_qq = "qq", draw_volcano = "volcano")
  for (f in names(kinds)) {
    suppressMessages(trace(f, exit = bquote(.(read)(.(kinds[[f]]))), where = ns, print = FALSE))
  }
  on.exit({
    for (f in names(kinds)) suppressMessages(untrace(f, where = ns))
    dev.off()
  })
  force(expr)
  panels
}

# The current panel, from its plot.new() on: text boxes (user units),
# titles (inches from the figure's edge, and the figure's size), points,
# lines and bars, in the order drawn.
read_panel <- function(kind) {
  dl <- display_list()
  from <- max(which(dl$name == "C_plot_new"))
  calls <- data.frame(name = dl$name, stringsAsFactors = FALSE)[seq_along(dl$name) >= from, , drop = FALSE]
  args <- dl$args[seq_along(dl$name) >= from]
  order <- seq_along(args)
  text <- do.call(rbind, lapply(order[calls$name == "C_text"], function(k) {
    a <- args[[k]]
    adj <- if (is.null(a[[3]])) c(0.5, NA) else a[[3]]
    ay <- if (length(adj) > 1L && !is.na(adj[2])) adj[2] else 0.5
    cex <- if (is.null(a[[7]])) 1 else a[[7]]
    font <- if (is.null(a[[9]])) par("font") else a[[9]]
    w <- strwidth(a[[2]], cex = cex, font = font)
    h <- strheight(a[[2]], cex = cex, font = font)
    x <- a[[1]]$x
    y <- a[[1]]$y
    data.frame(call = k, label = a[[2]], x = x, y = y, size = cex * par("cex"),
               left = x - adj[1] * w, right = x + (1 - adj[1]) * w,
               bottom = y - ay * h, top = y + (1 - ay) * h, stringsAsFactors = FALSE)
  }))
  if (is.null(text)) {
    text <- data.frame(call = integer(), label = character(), x = numeric(), y = numeric(),
                       size = numeric(), left = numeric(), right = numeric(), bottom = numeric(),
                       top = numeric(), stringsAsFactors = FALSE)
  }
  mai <- par("mai")
  pin <- par("pin")
  titles <- do.call(rbind, lapply(args[calls$name == "C_title"], function(a) {
    side <- which(!vapply(a[c(1, 3, 4)], is.null, TRUE))
    s <- a[[c(1, 3, 4)[side]]]
    cex <- if (side == 1L) a$cex.main else a$cex.lab
    font <- if (side == 1L) par("font.main") else par("font.lab")
    w <- strwidth(s, "inches", cex = cex, font = font)
    h <- strheight(s, "inches", cex = cex, font = font)
    centre <- if (side == 3L) mai[1] + pin[2] / 2 else mai[2] + pin[1] / 2
    # an axis title sits mgp[1] lines out in its margin, a title in the
    # middle of the top one: how far its far edge reaches, in inches
    line <- mai[1] / par("mar")[1]
    reach <- if (side == 1L) par("mar")[3] / 2 * line + h / 2 else par("mgp")[1] * line + 1.2 * h
    data.frame(what = c("main", "xlab", "ylab")[side], label = as.character(s), cex = cex,
               low = centre - w / 2, high = centre + w / 2,
               room = if (side == 3L) par("fin")[2] else par("fin")[1],
               reach = reach, margin = mai[c(3, 1, 2)[side]], stringsAsFactors = FALSE)
  }))
  list(kind = kind, calls = calls$name, args = args, text = text, titles = titles,
       usr = par("usr"), fig = par("fig"), cex = par("cex"), ps = par("ps"),
       in_per_x = pin[1] / diff(par("usr")[1:2]), in_per_y = pin[2] / diff(par("usr")[3:4]))
}

overlaps <- function(a, b) {
  a$left < b$right && b$left < a$right && a$bottom < b$top && b$bottom < a$top
}

# Whether points at (x, y) of radius r (user units across and up) touch box.
touches <- function(box, x, y, rx, ry) {
  x >= box$left - rx & x <= box$right + rx & y >= box$bottom - ry & y <= box$top + ry
}

# What every panel must hold: text inside the plot region and apart, titles
# inside the panel.
check_text_fits <- function(p, what) {
  tx <- p$text
  if (!is.null(tx)) {
    inside <- tx$left >= p$usr[1] & tx$right <= p$usr[2] & tx$bottom >= p$usr[3] & tx$top <= p$usr[4]
    expect_true(all(inside), label = paste(what, p$kind, "text outside the plot region:",
                                           paste(tx$label[!inside], collapse = ", ")))
    for (i in seq_len(nrow(tx))) for (j in seq_len(nrow(tx))) if (i < j) {
      expect_false(overlaps(tx[i, ], tx[j, ]), label = paste(what, p$kind, tx$label[i], tx$label[j]))
    }
  }
  t <- p$titles
  expect_true(all(t$low >= 0 & t$high <= t$room), label = paste(what, p$kind, "title cut:",
                                                                 paste(t$label, collapse = ", ")))
  expect_true(all(t$reach <= t$margin), label = paste(what, p$kind, "title out of its margin:",
                                                       paste(t$label, collapse = ", ")))
}

# A volcano panel: names joined to their points by a line that shows,
# points and lines clear of names and legend, the legend naming only what
# is drawn, and the names those of the top features in rank order.
# The floor line's legend: plain, or saying that the tail fit lies beyond.
floor_labels <- c("smallest attainable p-value", "resampling floor (tail fit beyond)")

check_volcano <- function(p, res, what, label = 10, all = FALSE) {
  calls <- p$calls
  v <- quillbrook:::volcano_panel(res, 0.05, label, attr(res, "resample")$statistic, all)
  first_points <- which(calls == "C_plotXY")[1]
  pts <- p$args[[first_points]][[1]]
  expect_identical(length(pts$x), nrow(v))
  radius <- 0.25 * p$cex * p$ps / 72   # pch 20, cex 1
  rx <- radius / p$in_per_x
  ry <- radius / p$in_per_y
  names <- p$text[p$text$label %in% v$name, ]
  legend <- p$text[!p$text$label %in% v$name, ]
  ranked <- v$name[order(v$rank, na.last = NA)]
  if (any(v$label)) expect_gte(nrow(names), 1, label = paste(what, "names shown"))
  expect_identical(sort(names$label), sort(head(ranked, nrow(names))), label = what)
  # every name has its line, from its point to just under the name, long
  # enough to see past the point
  leaders <- if (nrow(names)) p$args[[which(calls == "C_segments")[1]]] else list(0, 0, 0, 0)[0]
  for (k in seq_len(nrow(names))) {
    i <- match(names$label[k], v$name)
    hit <- which(leaders[[1]] == v$diff[i] & leaders[[2]] == v$logp[i])
    expect_length(hit, 1L)
    x1 <- leaders[[3]][hit]
    y1 <- leaders[[4]][hit]
    expect_true(x1 >= names$left[k] && x1 <= names$right[k], label = paste(what, names$label[k]))
    expect_true(y1 <= names$bottom[k] && names$bottom[k] - y1 < names$top[k] - names$bottom[k],
                label = paste(what, names$label[k]))
    expect_gt((y1 - v$logp[i]) * p$in_per_y - radius, 0.04)
  }
  for (k in seq_len(nrow(names))) {
    expect_false(any(touches(names[k, ], pts$x, pts$y, rx, ry)), label = paste(what, names$label[k]))
  }
  # lines to names cross no other name
  steps <- seq(0, 1, length.out = 50)
  for (k in seq_len(nrow(names))) {
    i <- match(names$label[k], v$name)
    hit <- which(leaders[[1]] == v$diff[i] & leaders[[2]] == v$logp[i])
    lx <- leaders[[1]][hit] * (1 - steps) + leaders[[3]][hit] * steps
    ly <- leaders[[2]][hit] * (1 - steps) + leaders[[4]][hit] * steps
    for (j in seq_len(nrow(names))[-k]) {
      expect_false(any(touches(names[j, ], lx, ly, 0, 0)),
                   label = paste(what, "line to", names$label[k], "crosses", names$label[j]))
    }
  }
  # the legend names what is drawn, and only that
  floor_y <- -log10(1 / (1 + attr(res, "resample")$n_null))
  drawn_h <- unlist(lapply(p$args[calls == "C_abline"], `[[`, 3))
  named_floor <- any(floor_labels %in% legend$label)
  if (nrow(legend)) {
    expect_identical(named_floor, isTRUE(any(abs(drawn_h - floor_y) < 1e-9)), label = what)
  }
  n_disc <- sum(v$discovery)
  expect_true(sprintf("discoveries at FDR 5%% (%s)", format(n_disc, big.mark = ",")) %in% legend$label ||
                n_disc == 0L || nrow(legend) == 0L, label = what)
  if (nrow(legend) == 0L) return(invisible())
  # the legend: its text, and the symbols and lines drawn after the names
  after <- seq_along(calls) > max(first_points, names$call)
  legend_parts <- p$args[after & calls %in% c("C_plotXY", "C_segments")]
  xs <- c(legend$left, legend$right, unlist(lapply(legend_parts, function(a) {
    if (is.list(a[[1]])) a[[1]]$x else c(a[[1]], a[[3]])
  })))
  box <- data.frame(left = min(xs), right = max(xs), bottom = min(legend$bottom), top = max(legend$top))
  expect_false(any(touches(box, pts$x, pts$y, rx, ry)), label = paste(what, "legend over points"))
  for (k in seq_len(nrow(names))) {
    expect_false(overlaps(names[k, ], box), label = paste(what, names$label[k], "legend"))
  }
  if (nrow(names)) {
    lx <- outer(leaders[[1]], 1 - steps) + outer(leaders[[3]], steps)
    ly <- outer(leaders[[2]], 1 - steps) + outer(leaders[[4]], steps)
    expect_false(any(touches(box, lx, ly, 0, 0)), label = paste(what, "line under the legend"))
  }
}

# A Q-Q panel: the dotted lines where the null's tail was fitted say so,
# on no point.
check_qq <- function(p, res, what) {
  lines <- quillbrook:::tail_lines(attr(res, "resample"))
  said <- p$text[p$text$label %in% c("tail fit beyond", "tail fit"), ]
  expect_identical(nrow(said) > 0L, length(lines) > 0L, label = paste(what, "tail lines said"))
  pts <- p$args[[which(p$calls == "C_plotXY")[1]]][[1]]
  radius <- 0.25 * p$cex * 0.6 * p$ps / 72
  for (k in seq_len(nrow(said))) {
    expect_false(any(touches(said[k, ], pts$x, pts$y, radius / p$in_per_x, radius / p$in_per_y)),
                 label = paste(what, "tail label over points"))
  }
}

# A histogram panel: its legend above every bar, curve and line beneath it.
check_bars <- function(p, what) {
  calls <- p$calls
  rects <- which(calls == "C_rect")
  bars <- p$args[[rects[1]]]
  lg <- p$text
  if (nrow(lg) == 0L) return(invisible())
  parts <- p$args[seq_along(calls) %in% c(rects[-1], which(calls == "C_segments"))]
  xs <- c(lg$left, lg$right, unlist(lapply(parts, function(a) c(a[[1]], a[[3]]))))
  box <- data.frame(left = min(xs), right = max(xs), bottom = min(lg$bottom), top = max(lg$top))
  under <- bars[[3]] >= box$left & bars[[1]] <= box$right
  expect_true(all(bars[[4]][under] < box$bottom), label = paste(what, p$kind))
  for (cv in p$args[calls == "C_plotXY"]) {
    xy <- cv[[1]]
    expect_false(any(touches(box, xy$x, xy$y, 0, 0)), label = paste(what, p$kind, "curve"))
  }
  for (h in unlist(lapply(p$args[calls == "C_abline"], `[[`, 3))) {
    expect_lt(h, box$bottom, label = paste(what, p$kind, "line"))
  }
}

test_that("figures fit the device whatever its size and fonts", {
  # golub: many top genes share the smallest attainable p-value; chiaretti:
  # three classes; a linear model with one tested coefficient
  set.seed(1)
  welch <- resample_welch(golub, golub_class, nsim = 40, progress = FALSE)
  set.seed(2)
  oneway <- resample_oneway(chiaretti, chiaretti_class, nsim = 20, progress = FALSE)
  set.seed(3)
  samples <- data.frame(batch = rep(c("b1", "b2"), each = 6), group = rep(c("control", "treated"), 6))
  x <- matrix(rnorm(500 * 12), 500, dimnames = list(sprintf("feature_%03d", 1:500), NULL))
  x[1:20, samples$group == "treated"] <- x[1:20, samples$group == "treated"] + 2
  lm_res <- resample_lm(x, ~ batch + group, data = samples, nsim = 40, progress = FALSE)
  runs <- list(list(res = welch, which = 1:4), list(res = welch, which = 4),
               list(res = oneway, which = 1:3), list(res = lm_res, which = 1:4))
  # R's default, the vignette's 7 x 7 in at 72 dpi, 7 x 5 in at 96 dpi, and
  # a small one. A 15 point device draws every text a quarter larger than
  # the layout's sizes assume, as a font wider than this machine's would:
  # the layout must measure, not trust the fonts installed here.
  devices <- list(c(480, 480, 72), c(504, 504, 72), c(672, 480, 96), c(300, 300, 72))
  families <- c("sans", "serif", "mono", "DejaVu Sans Mono")
  for (family in families) for (ps in c(12, 15)) for (d in devices) for (run in runs) {
    what <- sprintf("%s %g pt %dx%d, which = %s", family, ps, d[1], d[2], deparse(run$which))
    panels <- panels_drawn(plot(run$res, which = run$which), d[1], d[2], family, d[3], ps)
    expect_identical(vapply(panels, `[[`, "", "kind"),
                     c("density", "p-values", "qq", "volcano")[run$which], label = what)
    # the panels tile the device: no cell left empty, none shared
    figs <- t(vapply(panels, `[[`, numeric(4), "fig"))
    expect_equal(sum((figs[, 2] - figs[, 1]) * (figs[, 4] - figs[, 3])), 1, label = what)
    for (i in seq_along(panels)) for (j in seq_along(panels)) if (i < j) {
      apart <- figs[i, 2] <= figs[j, 1] || figs[j, 2] <= figs[i, 1] ||
        figs[i, 4] <= figs[j, 3] || figs[j, 4] <= figs[i, 3]
      expect_true(apart, label = what)
    }
    # titles, and axis titles, at one size in every panel (shortened ones
    # aside, which are at the smallest)
    titles <- do.call(rbind, lapply(panels, `[[`, "titles"))
    for (kind in list("main", c("xlab", "ylab"))) {
      sizes <- titles$cex[titles$what %in% kind & !grepl("\\.\\.\\.$", titles$label)]
      expect_lt(diff(range(sizes)), 1e-9, label = paste(what, kind[1], "sizes differ"))
    }
    for (p in panels) {
      check_text_fits(p, what)
      if (p$kind == "volcano") check_volcano(p, run$res, what)
      if (p$kind == "qq") check_qq(p, run$res, what)
      if (p$kind %in% c("density", "p-values")) check_bars(p, what)
    }
  }
})

test_that("text grows with the device and the panels' layout fits their number", {
  res <- welch_fixture()
  small <- panels_drawn(plot(res, which = c(1, 4)), 480, 480)
  large <- panels_drawn(plot(res, which = c(1, 4)), 800, 800)
  for (k in 1:2) {
    expect_equal(large[[k]]$cex / small[[k]]$cex, 800 / 480)
    expect_equal(max(large[[k]]$text$size) / max(small[[k]]$text$size), 800 / 480, tolerance = 0.15)
  }
  # at 300 dpi the same inches hold the same layout as at 72
  print <- panels_drawn(plot(res, which = 1:4), 480 / 72 * 300, 480 / 72 * 300, res = 300)
  expect_equal(print[[1]]$cex, 0.83)
  cases <- list(
    list(n = 1, din = c(7, 7), cells = matrix(1L)),
    list(n = 2, din = c(7, 7), cells = matrix(1:2, 1)),
    list(n = 2, din = c(5, 9), cells = matrix(1:2, 2)),
    list(n = 3, din = c(7, 7), cells = matrix(c(1L, 2L, 3L, 3L), 2, byrow = TRUE)),
    list(n = 3, din = c(12, 4), cells = matrix(1:3, 1)),
    list(n = 3, din = c(4, 12), cells = matrix(1:3, 3)),
    list(n = 4, din = c(7, 5), cells = matrix(1:4, 2, byrow = TRUE)),
    list(n = 4, din = c(16, 4), cells = matrix(1:4, 1)))
  for (case in cases) {
    expect_identical(quillbrook:::panel_grid(case$n, case$din), case$cells,
                     label = sprintf("%d panels on %s in", case$n, paste(case$din, collapse = " x ")))
  }
})

test_that("volcano names are left out, smallest ranks last, when they cannot fit", {
  # the fourth to sixth ranked names are too long for the panel at any size
  res <- welch_fixture()
  ranked <- order(res$p.value, -abs(res$t))[1:6]
  rownames(res)[ranked[4:6]] <- strrep(c("D", "E", "F"), 150)
  p <- panels_drawn(plot(res, which = 4, label = 6), 480, 480)[[1]]
  shown <- p$text$label[p$text$label %in% rownames(res)]
  expect_setequal(shown, rownames(res)[ranked[1:3]])
  check_text_fits(p, "long names")
  # names asked for by name are said when left out, in the order given;
  # a number of top features is not
  expect_no_message(panels_drawn(plot(res, which = 4, label = 6), 480, 480))
  asked <- rownames(res)[ranked[c(1, 2, 5, 4)]]
  expect_message(p <- panels_drawn(plot(res, which = 4, label = asked), 480, 480)[[1]],
                 class = "quillbrook_label_message")
  said <- tryCatch(panels_drawn(plot(res, which = 4, label = asked), 480, 480),
                   quillbrook_label_message = function(m) conditionMessage(m))
  at <- vapply(strrep(c("E", "D", "F"), 150), function(n) regexpr(n, said, fixed = TRUE)[[1]], 1L)
  expect_true(at[1] > 0 && at[2] > at[1] && at[3] < 0, label = "the left-out names, in the order given")
  expect_false(grepl(rownames(res)[ranked[1]], said, fixed = TRUE))
  expect_setequal(intersect(p$text$label, rownames(res)), rownames(res)[ranked[1:2]])
  # a first name that cannot fit leaves the rest out with it, all said
  first <- rownames(res)[ranked[c(6, 1)]]
  expect_message(p <- panels_drawn(plot(res, which = 4, label = first), 480, 480)[[1]],
                 rownames(res)[ranked[1]], class = "quillbrook_label_message")
  expect_length(intersect(p$text$label, rownames(res)), 0L)
  # the rows of names: within their limits, apart, and NULL when nothing fits
  rows <- function(r) list(lo = rep(0, r), hi = rep(10, r))
  cases <- list(
    list(x = c(2, 5, 8), w = c(2, 2, 2), rows = 1, fits = TRUE),
    list(x = c(5, 5, 5), w = c(3, 3, 3), rows = 1, fits = TRUE),
    list(x = c(5, 5, 5), w = c(4, 4, 4), rows = 2, fits = TRUE),
    list(x = c(0, 10), w = c(6, 6), rows = 2, fits = TRUE),
    list(x = c(5, 5, 5), w = c(6, 6, 6), rows = 2, fits = FALSE),
    list(x = 5, w = 11, rows = 3, fits = FALSE))
  for (case in cases) {
    got <- quillbrook:::pack_labels(case$x, case$w, case$rows, rows)
    what <- paste(deparse(case[1:3]), collapse = "")
    expect_identical(!is.null(got), case$fits, label = what)
    if (is.null(got)) next
    expect_true(all(got$at - case$w / 2 >= -1e-12 & got$at + case$w / 2 <= 10 + 1e-12), label = what)
    for (r in unique(got$row)) {
      i <- which(got$row == r)
      i <- i[order(got$at[i])]
      expect_true(all(diff(got$at[i]) >= (head(case$w[i], -1) + case$w[i][-1]) / 2 - 1e-12),
                  label = what)
    }
  }
})

test_that("a volcano legend names the floor line only when it is drawn", {
  # no effect and many replicates: no p-value comes near 1 / (1 + M)
  set.seed(8)
  x <- matrix(rnorm(200 * 8), 200, dimnames = list(sprintf("f%03d", 1:200), NULL))
  far <- resample_welch(x, rep(1:2, each = 4), nsim = 200, progress = FALSE)
  p <- panels_drawn(plot(far, which = 4))[[1]]
  expect_false("smallest attainable p-value" %in% p$text$label)
  expect_false("C_abline" %in% p$calls)
  expect_true("no discoveries at FDR 5%" %in% p$text$label)
  check_volcano(p, far, "no floor")
  near <- panels_drawn(plot(welch_fixture(), which = 4))[[1]]
  expect_true(any(floor_labels %in% near$text$label))
  check_volcano(near, welch_fixture(), "floor")
})

test_that("the volcano names the features asked for, and none unasked without discoveries", {
  set.seed(8)
  x <- matrix(rnorm(200 * 8), 200, dimnames = list(sprintf("f%03d", 1:200), NULL))
  far <- resample_welch(x, rep(1:2, each = 4), nsim = 200, progress = FALSE)
  expect_identical(sum(far$p.adjusted <= 0.05), 0L)
  res <- welch_fixture()
  top <- function(r, n) head(rownames(r)[order(r$p.value, -abs(r$t))], n)
  cases <- list(
    list(res = far, label = NULL, named = character()),
    list(res = far, label = 3, named = top(far, 3)),
    list(res = far, label = c("f150", "f010"), named = c("f150", "f010")),
    list(res = res, label = NULL, named = top(res, sum(res$p.adjusted <= 0.05, na.rm = TRUE))),
    list(res = res, label = c("gene200", "gene001", "gene200"), named = c("gene200", "gene001")),
    list(res = res, label = factor("gene300"), named = "gene300"))
  for (case in cases) {
    what <- paste("label =", deparse(case$label))
    args <- list(case$res, which = 4)
    if (!is.null(case$label)) args$label <- case$label
    p <- panels_drawn(do.call(plot, args))[[1]]
    expect_setequal(intersect(p$text$label, rownames(case$res)), case$named)
    check_text_fits(p, what)
    label <- if (is.null(case$label)) 10 else if (is.factor(case$label)) "gene300"
             else unique(case$label)
    check_volcano(p, case$res, what, label, all = !is.null(case$label))
  }
  # a name without a p-value has no point: said, and the others named
  expect_message(p <- panels_drawn(plot(res, which = 4, label = c("gene007", "gene002")))[[1]],
                 "gene007")
  expect_identical(intersect(p$text$label, rownames(res)), "gene002")
})

test_that("an F test draws the panels it can and says why the volcano is left out", {
  set.seed(2)
  oneway <- resample_oneway(chiaretti, chiaretti_class, nsim = 5, progress = FALSE)
  samples <- data.frame(batch = rep(c("b1", "b2"), 4), group = rep(c("u", "v", "w", "z"), each = 2))
  set.seed(3)
  two <- resample_lm(fixture(), ~ group, coef = 2:3, data = samples, nsim = 5, progress = FALSE)
  for (case in list(list(res = oneway, why = "one-way analysis of variance of 3 classes",
                         hint = "resample_welch()"),
                    list(res = two, why = "tests 2 contrasts at once",
                         hint = 'plot(contrast_tests(x, "groupv"), which = 4)'))) {
    for (which in list(1:4, c(4, 2))) {
      expect_message(p <- panels_drawn(plot(case$res, which = which)),
                     paste("Leaving out the volcano plot.*", case$why))
      said <- tryCatch(panels_drawn(plot(case$res, which = which)), message = conditionMessage)
      expect_match(said, case$hint, fixed = TRUE)
      expect_identical(vapply(p, `[[`, "", "kind"),
                       c("density", "p-values", "qq")[setdiff(which, 4)])
    }
    expect_error(plot(case$res, which = 4), class = "quillbrook_error_plot")
  }
})

test_that("plot() honours main, col and cex and refuses other arguments", {
  res <- welch_fixture()
  p <- panels_drawn(plot(res, which = c(2, 4), main = c("A", "B"), col = "blue", cex = 2))
  mains <- unlist(lapply(p, function(q) q$titles$label[q$titles$what == "main"]))
  expect_identical(mains, c("A", "B"))
  p <- panels_drawn(plot(res, which = 1:3, main = "Same"))
  expect_identical(unlist(lapply(p, function(q) q$titles$label[q$titles$what == "main"])),
                   rep("Same", 3))
  # a title too long for its panel is shrunk and cut, not clipped
  long <- strrep("a long title ", 12)
  p <- panels_drawn(plot(res, which = 1:2, main = long))
  for (q in p) {
    check_text_fits(q, "long title")
    expect_match(q$titles$label[q$titles$what == "main"], "\\.\\.\\.$")
  }
  # the discoveries in blue at twice the size, the names grown with them
  big <- panels_drawn(plot(res, which = 4, col = "blue", cex = 2))[[1]]
  plain <- panels_drawn(plot(res, which = 4))[[1]]
  pts <- big$args[[which(big$calls == "C_plotXY")[1]]]
  disc <- res$p.adjusted[!is.na(res$p.value)] <= 0.05
  expect_identical(unique(pts[[5]][disc]), "blue")   # col
  expect_identical(pts[[7]], 2)                        # cex
  sizes <- function(p) p$text$size[p$text$label %in% rownames(res)]
  expect_gt(min(sizes(big)), max(sizes(plain)))
  check_volcano(big, res, "cex = 2")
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
