# The resampled p-value by its definition, from all null extremeness values
# `null` (NA ones dropped) and every feature's observed extremeness `obs`:
# (1 + #null >= o - f) / (1 + M), where f tells apart features whose counts
# tie: the share of the way from the least extreme feature with the same
# count to the least extreme one with a smaller count at which o lies (0
# where no feature has a smaller count).
p_by_definition <- function(obs, null) {
  null <- null[!is.na(null)]
  count <- vapply(obs, function(o) if (is.na(o)) NA_real_ else sum(null >= o), 1)
  p <- rep(NA_real_, length(obs))
  for (i in which(!is.na(obs))) {
    lo <- min(obs[which(count == count[i])])
    beyond <- obs[which(count < count[i])]
    hi <- if (length(beyond)) min(beyond) else Inf
    f <- (obs[i] - lo) / (hi - lo)
    if (!is.finite(f)) f <- 0
    p[i] <- (1 + count[i] - f) / (1 + length(null))
  }
  p
}
