# The checked call: an entry's arguments, checked once, in one object that
# every later step reads (the setup, the run, the record and replay).
#
#   kind     how the setup is built and replayed: "two_groups" (the Welch
#            tests, paired or not), "one_way" (the one-way tests) or
#            "model" (resample_lm())
#   x        the values analysed (log-CPM for counts; values of weight 0
#            missing)
#   data     the checked data (as_feature_data(), with the values analysed),
#            for the record
#   groups   list(g, pairs): the tested grouping and the pairs of a paired
#            test; NULL for a model
#   model    list(X, C, vg, label, var_groups_from, weights, block): the
#            design and contrasts (a model's; the group tests' come from
#            their groups), the variance groups, the weights and the block
#            structure (lm_block())
#   options  list(moderate, trend, level, threshold)
#   run      check_run()'s settings, with chunk_size and the progress label
#   sets     resample_sets()'s checked gene sets (check_sets()); absent for
#            the per-feature tests
#   stamp    run_stamp()'s record of what made the result
#   call     the entry's frame, which errors name
# A new option is one field here, set by its entry's check.

# The arguments of the entry whose frame is `env`, in its order: given ones
# and defaults by value, those missing without a default left out and
# named in attr "missing".
entry_args <- function(env) {
  frame <- Position(function(f) identical(f, env), sys.frames(), right = TRUE)
  formals <- formals(sys.function(frame))
  bare <- vapply(formals, function(f) identical(f, quote(expr = )), TRUE)
  absent <- names(formals)[bare & vapply(names(formals), function(n) {
    eval(call("missing", as.name(n)), env)
  }, TRUE)]
  structure(mget(setdiff(names(formals), absent), envir = env), missing = absent)
}

is_absent <- function(args, name) name %in% attr(args, "missing")

# One argument per field of the checked call.
new_inputs <- function(kind, x, data, groups, model, options, run, stamp, call) {
  validate_inputs(structure(list(kind = kind, x = x, data = data, groups = groups, model = model,
                                 options = options, run = run, stamp = stamp, call = call),
                            class = "quillbrook_inputs"))
}

validate_inputs <- function(inputs) {
  stopifnot(
    inputs$kind %in% c("two_groups", "one_way", "model"),
    is.matrix(inputs$x), is.double(inputs$x),
    is.null(inputs$groups) || is.factor(inputs$groups$g),
    (inputs$kind == "model") == is.null(inputs$groups),
    inputs$kind != "model" || (is.matrix(inputs$model$X) && is.matrix(inputs$model$C)),
    is.factor(inputs$model$vg), length(inputs$model$vg) == ncol(inputs$x),
    all(c("moderate", "trend", "level", "threshold") %in% names(inputs$options)),
    all(c("nsim", "null", "parallel", "sampler", "tail", "progress", "chunk_size", "label") %in%
          names(inputs$run)),
    is.environment(inputs$call)
  )
  inputs
}

# What the record keeps of the checked call, for replay_stream(): all but
# the values, the data and the entry's frame (replay takes the data anew),
# and of the run only what its results depend on, not how it was scheduled.
inputs_record <- function(inputs) {
  out <- unclass(inputs)[c("kind", "groups", "model", "options", "run")]
  out$run <- out$run[c("nsim", "null", "sampler", "tail")]
  out
}

# The checked call of a replay: the recorded one with the values `x`.
replayed_inputs <- function(record, x, data, call) {
  run <- c(record$run, list(parallel = TRUE, progress = FALSE, chunk_size = NULL, label = ""))
  new_inputs(record$kind, x, data, record$groups, record$model, record$options, run,
             stamp = NULL, call = call)
}
