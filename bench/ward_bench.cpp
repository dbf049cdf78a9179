// Ward agglomeration of seeded clustered data (p = 4, four clusters), every observation its own
// group: hceii_ for the full hierarchy, the same with the plain-scan selection (the reference the
// cached row minima must reproduce), and hc1e_ on the first variable. Inputs are restored before
// every iteration outside the timed region, since the routines overwrite x, ic and d.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "agglomeration/ward.h"
#include "frame/entry_points.h"
#include "hierarchy_bench.h"
#include "support/data.h"

namespace {

using zelvar::Index;
namespace agglomeration = zelvar::agglomeration;
using zelvar::bench::time_after_restoring_inputs;

zelvar::bench::HierarchyInputs make_inputs(int n, int p) {
  const auto clustered = zelvar::testing::clustered_data(n, p, 4, 20261221);
  return zelvar::bench::hierarchy_inputs(clustered.x, n, p, 3 * (n - 1));
}

void BM_hceii(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), 4);
  std::vector<double> x, v(4), d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  time_after_restoring_inputs(state, in, x, ic, [&] {
    hceii_(x.data(), &in.n, &in.p, ic.data(), &in.n, &ns, v.data(), &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hceii)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_hceii_plain_scan(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), 4);
  std::vector<double> x, d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  time_after_restoring_inputs(state, in, x, ic, [&] {
    agglomeration::ward::agglomerate(zelvar::MatrixView<double>{x.data(), in.n, in.p, in.n},
                                     zelvar::VectorView<int>{ic.data(), in.n}, in.n, in.n - 1,
                                     zelvar::VectorView<double>{d.data(), in.length},
                                     agglomeration::PairLayout::TwoColumns,
                                     agglomeration::Selection::PlainScan);
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hceii_plain_scan)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_hc1e(benchmark::State& state) {
  const auto in = make_inputs(int(state.range(0)), 1);
  std::vector<double> x, d(static_cast<std::size_t>(in.length));
  std::vector<int> ic;
  const int ns = in.n - 1;
  time_after_restoring_inputs(state, in, x, ic, [&] {
    hc1e_(x.data(), &in.n, ic.data(), &in.n, &ns, &in.length, d.data());
    benchmark::DoNotOptimize(d.data());
  });
}
BENCHMARK(BM_hc1e)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
