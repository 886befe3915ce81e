#!/usr/bin/env bash
# Installs what quillbrook needs, installs the package from this tree, and
# runs the demo analysis (tools/demo.R). The package goes into QB_LIB when
# that is set, otherwise into R's default library (the first of
# .libPaths()). Needs R with its headers and a C++ compiler (Debian:
# r-base-dev).
# Usage: [QB_LIB=DIR] tools/demo.sh [output directory for the plots]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
command -v R >/dev/null 2>&1 || { echo "demo: R is not installed (Debian: apt-get install r-base-dev)" >&2; exit 1; }
echo "demo: checking the R packages quillbrook needs (Rcpp, cli, rlang, future, future.apply;"
echo "      knitr and markdown for the vignette), installing any that are missing..."
"$here/tools/deps.sh" knitr markdown
if [ -n "${QB_LIB:-}" ]; then
  where=$QB_LIB
else
  where=$(Rscript --vanilla -e 'cat(.libPaths()[1])')
fi
echo "demo: compiling quillbrook (C++, about a minute) and installing it into $where ..."
"$here/tools/install.sh" ${QB_LIB:+"$QB_LIB"}
echo "demo: running tools/demo.R"
cd "$here"
R_LIBS="${QB_LIB:+$QB_LIB:}${R_LIBS:-}" Rscript --vanilla tools/demo.R "$@"
