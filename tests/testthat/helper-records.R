# Two runs of the same test are the same result when they hold the same
# numbers and the same record, whatever call produced them and whenever they
# ran: comparisons of whole results in the tests leave the run's `call` and
# `time` out (test-record_data.R checks those on their own), and what its
# workers cost it, which is timing (test-parallel_schedule.R checks it).
local({
  drop_run <- function(x, path = "x") {
    info <- attr(x, "resample")
    if (is.list(info)) attr(x, "resample") <- info[setdiff(names(info), c("call", "time", "workers"))]
    list(object = x, path = path)
  }
  registerS3method("compare_proxy", "quillbrook_test", drop_run, envir = asNamespace("waldo"))
})
