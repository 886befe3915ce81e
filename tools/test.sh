#!/usr/bin/env bash
# Installs what the tests need, builds the package from this tree into a
# private library and runs the whole test suite. Ends with the line
# "N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/deps.sh" testthat
# Optional: the tests against limma, edgeR, qvalue and evd, the container tests
# and the delayed-matrix case skip without them.
"$here/tools/deps.sh" SummarizedExperiment Biobase DelayedArray limma edgeR qvalue evd callr dplyr statmod GSEABase ||
  echo "test: optional SummarizedExperiment/Biobase/DelayedArray/limma/edgeR/qvalue/evd/callr/dplyr/statmod/GSEABase not all installed"
lib=${QB_LIB:-$(mktemp -d)}
"$here/tools/install.sh" "$lib"
cd "$here"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla tools/run-tests.R "$@"
