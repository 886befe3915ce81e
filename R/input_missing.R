# Missing values, found one way: by the features' presence patterns
# (feature_patterns()). The linear-model engine fits each feature on the
# samples of its pattern; the classical nulls test a feature with missing
# values against the null of its pattern's group sizes.

# The presence patterns of the features: `index[j]` is the pattern of
# feature j (1 for complete features); `samples[[p]]` lists the samples
# present in pattern p, sorted by variance group (the order the native
# draws use), `group_of[[p]]` their variance groups, and `missing[j]` how
# many values feature j misses.
feature_patterns <- function(x, vg) {
  # complete data (the usual case) without a matrix of flags
  missing <- if (anyNA(x)) rowSums(is.na(x)) else stats::setNames(numeric(nrow(x)), rownames(x))
  complete <- missing == 0L
  by_group <- order(as.integer(vg))
  groups <- function(samples) lapply(samples, function(s) as.integer(vg[s]))
  if (all(complete)) {
    return(list(index = rep(1L, nrow(x)), samples = list(by_group),
                group_of = groups(list(by_group)), missing = missing))
  }
  part <- which(!complete)
  present <- !is.na(x[part, , drop = FALSE])
  key <- rep("", length(part))
  # 30 samples per number: each number's bits are exact in a double
  for (start in seq(1L, ncol(x), by = 30L)) {
    cols <- start:min(ncol(x), start + 29L)
    code <- as.vector(present[, cols, drop = FALSE] %*% 2^(seq_along(cols) - 1L))
    key <- paste(key, code)
  }
  keys <- unique(key)
  index <- rep(1L, nrow(x))
  index[part] <- match(key, keys) + 1L
  first <- match(keys, key)
  samples <- c(list(by_group), lapply(first, function(i) by_group[present[i, by_group]]))
  list(index = index, samples = samples, group_of = groups(samples), missing = missing)
}

# Features with missing values (NA or NaN, no infinite value) that keep at
# least two values in every class are tested on the values present: they
# are grouped by how many values they keep in each class, and each group
# gets its own setup from `make(y, gy)`: `y` holds its features' values
# present, class by class, and `gy` their classes. Its statistics are those
# of its own sample sizes (with the prior of the complete features), and its
# null is the complete features' null drawn with those sizes.
missing_parts <- function(x, g, make) {
  pats <- feature_patterns(x, g)
  cand <- which(pats$missing > 0 & rowSums(is.infinite(x)) == 0)
  if (length(cand) == 0L) return(list())
  k <- nlevels(g)
  # the values each pattern keeps in each class
  kept_by_pattern <- t(vapply(pats$group_of, tabulate, integer(k), nbins = k))
  kept <- kept_by_pattern[pats$index[cand], , drop = FALSE]
  good <- rowSums(kept < 2) == 0
  cand <- cand[good]
  kept <- kept[good, , drop = FALSE]
  if (length(cand) == 0L) return(list())
  gi <- as.integer(g)
  key <- apply(kept, 1L, paste, collapse = " ")
  lapply(unname(split(seq_along(cand), factor(key, unique(key)))), function(i) {
    rows <- cand[i]
    n <- kept[i[1L], ]
    y <- do.call(cbind, lapply(seq_len(k), function(c) {
      v <- x[rows, gi == c, drop = FALSE]
      t(apply(v, 1L, function(r) r[!is.na(r)]))
    }))
    dim(y) <- c(length(rows), sum(n))
    gy <- factor(rep(levels(g), n), levels = levels(g))
    list(index = rows, sizes = n, setup = make(y, gy))
  })
}
