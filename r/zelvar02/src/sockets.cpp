// The ME fits of a run on the workers of an R socket cluster (sockets.h), and the routines the
// workers call on their blocks.
#include "sockets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <utility>

#include "frame/block_fit.h"
#include "frame/fit.h"
#include "frame/statistics.h"
#include "glue.h"
#include "run/threads.h"

namespace zelvar::r {

namespace {

using Index = std::int64_t;

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

double* data_of(std::vector<double>& v) { return v.empty() ? nullptr : v.data(); }

Index block_count(Index rows) { return (rows + kBlockRows - 1) / kBlockRows; }

Index rows_of_block(Index rows, Index b) { return std::min(kBlockRows, rows - b * kBlockRows); }

// The parameter arrays of an estimate by their names in the package (make_parameters), those
// the model uses.
struct NamedArray {
  const char* name;
  std::vector<double> run::Estimate::*member;  // sized for the model
  double* zelvar_parameters::*array;
};
const NamedArray kArrays[] = {
    {"pro", &run::Estimate::proportions, &zelvar_parameters::proportions},
    {"mu", &run::Estimate::means, &zelvar_parameters::means},
    {"sigsq", &run::Estimate::sigsq, &zelvar_parameters::sigsq},
    {"scale", &run::Estimate::scale, &zelvar_parameters::scale},
    {"shape", &run::Estimate::shape, &zelvar_parameters::shape},
    {"orient", &run::Estimate::orientation, &zelvar_parameters::orientation},
    {"chol", &run::Estimate::factor, &zelvar_parameters::factor}};

// A list with the given names, its elements set later; protected once, by the caller.
SEXP named_list(std::initializer_list<const char*> names) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(names.size())));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())));
  R_xlen_t i = 0;
  for (const char* name : names) SET_STRING_ELT(labels, i++, Rf_mkChar(name));
  Rf_setAttrib(list, R_NamesSymbol, labels);
  UNPROTECT(2);
  return list;
}

// Rows [first, first + rows) of the n by columns matrix m as a fresh rows by columns R matrix.
SEXP row_block(const double* m, Index n, Index columns, Index first, Index rows) {
  SEXP block = Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(columns));
  for (Index j = 0; j < columns; ++j)
    std::memcpy(REAL(block) + j * rows, m + first + j * n, size(rows) * sizeof(double));
  return block;
}

}  // namespace

#ifndef _WIN32
namespace {
sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

SigintBlocked::SigintBlocked() {
  const sigset_t set = interrupt_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}
SigintBlocked::~SigintBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
#else
SigintBlocked::SigintBlocked() {}
SigintBlocked::~SigintBlocked() {}
#endif

BlockRange blocks_of_worker(Index rows, int worker, int workers) {
  const Index blocks = block_count(rows), base = blocks / workers, extra = blocks % workers;
  return {worker * base + std::min<Index>(worker, extra), base + (worker < extra ? 1 : 0)};
}

SocketFits::SocketFits(int workers, const std::atomic<bool>* cancel, std::function<void()> wake)
    : workers_(workers), cancel_(cancel), wake_(std::move(wake)) {}

void SocketFits::post(Request& request) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!failure_.empty()) throw run::Error(failure_);
    request.id = next_id_++;
    queue_.push_back(&request);
    pending_.fetch_add(1);
  }
  wake_();
  std::unique_lock<std::mutex> guard(lock_);
  answered_.wait(guard, [&] { return request.answered || cancel_->load(); });
  if (!request.answered) {
    // Cancelled while waiting: R's loop is gone, the request must not stay reachable.
    auto at = std::find(queue_.begin(), queue_.end(), &request);
    if (at != queue_.end()) {
      queue_.erase(at);
      pending_.fetch_sub(1);
    }
    taken_.erase(std::remove(taken_.begin(), taken_.end(), &request), taken_.end());
    throw run::Cancelled();
  }
  if (!request.error.empty()) throw run::Error(request.error);
}

void SocketFits::wake_all() {
  std::lock_guard<std::mutex> guard(lock_);
  answered_.notify_all();
}

