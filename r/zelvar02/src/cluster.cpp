// The clustering run of the R interface: zelvar::run::cluster, the one implementation that the
// program zelvar02-cluster runs too, called on an R matrix, and its result as an R list.
//
// C++ objects and R's error unwinding do not mix: R errors (longjmp) skip destructors. So every
// argument is read into plain values first, where an R error leaks nothing; the run itself,
// which may throw, runs inside a try block whose message is copied into a fixed buffer; and the
// one R error after a failure is raised only once every C++ object is gone.
//
// The run itself goes on a thread of its own (a Job), so that the calling thread, the only one
// that touches R, stays free to look for Ctrl-C and to move a progress bar: R's wrapper waits
// for the job a few hundredths of a second at a time and checks for an interrupt in between.
// An interrupt unwinds the wrapper, whose exit handler stops the job: the token is set, the
// run's workers stop between two iterations, the thread is joined and the job freed. The
// external pointer's finalizer does the same for a job nobody stopped.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/fit.h"
#include "glue.h"
#include "run/models.h"
#include "run/run.h"
#include "sockets.h"

namespace {

namespace run = zelvar::run;

// Turns an R matrix, its column names and a named option list into one run::cluster call, and the
// result back into a named R list. Option readers built on element() check type and length and
// return plain values; zelvar_cluster_call copies these into run::Options, runs, and hands the
// Result to result_list, which calls estimate_list for each usable fit. The list builders return
// unprotected objects, so a caller must store or protect one before it allocates again. A second
// entry point, zelvar_run_partitions, returns just the starting labels. Both entry points pass a
// C++ exception on through a message buffer, where empty text means success.
SEXP element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  Rf_error("option '%s' is missing", name);
}

// Nothing is coerced: the integer 5L is refused where a double is expected, so the R caller has to
// convert first. Rf_error does not return, so the read below it sees a vector of length one.
double real_option(SEXP list, const char* name) {
  SEXP value = element(list, name);
  if (!Rf_isReal(value) || Rf_xlength(value) != 1) Rf_error("option '%s' must be a double", name);
  return REAL(value)[0];
}

int integer_option(SEXP list, const char* name) {
  SEXP value = element(list, name);
  // NA_INTEGER is stored as an ordinary int, the smallest one, so without this test a missing
  // value would go on as a huge negative count.
  if (!Rf_isInteger(value) || Rf_xlength(value) != 1 || INTEGER(value)[0] == NA_INTEGER) {
    Rf_error("option '%s' must be an integer", name);
  }
  return INTEGER(value)[0];
}

bool flag_option(SEXP list, const char* name) {
  SEXP value = element(list, name);
  // NA_LOGICAL is a nonzero int, so the comparison with 0 below would read a missing flag as true
  // if it were not refused here.
  if (!Rf_isLogical(value) || Rf_xlength(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL) {
    Rf_error("option '%s' must be TRUE or FALSE", name);
  }
  return LOGICAL(value)[0] != 0;
}

// The vector comes back unprotected. Callers pass it straight to put(), which attaches it to a
// protected list before anything else is allocated.
SEXP reals(const std::vector<double>& values) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
  // An empty vector may have a null data pointer, which memcpy must not receive even for zero
  // bytes; the result is then a numeric vector of length 0.
  if (!values.empty()) std::memcpy(REAL(out), values.data(), values.size() * sizeof(double));
  return out;
}

// Sets list[i] := value and names[i] := name, with value unprotected until then.
void put(SEXP list, SEXP names, int i, const char* name, SEXP value) {
  // The value has to be stored first: Rf_mkChar allocates and may start a garbage collection, and
  // by then the value must be reachable from the protected list.
  SET_VECTOR_ELT(list, i, value);
  SET_STRING_ELT(names, i, Rf_mkChar(name));
}

// A fresh vector of the given type and length, stored at slot i of the result list (which
// keeps it protected from then on) and returned for filling.
SEXP column(SEXP list, SEXP names, int i, const char* name, SEXPTYPE type, R_xlen_t n) {
  SEXP value = Rf_allocVector(type, n);
  put(list, names, i, name, value);
  return value;
}

