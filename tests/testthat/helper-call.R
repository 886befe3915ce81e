# The checked call an entry would run, without running it: the entry's
# body is run_checked(check_<entry>_call(...)), whose inner call this runs
# with the entry's arguments.
inputs_of <- function(entry, ...) {
  f <- entry
  body(f) <- body(entry)[[2L]][[2L]]
  f(...)
}
