#!/usr/bin/env bash
# Copies the package's files (tracked, and untracked but not ignored) from
# this working tree into DEST, without object files, so that builds never
# share objects with the checkout or with each other.
# Usage: tools/copy-tree.sh DEST
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
(cd "$here" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$dest"
rm -f "$dest"/src/*.o "$dest"/src/*.so
