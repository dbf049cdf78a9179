// The prior of a run's fits: its options checked against the data, the defaults filled in from
// the data, and Lambda's factor formed once for every number of components of the table.
#include <algorithm>
#include <cmath>
#include <string>

#include "frame/fit.h"
#include "run/fits.h"

namespace zelvar::run::detail {

// Walks `groups` and `factors` as parallel arrays, so the first match wins if a G is repeated. The
// pointer refers to the table's own storage and lasts only while the table is alive and
// unmodified; a G outside the table gives null.
const double* PriorTable::factor_for(int G) const {
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (groups[g] == G) return factors[g].data();
  return nullptr;
}

// Wraps the raw data in a callback for the overload below, which does the checks. The callback
// captures `work` and `defaults` by reference and reuses them at every call, so its calls must not
// overlap.
PriorTable make_prior_table(const std::vector<double>& data, Index n, Index p,
                            const std::vector<int>& groups, const PriorOptions& options,
                            Result& result) {
  const int n32 = to_int(n, "the number of observations"),
            p32 = to_int(p, "the number of variables");
  std::vector<double> work(static_cast<std::size_t>(p));
  zelvar_prior defaults;
  const PriorDefaults from_data = [&](int G, std::vector<double>& mean,
                                      std::vector<double>& factor) {
    zelvar_prior_defaults(data.data(), n32, p32, G, mean.data(), factor.data(), work.data(),
                          &defaults);
  };
  return make_prior_table(from_data, n, p, groups, options, result);
}

PriorTable make_prior_table(const PriorDefaults& from_data, Index n, Index p,
                            const std::vector<int>& groups, const PriorOptions& options,
                            Result& result) {
  const std::size_t P = static_cast<std::size_t>(p);
  // Needed even when both mean and scale are given, because the G = 1 defaults are computed
  // regardless; S divides by n - 1, which is 0 for one observation.
  if (n < 2) throw Error("the prior's defaults need at least 2 observations");
  if (!(std::isfinite(options.shrinkage) && options.shrinkage > 0.0))
    throw Error("the prior's shrinkage must be a positive number");
  // With p = 3 and no value given, nu is 5.
  const double nu = options.degrees_of_freedom.value_or(double(p) + 2.0);
  if (!(std::isfinite(nu) && nu > -1.0))
    throw Error("the prior's degrees of freedom must be a number above -1");
  if (!options.mean.empty() && options.mean.size() != P)
    throw Error("the prior's mean has " + std::to_string(options.mean.size()) + " entries for " +
                std::to_string(p) + " variables");
  for (double v : options.mean)
    if (!std::isfinite(v)) throw Error("the prior's mean must be finite");
  if (!options.scale.empty() && options.scale.size() != P * P)
    throw Error("the prior's scale has " + std::to_string(options.scale.size()) +
                " entries; a p by p matrix for p = " + std::to_string(p) + " needs " +
                std::to_string(P * P));

  PriorTable table;
  table.shrinkage = options.shrinkage;
  table.degrees_of_freedom = nu;
  std::vector<double> mean(P), factor(P * P);
  PriorUsed used;
  // The column means and S's factor (G = 1) from the data; a given scale replaces S for all G.
  from_data(1, mean, factor);
  // Copied now because the loop over `groups` passes `mean` to `from_data` again as an output
  // buffer.
  table.mean = options.mean.empty() ? mean : options.mean;
  std::vector<double> given_factor;
  if (!options.scale.empty()) {
    for (std::size_t j = 0; j < P; ++j)
      for (std::size_t i = 0; i < P; ++i) {
        // Mirrored entries are compared exactly, so a scale whose halves differ only by rounding
        // is rejected.
        const double a = options.scale[i + j * P], b = options.scale[j + i * P];
        if (!std::isfinite(a)) throw Error("the prior's scale must be finite");
        if (a != b) throw Error("the prior's scale must be symmetric");
      }
    // The factorization overwrites its argument, so it works on a copy and `options.scale` stays
    // intact for the record in `used`.
    given_factor = options.scale;
    if (zelvar_prior_scale_factor(to_int(p, "the number of variables"), given_factor.data()) != 0)
      throw Error("the prior's scale is not positive definite");
  }
  // Each pass appends one entry to both arrays, which keeps the indices aligned for `factor_for`.
  for (int G : groups) {
    table.groups.push_back(G);
    if (!given_factor.empty()) {
      table.factors.push_back(given_factor);
      continue;
    }
    // A separate buffer, since `factor` must still hold the G = 1 factor when Lambda is rebuilt
    // below.
    std::vector<double> factor_G(P * P);
    from_data(G, mean, factor_G);
    table.factors.push_back(factor_G);
  }

  used.mean = table.mean;
  used.shrinkage = table.shrinkage;
  used.degrees_of_freedom = nu;
  used.scale_from_data = options.scale.empty();
  if (used.scale_from_data) {
    // Lambda for G = 1, S = R'R from its factor.
    used.scale.assign(P * P, 0.0);
    // R is upper triangular and column-major, so row m contributes only up to min(i, j) and
    // entries below the diagonal are never read. For P = 2 and factor {2, 0, 1, 3}, the scale is
    // {4, 2, 2, 10}.
    for (std::size_t j = 0; j < P; ++j)
      for (std::size_t i = 0; i < P; ++i) {
        double sum = 0.0;
        for (std::size_t m = 0; m <= std::min(i, j); ++m)
          sum += factor[m + i * P] * factor[m + j * P];
        used.scale[i + j * P] = sum;
      }
  } else {
    used.scale = options.scale;
  }
  // Set last, so a throw above leaves `result.prior` as it was.
  result.prior = used;
  return table;
}

}  // namespace zelvar::run::detail
