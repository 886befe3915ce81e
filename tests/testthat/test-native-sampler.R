# ct_sample_idx and the index sampler behind every pool draw, against
# sample.int() and a plain-R replay of the lattice sampler from runif(), and
# at chosen generator outputs through a scripted user-supplied generator.

test_that("the sample.int mode draws what sample.int() draws", {
  cases <- expand.grid(n = c(1, 2, 3, 10, 1000, 123457, 2147483647),
                       sample_kind = c("Rejection", "Rounding"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    local_rng(sample_kind = cases$sample_kind[i])
    n <- cases$n[i]
    info <- paste(n, cases$sample_kind[i])
    set.seed(100 + i)
    expected <- sample.int(n, 200, replace = TRUE)
    state <- .Random.seed
    set.seed(100 + i)
    expect_identical(.Call(ct_sample_idx, n, 200, 0L, 0L), expected, info = info)
    expect_identical(.Random.seed, state, info = info)
    # The lattice flag alone is ignored in this mode.
    set.seed(100 + i)
    expect_identical(.Call(ct_sample_idx, n, 200, 0L, 1L), expected, info = info)
  }
})

test_that("the two sample kinds give different draws", {
  local_rng(sample_kind = "Rounding")
  set.seed(3)
  rounding <- .Call(ct_sample_idx, 1e6, 50, 0L, 0L)
  set.seed(3)
  expect_identical(rounding, as.integer(floor(1e6 * runif(50)) + 1))
  RNGkind(sample.kind = "Rejection")
  set.seed(3)
  expect_false(identical(.Call(ct_sample_idx, 1e6, 50, 0L, 0L), rounding))
})

test_that("a fractional n reaches the two modes differently", {
  # sample.int mode: R_unif_index(3.5) gives 0 to 3, i.e. what 4 gives
  # under rejection sampling (both draw 2 bits) and floor(3.5 u) under
  # rounding.
  local_rng()
  set.seed(9)
  got <- .Call(ct_sample_idx, 3.5, 400, 0L, 0L)
  expect_setequal(unique(got), 1:4)
  set.seed(9)
  expect_identical(got, sample.int(4, 400, replace = TRUE))

  local_rng(sample_kind = "Rounding")
  set.seed(9)
  got <- .Call(ct_sample_idx, 3.5, 400, 0L, 0L)
  set.seed(9)
  expect_identical(got, as.integer(floor(3.5 * runif(400)) + 1))

  # Lattice mode: the range is truncated to 3.
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    local_rng(kind)
    cmrg <- as.integer(kind == "L'Ecuyer-CMRG")
    set.seed(9)
    got <- .Call(ct_sample_idx, 3.5, 400, 1L, cmrg)
    expect_setequal(unique(got), 1:3)
    set.seed(9)
    expect_identical(got, .Call(ct_sample_idx, 3, 400, 1L, cmrg))
  }
})

test_that("the lattice mode replays from runif() on both lattices", {
  # Ranges chosen so that rejection is common (about 1/3 of the lattice
  # for the two large n), which also pins the draws it consumes.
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
      got <- .Call(ct_sample_idx, n, 300, 1L, case[[2]])
      expect_identical(got, ref$index, info = info)
      expect_identical(.Random.seed, seed_after(n %% 1000, runif(ref$used)), info = info)
      if (n == 1) expect_identical(ref$used, 300L)
      if (n > 1e9 && n < 2e9) expect_gt(ref$used, 350L)
    }
  }
})

test_that("a generator off the lattice fails after every draw is made", {
  for (kind in c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper")) {
    local_rng(kind)
    for (cmrg in 0:1) {
      set.seed(5)
      ref <- lattice_replay(10, 50, cmrg = cmrg == 1L)
      expected_seed <- seed_after(5, runif(ref$used))
      set.seed(5)
      err <- tryCatch(.Call(ct_sample_idx, 10, 50, 1L, cmrg), error = function(e) e)
      expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
      expect_identical(conditionMessage(err), "lattice sampler: off-grid unif_rand() output")
      expect_identical(.Random.seed, expected_seed, info = kind)
    }
    # The sample.int mode never fails, whatever the generator.
    set.seed(5)
    expected <- sample.int(10, 50, replace = TRUE)
    set.seed(5)
    expect_identical(.Call(ct_sample_idx, 10, 50, 0L, 0L), expected)
  }
})

