# The volcano's names: left out, smallest ranks last, when they cannot fit.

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
