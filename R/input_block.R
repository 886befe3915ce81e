# Blocks of correlated samples, checked (the model: stage_block.R).

# The block of each sample as a factor, or NULL: a grouping of the samples
# (matched by name) or the name of a column of `data`. Refused where no
# correlation can be estimated or used: blocks of one sample each, or
# blocks the design already fits.
check_block <- function(block, data, n, samples, X, call = parent.frame()) {
  if (is.null(block)) return(NULL)
  label <- "block"
  if (is.character(block) && length(block) == 1L && n != 1L) {
    if (is.null(data) || !block %in% names(data)) {
      abort(c("{.arg block} must name a column of {.arg data}, or give the block of each sample.",
              x = "There is no column {.val {block}}."), class = "block", call = call)
    }
    label <- block
    block <- data[[block]]
    if (isS4(block)) block <- as.vector(block)
  }
  if (!(is.factor(block) || is.character(block) || is.numeric(block)) || !is.null(dim(block)) ||
      length(block) != n || anyNA(block)) {
    abort(c("{.arg block} must give the block (such as the subject) of each column of {.arg x}: a factor, character or integer vector without missing values, or the name of a column of {.arg data}.",
            x = if (length(block) != n) "It has {length(block)} entr{?y/ies}; {.arg x} has {n} column{?s}."
                else if (anyNA(block)) "It has missing values."
                else "It is {.obj_type_friendly {block}}."),
          class = "block", call = call)
  }
  b <- as_grouping(block, n, samples, arg = "block", call = call)
  if (max(tabulate(as.integer(b))) < 2L) {
    abort(c("Every block in {.arg block} has one sample: there is no correlation within blocks.",
            i = "Leave {.arg block} out for independent samples."), class = "block", call = call)
  }
  # a block design the model already fits leaves no residual variation
  # between blocks: the correlation then has nothing to act on
  Z <- outer(as.integer(b), seq_len(nlevels(b)), `==`) + 0
  qx <- qr(sweep(X, 2L, column_norms(X), "/"))
  if (max(abs(qr.resid(qx, Z))) < 1e-8) {
    abort(c("The design already fits the blocks of {.arg block}: there is no correlation within blocks left to model.",
            i = "Leave {.arg block} out, or take the blocks' term out of {.arg design}."),
          class = "block", call = call)
  }
  structure(b, label = label)
}

# The correlation within blocks: NULL (to be estimated) or one number at
# which the blocks' correlation matrix is positive definite.
check_correlation <- function(correlation, block, call = parent.frame()) {
  if (is.null(correlation)) return(NULL)
  if (is.null(block)) {
    abort("{.arg correlation} is the correlation within the blocks of {.arg block}; give {.arg block} too.",
          class = "correlation", call = call)
  }
  k <- max(tabulate(as.integer(block)))
  lo <- -1 / (k - 1)
  if (!is.numeric(correlation) || length(correlation) != 1L || !is.finite(correlation) ||
      correlation <= lo || correlation >= 1) {
    abort(c("{.arg correlation} must be one number between {format(lo, digits = 3)} and 1 (both excluded).",
            i = "With blocks of up to {k} samples, other values give no valid correlation matrix."),
          class = "correlation", call = call)
  }
  as.double(correlation)
}

# Blocks and variance groups: whitening within a block commutes with the
# groups' variance ratios when every block lies within one group. Where
# blocks cross the groups, inferred groups give way to one group (with a
# message); groups given explicitly are an error.
block_var_groups <- function(vg, block, explicit, call = parent.frame()) {
  if (is.null(block) || nlevels(vg) == 1L) return(vg)
  spans <- tapply(as.integer(vg), block, function(g) length(unique(g)))
  if (all(spans == 1L)) return(vg)
  if (explicit) {
    crossing <- names(spans)[spans > 1L]
    abort(c("Each block of {.arg block} must lie within one variance group of {.arg var_group}.",
            x = "Block{?s} {.val {crossing}} {?spans/span} several groups.",
            i = "Use {.code var_group = FALSE} for one variance group."),
          class = "block", call = call)
  }
  cli::cli_inform(c(i = "Blocks of {.arg block} span several inferred variance groups, whose variances cannot be told apart from the correlation within blocks: all samples share one variance group.",
                    " " = "Give {.arg var_group} to choose the groups yourself."),
                  class = "quillbrook_var_group_message")
  structure(factor(rep("all", length(vg))), why = "one group: blocks span the inferred variance groups")
}
