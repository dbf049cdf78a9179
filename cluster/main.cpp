// zelvar02-cluster: model-based clustering of a CSV table over covariance models and numbers
// of components, chosen by BIC; `predict` applies a saved result to new rows. See --help, and
// README.md for the options in context.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cluster/arguments.h"
#include "cluster/output_file.h"
#include "cluster/plot.h"
#include "cluster/predict.h"
#include "cluster/report.h"
#include "cluster/table.h"
#include "run/run.h"
#include "run/threads.h"

#ifndef ZELVAR_CLUSTER_DATA
// A relative path, looked up from the working directory, unless the build defines the macro.
#define ZELVAR_CLUSTER_DATA "examples/data/faithful.csv"
#endif
#ifndef ZELVAR_VERSION
#define ZELVAR_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "zelvar02-cluster";

using zelvar::cluster::integer;
using zelvar::cluster::kDecimalHelp;
using zelvar::cluster::kSepHelp;
using zelvar::cluster::parse_decimal;
using zelvar::cluster::parse_groups;
using zelvar::cluster::parse_models;
using zelvar::cluster::parse_separator;
using zelvar::cluster::prior_options;
using zelvar::cluster::split;
using zelvar::cluster::UsageError;

void error_line(const std::string& message) { zelvar::cluster::error_line(kProgram, message); }

// Turns the texts of the input options into reader settings for both the run and `predict`, so the
// two accept the same values with the same messages. The first bad value throws UsageError; no
// file is opened here.
zelvar::cluster::ReadOptions read_options(const std::string& sep, const std::string& decimal,
                                          const std::string& header, const std::string& columns,
                                          const std::string& id, const std::string& na,
                                          int threads) {
  zelvar::cluster::ReadOptions read;
  read.separator = parse_separator(sep);
  read.decimal = parse_decimal(decimal);
  // 0 means auto on both sides, so two autos are no conflict; "--sep comma --decimal ," gives ','
  // twice and is refused.
  if (read.decimal != 0 && read.decimal == read.separator)
    throw UsageError("--decimal: the decimal mark cannot be the separator");
  if (header == "auto")
    read.header = zelvar::cluster::HeaderMode::Detect;
  else if (header == "yes")
    read.header = zelvar::cluster::HeaderMode::Present;
  else if (header == "no")
    read.header = zelvar::cluster::HeaderMode::Absent;
  else
    throw UsageError("--header: give auto, yes or no (got '" + header + "')");
  if (na == "error")
    read.missing = zelvar::cluster::MissingMode::Error;
  else if (na == "omit")
    read.missing = zelvar::cluster::MissingMode::Omit;
  else
    throw UsageError("--na: give error or omit (got '" + na + "')");
  // split() returns one empty piece for empty text, so without this test a missing --columns would
  // ask for a column named "".
  if (!columns.empty()) read.columns = split(columns, ',');
  read.id = id;
  read.threads = threads;
  return read;
}

// A variable of the table, by name or by 1-based number.
zelvar::run::Index variable(const std::string& text, const std::vector<std::string>& names) {
  // Names are tried before numbers, so a column headed "2" is found by its name even when it is
  // not the second; among equal names the first wins.
  for (std::size_t j = 0; j < names.size(); ++j)
    if (names[j] == text) return static_cast<zelvar::run::Index>(j);
  const auto number = integer(text);
  // The user counts from 1 and the table from 0: "3" gives index 2, and 0 or a number past the
  // last column falls through to the error.
  if (number && *number >= 1 && *number <= static_cast<long long>(names.size()))
    return static_cast<zelvar::run::Index>(*number - 1);
  throw UsageError("--plot-columns: no variable '" + text + "'");
}

// Ctrl-C: the handler only stores to a lock-free atomic, which is also the run's cancellation
// token (Options::cancel): the run's tasks stop at their next poll, between two iterations, and
// the run throws Cancelled once they all have. The main thread, which waits for the run, sees
// the flag within kPoll, waits for the run to stop and ends the process before any output file
// is opened; work that polls no token (reading the input) ends with the process after kGrace.
// Once the outputs are being written, each one is finished (a file is replaced whole or not at
// all) and the program stops before the next.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores to it");
// Relaxed order is enough because the flag publishes no other data; the results of the work reach
// the main thread through the mutex and join in watched().
extern "C" void on_interrupt(int) { interrupted.store(true, std::memory_order_relaxed); }
// 128 plus the signal number is the shell's convention for a process ended by a signal; SIGINT is
// 2, which gives the 130 named in --help.
constexpr int kInterruptedStatus = 128 + SIGINT;

