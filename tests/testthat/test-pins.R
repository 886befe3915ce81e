# Whole results of seeded calls, bit for bit as tools/make-pins.R stored
# them: columns, p-values and what the draws decide in the record.

test_that("seeded results of every kind are as pinned", {
  pins <- readRDS(test_path("fixtures", "pins.rds"))
  cases <- pin_cases()
  expect_setequal(names(pins), names(cases))
  for (name in names(cases)) {
    expect_identical(run_pin(cases[[name]]), pins[[name]], label = name)
  }
})
