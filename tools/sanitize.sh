#!/usr/bin/env bash
# Builds quillbrook with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the test suite (and gctorture script) against
# it. R itself is not rebuilt: the sanitizer runtimes are preloaded. Leak
# detection is off because R keeps memory until exit by design. Any
# sanitizer report, from R or from a child R process of the tests, fails.
# Usage: tools/sanitize.sh [test filter]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/deps.sh" testthat

cxx=${CXX:-g++}
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
for f in "$asan" "$ubsan"; do
  [ -e "$f" ] || { echo "sanitize: $f not found (needs g++ with libasan/libubsan)"; exit 1; }
done
asan=$(readlink -f "$asan")
ubsan=$(readlink -f "$ubsan")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/quillbrook" "$work/lib" "$work/reports"
"$here/tools/copy-tree.sh" "$work/src/quillbrook"

cat >"$work/Makevars" <<'EOF'
SAN = -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXXFLAGS = $(SAN)
CXX11FLAGS = $(SAN)
CXX14FLAGS = $(SAN)
CXX17FLAGS = $(SAN)
LDFLAGS += -fsanitize=address,undefined
EOF
echo "== build with -fsanitize=address,undefined"
# The sanitized library only loads with the runtimes preloaded, which the
# install step does not do: its load test is skipped.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load -l "$work/lib" \
  "$work/src/quillbrook" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

# Reports go to files, one per process, so that those of child processes
# are seen too. Huge requested allocations must fail as in a normal build
# (an R error), not abort the process.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$work/reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/reports/ubsan"
export LD_PRELOAD="$asan:$ubsan"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
cd "$here"
status=0
echo "== test suite"
Rscript --vanilla tools/run-tests.R "$@" || status=1
if [ $# -eq 0 ]; then
  echo "== gctorture"
  Rscript --vanilla tools/gctorture.R || status=1
fi
unset LD_PRELOAD

if ls "$work"/reports/* >/dev/null 2>&1; then
  for f in "$work"/reports/*; do echo "---- $f"; head -n 80 "$f"; done
  echo "sanitize: sanitizer reports (see above)"
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
exit $status
