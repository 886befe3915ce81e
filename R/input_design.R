# Designs, contrasts and variance groups of resample_lm(): what the user
# gives, turned into a model matrix, a coefficients x contrasts matrix and
# a factor of the samples, with errors in the user's terms.

# The model matrix of `design` (a one-sided formula evaluated in `data`, or
# a numeric matrix), with the term each column belongs to when the design
# came from a formula: list(X, term, variable, label).
lm_design <- function(design, data, n, samples = NULL, call = parent.frame()) {
  d <- if (inherits(design, "formula")) formula_design(design, data, n, samples, call)
       else matrix_design(design, n, samples, call)
  X <- d$X
  if (ncol(X) == 0L) abort("{.arg design} has no coefficients.", class = "design", call = call)
  dup <- unique(colnames(X)[duplicated(colnames(X))])
  if (length(dup)) {
    abort(c("The coefficients of {.arg design} must have distinct names.",
            x = "Repeated: {.val {dup}}."), class = "design", call = call)
  }
  # rank on unit-scale columns: a covariate's unit must not decide it
  qx <- qr(sweep(X, 2L, column_norms(X), "/"))
  if (qx$rank < ncol(X)) {
    aliased <- colnames(X)[qx$pivot[-seq_len(qx$rank)]]
    abort(c("The coefficients of {.arg design} must be estimable: the design is not of full rank.",
            x = "Coefficient{?s} {.val {aliased}} {?is a/are} linear combination{?s} of the others."),
          class = "design", call = call)
  }
  if (n - ncol(X) < 1L) {
    abort(c("{.arg design} leaves no residual degrees of freedom.",
            x = "{n} sample{?s} and {ncol(X)} coefficient{?s}: a variance cannot be estimated."),
          class = "design", call = call)
  }
  list(X = X, term = d$term, factors = names(d$is_factor)[d$is_factor], variables = d$variables,
       label = d$label)
}

# A formula's model matrix, its variables taken from the sample annotation
# `data` and otherwise from the formula's environment, as model.matrix()
# finds them; with each coefficient's term, which terms are one factor,
# the terms' variables and the formula as a label.
formula_design <- function(design, data, n, samples, call) {
  if (length(design) != 2L) {
    abort("{.arg design} must be a one-sided formula, such as {.code ~ batch + group}.",
          class = "design", call = call)
  }
  # no columns but n rows: every variable then comes from the environment
  data <- if (is.null(data)) data.frame(row.names = seq_len(n)) else as.data.frame(data)
  if (nrow(data) != n) {
    abort("{.arg data} must have one row per column of {.arg x}.",
          x = "{.arg data} has {nrow(data)} row{?s}; {.arg x} has {n} column{?s}.",
          class = "design", call = call)
  }
  env <- environment(design) %||% globalenv()
  outside <- setdiff(all.vars(design), names(data))
  found <- lapply(outside, function(v) get0(v, envir = env, mode = "any", inherits = TRUE))
  # a function of that name (such as `c`) is not a variable
  absent <- outside[vapply(found, function(v) is.null(v) || is.function(v), TRUE)]
  if (length(absent)) {
    abort("{.arg design} uses variable{?s} {.val {absent}} found neither in {.arg data} nor where the formula was written.",
          i = if (ncol(data)) "Variables in {.arg data}: {.val {names(data)}}."
              else "Give {.arg data} (one row per column of {.arg x}), or a {.cls SummarizedExperiment} or {.cls ExpressionSet} whose sample data hold the variables, or define them with one entry per column.",
          class = "design", call = call)
  }
  long <- vapply(found, function(v) NROW(v), 1)
  wrong <- long != n
  if (any(wrong)) {
    abort("The design's variables must have one entry per column of {.arg x} ({n}).",
          x = "{paste(sprintf('%s has %d', outside[wrong], long[wrong]), collapse = '; ')}.",
          class = "design", call = call)
  }
  # named ones are matched to the samples as the columns of `data` are
  for (i in seq_along(outside)) {
    data[[outside[[i]]]] <- match_samples(found[[i]], samples, outside[[i]], call = call)
  }
  mf <- stats::model.frame(design, data, na.action = stats::na.pass, drop.unused.levels = TRUE)
  bad <- names(mf)[vapply(mf, anyNA, TRUE)]
  if (length(bad)) abort_missing_variables(mf[bad], samples %||% given_names(data), call)
  X <- stats::model.matrix(design, mf)
  labels <- attr(stats::terms(mf), "term.labels")
  assign <- attr(X, "assign")
  term <- c(NA_character_, labels)[assign + 1L]
  # a term that is one factor (or character) variable of the data
  is_factor <- vapply(labels, function(l) l %in% names(mf) && (is.factor(mf[[l]]) ||
                                                                is.character(mf[[l]]) ||
                                                                is.logical(mf[[l]])), TRUE)
  variables <- lapply(labels, function(l) if (l %in% names(mf)) mf[[l]])
  names(variables) <- labels
  label <- deparse(design, width.cutoff = 500L)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, term = term, is_factor = is_factor, variables = variables, label = label)
}