test_that("the wrong lattice for the generator is also off the grid", {
  local_rng("Mersenne-Twister")
  set.seed(1)
  expect_error(.Call(ct_sample_idx, 10, 50, 1L, 1L), "off-grid unif_rand() output", fixed = TRUE)
  local_rng("L'Ecuyer-CMRG")
  set.seed(1)
  expect_error(.Call(ct_sample_idx, 10, 50, 1L, 0L), "off-grid unif_rand() output", fixed = TRUE)
})

test_that("size is truncated; a size below 0 or not a number is R's length error", {
  local_rng()
  set.seed(2)
  state <- .Random.seed
  for (size in c(0, 0.5, 0.999)) {
    for (lattice in 0:1) {
      expect_identical(.Call(ct_sample_idx, 10, size, lattice, 0L), integer(0))
      expect_identical(.Random.seed, state)
    }
  }
  set.seed(2)
  two <- sample.int(10, 2, replace = TRUE)
  set.seed(2)
  expect_identical(.Call(ct_sample_idx, 10, 2.9, 0L, 0L), two)
  set.seed(2)
  two <- lattice_replay(10, 2, FALSE)$index
  set.seed(2)
  expect_identical(.Call(ct_sample_idx, 10, 2.9, 1L, 0L), two)

  for (size in c(-1, -1.5, NaN, NA, -Inf, Inf, 1e19, -1e19)) {
    err <- tryCatch(.Call(ct_sample_idx, 10, size, 1L, 0L), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_false(inherits(err, "C++Error"))
    expect_identical(conditionMessage(err), "negative length vectors are not allowed",
                     info = size)
    expect_false(touches_generator(.Call(ct_sample_idx, 10, size, 1L, 0L)), info = size)
  }
})

test_that("an n outside 1 to 2147483647 is refused before the generator is touched", {
  local_rng()
  for (n in c(NaN, NA, 0, 0.999, -1, -Inf, 2147483648, 4294967296, 1e10, Inf)) {
    for (lattice in 0:1) {
      err <- tryCatch(.Call(ct_sample_idx, n, 5, lattice, 0L), error = function(e) e)
      expect_identical(class(err)[1], "Rcpp::exception")
      expect_identical(conditionMessage(err),
                       "ct_sample_idx: n must be a number from 1 to 2147483647", info = n)
      expect_false(touches_generator(.Call(ct_sample_idx, n, 5, lattice, 0L)), info = n)
    }
  }
  # The n check comes after both conversions and before the size is used.
  expect_error(.Call(ct_sample_idx, 0, "a", 0L, 0L), "target=double", fixed = TRUE)
  expect_error(.Call(ct_sample_idx, 0, -1, 0L, 0L), "n must be a number", fixed = TRUE)
  # The flags are converted inside the scope, after the n check.
  expect_error(.Call(ct_sample_idx, 0, 5, "a", NULL), "n must be a number", fixed = TRUE)
  err <- tryCatch(.Call(ct_sample_idx, 5, 5, "a", NULL), error = function(e) e)
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=0].")
  err <- tryCatch(.Call(ct_sample_idx, 5, 5, 1:2, 1L), error = function(e) e)
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=2].")
})

test_that("flags are any integers: nonzero means on, NA included", {
  local_rng()
  set.seed(4)
  expected <- .Call(ct_sample_idx, 50, 30, 1L, 0L)
  set.seed(4)
  expect_identical(.Call(ct_sample_idx, 50, 30, NA_integer_, 0L), expected)
  set.seed(4)
  expect_identical(.Call(ct_sample_idx, 50, 30, -3L, FALSE), expected)
})

