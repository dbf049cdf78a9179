// The likelihood agglomerations beside Ward on the same data: seeded clustered data (p = 4, four
// clusters), every observation its own group, the full hierarchy. hceii_, hcvii_, hc1v_ (on the
// first variable) and hcvvv_ at ng = 1000, 2000, 5000; hceee_ at 250, 500, 1000, 2000, since
// every one of its merges re-evaluates all pairs, and at 2000 with eight variables beside
// hcvvv_'s (BM_hceee_p8). Inputs are restored before every iteration outside the timed region,
// since the routines overwrite x, ic and d.
//
// Targets at ng = 5000: hcvii_ at most 3 times hceii_'s time, hcvvv_ at most 15 times; hceee_ at
// ng = 2000, p = 8 at most 15 times hcvvv_'s at the same size.
// hcvvv_ also at ng = 2000 with eight variables (BM_hcvvv_p8), the clustering program's start on
// a sample. Since hcvvv_ evaluates the merged group's unions in blocks of lanes (vvv.h), it
// takes 84, 320 and 2116 ms at ng = 1000, 2000 and 5000 (before: 158, 735, 4471 ms), and 255 ms
// with eight variables (before: 759 ms): fastest of nine runs each, RelWithDebInfo, on a shared
// 15-core AMD EPYC (AVX2) machine.
// Run: build/bench/likelihood_hc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
// (about two minutes; hceee_ is O(ng^3 p): every merge re-evaluates all pairs, O(p) each)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "frame/entry_points.h"
#include "hierarchy_bench.h"
#include "support/data.h"

namespace {

using zelvar::bench::time_after_restore;
using zelvar::bench::time_after_restoring_inputs;

constexpr int kVariables = 4;

// Four clusters in max(p, kVariables) variables, of which the first p are used.
zelvar::bench::HierarchyInputs make_inputs(int n, int p) {
  const auto clustered =
      zelvar::testing::clustered_data(n, p > kVariables ? p : kVariables, 4, 20261221);
  return zelvar::bench::hierarchy_inputs(clustered.x, n, p, 5 * (n - 1));
}

void BM_hceii(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), kVariables);
  std::vector<double> x, v(kVariables), d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  time_after_restoring_inputs(state, in, x, ic, [&] {
    hceii_(x.data(), &in.n, &in.p, ic.data(), &in.n, &ns, v.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hceii)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_hcvii(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), kVariables);
  std::vector<double> x, v(kVariables), d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  double alpha = 1.0;
  time_after_restoring_inputs(state, in, x, ic, &alpha, [&] {
    hcvii_(x.data(), &in.n, &in.p, ic.data(), &in.n, &ns, &alpha, v.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hcvii)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_hc1v(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), 1);
  std::vector<double> x, d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  double alpha = 1.0;
  time_after_restoring_inputs(state, in, x, ic, &alpha, [&] {
    hc1v_(x.data(), &in.n, ic.data(), &in.n, &ns, &alpha, &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hc1v)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void run_hcvvv(benchmark::State& state, int variables) {
  const auto in = make_inputs(int(state.range(0)), variables);
  const int p = in.p, square = p * p;
  std::vector<double> x, v(p), u(square), w(square), r(square),
      d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  const double beta = 1.0;
  double alpha = 1.0;
  time_after_restore(
      state,
      [&] {
        x.assign(std::size_t(in.n) * std::size_t(p + 1), 0.0);
        std::copy(in.data.begin(), in.data.end(), x.begin());
        ic = in.labels;
        alpha = 1.0;
      },
      [&] {
        hcvvv_(x.data(), &in.n, &p, ic.data(), &in.n, &ns, &alpha, &beta, v.data(), u.data(),
               w.data(), r.data(), &in.length, d.data());
        benchmark::DoNotOptimize(d.data());
      });
}
void BM_hcvvv(benchmark::State& state) { run_hcvvv(state, kVariables); }
BENCHMARK(BM_hcvvv)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
// Eight variables, as the clustering program's start on a sample of 2000 rows of wider data.
void BM_hcvvv_p8(benchmark::State& state) { run_hcvvv(state, 8); }
BENCHMARK(BM_hcvvv_p8)->Arg(2000)->Unit(benchmark::kMillisecond);

// hceee_ up to merge `stop`: stop 0 is the whole hierarchy. Since the first k merges do not
// depend on ns, the time up to the end of each phase gives the phase split by differences.
void run_hceee(benchmark::State& state, int stop, int variables = kVariables) {
  const auto in = make_inputs(int(state.range(0)), variables);
  const int p = in.p, square = p * p;
  const int ns = stop > 0 ? stop : in.n - 1;
  std::vector<double> x, v(p), u(square), w(square), r(square);
  std::vector<int> ic, ia(static_cast<std::size_t>(ns)), ib(static_cast<std::size_t>(ns));
  time_after_restoring_inputs(state, in, x, ic, [&] {
    hceee_(x.data(), &in.n, &p, ic.data(), &in.n, &ns, ia.data(), ib.data(), v.data(), u.data(),
           w.data(), r.data());
    benchmark::DoNotOptimize(x.data());
  });
  state.counters["first_combined"] = v[0];
  state.counters["determinant_choice"] = v[1];
}
void BM_hceee(benchmark::State& state) { run_hceee(state, 0); }
BENCHMARK(BM_hceee)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// Eight variables at ng = 2000, beside BM_hcvvv_p8: the clustering program's start on a sample.
void BM_hceee_p8(benchmark::State& state) { run_hceee(state, 0, 8); }
BENCHMARK(BM_hceee_p8)->Arg(2000)->Unit(benchmark::kMillisecond);

// The phase split at ng = 1000: the trace phase alone (its p - 1 merges); the rest is the
// transition phase up to the stage of the determinant's choice (the counter determinant_choice
// of the full run) and the determinant phase after it.
void BM_hceee_trace_phase(benchmark::State& state) { run_hceee(state, kVariables - 1); }
BENCHMARK(BM_hceee_trace_phase)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