// The parameters of one fit in the library's layouts; only those its model uses.
SEXP estimate_list(const run::Estimate& e) {
  const struct {
    const char* name;
    const std::vector<double>* values;
  } arrays[] = {{"pro", &e.proportions}, {"mu", &e.means},
                {"sigsq", &e.sigsq},     {"scale", &e.scale},
                {"shape", &e.shape},     {"orient", &e.orientation},
                {"chol", &e.factor},     {"covariances", &e.covariances}};
  // Four entries are present for every fit; the arrays add one each when they are not empty. A fit
  // with proportions, means, sigsq and covariances filled gives 4 + 4 = 8 entries.
  int count = 4;
  for (const auto& a : arrays) count += a.values->empty() ? 0 : 1;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
  put(list, names, 0, "model", Rf_mkString(run::model_name(e.model)));
  put(list, names, 1, "G", Rf_ScalarInteger(static_cast<int>(e.components)));
  put(list, names, 2, "p", Rf_ScalarInteger(static_cast<int>(e.variables)));
  put(list, names, 3, "noise_density", Rf_ScalarReal(e.noise_density));
  int i = 4;
  for (const auto& a : arrays) {
    // The test must match the one that produced count: i then ends exactly at count, with no entry
    // left unnamed and no write past the end.
    if (!a.values->empty()) put(list, names, i++, a.name, reals(*a.values));
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  // The list is unprotected from here on; result_list stores it in the estimates vector at once.
  UNPROTECT(2);
  return list;
}

// The prior a run used: mean, shrinkage, degrees of freedom, Lambda for G = 1 (p by p) and
// whether the fits divided it by G^(2/p).
SEXP prior_list(const run::PriorUsed& prior) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  put(list, names, 0, "mean", reals(prior.mean));
  put(list, names, 1, "shrinkage", Rf_ScalarReal(prior.shrinkage));
  put(list, names, 2, "dof", Rf_ScalarReal(prior.degrees_of_freedom));
  put(list, names, 3, "scale", reals(prior.scale));
  put(list, names, 4, "scale_divided_by_G", Rf_ScalarLogical(prior.scale_from_data ? 1 : 0));
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

// The prior option: NULL, or a list of mean (numeric, empty for the column means), shrinkage,
// dof (NA for p + 2) and scale (p * p numbers, empty for the data's covariance / G^(2/p)).
// Returns false with a message when it is not of that form.
bool read_prior(SEXP prior, run::Options& o, char* message, std::size_t size) {
  if (Rf_isNull(prior)) return true;
  if (!Rf_isNewList(prior)) {
    std::snprintf(message, size, "option 'prior' must be a list");
    return false;
  }
  // Looked up without Rf_error: C++ objects are alive here, which a long jump would skip.
  auto member = [prior](const char* name) {
    SEXP names = Rf_getAttrib(prior, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(prior) && !Rf_isNull(names); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(prior, i);
    return R_NilValue;
  };
  SEXP mean = member("mean"), scale = member("scale");
  SEXP shrinkage = member("shrinkage"), dof = member("dof");
  if (!Rf_isReal(mean) || !Rf_isReal(scale) || !Rf_isReal(shrinkage) ||
      Rf_xlength(shrinkage) != 1 || !Rf_isReal(dof) || Rf_xlength(dof) != 1) {
    std::snprintf(message, size, "option 'prior' must hold numeric mean, shrinkage, dof, scale");
    return false;
  }
  run::PriorOptions options;
  options.mean.assign(REAL(mean), REAL(mean) + Rf_xlength(mean));
  options.scale.assign(REAL(scale), REAL(scale) + Rf_xlength(scale));
  options.shrinkage = REAL(shrinkage)[0];
  if (!ISNA(REAL(dof)[0])) options.degrees_of_freedom = REAL(dof)[0];
  o.prior = options;
  return true;
}

SEXP result_list(const run::Result& r) {
  const int fits = static_cast<int>(r.fits.size());
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 26));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 26));
  SEXP models = column(list, names, 0, "models", STRSXP, static_cast<R_xlen_t>(r.models.size()));
  for (std::size_t m = 0; m < r.models.size(); ++m) {
    SET_STRING_ELT(models, static_cast<R_xlen_t>(m), Rf_mkChar(run::model_name(r.models[m])));
  }
  SEXP groups = column(list, names, 1, "groups", INTSXP, static_cast<R_xlen_t>(r.groups.size()));
  for (std::size_t g = 0; g < r.groups.size(); ++g) INTEGER(groups)[g] = r.groups[g];

  // Per fit, in the run's order (fits[m * groups + g]).
  SEXP status = column(list, names, 2, "status", STRSXP, fits);
  SEXP reason = column(list, names, 3, "reason", STRSXP, fits);
  SEXP loglik = column(list, names, 4, "loglik", REALSXP, fits);
  SEXP bic = column(list, names, 5, "bic", REALSXP, fits);
  SEXP npar = column(list, names, 6, "npar", REALSXP, fits);
  SEXP iterations = column(list, names, 7, "iterations", INTSXP, fits);
  SEXP change = column(list, names, 8, "change", REALSXP, fits);
  SEXP estimates = column(list, names, 9, "estimates", VECSXP, fits);
  for (int f = 0; f < fits; ++f) {
    const run::Fit& fit = r.fits[static_cast<std::size_t>(f)];
    const bool usable = run::usable(fit.status);
    SET_STRING_ELT(status, f, Rf_mkChar(run::status_name(fit.status)));
    SET_STRING_ELT(reason, f, Rf_mkChar(fit.reason.c_str()));
    REAL(loglik)[f] = usable ? fit.log_likelihood : NA_REAL;
    REAL(bic)[f] = usable ? fit.bic : NA_REAL;
    REAL(npar)[f] = static_cast<double>(fit.parameters);
    INTEGER(iterations)[f] = fit.iterations;
    REAL(change)[f] = fit.last_change;
    if (usable) SET_VECTOR_ELT(estimates, f, estimate_list(fit.estimate));
  }
  put(list, names, 10, "best",
      Rf_ScalarInteger(r.best ? static_cast<int>(*r.best) + 1 : NA_INTEGER));
  put(list, names, 11, "hierarchy", Rf_mkString(run::hierarchy_name(r.hierarchy)));
  SEXP subset = column(list, names, 12, "subset", REALSXP, static_cast<R_xlen_t>(r.subset.size()));
  for (std::size_t i = 0; i < r.subset.size(); ++i) {
    REAL(subset)[i] = static_cast<double>(r.subset[i]) + 1.0;
  }
  put(list, names, 13, "noise_density", Rf_ScalarReal(r.noise_density));
  put(list, names, 14, "centre", reals(r.centre));
  put(list, names, 15, "spread", reals(r.spread));
  put(list, names, 16, "z", reals(r.memberships));
  SEXP classification = column(list, names, 17, "classification", INTSXP,
                               static_cast<R_xlen_t>(r.classification.size()));
  if (!r.classification.empty()) {
    std::memcpy(INTEGER(classification), r.classification.data(),
                r.classification.size() * sizeof(int));
  }
  put(list, names, 18, "uncertainty", reals(r.uncertainty));
  SEXP warnings =
      column(list, names, 19, "warnings", STRSXP, static_cast<R_xlen_t>(r.warnings.size()));
  for (std::size_t i = 0; i < r.warnings.size(); ++i) {
    SET_STRING_ELT(warnings, static_cast<R_xlen_t>(i), Rf_mkChar(r.warnings[i].c_str()));
  }
  put(list, names, 20, "prior", r.prior ? prior_list(*r.prior) : R_NilValue);
  SEXP icl = column(list, names, 21, "icl", REALSXP, fits);
  SEXP degenerate = column(list, names, 22, "degenerate", LGLSXP, fits);
  SEXP degenerate_reason = column(list, names, 23, "degenerate_reason", STRSXP, fits);
  SEXP start = column(list, names, 24, "start", STRSXP, fits);
  const char* start_names[] = {"hierarchy", "ward", "kmeans"};
  for (int f = 0; f < fits; ++f) {
    const run::Fit& fit = r.fits[static_cast<std::size_t>(f)];
    REAL(icl)[f] = run::usable(fit.status) ? fit.icl : NA_REAL;
    LOGICAL(degenerate)[f] = fit.degenerate;
    SET_STRING_ELT(degenerate_reason, f, Rf_mkChar(fit.degenerate_reason.c_str()));
    SET_STRING_ELT(start, f, Rf_mkChar(start_names[fit.start]));
  }
  // The columns fitted, 1-based: constant ones may have been left out.
  SEXP columns =
      column(list, names, 25, "columns", INTSXP, static_cast<R_xlen_t>(r.columns.size()));
  for (std::size_t j = 0; j < r.columns.size(); ++j)
    INTEGER(columns)[j] = static_cast<int>(r.columns[j]) + 1;
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

