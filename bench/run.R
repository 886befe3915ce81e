# Benchmarks quillbrook against what an R user would otherwise run, and
# against the floors: one pass over the data for observed statistics, the
# random draws alone for simulations.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/run.R [reps] [--out FILE]
#
# Absolute times drift on shared machines, so every workload is reported as
# ratios of medians of interleaved repetitions: each repetition runs every
# expression of the workload once (several times in a row if it is short),
# in a fixed order, and takes the process's CPU time. Packages
# that are not installed are skipped with a note (tools/deps.sh genefilter
# matrixTests Rfast installs them).

suppressPackageStartupMessages({
  library(quillbrook)
  library(bench)
})

args <- commandArgs(TRUE)
out_file <- NULL
if (length(i <- which(args == "--out"))) {
  out_file <- args[i + 1L]
  args <- args[-c(i, i + 1L)]
}
reps <- if (length(args)) as.integer(args[[1]]) else 9L

has <- function(p) requireNamespace(p, quietly = TRUE)
notes <- character()
skip_note <- function(p) notes <<- c(notes, sprintf("%s is not installed: its rows are skipped.", p))
for (p in c("genefilter", "matrixTests", "Rfast")) if (!has(p)) skip_note(p)

nat <- function(name) getNativeSymbolInfo(name, PACKAGE = "quillbrook")
ct_stats_idx <- nat("ct_stats_idx")
ct_sim_blocks <- nat("ct_sim_blocks")
ct_sim_final <- nat("ct_sim_final")
ct_block_sim <- nat("ct_block_sim")
ct_sample_idx <- nat("ct_sample_idx")
cf_stats <- nat("cf_stats")
cf_sim_draw <- nat("cf_sim_draw")
cf_sim_perm <- nat("cf_sim_perm")

# CPU time of the R process (not wall time: other jobs on a shared machine
# then matter less), per evaluation; short expressions are run `inner`
# times in a row so that one sample is long enough to time.
cpu_time <- function(expr, env, inner) {
  t <- bench::bench_time(for (i in seq_len(inner)) eval(expr, env))
  as.numeric(t[["process"]]) / inner
}

# Times every expression `reps` times, interleaved; returns medians (s) and
# the memory allocated by one run.
run_workload <- function(exprs, env, reps) {
  inner <- vapply(exprs, function(e) {
    max(1L, as.integer(ceiling(0.05 / max(cpu_time(e, env, 1L), 1e-4))))
  }, 1L)
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  # No gc() between timings: a full collection hands memory back to the
  # system, and every expression that allocates then pays fresh pages,
  # which is not what a user's loop of calls sees.
  invisible(gc(FALSE))
  for (r in seq_len(reps)) {
    for (e in names(exprs)) {
      set.seed(r)
      times[r, e] <- cpu_time(exprs[[e]], env, inner[[e]])
    }
  }
  mem <- vapply(names(exprs), function(e) {
    set.seed(1)
    as.numeric(bench::bench_memory(eval(exprs[[e]], env))$mem_alloc)
  }, 0)
  data.frame(expr = names(exprs), median = apply(times, 2, median),
             mem = mem, row.names = NULL)
}

results <- list()
targets <- list()
bench_one <- function(name, exprs, env, reps, base) {
  cat(sprintf("-- %s (%d reps)\n", name, reps))
  res <- run_workload(exprs, env, reps)
  res$ratio <- res$median / res$median[res$expr == base]
  res$workload <- name
  print(res[, c("expr", "median", "ratio", "mem")], row.names = FALSE, digits = 3)
  results[[name]] <<- res
  res
}
med <- function(res, e) res$median[res$expr == e]
target <- function(what, num, den, limit) {
  targets[[length(targets) + 1L]] <<- data.frame(target = what, ratio = num / den,
                                                  limit = limit, met = num / den <= limit)
}

