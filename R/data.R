#' Leukemia gene expression data of Golub et al. (1999)
#'
#' Expression levels of 3,051 genes in 38 bone marrow samples of acute
#' leukemia: 27 of acute lymphoblastic leukemia (ALL) and 11 of acute myeloid
#' leukemia (AML), the training set of Golub et al. (1999).
#'
#' @format
#' * `golub`: a numeric matrix with 3,051 rows (genes, named by their
#'   Affymetrix Hu6800 probe set identifier) and 38 columns (samples `S01` to
#'   `S38`, in the order of the source), holding pre-processed expression
#'   levels (thresholded, filtered, log10-transformed and standardised per
#'   sample as described by Dudoit et al., 2002).
#' * `golub_class`: a factor with one entry per column of `golub`, levels
#'   `"ALL"` and `"AML"`.
#'
#' @source The `golub`, `golub.cl` and `golub.gnames` objects of the
#'   Bioconductor package \pkg{multtest} (version 2.54.0, licence LGPL),
#'   unchanged except for the dimnames and the class labels (`golub.cl` 0 is
#'   ALL, 1 is AML). The data are public; `tools/make-data.R` in the
#'   package's source repository rebuilds this file.
#' @references
#' Golub, T. R. et al. (1999). Molecular classification of cancer: class
#' discovery and class prediction by gene expression monitoring. *Science*,
#' 286, 531-537.
#'
#' Dudoit, S., Fridlyand, J. and Speed, T. P. (2002). Comparison of
#' discrimination methods for the classification of tumors using gene
#' expression data. *Journal of the American Statistical Association*, 97,
#' 77-87.
#' @examples
#' dim(golub)
#' table(golub_class)
#' res <- resample_welch(golub[1:300, ], golub_class, nsim = 20)
#' head(res[order(res$p.value), ])
#' @name golub
#' @aliases golub_class
#' @docType data
#' @keywords datasets
NULL

#' B-cell acute lymphoblastic leukemia by molecular subtype (Chiaretti et al., 2005)
#'
#' Expression of the 1,000 most variable probe sets in 89 samples of adult
#' B-cell acute lymphoblastic leukemia (ALL) of three molecular subtypes: 42
#' without a detected fusion (`"NEG"`), 37 with the BCR/ABL fusion and 10
#' with the ALL1/AF4 fusion. A real several-class example.
#'
#' @format
#' * `chiaretti`: a numeric matrix with 1,000 rows (Affymetrix HG-U95Av2
#'   probe sets) and 89 columns (samples, named by the patient identifiers of
#'   the source), holding RMA-normalised log2 expression rounded to four
#'   decimals.
#' * `chiaretti_class`: a factor with one entry per column, levels `"NEG"`,
#'   `"BCR/ABL"` and `"ALL1/AF4"` (the source's `mol.biol`).
#'
#' @details Selected from the 128 samples and 12,625 probe sets of the source:
#'   the samples whose `BT` is B-cell (`B`, `B1` to `B4`) and whose `mol.biol`
#'   is one of the three subtypes; then the 1,000 probe sets with the largest
#'   interquartile range over those samples (a filter blind to the classes),
#'   in their original order.
#' @source The `ALL` object of the Bioconductor data package \pkg{ALL}
#'   (version 1.40.0, licence Artistic-2.0), which holds the T-cell samples
#'   of Chiaretti et al. (2004) and the B-cell samples of Chiaretti et al.
#'   (2005); only the latter are used here. The data are public;
#'   `tools/make-data.R` in the package's source repository rebuilds this
#'   file.
#' @references
#' Chiaretti, S., Li, X., Gentleman, R., Vitale, A., Wang, K. S., Mandelli,
#' F., Foa, R. and Ritz, J. (2005). Gene expression profiles of B-lineage
#' adult acute lymphocytic leukemia reveal genetic patterns that identify
#' lineage derivation and distinct mechanisms of transformation. *Clinical
#' Cancer Research*, 11(20), 7209-7219.
#'
#' Chiaretti, S. et al. (2004). Gene expression profile of adult T-cell acute
#' lymphocytic leukemia identifies distinct subsets of patients with
#' different response to therapy and survival. *Blood*, 103(7), 2771-2778.
#' (The T-cell samples of the same source, not included here.)
#' @examples
#' dim(chiaretti)
#' table(chiaretti_class)
#' res <- resample_oneway(chiaretti[1:200, ], chiaretti_class, nsim = 10)
#' head(res[order(res$p.value), ])
#' @name chiaretti
#' @aliases chiaretti_class
#' @docType data
#' @keywords datasets
NULL