# A user-supplied generator that returns given values, so the lattice
# arithmetic can be checked at chosen points. The last value repeats.
scripted_rng_lib <- local({
  built <- NULL
  function() {
    if (is.null(built)) {
      dir <- tempfile("scripted")
      dir.create(dir)
      src <- file.path(dir, "scripted.c")
      writeLines(c(
        "#include <R_ext/Random.h>",
        "static double vals[64], out;",
        "static int nvals = 1, pos = 0;",
        "double *user_unif_rand(void) {",
        "  out = vals[pos < nvals ? pos : nvals - 1];",
        "  pos++;",
        "  return &out;",
        "}",
        "void feed(double *v, int *n) {",
        "  nvals = *n; pos = 0;",
        "  for (int i = 0; i < *n; i++) vals[i] = v[i];",
        "}",
        "void consumed(int *n) { *n = pos; }"
      ), src)
      r <- file.path(R.home("bin"), "R")
      status <- suppressWarnings(system2(r, c("CMD", "SHLIB", shQuote(src)),
                                         stdout = FALSE, stderr = FALSE))
      so <- file.path(dir, paste0("scripted", .Platform$dynlib.ext))
      built <<- if (status == 0 && file.exists(so)) so else ""
    }
    built
  }
})

local_scripted_rng <- function(env = parent.frame()) {
  skip_on_cran()
  so <- scripted_rng_lib()
  if (!nzchar(so)) skip("no C compiler for the scripted generator")
  dyn.load(so)
  withr::defer(dyn.unload(so), envir = env)
  # Registered after the unload, so the generator is switched back first.
  local_rng(env = env)
  RNGkind("user-supplied")
  list(
    feed = function(u) {
      invisible(.C("feed", as.double(u), length(u), NAOK = TRUE, PACKAGE = "scripted"))
    },
    consumed = function() .C("consumed", 0L, PACKAGE = "scripted")[[1]]
  )
}

test_that("the lattice arithmetic at chosen generator outputs", {
  rng <- local_scripted_rng()
  bits <- function(w) w / 2^32
  cmrg <- function(j) j / 4294967088
  off <- "lattice sampler: off-grid unif_rand() output"
  cases <- list(
    # 2^-32 lattice, n = 3: stride 1431655765, only w = 2^32 - 1 rejected;
    # x = 0.5 (below 2^-32) is w = 0 and not flagged.
    list(3, 0L, bits(c(0.5, 1431655764, 1431655765, 2863311530, 4294967295, 4294967294)),
         c(1L, 1L, 2L, 3L, 3L), 6L, NULL),
    # n = 2: nothing rejected, the halves split at 2^31.
    list(2, 0L, bits(c(2147483647, 2147483648, 0, 4294967295)), c(1L, 2L, 1L, 2L), 4L, NULL),
    # x = 5.25 is flagged, and its lattice value 5 is used all the same.
    list(3, 0L, bits(c(5.25, 7)), c(1L, 1L), 2L, off),
    # A flagged output that is rejected still fails the call at the end.
    list(3, 0L, bits(c(4294967295.5, 7)), 1L, 2L, off),
    # L'Ecuyer lattice, n = 3: stride 1431655695; j = 4294967086 and
    # 4294967087 are rejected.
    list(3, 1L, cmrg(c(1, 1431655695, 1431655696, 4294967086, 4294967087, 4294967085)),
         c(1L, 1L, 2L, 3L), 6L, NULL),
    # Within 0.001 of the lattice: not flagged; 17.3 is, and still gives w = 16.
    list(3, 1L, cmrg(c(17.0004, 2863311390)), c(1L, 2L), 2L, NULL),
    list(3, 1L, cmrg(c(17.3, 2863311390)), c(1L, 2L), 2L, off),
    list(3, 1L, cmrg(c(16.9996, 2863311390)), c(1L, 2L), 2L, NULL),
    list(3, 1L, cmrg(c(17.005, 2863311390)), c(1L, 2L), 2L, off),
    list(3, 1L, cmrg(c(16.995, 2863311390)), c(1L, 2L), 2L, off),
    # x below 0.5 rounds to v = 0 and is always rejected; flagged only
    # beyond the tolerance.
    list(3, 1L, cmrg(c(0.0005, 5)), 1L, 2L, NULL),
    list(3, 1L, cmrg(c(0.3, 5)), 1L, 2L, off),
    # n = 1: every on-lattice output is accepted at once.
    list(1, 1L, cmrg(c(4294967087, 1, 2e9)), c(1L, 1L, 1L), 3L, NULL),
    list(1, 0L, bits(c(4294967295, 0, 2e9)), c(1L, 1L, 1L), 3L, NULL),
    # NaN from a broken generator is off the lattice and redrawn.
    list(3, 0L, c(NaN, bits(7)), 1L, 2L, off),
    list(3, 1L, c(NaN, cmrg(5)), 1L, 2L, off)
  )
  for (case in cases) {
    info <- paste(case[[1]], case[[2]], paste(format(case[[3]], digits = 17), collapse = " "))
    rng$feed(case[[3]])
    err <- NULL
    got <- tryCatch(.Call(ct_sample_idx, case[[1]], length(case[[4]]), 1L, case[[2]]),
                    error = function(e) err <<- e)
    if (is.null(case[[6]])) {
      expect_null(err, info = info)
      expect_identical(got, case[[4]], info = info)
    } else {
      expect_identical(if (is.null(err)) "no error" else conditionMessage(err), case[[6]],
                       info = info)
    }
    expect_identical(rng$consumed(), case[[5]], info = info)
  }
})

