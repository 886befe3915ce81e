test_that("the shipped Golub data match multtest's", {
  expect_identical(dim(golub), c(3051L, 38L))
  expect_identical(as.vector(table(golub_class)), c(27L, 11L))
  expect_identical(levels(golub_class), c("ALL", "AML"))
  skip_if_not_installed("multtest")
  env <- new.env()
  utils::data(golub, package = "multtest", envir = env)
  expect_identical(unname(golub), unname(env$golub))
  expect_identical(rownames(golub), env$golub.gnames[, 3])
  expect_identical(as.integer(golub_class) - 1L, as.integer(env$golub.cl))
})

test_that("the shipped Chiaretti data have three real subtypes", {
  expect_identical(dim(chiaretti), c(1000L, 89L))
  expect_identical(as.vector(table(chiaretti_class)), c(42L, 37L, 10L))
  expect_false(anyNA(chiaretti))
  skip_if_not_installed("ALL")
  skip_if_not_installed("Biobase")
  env <- new.env()
  utils::data(ALL, package = "ALL", envir = env)
  # slots read directly, so the tests declare no dependency on Biobase
  pd <- env$ALL@phenoData@data[colnames(chiaretti), ]
  expect_identical(as.character(chiaretti_class), as.character(pd$mol.biol))
  expect_true(all(substr(pd$BT, 1, 1) == "B"))
  ex <- get("exprs", env$ALL@assayData)[rownames(chiaretti), colnames(chiaretti)]
  expect_lte(max(abs(ex - chiaretti)), 5e-5)
})

test_that("ALL and AML differ in the Golub data, as published", {
  set.seed(1)
  res <- resample_welch(golub[1:500, ], golub_class, nsim = 5, progress = FALSE)
  expect_gt(sum(res$p.adjusted <= 0.05), 50)
})
