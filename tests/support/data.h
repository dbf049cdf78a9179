// Seeded test data: well-separated Gaussian clusters and small helpers shared by the tests.
// Every generator takes an explicit seed, and tests print it through SCOPED_TRACE on failure.
#ifndef ZELVAR_TESTS_SUPPORT_DATA_H
#define ZELVAR_TESTS_SUPPORT_DATA_H

#include <cstdint>
#include <random>
#include <vector>

namespace zelvar::testing {

/// n by p column-major data: observation i belongs to cluster i % clusters, whose mean is
/// `separation` times the cluster number on every coordinate, with standard deviation
/// spread * (1 + cluster) / clusters on coordinate j scaled by (1 + j / p).
struct ClusteredData {
  int n = 0, p = 0, clusters = 0;
  std::vector<double> x;                   // n by p, leading dimension n
  std::vector<int> labels;                 // cluster of each observation, 0-based
  std::vector<double> indicator() const {  // n by clusters 0/1 memberships
    std::vector<double> z(static_cast<std::size_t>(n) * clusters, 0.0);
    for (int i = 0; i < n; ++i) z[i + static_cast<std::size_t>(labels[i]) * n] = 1.0;
    return z;
  }
};

inline ClusteredData clustered_data(int n, int p, int clusters, std::uint64_t seed,
                                    double separation = 10.0, double spread = 1.0) {
  ClusteredData data{n, p, clusters, std::vector<double>(static_cast<std::size_t>(n) * p),
                     std::vector<int>(n)};
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    const int k = i % clusters;
    data.labels[i] = k;
    for (int j = 0; j < p; ++j) {
      const double sd = spread * (1.0 + k) / clusters * (1.0 + double(j) / p);
      data.x[i + static_cast<std::size_t>(j) * n] = separation * k + sd * normal(engine);
    }
  }
  return data;
}

/// Uniform values in [low, high) from a seeded engine.
inline std::vector<double> uniform_values(std::size_t count, double low, double high,
                                          std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  std::vector<double> values(count);
  for (double& v : values) v = uniform(engine);
  return values;
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_DATA_H
