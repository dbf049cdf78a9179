// zelvar_cluster: model-based clustering of a data table through the library's C boundary, the
// way a host drives it: a Ward hierarchy (hceii_) gives a starting partition at G groups, each
// multivariate covariance model is fitted from it by its ME entry point, and the fits are
// compared by BIC = 2 log-likelihood - (free parameters) log n.
//
// Usage: zelvar_cluster [--groups G] [file.csv]
//   file.csv  a header line of column names, then one observation per line, comma-separated
//             (default: the bundled examples/data/faithful.csv, Old Faithful eruptions)
//   G         number of mixture components (default 3)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "frame/entry_points.h"

#ifndef ZELVAR_CLUSTER_DATA
// Taken only when the build defines no path of its own; being relative, it resolves against the
// directory the program is started from.
#define ZELVAR_CLUSTER_DATA "examples/data/faithful.csv"
#endif

namespace {

struct Table {
  std::vector<std::string> names;
  std::vector<double> x;  // n by p, column-major, leading dimension n
  int n = 0, p = 0;
};

// The header alone fixes the number of columns: every later non-empty line must split into exactly
// p cells, or the whole read returns false.
bool read_table(const std::string& path, Table& table) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) {
    // Double quotes are dropped wherever they stand in a name, but the split has already happened,
    // so a comma inside quotes still separates two names.
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    table.names.push_back(name);
  }
  table.p = static_cast<int>(table.names.size());
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream fields(line);
    std::vector<double> row;
    for (std::string field; std::getline(fields, field, ',');) row.push_back(std::stod(field));
    if (static_cast<int>(row.size()) != table.p) return false;
    rows.push_back(row);
  }
  table.n = static_cast<int>(rows.size());
  // Rows are gathered first because the column stride n is known only at the end. With n = 3, the
  // cell at row 1, column 1 (0-based) lands at x[1 + 1 * 3] = x[4].
  table.x.assign(static_cast<std::size_t>(table.n) * table.p, 0.0);
  for (int i = 0; i < table.n; ++i)
    for (int j = 0; j < table.p; ++j) table.x[i + static_cast<std::size_t>(j) * table.n] = rows[i][j];
  return true;
}

/// Group of every observation after the first n - G merges of a hierarchy that started from
/// singletons: merge m joins the group labelled b_m into the one labelled a_m < b_m.
std::vector<int> cut_hierarchy(const std::vector<double>& pairs, int n, int groups) {
  std::vector<int> label(n);
  std::iota(label.begin(), label.end(), 1);
  // The pairs lie in the first two columns of an n-row array, hence the offset n. With n = 4, G =
  // 2 and merges (2,4), (1,2), the labels 1 2 3 4 become 1 2 3 2, then 1 1 3 1, and the groups
  // returned are 0 0 1 0.
  for (int m = 0; m < n - groups; ++m) {
    const int a = static_cast<int>(pairs[m]), b = static_cast<int>(pairs[m + n]);
    // Every row labelled b moves, so observations merged into b earlier follow it.
    for (int& l : label)
      if (l == b) l = a;
  }
  // Renumber the surviving labels 0 .. G-1 in order of first appearance.
  std::vector<int> group(n, -1), seen;
  for (int i = 0; i < n; ++i) {
    auto found = std::find(seen.begin(), seen.end(), label[i]);
    if (found == seen.end()) {
      seen.push_back(label[i]);
      // push_back may reallocate seen, so the iterator is taken afresh before its position is used
      // as the group number.
      found = seen.end() - 1;
    }
    group[i] = static_cast<int>(found - seen.begin());
  }
  return group;
}

struct Fit {
  explicit Fit(const char* name) : model(name) {}
  const char* model;
  double log_likelihood = 0.0;
  int iterations = 0, parameters = 0;
  std::vector<double> z, mu, pro;
  // A fit counts as failed when the log-likelihood has the magnitude of the largest double or
  // beyond; NaN fails too, since its comparison is false.
  bool ok() const { return std::abs(log_likelihood) < std::numeric_limits<double>::max(); }
};