// A run on its own thread. The data are R's, kept alive by the external pointer that owns the
// job; the worker only reads them.
struct Job {
  run::Options options;
  std::vector<std::string> names;
  const double* x = nullptr;
  run::Index n = 0, p = 0;
  std::atomic<bool> cancel{false};
  std::atomic<run::Index> done{0}, total{0};  // fits done, of the table's
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;  // under lock
  std::optional<run::Result> result;
  std::string error;
  std::unique_ptr<zelvar::r::SocketFits> sockets;  // the ME fits on all rows, with a cluster
  std::thread worker;

  void body() {
    try {
      result = run::cluster(x, n, p, options, names);
    } catch (const run::Cancelled&) {
      error = "interrupted";
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    changed.notify_all();
  }
  // Stops the run at its next poll and waits for it.
  ~Job() {
    cancel.store(true);
    if (sockets) sockets->wake_all();
    if (worker.joinable()) worker.join();
  }
};

void finalize_job(SEXP pointer) {
  delete static_cast<Job*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

Job* job_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP) Rf_error("'job' must be a run started by zelvar_cluster_start");
  return static_cast<Job*>(R_ExternalPtrAddr(pointer));
}

}  // namespace

// Stops a run (a no-op for one already stopped or collected): its token set, its workers
// joined, everything freed.
extern "C" SEXP zelvar_cluster_stop(SEXP job) {
  finalize_job(job);
  return R_NilValue;
}