# Which samples each variable of `mf` leaves unknown, by name or position.
abort_missing_variables <- function(mf, names, call) {
  bad <- names(mf)
  which_na <- lapply(mf, function(v) which(!stats::complete.cases(v)))
  lines <- vapply(seq_along(bad), function(i) {
    k <- length(which_na[[i]])
    sprintf("%d sample%s %s no %s: %s.", k, if (k == 1L) "" else "s", if (k == 1L) "has" else "have",
            bad[[i]], sample_list(which_na[[i]], names))
  }, "")
  # the lines go in as values, so that braces in sample names stay text
  bullets <- stats::setNames(sprintf("{lines[[%d]]}", seq_along(lines)), rep("x", length(lines)))
  abort(c("The design's variable{?s} {.val {bad}} must not contain missing values.", bullets,
          i = "Drop the samples whose annotation is unknown before the call."),
        class = "design", call = call)
}

# Row names of a data frame that were given, not numbered by R.
given_names <- function(data) if (.row_names_info(data) > 0L) rownames(data)

# A model matrix as given, its rows matched to the samples by name.
matrix_design <- function(design, n, samples, call) {
  if (is.data.frame(design)) design <- as.matrix(design)
  if (!is.matrix(design) || !is.numeric(design)) {
    abort("{.arg design} must be a one-sided formula or a numeric model matrix (samples x coefficients).",
          x = "It is {.obj_type_friendly {design}}.", class = "design", call = call)
  }
  if (nrow(design) != n) {
    abort("{.arg design} must have one row per column of {.arg x}.",
          x = "{.arg design} has {nrow(design)} row{?s}; {.arg x} has {n} column{?s}.",
          class = "design", call = call)
  }
  if (!all(is.finite(design))) {
    abort("{.arg design} must hold finite numbers only.",
          class = "design", call = call)
  }
  X <- match_samples(design, samples, "design", call = call)
  storage.mode(X) <- "double"
  if (is.null(colnames(X))) colnames(X) <- paste0("x", seq_len(ncol(X)))
  rownames(X) <- NULL
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  term <- rep(NA_character_, ncol(X))
  is_factor <- logical()
  variables <- list()
  label <- sprintf("model matrix with %d column%s", ncol(X), if (ncol(X) == 1L) "" else "s")
  list(X = X, term = term, is_factor = is_factor, variables = variables, label = label)
}