## Observed two-group statistics: 20,000 features x 12 samples, 6 vs 6.
set.seed(101)
tg <- new.env()
with(tg, {
  rows <- 20000L
  x <- matrix(rnorm(rows * 12), rows, 12)
  grp <- rep(c("a", "b"), each = 6)
  fac <- factor(grp)
  x1 <- x[, 1:6]
  x2 <- x[, 7:12]
  tx1 <- t(x1)  # Rfast works on columns; transposed outside the timing
  tx2 <- t(x2)
  idx1 <- as.integer(outer(seq_len(rows), (0:5) * rows, "+"))
  idx2 <- as.integer(outer(seq_len(rows), (6:11) * rows, "+"))
  ones <- rep(1, rows)
  base_welch <- function(x1, x2) {
    n1 <- ncol(x1); n2 <- ncol(x2)
    m1 <- rowMeans(x1); m2 <- rowMeans(x2)
    v1 <- rowSums((x1 - m1)^2) / (n1 - 1)
    v2 <- rowSums((x2 - m2)^2) / (n2 - 1)
    (m1 - m2) / sqrt(v1 / n1 + v2 / n2)
  }
})
ex <- list(
  `quillbrook::row_welch` = quote(row_welch(x, grp)),
  `ct_stats_idx (.Call)` = quote(.Call(ct_stats_idx, x, idx1, idx2, rows, 6L, 6L, ones, 1L)),
  `genefilter::rowttests` = if (has("genefilter")) quote(genefilter::rowttests(x, fac)),
  `matrixTests::row_t_welch` = if (has("matrixTests")) quote(matrixTests::row_t_welch(x1, x2)),
  `Rfast::ttests (on t(x))` = if (has("Rfast")) quote(Rfast::ttests(tx1, tx2)),
  `base R vectorised Welch` = quote(base_welch(x1, x2)),
  `floor: rowSums(x)` = quote(rowSums(x))
)
ex <- Filter(Negate(is.null), ex)
r <- bench_one("observed two-group, 20,000 x 12 (6 vs 6)", ex, tg, reps,
               "quillbrook::row_welch")
if (has("genefilter")) {
  target("row_welch / genefilter::rowttests", med(r, "quillbrook::row_welch"),
         med(r, "genefilter::rowttests"), 0.6)
}

## Observed one-way F: 20,000 features x 24 samples in 4 classes.
set.seed(102)
ow <- new.env()
with(ow, {
  rows <- 20000L
  x <- matrix(rnorm(rows * 24), rows, 24)
  grp <- rep(c("a", "b", "c", "d"), 6)
  fac <- factor(grp)
  g0 <- as.integer(fac) - 1L
  # The textbook identities, fully vectorised: class sums by rowsum() on the
  # transposed matrix, or by a product with the class indicator matrix.
  base_f_rowsum <- function(x, g) {
    n <- ncol(x); nc <- tabulate(g); k <- length(nc)
    s <- rowsum(t(x), g, reorder = FALSE)
    tot <- rowSums(x)
    ssb <- colSums(s^2 / nc) - tot^2 / n
    ssw <- rowSums(x^2) - colSums(s^2 / nc)
    msw <- ssw / (n - k)
    list(F = (ssb / (k - 1)) / msw, rmse = sqrt(msw))
  }
  base_f_matmul <- function(x, g) {
    n <- ncol(x); nc <- tabulate(g); k <- length(nc)
    s <- x %*% outer(g, seq_len(k), "==")
    tot <- rowSums(x)
    between <- rowSums(sweep(s^2, 2, nc, "/"))
    ssb <- between - tot^2 / n
    msw <- (rowSums(x^2) - between) / (n - k)
    list(F = (ssb / (k - 1)) / msw, rmse = sqrt(msw))
  }
  gi <- as.integer(fac)
})
ex <- list(
  `quillbrook::row_oneway` = quote(row_oneway(x, grp)),
  `cf_stats (.Call)` = quote(.Call(cf_stats, x, g0, 4L)),
  `genefilter::rowFtests` = if (has("genefilter")) quote(genefilter::rowFtests(x, fac)),
  `matrixTests::row_oneway_equalvar` = if (has("matrixTests")) quote(matrixTests::row_oneway_equalvar(x, grp)),
  `base R F (rowsum)` = quote(base_f_rowsum(x, gi)),
  `base R F (matrix product)` = quote(base_f_matmul(x, gi)),
  `floor: rowSums(x)` = quote(rowSums(x))
)
ex <- Filter(Negate(is.null), ex)
r <- bench_one("observed one-way F, 20,000 x 24 (4 classes)", ex, ow, reps,
               "quillbrook::row_oneway")
target("row_oneway / fastest vectorised base-R F", med(r, "quillbrook::row_oneway"),
       min(med(r, "base R F (rowsum)"), med(r, "base R F (matrix product)")), 0.5)

