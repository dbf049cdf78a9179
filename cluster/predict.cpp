// Saved results read with nlohmann::json; the E-step is the run layer's, so a row gets the
// memberships the run's own E-step would give it.
#include "cluster/predict.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cluster/output_file.h"
#include "cluster/report.h"
#include "frame/elementary.h"

namespace zelvar::cluster {

namespace {

using run::Index;
using run::Model;
using Json = nlohmann::json;

// Reads a saved clustering result into a model, classifies the rows of a table with it and writes
// the outcome as CSV. Each reader takes a Loader, which carries the input's name for its messages
// and turns a bad member into a thrown InputError. The variable names are read first because their
// count is p, which fixes the sizes the fit's parameters and the scaling must have. Prediction
// then puts the rows on the fit's scale and hands them to run::e_step, and the writer puts back
// the rows the table left out, so its lines follow the original data.
class Loader {
 public:
  explicit Loader(std::string path) : path_(std::move(path)) {}

  // Never returns, so callers use the value they have just checked without an else branch.
  [[noreturn]] void fail(const std::string& what) const { throw InputError(path_ + ": " + what); }

  // The result refers into the object passed in, so the parsed document has to outlive it. `where`
  // only ends the message, as in " in 'best'".
  const Json& member(const Json& object, const char* name, const std::string& where) const {
    if (!object.is_object() || !object.contains(name))
      fail("no member '" + std::string(name) + "'" + where);
    return object.at(name);
  }

  double number(const Json& value, const std::string& what) const {
    if (!value.is_number()) fail(what + ": not a number");
    const double v = value.get<double>();
    if (!std::isfinite(v)) fail(what + ": not finite");
    return v;
  }

  // Numbers nested `depth` deep, flattened in reading order.
  void flatten(const Json& value, int depth, const std::string& what,
               std::vector<double>& out) const {
    // Each level of recursion uses up one level of nesting, so a list that is too deep fails as
    // "not a number" and one too shallow as "not an array". Values are appended to `out`, which is
    // not cleared first.
    if (depth == 0) {
      out.push_back(number(value, what));
      return;
    }
    if (!value.is_array()) fail(what + ": not an array");
    for (const Json& item : value) flatten(item, depth - 1, what, out);
  }

  // A list of p-by-p matrices (lists of rows), or one such matrix (one_matrix), as the
  // column-major slices the E-step takes.
  std::vector<double> matrices(const Json& value, Index p, bool one_matrix,
                               const std::string& what) const {
    std::vector<double> rows;
    flatten(value, one_matrix ? 2 : 3, what, rows);
    // The copy below writes whole p*p blocks, so a partial last matrix would run past the end of
    // both vectors. p is at least 1 here because read_names rejects an empty list.
    if (rows.size() % std::size_t(p * p) != 0) fail(what + ": not p by p matrices");
    std::vector<double> out(rows.size());
    // Row order becomes column order within each block. For p = 2, [[1,2],[3,4]] arrives as
    // 1,2,3,4; the 2 at i = 0, j = 1 moves from offset 1 to offset 2, giving 1,3,2,4.
    for (std::size_t at = 0; at < rows.size(); at += std::size_t(p * p))
      for (Index i = 0; i < p; ++i)
        for (Index j = 0; j < p; ++j)
          out[at + std::size_t(i + j * p)] = rows[at + std::size_t(i * p + j)];
    return out;
  }

  // Flattening checks only the nesting, so this count is what ties a list to p, G and the noise
  // component.
  void expect_size(const std::vector<double>& values, std::size_t size,
                   const std::string& what) const {
    if (values.size() != size)
      fail(what + " has " + std::to_string(values.size()) + " values; the model needs " +
           std::to_string(size));
  }

