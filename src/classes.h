// The null of the classical statistics (Welch's t or F, and the one-way
// ANOVA F) by residual draws: each replicate cell is a draw with
// replacement from its class's pool times its feature's scale, drawn column
// by column, feature by feature; the statistics are those of the observed
// data's routines, computed in the same order. The cells, moments and
// statistics come from the building blocks' kernels (draw_scaled,
// block_moments and Welch's parts of two_group.h, anova_stats): this unit
// checks the arguments and lays the classes out for them.
#ifndef QUILLBROOK_CLASSES_H
#define QUILLBROOK_CLASSES_H

#include <Rcpp.h>

#include <memory>

#include "tally.h"

// model: statistic (kClassT or kAnovaF), labels (a 0-based class per
// column), k; draw: pool, offsets (each class's pool range), rows, scale
// (rows x k, class-major).
std::unique_ptr<Replicates> class_replicates(const Rcpp::List& model, const Rcpp::List& draw,
                                             int use_lattice, int cmrg_grid);

#endif
