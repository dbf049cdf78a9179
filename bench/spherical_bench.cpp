// EM and ME fits of the variable-volume spherical model (emvii_, mevii_): time per iteration at
// n = 1e4, 1e5, 1e6 observations, p = 4 variables, G = 4 components. tol = 0 and a fixed
// max_iter make the iteration count known (checked after each call), so the counters report
//   time_per_iteration               wall time of one EM/ME iteration
//   time_per_observation_component   the same divided by n G
#include <benchmark/benchmark.h>

#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace {

constexpr int kVariables = 4, kComponents = 4, kIterations = 5;

struct Problem {
  zelvar::testing::ClusteredData data;
  std::vector<double> mu, sigsq, pro;
};

// Overlapping clusters (2 apart, spread 1.5), so that no iteration repeats a log-likelihood
// exactly and the loop runs to max_iter; start near the cluster centres.
Problem make_problem(int n) {
  Problem problem{
      zelvar::testing::clustered_data(n, kVariables, kComponents, 2024, 2.0, 1.5), {}, {}, {}};
  for (int k = 0; k < kComponents; ++k) {
    for (int j = 0; j < kVariables; ++j) problem.mu.push_back(2.0 * k + 0.3);
    problem.sigsq.push_back(1.0 + 0.25 * k);
    problem.pro.push_back(1.0 / kComponents);
  }
  return problem;
}

void report(benchmark::State& state, int n) {
  const double iterations = double(state.iterations()) * kIterations;
  // A rate counter inverted is seconds per unit, printed with an SI prefix (ms, us, ns).
  state.counters["time_per_iteration"] =
      benchmark::Counter(iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["time_per_observation_component"] = benchmark::Counter(
      iterations * n * kComponents, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_emvii(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), p = kVariables, G = kComponents;
  const Problem problem = make_problem(n);
  std::vector<double> z(std::size_t(n) * G);
  const int equal_pro = 0;
  const double noise_density = 0.0;
  for (auto _ : state) {
    std::vector<double> mu = problem.mu, sigsq = problem.sigsq, pro = problem.pro;
    int max_iter = kIterations;
    double tol = 0.0, eps = 0.0;
    emvii_(&equal_pro, problem.data.x.data(), &n, &p, &G, &noise_density, mu.data(), sigsq.data(),
           pro.data(), &max_iter, &tol, &eps, z.data());
    if (max_iter != kIterations) state.SkipWithError("the fit ended before max_iter");
    benchmark::DoNotOptimize(eps);
  }
  report(state, n);
}

void BM_mevii(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), p = kVariables, G = kComponents;
  const Problem problem = make_problem(n);
  const std::vector<double> start = problem.data.indicator();
  std::vector<double> z(start.size()), mu(std::size_t(p) * G), sigsq(G), pro(G);
  const int equal_pro = 0;
  const double noise_density = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    z = start;
    state.ResumeTiming();
    int max_iter = kIterations;
    double tol = 0.0, eps = 0.0;
    mevii_(&equal_pro, problem.data.x.data(), &n, &p, &G, &noise_density, z.data(), &max_iter, &tol,
           &eps, mu.data(), sigsq.data(), pro.data());
    if (max_iter != kIterations) state.SkipWithError("the fit ended before max_iter");
    benchmark::DoNotOptimize(eps);
  }
  report(state, n);
}

BENCHMARK(BM_emvii)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mevii)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
