# The settings of a run, checked in the order of the arguments. `nulls`
# names the null that simulates with replacement (`residual`), the one
# that always draws through sample.int() (`exact`) and the joint one that
# rotates all features at once (`joint`), which draws normal variates alone.
check_run <- function(nsim, null, nulls, sampler, progress, parallel, tail = "fit",
                      call = parent.frame()) {
  if (!is.null(nsim)) nsim <- check_count(nsim, "nsim", min = 1, call = call)
  tail <- check_choice(tail, c("fit", "none"), "tail", call = call)
  null <- check_choice(null, unname(nulls), "null", call = call)
  parallel <- check_parallel(parallel, call = call)
  kind <- stream_kind(parallel)
  sampler <- check_choice(sampler, c("auto", "sample.int", "lattice"), "sampler", call = call)
  if (sampler == "auto") {
    sampler <- if (null == nulls[["residual"]] && kind %in% c("Mersenne-Twister", "L'Ecuyer-CMRG"))
      "lattice" else "sample.int"
  } else {
    sampler <- check_sampler(sampler, kind, kinds = c("Mersenne-Twister", "L'Ecuyer-CMRG"),
                             call = call)
  }
  if (null %in% nulls["exact"] && sampler != "sample.int") {
    abort("The {.val {null}} null draws through {.fn sample.int}; use {.code sampler = \"sample.int\"}.",
          class = "argument", call = call)
  }
  list(nsim = nsim, null = null, parallel = parallel, sampler = sampler, tail = tail,
       progress = check_progress(progress, call = call))
}

# Replicates in seeded streams on the future framework.
#
# With `parallel = TRUE` the replicates of a run are cut into streams: stream
# b runs its replicates from its own seed, a L'Ecuyer-CMRG stream derived
# from one draw of the caller's stream (see stream_state() for how a stream
# draws). Streams, or stretches of long streams, run as futures on the
# current plan; each carries its own generator state, so the result
# depends on the seed, `nsim` and the stream size only: not on the plan,
# the number of workers or how streams are grouped into futures.

# FALSE, or the list of arguments that group streams into futures (empty
# for TRUE), named as future.apply::future_lapply() names them. Seeds,
# globals and packages are this package's business.
check_parallel <- function(parallel, call = parent.frame()) {
  if (is.list(parallel)) {
    known <- c("future.scheduling", "future.chunk.size")
    if (length(parallel) > 0L &&
        (is.null(names(parallel)) || !all(names(parallel) %in% known) ||
         anyDuplicated(names(parallel)))) {
      abort(c("{.arg parallel} must be {.code TRUE}, {.code FALSE} or a list of arguments that group streams into futures.",
              i = "Arguments it can set: {.arg {known}}."),
            class = "argument", call = call)
    }
    for (arg in names(parallel)) {
      v <- parallel[[arg]]
      if (!(is.numeric(v) || is.logical(v)) || length(v) != 1L || is.na(v) || v <= 0) {
        abort("{.arg parallel${arg}} must be a single positive number.", class = "argument",
              call = call)
      }
    }
  } else {
    if (!check_flag(parallel, "parallel", call = call)) return(FALSE)
    parallel <- list()
  }
  if (!requireNamespace("future", quietly = TRUE)) {
    abort(c("Parallel runs go through the {.pkg future} package, which is not installed.",
            i = "Install it with {.code install.packages(\"future\")}, or use {.code parallel = FALSE}."),
          class = "argument", call = call)
  }
  parallel
}

# The generator the replicates are drawn from: streams always run on
# Mersenne-Twister (see stream_state()), whatever the caller's generator is.
stream_kind <- function(parallel) {
  if (isFALSE(parallel)) RNGkind()[1L] else "Mersenne-Twister"
}
