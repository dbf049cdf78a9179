// Time per iteration of the distributed ME fit under MPI, split into compute and collective.
//
//   mpiexec -n P distributed_iterations MODEL N P_VARIABLES G ITERATIONS
//
// Each rank makes only the rows of its own blocks, from their row numbers (G groups, shifted
// means, a fixed quasi-random spread), so no rank holds the whole data. The fit runs exactly
// ITERATIONS iterations (tol = 0) from memberships 0.7 in the row's group. Process 0 prints the
// wall time per iteration, the part spent inside the all-gather (waiting included), and the
// final log-likelihood (identical for every P).
#include <mpi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "distributed/me_fit.h"
#include "distributed/mpi_communicator.h"
#include "run/run.h"

namespace {

using zelvar::distributed::Communicator;

/// Forwards to another communicator and adds up the wall time spent in its collectives.
class TimedCommunicator final : public Communicator {
 public:
  explicit TimedCommunicator(Communicator& inner) : inner_(inner) {}
  int rank() const override { return inner_.rank(); }
  int size() const override { return inner_.size(); }
  void all_gather(const double* mine, const std::int64_t* counts, double* all) override {
    const double t0 = MPI_Wtime();
    inner_.all_gather(mine, counts, all);
    seconds += MPI_Wtime() - t0;
  }
  void broadcast(double* data, std::int64_t count, int root) override {
    const double t0 = MPI_Wtime();
    inner_.broadcast(data, count, root);
    seconds += MPI_Wtime() - t0;
  }
  double seconds = 0.0;

 private:
  Communicator& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  zelvar::distributed::MpiCommunicator mpi(&argc, &argv);
  if (argc != 6) {
    if (mpi.rank() == 0) std::fprintf(stderr, "usage: distributed_iterations MODEL N P G ITER\n");
    return 2;
  }
  const auto model = zelvar::run::model_from_name(argv[1]);
  const std::int64_t n = std::atoll(argv[2]);
  const int p = std::atoi(argv[3]), G = std::atoi(argv[4]), iterations = std::atoi(argv[5]);
  if (!model || n < 1 || p < 1 || G < 1 || iterations < 1) return 2;
  const int code = int(*model);

  zelvar::distributed::Shard shard;
  shard.total_rows = n;
  shard.p = p;
  shard.block_rows = zelvar::distributed::kBlockRows;
  shard.blocks = zelvar::distributed::blocks_of_rank(n, shard.block_rows, mpi.rank(), mpi.size());
  shard.x.resize(std::size_t(shard.local_rows()) * p);
  std::vector<double> z(std::size_t(shard.local_rows()) * G, 0.3 / (G > 1 ? G - 1 : 1));
  std::size_t at = 0;
  for (std::int64_t b = shard.blocks.first; b < shard.blocks.first + shard.blocks.count; ++b) {
    const std::int64_t rows = shard.rows_of(b);
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::int64_t row = b * shard.block_rows + i;
      const int group = int(row % G);
      for (int j = 0; j < p; ++j) {
        const double u = std::fmod(0.6180339887498949 * double(row + 1) + 0.7548776662 * j, 1.0);
        const double v = std::fmod(0.5698402910 * double(row + 1) * (j + 1), 1.0);
        shard.x[at * p + i + j * rows] =
            1.5 * group * ((j + group) % 3) + 3.0 * (u - 0.5) + (v - 0.5);
      }
      for (int k = 0; k < G; ++k)
        z[at * G + i + k * rows] = k == group ? (G > 1 ? 0.7 : 1.0) : 0.3 / (G - 1);
    }
    at += std::size_t(rows);
  }
  std::vector<double> proportions(G), means(std::size_t(p) * G), sigsq(G), scale(G),
      shape(std::size_t(p) * G), factor(std::size_t(p) * p * G);
  zelvar_parameters parameters{proportions.data(), means.data(), sigsq.data(), scale.data(),
                               shape.data(),       nullptr,      factor.data()};
  const zelvar_fit_control control{iterations, 0.0, 2.220446049250313e-16, 100, 1e-8, 0, 0.0};
  TimedCommunicator timed(mpi);
  MPI_Barrier(MPI_COMM_WORLD);
  const double t0 = MPI_Wtime();
  const zelvar_fit_result result =
      zelvar::distributed::fit_me(timed, code, shard, G, control, parameters, z);
  const double wall = MPI_Wtime() - t0;
  if (mpi.rank() == 0) {
    std::printf(
        "%s n=%lld p=%d G=%d processes=%d: %d iterations, %.4f s per iteration, "
        "%.4f s of it in the all-gather; loglik %.17g (%s)\n",
        argv[1], static_cast<long long>(n), p, G, mpi.size(), result.iterations,
        wall / result.iterations, timed.seconds / result.iterations, result.log_likelihood,
        zelvar_fit_status_text(result.status));
  }
  return 0;
}
