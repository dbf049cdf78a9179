// Time per iteration of the ellipsoidal fits emvvv_ and meeee_, at n = 1e4 and 1e5 observations
// with (p, G) = (8, 5) and (30, 4), on seeded clustered data; and side by side, at (n, p, G) =
// (1e5, 8, 5) and (2e4, 30, 4), the EM and ME fits of VVV, EEV and VEV on the same data (five
// repetitions each, for their medians). Each benchmark iteration runs a fit of kFitIterations
// iterations on fresh copies of the caller arrays; the counter "seconds_per_fit_iteration"
// divides the measured time by the iterations the fit performed. EEV and VEV size their work
// with LAPACK's workspace query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/principal_axes_fixture.h"

namespace {

constexpr int kFitIterations = 3;

struct Problem {
  zelvar::testing::ClusteredData data;
  std::vector<double> mu, chol, pro, z;
};

/// Starting values: cluster means shifted by 0.5, identity factors, equal proportions, the
/// indicator of the true partition.
Problem make_problem(int n, int p, int G, int slices) {
  Problem problem;
  problem.data = zelvar::testing::clustered_data(n, p, G, 2024, 3.0);
  problem.mu.assign(std::size_t(p) * G, 0.0);
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j) problem.mu[j + std::size_t(k) * p] = 3.0 * k + 0.5;
  problem.chol.assign(std::size_t(p) * p * slices, 0.0);
  for (int k = 0; k < slices; ++k)
    for (int j = 0; j < p; ++j) problem.chol[std::size_t(k) * p * p + j + std::size_t(j) * p] = 1.0;
  problem.pro.assign(G, 1.0 / G);
  problem.z = problem.data.indicator();
  return problem;
}

void report(benchmark::State& state, long long fit_iterations) {
  state.counters["seconds_per_fit_iteration"] = benchmark::Counter(
      double(fit_iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_emvvv(benchmark::State& state) {
  const int n = int(state.range(0)), p = int(state.range(1)), G = int(state.range(2));
  const Problem problem = make_problem(n, p, G, G);
  const int factored = 1, equal_pro = 0;
  const double noise_density = 0.0;
  std::vector<double> work(p), z(std::size_t(n) * G);
  long long fit_iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> mu = problem.mu, chol = problem.chol, pro = problem.pro;
    int max_iter = kFitIterations;
    double tol = -1.0, eps = 0.0;  // tol counts as 0: the fit runs to its limit
    state.ResumeTiming();
    emvvv_(&factored, &equal_pro, problem.data.x.data(), &n, &p, &G, &noise_density, mu.data(),
           chol.data(), pro.data(), &max_iter, &tol, &eps, work.data(), z.data());
    benchmark::DoNotOptimize(eps);
    fit_iterations += max_iter;
  }
  report(state, fit_iterations);
}

/// An ME fit, of meeee_ (one covariance slice) or mevvv_ (G slices), from the indicator of the
/// true partition.
void run_me(benchmark::State& state, bool one_slice, decltype(&meeee_) fit) {
  const int n = int(state.range(0)), p = int(state.range(1)), G = int(state.range(2));
  const int slices = one_slice ? 1 : G;
  const Problem problem = make_problem(n, p, G, slices);
  const int equal_pro = 0;
  const double noise_density = 0.0;
  std::vector<double> work(p), mu(std::size_t(p) * G), chol(std::size_t(p) * p * slices), pro(G);
  long long fit_iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> z = problem.z;
    int max_iter = kFitIterations;
    double tol = -1.0, eps = 0.0;
    state.ResumeTiming();
    fit(&equal_pro, problem.data.x.data(), &n, &p, &G, &noise_density, z.data(), &max_iter, &tol,
        &eps, mu.data(), chol.data(), pro.data(), work.data());
    benchmark::DoNotOptimize(eps);
    fit_iterations += max_iter;
  }
  report(state, fit_iterations);
}
void BM_meeee(benchmark::State& state) { run_me(state, true, meeee_); }
void BM_mevvv(benchmark::State& state) { run_me(state, false, mevvv_); }

/// Starting orientations: identity slices (the chol of make_problem); unit volumes and shape.
enum class Axes { Eev, Vev };
template <Axes kModel>
void BM_em_axes(benchmark::State& state) {
  const int n = int(state.range(0)), p = int(state.range(1)), G = int(state.range(2));
  const Problem problem = make_problem(n, p, G, G);
  const int input_form = 0, equal_pro = 0;
  const double noise_density = 0.0;
  const int lwork = zelvar::testing::svd_workspace(p);
  std::vector<double> work(std::size_t(std::max({lwork, 2 * p, p + G}))), sv(std::size_t(p) * G),
      z(std::size_t(n) * G);
  long long fit_iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> mu = problem.mu, orient = problem.chol, pro = problem.pro;
    std::vector<double> scale(kModel == Axes::Eev ? 1 : G, 1.0), shape(p, 1.0);
    int max_iter[2] = {kFitIterations, 100}, status = lwork;
    double tol[2] = {-1.0, 1e-10}, eps = 0.0;  // tol(1) counts as 0: the fit runs to its limit
    state.ResumeTiming();
    (kModel == Axes::Eev ? emeev_ : emvev_)(&input_form, &equal_pro, problem.data.x.data(), &n, &p,
                                            &G, &noise_density, mu.data(), scale.data(),
                                            shape.data(), orient.data(), pro.data(), max_iter, tol,
                                            &eps, &status, work.data(), z.data(), sv.data());
    benchmark::DoNotOptimize(eps);
    fit_iterations += max_iter[0];
  }
  report(state, fit_iterations);
}

