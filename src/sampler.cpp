#include "sampler.h"

const char* const kOffGridMessage =
    "lattice sampler: unif_rand() output is not on the expected grid in this "
    "R build; use sampler = \"sample.int\"";
