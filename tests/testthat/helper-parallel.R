# Data, runs and plans shared by the tests of runs on workers and of their
# replay.

# Small data: the cost of these tests is the workers' start-up.
par_x <- function(rows, cols, seed) {
  set.seed(seed)
  x <- matrix(rnorm(rows * cols), nrow = rows)
  x[1:3, 1:2] <- x[1:3, 1:2] + 3
  x
}
x2 <- par_x(30, 6, 11)
g2 <- rep(c("a", "b"), each = 3)
x3 <- par_x(30, 9, 12)
g3 <- rep(c("u", "v", "w"), 3)

# Socket workers as the help advises: their futures return in milliseconds.
with_plan <- function(code, ...) {
  withr::local_options(socketOptions = "no-delay")
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}