template <Axes kModel>
void BM_me_axes(benchmark::State& state) {
  const int n = int(state.range(0)), p = int(state.range(1)), G = int(state.range(2));
  const Problem problem = make_problem(n, p, G, G);
  const int equal_pro = 0;
  const double noise_density = 0.0;
  const int lwork = zelvar::testing::svd_workspace(p);
  std::vector<double> work(std::size_t(std::max({lwork, 2 * p, p + G}))), sv(p),
      mu(std::size_t(p) * G), orient(std::size_t(p) * p * G), pro(G), shape(p),
      scale(kModel == Axes::Eev ? 1 : G);
  long long fit_iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> z = problem.z;
    int max_iter[2] = {kFitIterations, 100}, status = lwork;
    double tol[2] = {-1.0, 1e-10}, eps = 0.0;
    state.ResumeTiming();
    (kModel == Axes::Eev ? meeev_ : mevev_)(&equal_pro, problem.data.x.data(), &n, &p, &G,
                                            &noise_density, z.data(), max_iter, tol, &eps, &status,
                                            mu.data(), scale.data(), shape.data(), orient.data(),
                                            pro.data(), work.data(), sv.data());
    benchmark::DoNotOptimize(eps);
    fit_iterations += max_iter[0];
  }
  report(state, fit_iterations);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000}) {
    b->Args({n, 8, 5});
    b->Args({n, 30, 4});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

/// The side-by-side comparison: five repetitions, reported as mean, median and spread.
void side_by_side(benchmark::internal::Benchmark* b) {
  b->Args({100000, 8, 5});
  b->Args({20000, 30, 4});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_emvvv)->Apply(sizes);
BENCHMARK(BM_meeee)->Apply(sizes);
BENCHMARK(BM_emvvv)->Name("side_by_side/emvvv")->Apply(side_by_side);
BENCHMARK_TEMPLATE(BM_em_axes, Axes::Eev)->Name("side_by_side/emeev")->Apply(side_by_side);
BENCHMARK_TEMPLATE(BM_em_axes, Axes::Vev)->Name("side_by_side/emvev")->Apply(side_by_side);
BENCHMARK(BM_mevvv)->Name("side_by_side/mevvv")->Apply(side_by_side);
BENCHMARK_TEMPLATE(BM_me_axes, Axes::Eev)->Name("side_by_side/meeev")->Apply(side_by_side);
BENCHMARK_TEMPLATE(BM_me_axes, Axes::Vev)->Name("side_by_side/mevev")->Apply(side_by_side);

}  // namespace
