# Demo analysis on two real leukemia data sets shipped with quillbrook.
# Usage: Rscript tools/demo.R [output directory for the plots]
# (default ./demo-output). Run through tools/demo.sh, which installs first.
library(quillbrook)
args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
started <- Sys.time()

rule <- function(title) cat("\n", title, "\n", strrep("=", nchar(title)), "\n\n", sep = "")
count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
sizes <- function(g) paste(names(table(g)), count(table(g)), sep = " ", collapse = ", ")

rule("Two groups: ALL vs AML (Golub et al. 1999; ?golub)")
cat(sprintf("%s genes x %s samples: %s\n\n", count(nrow(golub)), count(ncol(golub)),
            sizes(golub_class)))
set.seed(1999)
welch <- resample_welch(golub, golub_class)
print(summary(welch, n = 10, qvalues = TRUE))
set.seed(1999)
classic <- resample_welch(golub, golub_class, moderate = FALSE, progress = FALSE)
cat(sprintf("\nFeatures significant at a false discovery rate of 5%%: %s of %s (classical Welch t: %s)\n",
            count(sum(welch$p.adjusted <= 0.05, na.rm = TRUE)), count(nrow(welch)),
            count(sum(classic$p.adjusted <= 0.05, na.rm = TRUE))))
# The same seed gives the same p-values (a shorter run shows it).
set.seed(7); a <- resample_welch(golub, golub_class, nsim = 20, progress = FALSE)
set.seed(7); b <- resample_welch(golub, golub_class, nsim = 20, chunk_size = 3, progress = FALSE)
cat("set.seed(7) twice, in one chunk and in chunks of 3 replicates: identical p-values:",
    identical(a$p.value, b$p.value), "\n")
# For comparison: the parametric Welch test of the top gene.
top <- rownames(welch)[order(welch$p.value, -abs(welch$t.moderated))[1]]
tt <- t.test(golub[top, golub_class == "ALL"], golub[top, golub_class == "AML"])
cat(sprintf("t.test() on %s: t = %.3f, parametric p = %.3g\n", top, tt$statistic, tt$p.value))

rule("Three classes: B-cell ALL by molecular subtype (Chiaretti et al. 2005; ?chiaretti)")
cat(sprintf("%s probe sets x %s samples: %s\n\n", count(nrow(chiaretti)), count(ncol(chiaretti)),
            sizes(chiaretti_class)))
set.seed(2004)
anova_res <- resample_oneway(chiaretti, chiaretti_class)
print(summary(anova_res, n = 10))
set.seed(2004)
perm <- resample_oneway(chiaretti, chiaretti_class, nsim = 200, null = "permutation",
                        moderate = FALSE)
cat("\nThe classical F with the null permuted within subtypes (200 replicates):\n")
print(perm, n = 5)

rule("Plots")
files <- c(welch = file.path(out_dir, "golub-welch.png"),
           volcano = file.path(out_dir, "golub-volcano.png"),
           oneway = file.path(out_dir, "chiaretti-oneway.png"))
grDevices::png(files[["welch"]], width = 1000, height = 1000, res = 110)
plot(welch, which = 1:3)
invisible(grDevices::dev.off())
grDevices::png(files[["volcano"]], width = 700, height = 600, res = 110)
plot(welch, which = 4, fdr = 0.05, label = 10)
invisible(grDevices::dev.off())
grDevices::png(files[["oneway"]], width = 1000, height = 1000, res = 110)
plot(anova_res, which = 1:3)
invisible(grDevices::dev.off())
cat("Wrote", normalizePath(files), sep = "\n  ")
cat(sprintf("\nDone in %.1f s.\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))
