// The ME fits on all rows of a clustering run, done by the workers of an R socket cluster
// (zelvar_cluster(x, cluster = cl)): the run layer's AllRowsFit for the R package.
//
// The rows are cut into blocks of kBlockRows rows by global row number (the last one may be
// shorter); worker w of W holds a contiguous range of whole blocks, possibly none: the blocks
// split into W ranges whose sizes differ by at most one, the lower workers taking the larger.
// A worker keeps its blocks of x for the whole run; per fit it receives its rows of the
// starting memberships once, per iteration the parameters, and it returns for each of its
// blocks, in block order, the block's log-likelihood and sufficient statistics
// (frame/statistics.h); at the end of the fit it returns its rows of the final memberships.
// The master adds the log-likelihoods and folds the statistics in block order from the left,
// so that, since a block's record depends on its rows alone, the result is the same bits for
// any number of workers and any split of the blocks; the fit itself, its M-steps and exit
// rules, is the library's own ME control over those passes (frame/block_fit.h).
//
// R may be called from R's main thread only, and the run goes on a thread of its own while
// R's thread polls it for Ctrl-C (cluster.cpp). The fits therefore never call R: each fit,
// on a thread of the run, posts a request (the data, a start, a pass, a finish) and waits; R's
// polling loop takes every pending request at once, sends them to the workers in one round
// (parallel::clusterApply, each worker serving its list in order) and answers them. Serving
// from the polling loop, rather than running the whole run on R's thread and calling back into
// R from inside the library's loop, keeps the run's threads (several fits in flight, their
// requests sharing one round trip), keeps every R error and long jump outside C++ frames, and
// keeps the interrupt path the one of a run without a cluster.
//
// Ctrl-C lands between two rounds: a round runs with SIGINT blocked (zelvar_hold_interrupts;
// R's own suspension of interrupts does not hold while it waits on a socket), because an
// interrupt between reading one worker's reply and the next one's would leave a reply unread
// and the cluster out of step. The run's threads are started with SIGINT blocked for good.
#ifndef ZELVAR_R_SOCKETS_H
#define ZELVAR_R_SOCKETS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frame/fit.h"
#include "run/run.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace zelvar::r {

inline constexpr std::int64_t kBlockRows = 65536;

/// SIGINT blocked in the calling thread for the object's lifetime. A thread started meanwhile
/// keeps it blocked, and so do the threads it starts: Ctrl-C then always reaches R's thread,
/// whose handler may jump (R's wait on a socket leaves by siglongjmp), which on another
/// thread's stack would be fatal. (No-op where there are no POSIX signal masks.)
class SigintBlocked {
 public:
  SigintBlocked();
  ~SigintBlocked();
  SigintBlocked(const SigintBlocked&) = delete;
  SigintBlocked& operator=(const SigintBlocked&) = delete;

 private:
#ifndef _WIN32
  sigset_t previous_;
#endif
};

/// The blocks [first, first + count) of worker `worker` out of `workers` over `rows` rows.
struct BlockRange {
  std::int64_t first = 0, count = 0;
};
BlockRange blocks_of_worker(std::int64_t rows, int worker, int workers);

class SocketFits final : public run::AllRowsFit {
 public:
  /// workers: the cluster's size; cancel: the run's token; wake: wakes R's polling loop (called
  /// with no lock of this object held).
  SocketFits(int workers, const std::atomic<bool>* cancel, std::function<void()> wake);

  run::AllRowsOutcome fit(const run::AllRowsData& data, run::Estimate& estimate,
                          std::vector<double>& z) override;

  /// Requests waiting for R's loop.
  int pending() const { return pending_.load(); }
  /// R's thread: the pending requests as an R list (see take_requests in cluster.R's serving
  /// loop), or NULL. May raise an R error only before it has taken any request.
  SEXP take_requests();
  /// R's thread: the answer to request `id`: a list of the workers' replies, or one string, an
  /// error that ends the run.
  void answer(SEXP id, SEXP replies);
  /// Wakes every fit waiting for an answer (the token was set).
  void wake_all();

 private:
  using Index = std::int64_t;
  enum class Kind { Data, Start, Pass, Finish };
  struct Request {
    Kind kind = Kind::Data;
    std::int64_t id = 0, fit = 0;
    int model = 0, G = 0;
    double noise_density = 0.0;
    const run::AllRowsData* data = nullptr;         // Data
    const std::vector<double>* z = nullptr;         // Start: the starting memberships
    const run::Estimate* estimate = nullptr;        // Pass: the arrays' lengths
    const zelvar_parameters* parameters = nullptr;  // Pass: the parameters to send
    std::vector<double>* z_out = nullptr;           // Finish: the final memberships
    Index columns = 0;                              // K of z
    // The answer, written by R's thread before it sets answered under lock_:
    bool answered = false;
    std::string error;
    double log_likelihood = 0.0;
    std::vector<double> statistics;  // the fold of every block's statistics
  };

  /// Posts the request, wakes R's loop and waits for the answer; throws Cancelled once the
  /// token is set and Error for a failed request (then every later one fails the same way).
  void post(Request& request);
  struct Passes;
  void ship_data(const run::AllRowsData& data);
  SEXP request_list(Request& request);
  void fold(Request& request, SEXP replies);

  const int workers_;
  const std::atomic<bool>* cancel_;
  std::function<void()> wake_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::deque<Request*> queue_;  // posted, not yet taken
  // Taken by R, not yet answered: R's thread reads it without the lock, since only R's thread
  // changes it, and a cancelled fit only while R's thread stops the job.
  std::vector<Request*> taken_;
  std::atomic<int> pending_{0};
  std::int64_t next_id_ = 0, next_fit_ = 0;
  std::string failure_;   // the first failed request's message
  std::mutex data_lock_;  // the data go out once, before the first fit
  bool data_shipped_ = false;
  const double* shipped_x_ = nullptr;
  Index rows_ = 0, variables_ = 0;
};

}  // namespace zelvar::r

#endif  // ZELVAR_R_SOCKETS_H
