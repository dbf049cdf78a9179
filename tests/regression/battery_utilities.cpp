// Battery cases of the single-Gaussian fits (mvn1d_, mvnxii_, mvnxxi_, mvnxxx_), the covariance
// constructions (shapeo_, unchol_) and the data utilities (zelvol_, zeltrw_). zelvol_'s work
// and iwork are scratch (LAPACK's internal state, then projections), so only its results and
// status are recorded.
#include <algorithm>
#include <string>
#include <vector>

#include "battery.h"
#include "frame/entry_points.h"

namespace {
using battery::DataRecipe;
using battery::Record;
using battery::Stream;

// Calls the fitting, construction and data entry points directly and emits what each leaves in its
// arguments, under a name made of the entry point and the case. Outputs start from recognizable
// values such as -1, 99 or a pattern, so an argument that a call never wrote stands out in its
// record. The fits and the data utilities share the datasets built here, while the constructions
// draw their matrices from a random stream. Inputs that several calls use are mostly copied first,
// so that one call cannot alter the input of the next.
struct DataCase {
  const char* name;
  DataRecipe recipe;
};
// Clustered, wide, one-variable, with a constant column (2.5: its mean is not exact for every
// n), and identical rows made below.
const DataCase kDataCases[] = {
    {"clustered", {90, 3, 3, 81, 6.0}},
    {"background", {120, 4, 2, 82, 4.0, 0.15}},
    {"wide", {200, 30, 2, 83, 3.0}},
    {"one_variable", {57, 1, 2, 84, 5.0}},
    {"constant_column", {64, 3, 2, 85, 5.0, 0.0, true, 1}},
    {"constant_column_odd_n", {63, 3, 2, 86, 5.0, 0.0, true, 2}},
};

// Builds everything anew on each call, so the caller owns the result and may pass its arrays to
// routines that write to them. The order is that of kDataCases, with identical_rows last.
std::vector<std::pair<std::string, battery::Dataset>> datasets() {
  std::vector<std::pair<std::string, battery::Dataset>> all;
  for (const DataCase& c : kDataCases) all.emplace_back(c.name, battery::make_dataset(c.recipe));
  battery::Dataset same = battery::make_dataset({8, 2, 1, 87, 1.0});
  // Each row becomes 0.7, 1.7, so neither column has any spread and the variance estimates meet
  // their degenerate case.
  for (int i = 0; i < same.n; ++i)
    for (int j = 0; j < same.p; ++j) same.at(i, j) = 0.7 + j;
  all.emplace_back("identical_rows", same);
  return all;
}

// Emits 32 records: four fits on each of the seven datasets, then four calls with no observations.
void fit_cases(battery::Sink& sink) {
  // The range-for keeps the returned vector alive for the whole loop, so name and data may refer
  // into it.
  for (auto& [name, data] : datasets()) {
    const int n = data.n, p = data.p;
    {
      // Taking only n entries lets mvn1d_ run on the datasets with several variables too.
      std::vector<double> x(data.x.begin(), data.x.begin() + n);  // first column
      double mu = -1, sigsq = -1, loglik = -1;
      mvn1d_(x.data(), &n, &mu, &sigsq, &loglik);
      sink.emit(
          "mvn1d_/" + name,
          Record().array("x", x).scalar("mu", mu).scalar("sigsq", sigsq).scalar("loglik", loglik));
    }
    {
      // x is a copy and is recorded after the call, so the record shows any change made to it.
      std::vector<double> x = data.x, mu(p, -1.0);
      double sigsq = -1, loglik = -1;
      mvnxii_(x.data(), &n, &p, mu.data(), &sigsq, &loglik);
      sink.emit(
          "mvnxii_/" + name,
          Record().array("x", x).array("mu", mu).scalar("sigsq", sigsq).scalar("loglik", loglik));
    }
    {
      std::vector<double> mu(p, -1.0), shape(p, -1.0);
      double scale = -1, loglik = -1;
      mvnxxi_(data.x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
      sink.emit("mvnxxi_/" + name, Record()
                                       .array("mu", mu)
                                       .scalar("scale", scale)
                                       .array("shape", shape)
                                       .scalar("loglik", loglik));
    }
    {
      std::vector<double> x = data.x, mu(p, -1.0), chol(std::size_t(p) * p);
      // Entries of chol that the routine leaves alone keep the pattern and can be told from
      // computed ones.
      battery::fill_pattern(chol, 3.0);
      double loglik = -1;
      mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
      sink.emit(
          "mvnxxx_/" + name,
          Record().array("x", x).array("mu", mu).array("chol", chol).scalar("loglik", loglik));
    }
  }
  // No observations: the failure value, not 0/0.
  const int none = 0, p = 2;
  // The count passed is 0, yet the arrays have real storage for p = 2, so the pointers are valid.
  std::vector<double> x = {1.0, 2.0}, mu(p, -1.0), shape(p, -1.0), chol(p * p, -1.0);
  // These scalars and mu are not reset between the four calls: what one call writes is the next
  // one's starting value, so the order of the calls matters.
  double a = -1, b = -1, loglik = -1;
  mvn1d_(x.data(), &none, &a, &b, &loglik);
  sink.emit("mvn1d_/no_observations",
            Record().scalar("mu", a).scalar("sigsq", b).scalar("loglik", loglik));
  mvnxii_(x.data(), &none, &p, mu.data(), &b, &loglik);
  sink.emit("mvnxii_/no_observations",
            Record().array("mu", mu).scalar("sigsq", b).scalar("loglik", loglik));
  mvnxxi_(x.data(), &none, &p, mu.data(), &a, shape.data(), &loglik);
  sink.emit(
      "mvnxxi_/no_observations",
      Record().array("mu", mu).scalar("scale", a).array("shape", shape).scalar("loglik", loglik));
  mvnxxx_(x.data(), &none, &p, mu.data(), chol.data(), &loglik);
  sink.emit("mvnxxx_/no_observations",
            Record().array("mu", mu).array("chol", chol).scalar("loglik", loglik));
}

// Emits 18 records, three sizes times three flag values for each of shapeo_ and unchol_. All
// inputs come from one stream in loop order, so adding a size or a draw changes the inputs of the
// cases after it.
void construction_cases(battery::Sink& sink) {
  Stream stream(91);
  for (const int p : {1, 2, 5}) {
    const int G = 3;
    // Holds G square blocks back to back: p = 2 gives 2 * 2 * 3 = 12 entries.
    std::vector<double> orient(std::size_t(p) * p * G), shape(p);
    for (double& t : orient) t = stream.normal();
    for (double& t : shape) t = 0.25 + stream.uniform();
    // Besides 0 and 1, the value 2 records how a flag outside that pair is treated. Each value
    // starts from the same orient, so the records differ only through the flag.
    for (const int transpose : {0, 1, 2}) {
      std::vector<double> o = orient, work(std::size_t(p) * p, 0.0);
      int info = 99;
      shapeo_(&transpose, shape.data(), o.data(), &p, &G, work.data(), &info);
      sink.emit("shapeo_/p" + std::to_string(p) + "_transpose" + std::to_string(transpose),
                Record().array("orient", o).array("work", work).scalar("info", info));
    }
  }
  for (const int p : {1, 3, 6}) {
    // The leading dimension exceeds p, so each column ends in two padding rows: p = 3 gives ld = 5
    // and 15 entries. The whole buffer is recorded, and a write into the padding would show.
    const int ld = p + 2;
    std::vector<double> factor(std::size_t(ld) * p);
    for (double& t : factor) t = stream.normal();
    // As with transpose above, 5 is a flag value that is neither 0 nor 1.
    for (const int upper : {1, 0, 5}) {
      std::vector<double> chol = factor;
      int info = 99;
      unchol_(&upper, chol.data(), &ld, &p, &info);
      sink.emit("unchol_/p" + std::to_string(p) + "_upper" + std::to_string(upper),
                Record().array("chol", chol).scalar("info", info));
    }
  }
}

void data_utility_cases(battery::Sink& sink) {
  for (auto& [name, data] : datasets()) {
    const int n = data.n, p = data.p;
    std::vector<double> x = data.x;
    std::vector<double> v(p, -1.0);
    double ss = -1;
    zeltrw_(x.data(), &n, &p, v.data(), &ss);
    sink.emit("zeltrw_/" + name, Record().array("x", x).array("v", v).scalar("ss", ss));

    // Restores the original data, so zelvol_ does not depend on what zeltrw_ left in x.
    x = data.x;
    std::vector<double> extent(p, -1.0), evec(std::size_t(p) * p, -1.0),
        scatter(std::size_t(p) * p, -1.0);
    // Either term can be the larger: n = 57, p = 1 gives max(57, 9) = 57, while n = 200, p = 30
    // gives max(200, 1981) = 1981.
    std::vector<double> work(std::size_t(std::max(n, 1 + 6 * p + 2 * p * p)), 0.0);
    // The first term wins below p = 3, both are 18 at p = 3, and 6p wins above.
    std::vector<int> iwork(std::size_t(std::max(3 + 5 * p, 6 * p)), 0);
    // The sizes are passed by address and recorded after the call, so a value written back to them
    // is seen.
    int lwork = int(work.size()), liwork = int(iwork.size()), info = 99;
    zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
    sink.emit("zelvol_/" + name, Record()
                                     .array("x", x)
                                     .array("extent", extent)
                                     .array("evec", evec)
                                     .array("scatter", scatter)
                                     .scalar("lwork", lwork)
                                     .scalar("liwork", liwork)
                                     .scalar("info", info));
  }
  // The workspace query and an undersized work: sizes and status only.
  battery::Dataset data = battery::make_dataset({40, 4, 2, 88, 3.0});
  const int n = data.n, p = data.p;
  std::vector<double> extent(p), evec(p * p), scatter(p * p), work(n);
  std::vector<int> iwork(1);
  // Spelling out the type of the first pair fixes the element type of the list; the second pair's
  // bare braces could not supply it. The -1 sizes follow LAPACK's convention for asking for
  // workspace sizes.
  for (const auto& [name, sizes] : {std::pair<const char*, std::pair<int, int>>{"query", {-1, -1}},
                                    {"undersized_work", {8, 100}}}) {
    std::vector<double> x = data.x;
    int lwork = sizes.first, liwork = sizes.second, info = 99;
    zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
    sink.emit(std::string("zelvol_/") + name, Record()
                                                  .array("x", x)
                                                  .scalar("lwork", lwork)
                                                  .scalar("liwork", liwork)
                                                  .scalar("info", info));
  }
}

}  // namespace

// The three groups share no state, since each builds its own datasets or stream; their order only
// sets the order of the records.
BATTERY_FAMILY(utilities) {
  fit_cases(sink);
  construction_cases(sink);
  data_utility_cases(sink);
}
