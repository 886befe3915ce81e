# sample_index() against sample.int() and a plain-R replay of the lattice
# sampler from runif(). The routine behind it, ct_sample_idx, is tested in
# test-native-sampler.R.

test_that("sample_index() draws what sample.int() draws", {
  cases <- expand.grid(n = c(1, 2, 3, 10, 1000, 123457, 2147483647),
                       sample_kind = c("Rejection", "Rounding"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    local_rng(sample_kind = cases$sample_kind[i])
    n <- cases$n[i]
    info <- paste(n, cases$sample_kind[i])
    set.seed(100 + i)
    expected <- sample.int(n, 200, replace = TRUE)
    set.seed(100 + i)
    expect_identical(sample_index(n, 200), expected, info = info)
  }
})

test_that("sample_index() with the lattice sampler replays from runif()", {
  cases <- list(
    list("Mersenne-Twister", 0L, c(1, 2, 3, 10, 1000, 1431655766, 2147483647)),
    list("L'Ecuyer-CMRG", 1L, c(1, 2, 3, 10, 1000, 1431655696, 2147483647))
  )
  for (case in cases) {
    local_rng(case[[1]])
    for (n in case[[3]]) {
      info <- paste(case[[1]], n)
      set.seed(n %% 1000)
      ref <- lattice_replay(n, 300, cmrg = case[[2]] == 1L)
      set.seed(n %% 1000)
      expect_identical(sample_index(n, 300, sampler = "lattice"), ref$index, info = info)
    }
  }
})

test_that("sample_index() picks the lattice of the current generator", {
  local_rng("L'Ecuyer-CMRG")
  set.seed(77)
  cmrg <- sample_index(1431655696, 100, sampler = "lattice")
  set.seed(77)
  expect_identical(cmrg, lattice_replay(1431655696, 100, cmrg = TRUE)$index)
  # Its outputs are off the 2^-32 lattice.
  set.seed(77)
  expect_error(.Call(ct_sample_idx, 1431655696, 100, 1L, 0L), "off-grid", fixed = TRUE)
})

test_that("sample_index() in the sample.int mode never fails, whatever the generator", {
  for (kind in c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper")) {
    local_rng(kind)
    set.seed(5)
    expected <- sample.int(10, 50, replace = TRUE)
    set.seed(5)
    expect_identical(sample_index(10, 50), expected)
  }
})

test_that("sample_index() checks its arguments before any draw", {
  local_rng()
  set.seed(6)
  state <- .Random.seed
  bad <- list(
    n = quote(sample_index(0, 5)), n = quote(sample_index(3.5, 5)),
    n = quote(sample_index("10", 5)), n = quote(sample_index(2^31, 5)),
    n = quote(sample_index(c(2, 3), 5)), size = quote(sample_index(10, -1)),
    size = quote(sample_index(10, 2.5)), size = quote(sample_index(10, NA)),
    sampler = quote(sample_index(10, 5, sampler = "fast")),
    sampler = quote(sample_index(10, 5, sampler = c("lattice", "sample.int")))
  )
  for (i in seq_along(bad)) {
    err <- tryCatch(eval(bad[[i]]), error = function(e) e)
    expect_s3_class(err, "rlang_error")
    expect_match(conditionMessage(err), paste0("`", names(bad)[i], "`"), fixed = TRUE,
                 info = deparse(bad[[i]]))
  }
  expect_snapshot(error = TRUE, {
    sample_index(0, 5)
    sample_index(3.5, 5)
    sample_index("10", 5)
    sample_index(2^31, 5)
    sample_index(10, -1)
    sample_index(10, 2.5)
    sample_index(10, NA)
    sample_index(10, 5, sampler = "fast")
  })
  expect_identical(.Random.seed, state)
  expect_identical(sample_index(10, 0), integer(0))
  expect_identical(sample_index(10, 0, sampler = "lattice"), integer(0))
})

test_that("the lattice sampler is refused in R under an off-lattice generator", {
  for (kind in c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper")) {
    local_rng(kind)
    set.seed(6)
    state <- .Random.seed
    err <- tryCatch(sample_index(10, 5, sampler = "lattice"), error = function(e) e)
    expect_s3_class(err, "rlang_error")
    expect_match(conditionMessage(err), kind, fixed = TRUE)
    expect_identical(.Random.seed, state)
    expect_identical(RNGkind()[1], kind)
  }
  local_rng("Wichmann-Hill")
  expect_snapshot(error = TRUE, sample_index(10, 5, sampler = "lattice"))
})
