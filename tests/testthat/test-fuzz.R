# Random-argument fuzz of the eight native routines. Each call gets a valid
# small argument list with one to three arguments replaced by something
# hostile (wrong types, NULL, empty or long vectors, NA/NaN/Inf, negative and
# overflowing sizes) under a random generator, off-lattice ones included.
# The calls run in child R processes with a time limit: every call must
# return or raise an ordinary R error, none may crash or hang the process,
# and R must still work afterwards.

fuzz_routines <- c("ct_stats_idx", "ct_sim_blocks", "ct_sim_final", "ct_sample_idx",
                   "ct_block_sim", "cf_stats", "cf_sim_draw", "cf_sim_perm")

# Hostile values by argument kind.
bad_common <- list(NULL, character(), "a", list(1, 2), sum, new.env(), quote(x),
                   complex(real = 1, imaginary = 1), as.raw(3), TRUE, NA)
bad_int_scalar <- c(bad_common, list(
  0L, 1L, 2L, -1L, -2L, NA_integer_, -.Machine$integer.max, .Machine$integer.max,
  .Machine$integer.max - 1L, 2^30, 65536L, 46341L, NaN, Inf, -Inf, 1e10, -1e10, 2.5,
  -0.5, "3", c(1L, 2L), integer(), NA_real_, 2^31, -2^31))
bad_dbl_scalar <- c(bad_common, list(
  0, 1, 3.5, -1, NaN, NA_real_, Inf, -Inf, 2^31 - 1, 2^31, 2^32, 2^53, 2^63, -2^63,
  1e300, -1e-300, .Machine$double.xmin, "5", c(1, 2), numeric(), 0.99))
bad_vector <- function(n) c(bad_common, list(
  numeric(), integer(), c(NA, 1), c(NaN, Inf, -Inf, 1), rep(NA_real_, n),
  rep(Inf, n), rep(-Inf, n), rep(NaN, n), rep(.Machine$double.xmax, n),
  rep(1e-310, n), seq_len(n), rep(c(TRUE, FALSE), length.out = n), as.character(seq_len(n)),
  rnorm(max(n - 1L, 0L)), rnorm(n + 1L), rnorm(2e5), matrix(rnorm(n), 1),
  array(rnorm(8), c(2, 2, 2))))
bad_index <- function(n, hi) c(bad_common, list(
  integer(), rep(NA_integer_, n), rep(0L, n), rep(-1L, n), rep(hi + 1L, n),
  rep(.Machine$integer.max, n), rep(-.Machine$integer.max, n), rep(1e10, n),
  rep(2.9, n), rep(NaN, n), c(rep(1L, max(n - 1L, 0L)), NA), seq_len(n) - 1L,
  rep(hi, n + 1L), as.character(rep(1L, n)), sample.int(3e5, 3e5, TRUE)))
bad_matrix <- function(r, c) c(bad_common, list(
  matrix(numeric(), 0, c), matrix(numeric(), r, 0), matrix(numeric(), 0, 0),
  matrix(NA_real_, r, c), matrix(NaN, r, c), matrix(rep_len(c(Inf, -Inf), r * c), r, c),
  matrix(.Machine$double.xmax, r, c), matrix(seq_len(r * c), r, c),
  matrix(as.character(seq_len(r * c)), r, c), rnorm(r * c), array(rnorm(r * c), c(r, c, 1)),
  data.frame(a = rnorm(r)), structure(rnorm(r * c), dim = c(r, c, 1L)),
  matrix(TRUE, r, c), matrix(rnorm(2e5), 2)))