// Waits for the run at most `seconds`, or until one of its fits asks for the cluster:
// c(finished, fits done, fits in the table, requests for the cluster).
extern "C" SEXP zelvar_cluster_wait(SEXP pointer, SEXP seconds) {
  Job* job = job_of(pointer);
  if (!Rf_isReal(seconds) || Rf_xlength(seconds) != 1) Rf_error("'seconds' must be one double");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));  // before the lock: allocation may longjmp
  bool finished = true;
  int requests = 0;
  if (job != nullptr) {
    std::unique_lock<std::mutex> guard(job->lock);
    job->changed.wait_for(guard, std::chrono::duration<double>(REAL(seconds)[0]), [job] {
      return job->finished || (job->sockets && job->sockets->pending() > 0);
    });
    finished = job->finished;
    requests = job->sockets ? job->sockets->pending() : 0;
  }
  REAL(out)[0] = finished ? 1.0 : 0.0;
  REAL(out)[1] = job ? static_cast<double>(job->done.load()) : 0.0;
  REAL(out)[2] = job ? static_cast<double>(job->total.load()) : 0.0;
  REAL(out)[3] = static_cast<double>(requests);
  UNPROTECT(1);
  return out;
}

// The requests of the run's fits for the cluster (sockets.h), or NULL.
extern "C" SEXP zelvar_cluster_requests(SEXP pointer) {
  Job* job = job_of(pointer);
  if (job == nullptr || !job->sockets) return R_NilValue;
  return job->sockets->take_requests();
}

// The workers' replies to request `id` (a list, one per worker), or one string: the error
// that ends the run.
extern "C" SEXP zelvar_cluster_answer(SEXP pointer, SEXP id, SEXP replies) {
  Job* job = job_of(pointer);
  if (job != nullptr && job->sockets) job->sockets->answer(id, replies);
  return R_NilValue;
}

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

int stop_requested(void* context, int, double) {
  return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

// R_CheckUserInterrupt jumps out on an interrupt; inside R_ToplevelExec that jump ends only the
// check, which returns FALSE, and this frame, with the worker still to join, is left intact.
extern "C" int zelvar_watched(void (*work)(void*, int (*)(void*, int, double), void*), void* data) {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  std::thread worker;
  try {
    worker = std::thread([&] {
      work(data, stop_requested, &stop);
      std::lock_guard<std::mutex> guard(lock);
      finished = true;
      changed.notify_all();
    });
  } catch (const std::exception&) {
    work(data, nullptr, nullptr);  // no thread to be had: uninterruptible, as before
    return 0;
  }
  bool interrupted = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      if (changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return finished; })) break;
    }
    if (!R_ToplevelExec(check_interrupt, nullptr)) {
      interrupted = true;
      stop.store(true);
      break;
    }
  }
  worker.join();
  return interrupted ? 1 : 0;
}

