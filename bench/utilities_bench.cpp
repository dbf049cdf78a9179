// The data utilities and single-Gaussian fits the clustering run calls on the whole data set:
// zelvol_ (noise density: centring, x'x, eigen-decomposition, n p projections) and mvnxxx_
// (Givens rotations of every centred row), at n = 1e4 and 1e5 observations of p = 10
// variables. Each iteration copies x first (both routines overwrite it), which is included:
// a caller must do the same.
#include <benchmark/benchmark.h>

#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace {

constexpr int kVariables = 10;

void BM_zelvol(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), p = kVariables;
  const auto data = zelvar::testing::clustered_data(n, p, 3, 2026, 3.0);
  std::vector<double> x = data.x, extent(p), evec(p * p), scatter(p * p), work(n);
  std::vector<int> iwork(1);
  int lwork = -1, liwork = -1, info = 0;
  zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
          iwork.data(), &liwork, &info);
  work.resize(lwork);
  iwork.resize(liwork);
  const int work_length = lwork, integer_work_length = liwork;
  for (auto _ : state) {
    x = data.x;
    lwork = work_length;
    liwork = integer_work_length;
    zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
    if (info != 0) state.SkipWithError("zelvol_ failed");
    benchmark::DoNotOptimize(extent.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_mvnxxx(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), p = kVariables;
  const auto data = zelvar::testing::clustered_data(n, p, 3, 2026, 3.0);
  std::vector<double> x, mu(p), chol(p * p);
  double loglik = 0.0;
  for (auto _ : state) {
    x = data.x;
    mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
    benchmark::DoNotOptimize(loglik);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_zelvol)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mvnxxx)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
