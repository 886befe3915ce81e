# The two cores a two-core benchmark runs on (taskset's list, the first
# two) and pinning a process to one. Sourced by first_call.R and streams.R.

# The cores this process may run on.
allowed <- function(pid = Sys.getpid()) {
  out <- system2("taskset", c("-pc", pid), stdout = TRUE)
  spec <- strsplit(sub(".*: *", "", out), ",")[[1]]
  unlist(lapply(spec, function(s) {
    r <- as.integer(strsplit(s, "-")[[1]])
    if (length(r) == 2L) seq(r[[1]], r[[2]]) else r
  }))
}
cores <- allowed()
if (length(cores) < 2L) stop("needs two cores: run it under taskset -c A,B")
cores <- cores[1:2]
pin <- function(pid, core) invisible(system2("taskset", c("-pc", core, pid), stdout = FALSE))
