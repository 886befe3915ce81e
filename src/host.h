// Host binding helpers: R's own square root, zeroed result vectors, the
// two-element named result list, allocation that never longjumps over
// C++ destructors, and the stops (interrupts, time limits) of long loops.
#ifndef QUILLBROOK_HOST_H
#define QUILLBROOK_HOST_H

#include <Rcpp.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

// Replaces x[0 .. count-1] by their square roots, computed by base R's `sqrt`
// in one evaluation. Going through R rather than std::sqrt is deliberate: a
// negative argument then gives R's own "NaNs produced" warning, once per
// call as from R code, and options(warn = 2) turns that warning into an R
// error, which reaches the caller like any other (after the RNG scope has
// been left).
void host_sqrt(double* x, std::int64_t count);

// A new numeric vector of `count` zeros. A negative count reaches R's own
// allocation error.
Rcpp::NumericVector new_zero_numeric(std::int64_t count);

// A new integer vector of `count` zeros, with the same error behaviour.
Rcpp::IntegerVector new_zero_integer(std::int64_t count);

typedef std::pair<const char*, SEXP> named_vector;

// list(first.name = first.vec, second.name = second.vec), holding the very
// vectors passed in.
Rcpp::List named_pair(const named_vector& first, const named_vector& second);

// list(name1 = vec1, name2 = vec2, ...) for any number of parts, holding
// the very vectors passed in.
Rcpp::List named_list(std::initializer_list<named_vector> parts);
Rcpp::List named_list(const std::vector<named_vector>& parts);

// list[[name]] of an argument list, or an error naming the routine and the
// missing element.
Rcpp::RObject list_element(const Rcpp::List& list, const char* routine, const char* name);

// A zero-filled working array of n elements. A negative or oversized n
// fails with the standard library's length error text on every platform.
template <class T>
std::vector<T> make_buffer(std::int64_t n) {
  std::vector<T> v;
  if (n < 0 || static_cast<std::uint64_t>(n) > v.max_size()) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  v.assign(static_cast<std::size_t>(n), T());
  return v;
}

// An interrupt or an error (a time limit) that R raised when a long loop
// asked it, carried out of the loop's C++ frames as an exception; holds
// R's condition (preserved), or R NULL for a stop that left none.
class StopRequest {
 public:
  explicit StopRequest(SEXP condition) : condition_(condition) {}
  SEXP condition() const { return condition_; }

 private:
  SEXP condition_;
};

// Lets a long native loop honour interrupts and time limits while its hot
// path stays free of calls into R: the loop reports the work it has done,
// the clock is read once per kPollWork units of it, and R is asked about
// every 0.1 s (inside R_ToplevelExec, so no R jump crosses C++ frames). A
// pending stop is thrown as a StopRequest; run the loop in raise_stops().
class StopPoll {
 public:
  StopPoll();
  inline void operator()(std::int64_t work) {
    budget_ -= work;
    if (budget_ <= 0) tick();
  }

 private:
  void tick();
  std::int64_t budget_;
  std::chrono::steady_clock::time_point due_;
};

// R's condition of a stop, raised as R raised it: an interrupt as an
// interrupt, an error (a time limit's) by stop() on its condition. Call it
// only once every C++ object of the run is gone.
[[noreturn]] void raise_stop(SEXP condition);

// body(), whose StopPolls' stops end it: its frames unwind (destructors
// run, an RNG scope is left, R keeps the generator state of the draws
// made), then the stop is raised.
template <class Body>
SEXP raise_stops(Body body) {
  SEXP condition = R_NilValue;
  try {
    return body();
  } catch (const StopRequest& stop) {
    condition = stop.condition();
  }
  raise_stop(condition);
}

#endif
