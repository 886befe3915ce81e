# Calibration and power of quillbrook's resampled tests beside limma, the
# per-feature Welch test and samr, on random splits of the shipped real
# data and on simulated nulls. From fixed seeds; prints the table and the
# goals and puts them into validation/README.md.
#
#   R_LIBS=<library with quillbrook> Rscript validation/run.R [reps]
#
# `reps` (default 20) is the number of random splits per real-data row;
# simulated rows use half as many data sets of 5,000 features.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
for (f in c("proto.R", "peers.R", "scenarios.R")) source(file.path(here, f))
suppressPackageStartupMessages(library(quillbrook))

# The recipe of the moderated test, in the terms of the prototype; used
# while the package's functions have no `moderate` argument.
recipe <- list(
  two = list(pools = "shared", scale = "post", priors = "class", stat = "welch"),
  many = list(pools = "shared", scale = "post", priors = "class", stat = "welch"))
native <- "moderate" %in% names(formals(quillbrook::resample_welch)) &&
  "moderate" %in% names(formals(quillbrook::resample_oneway))

qb_call <- function(x, g, moderate) {
  fun <- if (length(unique(g)) == 2L) quillbrook::resample_welch else quillbrook::resample_oneway
  if (native) return(fun(x, g, moderate = moderate, nsim = nsim_for(x), progress = FALSE)$p.value)
  if (!moderate) return(fun(x, g, nsim = nsim_for(x), progress = FALSE)$p.value)
  r <- if (length(unique(g)) == 2L) recipe$two else recipe$many
  do.call(proto_test, c(list(x, g, target_m = target_m), r))$p
}

# Each method returns p-values (samr: and its own calls); the resampling
# ones draw from R's stream, which is seeded per data set.
methods <- list(
  quillbrook = function(x, g) qb_call(x, g, TRUE),
  plain = function(x, g) qb_call(x, g, FALSE),
  limma = limma_p,
  welch = welch_p,
  samr = function(x, g) samr_p(x, g, nperms = 100))

d <- real_subtypes()
real <- function(data, sizes, shift = NULL) {
  force(data); force(sizes); force(shift)
  function() real_split(d[[data]], sizes, shift)
}
# name, what, generator, data sets, samr on it
scenarios <- list(
  list("golub 3v3", "null", real("golub", c(3, 3)), reps, TRUE),
  list("golub 4v4", "null", real("golub", c(4, 4)), reps, TRUE),
  list("golub 10v10", "null", real("golub", c(10, 10)), reps, TRUE),
  list("chiaretti 3v3", "null", real("chiaretti", c(3, 3)), reps, TRUE),
  list("chiaretti 4v4", "null", real("chiaretti", c(4, 4)), reps, TRUE),
  list("chiaretti 10v10", "null", real("chiaretti", c(10, 10)), reps, TRUE),
  list("golub 3v3, 5% shifted 2-4 SD", "power", real("golub", c(3, 3), c(2, 4)), reps, TRUE),
  list("golub 6v6, 5% shifted 1-2 SD", "power", real("golub", c(6, 6), c(1, 2)), reps, TRUE),
  list("chiaretti 3v3, 5% shifted 2-4 SD", "power", real("chiaretti", c(3, 3), c(2, 4)), reps, TRUE),
  list("chiaretti 6v6, 5% shifted 1-2 SD", "power", real("chiaretti", c(6, 6), c(1, 2)), reps, TRUE),
  list("normal 3v3", "null", function() sim_null(c(3, 3)), reps %/% 2, FALSE),
  list("normal 3v9, SD x3 in the 3", "unequal", function() sim_null(c(3, 9), c(3, 1)), reps %/% 2, FALSE),
  list("t3 3v3", "null", function() sim_null(c(3, 3), law = "t3"), reps %/% 2, FALSE),
  list("lognormal scales 3v3", "null", function() sim_null(c(3, 3), scale_sd = 1), reps %/% 2, FALSE),
  list("one-way normal 3,3,9, SD x3 in a 3", "unequal", function() sim_null(c(3, 3, 9), c(3, 1, 1)), reps %/% 2, FALSE),
  list("one-way chiaretti 3,3,3", "null", real("chiaretti", c(3, 3, 3)), reps, TRUE),
  list("one-way chiaretti 5,5,5", "null", real("chiaretti", c(5, 5, 5)), reps, TRUE))

