# Regenerates tests/testthat/fixtures/pins.rds: the whole results of seeded
# calls of resample_welch(), resample_oneway() and resample_lm() (see
# tests/testthat/helper-pins.R). They pin what users get: a reordering of
# the pools or of the draws would change every user's p-values and fail
# test-pins.R. Regenerate ONLY for a deliberate change of results, and say
# in NEWS.md which results moved.
#
#   R_LIBS=LIB Rscript tools/make-pins.R
suppressPackageStartupMessages({
  library(quillbrook)
  library(testthat)
})
source(file.path("tests", "testthat", "helper-pins.R"))
attach(asNamespace("quillbrook"), name = "qb_internal", warn.conflicts = FALSE)
pins <- lapply(pin_cases(), run_pin)
saveRDS(pins, file.path("tests", "testthat", "fixtures", "pins.rds"), version = 2)
cat(sprintf("wrote %d pins\n", length(pins)))
