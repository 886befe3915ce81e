# ---- pi0 and q-values (Storey and Tibshirani 2003) ----

has_qvalue <- function() requireNamespace("qvalue", quietly = TRUE)

# The estimate at lambda = 0.5, when qvalue is not at hand.
storey_pi0 <- function(p) min(1, mean(p > 0.5) / 0.5)

estimate_pi0 <- function(p, use_qvalue = has_qvalue()) {
  p <- p[!is.na(p)]
  if (length(p) == 0L) return(list(pi0 = NA_real_, method = "none"))
  if (length(p) < pi0_min_features) return(list(pi0 = NA_real_, method = "few", n = length(p)))
  if (use_qvalue) {
    # pi0est() stops when its smoother gives pi0 <= 0 or too few p-values.
    est <- tryCatch(qvalue::pi0est(p)$pi0, error = function(e) NULL)
    if (!is.null(est)) return(list(pi0 = est, method = "qvalue"))
  }
  list(pi0 = storey_pi0(p), method = "lambda")
}

q_values <- function(p, pi0, use_qvalue = has_qvalue()) {
  q <- rep(NA_real_, length(p))
  has <- !is.na(p)
  if (!any(has)) return(list(q = q, method = "none"))
  value <- pi0$pi0
  if (is.na(value) || value <= 0) {
    q[has] <- stats::p.adjust(p[has], method = "BH")
    return(list(q = q, method = if (is.na(value)) "bh_few" else "bh"))
  }
  if (use_qvalue) {
    q[has] <- qvalue::qvalue(p[has], pi0 = value)$qvalues
    return(list(q = q, method = "qvalue"))
  }
  q[has] <- value * stats::p.adjust(p[has], method = "BH")
  list(q = q, method = "storey")
}

pi0_text <- function(pi0, method, n = NULL) {
  if (identical(method, "none")) {
    return("Estimated proportion of true nulls (pi0): none, no feature has a p-value.")
  }
  if (identical(method, "few")) {
    return(sprintf(paste0("Estimated proportion of true nulls (pi0): NA, it cannot be estimated ",
                          "from fewer than %d features with a p-value (here %s)."),
                   pi0_min_features, fmt_count(n)))
  }
  how <- switch(method,
    qvalue = "qvalue::pi0est()",
    lambda = "Storey's estimate at lambda = 0.5")
  c(sprintf("Estimated proportion of true nulls (pi0): %s", format(round(pi0, 3), nsmall = 3)),
    sprintf("  (%s; Storey and Tibshirani 2003)", how))
}

qvalue_text <- function(method) {
  switch(method,
    qvalue = "q.value: Storey's q-values by qvalue::qvalue() with that pi0.",
    storey = "q.value: Storey's q-values, pi0 times the Benjamini-Hochberg step-up adjustment.",
    bh = "q.value: Benjamini-Hochberg adjusted p-values (pi0 taken as 1: no p-value above 0.5).",
    bh_few = "q.value: Benjamini-Hochberg adjusted p-values (pi0 taken as 1: too few features to estimate it).",
    none = "q.value: none, no feature has a p-value.")
}

# Fewer p-values than this say too little about the share above 0.5 (its
# standard error would exceed 0.1, that of pi0 0.2): no estimate.
pi0_min_features <- 20L
