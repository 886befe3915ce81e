# A small matrix for the tests of the inputs and of the unit of a feature:
# 40 features, four of them shifted in three samples and one constant.

scale_data <- function() {
  set.seed(31)
  x <- matrix(rnorm(40 * 6, mean = 5), nrow = 40, dimnames = list(sprintf("g%02d", 1:40), NULL))
  x[1:4, 1:3] <- x[1:4, 1:3] + 2
  x[5, ] <- 3                       # constant
  x
}