 private:
  std::string path_;
};

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "NA";
    return;
  }
  char text[32];
  // to_chars without a precision writes the shortest text that reads back as the same double,
  // whatever the locale. It adds no terminator, hence the append from the start up to the returned
  // pointer; 32 characters hold any double.
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The whole file (or standard input) as one JSON document.
Json read_document(const Loader& load, const std::string& path) {
  const bool from_stdin = path == "-";
  std::ifstream file;
  if (!from_stdin) {
    file.open(path, std::ios::binary);
    if (!file) load.fail(std::string("cannot open: ") + std::strerror(errno));
  }
  Json document;
  try {
    document = Json::parse(from_stdin ? std::cin : static_cast<std::istream&>(file));
  } catch (const Json::exception& e) {
    // The parser's own exceptions become InputError here, so callers of load_model see one kind of
    // error for a missing file, bad syntax or a bad member.
    load.fail(std::string("not JSON: ") + e.what());
  }
  return document;
}

// The variables' names, at least one, every one a string.
void read_names(const Loader& load, const Json& document, SavedModel& model) {
  const Json& names = load.member(document, "names", "");
  if (!names.is_array() || names.empty()) load.fail("'names': not a list of variables");
  for (const Json& name : names) {
    if (!name.is_string()) load.fail("'names': not a list of strings");
    model.names.push_back(name.get<std::string>());
  }
}

// The fit that 'best' points at.
const Json& best_fit(const Loader& load, const Json& document) {
  const Json& best = load.member(document, "best", "");
  if (best.is_null()) load.fail("the result has no fit (every fit failed)");
  const Json& index = load.member(best, "index", " in 'best'");
  const Json& fits = load.member(document, "fits", "");
  // The order of the tests matters: the index is converted only once it is known to be an unsigned
  // integer, which shuts out -1 and 1.5. It counts from 0, so with 3 fits the last valid index is
  // 2.
  if (!index.is_number_unsigned() || !fits.is_array() || index.get<std::size_t>() >= fits.size())
    load.fail("'best': no such fit");
  return fits[index.get<std::size_t>()];
}

// The fit's model and G (checked against the number of variables), the noise density, and the
// proportions (G, and one more for the noise) and means (p by G).
void read_mixture(const Loader& load, const Json& document, const Json& fit, Index p,
                  run::Estimate& e) {
  const std::string where = " in the best fit";
  const Json& name = load.member(fit, "model", where);
  const auto parsed =
      name.is_string() ? run::model_from_name(name.get<std::string>()) : std::nullopt;
  if (!parsed) load.fail("the best fit's 'model' is not a model name");
  const Json& groups = load.member(fit, "G", where);
  if (!groups.is_number_unsigned() || groups.get<Index>() < 1 || groups.get<Index>() > 100000)
    load.fail("the best fit's 'G' is not a number of components");
  e.model = *parsed;
  e.components = groups.get<Index>();
  e.variables = p;
  const Index G = e.components;
  // Rejects both mismatches: a univariate model with several variables, and a multivariate one
  // with a single variable.
  if (run::is_univariate(e.model) != (p == 1))
    load.fail("model " + std::string(run::model_name(e.model)) + " does not fit " +
              std::to_string(p) + " variables");
  e.noise_density = load.number(load.member(document, "noise_density", ""), "'noise_density'");
  if (e.noise_density < 0.0) load.fail("'noise_density' is negative");
  // A positive noise density is the only sign of a noise component. With G = 3 it asks for 4
  // proportions, and with density 0 for 3. predict counts its membership columns by the same rule.
  const std::size_t K = std::size_t(G) + (e.noise_density > 0.0 ? 1 : 0);
  load.flatten(load.member(fit, "proportions", where), 1, "'proportions'", e.proportions);
  load.expect_size(e.proportions, K, "'proportions'");
  load.flatten(load.member(fit, "means", where), 2, "'means'", e.means);
  load.expect_size(e.means, std::size_t(G * p), "'means'");
}

// The members each model's E-step reads, and their sizes.
void read_covariance_parameters(const Loader& load, const Json& fit, run::Estimate& e) {
  const std::string where = " in the best fit";
  const Index p = e.variables;
  const Json& estimate = load.member(fit, "estimate", where);
  const std::size_t g = std::size_t(e.components), q = std::size_t(p);
  // Reads plain numbers into one field of the estimate and checks their count. As flatten appends,
  // the field has to be empty beforehand.
  auto numbers = [&](const char* member, int depth, std::size_t size, std::vector<double>& out) {
    const std::string what = std::string("'estimate.") + member + "'";
    load.flatten(load.member(estimate, member, where), depth, what, out);
    load.expect_size(out, size, what);
  };
  auto matrices = [&](const char* member, bool one, std::size_t count, std::vector<double>& out) {
    const std::string what = std::string("'estimate.") + member + "'";
    out = load.matrices(load.member(estimate, member, where), p, one, what);
    load.expect_size(out, count * q * q, what);
  };
  // The sizes show what the components share: one value for all of them, or one per component. For
  // p = 3 and G = 2, EEI needs 1 scale and 3 shape values, while VVI needs 2 scales and 6 shape
  // values.
  switch (e.model) {
    case Model::E:
    case Model::EII:
      numbers("sigsq", 1, 1, e.sigsq);
      break;
    case Model::V:
    case Model::VII:
      numbers("sigsq", 1, g, e.sigsq);
      break;
    case Model::EEI:
      numbers("scale", 1, 1, e.scale);
      numbers("shape", 1, q, e.shape);
      break;
    case Model::VEI:
      numbers("scale", 1, g, e.scale);
      numbers("shape", 1, q, e.shape);
      break;
    case Model::EVI:
      numbers("scale", 1, 1, e.scale);
      numbers("shape", 2, q * g, e.shape);
      break;
    case Model::VVI:
      numbers("scale", 1, g, e.scale);
      numbers("shape", 2, q * g, e.shape);
      break;
    case Model::EEE:
      // A single shared matrix is saved as a bare list of rows, one level shallower than the list
      // of matrices VVV has, hence the flag.
      matrices("factor", true, 1, e.factor);
      break;
    case Model::VVV:
      matrices("factor", false, g, e.factor);
      break;
    case Model::EEV:
    case Model::VEV:
      // These two models differ only in the scale, one for all or one per component; both share
      // the shape and have an orientation for each component.
      numbers("scale", 1, e.model == Model::EEV ? 1 : g, e.scale);
      numbers("shape", 1, q, e.shape);
      matrices("orientation", false, g, e.orientation);
      break;
  }
}

// The centre and spread of the columns, when the run standardised them (every spread positive).
void read_scaling(const Loader& load, const Json& document, SavedModel& model) {
  const std::size_t q = model.names.size();
  // A missing, non-boolean or false 'scaled' leaves centre and spread empty, and predict takes the
  // empty vectors to mean no scaling.
  if (const auto scaled = document.find("scaled");
      scaled != document.end() && scaled->is_boolean() && scaled->get<bool>()) {
    load.flatten(load.member(document, "centre", ""), 1, "'centre'", model.centre);
    load.expect_size(model.centre, q, "'centre'");
    load.flatten(load.member(document, "spread", ""), 1, "'spread'", model.spread);
    load.expect_size(model.spread, q, "'spread'");
    // predict divides by each spread and takes its logarithm, so zero and negative values have to
    // stop here.
    for (double s : model.spread)
      if (!(s > 0.0)) load.fail("'spread' holds a value that is not positive");
  }
}

}  // namespace

