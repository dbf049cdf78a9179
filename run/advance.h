// Internal to the run layer: the advance finishing of fits on a sample.
//
// With a sample, a fit is finished on all data from its best start. While the agglomeration
// runs, threads left idle finish each fit from its best other start ahead of time, in case
// that start wins: the fit's finishing task then only compares. The result is the same
// computation whoever runs it and whenever, so it changes no figure. Only speculation on idle
// threads pays: once the agglomeration is done, a fit's own task knows which start wins before
// it finishes any, so the caller stops asking then. At most kBytes of the advance results' n by
// K memberships are held at a time; one that would exceed that, or that has not started when
// its fit needs it, is dropped and the fit runs it itself.
//
// Each fit's advance result moves through Idle -> Running -> Done -> Taken, or ends Dropped
// (from Idle, when refused or not needed; from Done, when the fit kept another start). A
// Running one that is no longer wanted is freed as soon as it is done.
#ifndef ZELVAR_RUN_ADVANCE_H
#define ZELVAR_RUN_ADVANCE_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "run/fits.h"

namespace zelvar::run::detail {

class AdvanceFinishing {
 public:
  static constexpr std::size_t kBytes = std::size_t{256} << 20;

  /// One finish: ME on all data from a start, into an estimate and memberships.
  using Finish = std::function<MeOutcome(Estimate&, std::vector<double>&)>;

  explicit AdvanceFinishing(std::size_t fits) : slots_(fits) {}

  /// Runs fit t's finish ahead of time, unless it was asked for already, it is not wanted
  /// (nothing to finish, or too late to gain anything) or the bytes held would exceed kBytes.
  /// bytes: of its memberships.
  void run_ahead(std::size_t t, bool wanted, std::size_t bytes, const Finish& finish);

  /// Fit t's own finish: the advance result when there is one (waiting for it while it runs),
  /// otherwise finish() run here. Returns the seconds the advance run took (0 if none).
  double take(std::size_t t, Estimate& estimate, std::vector<double>& z, MeOutcome& outcome,
              const Finish& finish);

  /// Fit t needs no advance result any more: a held one is freed, a running one once done.
  /// Returns whether its finish is still running (otherwise none will run any more).
  bool drop(std::size_t t);

 private:
  enum class State { Idle, Running, Done, Taken, Dropped };
  struct Slot {
    State state = State::Idle;
    bool unwanted = false;  // freed as soon as it is done
    Estimate estimate;
    std::vector<double> z;
    MeOutcome outcome;
    double seconds = 0.0;
    std::size_t bytes = 0;  // of its memberships, counted while it runs or is held
  };
  // With lock_ held: the slot no longer counts against the limit.
  void release(Slot& slot);

  std::vector<Slot> slots_;
  std::size_t bytes_held_ = 0;
  std::mutex lock_;
  std::condition_variable done_;
};

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_ADVANCE_H
