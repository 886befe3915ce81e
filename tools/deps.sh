#!/usr/bin/env bash
# Installs the R packages that quillbrook and its tests need, if missing.
# Debian's prebuilt r-cran-* packages are used when we can run apt-get (fast,
# no compiler needed); anything still missing comes from CRAN.
# Usage: tools/deps.sh [--bench] [extra R packages...]
#   --bench  also the packages that bench/run.R compares against
set -euo pipefail

extra=()
for a in "$@"; do
  case "$a" in
    --bench) extra+=(bench genefilter matrixTests Rfast) ;;
    *) extra+=("$a") ;;
  esac
done
pkgs=(Rcpp cli generics rlang future future.apply ${extra[@]+"${extra[@]}"})

missing() {
  Rscript --vanilla -e 'p <- commandArgs(TRUE); ok <- vapply(p, function(x) nzchar(system.file(package = x)), TRUE); cat(p[!ok])' "${pkgs[@]}"
}

need=$(missing)
[ -z "$need" ] && exit 0

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs=()
  for p in $need; do
    case "$p" in
      multtest|genefilter|Biobase|BiocGenerics|ALL|SummarizedExperiment|DelayedArray|limma|qvalue|edgeR|DESeq2|GSEABase) debs+=("r-bioc-$(echo "$p" | tr 'A-Z' 'a-z')") ;;
      *) debs+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')") ;;
    esac
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  # One package at a time, so that one name Debian lacks does not stop the rest.
  for d in "${debs[@]}"; do
    apt-get install -y -qq "$d" >/dev/null 2>&1 || echo "deps: $d not available from apt; trying CRAN" >&2
  done
  need=$(missing)
fi

if [ -n "$need" ]; then
  echo "deps: installing from CRAN: $need" >&2
  # Not --vanilla: the site profile is what sets the package repository.
  Rscript -e 'p <- commandArgs(TRUE); install.packages(p, Ncpus = 2L); ok <- vapply(p, function(x) nzchar(system.file(package = x)), TRUE); if (!all(ok)) stop("could not install: ", paste(p[!ok], collapse = ", "))' $need
fi