[[noreturn]] void stop_interrupted(bool progress) {
  // Carriage return and ESC [K wipe the progress line, so the message does not land behind its
  // remains.
  if (progress) std::fprintf(stderr, "\r\033[K");
  std::fprintf(stderr, "%s: interrupted\n", kProgram);
  // _Exit runs no exit handlers and need not flush stdio, so the message is pushed out first.
  std::fflush(stderr);
  // Reading the input may still be busy: ending the process here, without unwinding, is what
  // stops it; nothing has been written that would need finishing.
  std::_Exit(kInterruptedStatus);
}

// Runs `work` on a thread of its own while this thread watches for Ctrl-C; without a thread to
// spare, on this one (and Ctrl-C then waits for it).
template <class Work>
void watched(Work work, bool progress) {
  // `finished` is guarded by the mutex. `failure` is written before `finished` is set and read
  // after the join, so it needs no lock. The worker refers to these locals, which is why this
  // function must join it or end the process before they go away.
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::exception_ptr failure;
  auto body = [&] {
    try {
      work();
    } catch (...) {
      // An exception leaving a thread's function would call std::terminate. It is kept here and
      // rethrown on the calling thread with its type intact, so the caller's handlers can still
      // choose by type.
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    finished = true;
    finished_cv.notify_all();
  };
  std::thread worker;
  try {
    // When the system refuses a thread, `worker` stays non-joinable, body() runs here to its end,
    // and the waiting block below is skipped.
    worker = std::thread(body);
  } catch (const std::system_error&) {
    body();
  }
  if (worker.joinable()) {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    constexpr auto kGrace = std::chrono::seconds(1);
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value: true as soon as the work ends, false after 50 ms
    // without that, which is when the flag is looked at. The predicate also absorbs spurious
    // wake-ups.
    while (!finished_cv.wait_for(lock, kPoll, [&] { return finished; }))
      if (interrupted) {
        // Work that stops within the second leaves the loop and is joined; otherwise the process
        // ends here with the worker still running.
        if (!finished_cv.wait_for(lock, kGrace, [&] { return finished; }))
          stop_interrupted(progress);
        break;
      }
    lock.unlock();
    // Destroying a joinable std::thread would terminate the program, and the join also makes
    // everything the worker wrote visible here.
    worker.join();
  }
  // Tested before `failure`: a run stopped by Ctrl-C ends by throwing, and this order reports it
  // as interrupted with status 130 rather than as an error. An interrupt that arrives just as the
  // work succeeds stops the program too.
  if (interrupted) stop_interrupted(progress);
  if (failure) std::rethrow_exception(failure);
}

// Help and version text through one buffer and one flush, where a failed write's cause is seen.
int exit_with_text(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream text;
  const int status = app.exit(e, text, std::cerr);
  // The result of this write is not looked at here; main() asks standard_output_problem() at the
  // end and can still turn a status of 0 into 1.
  zelvar::cluster::write_standard_output(text.str());
  return status;
}

// Inside a handler: reports the exception in flight that bad input or a lack of memory
// caused, naming the data file, and gives the exit status 1; any other exception goes on.
int input_failure(const std::string& path) {
  try {
    // A bare throw raises the exception being handled again so that the handlers below can sort it
    // by type; called outside a catch block it would terminate the program.
    throw;
  } catch (const zelvar::cluster::InputError& e) {
    // This message is printed as it stands, while the two cases below add the path themselves.
    error_line(e.what());
  } catch (const zelvar::run::Error& e) {
    error_line(path + ": " + e.what());
  } catch (const std::bad_alloc&) {
    error_line(path + ": not enough memory");
  }
  return 1;
}

int predict_command(const std::string& model_path, const std::string& path,
                    const zelvar::cluster::ReadOptions& read, const std::string& output_path) {
  try {
    zelvar::cluster::SavedModel model;
    zelvar::cluster::Table table;
    zelvar::cluster::Prediction prediction;
    // Loading, reading and predicting run on the watched thread and fill the three locals above;
    // writing follows on this thread after the join. The final `false` says there is no progress
    // line to wipe.
    watched(
        [&] {
          model = zelvar::cluster::load_model(model_path);
          zelvar::cluster::ReadOptions with_names = read;
          // The reader is given the model's variable names, so the model has to be loaded before
          // the table.
          with_names.variables = model.names;
          table = zelvar::cluster::read_table(path, with_names);
          prediction = zelvar::cluster::predict(model, table, path);
        },
        false);
    // "-" stands for standard output, which is also where the rows go when -o is not given.
    const std::string target = output_path.empty() ? "-" : output_path;
    if (!zelvar::cluster::write_prediction_csv(target, model, prediction, table)) {
      error_line((output_path.empty() ? std::string("standard output") : output_path) +
                 ": cannot write: " + std::strerror(errno));
      return 1;
    }
    // An interrupt during the write is acted on here, after the output is finished, and ends with
    // 130 instead of 0.
    if (interrupted) stop_interrupted(false);
  } catch (...) {
    return input_failure(path);
  }
  return 0;
}

// Ctrl-C raises the flag, unless the shell has us ignore it (a background job).
void catch_interrupts() {
  struct sigaction previous {};
  // With a null new action, sigaction changes nothing and just reports the present handling of
  // SIGINT.
  if (sigaction(SIGINT, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
    std::signal(SIGINT, on_interrupt);
}

// The classification plot over the columns the run fitted (constant ones may have been left
// out): their values, and the plot's two columns numbered among them.
std::string plot_fitted_columns(
    const std::string& path, const zelvar::run::Result& result, const zelvar::cluster::Table& table,
    std::optional<std::pair<zelvar::run::Index, zelvar::run::Index>> columns, bool pairs) {
  const std::vector<zelvar::run::Index>& fitted = result.columns;
  const std::size_t n = static_cast<std::size_t>(table.rows);
  // Both arrays are stored column by column with n values each. With n = 100 and fitted = {0, 2},
  // table column 2 is copied from offset 200 to offset 100.
  std::vector<double> values(n * fitted.size());
  for (std::size_t c = 0; c < fitted.size(); ++c)
    std::copy_n(table.values.begin() + static_cast<std::ptrdiff_t>(n) * fitted[c], n,
                values.begin() + static_cast<std::ptrdiff_t>(n * c));
  // Maps a column number of the table to its place among the fitted ones: with fitted = {0, 2},
  // column 2 gives 1 and column 1 gives nothing.
  auto position = [&](zelvar::run::Index column) {
    const auto at = std::find(fitted.begin(), fitted.end(), column);
    return at == fitted.end() ? std::optional<zelvar::run::Index>{}
                              : std::optional<zelvar::run::Index>{at - fitted.begin()};
  };
  if (pairs) return zelvar::cluster::plot_pairs(path, result, values.data());
  if (columns) {
    const auto first = position(columns->first), second = position(columns->second);
    // Problems are returned as text, as the plot functions do: an empty string means success, and
    // the caller prints anything else and sets the status.
    if (!first || !second)
      return path + ": --plot-columns names a constant column, which was not fitted";
    columns = {*first, *second};
  }
  return zelvar::cluster::plot_classification(path, result, values.data(), columns);
}

// What the command line gave, option by option: the parser writes into it, the stages read it.
struct Settings {
  std::string path = ZELVAR_CLUSTER_DATA;
  std::string groups_text = "1:9", models_text, hc_text, sep_text = "auto", decimal_text = "auto",
              columns_text, id_text, na_text = "error", header_text = "auto", output_path,
              json_path, plot_path, plot_bic_path, plot_columns_text;
  // Some options are parsed straight into this struct; those that need checking or translating
  // arrive in the text fields and are moved over by settle_options().
  zelvar::run::Options options;
  // Members are initialised in declaration order, so `options` must stay above this line. The
  // parsed value goes back into it after the check for at least 2 rows.
  long long hc_sample = options.hc_sample;
  bool quiet = false, timings = false, plot_pairs = false;
  bool one_start = false;
  bool prior = false;
  // Optional, so that "not given" differs from any number; giving either one switches the prior on
  // even without --prior.
  std::optional<double> prior_shrinkage, prior_dof;
  std::string prior_scale_text;
  std::string criterion_text = "bic";
  // `predict` has fields of its own because both sets of options are registered before parsing,
  // with separate defaults.
  std::string model_path, predict_path, predict_output, p_sep = "auto", p_decimal = "auto",
                                                        p_header = "auto", p_id, p_na = "error";
};

// The input options' help, shared by the run and `predict`.
constexpr const char* kHeaderHelp =
    "auto, yes or no: is the first row a header (auto: when none of its cells is a number, "
    "or its first cell is empty and the others are not numbers: then column 1 names the "
    "rows)";
constexpr const char* kIdHelp =
    "a column of row identifiers (name or number): text carried to the output rows, not a "
    "variable";
constexpr const char* kNaHelp =
    "error or omit: a row with an empty, missing (NA) or non-numeric cell stops the run with "
    "its row and column, or is left out (and marked NA in the output rows)";
constexpr const char* kLimits =
    "Input limits: a cell of at most 1 MiB, a line of at most 64 MiB, a row of at most "
    "1,048,576 cells; a NUL byte is an error. Ctrl-C stops the program with exit status "
    "130: during the run nothing has been written; once the outputs are being written, the "
    "one in progress is finished and no other is begun.";

// The run's options, in the order --help lists them.
void add_run_options(CLI::App& app, Settings& s) {
  // CLI11 keeps references to these fields and writes to them during parse(), so `s` must outlive
  // that call; run_program() holds both. Most values are judged later, in settle_options().
  app.add_option("file", s.path,
                 "CSV file, one observation per row; - reads standard input (default: the "
                 "bundled Old Faithful data)");
  // capture_default_str() takes the field's present value for the help text, so defaults belong in
  // Settings, set before this function runs.
  app.add_option("-G,--groups", s.groups_text,
                 "numbers of components: a range 1:9, a list 1,2,5, or both, 2:4,7")
      ->capture_default_str();
  app.add_option("-m,--models", s.models_text,
                 "covariance models, comma-separated (default: EII VII EEI VEI EVI VVI EEE EEV "
                 "VEV VVV; E V for one variable)");
  app.add_option("--hc", s.hc_text,
                 "hierarchical start: EII, VII, EEE or VVV (default VVV; V for one variable)");
  app.add_flag("--scale", s.options.scale, "centre and scale every column to unit variance first");
  app.add_flag("--noise", s.options.noise,
               "add a uniform noise component (density 1 / data hypervolume); every row starts "
               "with 0.1 of its membership in it");
  app.add_option("--hc-sample", s.hc_sample,
                 "above this many rows the hierarchical start runs on a random sample of this "
                 "size, and every fit is finished on all rows")
      ->capture_default_str();
  // Read as unsigned 64 bits, which would take -1 as 2^64 - 1: a sign is refused first.
  app.add_option("--seed", s.options.seed, "seed of that sample")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& text) {
            // CLI11 reads an empty string from a validator as acceptance and any other text as the
            // error message.
            return text.find('-') == std::string::npos ? std::string()
                                                       : "give 0 or more (got " + text + ")";
          },
          "", "non-negative"));
  app.add_flag("--one-start", s.one_start,
               "start every fit from the hierarchy's cut only (by default also from Ward's cut "
               "and a k-means partition, keeping the fit with the largest log-likelihood)");
  app.add_flag("--prior", s.prior,
               "fit under a conjugate prior (maximum a posteriori): means shrunk towards the "
               "data's mean, covariances towards the data's covariance / G^(2/p)");
  app.add_option("--prior-shrinkage", s.prior_shrinkage,
                 "the prior's shrinkage kappa of the means (default 0.01; implies --prior)");
  app.add_option("--prior-dof", s.prior_dof,
                 "the prior's degrees of freedom nu (default p + 2; implies --prior)");
  app.add_option("--prior-scale", s.prior_scale_text,
                 "the prior's scale matrix: a CSV file of p rows of p numbers, or 'auto' for "
                 "the data's covariance / G^(2/p) (implies --prior)");
  app.add_option("--criterion", s.criterion_text,
                 "what chooses the best fit: bic, or icl (BIC + 2 sum of log max membership)")
      ->capture_default_str();
  app.add_flag("--keep-constant", s.options.keep_constant,
               "fit constant columns too (by default they are left out, with a warning)");
  app.add_option("--threads", s.options.threads,
                 "threads for the fits (0: every CPU this process may use)")
      ->capture_default_str();
  app.add_option("--max-iter", s.options.max_iter, "iteration limit of every fit")
      ->capture_default_str();
  app.add_option("--tol", s.options.tol, "tolerance on the relative change of the log-likelihood")
      ->capture_default_str();
  app.add_option("--sep", s.sep_text, kSepHelp)->capture_default_str();
  app.add_option("--decimal", s.decimal_text, kDecimalHelp)->capture_default_str();
  app.add_option("--columns", s.columns_text,
                 "columns to use, by name or number, comma-separated; ranges like 2:5");
  app.add_option("--header", s.header_text, kHeaderHelp)->capture_default_str();
  app.add_option("--id", s.id_text, kIdHelp);
  app.add_option("--na", s.na_text, kNaHelp)->capture_default_str();
  app.add_option("-o,--output", s.output_path,
                 "write each row's classification, uncertainty and memberships as CSV");
  app.add_option("--json", s.json_path, "write the whole result as JSON");
  app.add_flag("--timings", s.timings,
               "put each fit's seconds in the JSON (without, two runs give identical files)");
  app.add_option("--plot", s.plot_path,
                 "draw the data coloured by class with each component's ellipse (.svg or .png)");
  app.add_option("--plot-bic", s.plot_bic_path,
                 "draw BIC (ICL under --criterion icl) against G per model (.svg or .png)");
  app.add_option("--plot-columns", s.plot_columns_text,
                 "two variables for --plot, by name or number (default: the first two "
                 "principal axes when there are more than two)");
  app.add_flag("--plot-pairs", s.plot_pairs,
               "with more than two variables, draw --plot as a matrix of every pair of them");
  app.add_flag("-q,--quiet", s.quiet, "no progress line");
  app.set_version_flag("--version", std::string(kProgram) + " " + ZELVAR_VERSION);
  app.footer(kLimits);
}

