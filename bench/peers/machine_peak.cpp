// The machine's rate of separate multiplies and adds on the widest vectors the library's kernels
// use here (AVX-512F, AVX2 or SSE2, by what the processor reports), in GFlop/s, on one thread:
// twelve independent chains a := a * m + b, compiled without contraction into fused
// multiply-adds, as the library's kernels are. It is the ceiling of any kernel whose operations
// are multiplies and adds in IEEE order; em_peers_table.py sets the least arithmetic of a model
// against it. Prints the best of `repeats` timings (default 5), as "peak <GFlop/s> <isa>".
//
//   machine_peak [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChains = 12;
constexpr long kSteps = 20000000;  // per chain and timing
volatile double result_sink;

using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
using Octet = double __attribute__((vector_size(8 * sizeof(double))));

// One timing of kChains chains of Vectors, in GFlop/s. Always inlined, so that each caller's
// instruction set is the one it runs on.
template <class Vector>
[[gnu::always_inline]] inline double time_chains() {
  constexpr int width = sizeof(Vector) / sizeof(double);
  Vector a[kChains];
  Vector m = Vector{} + 1.0000001, b = Vector{} + 1e-9;
  for (int c = 0; c < kChains; ++c) a[c] = Vector{} + double(c);
  const auto start = std::chrono::steady_clock::now();
  for (long s = 0; s < kSteps; ++s) {
#pragma GCC unroll 12
    for (int c = 0; c < kChains; ++c) a[c] = a[c] * m + b;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double sink = 0.0;
  for (int c = 0; c < kChains; ++c) sink += a[c][0];
  // The chains' values go to a volatile, so they are computed; without fast-math nothing in them
  // can be reassociated or fused.
  result_sink = sink;
  return double(kSteps) * kChains * width * 2 / seconds / 1e9;
}

double peak_sse2() { return time_chains<Pair>(); }
#if defined(__x86_64__)
__attribute__((target("avx2"))) double peak_avx2() { return time_chains<Quad>(); }
__attribute__((target("avx512f"))) double peak_avx512() { return time_chains<Octet>(); }
#endif

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f"), avx2 = __builtin_cpu_supports("avx2");
  const auto measure = [&] { return avx512 ? peak_avx512() : avx2 ? peak_avx2() : peak_sse2(); };
  const char* isa = avx512 ? "avx512f" : avx2 ? "avx2" : "sse2";
#else
  // Elsewhere the library's kernels have one version: two-double vectors stand for it.
  const auto measure = [] { return peak_sse2(); };
  const char* isa = "pairs";
#endif
  double best = 0.0;
  for (int r = 0; r < repeats; ++r) {
    const double rate = measure();
    if (rate > best) best = rate;
  }
  std::printf("peak %.2f %s\n", best, isa);
}