// R's own interrupt check, in a frame of its own: its jump out of here skips nothing.
extern "C" SEXP zelvar_check_interrupt(void) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// The result of a finished run as an R list (an R error for a run that failed); the job is freed.
extern "C" SEXP zelvar_cluster_result(SEXP pointer) {
  Job* job = job_of(pointer);
  if (job == nullptr) Rf_error("the run was stopped");
  if (job->worker.joinable()) job->worker.join();
  char message[1024] = "";
  if (!job->result) {
    std::snprintf(message, sizeof message, "%s", job->error.c_str());
    finalize_job(pointer);
    Rf_error("%s", message);
  }
  // Should building the list fail (an R error), the job stays with its finalizer.
  SEXP out = PROTECT(result_list(*job->result));
  finalize_job(pointer);
  UNPROTECT(1);
  return out;
}

// Starts the clustering run on a thread of its own: an external pointer to the job, whose
// results zelvar_cluster_result returns once zelvar_cluster_wait says it finished.
extern "C" SEXP zelvar_cluster_start(SEXP data, SEXP column_names, SEXP options) {
  if (!Rf_isReal(data) || !Rf_isMatrix(data)) Rf_error("'data' must be a double matrix");
  if (!Rf_isString(column_names) || Rf_xlength(column_names) != Rf_ncols(data)) {
    Rf_error("'names' must name every column");
  }
  if (!Rf_isNewList(options)) Rf_error("'options' must be a list");
  SEXP model_names = element(options, "models");
  SEXP group_counts = element(options, "groups");
  SEXP hierarchy_name = element(options, "hc");
  if (!Rf_isString(model_names)) Rf_error("option 'models' must be character");
  if (!Rf_isInteger(group_counts)) Rf_error("option 'groups' must be integer");
  if (!Rf_isString(hierarchy_name) || Rf_xlength(hierarchy_name) > 1) {
    Rf_error("option 'hc' must be one name, or none");
  }
  const double alpha = real_option(options, "alpha"), beta = real_option(options, "beta");
  const double noise_start = real_option(options, "noise_start");
  const double hc_sample = real_option(options, "hc_sample"), seed = real_option(options, "seed");
  const double tol = real_option(options, "tol"), eps = real_option(options, "eps");
  const double inner_tol = real_option(options, "inner_tol");
  const int threads = integer_option(options, "threads");
  const int workers = integer_option(options, "workers");
  if (workers < 0) Rf_error("option 'workers' must not be negative");
  const int max_iter = integer_option(options, "max_iter");
  const int inner_max_iter = integer_option(options, "inner_max_iter");
  const bool scale = flag_option(options, "scale"), noise = flag_option(options, "noise");
  const bool equal_pro = flag_option(options, "equal_pro");
  SEXP prior_option = element(options, "prior");
  SEXP criterion = element(options, "criterion");
  if (!Rf_isString(criterion) || Rf_xlength(criterion) != 1) {
    Rf_error("option 'criterion' must be \"BIC\" or \"ICL\"");
  }
  const bool by_icl = std::strcmp(CHAR(STRING_ELT(criterion, 0)), "ICL") == 0;
  if (!by_icl && std::strcmp(CHAR(STRING_ELT(criterion, 0)), "BIC") != 0) {
    Rf_error("option 'criterion' must be \"BIC\" or \"ICL\"");
  }
  const bool keep_constant = flag_option(options, "keep_constant");

  char message[1024] = "";
  // The pointer first: once the job exists, nothing may allocate before it is owned.
  SEXP out = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, data));
  R_RegisterCFinalizerEx(out, finalize_job, TRUE);
  {
    run::Options o;
    std::vector<std::string> names;
    bool parsed = true;
    for (R_xlen_t m = 0; m < Rf_xlength(model_names); ++m) {
      const auto model = run::model_from_name(CHAR(STRING_ELT(model_names, m)));
      if (!model) {
        std::snprintf(message, sizeof message, "unknown model '%s'",
                      CHAR(STRING_ELT(model_names, m)));
        parsed = false;
        break;
      }
      o.models.push_back(*model);
    }
    if (parsed && Rf_xlength(hierarchy_name) == 1) {
      const auto hierarchy = run::hierarchy_from_name(CHAR(STRING_ELT(hierarchy_name, 0)));
      if (!hierarchy) {
        std::snprintf(message, sizeof message, "unknown agglomeration '%s'",
                      CHAR(STRING_ELT(hierarchy_name, 0)));
        parsed = false;
      } else {
        o.hierarchy = *hierarchy;
      }
    }
    if (parsed) {
      o.groups.assign(INTEGER(group_counts), INTEGER(group_counts) + Rf_xlength(group_counts));
      o.hc_alpha = alpha;
      o.hc_beta = beta;
      o.scale = scale;
      o.noise = noise;
      o.noise_start = noise_start;
      o.hc_sample = static_cast<run::Index>(hc_sample);
      o.seed = static_cast<std::uint64_t>(seed);
      o.threads = threads;
      o.max_iter = max_iter;
      o.tol = tol;
      o.eps = eps;
      o.inner_max_iter = inner_max_iter;
      o.inner_tol = inner_tol;
      o.equal_proportions = equal_pro;
      parsed = read_prior(prior_option, o, message, sizeof message);
      o.criterion = by_icl ? run::Criterion::ICL : run::Criterion::BIC;
      o.keep_constant = keep_constant;
      for (R_xlen_t j = 0; j < Rf_xlength(column_names); ++j) {
        names.emplace_back(CHAR(STRING_ELT(column_names, j)));
      }
      if (parsed) {
        try {
          auto job = std::make_unique<Job>();
          job->options = std::move(o);
          job->names = std::move(names);
          job->x = REAL(data);
          job->n = Rf_nrows(data);
          job->p = Rf_ncols(data);
          Job* j = job.get();
          j->options.cancel = &j->cancel;
          if (workers > 0) {
            j->sockets = std::make_unique<zelvar::r::SocketFits>(workers, &j->cancel, [j] {
              std::lock_guard<std::mutex> guard(j->lock);
              j->changed.notify_all();
            });
            j->options.all_rows = j->sockets.get();
          }
          j->options.progress = [j](const run::Progress& step) {
            if (step.stage != run::Progress::Stage::Fits) return;
            j->total.store(step.total);
            j->done.store(step.done);
          };
          {
            // The run's threads never take SIGINT: it is R's thread's (sockets.h).
            const zelvar::r::SigintBlocked blocked;
            j->worker = std::thread([j] { j->body(); });
          }
          R_SetExternalPtrAddr(out, job.release());
        } catch (const std::exception& e) {
          std::snprintf(message, sizeof message, "%s", e.what());
        }
      }
    }
  }
  if (message[0] != '\0') Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}