Fit fit_model(const char* model, const Table& t, int G, const std::vector<double>& start) {
  const int n = t.n, p = t.p, equal_pro = 0;
  const double noise = 0.0;
  Fit fit{model};
  // The entry point works on this copy in place, so start stays unchanged and each model sets out
  // from the same partition.
  fit.z = start;
  fit.mu.assign(static_cast<std::size_t>(p) * G, 0.0);
  fit.pro.assign(G, 0.0);
  // max_iter and eps carry values both ways: limits and machine epsilon go in, the iteration count
  // and the log-likelihood come out. They must therefore be set anew for each call.
  int max_iter[2] = {200, 50};
  double tol[2] = {1e-8, 1e-8};
  double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> sigsq(G), scale(G), shape(static_cast<std::size_t>(p) * G);
  // Sized for one p by p factor per group, as VVV needs.
  std::vector<double> chol(static_cast<std::size_t>(p) * p * G), work(p), scale_prev(G),
      shape_prev(p), sumsq(static_cast<std::size_t>(p) * G);
  // A std::string, so that == below compares text and not pointers.
  const std::string name = model;
  // The proportions sum to one, which leaves G - 1 free.
  const int mean_count = p * G, proportion_count = G - 1;
  int covariance_count = 0;
  if (name == "EII") {
    meeii_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), sigsq.data(), fit.pro.data());
    covariance_count = 1;
  } else if (name == "VII") {
    mevii_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), sigsq.data(), fit.pro.data());
    covariance_count = G;
  } else if (name == "EEI") {
    meeei_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), scale.data(), shape.data(), fit.pro.data());
    covariance_count = p;
  } else if (name == "VVI") {
    mevvi_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), scale.data(), shape.data(), fit.pro.data());
    covariance_count = G * p;
  } else if (name == "EVI") {
    meevi_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), scale.data(), shape.data(), fit.pro.data());
    // One common volume, plus p - 1 free shape values per group because each shape is normalised.
    // For p = 2, G = 3 that is 1 + 3 * 1 = 4.
    covariance_count = 1 + G * (p - 1);
  } else if (name == "VEI") {
    mevei_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), scale.data(), shape.data(), fit.pro.data(), scale_prev.data(),
           shape_prev.data(), sumsq.data());
    // The reverse of EVI: G volumes and one shared shape with p - 1 free values.
    covariance_count = G + p - 1;
  } else if (name == "EEE") {
    meeee_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), chol.data(), fit.pro.data(), work.data());
    covariance_count = p * (p + 1) / 2;
  } else if (name == "VVV") {
    mevvv_(&equal_pro, t.x.data(), &n, &p, &G, &noise, fit.z.data(), max_iter, tol, &eps,
           fit.mu.data(), chol.data(), fit.pro.data(), work.data());
    // A symmetric p by p matrix has p(p + 1)/2 free entries, one matrix per group. For p = 2, G =
    // 3 this gives 9, and 6 + 2 + 9 = 17 parameters in all.
    covariance_count = G * p * (p + 1) / 2;
  }
  fit.log_likelihood = eps;
  fit.iterations = max_iter[0];
  fit.parameters = mean_count + proportion_count + covariance_count;
  return fit;
}

}  // namespace

