# The package must work with nothing but what DESCRIPTION declares: a
# package that is used but not declared is found on a developer's machine
# (where everything is installed) and missing on a user's. So the installed
# quillbrook is copied, with the closure of its Depends, Imports and
# LinkingTo, into a library of its own, and a child R that sees only that
# library and R's own raises one of the package's errors and runs a test.

test_that("quillbrook loads, errs and tests with only its declared dependencies", {
  skip_on_cran()
  here <- find.package("quillbrook")
  db <- installed.packages(unique(c(dirname(here), .libPaths())))
  db <- db[!duplicated(db[, "Package"]), , drop = FALSE]
  deps <- tools::package_dependencies("quillbrook", db = db, recursive = TRUE,
                                      which = c("Depends", "Imports", "LinkingTo"))[[1]]
  copy <- setdiff(deps, c(rownames(installed.packages(.Library)), "R"))
  # what cli's errors need: a missing rlang was the fault this guards against
  expect_true(all(c("cli", "rlang", "Rcpp") %in% copy))
  iso <- withr::local_tempdir()
  for (p in c("quillbrook", copy)) {
    expect_true(file.copy(find.package(p, lib.loc = c(dirname(here), .libPaths())), iso,
                          recursive = TRUE), label = p)
  }
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    'extra <- setdiff(normalizePath(.libPaths()), normalizePath(c(Sys.getenv("R_LIBS"), .Library)))',
    'if (length(extra)) stop("other libraries in sight: ", paste(extra, collapse = ", "))',
    'library(quillbrook)',
    'cat(tryCatch({ row_welch(matrix(1:4, 2), 1:3); "no error" },',
    '             error = function(e) conditionMessage(e)), "\\n")',
    'set.seed(1)',
    'res <- resample_welch(golub[1:200, ], golub_class, nsim = 5, progress = FALSE)',
    'invisible(summary(res))',
    'pdf(NULL); plot(res, which = 1:4); invisible(dev.off())',
    'cat("test ran\\n")'
  ), script)
  env <- sprintf("%s=%s", c("R_LIBS", "R_LIBS_SITE", "R_LIBS_USER"), shQuote(iso))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  env = env, stdout = TRUE, stderr = TRUE))
  out <- paste(out, collapse = "\n")
  expect_false(grepl("there is no package called", out, fixed = TRUE), label = out)
  expect_match(out, "`group` must have one entry per column of `x`.", fixed = TRUE)
  expect_match(out, "test ran", fixed = TRUE)
})
