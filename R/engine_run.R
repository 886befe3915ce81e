# A checked call (see new_inputs()) run: its setup, its null and its
# result, with what the record keeps of the data and of the call.
run_checked <- function(inputs) {
  run <- inputs$run
  # the workers load the package while the session builds the setup
  warm_workers(run$parallel)
  flags <- sampler_flags(run$sampler, stream_kind(run$parallel), setup_threads(run$parallel))
  setup <- build_setup(inputs, flags)
  run$record <- function() {
    c(data_record(inputs$data, inputs$groups$g %||% inputs$model$vg, inputs$groups$pairs),
      list(inputs = inputs_record(inputs)))
  }
  run_test(setup, run, run$chunk_size, run$label, inputs$stamp, inputs$options$threshold,
           call = inputs$call)
}