## Pooled SD: 1,000 replicates x 5,000 features, n1 = n2 = 4, pool of 100,000.
set.seed(103)
ps <- new.env()
with(ps, {
  pool <- rnorm(1e5)
  rows <- 5000L
  scale <- runif(rows, 0.5, 2)
  nsim <- 1000L
  K <- nsim * rows * 8L
  cmrg <- as.integer(RNGkind()[1] == "L'Ecuyer-CMRG")
})
ex <- list(
  `ct_sim_blocks sample.int` = quote(.Call(ct_sim_blocks, pool, rows, 4L, 4L, scale, nsim, 0L, cmrg)),
  `ct_sim_blocks lattice` = quote(.Call(ct_sim_blocks, pool, rows, 4L, 4L, scale, nsim, 1L, cmrg)),
  `simulate_two_group(sp) sample.int` = quote(simulate_two_group(pool, scale, 4, 4, nsim, statistic = "sp")),
  `floor: sample.int(N, K, TRUE)` = quote(sample.int(1e5, K, replace = TRUE)),
  `floor: runif(K)` = quote(runif(K))
)
r <- bench_one("pooled SD, 1,000 reps x 5,000 features, 4 vs 4, pool 1e5", ex, ps,
               max(3L, reps %/% 2L), "floor: sample.int(N, K, TRUE)")
target("ct_sim_blocks sample.int / sample.int floor", med(r, "ct_sim_blocks sample.int"),
       med(r, "floor: sample.int(N, K, TRUE)"), 1.15)
target("ct_sim_blocks lattice / runif floor", med(r, "ct_sim_blocks lattice"),
       med(r, "floor: runif(K)"), 1.15)
target("ct_sim_blocks lattice / sample.int mode", med(r, "ct_sim_blocks lattice"),
       med(r, "ct_sim_blocks sample.int"), 0.3)

## One simulated data set at a time (t and sp): 200 calls of ct_sim_final.
ex <- list(
  `ct_sim_final x200 sample.int` = quote(for (b in 1:200) .Call(ct_sim_final, pool, rows, 4L, 4L, scale, 0L, cmrg)),
  `ct_sim_final x200 lattice` = quote(for (b in 1:200) .Call(ct_sim_final, pool, rows, 4L, 4L, scale, 1L, cmrg)),
  `floor: sample.int x200` = quote(for (b in 1:200) sample.int(1e5, rows * 8L, replace = TRUE)),
  `floor: runif x200` = quote(for (b in 1:200) runif(rows * 8L))
)
r <- bench_one("ct_sim_final, 200 data sets of 5,000 features, 4 vs 4", ex, ps, reps,
               "floor: sample.int x200")
target("ct_sim_final sample.int / sample.int floor", med(r, "ct_sim_final x200 sample.int"),
       med(r, "floor: sample.int x200"), 1.15)
target("ct_sim_final lattice / runif floor", med(r, "ct_sim_final x200 lattice"),
       med(r, "floor: runif x200"), 1.15)
target("ct_sim_final lattice / sample.int mode", med(r, "ct_sim_final x200 lattice"),
       med(r, "ct_sim_final x200 sample.int"), 0.3)

## Block simulation: every block is the head of a permutation of the pool,
## so 100 replicates cost 200 x 1e5 draws, those of sample.int(1e5) per block.
ex <- list(
  `ct_block_sim 100 reps, want_t` = quote(.Call(ct_block_sim, pool, rows, 4L, 4L, scale, 100L, 1L)),
  `floor: sample.int(N) x200` = quote(for (b in 1:200) sample.int(1e5))
)
r <- bench_one("ct_block_sim, 100 reps x 5,000 features, 4 vs 4, pool 1e5", ex, ps,
               max(3L, reps %/% 2L), "floor: sample.int(N) x200")
target("ct_block_sim / sample.int(N) per block", med(r, "ct_block_sim 100 reps, want_t"),
       med(r, "floor: sample.int(N) x200"), 1.15)

## Within-class permutations: 200 replicates of 2,000 x 24 in 4 classes.
set.seed(104)
pm <- new.env()
with(pm, {
  rows <- 2000L
  z <- matrix(rnorm(rows * 24), rows, 24)
  sizes <- rep(6L, 4)
  scale <- rep(1, rows)
  v <- 6L * rows
})
ex <- list(
  `cf_sim_perm 200 reps` = quote(.Call(cf_sim_perm, z, sizes, scale, 200L)),
  `floor: sample.int(v) per block` = quote(for (b in 1:200) for (c in 1:4) sample.int(v))
)
r <- bench_one("cf_sim_perm, 200 reps of 2,000 x 24 (4 classes)", ex, pm, reps,
               "floor: sample.int(v) per block")
target("cf_sim_perm / sample.int(v) per block", med(r, "cf_sim_perm 200 reps"),
       med(r, "floor: sample.int(v) per block"), 1.15)

