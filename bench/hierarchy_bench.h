// What the agglomeration benchmarks share: the inputs of a full hierarchy on seeded data, every
// observation its own group, and the timing loop that restores what a routine overwrites (x, ic,
// d and the like) before every iteration, outside the timed region.
#ifndef ZELVAR_BENCH_HIERARCHY_BENCH_H
#define ZELVAR_BENCH_HIERARCHY_BENCH_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zelvar::bench {

struct HierarchyInputs {
  int n, p;
  std::vector<double> data;  // n by p, column-major
  std::vector<int> labels;   // 1 .. n: every observation its own group
  int length;                // of d: n(n-1)/2 pairs, at least the routine's least length
};

/// The first p columns of the n-row column-major x, with the labels 1 .. n and the length of d
/// max(n(n-1)/2, least_length).
inline HierarchyInputs hierarchy_inputs(const std::vector<double>& x, int n, int p,
                                        int least_length) {
  std::vector<int> labels(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) labels[static_cast<std::size_t>(k)] = k + 1;
  std::vector<double> data(x.begin(), x.begin() + std::ptrdiff_t(n) * p);
  return {n, p, std::move(data), std::move(labels), std::max(n * (n - 1) / 2, least_length)};
}

/// Times `call` once per benchmark iteration, each time after `restore`, which runs paused.
template <class Restore, class Call>
void time_after_restore(benchmark::State& state, Restore&& restore, Call&& call) {
  for (auto _ : state) {
    state.PauseTiming();
    restore();
    state.ResumeTiming();
    call();
  }
}

/// The same, restoring x and ic, the data and labels the routine overwrites, from `in`, and,
/// given one, alpha := 1 (the variable-volume routines floor it in place).
template <class Call>
void time_after_restoring_inputs(benchmark::State& state, const HierarchyInputs& in,
                                 std::vector<double>& x, std::vector<int>& ic, double* alpha,
                                 Call&& call) {
  time_after_restore(
      state,
      [&] {
        x = in.data;
        ic = in.labels;
        if (alpha) *alpha = 1.0;
      },
      call);
}
template <class Call>
void time_after_restoring_inputs(benchmark::State& state, const HierarchyInputs& in,
                                 std::vector<double>& x, std::vector<int>& ic, Call&& call) {
  time_after_restoring_inputs(state, in, x, ic, nullptr, call);
}

}  // namespace zelvar::bench

#endif  // ZELVAR_BENCH_HIERARCHY_BENCH_H