# A valid call of each routine with small random dimensions.
valid_args <- function(routine) {
  rows <- sample(0:6, 1)
  n1 <- sample(0:4, 1)
  n2 <- sample(0:4, 1)
  npool <- sample(1:30, 1)
  pool <- rnorm(npool)
  scale <- runif(rows) + 0.1
  nsim <- sample(0:5, 1)
  lat <- sample(0:1, 1)
  cmrg <- sample(0:1, 1)
  k <- sample(1:4, 1)
  ncols <- sample(0:8, 1)
  g <- sample.int(k, ncols, replace = TRUE) - 1L
  z <- matrix(rnorm(rows * ncols), rows, ncols)
  switch(routine,
    ct_stats_idx = list(pool = pool, idx1 = sample.int(npool, rows * n1, TRUE),
                        idx2 = sample.int(npool, rows * n2, TRUE), rows = rows, n1 = n1,
                        n2 = n2, scale = scale, want_t = sample(0:1, 1)),
    ct_sim_blocks = list(pool = pool, rows = rows, n1 = n1, n2 = n2, scale = scale,
                         nsim = nsim, use_lattice = lat, cmrg_grid = cmrg),
    ct_sim_final = list(pool = pool, rows = rows, n1 = n1, n2 = n2, scale = scale,
                        use_lattice = lat, cmrg_grid = cmrg),
    ct_sample_idx = list(n = as.double(sample(1:50, 1)), size = as.double(sample(0:20, 1)),
                         use_lattice = lat, cmrg_grid = cmrg),
    ct_block_sim = list(pool = pool, rows = rows, n1 = n1, n2 = n2, scale = scale,
                        nsim = nsim, want_t = sample(0:1, 1)),
    cf_stats = list(z = z, g = g, k = k),
    cf_sim_draw = list(pool = pool, rows = rows, n = ncols, scale = if (rows) scale else 1,
                       g = g, k = k, use_lattice = lat, cmrg_grid = cmrg),
    cf_sim_perm = list(z = z, sizes = tabulate(g + 1L, k), scale = scale, nsim = nsim))
}

arg_kind <- c(pool = "vector", scale = "vector", idx1 = "index", idx2 = "index",
              g = "index", sizes = "index", z = "matrix", n = "scalar", size = "dscalar",
              rows = "scalar", n1 = "scalar", n2 = "scalar", nsim = "scalar",
              want_t = "scalar", use_lattice = "scalar", cmrg_grid = "scalar", k = "scalar")

mutate_args <- function(args, routine) {
  names_ <- names(args)
  for (a in sample(names_, sample(1:3, 1))) {
    kind <- arg_kind[[a]]
    if (routine == "ct_sample_idx" && a == "n") kind <- "dscalar"
    len <- max(length(args[[a]]), 1L)
    menu <- switch(kind,
      vector = bad_vector(len),
      index = bad_index(len, 30L),
      matrix = bad_matrix(max(nrow(args$z), 1L), max(ncol(args$z), 1L)),
      scalar = bad_int_scalar,
      dscalar = bad_dbl_scalar)
    args[a] <- list(menu[[sample.int(length(menu), 1)]])
  }
  args
}