## Residual draws for one-way F: 20 data sets of 20,000 x 24, pool 1e5.
set.seed(105)
cd <- new.env()
with(cd, {
  pool <- rnorm(1e5)
  rows <- 20000L
  scale <- runif(rows, 0.5, 2)
  g <- rep(0:3, 6)
  K <- rows * 24L
  cmrg <- as.integer(RNGkind()[1] == "L'Ecuyer-CMRG")
  one_pass <- function(u) { dim(u) <- c(rows, 24L); rowSums(u) }
})
ex <- list(
  `cf_sim_draw x20 sample.int` = quote(for (b in 1:20) .Call(cf_sim_draw, pool, rows, 24L, scale, g, 4L, 0L, cmrg)),
  `cf_sim_draw x20 lattice` = quote(for (b in 1:20) .Call(cf_sim_draw, pool, rows, 24L, scale, g, 4L, 1L, cmrg)),
  `floor: sample.int x20` = quote(for (b in 1:20) sample.int(1e5, K, replace = TRUE)),
  `floor: runif + one pass x20` = quote(for (b in 1:20) one_pass(runif(K)))
)
r <- bench_one("cf_sim_draw, 20 data sets of 20,000 x 24, pool 1e5", ex, cd, reps,
               "floor: sample.int x20")
target("cf_sim_draw sample.int / sample.int floor", med(r, "cf_sim_draw x20 sample.int"),
       med(r, "floor: sample.int x20"), 1.15)
target("cf_sim_draw lattice / runif + one pass", med(r, "cf_sim_draw x20 lattice"),
       med(r, "floor: runif + one pass x20"), 1.15)
target("cf_sim_draw lattice / sample.int mode", med(r, "cf_sim_draw x20 lattice"),
       med(r, "cf_sim_draw x20 sample.int"), 0.3)

## 10^7 indices in 1:100,000.
si <- new.env()
with(si, {
  K <- 1e7
  cmrg <- as.integer(RNGkind()[1] == "L'Ecuyer-CMRG")
})
ex <- list(
  `ct_sample_idx sample.int` = quote(.Call(ct_sample_idx, 1e5, K, 0L, cmrg)),
  `ct_sample_idx lattice` = quote(.Call(ct_sample_idx, 1e5, K, 1L, cmrg)),
  `floor: sample.int(N, K, TRUE)` = quote(sample.int(1e5, K, replace = TRUE)),
  `floor: runif(K)` = quote(runif(K))
)
r <- bench_one("10^7 indices in 1:1e5", ex, si, reps, "floor: sample.int(N, K, TRUE)")
target("ct_sample_idx sample.int / sample.int floor", med(r, "ct_sample_idx sample.int"),
       med(r, "floor: sample.int(N, K, TRUE)"), 1.15)
target("ct_sample_idx lattice / runif floor", med(r, "ct_sample_idx lattice"),
       med(r, "floor: runif(K)"), 1.15)
target("ct_sample_idx lattice / sample.int mode", med(r, "ct_sample_idx lattice"),
       med(r, "ct_sample_idx sample.int"), 0.3)

## Report.
fmt_time <- function(s) ifelse(s < 1, sprintf("%.1f ms", s * 1e3), sprintf("%.2f s", s))
fmt_mem <- function(b) format(structure(b, class = "bench_bytes"))
lines <- c(
  sprintf("Run: %s, R %s, %s, %d cores, %d repetitions (fewer for the longest workloads).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          tryCatch({
            cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
            trimws(sub(".*:", "", cpu))
          }, error = function(e) "unknown CPU"),
          parallel::detectCores(), reps),
  "",
  "| workload | expression | median | ratio | memory |",
  "|---|---|---:|---:|---:|"
)
for (res in results) {
  for (i in seq_len(nrow(res))) {
    lines <- c(lines, sprintf("| %s | %s | %s | %.2f | %s |", if (i == 1) res$workload[i] else "",
                              res$expr[i], fmt_time(res$median[i]), res$ratio[i],
                              fmt_mem(res$mem[i])))
  }
}
lines <- c(lines, "", "Ratios are to the row of each workload that has ratio 1.00.", "",
           "| target | ratio | limit | met |", "|---|---:|---:|:---:|")
for (tg_ in targets) {
  lines <- c(lines, sprintf("| %s | %.3f | %.2f | %s |", tg_$target, tg_$ratio, tg_$limit,
                            if (tg_$met) "yes" else "no"))
}
if (length(notes)) lines <- c(lines, "", paste("Note:", notes))
cat("\n", paste(lines, collapse = "\n"), "\n", sep = "")
if (!is.null(out_file)) writeLines(lines, out_file)
