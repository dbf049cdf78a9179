// Example: memberships and mixture log-likelihood from a table of log densities, through the
// library's C boundary exactly as a host calls it.
//
// Usage: zelvar_example [file]   (default: the bundled examples/data/log_densities.txt)
// File format: '#' lines are comments; the first data line holds the K proportions, each later
// line the K log densities of one observation.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/entry_points.h"

#ifndef ZELVAR_EXAMPLE_DATA
#define ZELVAR_EXAMPLE_DATA "examples/data/log_densities.txt"
#endif

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : ZELVAR_EXAMPLE_DATA;
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::vector<double> proportions;
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> values;
    for (double v; fields >> v;) values.push_back(v);
    if (proportions.empty()) {
      proportions = values;
    } else if (values.size() == proportions.size()) {
      rows.push_back(values);
    } else {
      std::cerr << "a row has " << values.size() << " values, expected " << proportions.size()
                << "\n";
      return 1;
    }
  }
  const int n = static_cast<int>(rows.size()), K = static_cast<int>(proportions.size());
  std::vector<double> z(static_cast<std::size_t>(n) * K);  // column-major, leading dimension n
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < K; ++k) z[i + static_cast<std::size_t>(k) * n] = rows[i][k];

  double log_likelihood = 0.0;
  estep2_(&n, &K, proportions.data(), z.data(), &log_likelihood);

  std::printf("observation");
  for (int k = 0; k < K; ++k) std::printf("  component%d", k + 1);
  std::printf("\n");
  for (int i = 0; i < n; ++i) {
    std::printf("%11d", i + 1);
    for (int k = 0; k < K; ++k) std::printf("  %10.6f", z[i + static_cast<std::size_t>(k) * n]);
    std::printf("\n");
  }
  std::printf("log-likelihood: %.10g\n", log_likelihood);
  return 0;
}