# What a call would cost if the routine accepted it: the largest single
# allocation in bytes and the number of cells it would draw or visit. Such a
# call is a legitimately huge job, not a hang, so it is left out unless the
# allocation is far beyond any machine's memory (it must then fail cleanly).
as_int_arg <- function(x) {
  if (length(x) != 1L || !(is.numeric(x) || is.logical(x) || is.character(x))) return(NULL)
  v <- suppressWarnings(as.double(x))
  if (is.na(v) || abs(v) >= 2^31) return(-2^31)
  trunc(v)
}
call_cost <- function(routine, a) {
  i <- function(name) as_int_arg(a[[name]])
  len <- function(name) as.double(length(a[[name]]))
  pos <- function(v) max(v, 0)
  dims <- function(z) if (length(dim(z)) == 2L) as.double(dim(z)) else c(0, 0)
  vals <- switch(routine,
    ct_stats_idx = list(rows = i("rows"), n1 = i("n1"), n2 = i("n2")),
    ct_sim_blocks = , ct_block_sim = list(rows = i("rows"), n1 = i("n1"), n2 = i("n2"),
                                          nsim = i("nsim")),
    ct_sim_final = list(rows = i("rows"), n1 = i("n1"), n2 = i("n2")),
    ct_sample_idx = list(size = if (length(a$size) == 1L && is.numeric(a$size)) a$size else 0),
    cf_stats = list(k = i("k")),
    cf_sim_draw = list(rows = i("rows"), n = i("n"), k = i("k")),
    cf_sim_perm = list(nsim = i("nsim")))
  if (any(vapply(vals, is.null, TRUE))) return(c(bytes = 0, work = 0))
  with(vals, switch(routine,
    ct_stats_idx = c(bytes = 8 * pos(rows) * pos(max(n1, n2)), work = len("idx1") + len("idx2")),
    # Without features nothing is drawn, except the permutations of
    # ct_block_sim, which draw the whole pool for every (empty) block.
    ct_sim_blocks = , ct_block_sim = {
      q <- pos(rows) * (pos(n1) + pos(n2))
      per_rep <- if (rows > 0) q + pos(n1) + pos(n2) else 0
      if (routine == "ct_block_sim") per_rep <- per_rep + 2 * len("pool") + 1
      c(bytes = 8 * max(pos(rows) * pos(nsim), pos(rows) * pos(max(n1, n2))),
        work = pos(nsim) * per_rep)
    },
    ct_sim_final = c(bytes = 8 * pos(rows) * pos(max(n1, n2)),
                     work = pos(rows) * (pos(n1) + pos(n2) + 2)),
    ct_sample_idx = {
      s <- if (is.na(size)) 0 else pos(trunc(size))
      c(bytes = 4 * s, work = s)
    },
    # The one-way workspace holds k class counts whatever the rows.
    cf_stats = c(bytes = 8 * max(dims(a$z)[1] * pos(k), pos(k)), work = prod(dims(a$z)) + pos(k)),
    cf_sim_draw = c(bytes = 8 * max(pos(rows) * pos(n), pos(rows) * pos(k), pos(rows), pos(k)),
                    work = pos(rows) * (pos(n) + pos(k))),
    cf_sim_perm = {
      d <- dims(a$z)
      c(bytes = 8 * max(d[1] * pos(nsim), d[1] * len("sizes")),
        work = if (d[1] > 0) pos(nsim) * (prod(d) + d[1] * len("sizes")) else 0)
    }))
}
# AddressSanitizer's operator new aborts the process on a failed allocation
# instead of throwing std::bad_alloc, so there only small ones are tried.
# (valgrind's allocator, too, may stop the process: QB_FUZZ_SMALL=1.)
under_asan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"))
affordable <- function(cost) {
  big_ok <- cost[["bytes"]] > 1e13 && !under_asan() && !nzchar(Sys.getenv("QB_FUZZ_SMALL"))
  (cost[["bytes"]] < 2e8 || big_ok) && cost[["work"]] < 2e7
}

make_cases <- function(n) {
  kinds <- list(c("Mersenne-Twister", "Rejection"), c("Mersenne-Twister", "Rounding"),
                c("L'Ecuyer-CMRG", "Rejection"), c("Wichmann-Hill", "Rejection"),
                c("Marsaglia-Multicarry", "Rejection"), c("Super-Duper", "Rounding"),
                c("Knuth-TAOCP-2002", "Rejection"))
  cases <- vector("list", n)
  made <- 0L
  while (made < n) {
    routine <- sample(fuzz_routines, 1)
    args <- valid_args(routine)
    if (runif(1) < 0.85) args <- mutate_args(args, routine)
    if (!affordable(call_cost(routine, args))) next
    made <- made + 1L
    cases[[made]] <- list(routine = routine, args = unname(args), arg_names = names(args),
                          kind = sample(kinds, 1)[[1]], seed = sample.int(1e6, 1))
  }
  cases
}

child_script <- '
args <- commandArgs(TRUE)
cases <- readRDS(args[[1]])
log <- file(args[[2]], "w")
suppressPackageStartupMessages(library(quillbrook))
ns <- asNamespace("quillbrook")
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  suppressWarnings(RNGkind(cs$kind[[1]], sample.kind = cs$kind[[2]]))
  set.seed(cs$seed)
  writeLines(sprintf("start %d", i), log)
  flush(log)
  t0 <- proc.time()[[3]]
  out <- tryCatch(
    withCallingHandlers({
      v <- do.call(.Call, c(list(get(cs$routine, envir = ns)), cs$args), quote = TRUE)
      shape <- if (is.list(v)) paste(c("list", names(v), vapply(v, typeof, "")), collapse = ",") else typeof(v)
      paste("value", shape)
    }, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) paste("error", gsub("[\\r\\n]+", " ", conditionMessage(e))))
  writeLines(sprintf("end %d %.3f %s", i, proc.time()[[3]] - t0, out), log)
  flush(log)
}
# The session still works: the allocator, the collector, the generator and
# the routines themselves.
RNGkind("default", "default", "default")
set.seed(1)
invisible(gc())
x <- matrix(rnorm(60), 10)
ok <- identical(sum(1:10), 55L) &&
  isTRUE(all.equal(row_welch(x, rep(1:2, each = 3))$t[1],
                   unname(t.test(x[1, 1:3], x[1, 4:6])$statistic)))