SavedModel load_model(const std::string& path) {
  const Loader load(path == "-" ? "standard input" : path);
  const Json document = read_document(load, path);
  SavedModel model;
  read_names(load, document, model);
  // `fit` refers into `document`, so the document stays alive until the last reader is done; the
  // model keeps its own copies.
  const Json& fit = best_fit(load, document);
  read_mixture(load, document, fit, Index(model.names.size()), model.estimate);
  read_covariance_parameters(load, fit, model.estimate);
  read_scaling(load, document, model);
  return model;
}

Prediction predict(const SavedModel& model, const Table& table, const std::string& source) {
  const run::Estimate& e = model.estimate;
  const Index n = table.rows, p = e.variables;
  // Columns are matched by position: only their number is compared, so the table must list the
  // variables in the model's order.
  if (Index(table.names.size()) != p)
    throw InputError(source + ": " + std::to_string(table.names.size()) +
                     " variables; the model has " + std::to_string(p));
  // A copy, because the scaling below overwrites the values and the table is const. Value (i, j)
  // sits at i + j * n.
  std::vector<double> x = table.values;
  if (!model.centre.empty())
    for (Index j = 0; j < p; ++j)
      for (Index i = 0; i < n; ++i)
        x[std::size_t(i + j * n)] = (x[std::size_t(i + j * n)] - model.centre[std::size_t(j)]) /
                                    model.spread[std::size_t(j)];
  const double eps = run::Options().eps;
  constexpr double kBig = 1.7976931348623157e308;
  Prediction out;
  out.rows = n;
  out.components = e.components + (e.noise_density > 0.0 ? 1 : 0);
  const Index K = out.components;
  // One call over all rows fills the n by K memberships. The largest finite double as its return
  // value is taken as failure, before any result is used.
  if (run::e_step(e, x.data(), n, p, eps, out.memberships) == kBig)
    throw InputError(source + ": the model's parameters fail its singularity test");
  // Each row's log density: the log-likelihood of that row alone, as a density of the data as
  // given. The fit saw z_j = (x_j - c_j) / s_j, so f_x(x) = f_z(z) / prod_j s_j: the log
  // spreads are subtracted (the noise component's uniform density transforms the same way).
  double log_jacobian = 0.0;
  // Stays 0 when the run did not scale. Spreads 2 and 5 give -(log 2 + log 5), about -2.303, added
  // to every row's log density.
  for (double s : model.spread) log_jacobian -= zelvar_log(s);
  out.log_density.resize(std::size_t(n));
  // `z` receives the one-row memberships of each call below and is not used, since the full set is
  // already in out.memberships.
  std::vector<double> row(static_cast<std::size_t>(p)), z;
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < p; ++j) row[std::size_t(j)] = x[std::size_t(i + j * n)];
    out.log_density[std::size_t(i)] = run::e_step(e, row.data(), 1, p, eps, z) + log_jacobian;
  }
  out.classification.resize(std::size_t(n));
  out.uncertainty.resize(std::size_t(n));
  for (Index i = 0; i < n; ++i) {
    Index top = 0;
    // The strict comparison gives a tie to the lowest-numbered component.
    for (Index k = 1; k < K; ++k)
      if (out.memberships[std::size_t(i + k * n)] > out.memberships[std::size_t(i + top * n)])
        top = k;
    // Labels count from 1 and the noise, held in the last column, gets 0. With G = 3 and noise,
    // top = 2 gives label 3 and top = 3 gives label 0.
    out.classification[std::size_t(i)] = top < e.components ? int(top + 1) : 0;
    out.uncertainty[std::size_t(i)] = 1.0 - out.memberships[std::size_t(i + top * n)];
  }
  return out;
}