// The `predict` subcommand and its options.
CLI::App* add_predict(CLI::App& app, Settings& s) {
  // The app owns the subcommand; the returned pointer serves to ask after parsing whether it was
  // used.
  CLI::App* predict = app.add_subcommand(
      "predict",
      "apply a result saved with --json to new rows: each row's classification, uncertainty, "
      "memberships and mixture log density, as CSV");
  // The two required() marks belong to the subcommand, so a plain run is not asked for a model.
  predict
      ->add_option("--model", s.model_path,
                   "the JSON a run wrote with --json; - reads standard input")
      ->required();
  predict->add_option("file", s.predict_path, "CSV file of new rows; - reads standard input")
      ->required();
  predict->add_option("-o,--output", s.predict_output,
                      "write the rows here (default: standard "
                      "output)");
  predict->add_option("--sep", s.p_sep, kSepHelp)->capture_default_str();
  predict->add_option("--decimal", s.p_decimal, kDecimalHelp)->capture_default_str();
  predict->add_option("--header", s.p_header, kHeaderHelp)->capture_default_str();
  predict->add_option("--id", s.p_id, kIdHelp);
  predict->add_option("--na", s.p_na, kNaHelp)->capture_default_str();
  predict->footer(
      "The model's variables are taken by name when the file has a header, else by position "
      "(x3 is column 3).");
  return predict;
}

