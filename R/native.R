# Every call into the compiled code, one thin wrapper per routine, named
# after it (native_<routine>, the engine's nt_ prefix dropped). The
# wrappers pass their arguments as they are: the callers coerce, and the
# routines check what they are given.

native_ct_stats_idx <- function(pool, idx1, idx2, rows, n1, n2, scale, want_t) {
  .Call(ct_stats_idx, pool, idx1, idx2, rows, n1, n2, scale, want_t)
}
native_ct_sim_blocks <- function(pool, rows, n1, n2, scale, nsim, use_lattice, cmrg_grid) {
  .Call(ct_sim_blocks, pool, rows, n1, n2, scale, nsim, use_lattice, cmrg_grid)
}
native_ct_sim_final <- function(pool, rows, n1, n2, scale, use_lattice, cmrg_grid) {
  .Call(ct_sim_final, pool, rows, n1, n2, scale, use_lattice, cmrg_grid)
}
native_ct_sample_idx <- function(n, size, use_lattice, cmrg_grid) {
  .Call(ct_sample_idx, n, size, use_lattice, cmrg_grid)
}
native_ct_block_sim <- function(pool, rows, n1, n2, scale, nsim, want_t) {
  .Call(ct_block_sim, pool, rows, n1, n2, scale, nsim, want_t)
}
native_cf_stats <- function(z, g, k) .Call(cf_stats, z, g, k)
native_cf_sim_draw <- function(pool, rows, n, scale, g, k, use_lattice, cmrg_grid) {
  .Call(cf_sim_draw, pool, rows, n, scale, g, k, use_lattice, cmrg_grid)
}
native_cf_sim_perm <- function(z, sizes, scale, nsim) {
  .Call(cf_sim_perm, z, sizes, scale, nsim)
}
native_tally <- function(model, draw, obs, nsim, keep, use_lattice, cmrg_grid) {
  .Call(nt_tally, model, draw, obs, nsim, keep, use_lattice, cmrg_grid)
}
native_statistic_code <- function(name) .Call(nt_statistic_code, name)
native_lm_fit <- function(x, unit, rows, pattern, pool, threads) {
  .Call(nt_lm_fit, x, unit, rows, pattern, pool, threads)
}
native_row_unit <- function(x) .Call(nt_row_unit, x)
native_ratio_sums <- function(ss, total, scale, cc, d0) {
  .Call(nt_ratio_sums, ss, total, scale, cc, d0)
}
native_ratio_prep <- function(ss, d, row_scale, col_scale, use) {
  .Call(nt_ratio_prep, ss, d, row_scale, col_scale, use)
}
native_median <- function(x) .Call(nt_median, x)
native_chol <- function(a) .Call(nt_chol, a)
native_welch_rows <- function(x, unit, cols1, cols2) {
  .Call(nt_welch_rows, x, unit, cols1, cols2)
}
native_fingerprint <- function(x) .Call(nt_fingerprint, x)
native_residual_scores <- function(parts, df, rss, v, groups) {
  .Call(nt_residual_scores, parts, df, rss, v, groups)
}
native_rotation_stats <- function(z, d, q, prior_var, prior_df) {
  .Call(nt_rotation_stats, z, d, q, prior_var, prior_df)
}
