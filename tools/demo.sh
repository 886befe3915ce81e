#!/usr/bin/env bash
# Installs what quillbrook needs, installs the package from this tree into
# R's default library, and runs the demo analysis (tools/demo.R).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/deps.sh"
"$here/tools/install.sh" ${QB_LIB:+"$QB_LIB"}
cd "$here"
R_LIBS="${QB_LIB:+$QB_LIB:}${R_LIBS:-}" Rscript --vanilla tools/demo.R "$@"