// The starting partitions of a run: the run layer's own agglomeration of x and its cuts at
// every G, as an n by length(G) integer matrix (labels numbered by first appearance).
extern "C" SEXP zelvar_run_partitions(SEXP data, SEXP hierarchy_name, SEXP group_counts,
                                      SEXP constants) {
  if (!Rf_isReal(data) || !Rf_isMatrix(data)) Rf_error("'data' must be a double matrix");
  if (!Rf_isString(hierarchy_name) || Rf_xlength(hierarchy_name) != 1) {
    Rf_error("'hc' must be one agglomeration name");
  }
  if (!Rf_isInteger(group_counts)) Rf_error("'G' must be integer");
  if (!Rf_isReal(constants) || Rf_xlength(constants) != 2) {
    Rf_error("'constants' must be alpha and beta");
  }
  const int n = Rf_nrows(data), p = Rf_ncols(data);
  const int count = static_cast<int>(Rf_xlength(group_counts));
  // Allocated before any C++ object exists, so an allocation error from R has no destructor to
  // skip.
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, n, count));
  char message[1024] = "";
  {
    try {
      const auto hierarchy = run::hierarchy_from_name(CHAR(STRING_ELT(hierarchy_name, 0)));
      if (!hierarchy) throw run::Error("unknown agglomeration");
      // The agglomeration runs once and its merges serve every requested number of groups; only
      // the cut is repeated.
      const run::Merges merges =
          run::agglomerate(REAL(data), n, p, *hierarchy, REAL(constants)[0], REAL(constants)[1]);
      for (int g = 0; g < count; ++g) {
        const std::vector<int> labels = run::cut(merges, INTEGER(group_counts)[g]);
        // Columns are stored one after another, so column g starts at g * n: with n = 150, column
        // 2 starts at element 300. The product is formed in size_t because it can exceed an int.
        // The copy relies on cut() returning a label for each of the n rows.
        std::memcpy(INTEGER(out) + static_cast<std::size_t>(g) * static_cast<std::size_t>(n),
                    labels.data(), static_cast<std::size_t>(n) * sizeof(int));
      }
    } catch (const std::exception& e) {
      std::snprintf(message, sizeof message, "%s", e.what());
    }
  }
  // An exception at any cut discards the whole matrix, including columns already filled.
  if (message[0] != '\0') Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}