// `predict`: its input options checked, then the prediction.
int predict_stage(const Settings& s) {
  zelvar::cluster::ReadOptions read;
  try {
    // The column text is empty because `predict` has no --columns: the variables come from the
    // saved model. The last argument is one reading thread.
    read = read_options(s.p_sep, s.p_decimal, s.p_header, "", s.p_id, s.p_na, 1);
  } catch (const UsageError& e) {
    error_line(e.what());
    return 2;
  }
  // Standard input can be consumed once, so it cannot supply both the model and the rows.
  if (s.model_path == "-" && s.predict_path == "-") {
    error_line("--model - and the data - cannot both be standard input");
    return 2;
  }
  // Two files are read here, so each is compared with the output in turn, before anything is
  // opened for writing.
  for (const std::string& input : {s.predict_path, s.model_path}) {
    const std::string conflict =
        zelvar::cluster::output_conflict(input, {{"-o", s.predict_output}});
    if (!conflict.empty()) {
      error_line(conflict);
      return 2;
    }
  }
  // Installed after the option checks: until then Ctrl-C keeps the handling the process started
  // with.
  catch_interrupts();
  return predict_command(s.model_path, s.predict_path, read, s.predict_output);
}

// The run's options checked and settled into s.options; the reader's options. Throws
// UsageError.
zelvar::cluster::ReadOptions settle_options(Settings& s) {
  // Everything that can be judged without the data is checked here, so a mistyped option is
  // reported before a long read or fit. What depends on the number or names of the columns waits
  // for run_stage().
  s.options.groups = parse_groups(s.groups_text);
  if (!s.models_text.empty()) s.options.models = parse_models(s.models_text);
  if (!s.hc_text.empty()) {
    // An unknown name gives an empty value, caught just below; without --hc the field keeps its
    // initial state.
    s.options.hierarchy = zelvar::run::hierarchy_from_name(s.hc_text);
    if (!s.options.hierarchy)
      throw UsageError("--hc: unknown agglomeration '" + s.hc_text + "' (EII, VII, EEE or VVV)");
  }
  if (s.hc_sample < 2) throw UsageError("--hc-sample: the sample must hold at least 2 rows");
  s.options.hc_sample = s.hc_sample;
  s.options.starts = s.one_start ? zelvar::run::StartSet::Hierarchy : zelvar::run::StartSet::All;
  if (s.criterion_text != "bic" && s.criterion_text != "icl")
    throw UsageError("--criterion: give bic or icl (got '" + s.criterion_text + "')");
  s.options.criterion =
      s.criterion_text == "icl" ? zelvar::run::Criterion::ICL : zelvar::run::Criterion::BIC;
  if (s.options.threads < 0) throw UsageError("--threads: give 0 (all CPUs) or more");
  // Too many threads is corrected with a note rather than refused: 16 on 8 CPUs runs 8. A value of
  // 0 passes unchanged.
  if (const int cpus = zelvar::run::available_cpus(); s.options.threads > cpus) {
    std::fprintf(stderr,
                 "%s: note: --threads %d is more than the %d CPUs this process may use; "
                 "running %d\n",
                 kProgram, s.options.threads, cpus, cpus);
    s.options.threads = cpus;
  }
  if (s.options.max_iter < 1) throw UsageError("--max-iter: give 1 or more");
  if (!(std::isfinite(s.options.tol) && s.options.tol >= 0.0))
    throw UsageError("--tol: give a finite number, 0 or more");
  // The plots are drawn after the run, so a wrong ending is refused now instead of after the fits.
  for (const std::string& plot : {s.plot_path, s.plot_bic_path})
    if (!plot.empty() && !zelvar::cluster::plot_extension_known(plot))
      throw UsageError("'" + plot + "': a plot file must end in .svg or .png");
  if (s.plot_pairs && s.plot_path.empty()) throw UsageError("--plot-pairs: give --plot FILE too");
  if (s.plot_pairs && !s.plot_columns_text.empty())
    throw UsageError("--plot-pairs draws every pair: leave out --plot-columns");
  // Must follow the thread check above, since the reader receives the corrected thread count.
  const zelvar::cluster::ReadOptions read =
      read_options(s.sep_text, s.decimal_text, s.header_text, s.columns_text, s.id_text, s.na_text,
                   s.options.threads);
  const std::string conflict =
      zelvar::cluster::output_conflict(s.path, {{"-o", s.output_path},
                                                {"--json", s.json_path},
                                                {"--plot", s.plot_path},
                                                {"--plot-bic", s.plot_bic_path}});
  if (!conflict.empty()) throw UsageError(conflict);
  return read;
}

