# Faults found by the fuzz and the memory checkers, each pinned by the call
# that showed it. Calls that could hang run in a child R process with a time
# limit, so that a regression fails the test instead of stalling the suite.

run_in_child <- function(code, seconds = 30) {
  timeout <- Sys.which("timeout")
  if (!nzchar(timeout)) skip("needs the timeout command")
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  on.exit(unlink(c(script, out)))
  writeLines(c("suppressPackageStartupMessages(library(quillbrook))",
               "ns <- asNamespace('quillbrook')", code), script)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  status <- system2(timeout, c("-s", "KILL", seconds, shQuote(file.path(R.home("bin"), "Rscript")),
                               "--vanilla", shQuote(script)),
                    env = env, stdout = out, stderr = out)
  list(status = status, output = readLines(out))
}

test_that("no features and huge group sizes or replicate counts finish at once", {
  skip_on_os("windows")
  # With rows = 0 nothing is drawn and every result is empty, but the loops
  # over samples and replicates used to run 2^31 (or 2^62) empty rounds.
  res <- run_in_child(c(
    "M <- .Machine$integer.max",
    "s0 <- { set.seed(1); .Random.seed }",
    "set.seed(1)",
    "r <- list(",
    "  .Call(ns$ct_sim_blocks, 1, 0L, M, M, numeric(), M, 1L, 0L),",
    "  .Call(ns$ct_sim_blocks, 1, 0L, M, M, numeric(), M, 0L, 0L),",
    "  .Call(ns$ct_sim_final, 1, 0L, M, M, numeric(), 1L, 0L),",
    "  .Call(ns$ct_stats_idx, 1, integer(), integer(), 0L, M, M, numeric(), 1L),",
    "  .Call(ns$cf_sim_perm, matrix(0, 0, 5), 5L, numeric(), M))",
    "stopifnot(identical(lengths(r), c(0L, 0L, 2L, 2L, 2L)),",
    "          identical(lengths(r[[3]]), c(t = 0L, sp = 0L)),",
    "          identical(lengths(r[[5]]), c(F = 0L, rmse = 0L)),",
    # Nothing was drawn.
    "          identical(.Random.seed, s0))",
    "cat('done\\n')"), seconds = 60)
  expect_identical(res$status, 0L)
  expect_identical(tail(res$output, 1), "done")
})
