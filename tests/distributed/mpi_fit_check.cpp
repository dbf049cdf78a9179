// The distributed ME fit over MPI: run under mpiexec with any number of processes, it fits
// every supported model to one data set (generated from the row number, so every rank makes
// the same rows without reading a file), gathers all memberships, and rank 0 writes every
// result as hexadecimal bits to the file named by argv[1]. The calling script compares these
// files across process counts and transports. Rank 0 also checks each fit against the
// one-process fit zelvar_fit_me (same status and iteration count, log-likelihood within 1e-10
// relative) and exits with status 1 when one differs.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "distributed/me_fit.h"
#include "distributed/mpi_communicator.h"
#include "prior/fit_support.h"

namespace {

using zelvar::distributed::Shard;

/// Row i: three groups by i mod 3 (or in runs of rows when `runs`), spread by a fixed
/// quasi-random sequence, so the data need no random generator shared between ranks.
void make_data(int n, int p, bool runs, std::vector<double>& x, std::vector<double>& z, int K) {
  x.assign(std::size_t(n) * p, 0.0);
  z.assign(std::size_t(n) * K, 0.0);
  for (int i = 0; i < n; ++i) {
    const int group = runs ? std::min(2, 3 * i / n) : i % 3;
    for (int j = 0; j < p; ++j) {
      const double u = std::fmod(0.6180339887498949 * (i + 1) * (j + 2) + 0.1 * j, 1.0);
      x[i + std::size_t(j) * n] = 20.0 + 3.0 * group * (j + 1) + 4.0 * (u - 0.5) * (1.0 + 0.2 * j);
    }
    for (int k = 0; k < K; ++k) z[i + std::size_t(k) * n] = k == group ? 0.8 : 0.2 / (K - 1);
  }
}

void write_hex(FILE* out, const char* label, const double* v, std::size_t count) {
  std::fprintf(out, "%s", label);
  for (std::size_t e = 0; e < count; ++e) {
    std::uint64_t bits;
    std::memcpy(&bits, v + e, sizeof bits);
    std::fprintf(out, " %016" PRIx64, bits);
  }
  std::fprintf(out, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  zelvar::distributed::MpiCommunicator mpi(&argc, &argv);
  if (argc != 2) {
    if (mpi.rank() == 0) std::fprintf(stderr, "usage: mpi_fit_check OUTPUT\n");
    return 2;
  }
  FILE* out = mpi.rank() == 0 ? std::fopen(argv[1], "w") : nullptr;
  if (mpi.rank() == 0 && out == nullptr) mpi.abort(2);
  const int n = 5000, G = 3;
  const std::int64_t block_rows = 256;  // 20 blocks: with 4 processes, 5 blocks each
  int failures = 0;
  struct Case {
    int model;
    bool noise, runs;
  };
  const Case cases[] = {
      {ZELVAR_E, false, false},   {ZELVAR_V, true, false},    {ZELVAR_EII, false, false},
      {ZELVAR_VII, true, false},  {ZELVAR_EEI, false, true},  {ZELVAR_VVI, false, false},
      {ZELVAR_EVI, true, false},  {ZELVAR_EEE, false, false}, {ZELVAR_EEE, true, true},
      {ZELVAR_EEV, false, false}, {ZELVAR_EEV, true, true},   {ZELVAR_VVV, false, true},
      {ZELVAR_VVV, true, false}};
  for (const Case& c : cases) {
    const int p = c.model <= ZELVAR_V ? 1 : 3, K = G + (c.noise ? 1 : 0);
    std::vector<double> x, z;
    make_data(n, p, c.runs, x, z, K);
    zelvar_fit_control control = zelvar::testing::default_control(300, 1e-10);
    control.noise_density = c.noise ? 1e-4 : 0.0;
    const Shard shard =
        zelvar::distributed::shard_of(x.data(), n, n, p, block_rows, mpi.rank(), mpi.size());
    std::vector<double> local = zelvar::distributed::in_block_layout(shard, z.data(), n, K);
    zelvar::testing::ParameterArrays parameters(c.model, p, G, c.noise);
    const zelvar_fit_result result =
        zelvar::distributed::fit_me(mpi, c.model, shard, G, control, parameters.view(), local);
    std::vector<std::int64_t> counts(mpi.size());
    for (int r = 0; r < mpi.size(); ++r) {
      const Shard other{
          n, p, block_rows, zelvar::distributed::blocks_of_rank(n, block_rows, r, mpi.size()), {}};
      counts[r] = other.local_rows() * K;
    }
    std::vector<double> all(std::size_t(n) * K);
    mpi.all_gather(local.data(), counts.data(), all.data());
    if (mpi.rank() != 0) continue;

    const char* name = zelvar::testing::model_name(c.model);
    std::fprintf(out, "%s noise %d status %d iterations %d\n", name, c.noise, result.status,
                 result.iterations);
    write_hex(out, "loglik", &result.log_likelihood, 1);
    write_hex(out, "change", &result.last_change, 1);
    for (auto* v :
         {&parameters.proportions, &parameters.means, &parameters.sigsq, &parameters.scale,
          &parameters.shape, &parameters.orientation, &parameters.factor}) {
      write_hex(out, "parameters", v->data(), v->size());
    }
    write_hex(out, "z", all.data(), all.size());

    zelvar::testing::ParameterArrays one(c.model, p, G, c.noise);
    std::vector<double> work(zelvar_fit_work_length(c.model, n, p, G));
    zelvar_parameters view = one.view();
    zelvar_fit_result reference{};
    zelvar_fit_me(c.model, x.data(), n, p, G, &control, nullptr, &view, z.data(), work.data(),
                  work.size(), nullptr, nullptr, &reference);
    const double relative = std::abs(result.log_likelihood - reference.log_likelihood) /
                            std::abs(reference.log_likelihood);
    std::printf("%s noise %d: %d iterations, relative difference %.2g from one process\n", name,
                c.noise, result.iterations, relative);
    if (reference.status != result.status || reference.iterations != result.iterations ||
        !(relative <= 1e-10)) {
      std::fprintf(stderr, "%s noise %d: status %d/%d iterations %d/%d relative %.3g\n", name,
                   c.noise, result.status, reference.status, result.iterations,
                   reference.iterations, relative);
      ++failures;
    }
  }
  if (out != nullptr) std::fclose(out);
  return failures == 0 ? 0 : 1;
}
