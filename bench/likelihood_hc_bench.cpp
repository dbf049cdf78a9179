// The likelihood agglomerations beside Ward on the same data: seeded clustered data (p = 4, four
// clusters), every observation its own group, the full hierarchy. hceii_, hcvii_, hc1v_ (on the
// first variable) and hcvvv_ at ng = 1000, 2000, 5000; hceee_ at 250, 500, 1000, since every one
// of its merges re-evaluates all pairs. Inputs are restored before every iteration outside the
// timed region, since the routines overwrite x, ic and d.
//
// Targets at ng = 5000: hcvii_ at most 3 times hceii_'s time, hcvvv_ at most 15 times.
// Run: build/bench/likelihood_hc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace {

constexpr int kVariables = 4;

struct Inputs {
  int n, p;
  std::vector<double> data;  // n by p, column-major
  std::vector<int> labels;
  int length;
};
Inputs make_inputs(int n, int p) {
  const auto clustered = zelvar::testing::clustered_data(n, kVariables, 4, 20261221);
  std::vector<int> labels(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) labels[static_cast<std::size_t>(k)] = k + 1;
  std::vector<double> data(clustered.x.begin(), clustered.x.begin() + std::ptrdiff_t(n) * p);
  return {n, p, data, labels, std::max(n * (n - 1) / 2, 5 * (n - 1))};
}

void BM_hceii(benchmark::State& state) {
  const Inputs in = make_inputs(int(state.range(0)), kVariables);
  std::vector<double> x, v(kVariables), d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  for (auto _ : state) {
    state.PauseTiming();
    x = in.data;
    ic = in.labels;
    state.ResumeTiming();
    hceii_(x.data(), &in.n, &in.p, ic.data(), &in.n, &ns, v.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_hceii)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_hcvii(benchmark::State& state) {
  const Inputs in = make_inputs(int(state.range(0)), kVariables);
  std::vector<double> x, v(kVariables), d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  for (auto _ : state) {
    state.PauseTiming();
    x = in.data;
    ic = in.labels;
    double alpha = 1.0;
    state.ResumeTiming();
    hcvii_(x.data(), &in.n, &in.p, ic.data(), &in.n, &ns, &alpha, v.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_hcvii)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_hc1v(benchmark::State& state) {
  const Inputs in = make_inputs(int(state.range(0)), 1);
  std::vector<double> x, d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  for (auto _ : state) {
    state.PauseTiming();
    x = in.data;
    ic = in.labels;
    double alpha = 1.0;
    state.ResumeTiming();
    hc1v_(x.data(), &in.n, ic.data(), &in.n, &ns, &alpha, &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_hc1v)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_hcvvv(benchmark::State& state) {
  const Inputs in = make_inputs(int(state.range(0)), kVariables);
  const int p = in.p, square = p * p;
  std::vector<double> x, v(p), u(square), w(square), r(square),
      d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  const double beta = 1.0;
  for (auto _ : state) {
    state.PauseTiming();
    x.assign(std::size_t(in.n) * std::size_t(p + 1), 0.0);
    std::copy(in.data.begin(), in.data.end(), x.begin());
    ic = in.labels;
    double alpha = 1.0;
    state.ResumeTiming();
    hcvvv_(x.data(), &in.n, &p, ic.data(), &in.n, &ns, &alpha, &beta, v.data(), u.data(), w.data(),
           r.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_hcvvv)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