// The input read and the run, watched for Ctrl-C (with the progress line on a terminal); the
// plot's columns are settled once the input's names are known.
void run_stage(Settings& s, const zelvar::cluster::ReadOptions& read, bool progress,
               zelvar::cluster::Table& table, zelvar::run::Result& result,
               std::optional<std::pair<zelvar::run::Index, zelvar::run::Index>>& plot_columns) {
  // Each message returns to the start of the line and clears it, so it replaces the one before. In
  // the agglomeration stage `done` serves as a yes or no; in the fits it is a count, as in "fits
  // 12 of 90".
  if (progress)
    s.options.progress = [](const zelvar::run::Progress& step) {
      if (step.stage == zelvar::run::Progress::Stage::Agglomeration)
        std::fprintf(stderr, "\r\033[Khierarchical start %s", step.done ? "done" : "...");
      else
        std::fprintf(stderr, "\r\033[Kfits %lld of %lld", static_cast<long long>(step.done),
                     static_cast<long long>(step.total));
      std::fflush(stderr);
    };
  // The run polls the very flag the signal handler sets; it has static storage, so the pointer
  // stays valid throughout.
  s.options.cancel = &interrupted;
  catch_interrupts();
  watched(
      [&] {
        // This body runs on the worker thread and fills the caller's table, result and
        // plot_columns by reference; the caller may read them once watched() has returned.
        table = zelvar::cluster::read_table(s.path, read);
        const auto p = static_cast<zelvar::run::Index>(table.names.size());
        // Built here because the scale matrix must match p, which is known once the table is read.
        // Any one of the prior options is enough to switch it on.
        if (s.prior || s.prior_shrinkage || s.prior_dof || !s.prior_scale_text.empty())
          s.options.prior =
              prior_options(s.prior_shrinkage, s.prior_dof, s.prior_scale_text, read.separator, p);
        if (!s.plot_columns_text.empty()) {
          const auto parts = split(s.plot_columns_text, ',');
          if (parts.size() != 2) throw UsageError("--plot-columns: give two variables, like 1,2");
          // These are column numbers of the table as read; plot_fitted_columns() later translates
          // them to places among the fitted columns.
          plot_columns = {variable(parts[0], table.names), variable(parts[1], table.names)};
          if (plot_columns->first == plot_columns->second)
            throw UsageError("--plot-columns: give two different variables");
          if (p < 2) throw UsageError("--plot-columns: the data have one variable");
        }
        // The run gets a bare pointer to the table's values, so `table` must not change or go away
        // during the call.
        result = zelvar::run::cluster(table.values.data(), table.rows, p, s.options, table.names);
      },
      progress);
  if (progress) std::fprintf(stderr, "\r\033[K");
}