// The run layer's model table at p variables and G components, one row per model (E and V,
// then the multivariate models in the order of a run's table), as a list of columns: name,
// layout, whether it takes one variable, whether components have covariances of their own, the
// entry points' names (em, me, es, without the trailing underscore), the free parameters (with
// a noise component when noise is TRUE), the fewest observations, and the length of each
// variance parameter array (0 for those the model does not use).
extern "C" SEXP zelvar_model_table(SEXP variables, SEXP components, SEXP noise) {
  if (!Rf_isInteger(variables) || Rf_xlength(variables) != 1 || INTEGER(variables)[0] < 1) {
    Rf_error("'p' must be one positive integer");
  }
  if (!Rf_isInteger(components) || Rf_xlength(components) != 1 || INTEGER(components)[0] < 1) {
    Rf_error("'G' must be one positive integer");
  }
  if (!Rf_isLogical(noise) || Rf_xlength(noise) != 1 || LOGICAL(noise)[0] == NA_LOGICAL) {
    Rf_error("'noise' must be TRUE or FALSE");
  }
  const run::Index p = INTEGER(variables)[0], G = INTEGER(components)[0];
  const bool with_noise = LOGICAL(noise)[0] != 0;
  std::vector<run::Model> order(run::kUnivariateModels.begin(), run::kUnivariateModels.end());
  order.insert(order.end(), run::kMultivariateModels.begin(), run::kMultivariateModels.end());
  const R_xlen_t rows = static_cast<R_xlen_t>(order.size());
  const char* columns[] = {
      "model",       "layout",     "univariate",           "varies",  "em",    "me",
      "es",          "parameters", "minimum_observations", "sigmasq", "scale", "shape",
      "orientation", "cholesky"};
  const int count = static_cast<int>(sizeof columns / sizeof columns[0]);
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
  for (int c = 0; c < count; ++c) {
    const bool text = c < 2 || (c >= 4 && c <= 6), flag = c == 2 || c == 3;
    put(list, names, c, columns[c], Rf_allocVector(text ? STRSXP : flag ? LGLSXP : REALSXP, rows));
  }
  auto stem = [](const char* entry) {
    std::string name(entry);
    if (!name.empty() && name.back() == '_') name.pop_back();
    return Rf_mkChar(name.c_str());
  };
  for (R_xlen_t r = 0; r < rows; ++r) {
    const run::ModelInfo& info = run::model_info(order[static_cast<std::size_t>(r)]);
    SET_STRING_ELT(VECTOR_ELT(list, 0), r, Rf_mkChar(info.name));
    SET_STRING_ELT(VECTOR_ELT(list, 1), r, Rf_mkChar(run::layout_name(info.layout)));
    LOGICAL(VECTOR_ELT(list, 2))[r] = info.max_variables == 1;
    LOGICAL(VECTOR_ELT(list, 3))[r] = info.varies();
    SET_STRING_ELT(VECTOR_ELT(list, 4), r, stem(info.entries.em));
    SET_STRING_ELT(VECTOR_ELT(list, 5), r, stem(info.entries.me));
    SET_STRING_ELT(VECTOR_ELT(list, 6), r, stem(info.entries.es));
    const run::Index counts[] = {run::parameter_count(info.model, G, p, with_noise),
                                 info.minimum_observations(G, p),
                                 info.arrays.sigsq.of(G, p),
                                 info.arrays.scale.of(G, p),
                                 info.arrays.shape.of(G, p),
                                 info.arrays.orientation.of(G, p),
                                 info.arrays.factor.of(G, p)};
    for (int c = 7; c < count; ++c)
      REAL(VECTOR_ELT(list, c))[r] = static_cast<double>(counts[c - 7]);
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

namespace {

// One fit of frame/fit.h with the arrays of zelvar_fit_call, for zelvar_watched.
struct FitWork {
  int family;  // 0: EM, 1: ME
  int model, n, p, G;
  const double* x;
  zelvar_fit_control control;
  zelvar_parameters parameters;
  double* z;
  double* work;
  std::size_t work_length;
  zelvar_fit_result result;
  int status;
};

void run_fit(void* data, int (*hook)(void*, int, double), void* context) {
  FitWork& f = *static_cast<FitWork*>(data);
  auto fit = f.family == 0 ? zelvar_fit_em : zelvar_fit_me;
  f.status = fit(f.model, f.x, f.n, f.p, f.G, &f.control, nullptr, &f.parameters, f.z, f.work,
                 f.work_length, hook, context, &f.result);
}

}  // namespace

// An EM (family 0) or ME (family 1) fit of frame/fit.h by maximum likelihood, on a thread of its
// own while this one looks for Ctrl-C. arrays: pro, mu, sigsq, scale, shape, orient, chol (NULL
// for those the model does not use), copied; control: max_iter, tol, eps, inner_max_iter,
// inner_tol, equal_pro, noise_density. Returns the arrays and z as the entry points leave them,
// with max_iter, tol (outer, inner) and eps as they do; NULL when interrupted.
extern "C" SEXP zelvar_fit_call(SEXP family, SEXP model, SEXP data, SEXP memberships, SEXP arrays,
                                SEXP control, SEXP groups) {
  if (!Rf_isReal(data) || !Rf_isMatrix(data)) Rf_error("'data' must be a double matrix");
  if (!Rf_isReal(memberships) || !Rf_isNewList(arrays) || Rf_xlength(arrays) != 7 ||
      !Rf_isReal(control) || Rf_xlength(control) != 7) {
    Rf_error("invalid fit arguments");
  }
  const int n = Rf_nrows(data), p = Rf_ncols(data), G = Rf_asInteger(groups);
  const int code = Rf_asInteger(model);
  const char* names[] = {"pro",  "mu", "sigsq",    "scale", "shape", "orient",
                         "chol", "z",  "max_iter", "tol",   "eps"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 11));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 11));
  double* pointers[8] = {};
  for (int k = 0; k < 8; ++k) {
    SEXP given = k < 7 ? VECTOR_ELT(arrays, k) : memberships;
    if (given != R_NilValue) {
      if (!Rf_isReal(given)) Rf_error("fit array '%s' must be double", names[k]);
      SEXP copy = Rf_duplicate(given);
      SET_VECTOR_ELT(out, k, copy);
      pointers[k] = REAL(copy);
    }
  }
  for (int k = 0; k < 11; ++k) SET_STRING_ELT(out_names, k, Rf_mkChar(names[k]));
  const double* c = REAL(control);
  FitWork f{};
  f.family = Rf_asInteger(family);
  f.model = code;
  f.n = n;
  f.p = p;
  f.G = G;
  f.x = REAL(data);
  f.control = zelvar_fit_control{static_cast<int>(c[0]), c[1], c[2], static_cast<int>(c[3]), c[4],
                                 static_cast<int>(c[5]), c[6]};
  f.parameters = zelvar_parameters{pointers[0], pointers[1], pointers[2], pointers[3],
                                   pointers[4], pointers[5], pointers[6]};
  f.z = pointers[7];
  f.work_length = zelvar_fit_work_length(code, n, p, G);
  f.work =
      reinterpret_cast<double*>(R_alloc(f.work_length > 0 ? f.work_length : 1, sizeof(double)));
  if (zelvar_watched(run_fit, &f)) {
    UNPROTECT(2);
    return R_NilValue;
  }
  if (f.status == ZELVAR_FIT_INVALID_ARGUMENT || f.status == ZELVAR_FIT_WORK_TOO_SMALL ||
      f.status == ZELVAR_FIT_NOT_RUN) {
    Rf_error("the fit did not run: %s", zelvar_fit_status_text(f.status));
  }
  SEXP iterations = Rf_allocVector(INTSXP, 2);
  SET_VECTOR_ELT(out, 8, iterations);
  INTEGER(iterations)[0] = f.result.iterations;
  INTEGER(iterations)[1] = f.result.inner_iterations;
  SEXP change = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 9, change);
  REAL(change)[0] = f.result.last_change;
  REAL(change)[1] = f.result.inner_change;
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(f.result.log_likelihood));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(2);
  return out;
}
