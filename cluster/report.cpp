// Text, CSV and JSON output of a clustering run.
#include "cluster/report.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cluster/output_file.h"

namespace zelvar::cluster {

namespace {

using run::Fit;
using run::FitStatus;
using run::Index;
using run::Result;

// Short words that fit the table's 12-character columns. A status without a case of its own gives
// an empty string; print_report calls this only for fits that are not usable.
const char* short_status(FitStatus status) {
  switch (status) {
    case FitStatus::Singular:
      return "singular";
    case FitStatus::Degenerate:
      return "degenerate";
    case FitStatus::DecompositionFailed:
      return "svd-failed";
    case FitStatus::NotFinite:
      return "not-finite";
    case FitStatus::TooFewObservations:
      return "too-few";
    default:
      return "";
  }
}

// Names of the starts a fit can be finished from (run::Fit::start).
constexpr const char* kStartNames[] = {"hierarchy", "ward", "kmeans"};

// Shortest text that reads back as the same double (JSON and CSV): std::to_chars without a
// precision gives the shortest round-trip digits, and is several times faster than "%.17g",
// which matters for the n K memberships of a large run.
void append_number(std::string& out, double value) {
  // JSON has no notation for NaN or infinity, so those become null. The CSV goes through the same
  // function and shows the same word.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // to_chars writes no terminating zero, so the end pointer sets the length of the append. A
  // double needs at most 24 characters in this form, so the buffer cannot be too short; 0.1 comes
  // out as "0.1".
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

std::string number(double value) {
  std::string text;
  append_number(text, value);
  return text;
}

void append_integer(std::string& out, long long value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

// Text for a file, collected in a buffer and written in blocks of about 64 KiB: a stdio call
// per number costs more than its digits on a large run.
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* out) : out_(out) { text_.reserve(kBlock + 256); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // The remaining text is written on destruction, so the writer must go out of scope before
  // anything else is printed to the same stream or the stream is checked; otherwise the output
  // would be out of order or incomplete.
  ~BlockWriter() { flush(); }
  std::string& text() { return text_; }
  /// Writes the buffer once it holds a block.
  void maybe_flush() {
    // Callers ask after each number or row, so the buffer can pass the block size by the length of
    // one such piece. The extra 256 bytes reserved in the constructor usually hold that without a
    // new allocation.
    if (text_.size() >= kBlock) flush();
  }
  void flush() {
    // The count that fwrite returns is not looked at here. A failure sets the stream's error flag,
    // which stays set, and the writers read it with ferror at the end.
    std::fwrite(text_.data(), 1, text_.size(), out_);
    text_.clear();
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  // Borrowed, not owned: the stream must stay open until the writer is destroyed, because the
  // destructor still writes to it.
  std::FILE* out_;
  std::string text_;
};

// Joins the texts that show returns with commas; an empty vector gives "[]". The whole array is
// built in memory, so it serves the short lists, while write_array handles those with an entry per
// observation.
template <class T, class Show>
std::string json_array(const std::vector<T>& values, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += show(values[i]);
  }
  return out + "]";
}

std::string json_numbers(const std::vector<double>& values) { return json_array(values, number); }

// Long per-observation arrays go to the file block by block, never through one string.
template <class T, class Append>
void write_array(std::FILE* out, const std::vector<T>& values, Append append) {
  // The writer lives as long as this function, so its destructor has sent the closing bracket to
  // the stream by the time the caller prints the next key.
  BlockWriter writer(out);
  // The reference stays valid across flushes, because flush clears the string and does not replace
  // it.
  std::string& text = writer.text();
  text += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    append(text, values[i]);
    writer.maybe_flush();
  }
  text += ']';
}

}  // namespace

// The agglomeration that ran: with one variable the hierarchy's kind is only equal or unequal
// variances, and the one-variable merges (E or V) run whatever multivariate name was asked.
const char* hierarchy_ran(const Result& result) {
  if (result.variables != 1) return run::hierarchy_name(result.hierarchy);
  const bool unequal =
      result.hierarchy == run::Hierarchy::VII || result.hierarchy == run::Hierarchy::VVV;
  return unequal ? "V" : "E";
}

std::string json_string(const std::string& raw) {
  const std::string text = to_utf8(raw);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string csv_text(const std::string& text) {
  const bool quote = text.find_first_of(",;\t\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Rows rows_of(const Table& table) {
  Rows rows;
  rows.data_rows = table.data_rows;
  rows.omitted = table.omitted;
  if (table.id_name) {
    rows.ids = &table.ids;
    rows.id_name = table.id_name;
  }
  return rows;
}

// The degenerate fits that have a criterion, one line per model; their reasons are in the
// JSON.
static void print_degenerate(std::FILE* out, const Result& result) {
  const std::size_t columns = result.groups.size();
  bool heading = false;
  for (std::size_t a = 0; a < result.models.size(); ++a) {
    std::string list;
    for (std::size_t g = 0; g < columns; ++g) {
      const Fit& fit = result.fits[a * columns + g];
      if (fit.degenerate && run::usable(fit.status))
        list += (list.empty() ? "" : ",") + std::to_string(fit.groups);
    }
    if (list.empty()) continue;
    if (!heading)
      std::fprintf(out, "\ndegenerate (never chosen while a fit that is not exists):\n");
    heading = true;
    std::fprintf(out, "  %s G=%s\n", run::model_name(result.models[a]), list.c_str());
  }
}

namespace {

// What was clustered and how: the data, the rows left out, the start, the noise and the prior.
void print_setup(std::FILE* out, const Result& result, const std::string& source,
                 const Rows& rows) {
  std::fprintf(out, "%lld observations of %lld variable%s (",
               static_cast<long long>(result.observations),
               static_cast<long long>(result.variables), result.variables == 1 ? "" : "s");
  for (std::size_t j = 0; j < result.names.size(); ++j)
    std::fprintf(out, "%s%s", j ? ", " : "", result.names[j].c_str());
  std::fprintf(out, ") from %s%s\n", source.c_str(), result.centre.empty() ? "" : ", scaled");
  if (!rows.omitted.empty()) {
    // The first few numbers, as the output rows and the JSON count them (data rows: the
    // header not counted, unlike the reader's messages, which count the file's rows).
    std::string list;
    for (std::size_t r = 0; r < rows.omitted.size() && r < 10; ++r)
      list += (r ? ", " : "") + std::to_string(rows.omitted[r] + 1);
    if (rows.omitted.size() > 10) list += ", ...";
    std::fprintf(out,
                 "%zu of %lld data rows left out for an empty, missing or non-numeric cell "
                 "(data rows %s)\n",
                 rows.omitted.size(), static_cast<long long>(rows.data_rows), list.c_str());
  }
  std::fprintf(out, "start: %s agglomeration on ", hierarchy_ran(result));
  if (result.subset.empty())
    std::fprintf(out, "all observations\n");
  else
    std::fprintf(out, "a random sample of %lld observations, fits finished on all\n",
                 static_cast<long long>(result.hierarchy_observations));
  if (result.noise_density > 0.0)
    std::fprintf(out, "noise component: density %.6g (1 / data hypervolume)\n",
                 result.noise_density);
  if (result.prior)
    std::fprintf(out,
                 "prior: conjugate, shrinkage %.6g, degrees of freedom %.6g, scale %s (BIC from "
                 "the log-likelihood at the MAP estimate)\n",
                 result.prior->shrinkage, result.prior->degrees_of_freedom,
                 result.prior->scale_from_data ? "the data's covariance / G^(2/p)" : "as given");
}

// The criterion of every model (rows) and G (columns), with the marks of the best, the fits
// at the iteration limit and the degenerate ones; a short status where there is none.
void print_criterion_table(std::FILE* out, const Result& result) {
  const bool icl = result.criterion == run::Criterion::ICL;
  std::fprintf(out, "\n%s (higher is better; * best, ! iteration limit, ~ degenerate)\n",
               icl ? "ICL = BIC + 2 sum_i log max_k z_ik" : "BIC = 2 loglik - npar log n");
  std::fprintf(out, "%-5s", "model");
  for (int G : result.groups) {
    char head[16];
    std::snprintf(head, sizeof head, "G=%d", G);
    std::fprintf(out, " %12s", head);
  }
  std::fprintf(out, "\n");
  const std::size_t columns = result.groups.size();
  for (std::size_t a = 0; a < result.models.size(); ++a) {
    std::fprintf(out, "%-5s", run::model_name(result.models[a]));
    for (std::size_t g = 0; g < columns; ++g) {
      const std::size_t index = a * columns + g;
      const Fit& fit = result.fits[index];
      char cell[32];
      if (run::usable(fit.status))
        // The best may be degenerate too (when every fit is): then both marks.
        std::snprintf(cell, sizeof cell, "%.2f%s%s", icl ? fit.icl : fit.bic,
                      result.best && *result.best == index ? "*" : "",
                      fit.degenerate                            ? "~"
                      : result.best && *result.best == index    ? ""
                      : fit.status == FitStatus::IterationLimit ? "!"
                                                                : " ");
      else
        std::snprintf(cell, sizeof cell, "%s ", short_status(fit.status));
      std::fprintf(out, " %12s", cell);
    }
    std::fprintf(out, "\n");
  }
}

// Reasons of the fits without a BIC, one line per model and reason.
void print_unfitted(std::FILE* out, const Result& result) {
  const std::size_t columns = result.groups.size();
  bool heading = false;
  for (std::size_t a = 0; a < result.models.size(); ++a) {
    std::map<std::string, std::string> by_reason;
    std::vector<std::string> order;
    for (std::size_t g = 0; g < columns; ++g) {
      const Fit& fit = result.fits[a * columns + g];
      if (fit.status == FitStatus::Converged) continue;
      if (!by_reason.count(fit.reason)) order.push_back(fit.reason);
      std::string& list = by_reason[fit.reason];
      list += (list.empty() ? "" : ",") + std::to_string(fit.groups);
    }
    for (const std::string& reason : order) {
      if (!heading) std::fprintf(out, "\nnot converged or not fitted:\n");
      heading = true;
      std::fprintf(out, "  %s G=%s: %s\n", run::model_name(result.models[a]),
                   by_reason[reason].c_str(), reason.c_str());
    }
  }
}

// The chosen fit: its figures, each component's proportion, size and mean, its covariances.
void print_best(std::FILE* out, const Result& result, const Fit* best) {
  const Index G = best->groups, p = result.variables;
  const bool noise = result.noise_density > 0.0;
  std::fprintf(
      out,
      "\nbest: %s with G = %d by %s (BIC %.4f, ICL %.4f, log-likelihood %.4f, %lld parameters, "
      "%d iterations, from the %s start)\n",
      run::model_name(best->model), best->groups, run::criterion_name(result.criterion), best->bic,
      best->icl, best->log_likelihood, static_cast<long long>(best->parameters), best->iterations,
      kStartNames[best->start]);
  std::fprintf(out, "\n%9s %10s %8s", "component", "proportion", "size");
  for (const std::string& name : result.names) std::fprintf(out, " %14s", ("mean " + name).c_str());
  std::fprintf(out, "\n");
  const run::Estimate& e = best->estimate;
  for (Index k = 0; k < G; ++k) {
    std::fprintf(out, "%9lld %10.4f %8lld", static_cast<long long>(k + 1), e.proportions[k],
                 static_cast<long long>(result.sizes[k]));
    for (Index j = 0; j < p; ++j) std::fprintf(out, " %14.6g", e.means[j + k * p]);
    std::fprintf(out, "\n");
  }
  if (noise)
    std::fprintf(out, "%9s %10.4f %8lld\n", "noise", e.proportions[G],
                 static_cast<long long>(result.sizes[G]));
  std::fprintf(out, "\ncovariance matrices:\n");
  for (Index k = 0; k < G; ++k) {
    std::fprintf(out, "  component %lld\n", static_cast<long long>(k + 1));
    for (Index i = 0; i < p; ++i) {
      std::fprintf(out, "    %-12.12s", result.names[i].c_str());
      for (Index j = 0; j < p; ++j)
        std::fprintf(out, " %14.6g", e.covariances[i + j * p + k * p * p]);
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "\nmean uncertainty: %.4f\n", result.mean_uncertainty);
}

}  // namespace

void print_report(std::FILE* out, const Result& result, const std::string& source,
                  const Rows& rows) {
  print_setup(out, result, source, rows);
  print_criterion_table(out, result);
  print_unfitted(out, result);
  print_degenerate(out, result);
  const Fit* best = result.best_fit();
  if (best == nullptr) {
    std::fprintf(out, "\nno fit succeeded\n");
    return;
  }
  print_best(out, result, best);
}

bool write_memberships_csv(const std::string& path, const Result& result, const Rows& rows) {
  OutputFile file(path);
  if (!file) return false;
  const Fit* best = result.best_fit();
  const Index n = result.observations, G = best ? best->groups : 0;
  const Index K = result.memberships.size() / static_cast<std::size_t>(n);
  std::fprintf(file.get(), "row%s,classification,uncertainty", rows.ids ? ",id" : "");
  for (Index k = 0; k < K; ++k)
    if (k < G)
      std::fprintf(file.get(), ",z%lld", static_cast<long long>(k + 1));
    else
      std::fprintf(file.get(), ",noise");
  std::fprintf(file.get(), "\n");
  {
    BlockWriter writer(file.get());
    std::string& line = writer.text();
    // Data row r is observation i unless it was left out; omitted rows are increasing.
    const Index data_rows = std::max<Index>(rows.data_rows, n);
    std::size_t next_omitted = 0;
    for (Index r = 0, i = 0; r < data_rows; ++r) {
      append_integer(line, r + 1);
      if (rows.ids) {
        line += ',';
        line += csv_text((*rows.ids)[std::size_t(r)]);
      }
      if (next_omitted < rows.omitted.size() && rows.omitted[next_omitted] == r) {
        ++next_omitted;
        for (Index k = 0; k < K + 2; ++k) line += ",NA";
      } else {
        line += ',';
        append_integer(line, result.classification[i]);
        line += ',';
        append_number(line, result.uncertainty[i]);
        for (Index k = 0; k < K; ++k) {
          line += ',';
          append_number(line, result.memberships[i + k * n]);
        }
        ++i;
      }
      line += '\n';
      writer.maybe_flush();
    }
  }
  return file.commit();
}

namespace {

// A p by q column-major matrix as a list of its p rows.
std::string json_rows(const double* a, Index p, Index q) {
  std::string out = "[";
  for (Index i = 0; i < p; ++i) {
    if (i) out += ",";
    out += "[";
    for (Index j = 0; j < q; ++j) {
      if (j) out += ",";
      append_number(out, a[i + j * p]);
    }
    out += "]";
  }
  return out + "]";
}

// G blocks of `size` values each (columns of a p by G matrix, or p by p slices), each shown.
template <class Show>
std::string json_blocks(const std::vector<double>& values, std::size_t size, Show show) {
  std::string out = "[";
  for (std::size_t at = 0; at + size <= values.size() && size > 0; at += size) {
    if (at) out += ",";
    out += show(values.data() + at);
  }
  return out + "]";
}

std::string json_list(const double* a, Index p) {
  std::string out = "[";
  for (Index j = 0; j < p; ++j) {
    if (j) out += ",";
    append_number(out, a[j]);
  }
  return out + "]";
}

// The model's own parameters in the layouts of the E-step: enough to apply the fit to new data
// exactly as the run did. Shapes per component (VVI, EVI) and every orientation and VVV factor
// as G entries; a shared shape as one list, EEE's factor as one matrix; p by p matrices as lists
// of rows.
std::string json_estimate(const run::Estimate& e) {
  const Index p = e.variables;
  const auto matrix = [p](const double* a) { return json_rows(a, p, p); };
  const auto list = [p](const double* a) { return json_list(a, p); };
  std::string out = "{";
  const auto member = [&](const char* name, const std::string& value) {
    if (out.size() > 1) out += ", ";
    out += std::string("\"") + name + "\": " + value;
  };
  if (!e.sigsq.empty()) member("sigsq", json_numbers(e.sigsq));
  if (!e.scale.empty()) member("scale", json_numbers(e.scale));
  if (!e.shape.empty())
    member("shape", e.model == run::Model::VVI || e.model == run::Model::EVI
                        ? json_blocks(e.shape, std::size_t(p), list)
                        : json_numbers(e.shape));
  if (!e.orientation.empty())
    member("orientation", json_blocks(e.orientation, std::size_t(p * p), matrix));
  if (!e.factor.empty())
    member("factor", e.model == run::Model::EEE
                         ? matrix(e.factor.data())
                         : json_blocks(e.factor, std::size_t(p * p), matrix));
  return out + "}";
}

// The data and the run's settings, up to and including the groups tried.
void write_json_setup(std::FILE* out, const Result& result, const std::string& source,
                      const Rows& rows) {
  const Index n = result.observations, p = result.variables;
  std::fprintf(out, "{\n  \"source\": %s,\n", json_string(source).c_str());
  std::fprintf(out, "  \"observations\": %lld,\n  \"variables\": %lld,\n",
               static_cast<long long>(n), static_cast<long long>(p));
  std::fprintf(out, "  \"names\": %s,\n", json_array(result.names, json_string).c_str());
  std::fprintf(
      out, "  \"data_rows\": %lld,\n  \"omitted\": %s,\n",
      static_cast<long long>(std::max<Index>(rows.data_rows, n)),
      json_array(rows.omitted, [](std::int64_t r) { return std::to_string(r + 1); }).c_str());
  std::fprintf(out, "  \"scaled\": %s,\n", result.centre.empty() ? "false" : "true");
  if (!result.centre.empty())
    std::fprintf(out, "  \"centre\": %s,\n  \"spread\": %s,\n", json_numbers(result.centre).c_str(),
                 json_numbers(result.spread).c_str());
  std::fprintf(out, "  \"hierarchy\": %s,\n  \"hierarchy_observations\": %lld,\n",
               json_string(hierarchy_ran(result)).c_str(),
               static_cast<long long>(result.hierarchy_observations));
  std::fprintf(out, "  \"noise_density\": %s,\n", number(result.noise_density).c_str());
  if (result.prior) {
    const run::PriorUsed& prior = *result.prior;
    std::fprintf(out,
                 "  \"prior\": {\"mean\": %s, \"shrinkage\": %s, \"degrees_of_freedom\": %s, "
                 "\"scale\": %s, \"scale_divided_by_G\": %s},\n",
                 json_numbers(prior.mean).c_str(), number(prior.shrinkage).c_str(),
                 number(prior.degrees_of_freedom).c_str(),
                 json_rows(prior.scale.data(), result.variables, result.variables).c_str(),
                 prior.scale_from_data ? "true" : "false");
  } else {
    std::fprintf(out, "  \"prior\": null,\n");
  }
  std::fprintf(out, "  \"models\": %s,\n", json_array(result.models, [](run::Model m) {
                                             return json_string(run::model_name(m));
                                           }).c_str());
  std::fprintf(out, "  \"groups\": %s,\n",
               json_array(result.groups, [](int g) { return std::to_string(g); }).c_str());
}

// One fit on one line, its scalars first, without the separator that follows it.
void write_json_fit(std::FILE* out, const Result& result, const Fit& fit, bool timings) {
  const Index p = result.variables;
  std::fprintf(out, "{\"model\": %s, \"G\": %d, \"status\": %s, \"reason\": %s",
               json_string(run::model_name(fit.model)).c_str(), fit.groups,
               json_string(run::status_name(fit.status)).c_str(), json_string(fit.reason).c_str());
  std::fprintf(out,
               ", \"parameters\": %lld, \"iterations\": %d, \"sample_iterations\": %d, "
               "\"start\": \"%s\"",
               static_cast<long long>(fit.parameters), fit.iterations, fit.sample_iterations,
               kStartNames[fit.start]);
  if (timings) std::fprintf(out, ", \"seconds\": %s", number(fit.seconds).c_str());
  if (run::usable(fit.status)) {
    const run::Estimate& e = fit.estimate;
    const auto matrix = [p](const double* a) { return json_rows(a, p, p); };
    const auto list = [p](const double* a) { return json_list(a, p); };
    std::fprintf(out, ", \"loglik\": %s, \"bic\": %s, \"icl\": %s",
                 number(fit.log_likelihood).c_str(), number(fit.bic).c_str(),
                 number(fit.icl).c_str());
    if (result.prior)
      std::fprintf(out, ", \"log_posterior\": %s", number(fit.log_posterior).c_str());
    std::fprintf(out, ", \"proportions\": %s, \"means\": %s, \"covariances\": %s",
                 json_numbers(e.proportions).c_str(),
                 json_blocks(e.means, std::size_t(p), list).c_str(),
                 json_blocks(e.covariances, std::size_t(p * p), matrix).c_str());
    std::fprintf(out, ", \"estimate\": %s", json_estimate(e).c_str());
  } else {
    std::fprintf(out, ", \"loglik\": null, \"bic\": null, \"icl\": null");
  }
  std::fprintf(out, ", \"degenerate\": %s, \"degenerate_reason\": %s",
               fit.degenerate ? "true" : "false", json_string(fit.degenerate_reason).c_str());
  std::fprintf(out, "}");
}

// The identifiers of the observations (the rows kept), in their order.
void write_json_ids(std::FILE* out, const Rows& rows) {
  std::fprintf(out, "  \"id_name\": %s,\n  \"ids\": ", json_string(*rows.id_name).c_str());
  BlockWriter writer(out);
  std::string& text = writer.text();
  text += '[';
  std::size_t next_omitted = 0, written = 0;
  for (std::size_t r = 0; r < rows.ids->size(); ++r) {
    if (next_omitted < rows.omitted.size() && rows.omitted[next_omitted] == Index(r)) {
      ++next_omitted;
      continue;
    }
    if (written++) text += ',';
    text += json_string((*rows.ids)[r]);
    writer.maybe_flush();
  }
  text += "],\n";
}

// n lists of K: row i holds observation i's memberships.
void write_json_memberships(std::FILE* out, const Result& result) {
  const Index n = result.observations;
  const Index K = n > 0 ? Index(result.memberships.size()) / n : 0;
  BlockWriter writer(out);
  std::string& text = writer.text();
  text += '[';
  for (Index i = 0; i < n; ++i) {
    text += i ? ",[" : "[";
    for (Index k = 0; k < K; ++k) {
      if (k) text += ',';
      append_number(text, result.memberships[std::size_t(i + k * n)]);
    }
    text += ']';
    writer.maybe_flush();
  }
  text += ']';
}

}  // namespace

bool write_json(const std::string& path, const Result& result, const std::string& source,
                const Rows& rows, bool timings) {
  OutputFile file(path);
  if (!file) return false;
  std::FILE* out = file.get();
  write_json_setup(out, result, source, rows);
  std::fprintf(out, "  \"fits\": [\n");
  for (std::size_t t = 0; t < result.fits.size(); ++t) {
    std::fprintf(out, "    ");
    write_json_fit(out, result, result.fits[t], timings);
    std::fprintf(out, "%s\n", t + 1 < result.fits.size() ? "," : "");
  }
  std::fprintf(out, "  ],\n");
  const Fit* best = result.best_fit();
  if (best) {
    std::fprintf(out,
                 "  \"best\": {\"model\": %s, \"G\": %d, \"index\": %zu, \"criterion\": %s},\n",
                 json_string(run::model_name(best->model)).c_str(), best->groups, *result.best,
                 json_string(run::criterion_name(result.criterion)).c_str());
  } else {
    std::fprintf(out, "  \"best\": null,\n");
  }
  if (rows.ids) write_json_ids(out, rows);
  std::fprintf(out, "  \"classification\": ");
  write_array(out, result.classification, append_integer);
  std::fprintf(out, ",\n  \"uncertainty\": ");
  write_array(out, result.uncertainty, append_number);
  std::fprintf(out, ",\n");
  std::fprintf(out, "  \"mean_uncertainty\": %s,\n", number(result.mean_uncertainty).c_str());
  std::fprintf(out, "  \"sizes\": %s,\n",
               json_array(result.sizes, [](Index s) { return std::to_string(s); }).c_str());
  std::fprintf(out, "  \"memberships\": ");
  write_json_memberships(out, result);
  std::fprintf(out, ",\n");
  std::fprintf(out, "  \"warnings\": %s\n}\n", json_array(result.warnings, json_string).c_str());
  return file.commit();
}

}  // namespace zelvar::cluster
