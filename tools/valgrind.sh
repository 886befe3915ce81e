#!/usr/bin/env bash
# Runs the test suite (or the test files matching a filter) and the calls of
# tools/gctorture.R (without torture) inside valgrind memcheck: invalid
# reads and writes, use of uninitialised values and bad frees anywhere in
# the R process fail the run. Leaks are not
# checked (R keeps memory until exit by design). Child R processes started by
# the tests are not traced. The package is built with -O0 -g so that
# reports point at source lines.
# Usage: tools/valgrind.sh [test filter]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/deps.sh" testthat
if ! command -v valgrind >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null; }
  fi
  command -v valgrind >/dev/null 2>&1 || { echo "valgrind: valgrind is not installed"; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/quillbrook" "$work/lib"
"$here/tools/copy-tree.sh" "$work/src/quillbrook"
cat >"$work/Makevars" <<'EOF'
CXXFLAGS = -g -O0
CXX11FLAGS = -g -O0
CXX14FLAGS = -g -O0
CXX17FLAGS = -g -O0
EOF
echo "== build with -g -O0"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch -l "$work/lib" \
  "$work/src/quillbrook" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

vg="valgrind --tool=memcheck --error-exitcode=1 --leak-check=no --track-origins=yes"
vg="$vg --suppressions=$here/tools/valgrind.supp --log-file=$work/vg.%p.log"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
cd "$here"
status=0
echo "== test suite under valgrind"
R -d "$vg" --vanilla --no-echo -f tools/run-tests.R --args "$@" || status=1
# One small call of every routine, its error paths included, whatever the
# filter.
echo "== every routine once under valgrind (tools/gctorture.R, torture off)"
QB_NO_TORTURE=1 R -d "$vg" --vanilla --no-echo -f tools/gctorture.R || status=1

# The fuzz's hostile calls (tests/testthat/test-fuzz.R) in one R process
# under valgrind: its own test runs them in child processes, untraced.
echo "== 400 fuzz calls under valgrind"
cat >"$work/fuzz-cases.R" <<'EOF'
src <- readLines("tests/testthat/test-fuzz.R")
eval(parse(text = src[seq_len(grep("^test_that", src)[1] - 1L)]))
set.seed(99)
saveRDS(make_cases(400), file.path(Sys.getenv("WORK"), "fuzz-cases.rds"))
writeLines(child_script, file.path(Sys.getenv("WORK"), "fuzz-child.R"))
EOF
WORK="$work" QB_FUZZ_SMALL=1 Rscript --vanilla "$work/fuzz-cases.R"
R -d "$vg" --vanilla --no-echo -f "$work/fuzz-child.R" \
  --args "$work/fuzz-cases.rds" "$work/fuzz-log.txt" || status=1
if [ "$(tail -n 1 "$work/fuzz-log.txt" 2>/dev/null)" != "session ok" ]; then
  tail -n 5 "$work/fuzz-log.txt" 2>/dev/null || true
  echo "valgrind: the fuzz calls did not all finish"
  status=1
fi

for f in "$work"/vg.*.log; do
  if grep -qE 'ERROR SUMMARY: [1-9]' "$f"; then
    echo "---- $f"
    cat "$f"
    status=1
  fi
done
[ $status -eq 0 ] && echo "valgrind: no memcheck errors" || echo "valgrind: memcheck errors or failing tests (see above)"
exit $status
