#!/usr/bin/env bash
# Installs what quillbrook needs, installs the package from this tree, and
# runs the demo analysis (tools/demo.R). The vignette is built and
# installed with it, so vignette("quillbrook") opens it afterwards. The
# package goes into QB_LIB when that is set, otherwise into R's default
# library (the first of .libPaths()). Needs R with its headers and a C++ compiler (Debian:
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
mkdir -p "$where"
# Built from a tarball made by R CMD build, so that the vignette is built
# and vignette("quillbrook") finds it (tools/install.sh installs the tree
# as it is, without built vignettes). R CMD build compiles once to knit
# the vignette, R CMD INSTALL once more.
echo "demo: building quillbrook with its vignette and installing it into $where"
echo "      (the C++ is compiled twice, for the vignette and for the library: a few minutes)..."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$here/tools/copy-tree.sh" "$tmp/quillbrook"
libs="${QB_LIB:+$QB_LIB:}${R_LIBS:-}"
done_msg="quillbrook and its vignette into $where (vignette(\"quillbrook\") opens it)"
if ! (cd "$tmp" && R_LIBS="$libs" R CMD build quillbrook >"$tmp/build.log" 2>&1); then
  # A vignette that fails to knit should not cost the user the package.
  tail -n 30 "$tmp/build.log" >&2
  echo "demo: building the vignette failed (above); installing without it" >&2
  done_msg="quillbrook, without its vignette, into $where"
  (cd "$tmp" && R_LIBS="$libs" R CMD build --no-build-vignettes quillbrook >"$tmp/build.log" 2>&1) ||
    { cat "$tmp/build.log"; echo "demo: R CMD build failed" >&2; exit 1; }
fi
tarball=$(ls "$tmp"/quillbrook_*.tar.gz)
R_LIBS="$libs" R CMD INSTALL --no-multiarch -l "$where" "$tarball" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "demo: R CMD INSTALL failed" >&2; exit 1; }
echo "demo: installed $done_msg"
echo "demo: running tools/demo.R"
cd "$here"
R_LIBS="${QB_LIB:+$QB_LIB:}${R_LIBS:-}" Rscript --vanilla tools/demo.R "$@"
