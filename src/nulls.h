// The one routine that draws and tallies the null of every test. A call
// names its kind of replicates in draw$null, each kind a source of its
// own unit:
//   "pools"        the linear model's residual pools (lm.h)
//   "classes"      the classical statistics' class pools (classes.h)
//   "blocks"       two-group blocks drawn without replacement (two_group.h)
//   "permutations" permutations within classes (anova.h)
//   "rotation"     one random rotation of all features' coordinates
//                  (rotation.h)
// and the statistic by one of the codes of numeric.h in model$statistic.
#ifndef QUILLBROOK_NULLS_H
#define QUILLBROOK_NULLS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_tally(SEXP model, SEXP draw, SEXP obs, SEXP nsim, SEXP keep, SEXP use_lattice,
              SEXP cmrg_grid);
// The codes of numeric.h's statistics by name, so that R holds no copy of
// them: "lm_t", "lm_f", "class_t", "anova_f", "moderated_f".
SEXP nt_statistic_code(SEXP name);
}

#endif
