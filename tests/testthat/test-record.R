# The record's schema: every field in its part, the required ones there.

test_that("new_record() orders the fields by the schema and refuses strays and gaps", {
  res <- withr::with_seed(2, resample_welch(golub[1:40, ], golub_class, nsim = 2, progress = FALSE))
  info <- attr(res, "resample")
  schema <- quillbrook:::record_schema
  expect_identical(names(info), intersect(schema$field, names(info)))
  expect_true(all(schema$field[schema$required] %in% names(info)))
  part <- function(from) info[intersect(names(info), schema$field[schema$from == from])]
  parts <- lapply(c(setup = "setup", data = "data", draws = "draws", stamp = "stamp", run = "run"), part)
  rebuilt <- quillbrook:::new_record(parts$setup, parts$data, parts$draws, parts$stamp, parts$run)
  expect_identical(rebuilt, info)
  stray <- parts
  stray$setup$n_null <- 1
  expect_error(do.call(quillbrook:::new_record, unname(stray)), "out of place: n_null")
  typo <- parts
  typo$run$tails <- typo$run$tail
  expect_error(do.call(quillbrook:::new_record, unname(typo)), "out of place: tails")
  gap <- parts
  gap$setup$title <- NULL
  expect_error(do.call(quillbrook:::new_record, unname(gap)), "missing: title")
})