// The run's data go to the workers before the first fit, once: the run's own copy (scaled,
// constant columns left out), so the workers see exactly the rows every fit sees.
void SocketFits::ship_data(const run::AllRowsData& data) {
  std::lock_guard<std::mutex> guard(data_lock_);
  if (data_shipped_) {
    if (data.x != shipped_x_) throw run::Error("the run's data moved between two fits");
    return;
  }
  Request request;
  request.kind = Kind::Data;
  request.data = &data;
  post(request);
  shipped_x_ = data.x;
  rows_ = data.n;
  variables_ = data.p;
  data_shipped_ = true;
}

namespace {

int poll_cancel(void* context, int, double) {
  return static_cast<const std::atomic<bool>*>(context)->load() ? 1 : 0;
}

}  // namespace

// One fit's passes: a start (null parameters: the statistics of the starting memberships the
// workers hold) or a pass (the E-step of these parameters). What a pass threw waits here, since
// it may not cross the library's frames.
struct SocketFits::Passes {
  SocketFits* fits;
  Request start;  // the fit's first request, kept as its template
  const run::Estimate* estimate;
  std::exception_ptr thrown;

  static int pass(void* context, const zelvar_parameters* parameters, double* log_likelihood,
                  double* combined) {
    Passes& passes = *static_cast<Passes*>(context);
    try {
      Request request = passes.start;
      if (parameters != nullptr) {
        request.kind = Kind::Pass;
        request.estimate = passes.estimate;
        request.parameters = parameters;
      }
      passes.fits->post(request);
      if (parameters != nullptr) *log_likelihood = request.log_likelihood;
      std::copy(request.statistics.begin(), request.statistics.end(), combined);
      return 0;
    } catch (...) {
      passes.thrown = std::current_exception();
      return 1;
    }
  }
};

run::AllRowsOutcome SocketFits::fit(const run::AllRowsData& data, run::Estimate& e,
                                    std::vector<double>& z) {
  ship_data(data);
  const int model = static_cast<int>(e.model);
  const int p = static_cast<int>(data.p), G = static_cast<int>(e.components);
  Passes passes{this, {}, &e, nullptr};
  Request& start = passes.start;
  start.kind = Kind::Start;
  {
    std::lock_guard<std::mutex> guard(lock_);
    start.fit = next_fit_++;
  }
  start.model = model;
  start.G = G;
  start.noise_density = e.noise_density;
  start.z = &z;
  start.columns = G + (e.noise_density > 0.0 ? 1 : 0);

  // The pass reads the parameters from the estimate's arrays, where the fit writes them.
  zelvar_parameters parameters{data_of(e.proportions), data_of(e.means), data_of(e.sigsq),
                               data_of(e.scale),       data_of(e.shape), data_of(e.orientation),
                               data_of(e.factor)};
  const zelvar_fit_control control{data.max_iter,  data.tol,
                                   data.eps,       data.inner_max_iter,
                                   data.inner_tol, data.equal_proportions ? 1 : 0,
                                   e.noise_density};
  const zelvar_prior prior{data.prior_mean, data.prior_shrinkage, data.prior_degrees_of_freedom,
                           data.prior_factor};
  std::vector<double> work(zelvar_fit_me_blocks_work_length(model, p, G));
  zelvar_fit_result result{};
  const int status = zelvar_fit_me_blocks(
      model, p, G, data.n, &control, data.prior_mean != nullptr ? &prior : nullptr, Passes::pass,
      &passes, &parameters, work.data(), work.size(), poll_cancel,
      const_cast<std::atomic<bool>*>(cancel_), &result);
  if (passes.thrown) std::rethrow_exception(passes.thrown);
  if (status == ZELVAR_FIT_CANCELLED) throw run::Cancelled();
  if (status == ZELVAR_FIT_INVALID_ARGUMENT || status == ZELVAR_FIT_WORK_TOO_SMALL ||
      status == ZELVAR_FIT_NOT_RUN)
    throw run::Error(std::string("the ME fit over the workers' blocks did not run (") +
                     run::model_name(e.model) + "): " + zelvar_fit_status_text(status));

  Request finish = start;
  finish.kind = Kind::Finish;
  finish.z_out = &z;
  post(finish);
  return run::AllRowsOutcome{result.iterations, result.last_change, result.log_likelihood,
                             result.info, result.objective};
}

