#!/usr/bin/env bash
# The cheap release checks:
#   1. the C++ in src/ compiles without a warning under -Wall -Wextra
#      (flags come from a private Makevars file, src/Makevars stays portable);
#   2. R CMD build, then R CMD check --as-cran --no-manual on the tarball,
#      with no ERROR and no WARNING (NOTEs are printed, not fatal).
# Usage: tools/check.sh            (exits non-zero on any finding)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# knitr and markdown build the vignette (no pandoc needed).
"$here/tools/deps.sh" testthat withr knitr markdown
# --as-cran wants qpdf (size checks of documents under inst/doc) once the
# package has a vignette.
if ! command -v qpdf >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qpdf >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 || true; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qpdf >/dev/null 2>&1; } ||
    echo "check: qpdf not available from apt" >&2
fi
# The vignette and the container tests use them when they are there.
"$here/tools/deps.sh" SummarizedExperiment Biobase || echo "check: optional SummarizedExperiment/Biobase not installed"
# Optional: the data tests skip without them.
"$here/tools/deps.sh" multtest ALL || echo "check: optional multtest/ALL not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/quillbrook" "$work/lib"
"$here/tools/copy-tree.sh" "$work/src/quillbrook"

status=0

# 1. Warnings. Rcpp's headers are not ours: only diagnostics located in a
# file of src/ count.
cat >"$work/Makevars" <<'EOF'
WFLAGS = -Wall -Wextra -pedantic
CXXFLAGS += $(WFLAGS)
CXX11FLAGS += $(WFLAGS)
CXX14FLAGS += $(WFLAGS)
CXX17FLAGS += $(WFLAGS)
EOF
echo "== compile with -Wall -Wextra -pedantic"
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch -l "$work/lib" \
     "$work/src/quillbrook" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "check: the package does not install"
  exit 1
fi
ours=$(cd "$here/src" && find . -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) |
  sed -e 's|^\./||' -e 's/\./\\./g' | paste -sd'|' -)
if grep -E "^(\./)?(src/)?($ours):[0-9]+(:[0-9]+)?: warning" "$work/install.log" >"$work/warnings.txt"; then
  cat "$work/warnings.txt"
  echo "check: compiler warnings in src/ (see above)"
  status=1
else
  echo "no compiler warnings in src/"
fi

# 2. R CMD build and check.
echo "== R CMD build"
(cd "$work" && R CMD build --no-manual src/quillbrook >build.log 2>&1) || {
  cat "$work/build.log"; echo "check: R CMD build failed"; exit 1; }
tarball=$(ls "$work"/quillbrook_*.tar.gz)
echo "built $(basename "$tarball")"

echo "== R CMD check --as-cran --no-manual"
# R's own compiler flags carry -g, and the debug symbols would be most of
# the installed size (the size NOTE). The check installs without them, as
# binary distributions do, so the size it reports is the package's own;
# the symbol table stays for the check of registered routines.
export _R_SHLIB_STRIP_=true
export R_STRIP_SHARED_LIB="strip --strip-debug"
# No network here: skip the CRAN incoming feasibility checks that need it.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_=false
# The Bioconductor data packages in Suggests are optional: the tests that
# read them skip when they are missing.
export _R_CHECK_FORCE_SUGGESTS_=false
(cd "$work" && R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1) || true
cat "$work/check.log"
res=$(grep -E '^Status:' "$work/check.log" || true)
if [ -z "$res" ]; then
  echo "check: R CMD check did not finish"
  status=1
elif echo "$res" | grep -qE 'ERROR|WARNING'; then
  # Show the details R CMD check left for the failing steps.
  for f in "$work"/quillbrook.Rcheck/00install.out "$work"/quillbrook.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 60 "$f"; }
  done
  echo "check: R CMD check reported errors or warnings"
  status=1
fi
exit $status