// The report on standard output and the run's warnings; false (with the error said) when no fit
// succeeded.
bool report_stage(const zelvar::run::Result& result, const zelvar::cluster::Rows& rows,
                  const std::string& shown_path) {
  zelvar::cluster::print_report(stdout, result, shown_path, rows);
  // Flushed before the warnings, so that the report comes first when both streams go to the same
  // terminal.
  zelvar::cluster::flush_standard_output();
  for (const std::string& warning : result.warnings)
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  // Tested after the report and the warnings, which are printed even when nothing could be fitted;
  // the false makes run_program() return 1 without writing an output file.
  if (!result.best) {
    error_line(shown_path + ": no fit succeeded");
    return false;
  }
  return true;
}

// The output files, each written whole or not at all; 1 when one could not be.
int write_outputs(const Settings& s, const zelvar::run::Result& result,
                  const zelvar::cluster::Table& table, const zelvar::cluster::Rows& rows,
                  const std::string& shown_path,
                  std::optional<std::pair<zelvar::run::Index, zelvar::run::Index>> plot_columns) {
  int status = 0;
  // The two per-observation files are written side by side (each is mostly number
  // formatting); the messages follow in a fixed order.
  std::string csv_problem, json_problem;
  {
    // Runs on a second thread and sets csv_problem alone, while this thread sets json_problem, so
    // no lock is needed. errno is per thread, so the message has to be built in the thread whose
    // write failed.
    auto write_csv = [&] {
      if (!zelvar::cluster::write_memberships_csv(s.output_path, result, rows))
        csv_problem = s.output_path + ": cannot write: " + std::strerror(errno);
    };
    // A jthread joins in its destructor, so the closing brace of this block is what waits for the
    // CSV. Without the inner block csv_problem could be read while still being written.
    std::jthread csv_writer;
    if (!s.output_path.empty()) {
      try {
        csv_writer = std::jthread(write_csv);
      } catch (const std::system_error&) {
        write_csv();  // no thread to be had: one file after the other
      }
    }
    if (!s.json_path.empty() &&
        !zelvar::cluster::write_json(s.json_path, result, shown_path, rows, s.timings))
      json_problem = s.json_path + ": cannot write: " + std::strerror(errno);
  }
  // The comma puts both actions under the if: the message is printed and the status becomes 1, yet
  // the remaining outputs are still tried.
  for (const std::string& problem : {csv_problem, json_problem})
    if (!problem.empty()) error_line(problem), status = 1;
  if (interrupted) stop_interrupted(false);
  if (!s.plot_bic_path.empty()) {
    const std::string problem = zelvar::cluster::plot_bic(s.plot_bic_path, result);
    if (!problem.empty()) error_line(problem), status = 1;
  }
  if (interrupted) stop_interrupted(false);
  if (!s.plot_path.empty()) {
    const std::string problem =
        plot_fitted_columns(s.plot_path, result, table, plot_columns, s.plot_pairs);
    if (!problem.empty()) error_line(problem), status = 1;
  }
  // An interrupt during the last file ends the program with 130 too, although that file has been
  // finished.
  if (interrupted) stop_interrupted(false);
  return status;
}

