# Demo analysis: two real leukemia data sets shipped with quillbrook (two
# groups, three classes), then a batch design, an F test and missing values.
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

rule("A design with batches: resample_lm(x, ~ batch + group)")
# Simulated: 2,000 genes, 3 treated + 3 controls in each of two batches; the
# second batch reads 1.5 higher, the first 100 genes rise by 1 when treated.
set.seed(1)
samples <- data.frame(batch = rep(c("b1", "b2"), each = 6),
                      group = factor(rep(c("control", "treated"), times = 6)),
                      row.names = sprintf("s%02d", 1:12))   # row names = colnames(x)
x <- matrix(rnorm(2000 * 12, sd = 0.5), 2000, 12,
            dimnames = list(sprintf("gene%04d", 1:2000), rownames(samples)))
x <- x + rnorm(2000, mean = 8)
x[, samples$batch == "b2"] <- x[, samples$batch == "b2"] + 1.5
x[1:100, samples$group == "treated"] <- x[1:100, samples$group == "treated"] + 1
set.seed(2)
batch_fit <- resample_lm(x, ~ batch + group, data = samples, nsim = 500)
print(batch_fit, n = 5)
set.seed(2)
no_batch <- resample_welch(x, samples$group, nsim = 500, progress = FALSE)
cat(sprintf("\nOf the 100 true effects, found at FDR 5%%: %s with the batches in the design, %s without\n",
            count(sum(batch_fit$p.adjusted[1:100] <= 0.05)), count(sum(no_batch$p.adjusted[1:100] <= 0.05))))

rule("An F test: either translocation against NEG (chiaretti, coef = 2:3)")
subtypes <- data.frame(subtype = chiaretti_class, row.names = colnames(chiaretti))
set.seed(3)
f_test <- resample_lm(chiaretti, ~ subtype, data = subtypes, coef = 2:3, nsim = 500)
print(f_test, n = 5)

rule("Missing values at low intensity (simulated proteomics)")
# 2,000 proteins, 4 vs 4, log2 intensities 20-30, noisier when low; the first
# 150 rise by 1; a value below a detection limit near 22 goes missing.
set.seed(11)
level <- runif(2000, 20, 30)
y <- matrix(rnorm(2000 * 8, level, 0.1 + 1.2 * exp(-(level - 20) / 2.5)), 2000, 8,
            dimnames = list(sprintf("protein%04d", 1:2000), sprintf("s%d", 1:8)))
treatment <- factor(rep(c("treated", "control"), each = 4), levels = c("treated", "control"))
y[1:150, treatment == "treated"] <- y[1:150, treatment == "treated"] + 1
y[y < matrix(rnorm(2000 * 8, 22, 0.5), 2000, 8)] <- NA
cat(sprintf("%.0f%% of the values missing\n\n", 100 * mean(is.na(y))))
set.seed(12)
prot <- resample_welch(y, treatment, nsim = 500)
print(prot, n = 5)
cat("\n(The default trend = \"auto\" uses the intensity trend when the variances follow the means;\n",
    " features with one value per group are tested on the prior's variance alone, with t = NA.)\n", sep = "")

rule("Plots")
files <- c(welch = file.path(out_dir, "golub-welch.png"),
           volcano = file.path(out_dir, "golub-volcano.png"),
           oneway = file.path(out_dir, "chiaretti-oneway.png"),
           batch = file.path(out_dir, "batch-lm.png"),
           missing = file.path(out_dir, "missing-values.png"))
grDevices::png(files[["welch"]], width = 1000, height = 1000, res = 110)
plot(welch, which = 1:3)
invisible(grDevices::dev.off())
grDevices::png(files[["volcano"]], width = 700, height = 600, res = 110)
plot(welch, which = 4, fdr = 0.05, label = 10)
invisible(grDevices::dev.off())
grDevices::png(files[["oneway"]], width = 1000, height = 1000, res = 110)
plot(anova_res, which = 1:3)
invisible(grDevices::dev.off())
grDevices::png(files[["batch"]], width = 1000, height = 1000, res = 110)
plot(batch_fit, which = 1:4)
invisible(grDevices::dev.off())
grDevices::png(files[["missing"]], width = 1000, height = 1000, res = 110)
plot(prot, which = 1:4)
invisible(grDevices::dev.off())
cat("Wrote", normalizePath(files), sep = "\n  ")
cat(sprintf("\nDone in %.1f s.\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))
