test_that("the eight routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("quillbrook")$.Call
  counts <- vapply(routines, function(r) r$numParameters, 1L)
  expect_identical(
    counts,
    c(ct_stats_idx = 8L, ct_sim_blocks = 8L, ct_sim_final = 7L, ct_sample_idx = 4L,
      ct_block_sim = 7L, cf_stats = 3L, cf_sim_draw = 8L, cf_sim_perm = 4L)
  )
})
