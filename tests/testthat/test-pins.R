# Whole results of seeded calls, bit for bit as tools/make-pins.R stored
# them: columns, p-values and what the draws decide in the record.

test_that("seeded results of every kind are as pinned", {
  pins <- readRDS(test_path("fixtures", "pins.rds"))
  cases <- pin_cases()
  expect_setequal(names(pins), names(cases))
  # the record's fields compared by name: their order is the schema's
  by_name <- function(pin) {
    pin$record <- pin$record[sort(names(pin$record))]
    pin
  }
  for (name in names(cases)) {
    expect_identical(by_name(run_pin(cases[[name]])), by_name(pins[[name]]), label = name)
  }
})