SEXP SocketFits::take_requests() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    while (!queue_.empty()) {
      taken_.push_back(queue_.front());
      queue_.pop_front();
      pending_.fetch_sub(1);
    }
  }
  // Only R's thread touches taken_ and the requests' inputs stay put while their fits wait,
  // so the lists are built without the lock (an allocation may jump out of here).
  R_xlen_t count = 0;
  for (Request* request : taken_) count += request->answered ? 0 : 1;
  if (count == 0) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
  R_xlen_t i = 0;
  for (Request* request : taken_)
    if (!request->answered) SET_VECTOR_ELT(out, i++, request_list(*request));
  UNPROTECT(1);
  return out;
}

// list(id, op = what every worker is told, payloads = one element per worker or NULL).
SEXP SocketFits::request_list(Request& request) {
  static const char* kinds[] = {"data", "start", "pass", "finish"};
  SEXP out = PROTECT(named_list({"id", "op", "payloads"}));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(request.id)));
  SEXP op = PROTECT(named_list({"kind", "fit", "model", "G", "noise_density", "parameters"}));
  SET_VECTOR_ELT(out, 1, op);
  SET_VECTOR_ELT(op, 0, Rf_mkString(kinds[static_cast<int>(request.kind)]));
  SET_VECTOR_ELT(op, 1, Rf_ScalarReal(static_cast<double>(request.fit)));
  SET_VECTOR_ELT(op, 2, Rf_ScalarInteger(request.model));
  SET_VECTOR_ELT(op, 3, Rf_ScalarInteger(request.G));
  SET_VECTOR_ELT(op, 4, Rf_ScalarReal(request.noise_density));
  if (request.kind == Kind::Pass) {
    // The arrays the fit passes, of the lengths the estimate's arrays have for the model.
    const run::Estimate& e = *request.estimate;
    int used = 0;
    for (const NamedArray& a : kArrays) used += (e.*a.member).empty() ? 0 : 1;
    SEXP parameters = PROTECT(Rf_allocVector(VECSXP, used));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, used));
    int k = 0;
    for (const NamedArray& a : kArrays) {
      const std::size_t length = (e.*a.member).size();
      if (length == 0) continue;
      SEXP array = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length));
      SET_VECTOR_ELT(parameters, k, array);
      std::memcpy(REAL(array), request.parameters->*a.array, length * sizeof(double));
      SET_STRING_ELT(names, k++, Rf_mkChar(a.name));
    }
    Rf_setAttrib(parameters, R_NamesSymbol, names);
    SET_VECTOR_ELT(op, 5, parameters);
    UNPROTECT(2);
  }
  if (request.kind == Kind::Data || request.kind == Kind::Start) {
    const bool data = request.kind == Kind::Data;
    const Index n = data ? request.data->n : rows_;
    const double* m = data ? request.data->x : request.z->data();
    const Index columns = data ? request.data->p : request.columns;
    SEXP payloads = PROTECT(Rf_allocVector(VECSXP, workers_));
    for (int w = 0; w < workers_; ++w) {
      const BlockRange range = blocks_of_worker(n, w, workers_);
      SEXP blocks = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(range.count));
      SET_VECTOR_ELT(payloads, w, blocks);
      for (Index b = 0; b < range.count; ++b) {
        const Index block = range.first + b;
        SET_VECTOR_ELT(blocks, static_cast<R_xlen_t>(b),
                       row_block(m, n, columns, block * kBlockRows, rows_of_block(n, block)));
      }
    }
    SET_VECTOR_ELT(out, 2, payloads);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

