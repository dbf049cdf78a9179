// zelvar02-cluster-mpi: the clustering run of zelvar02-cluster over MPI processes, with its
// options and its output. Each process reads its own part of the CSV file (blocks of 65,536 rows
// by row number); the run's stages run over the blocks (cluster_mpi/distributed_run.h), so the
// result is the same bits for any number of processes. Process 0 prints the report and writes
// the files, through zelvar02-cluster's own writers.
//
//   mpirun -n 4 zelvar02-cluster-mpi data.csv -G 1:9 --json fit.json
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cluster/arguments.h"
#include "cluster/output_file.h"
#include "cluster/plot.h"
#include "cluster/report.h"
#include "cluster/table.h"
#include "cluster_mpi/csv_blocks.h"
#include "cluster_mpi/distributed_run.h"
#include "distributed/me_fit.h"
#include "distributed/mpi_communicator.h"
#include "run/run.h"

#ifndef ZELVAR_VERSION
// Reached when the build passes no version; --version then prints the program's name followed by
// "unknown".
#define ZELVAR_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "zelvar02-cluster-mpi";

using zelvar::cluster::kDecimalHelp;
using zelvar::cluster::kSepHelp;
using zelvar::cluster::parse_decimal;
using zelvar::cluster::parse_groups;
using zelvar::cluster::parse_models;
using zelvar::cluster::parse_separator;
using zelvar::cluster::split;
using zelvar::cluster::UsageError;

void error_line(const std::string& message) { zelvar::cluster::error_line(kProgram, message); }

// The prior of --prior and its options, as zelvar02-cluster reads them (a scale file of p rows
// of p numbers separated by commas); a scale file that cannot be read is a bad option here.
zelvar::run::PriorOptions prior_options(std::optional<double> shrinkage,
                                        std::optional<double> degrees_of_freedom,
                                        const std::string& scale_path, zelvar::run::Index p) {
  // main has no handler for the table reader's InputError around this call. Turned into a
  // UsageError, a bad scale file ends like other bad options: one line from process 0 and exit
  // status 2 on the processes that throw.
  try {
    return zelvar::cluster::prior_options(shrinkage, degrees_of_freedom, scale_path, ',', p);
  } catch (const zelvar::cluster::InputError& e) {
    throw UsageError(e.what());
  }
}

// The parser fills this struct as typed. Members ending in _text stay raw until settle_options
// checks them and moves their meaning into options and format, while switches such as --scale and
// numbers such as --tol are bound straight to options.
struct Settings {
  std::string path, groups_text = "1:9", models_text, hc_text, criterion_text = "bic";
  std::string output_path, json_path, plot_bic_path;
  zelvar::run::Options options;
  // Takes its default from options, so it must be declared after it: members are initialised in
  // declaration order. settle_options checks the value and copies it back.
  long long hc_sample = options.hc_sample;
  bool one_start = false, timings = false, quiet = false;
  bool prior = false;
  std::optional<double> prior_shrinkage, prior_dof;
  std::string prior_scale;
  std::string sep_text = "auto", decimal_text = "auto";
  zelvar::cluster_mpi::Format format;
  // Options of zelvar02-cluster that this program refuses (see add_refused).
  bool plot_pairs = false;
  // Optional, so that giving the option at all is noticed: --threads 0 is refused just as
  // --threads 8 is. The strings below count as given when they are not empty.
  std::optional<int> threads;
  std::string plot_path, plot_columns, header, columns, id, na;
};