# The tested contrasts as a coefficients x contrasts matrix with names:
# `contrast` (text, a vector or a matrix) or the coefficients `coef`
# (names or positions; by default the last). `factors`: the design's factor
# terms, whose levels name their columns in text.
# Long: one branch per way to give the contrasts, each short.
lm_contrasts <- function(X, coef, contrast, factors = character(), call = parent.frame()) {
  p <- ncol(X)
  cn <- colnames(X)
  if (!is.null(coef) && !is.null(contrast)) {
    abort("Give either {.arg coef} or {.arg contrast}, not both.", class = "contrast", call = call)
  }
  if (!is.null(contrast)) {
    if (is.character(contrast) && is.null(dim(contrast))) {
      contrast <- text_contrasts(contrast, cn, factors, call)
    }
    if (!is.numeric(contrast) || !all(is.finite(contrast))) {
      abort(c("{.arg contrast} must be text such as {.val B - A}, or hold finite numbers.",
              i = "Coefficients: {.val {cn}}. A matrix from {.fn limma::makeContrasts} works too."),
            class = "contrast", call = call)
    }
    C <- if (is.matrix(contrast)) contrast else matrix(contrast, ncol = 1L, dimnames = list(names(contrast), "contrast"))
    if (nrow(C) != p) {
      abort("{.arg contrast} must have one entry per coefficient of the design.",
            x = "It has {nrow(C)}; the design has {p}: {.val {cn}}.", class = "contrast", call = call)
    }
    if (!is.null(rownames(C))) {
      at <- match(cn, rownames(C))
      if (anyNA(at) || anyDuplicated(rownames(C))) {
        abort("The names of {.arg contrast} must be the design's coefficients {.val {cn}}.",
              class = "contrast", call = call)
      }
      C <- C[at, , drop = FALSE]
    }
    if (is.null(colnames(C))) {
      colnames(C) <- if (ncol(C) == 1L) "contrast" else paste0("contrast", seq_len(ncol(C)))
    }
    if (any(colSums(abs(C)) == 0)) {
      abort("{.arg contrast} must not have a column of zeros.",
            class = "contrast", call = call)
    }
  } else {
    if (is.null(coef)) {
      coef <- p
      say_mean_tested(X, factors)
    }
    if (is.character(coef)) {
      at <- match(coef, cn)
      if (anyNA(at)) {
        abort("{.arg coef} must name coefficients of the design.",
              x = "There is no coefficient {.val {coef[is.na(at)]}}.",
              i = "Coefficients: {.val {cn}}.", class = "contrast", call = call)
      }
      coef <- at
    }
    if (!is.numeric(coef) || length(coef) == 0L || anyNA(coef) || any(coef != trunc(coef)) ||
        any(coef < 1 | coef > p)) {
      abort("{.arg coef} must name coefficients of the design or give their positions from 1 to {p}.",
            class = "contrast", call = call)
    }
    if (anyDuplicated(coef)) {
      abort("{.arg coef} must not repeat a coefficient.",
            class = "contrast", call = call)
    }
    C <- diag(p)[, coef, drop = FALSE]
    colnames(C) <- cn[coef]
  }
  rownames(C) <- cn
  # contrasts that depend on one another (every pairwise comparison) are
  # tested each alone, and together by the F of their span
  C
}

# The default coefficient, the last, of a design without an intercept
# (~ 0 + grp) is one group's mean: tested against 0, rarely what is meant,
# so the message says so and how to write a difference. It is the case
# when the last column is needed to make the constant, and is not itself
# the constant (~ 1 tests a mean on purpose).
say_mean_tested <- function(X, factors) {
  p <- ncol(X)
  one <- rep(1, nrow(X))
  if (all(X[, p] == X[1L, p])) return(invisible())
  q <- qr(X)
  if (q$rank < p || max(abs(qr.resid(q, one))) > 1e-8) return(invisible())
  a <- qr.coef(q, one)
  if (abs(a[p]) < 1e-8 || any(apply(X, 2L, function(v) all(v == v[1L])))) return(invisible())
  cn <- colnames(X)
  other <- cn[which(abs(a) > 1e-8)[1L]]
  # a factor's levels read as the user wrote them: "C - A" for grpC, grpA
  alias <- level_aliases(cn, factors)
  lev <- function(name) if (name %in% alias) names(alias)[match(name, alias)] else name
  hint <- sprintf("%s - %s", lev(cn[p]), lev(other))
  cli::cli_inform(c(i = "Testing coefficient {.val {cn[p]}} against 0 (the last, as neither {.arg coef} nor {.arg contrast} was given): in a design without an intercept that is a mean, not a difference.",
                    " " = "For a difference give a contrast, such as {.code contrast = {.val {hint}}}."),
                  class = "quillbrook_coef_message")
}

# Contrasts written as limma's makeContrasts() takes them, "B - A" or
# "(B + C)/2 - A", one per string: a coefficients x contrasts matrix named
# by the strings (or their names). A name is a column of the design or,
# when that is unambiguous, a level of a factor term (B for grpB). The
# text is read, never evaluated: only sums, differences and multiples of
# coefficients are contrasts.
text_contrasts <- function(text, cn, factors = character(), call = parent.frame()) {
  if (!length(text) || anyNA(text) || any(!nzchar(trimws(text)))) {
    abort("{.arg contrast} must not hold missing or empty text.", class = "contrast", call = call)
  }
  alias <- level_aliases(cn, factors)
  one <- function(s) {
    unreadable <- function(...) {
      abort(c("{.arg contrast} {.val {s}} cannot be read as a contrast.",
              i = "Write it as {.fn limma::makeContrasts} takes it, such as {.val B - A} or {.val (B + C)/2 - A}."),
            class = "contrast", call = call)
    }
    # R's parse error raised again in the user's terms, never caught: a
    # time limit must reach the caller
    expr <- withCallingHandlers(parse(text = s, keep.source = FALSE), error = unreadable)
    if (length(expr) != 1L) unreadable()
    v <- linear_form(expr[[1L]], cn, alias, s, call)
    if (v$k != 0 || all(v$v == 0)) {
      abort(c("{.arg contrast} {.val {s}} is not a contrast of the coefficients.",
              x = if (v$k != 0) "It adds a constant." else "Its weights are all 0."),
            class = "contrast", call = call)
    }
    v$v
  }
  C <- vapply(text, one, numeric(length(cn)))
  C <- matrix(C, nrow = length(cn))
  nm <- names(text)
  colnames(C) <- if (is.null(nm)) trimws(text) else ifelse(nzchar(nm), nm, trimws(text))
  rownames(C) <- cn
  C
}