// The workers' replies, worker by worker (so block by block), into the request's answer: the
// sum of the blocks' log-likelihoods and the fold of their statistics, both from the left, or
// the final memberships copied into place. A reply of the wrong shape fails the request.
void SocketFits::fold(Request& request, SEXP replies) {
  if (request.kind == Kind::Data) return;
  const int p = static_cast<int>(variables_);
  const Index K = request.columns;
  const std::size_t length = zelvar_statistics_length(request.model, p, request.G);
  std::vector<double> work(size(std::max<Index>(p, 1)));
  bool first = true;
  for (int w = 0; w < workers_; ++w) {
    const BlockRange range = blocks_of_worker(rows_, w, workers_);
    SEXP reply = VECTOR_ELT(replies, w);
    if (request.kind == Kind::Finish) {
      if (!Rf_isNewList(reply) || Rf_xlength(reply) != range.count) {
        request.error = "a worker of the cluster returned memberships of the wrong shape";
        return;
      }
      for (Index b = 0; b < range.count; ++b) {
        SEXP block = VECTOR_ELT(reply, static_cast<R_xlen_t>(b));
        const Index global = range.first + b, rows = rows_of_block(rows_, global);
        if (!Rf_isReal(block) || Rf_xlength(block) != rows * K) {
          request.error = "a worker of the cluster returned memberships of the wrong shape";
          return;
        }
        for (Index j = 0; j < K; ++j)
          std::memcpy(request.z_out->data() + global * kBlockRows + j * rows_,
                      REAL(block) + j * rows, size(rows) * sizeof(double));
      }
      continue;
    }
    if (!Rf_isReal(reply) || Rf_xlength(reply) != Index(length + 1) * range.count) {
      request.error = "a worker of the cluster returned statistics of the wrong shape";
      return;
    }
    for (Index b = 0; b < range.count; ++b) {
      const double* record = REAL(reply) + b * Index(length + 1);
      request.log_likelihood += record[0];
      if (first) {
        request.statistics.assign(record + 1, record + 1 + length);
        first = false;
      } else {
        zelvar_combine_statistics(request.model, p, request.G, request.statistics.data(),
                                  record + 1, work.data());
      }
    }
  }
}

void SocketFits::answer(SEXP id, SEXP replies) {
  if (!Rf_isReal(id) || Rf_xlength(id) != 1) return;
  const auto wanted = static_cast<std::int64_t>(REAL(id)[0]);
  auto at =
      std::find_if(taken_.begin(), taken_.end(), [&](const Request* r) { return r->id == wanted; });
  if (at == taken_.end()) return;
  Request& request = **at;
  std::string error;
  if (Rf_isString(replies) && Rf_xlength(replies) == 1) {
    error = CHAR(STRING_ELT(replies, 0));
  } else if (!Rf_isNewList(replies) || Rf_xlength(replies) != workers_) {
    error = "the cluster returned a reply of the wrong shape";
  } else {
    fold(request, replies);
    error = request.error;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (!error.empty()) {
    request.error = error;
    if (failure_.empty()) failure_ = error;
  }
  request.answered = true;
  taken_.erase(at);
  answered_.notify_all();
}

}  // namespace zelvar::r