// Options are bound to the members of s by reference, so s must outlive the parse.
// capture_default_str reads the member at the time of the call, which is how the initial values in
// Settings become the defaults shown by --help.
void add_options(CLI::App& app, Settings& s) {
  app.add_option("file", s.path,
                 "CSV file: a header line naming the columns, then one row of numbers per line "
                 "(every process must see it at this path)")
      ->required();
  app.add_option("--sep", s.sep_text, kSepHelp)->capture_default_str();
  app.add_option("--decimal", s.decimal_text, kDecimalHelp)->capture_default_str();
  app.add_option("-G,--groups", s.groups_text,
                 "numbers of components: a range 1:9, a list 1,2,5, or both, 2:4,7")
      ->capture_default_str();
  // No default is captured because the text starts empty, and an empty text leaves options.models
  // as the run layer set it. --hc works the same way.
  app.add_option("-m,--models", s.models_text,
                 "covariance models, comma-separated (default: EII VII EEI VEI EVI VVI EEE EEV "
                 "VEV VVV; E V for one variable)");
  app.add_option("--hc", s.hc_text,
                 "hierarchical start: EII, VII, EEE or VVV (default VVV; V for one variable)");
  app.add_flag("--scale", s.options.scale, "centre and scale every column to unit variance first");
  app.add_flag("--noise", s.options.noise,
               "add a uniform noise component (density 1 / data hypervolume); every row starts "
               "with --noise-start of its membership in it");
  app.add_option("--noise-start", s.options.noise_start, "initial noise membership")
      ->capture_default_str();
  app.add_option("--hc-sample", s.hc_sample,
                 "above this many rows the starts come from a random sample of this size, and "
                 "every fit is finished on all rows")
      ->capture_default_str();
  // The validator is given the raw text, before its conversion to a number, so a minus sign
  // anywhere is caught: --seed=-1 is refused here and cannot turn into some other seed.
  app.add_option("--seed", s.options.seed, "seed of that sample and of k-means")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& text) {
            // For CLI11 an empty string means the value is accepted; other text is the error
            // message.
            return text.find('-') == std::string::npos ? std::string()
                                                       : "give 0 or more (got " + text + ")";
          },
          "", "non-negative"));
  app.add_flag("--one-start", s.one_start,
               "start every fit from the hierarchy's cut only (by default also from Ward's cut "
               "and a k-means partition, keeping the fit with the largest log-likelihood)");
  app.add_option("--criterion", s.criterion_text,
                 "what chooses the best fit: bic, or icl (BIC + 2 sum of log max membership)")
      ->capture_default_str();
  app.add_flag("--keep-constant", s.options.keep_constant,
               "fit constant columns too (by default they are left out, with a warning)");
  app.add_flag("--prior", s.prior,
               "fit under a conjugate prior (maximum a posteriori): means shrunk towards the "
               "data's mean, covariances towards the data's covariance / G^(2/p)");
  app.add_option("--prior-shrinkage", s.prior_shrinkage,
                 "the prior's shrinkage kappa of the means (default 0.01; implies --prior)");
  app.add_option("--prior-dof", s.prior_dof,
                 "the prior's degrees of freedom nu (default p + 2; implies --prior)");
  app.add_option("--prior-scale", s.prior_scale,
                 "the prior's scale matrix: a CSV file of p rows of p numbers, or 'auto' for "
                 "the data's covariance / G^(2/p) (implies --prior)");
  app.add_option("--max-iter", s.options.max_iter, "iteration limit of every fit")
      ->capture_default_str();
  app.add_option("--tol", s.options.tol, "tolerance on the relative change of the log-likelihood")
      ->capture_default_str();
  app.add_option("-o,--output", s.output_path,
                 "write each row's classification, uncertainty and memberships as CSV");
  app.add_option("--json", s.json_path, "write the whole result as JSON");
  app.add_flag("--timings", s.timings,
               "put each fit's seconds in the JSON (without, two runs give identical files)");
  app.add_option("--plot-bic", s.plot_bic_path,
                 "draw BIC (ICL under --criterion icl) against G per model (.svg or .png)");
  app.add_flag("-q,--quiet", s.quiet, "no progress line (this program shows none)");
  app.set_version_flag("--version", std::string(kProgram) + " " + ZELVAR_VERSION);
}

// zelvar02-cluster's options that make no sense here, or are not there yet: each is taken by
// the parser, so that giving it stops the run with one line saying why.
void add_refused(CLI::App& app, Settings& s) {
  app.add_option("--threads", s.threads, "refused: every process runs one thread");
  app.add_option("--plot", s.plot_path, "refused: the data are on no one process");
  app.add_option("--plot-columns", s.plot_columns, "refused, as --plot");
  app.add_flag("--plot-pairs", s.plot_pairs, "refused, as --plot");
  // Each pair holds the address of a member, so although the loop copies the pair, the option is
  // still bound to the string inside s and refuse_what_does_not_apply can see it.
  for (auto [name, target] : {std::pair{"--header", &s.header}, std::pair{"--columns", &s.columns},
                              std::pair{"--id", &s.id}, std::pair{"--na", &s.na}})
    app.add_option(name, *target, "refused: the file is a header line and columns of numbers");
}