writeLines(if (ok) "session ok" else "session broken", log)
close(log)
'

describe_case <- function(cs) {
  a <- stats::setNames(cs$args, cs$arg_names)
  shown <- vapply(a, function(v) paste(utils::capture.output(utils::str(v, give.head = TRUE, vec.len = 3)), collapse = " "), "")
  sprintf("%s(%s) under %s/%s, seed %d", cs$routine,
          paste(names(shown), "=", shown, collapse = ", "), cs$kind[[1]], cs$kind[[2]], cs$seed)
}

test_that("hostile arguments give values or R errors, never crashes or hangs", {
  skip_on_os("windows")
  # Not under R CMD check (CRAN's time budget): tools/test.sh runs it.
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) || nzchar(Sys.getenv("R_TESTS")),
          "fuzzing runs in the package's own test run")
  timeout <- Sys.which("timeout")
  skip_if(!nzchar(timeout), "needs the timeout command")

  # A fixed seed of its own; the caller's random stream is put back after.
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  old_kind <- RNGkind()
  set.seed(20261216, kind = "default", sample.kind = "default")
  cases <- make_cases(1600)
  do.call(RNGkind, as.list(old_kind))
  if (is.null(old_seed)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", old_seed, globalenv())
  batches <- split(cases, rep(seq_len(8), length.out = length(cases)))
  dir <- tempfile("fuzz")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  writeLines(child_script, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  # Outside AddressSanitizer builds, cap the address space as well, so that
  # a runaway allocation fails inside R instead of exhausting the machine.
  limit <- if (under_asan()) "" else "ulimit -v 8000000; "

  messages <- character()
  for (b in seq_along(batches)) {
    rds <- file.path(dir, sprintf("cases%d.rds", b))
    log <- file.path(dir, sprintf("log%d.txt", b))
    saveRDS(batches[[b]], rds)
    cmd <- sprintf("%sexec %s -s KILL 240 %s --vanilla %s %s %s", limit, shQuote(timeout),
                   shQuote(rscript), shQuote(script), shQuote(rds), shQuote(log))
    status <- system2("bash", c("-c", shQuote(cmd)), env = env,
                      stdout = file.path(dir, "out.txt"), stderr = file.path(dir, "err.txt"))
    lines <- if (file.exists(log)) readLines(log) else character()
    started <- as.integer(sub("^start ", "", grep("^start ", lines, value = TRUE)))
    ended <- grep("^end ", lines, value = TRUE)
    last <- if (length(started)) batches[[b]][[max(started)]] else NULL
    finished <- length(ended) == length(batches[[b]]) && identical(tail(lines, 1), "session ok")
    if (!finished) {
      err <- paste(tail(readLines(file.path(dir, "err.txt")), 20), collapse = "\n")
      fail(sprintf("child R process ended with status %s during %s\n%s", status,
                   if (is.null(last)) "start-up" else describe_case(last), err))
      next
    }
    secs <- as.double(sub("^end [0-9]+ ([0-9.]+) .*", "\\1", ended))
    slow <- which(secs > 30)
    for (i in slow) fail(sprintf("%.1f s for %s", secs[i], describe_case(batches[[b]][[i]])))
    messages <- c(messages, sub("^end [0-9]+ [0-9.]+ ", "", ended))
    expect_identical(status, 0L)
  }
  if (nzchar(Sys.getenv("QB_FUZZ_SUMMARY"))) {
    print(sort(table(substr(gsub("[0-9]+", "#", messages), 1, 90))))
  }
  # Every failure is an ordinary, explained R error: never the frame's
  # catch-all for an exception of unknown type.
  expect_false(any(grepl("c++ exception (unknown reason)", messages, fixed = TRUE)))
  # The fuzz reaches deep: values as well as errors, and the routines' own
  # checks as well as conversion errors.
  expect_gt(mean(startsWith(messages, "value")), 0.1)
  expect_true(any(grepl("^error (ct|cf)_", messages)))
  expect_true(any(grepl("Not compatible|Expecting a single value", messages)))
  expect_true(any(grepl("lattice sampler", messages)))
})