// Blocks (TRUE) or unblocks (FALSE) SIGINT in R's thread: around one round with the cluster.
// A Ctrl-C meanwhile waits, and R sees it once the round is over and SIGINT unblocked.
extern "C" SEXP zelvar_hold_interrupts(SEXP hold) {
#ifndef _WIN32
  const sigset_t set = zelvar::r::interrupt_set();
  pthread_sigmask(Rf_asLogical(hold) == TRUE ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
#else
  (void)hold;
#endif
  return R_NilValue;
}

// A worker's SIGINT: blocked (TRUE) from the moment it joins a run, unblocked (FALSE) when
// the run lets it go, with a Ctrl-C that came meanwhile discarded. Workers on the session's
// machine share its process group, so a Ctrl-C at the terminal reaches them too; parallel's
// worker loop would take it as the end of the request in hand and never reply, and an
// interrupt in the middle of receiving a request would leave half of it unread. The master
// alone decides when a run stops.
extern "C" SEXP zelvar_worker_interrupts(SEXP hold) {
#ifndef _WIN32
  const sigset_t set = zelvar::r::interrupt_set();
  if (Rf_asLogical(hold) == TRUE) {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  } else {
    // A pending signal whose action is to be ignored is discarded: ignore, unblock, restore.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGINT, &previous, nullptr);
  }
#else
  (void)hold;
#endif
  return R_NilValue;
}

namespace {

namespace run = zelvar::run;
using Index = std::int64_t;

// The blocks of a worker, as the master shipped them: a list of block matrices, each rows_b
// by p. Their rows and the common p; an R error for anything else.
void check_blocks(SEXP blocks, int& p) {
  if (!Rf_isNewList(blocks)) Rf_error("'blocks' must be a list of matrices");
  p = -1;
  for (R_xlen_t b = 0; b < Rf_xlength(blocks); ++b) {
    SEXP block = VECTOR_ELT(blocks, b);
    if (!Rf_isReal(block) || !Rf_isMatrix(block)) Rf_error("'blocks' must be double matrices");
    if (p >= 0 && Rf_ncols(block) != p) Rf_error("the blocks differ in their columns");
    p = Rf_ncols(block);
  }
}

// Runs work(b) for every block b < count on up to `threads` threads (this one included), each
// block on one thread. The blocks are independent and each writes its own outputs, so the
// results do not depend on the count. work must not touch R and must not throw.
template <class Work>
void for_each_block(Index count, int threads, Work&& work) {
  const Index used = std::max<Index>(1, std::min<Index>(threads, count));
  std::atomic<Index> next{0};
  auto drain = [&] {
    for (Index b = next++; b < count; b = next++) work(b);
  };
  std::vector<std::thread> pool;
  for (Index t = 1; t < used; ++t) pool.emplace_back(drain);
  drain();
  for (std::thread& thread : pool) thread.join();
}

// The blocks a worker holds, their memberships and records, as plain pointers gathered on R's
// thread before any other thread starts.
struct Blocks {
  std::vector<const double*> x;
  std::vector<Index> rows;
  std::vector<double*> z, records;
  std::vector<std::string> failures;  // per block: empty, or what went wrong
};

}  // namespace

// Worker side. The record of each block (a column of the result, 1 + statistics length rows):
// 0 (no log-likelihood: no E-step ran), then the block's statistics of the given memberships.
// threads: how many of this worker's CPUs to use.
extern "C" SEXP zelvar_blocks_statistics(SEXP model, SEXP blocks, SEXP memberships, SEXP groups,
                                         SEXP noise, SEXP threads) {
  int p = 0;
  check_blocks(blocks, p);
  const int code = Rf_asInteger(model), G = Rf_asInteger(groups);
  const int has_noise = Rf_asLogical(noise) == TRUE ? 1 : 0;
  const int thread_count = Rf_asInteger(threads);
  const R_xlen_t count = Rf_xlength(blocks);
  if (!Rf_isNewList(memberships) || Rf_xlength(memberships) != count)
    Rf_error("'memberships' must hold one matrix per block");
  const std::size_t length = zelvar_statistics_length(code, p < 0 ? 1 : p, G);
  if (length == 0) Rf_error("invalid model or number of components");
  for (R_xlen_t b = 0; b < count; ++b) {
    SEXP z = VECTOR_ELT(memberships, b);
    if (!Rf_isReal(z) || Rf_xlength(z) != Rf_nrows(VECTOR_ELT(blocks, b)) * Index(G + has_noise))
      Rf_error("the memberships of block %d have the wrong size", static_cast<int>(b + 1));
  }
  SEXP out =
      PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(length + 1), static_cast<int>(count)));
  char message[256] = "";
  {
    Blocks work;
    for (R_xlen_t b = 0; b < count; ++b) {
      work.x.push_back(REAL(VECTOR_ELT(blocks, b)));
      work.rows.push_back(Rf_nrows(VECTOR_ELT(blocks, b)));
      work.z.push_back(REAL(VECTOR_ELT(memberships, b)));
      work.records.push_back(REAL(out) + b * Index(length + 1));
    }
    work.failures.resize(static_cast<std::size_t>(count));
    for_each_block(count, thread_count, [&](Index b) {
      const std::size_t at = static_cast<std::size_t>(b);
      std::vector<double> scratch(static_cast<std::size_t>(std::max(p, 1)));
      double* record = work.records[at];
      record[0] = 0.0;
      if (zelvar_block_statistics(code, work.x[at], work.rows[at], work.rows[at], p, work.z[at],
                                  work.rows[at], G, has_noise, record + 1, scratch.data()) != 0)
        work.failures[at] = "the block statistics refused their arguments";
    });
    for (const std::string& failure : work.failures)
      if (!failure.empty() && message[0] == '\0')
        std::snprintf(message, sizeof message, "%s", failure.c_str());
  }
  if (message[0] != '\0') Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}