// Runs after the parse and throws on the first refused option. Values that ask for what this
// program does anyway pass, so a command line with --header yes or --na error still works.
void refuse_what_does_not_apply(const Settings& s) {
  if (s.threads)
    throw UsageError(
        "--threads: every process runs one thread; start more processes instead (mpirun -n)");
  if (!s.plot_path.empty() || !s.plot_columns.empty() || s.plot_pairs)
    throw UsageError(
        "--plot: the rows are spread over the processes; plot the -o output with the data");
  if (!s.header.empty() && s.header != "yes")
    throw UsageError("--header: this program reads files with a header line only");
  if (!s.columns.empty())
    throw UsageError("--columns: this program fits every column; cut the file first");
  if (!s.id.empty()) throw UsageError("--id: this program reads columns of numbers only");
  if (!s.na.empty() && s.na != "error")
    throw UsageError("--na: this program stops at a missing value (--na error) only");
}

// Takes no communicator: each process judges its own copy of the command line and throws
// UsageError by itself. It runs before the data are read, so a bad option costs no reading or
// fitting.
void settle_options(Settings& s) {
  refuse_what_does_not_apply(s);
  s.format.separator = parse_separator(s.sep_text);
  s.format.decimal = parse_decimal(s.decimal_text);
  // A mark of 0 is exempt, so two unset values do not count as a clash; a comma for both is
  // refused.
  if (s.format.decimal != 0 && s.format.decimal == s.format.separator)
    throw UsageError("--decimal: the decimal mark cannot be the separator");
  s.options.groups = parse_groups(s.groups_text);
  if (!s.models_text.empty()) s.options.models = parse_models(s.models_text);
  // An unknown name comes back as an empty optional, which must be refused here, since an empty
  // hierarchy would otherwise look the same as --hc not given.
  if (!s.hc_text.empty()) {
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
  if (s.options.max_iter < 1) throw UsageError("--max-iter: give 1 or more");
  // The upper end needs isfinite, as infinity would pass the comparison alone. Zero is allowed.
  if (!(std::isfinite(s.options.tol) && s.options.tol >= 0.0))
    throw UsageError("--tol: give a finite number, 0 or more");
  // Written as a negated range so that NaN is refused too: its comparisons are false, and the
  // negation turns that into an error. Both ends are excluded, so 0 and 1 are refused.
  if (!(s.options.noise_start > 0.0 && s.options.noise_start < 1.0))
    throw UsageError("--noise-start: give a number strictly between 0 and 1");
  // Checked now because the plot is drawn last; a wrong ending would otherwise show only after all
  // the fits.
  if (!s.plot_bic_path.empty() && !zelvar::cluster::plot_extension_known(s.plot_bic_path))
    throw UsageError("'" + s.plot_bic_path + "': a plot file must end in .svg or .png");
  s.options.threads = 1;
  // The input path is passed along with the three outputs so that a clash between them is found
  // before anything is written. An empty answer means there is none.
  const std::string conflict = zelvar::cluster::output_conflict(
      s.path, {{"-o", s.output_path}, {"--json", s.json_path}, {"--plot-bic", s.plot_bic_path}});
  if (!conflict.empty()) throw UsageError(conflict);
}

// The report, then the files, each written whole or not at all; process 0 only.
int write_outputs(const Settings& s, const zelvar::run::Result& result) {
  // The number of observations is the only field set; the rest of Rows keeps its defaults, and the
  // same object goes to the report and both writers.
  zelvar::cluster::Rows rows;
  rows.data_rows = result.observations;
  zelvar::cluster::print_report(stdout, result, s.path, rows);
  // Flushed before the warnings go to standard error, so that they come after the report when both
  // streams end on one terminal.
  zelvar::cluster::flush_standard_output();
  for (const std::string& warning : result.warnings)
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  // Without a best fit there are no memberships to write, so this returns before any output file
  // is opened. The report and the warnings are out by then.
  if (!result.best) {
    error_line(s.path + ": no fit succeeded");
    return 1;
  }
  // One failed file does not stop the others: if -o cannot be written but --json can, the JSON is
  // still there and the status is 1.
  int status = 0;
  // The comma operator puts the message and the status under the one condition. The message takes
  // its reason from errno, so the writer must leave it set when it returns false.
  if (!s.output_path.empty() &&
      !zelvar::cluster::write_memberships_csv(s.output_path, result, rows))
    error_line(s.output_path + ": cannot write: " + std::strerror(errno)), status = 1;
  if (!s.json_path.empty() &&
      !zelvar::cluster::write_json(s.json_path, result, s.path, rows, s.timings))
    error_line(s.json_path + ": cannot write: " + std::strerror(errno)), status = 1;
  if (!s.plot_bic_path.empty()) {
    const std::string problem = zelvar::cluster::plot_bic(s.plot_bic_path, result);
    if (!problem.empty()) error_line(problem), status = 1;
  }
  // Asked last, so that a report that could not be written in full gives status 1 even when every
  // file succeeded.
  const std::string problem = zelvar::cluster::standard_output_problem();
  if (!problem.empty()) error_line(problem), status = 1;
  return status;
}

}  // namespace