started <- Sys.time()
rows <- list()
samr_failed <- 0L
for (i in seq_along(scenarios)) {
  sc <- scenarios[[i]]
  use <- names(methods)
  if (!sc[[5]]) use <- setdiff(use, "samr")
  acc <- list()
  for (r in seq_len(sc[[4]])) {
    set.seed(1000L * i + r)
    s <- sc[[3]]()
    for (m in use) {
      set.seed(r)
      p <- methods[[m]](s$x, s$g)
      if (isTRUE(attr(p, "failed"))) {
        samr_failed <- samr_failed + 1L
        next
      }
      acc[[m]] <- rbind(acc[[m]], score(p, s$truth, attr(p, "called")))
    }
  }
  for (m in use) {
    rows[[length(rows) + 1L]] <- data.frame(scenario = sc[[1]], kind = sc[[2]], method = m,
                                            sets = nrow(acc[[m]]), t(colMeans(acc[[m]])),
                                            check.names = FALSE)
  }
  message(sprintf("%-40s done (%.0f s)", sc[[1]], difftime(Sys.time(), started, units = "secs")))
}
tab <- do.call(rbind, rows)

# ---- the goals, checked on the quillbrook rows ----
get <- function(sc, m, col) tab[tab$scenario == sc & tab$method == m, col]
goals <- list()
goal <- function(what, ok) goals[[length(goals) + 1L]] <<- data.frame(goal = what, met = ok)
for (sc in unique(tab$scenario[tab$kind == "power"])) {
  td <- get(sc, "quillbrook", "td")
  ltd <- get(sc, "limma", "td")
  fdp <- get(sc, "quillbrook", "fdp")
  lfdp <- get(sc, "limma", "fdp")
  goal(sprintf("%s: %.1f true discoveries >= 0.9 x limma's %.1f", sc, td, ltd), td >= 0.9 * ltd)
  goal(sprintf("%s: FDP %.3f <= max(0.06, limma's %.3f + 0.01)", sc, fdp, lfdp),
       fdp <= max(0.06, lfdp + 0.01))
}
for (sc in unique(tab$scenario[tab$kind == "null" & grepl("^(golub|chiaretti)", tab$scenario)])) {
  q <- tab[tab$scenario == sc & tab$method == "quillbrook", ]
  l001 <- get(sc, "limma", "p001")
  goal(sprintf("%s: p<0.05 %.2f%% in 3-6%%", sc, 100 * q$p05), q$p05 >= 0.03 && q$p05 <= 0.06)
  goal(sprintf("%s: p<0.01 %.2f%% in 0.4-1.3%%", sc, 100 * q$p01), q$p01 >= 0.004 && q$p01 <= 0.013)
  goal(sprintf("%s: p<0.001 %.3f%% <= min(0.15%%, limma's %.3f%%)", sc, 100 * q$p001, 100 * l001),
       q$p001 <= min(0.0015, l001))
  goal(sprintf("%s: %.2f BH discoveries (none; limma %.2f)", sc, q$bh, get(sc, "limma", "bh")),
       q$bh == 0)
}
n33 <- get("normal 3v3", "quillbrook", "p05")
goal(sprintf("normal 3v3: p<0.05 %.2f%% >= 3.5%%", 100 * n33), n33 >= 0.035)
u <- tab[tab$scenario == "normal 3v9, SD x3 in the 3" & tab$method == "quillbrook", ]
goal(sprintf("3v9 unequal: p<0.05 %.2f%% <= 7.5%%, p<0.01 %.2f%% <= 2.5%%", 100 * u$p05, 100 * u$p01),
     u$p05 <= 0.075 && u$p01 <= 0.025)
o <- get("one-way normal 3,3,9, SD x3 in a 3", "quillbrook", "p05")
goal(sprintf("one-way 3,3,9 unequal: p<0.05 %.2f%% <= 7.5%%", 100 * o), o <= 0.075)
goals <- do.call(rbind, goals)

fmt <- tab
for (col in c("p05", "p01")) fmt[[col]] <- sprintf("%.2f", 100 * fmt[[col]])
fmt$p001 <- sprintf("%.3f", 100 * fmt$p001)
for (col in c("bh", "td")) fmt[[col]] <- sprintf("%.1f", fmt[[col]])
fmt$fdp <- sprintf("%.3f", fmt$fdp)
fmt$kind <- NULL
fmt$any <- sprintf("%.1f", fmt$any)
names(fmt) <- c("data", "method", "sets", "% p<0.05", "% p<0.01", "% p<0.001",
                "BH 5% disc. (samr: FDR 5%)", "true disc.", "FDP", "share of sets with disc.")
minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
lines <- c(sprintf("Run of %s: R %s, limma %s, samr %s, quillbrook %s (%s), %d splits per real row, %.1f minutes.",
                   format(Sys.Date()), getRversion(), packageVersion("limma"), packageVersion("samr"),
                   packageVersion("quillbrook"),
                   if (native) "moderate = TRUE" else "moderated columns from validation/proto.R",
                   reps, minutes),
           if (samr_failed) c("", sprintf("samr stopped with an error on %d split%s, left out of its rows (`sets`).",
                                          samr_failed, if (samr_failed > 1L) "s" else "")),
           "", knitr::kable(fmt, row.names = FALSE), "",
           knitr::kable(transform(goals, met = ifelse(met, "yes", "**no**")), row.names = FALSE))
# The table goes into README.md between its result markers.
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "results", lines)
writeLines(lines)