bool write_prediction_csv(const std::string& path, const SavedModel& model,
                          const Prediction& prediction, const Table& table) {
  const bool to_stdout = path == "-";
  // Declared outside the branch so that the output file stays open until the commit at the end.
  std::optional<OutputFile> file;
  std::FILE* out = stdout;
  if (!to_stdout) {
    file.emplace(path);
    if (!*file) return false;
    out = file->get();
  }
  const Index n = prediction.rows, K = prediction.components, G = model.estimate.components;
  const bool ids = table.id_name.has_value();
  std::string text = ids ? "row,id,classification,uncertainty" : "row,classification,uncertainty";
  // With G = 2 and noise the header gains ,z1,z2,noise.
  for (Index k = 0; k < K; ++k) text += k < G ? ",z" + std::to_string(k + 1) : ",noise";
  text += ",log_density\n";
  const Index data_rows = std::max<Index>(table.data_rows, n);
  std::size_t next_omitted = 0;
  // r walks the original data rows and i the predicted ones, which advances only on rows that were
  // kept. With 3 data rows and omitted = {1}, r = 0 takes prediction 0, r = 1 is written as NA and
  // r = 2 takes prediction 1. This relies on `omitted` being ascending and 0-based, and on n plus
  // the omitted rows making up data_rows.
  for (Index r = 0, i = 0; r < data_rows; ++r) {
    text += std::to_string(r + 1);
    // Ids are looked up by r, not i, so an omitted row still shows its own id.
    if (ids) text += "," + csv_text(table.ids[std::size_t(r)]);
    if (next_omitted < table.omitted.size() && table.omitted[next_omitted] == r) {
      ++next_omitted;
      // K memberships plus classification, uncertainty and log density, so the line has as many
      // fields as the header.
      for (Index k = 0; k < K + 3; ++k) text += ",NA";
    } else {
      text += "," + std::to_string(prediction.classification[std::size_t(i)]) + ",";
      append_number(text, prediction.uncertainty[std::size_t(i)]);
      for (Index k = 0; k < K; ++k) {
        text += ',';
        append_number(text, prediction.memberships[std::size_t(i + k * n)]);
      }
      text += ',';
      append_number(text, prediction.log_density[std::size_t(i)]);
      ++i;
    }
    text += '\n';
    // Text goes out in blocks of about 64 KiB, which bounds the memory used however many rows
    // there are.
    if (text.size() >= (std::size_t{1} << 16)) {
      std::fwrite(text.data(), 1, text.size(), out);
      text.clear();
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
  // The results of the fwrite calls are not looked at one by one; the stream's error flag stays
  // set, so this test also catches an earlier failed write.
  if (to_stdout) return std::fflush(stdout) == 0 && !std::ferror(stdout);
  return file->commit();
}

}  // namespace zelvar::cluster