// Exit statuses: 0 for success, help and version; 1 for data that cannot be read or fitted, or
// output that cannot be written; 2 for bad options. The communicator comes first: it is given argc
// and argv by address before CLI11 reads them, and as the first local it is destroyed after the
// table and the result.
int main(int argc, char** argv) {
  zelvar::distributed::MpiCommunicator mpi(&argc, &argv);
  const bool root = mpi.rank() == 0;
  CLI::App app{
      "Model-based clustering with Gaussian mixtures over MPI processes: the run of "
      "zelvar02-cluster (every covariance model and number of components G fitted from a "
      "hierarchical, Ward's and a k-means start, the best by BIC or ICL among the fits that "
      "are not degenerate), with the same result for any number of processes.",
      kProgram};
  Settings s;
  add_options(app, s);
  add_refused(app, s);
  try {
    // Every process parses. CLI11 derives the help and version requests from ParseError, so their
    // handlers must stand before the general one, or --help would end as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root ? app.exit(e) : 0;
  } catch (const CLI::CallForVersion& e) {
    return root ? app.exit(e) : 0;
  } catch (const CLI::ParseError& e) {
    if (root) error_line(std::string(e.what()) + " (see --help)");
    return 2;
  }
  try {
    settle_options(s);
  } catch (const UsageError& e) {
    if (root) error_line(e.what());
    return 2;
  }

  zelvar::cluster_mpi::Table table;
  try {
    table = zelvar::cluster_mpi::read_csv_blocks(mpi, s.path, s.format,
                                                 zelvar::distributed::kBlockRows);
  } catch (const zelvar::cluster_mpi::InputError& e) {
    // A shared error is known to every process, so process 0 speaks for all. Otherwise each
    // process that has a text prints it, and those with an empty one end silently. All of them
    // return 1.
    if (e.shared ? root : std::string(e.what()).size() > 0) error_line(e.what());
    return 1;
  }
  zelvar::run::Result result;
  try {
    // Any one of the four options turns the prior on: --prior-dof 7 alone is enough. This waits
    // until the file is read because the prior needs the number of columns, which is the number of
    // names in the header.
    if (s.prior || s.prior_shrinkage || s.prior_dof || !s.prior_scale.empty())
      s.options.prior = prior_options(s.prior_shrinkage, s.prior_dof, s.prior_scale,
                                      static_cast<zelvar::run::Index>(table.names.size()));
    // The shard is moved to spare a second copy of this process's rows. table.names is a separate
    // member and stays valid, but table.shard must not be used afterwards.
    result = zelvar::cluster_mpi::cluster(mpi, std::move(table.shard), table.names, s.options);
  } catch (const UsageError& e) {
    if (root) error_line(e.what());
    return 2;
  } catch (const zelvar::run::Error& e) {
    // The run throws the same message on every rank, so one process prints it and all return 1.
    if (root) error_line(s.path + ": " + e.what());
    return 1;
  }
  // The per-row fields exist on rank 0 alone, so the other processes have nothing to write and
  // return 0.
  return root ? write_outputs(s, result) : 0;
}