// The whole run; main() then checks that standard output took everything written to it.
int run_program(int argc, char** argv) {
  CLI::App app{
      "Model-based clustering with Gaussian mixtures: every covariance model and number "
      "of components G is fitted from a hierarchical, Ward's and a k-means start, and the "
      "best by BIC (or ICL) among the fits that are not degenerate is reported.",
      kProgram};
  Settings s;
  add_run_options(app, s);
  CLI::App* predict = add_predict(app, s);
  try {
    // The help and version requests are subclasses of ParseError in CLI11, so their handlers must
    // come before the general one, or --help would be reported as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return exit_with_text(app, e);
  } catch (const CLI::CallForVersion& e) {
    return exit_with_text(app, e);
  } catch (const CLI::ParseError& e) {
    error_line(std::string(e.what()) + " (see --help)");
    return 2;
  }

  // Leaves before settle_options(), so the run's own settings are not checked for `predict`.
  if (predict->parsed()) return predict_stage(s);

  zelvar::cluster::Table table;
  zelvar::run::Result result;
  std::optional<std::pair<zelvar::run::Index, zelvar::run::Index>> plot_columns;
  const std::string shown_path = s.path == "-" ? "standard input" : s.path;
  // Progress needs a terminal on standard error, which keeps the escape sequences out of a
  // redirected log.
  const bool progress = !s.quiet && isatty(STDERR_FILENO);
  try {
    const zelvar::cluster::ReadOptions read = settle_options(s);
    run_stage(s, read, progress, table, result, plot_columns);
  } catch (const UsageError& e) {
    // UsageError can also come from inside run_stage(), for a bad --plot-columns or a scale matrix
    // of the wrong shape, carried over by watched(); it gives status 2 there as well.
    // input_failure() has no case for this type, so it is caught first.
    error_line(e.what());
    return 2;
  } catch (...) {
    return input_failure(shown_path);
  }

  const zelvar::cluster::Rows rows = zelvar::cluster::rows_of(table);
  if (!report_stage(result, rows, shown_path)) return 1;
  return write_outputs(s, result, table, rows, shown_path, plot_columns);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_program(argc, argv);
  // Asked last, after everything meant for standard output. A report that could not be written
  // turns 0 into 1, while an earlier failure keeps its own status: 2 stays 2.
  const std::string problem = zelvar::cluster::standard_output_problem();
  if (problem.empty()) return status;
  error_line(problem);
  return status == 0 ? 1 : status;
}
