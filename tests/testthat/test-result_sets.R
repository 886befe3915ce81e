# print(), summary() and plot() of gene-set tests (R/result_sets.R).

sets_result <- function() {
  dat <- sets_data(m = 300L, shifts = list(list(rows = 1:15, by = 2)))
  set.seed(1)
  resample_sets(dat$x, list(up = c(sprintf("g%d", 1:20), "zz"), none = sprintf("g%d", 101:140),
                           few = sprintf("g%d", 200:202)), dat$design,
                nsim = 399)
}

test_that("print() and summary() say the run, what was dropped and the calls", {
  res <- sets_result()
  out <- capture.output(print(res, n = 2))
  expect_match(out[1L], "Gene-set tests on the rotation null")
  expect_true(any(grepl("3 sets given as a list, 399 rotations; 1 member not in x dropped", out)))
  expect_true(any(grepl("The 2 sets of smallest p.value", out)))
  expect_true(any(grepl("below the floor", out)))
  s <- summary(res)
  expect_identical(s$calls["0.05", "up"], 1)
  expect_identical(dim(s$calls), c(3L, 4L))
  expect_true(any(grepl("false discovery rate", capture.output(print(s)))))
  # a subset has lost its record: printed as a table
  expect_false(any(grepl("rotations", capture.output(print(res[2:3, ])))))
  expect_error(summary(res[1, ]), class = "quillbrook_error_print")
  expect_error(summary(res, fdr = 2), class = "quillbrook_error_print")
})

test_that("plot() draws one set's barcode and refuses what is not a set", {
  res <- sets_result()
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 480, 480)
  on.exit(grDevices::dev.off())
  expect_identical(plot(res, "up"), res)
  expect_identical(plot(res, 3), res)
  for (bad in list("nope", 4, c(1, 2), NA)) {
    expect_error(plot(res, bad), class = "quillbrook_error_plot")
  }
  expect_error(plot(res[1:2, ]), class = "quillbrook_error_plot")
})

test_that("the barcode's titles fit the figure with long names and wide text", {
  dat <- sets_data(m = 100L)
  name <- strrep("a long pathway name ", 6)
  set.seed(1)
  res <- resample_sets(dat$x, stats::setNames(list(1:10), name), dat$design, nsim = 49)
  for (size in list(c(480, 12), c(480, 18), c(672, 12))) {
    grDevices::png(withr::local_tempfile(fileext = ".png"), size[1], size[1], pointsize = size[2])
    grDevices::dev.control("enable")
    plot(res, 1)
    dl <- display_list()
    args <- dl$args[dl$name == "C_mtext"]
    heads <- Filter(function(a) is.character(a[[1]]) && a[[1]] != "members", args)
    expect_length(heads, 2L)
    for (a in heads) {
      # mtext()'s recorded arguments: text, side, line, outer, at, adj,
      # padj, cex, col, font
      font <- if (is.na(a[[10]])) 1 else a[[10]]
      w <- graphics::strwidth(a[[1]], "inches", cex = a[[8]], font = font)
      # centred on the plot region: its right half within the figure
      expect_lte(w / 2, graphics::par("pin")[1L] / 2 + graphics::par("mai")[4L])
    }
    grDevices::dev.off()
  }
})

test_that("print() says when p-values stay at the floor for want of rotations", {
  dat <- sets_data(m = 200L, shifts = list(list(rows = 1:15, by = 3)))
  set.seed(1)
  res <- resample_sets(dat$x, list(up = 1:15, none = 101:140), dat$design, nsim = 99)
  expect_identical(res["up", "p.value"], 1 / 100)
  expect_true(any(grepl("at the floor without a tail fit", capture.output(print(res)))))
})
