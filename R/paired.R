# Paired samples in resample_welch(): the subjects' ids, checked, and the
# paired design.

# The columns of each pair: list(first, second, ids), the columns of group
# 1 and group 2 in the order of the subject ids, or NULL without pairs.
check_pairs <- function(pair, g, x, call = parent.frame()) {
  if (is.null(pair)) return(NULL)
  if (!(is.factor(pair) || is.character(pair) || is.numeric(pair)) || !is.null(dim(pair))) {
    abort("{.arg pair} must be a vector of subject ids: a factor, character or integer vector.",
          x = "It is {.obj_type_friendly {pair}}.", class = "pair", call = call)
  }
  if (length(pair) != ncol(x)) {
    abort("{.arg pair} must have one subject id per column of {.arg x}.",
          x = "{.arg pair} has {length(pair)} entr{?y/ies}; {.arg x} has {ncol(x)} column{?s}.",
          class = "pair", call = call)
  }
  if (anyNA(pair)) {
    abort("{.arg pair} must not contain missing values.",
          i = "Drop the columns whose subject is unknown, and their partners, before the call.",
          class = "pair", call = call)
  }
  p <- as_grouping(pair, ncol(x), colnames(x), arg = "pair", call = call)
  counts <- table(p, g)
  if (any(counts != 1L)) {
    ids <- levels(p)
    lev <- levels(g)
    problems <- character()
    for (k in seq_along(lev)) {
      absent <- ids[counts[, k] == 0L]
      twice <- ids[counts[, k] > 1L]
      if (length(absent)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(absent))}subject{?s} {.val {absent}} {?has/have} no column."))
      }
      if (length(twice)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(twice))}subject{?s} {.val {twice}} {?is/are} on more than one column."))
      }
    }
    abort(c("Each subject id in {.arg pair} must be on exactly one column of each group.",
            gsub("([{}])", "\\1\\1", problems)), class = "pair", call = call)
  }
  cols <- lapply(levels(g), function(l) {
    at <- which(g == l)
    at[match(levels(p), p[at])]
  })
  list(first = cols[[1L]], second = cols[[2L]], ids = levels(p))
}

# Paired samples have only the residual null.
check_paired_run <- function(run, call = parent.frame()) {
  if (run$null != "residual") {
    abort("The {.val {run$null}} null has no paired form; use {.code null = \"residual\"}.",
          class = "argument", call = call)
  }
  run
}

# The paired test is the linear model ~ subject + group, testing group 2
# minus group 1 (limma's paired design), with the groups as variance groups
# (in this design their ratio is 1: a subject's two residuals are equal and
# opposite). Its classical t is the paired t of t.test(paired = TRUE); `sp`
# and `diff` are the SD and mean of the within-pair differences, over the
# subjects with both values.
paired_setup <- function(x, g, pairs, moderate, flags, level, call = parent.frame(),
                         trend = FALSE, threshold = 0) {
  n <- length(pairs$first)
  subject <- integer(ncol(x))
  subject[pairs$first] <- seq_len(n)
  subject[pairs$second] <- seq_len(n)
  X <- cbind(outer(subject, seq_len(n), `==`) + 0, as.numeric(as.integer(g) == 2L))
  colnames(X) <- c(paste0("subject", seq_len(n)), levels(g)[2L])
  C <- matrix(c(rep(0, n), 1), ncol = 1L, dimnames = list(colnames(X), "diff"))
  setup <- lm_setup(x, X, C, g, moderate, flags, level,
                    list(test = "welch", setup = "two_groups",
                         title = two_group_title(levels(g), paired = TRUE),
                         paired = TRUE, pairs = n, contrast = two_group_contrast(levels(g))),
                    trend = trend, call = call, threshold = threshold)
  estimates <- setup$columns
  u <- setup$present$u
  setup$present <- NULL
  # the columns are not needed by the null
  setup$columns <- function() {
    est <- estimates()
    d <- (x[, pairs$second, drop = FALSE] - x[, pairs$first, drop = FALSE]) / u
    m <- rowMeans(d, na.rm = TRUE)
    sd <- sqrt(rowSums((d - m)^2, na.rm = TRUE) / (rowSums(!is.na(d)) - 1)) * u
    tested <- !is.na(est$t)
    columns <- data.frame(t = est$t, sp = ifelse(tested, sd, NA_real_), diff = est$estimate,
                          conf.low = est$conf.low, conf.high = est$conf.high)
    if (moderate) columns$t.moderated <- est$t.moderated
    columns
  }
  setup
}