int main(int argc, char** argv) {
  int G = 3;
  std::string path = ZELVAR_CLUSTER_DATA;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--groups" && a + 1 < argc) {
      // atoi gives 0 for text that is no number, which the range check on G below rejects.
      G = std::atoi(argv[++a]);
    } else {
      path = arg;
    }
  }
  Table table;
  // Two columns are the minimum because cut_hierarchy reads the merge pairs from the first two
  // columns of the work array.
  if (!read_table(path, table) || table.n < 2 || table.p < 2) {
    std::cerr << "cannot read a numeric table with two or more columns from " << path << "\n";
    return 1;
  }
  const int n = table.n, p = table.p;
  if (G < 1 || G > n) {
    std::cerr << "the number of groups must lie between 1 and " << n << "\n";
    return 1;
  }

  // Ward hierarchy on a copy of the data, every observation its own group.
  std::vector<double> work_x = table.x, v(p);
  std::vector<int> ic(n);
  std::iota(ic.begin(), ic.end(), 1);
  // Joining n singletons into one group takes n - 1 merges. The workspace holds one entry per pair
  // of observations, but at least 3 * ns: for n = 4 that is max(6, 9) = 9, and from n = 6 on the
  // pair count is enough.
  const int ng = n, ns = n - 1, nd = std::max(n * (n - 1) / 2, 3 * ns);
  std::vector<double> d(nd);
  hceii_(work_x.data(), &n, &p, ic.data(), &ng, &ns, v.data(), &nd, d.data());
  // work_x now holds the merge pairs instead of the data; the fits below read table.x.
  const std::vector<int> group = cut_hierarchy(work_x, n, G);
  std::vector<double> start(static_cast<std::size_t>(n) * G, 0.0);
  // Each row of start gets a single 1 in its group's column, a hard assignment in the form of
  // memberships.
  for (int i = 0; i < n; ++i) start[i + static_cast<std::size_t>(group[i]) * n] = 1.0;

  std::printf("%d observations of %d variables (%s), %d components, Ward starting partition\n\n",
              n, p, path.c_str(), G);
  std::printf("model  log-likelihood  iterations  parameters          BIC\n");
  const char* models[] = {"EII", "VII", "EEI", "VVI", "EVI", "VEI", "EEE", "VVV"};
  Fit best{nullptr};
  double best_bic = -std::numeric_limits<double>::infinity();
  for (const char* model : models) {
    const Fit fit = fit_model(model, table, G, start);
    if (!fit.ok()) {
      std::printf("%-5s  %14s  %10d  %10d  %11s\n", model, "failed", fit.iterations,
                  fit.parameters, "-");
      continue;
    }
    // Larger is better here. With n = 100, 17 parameters cost 17 * 4.605 = 78.3.
    const double bic = 2.0 * fit.log_likelihood - fit.parameters * std::log(double(n));
    std::printf("%-5s  %14.4f  %10d  %10d  %11.4f\n", model, fit.log_likelihood, fit.iterations,
                fit.parameters, bic);
    // The strict comparison keeps the earlier model on a tie.
    if (bic > best_bic) {
      best_bic = bic;
      best = fit;
    }
  }
  if (best.model == nullptr) return 1;

  std::printf("\nbest by BIC: %s\n\ncomponent  proportion  size", best.model);
  for (const auto& name : table.names) std::printf("  %12s", ("mean " + name).c_str());
  std::printf("\n");
  std::vector<int> size(G, 0);
  for (int i = 0; i < n; ++i) {
    // Each observation counts for its most probable component, the lower index on a tie:
    // memberships 0.2, 0.5, 0.3 give component 1 (0-based). Sizes thus sum to n but need not match
    // n times the proportions.
    int k_best = 0;
    for (int k = 1; k < G; ++k)
      if (best.z[i + static_cast<std::size_t>(k) * n] > best.z[i + static_cast<std::size_t>(k_best) * n])
        k_best = k;
    ++size[k_best];
  }
  for (int k = 0; k < G; ++k) {
    std::printf("%9d  %10.4f  %4d", k + 1, best.pro[k], size[k]);
    // Means are stored p per component, so the stride is p here, not n as in z.
    for (int j = 0; j < p; ++j) std::printf("  %12.4f", best.mu[j + static_cast<std::size_t>(k) * p]);
    std::printf("\n");
  }
  return 0;
}
