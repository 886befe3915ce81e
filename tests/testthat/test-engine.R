# The run itself: nothing on its way catches what reaches the caller.

test_that("no code a run goes through catches errors: a time limit must reach the caller", {
  # R clears a time limit once it fires, so a handler that catches the
  # error, wherever it is, lets the run go on without any limit. Walked from
  # the entry points (and what a worker evaluates) through every function
  # of the namespace they name, methods of their generics and functions
  # kept in lists.
  ns <- asNamespace("quillbrook")
  objects <- ls(ns, all.names = TRUE)
  catchers <- c("tryCatch", "try", "withRestarts", "invokeRestart", "computeRestarts")
  todo <- c("resample_welch", "resample_oneway", "resample_lm", "replay_stream", "run_piece")
  seen <- character()
  offenders <- character()
  while (length(todo)) {
    name <- todo[[1L]]
    todo <- todo[-1L]
    if (name %in% seen) next
    seen <- c(seen, name)
    obj <- get(name, envir = ns)
    funs <- if (is.function(obj)) list(obj) else if (is.list(obj)) Filter(is.function, unlist(obj)) else list()
    for (f in funs) {
      used <- unique(c(all.names(body(f)), unlist(lapply(formals(f), all.names))))
      if (any(catchers %in% used)) offenders <- c(offenders, name)
      if ("UseMethod" %in% used) used <- c(used, grep(paste0("^", name, "\\."), objects, value = TRUE))
      todo <- c(todo, setdiff(intersect(used, objects), seen))
    }
  }
  expect_identical(unique(offenders), character())
  # the walk reaches the setups, the ratios' fit, and both ways of drawing
  expect_true(all(c("welch_setup", "ratio_likelihood", "run_test", "run_chunks", "run_units",
                    "run_futures", "share_setup") %in% seen))
})
