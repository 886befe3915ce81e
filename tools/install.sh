#!/usr/bin/env bash
# Builds and installs quillbrook from this working tree into the library
# LIB (default: R's first library). The tree is copied first, so parallel
# builds and the checkout itself never share object files.
# Usage: tools/install.sh [LIB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$here/tools/copy-tree.sh" "$tmp/quillbrook"
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  R CMD INSTALL --no-multiarch -l "$lib" "$tmp/quillbrook" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
else
  R CMD INSTALL --no-multiarch "$tmp/quillbrook" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
fi
echo "installed quillbrook into ${lib:-$(Rscript --vanilla -e 'cat(.libPaths()[1])')}"