// Worker side. One pass over the blocks: the E-step of the parameters on each block (the
// memberships and the block's log-likelihood), then the block's statistics of those
// memberships. Returns list(z = the blocks' memberships, records = as zelvar_blocks_statistics
// with each block's log-likelihood in row 1).
extern "C" SEXP zelvar_blocks_pass(SEXP model, SEXP blocks, SEXP groups, SEXP noise_density,
                                   SEXP parameters, SEXP threads) {
  int p = 0;
  check_blocks(blocks, p);
  const int code = Rf_asInteger(model), G = Rf_asInteger(groups);
  const double noise = Rf_asReal(noise_density);
  const int has_noise = noise > 0.0 ? 1 : 0, K = G + has_noise;
  const int thread_count = Rf_asInteger(threads);
  if (code < 0 || code > static_cast<int>(run::Model::VVV) || G < 1)
    Rf_error("invalid model or number of components");
  if (!Rf_isNewList(parameters)) Rf_error("'parameters' must be a list");
  const R_xlen_t count = Rf_xlength(blocks);
  const std::size_t length = zelvar_statistics_length(code, p < 0 ? 1 : p, G);
  if (length == 0) Rf_error("invalid model or number of components");

  SEXP out = PROTECT(zelvar::r::named_list({"z", "records"}));
  SEXP z_blocks = Rf_allocVector(VECSXP, count);
  SET_VECTOR_ELT(out, 0, z_blocks);
  SEXP records = Rf_allocMatrix(REALSXP, static_cast<int>(length + 1), static_cast<int>(count));
  SET_VECTOR_ELT(out, 1, records);
  for (R_xlen_t b = 0; b < count; ++b)
    SET_VECTOR_ELT(z_blocks, b, Rf_allocMatrix(REALSXP, Rf_nrows(VECTOR_ELT(blocks, b)), K));
  // Everything R allocates is allocated; from here on C++ objects live, and an R error waits
  // until they are gone.
  char message[256] = "";
  {
    run::Estimate e;
    e.model = static_cast<run::Model>(code);
    e.components = G;
    e.variables = p;
    e.noise_density = noise;
    SEXP names = Rf_getAttrib(parameters, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(parameters) && !Rf_isNull(names); ++k) {
      SEXP values = VECTOR_ELT(parameters, k);
      if (!Rf_isReal(values)) continue;
      for (const zelvar::r::NamedArray& a : zelvar::r::kArrays)
        if (std::strcmp(CHAR(STRING_ELT(names, k)), a.name) == 0)
          (e.*a.member).assign(REAL(values), REAL(values) + Rf_xlength(values));
    }
    Blocks work;
    for (R_xlen_t b = 0; b < count; ++b) {
      work.x.push_back(REAL(VECTOR_ELT(blocks, b)));
      work.rows.push_back(Rf_nrows(VECTOR_ELT(blocks, b)));
      work.z.push_back(REAL(VECTOR_ELT(z_blocks, b)));
      work.records.push_back(REAL(records) + b * Index(length + 1));
    }
    work.failures.resize(static_cast<std::size_t>(count));
    for_each_block(count, thread_count, [&](Index b) {
      const std::size_t at = static_cast<std::size_t>(b);
      try {
        std::vector<double> z, scratch(static_cast<std::size_t>(std::max(p, 1)));
        double* record = work.records[at];
        // Threshold 0: the M-step that made these parameters has passed the fit's singularity
        // test already; the E-step only computes.
        record[0] = run::e_step(e, work.x[at], work.rows[at], p, 0.0, z);
        std::copy(z.begin(), z.end(), work.z[at]);
        if (zelvar_block_statistics(code, work.x[at], work.rows[at], work.rows[at], p, z.data(),
                                    work.rows[at], G, has_noise, record + 1, scratch.data()) != 0)
          work.failures[at] = "the block statistics refused their arguments";
      } catch (const std::exception& error) {
        work.failures[at] = error.what();
      }
    });
    for (const std::string& failure : work.failures)
      if (!failure.empty() && message[0] == '\0')
        std::snprintf(message, sizeof message, "%s", failure.c_str());
  }
  if (message[0] != '\0') Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}

// Worker side: the CPUs this worker may run on (its affinity mask).
extern "C" SEXP zelvar_worker_cpus(void) { return Rf_ScalarInteger(run::available_cpus()); }