# Levels that name columns of a factor term (B for the column grpB of
# the term grp), where no column and no other level has that name.
level_aliases <- function(cn, factors) {
  hits <- lapply(factors, function(f) {
    at <- startsWith(cn, f) & nchar(cn) > nchar(f)
    stats::setNames(cn[at], substring(cn[at], nchar(f) + 1L))
  })
  alias <- unlist(hits)
  if (is.null(alias)) return(character())
  bad <- names(alias) %in% cn | duplicated(names(alias)) | duplicated(names(alias), fromLast = TRUE)
  alias[!bad]
}

# The weights `v` and constant `k` of a linear expression in the
# coefficients.
linear_form <- function(e, cn, alias, s, call) {
  p <- length(cn)
  # `what` is read with `name` and `op` of the part refused
  refuse <- function(what, name = NULL, op = NULL) {
    abort(c("{.arg contrast} {.val {s}} must be a sum of multiples of the coefficients.",
            x = what, i = "Coefficients: {.val {cn}}."), class = "contrast", call = call)
  }
  rec <- function(e) {
    if (is.numeric(e) && length(e) == 1L && is.finite(e)) return(list(v = numeric(p), k = e))
    if (is.name(e)) {
      name <- as.character(e)
      at <- match(name, cn)
      if (is.na(at)) at <- match(alias[name], cn)
      if (is.na(at)) refuse("There is no coefficient {.val {name}}.", name = name)
      return(list(v = replace(numeric(p), at, 1), k = 0))
    }
    if (!is.call(e)) refuse("It holds something other than names and numbers.")
    op <- as.character(e[[1L]])
    args <- lapply(as.list(e)[-1L], rec)
    const <- function(a) all(a$v == 0)
    switch(op,
      "(" = args[[1L]],
      "+" = if (length(args) == 1L) args[[1L]]
            else list(v = args[[1L]]$v + args[[2L]]$v, k = args[[1L]]$k + args[[2L]]$k),
      "-" = if (length(args) == 1L) list(v = -args[[1L]]$v, k = -args[[1L]]$k)
            else list(v = args[[1L]]$v - args[[2L]]$v, k = args[[1L]]$k - args[[2L]]$k),
      "*" = {
        if (const(args[[1L]])) list(v = args[[1L]]$k * args[[2L]]$v, k = args[[1L]]$k * args[[2L]]$k)
        else if (const(args[[2L]])) list(v = args[[2L]]$k * args[[1L]]$v, k = args[[2L]]$k * args[[1L]]$k)
        else refuse("It multiplies two coefficients.")
      },
      "/" = {
        if (!const(args[[2L]]) || args[[2L]]$k == 0) refuse("It divides by a coefficient or by 0.")
        list(v = args[[1L]]$v / args[[2L]]$k, k = args[[1L]]$k / args[[2L]]$k)
      },
      refuse("It uses {.code {op}}, which a contrast cannot.", op = op)
    )
  }
  rec(e)
}

