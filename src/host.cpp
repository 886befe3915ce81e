#include "host.h"

#include <cstring>

#include <Rinternals.h>

namespace {

struct SqrtJob {
  double* x;
  R_xlen_t count;
};

SEXP sqrt_in_r(void* data) {
  SqrtJob* job = static_cast<SqrtJob*>(data);
  SEXP v = Rf_protect(Rf_allocVector(REALSXP, job->count));
  std::memcpy(REAL(v), job->x, job->count * sizeof(double));
  // Looked up from the base environment, so a user's `sqrt` is never used.
  SEXP call = Rf_protect(Rf_lang2(Rf_install("sqrt"), v));
  SEXP res = Rf_protect(Rf_eval(call, R_BaseEnv));
  std::memcpy(job->x, REAL(res), job->count * sizeof(double));
  Rf_unprotect(3);
  return R_NilValue;
}

struct AllocJob {
  SEXPTYPE type;
  R_xlen_t count;
};

SEXP alloc_in_r(void* data) {
  AllocJob* job = static_cast<AllocJob*>(data);
  return Rf_allocVector(job->type, job->count);
}

// A length that R will refuse as negative when n does not fit R_xlen_t.
R_xlen_t as_xlen(std::int64_t n) {
  return n < 0 ? static_cast<R_xlen_t>(-1) : static_cast<R_xlen_t>(n);
}

// Any R error (an allocation failure, a warning turned into an error by
// options(warn = 2), an interrupt) becomes Rcpp's long-jump exception, so
// C++ destructors run, the RNG scope is left, and R then resumes its own
// error unchanged.
SEXP alloc_vector(SEXPTYPE type, std::int64_t n) {
  AllocJob job = {type, as_xlen(n)};
  return Rcpp::unwindProtect(&alloc_in_r, &job);
}

// Units of work between two readings of the clock: well under a
// millisecond of any loop, a few clock reads a millisecond at most.
const std::int64_t kPollWork = 1 << 16;
const std::chrono::milliseconds kPollEvery(100);

struct Probe {
  SEXP condition;
};

SEXP probe_body(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP probe_caught(SEXP condition, void* data) {
  R_PreserveObject(condition);
  static_cast<Probe*>(data)->condition = condition;
  return R_NilValue;
}

// R's check for an interrupt, which also fires an expired time limit as
// an error. Inside R_ToplevelExec the caller's handlers are out of reach,
// and the condition is caught here rather than printed as an unhandled
// one, to be raised again once the loop has unwound.
void probe(void* data) {
  SEXP classes = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  R_tryCatch(&probe_body, nullptr, classes, &probe_caught, data, nullptr, nullptr);
  Rf_unprotect(1);
}

SEXP stop_in_r(void* data) {
  SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), static_cast<SEXP>(data)));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(1);
  return R_NilValue;
}

}  // namespace

StopPoll::StopPoll() : budget_(kPollWork), due_(std::chrono::steady_clock::now() + kPollEvery) {}

void StopPoll::tick() {
  budget_ = kPollWork;
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (now < due_) return;
  Probe p = {R_NilValue};
  const Rboolean finished = R_ToplevelExec(&probe, &p);
  // asked after R's answer, so that the time R took is not a loop's
  due_ = std::chrono::steady_clock::now() + kPollEvery;
  if (p.condition != R_NilValue || !finished) throw StopRequest(p.condition);
}

void raise_stop(SEXP condition) {
  if (condition == R_NilValue || Rf_inherits(condition, "interrupt")) {
    if (condition != R_NilValue) R_ReleaseObject(condition);
    // Rcpp's END_RCPP raises it as R's own interrupt (Rf_onintr)
    throw Rcpp::internal::InterruptedException();
  }
  Rcpp::Shield<SEXP> kept(condition);
  R_ReleaseObject(condition);
  // R's call inside the check means nothing to the caller
  if (TYPEOF(condition) == VECSXP) {
    SEXP names = Rf_getAttrib(condition, R_NamesSymbol);
    for (R_xlen_t i = 0; names != R_NilValue && i < Rf_xlength(condition); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), "call") == 0) SET_VECTOR_ELT(condition, i, R_NilValue);
    }
  }
  Rcpp::unwindProtect(&stop_in_r, static_cast<void*>(condition));
  throw std::logic_error("raise_stop: stop() returned");
}

void host_sqrt(double* x, std::int64_t count) {
  if (count <= 0) return;
  SqrtJob job = {x, static_cast<R_xlen_t>(count)};
  Rcpp::unwindProtect(&sqrt_in_r, &job);
}

Rcpp::NumericVector new_zero_numeric(std::int64_t count) {
  Rcpp::NumericVector out(alloc_vector(REALSXP, count));
  if (out.size() != 0) std::memset(REAL(out), 0, out.size() * sizeof(double));
  return out;
}

Rcpp::IntegerVector new_zero_integer(std::int64_t count) {
  Rcpp::IntegerVector out(alloc_vector(INTSXP, count));
  if (out.size() != 0) std::memset(INTEGER(out), 0, out.size() * sizeof(int));
  return out;
}

Rcpp::List named_pair(const named_vector& first, const named_vector& second) {
  Rcpp::List out(alloc_vector(VECSXP, 2));
  Rcpp::CharacterVector names(alloc_vector(STRSXP, 2));
  SET_VECTOR_ELT(out, 0, first.second);
  SET_STRING_ELT(names, 0, Rf_mkChar(first.first));
  SET_VECTOR_ELT(out, 1, second.second);
  SET_STRING_ELT(names, 1, Rf_mkChar(second.first));
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

Rcpp::List named_list(const std::vector<named_vector>& parts) {
  const R_xlen_t n = static_cast<R_xlen_t>(parts.size());
  Rcpp::List out(alloc_vector(VECSXP, n));
  Rcpp::CharacterVector names(alloc_vector(STRSXP, n));
  R_xlen_t i = 0;
  for (const named_vector& p : parts) {
    SET_VECTOR_ELT(out, i, p.second);
    SET_STRING_ELT(names, i, Rf_mkChar(p.first));
    ++i;
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

Rcpp::List named_list(std::initializer_list<named_vector> parts) {
  return named_list(std::vector<named_vector>(parts));
}

Rcpp::RObject list_element(const Rcpp::List& list, const char* routine, const char* name) {
  if (!list.containsElementNamed(name)) Rcpp::stop("%s: missing element %s", routine, name);
  return list[name];
}