test_that("a generator stuck on a rejected value ends the draw instead of hanging", {
  rng <- local_scripted_rng()
  rng$feed(4294967295 / 2^32)
  expect_error(.Call(ct_sample_idx, 3, 1, 1L, 0L), "lattice sampler: off-grid unif_rand() output",
               fixed = TRUE)
  expect_identical(rng$consumed(), 1048576L)
  rng$feed(4294967087 / 4294967088)
  expect_error(.Call(ct_sample_idx, 3, 1, 1L, 1L), "lattice sampler: off-grid unif_rand() output",
               fixed = TRUE)
  expect_identical(rng$consumed(), 1048576L)
})

test_that("the sample.int mode ignores where the outputs lie", {
  rng <- local_scripted_rng()
  rng$feed(5.25 / 2^32)
  expect_identical(.Call(ct_sample_idx, 10, 3, 0L, 0L), c(1L, 1L, 1L))
})

test_that("an R_unif_index() result outside the range fails after the draws", {
  rng <- local_scripted_rng()
  # Under rounding, R_unif_index(n) is floor(n * u): NaN for a NaN output.
  suppressWarnings(RNGkind(sample.kind = "Rounding"))
  cases <- list(
    list(quote(.Call(ct_sample_idx, 10, 4, 0L, 0L)), 4L,
         "ct_sample_idx: R_unif_index() returned an index outside [0, n)"),
    list(quote(.Call(ct_sim_blocks, c(1, 2, 3), 2L, 2L, 3L, c(1, 1), 2L, 0L, 0L)), 20L,
         "ct_sim_blocks: R_unif_index() returned an index outside the pool"),
    list(quote(.Call(ct_sim_final, c(1, 2, 3), 2L, 2L, 3L, c(1, 1), 0L, 0L)), 10L,
         "ct_sim_final: R_unif_index() returned an index outside the pool"),
    # Blocks of 4 and 6 cells from a pool of 5: a permutation (5 draws),
    # then 6 draws with replacement, per replicate.
    list(quote(.Call(ct_block_sim, as.double(1:5), 2L, 2L, 3L, c(1, 1), 2L, 1L)), 22L,
         "ct_block_sim: R_unif_index() returned an index outside its range")
  )
  for (case in cases) {
    rng$feed(c(0.3, NaN, 0.6))
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_identical(class(err)[1], "Rcpp::exception")
    expect_identical(conditionMessage(err), case[[3]])
    expect_identical(rng$consumed(), case[[2]], info = case[[3]])
  }
})
