# The setup of a checked call, by its kind: the builders take the checked
# call and the sampler's flags, and nothing else.
build_setup <- function(inputs, flags) setup_builders[[inputs$kind]](inputs, flags)

setup_builders <- list(
  two_groups = function(inputs, flags) welch_setup(inputs, flags),
  one_way = function(inputs, flags) oneway_setup(inputs, flags),
  model = function(inputs, flags) {
    m <- inputs$model
    lm_setup(inputs, list(X = m$X, C = m$C, vg = m$vg), flags,
             list(test = "lm", design = m$label, var_groups_from = m$var_groups_from))
  }
)
