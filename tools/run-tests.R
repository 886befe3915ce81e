# Runs tests/testthat against the installed quillbrook and prints a plain
# "N passed, N failed" line. Arguments: an optional filter on test files.
args <- commandArgs(TRUE)
filter <- if (length(args)) args[[1]] else NULL
library(testthat)
# Report every failure, not only the first ten.
options(testthat.progress.max_fails = Inf)
# A development run: snapshot tests (skipped on CRAN by default) run too.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
res <- test_dir("tests/testthat", package = "quillbrook", load_package = "installed",
                filter = filter, stop_on_failure = FALSE,
                reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped) - sum(df$warning)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