# The variance group of each sample, as a factor whose attribute "why" says
# where the groups came from: FALSE one group; a column name of `data` or a
# grouping of the samples as given; NULL inferred from the tested
# contrasts (infer_var_groups()). Inferred levels without residual degrees
# of freedom cannot have a variance ratio of their own: then all samples
# share one group, with a message.
lm_var_groups <- function(var_group, d, C, data, n, samples = NULL, call = parent.frame()) {
  one <- function(why) structure(factor(rep("all", n)), why = why)
  if (isFALSE(var_group)) return(one("one group (var_group = FALSE)"))
  if (is.null(var_group)) {
    vg <- infer_var_groups(d, C)
    if (is.null(vg)) return(one("one group: the tested contrasts do not compare groups of samples"))
    lonely <- levels(vg)[group_residual_df(d$X, vg) < 1e-6]
    if (length(lonely)) {
      cli::cli_inform(c(i = "Variance group{?s} {.val {lonely}} {?has/have} no residual degrees of freedom in the design, so {?its/their} variance cannot be estimated apart: all samples share one variance group.",
                        " " = "Give {.arg var_group} to choose the groups yourself."),
                      class = "quillbrook_var_group_message")
      return(one(sprintf("one group: %s without residual df", paste(encodeString(lonely, quote = "\""), collapse = ", "))))
    }
    return(vg)
  }
  if (is.character(var_group) && length(var_group) == 1L && n != 1L) {
    if (is.null(data) || !var_group %in% names(data)) {
      abort("{.arg var_group} must name a column of {.arg data}.",
            x = "There is no column {.val {var_group}}.", class = "var_group", call = call)
    }
    why <- sprintf("column \"%s\" of data", var_group)
    var_group <- data[[var_group]]
    if (isS4(var_group)) var_group <- as.vector(var_group)
    return(structure(as_grouping(var_group, n, arg = "var_group", call = call), why = why))
  }
  structure(as_grouping(var_group, n, samples, arg = "var_group", call = call), why = "var_group as given")
}

# The groups of samples that the tested contrasts compare, or NULL:
# - the levels of the tested factor, when every tested coefficient belongs
#   to one factor of a formula design;
# - otherwise, from the model matrix itself, so that a formula and its
#   model matrix get the same groups for a two-group comparison: when
#   every tested column is a 0/1 indicator and no two of them mark the
#   same sample, the samples each marks and the rest; when the one tested
#   column takes two values (a group coded by numbers), those two. Other
#   indicator columns are left out: that one marks none of the tested
#   samples may be chance (an unbalanced batch), not a level of the same
#   factor.
infer_var_groups <- function(d, C) {
  tested <- which(rowSums(abs(C)) > 0)
  term <- unique(d$term[tested])
  if (length(term) == 1L && !is.na(term) && term %in% d$factors) {
    g <- droplevels(as.factor(d$variables[[term]]))
    return(structure(g, why = sprintf("the levels of %s, the tested factor", term)))
  }
  X <- d$X
  indicator <- apply(X, 2L, function(v) all(v == 0 | v == 1) && any(v == 0) && any(v == 1))
  cn <- colnames(X)
  if (all(indicator[tested])) {
    hit <- X[, tested, drop = FALSE] == 1
    if (any(rowSums(hit) > 1L)) return(NULL)
    lab <- rep("rest", nrow(X))
    any_hit <- rowSums(hit) > 0
    lab[any_hit] <- cn[tested][max.col(hit[any_hit, , drop = FALSE], ties.method = "first")]
    levels <- c(cn[sort(tested)], if (!all(any_hit)) "rest")
    if (anyDuplicated(levels)) return(NULL)
    g <- factor(lab, levels = levels)
    return(structure(g, why = sprintf("the samples marked by the tested indicator column%s %s",
                                      if (length(tested) > 1L) "s" else "",
                                      paste(cn[sort(tested)], collapse = ", "))))
  }
  if (length(tested) == 1L) {
    v <- X[, tested]
    vals <- sort(unique(v))
    if (length(vals) == 2L) {
      lab <- function(v) sprintf("%s = %s", cn[tested], as.character(signif(v, 15)))
      g <- factor(lab(v), levels = lab(vals))
      return(structure(g, why = sprintf("the two values of the tested column %s", cn[tested])))
    }
  }
  NULL
}

# Residual degrees of freedom of each variance group in the design X (equal
# weights): the sum of 1 - h over its samples, h the leverages.
group_residual_df <- function(X, g) {
  q <- qr(sweep(X, 2L, column_norms(X), "/"))
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  as.vector(tapply(1 - rowSums(Q^2), g, sum))
}

# The Euclidean norm of each column of X; 1 for a column of zeros, which
# then stays one.
column_norms <- function(X) {
  d <- sqrt(colSums(X^2))
  # beyond double range: the largest value first
  big <- !is.finite(d)
  if (any(big)) {
    mx <- apply(abs(X[, big, drop = FALSE]), 2L, max)
    d[big] <- mx * sqrt(colSums(sweep(X[, big, drop = FALSE], 2L, mx, "/")^2))
  }
  d[d == 0] <- 1
  d
}
