// The constants of the distributed fit's cost per iteration, measured one by one (README.md
// puts them into a model of the time for many processes):
//
//   mpiexec -n P distributed_costs gather [RECORD_DOUBLES]
//     the all-gather of the statistics records alone: per block count b per process (1 to
//     256), every process contributes b records of RECORD_DOUBLES doubles (default 367, one
//     block's record at p = 8, G = 5 for VVV and EEE, with its log-likelihood), through the
//     communicator the fit uses. Each call starts after a barrier; its time is the slowest
//     process's, and the line gives the median and the minimum over the repetitions.
//
//   mpiexec -n P distributed_costs compute MODEL [P_VARIABLES G]
//     on every process at once (P = 1: alone; P > 1: with P - 1 others competing for the
//     memory), one full block of 65,536 rows: the fit's iteration on one block (M-step, E-step,
//     the block's statistics), the statistics alone, one fold of a block's record into the
//     combined record (zelvar_combine_statistics), and the M-step from combined statistics.
//     The line gives the median over the processes of each one's median time.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/me_fit.h"
#include "distributed/mpi_communicator.h"
#include "frame/statistics.h"
#include "run/run.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

/// The median over the processes of each process's value, on rank 0.
double median_over_processes(double mine, int size) {
  std::vector<double> all(size);
  MPI_Gather(&mine, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  return median(all);
}

void gather(zelvar::distributed::MpiCommunicator& mpi, std::int64_t record) {
  const int P = mpi.size();
  if (mpi.rank() == 0) {
    std::printf("# all-gather, %d processes, records of %lld doubles; microseconds per call\n", P,
                static_cast<long long>(record));
    std::printf("%-10s %-8s %-14s %-14s %-10s %-10s\n", "processes", "blocks", "bytes_each",
                "bytes_total", "median_us", "min_us");
  }
  for (std::int64_t blocks : {1, 2, 4, 8, 16, 64, 256}) {
    const std::int64_t mine = blocks * record;
    std::vector<std::int64_t> counts(P, mine);
    std::vector<double> local(mine, 1.0 + mpi.rank()), all(std::size_t(mine) * P);
    // About 0.2 s of calls at the largest sizes, at least 30 calls.
    const int repetitions = int(std::clamp<std::int64_t>(200000000 / (mine * P * 8 + 1), 30, 2000));
    std::vector<double> times;
    for (int r = 0; r < repetitions + 3; ++r) {
      MPI_Barrier(MPI_COMM_WORLD);
      const double t0 = MPI_Wtime();
      mpi.all_gather(local.data(), counts.data(), all.data());
      double t = MPI_Wtime() - t0, slowest = 0.0;
      MPI_Allreduce(&t, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      if (r >= 3) times.push_back(slowest);  // the first calls set up the connections
    }
    if (mpi.rank() == 0) {
      std::printf("%-10d %-8lld %-14lld %-14lld %-10.2f %-10.2f\n", P,
                  static_cast<long long>(blocks), static_cast<long long>(mine * 8),
                  static_cast<long long>(mine * 8 * P), 1e6 * median(times),
                  1e6 * *std::min_element(times.begin(), times.end()));
    }
  }
}

int compute(zelvar::distributed::MpiCommunicator& mpi, const char* name, int model, int p, int G) {
  using zelvar::distributed::kBlockRows;
  // One block of rows from G Gaussian groups (seeded), group k's mean 2 ((3k + j) mod 5) in
  // variable j, standard deviation 1 + 0.1 j; memberships 0.7 in the row's group.
  zelvar::distributed::Shard shard;
  shard.total_rows = kBlockRows;
  shard.p = p;
  shard.blocks = {0, 1};
  shard.x.resize(std::size_t(kBlockRows) * p);
  std::vector<double> z0(std::size_t(kBlockRows) * G);
  std::mt19937_64 rng(20270104);
  std::normal_distribution<double> normal;
  for (std::int64_t i = 0; i < kBlockRows; ++i) {
    const int group = int(i % G);
    for (int j = 0; j < p; ++j)
      shard.x[i + j * kBlockRows] = 2.0 * ((3 * group + j) % 5) + (1.0 + 0.1 * j) * normal(rng);
    for (int k = 0; k < G; ++k)
      z0[i + k * kBlockRows] = G == 1 ? 1.0 : (k == group ? 0.7 : 0.3 / (G - 1));
  }
  std::vector<double> proportions(G), means(std::size_t(p) * G), sigsq(G), scale(G),
      shape(std::size_t(p) * G), orientation(std::size_t(p) * p * G),
      factor(std::size_t(p) * p * G);
  zelvar_parameters parameters{proportions.data(), means.data(),       sigsq.data(), scale.data(),
                               shape.data(),       orientation.data(), factor.data()};

  // The fit's iteration on one block, alone in a group of one rank: M-step, E-step, statistics.
  const int iterations = 10;
  const zelvar_fit_control control{iterations, 0.0, 2.220446049250313e-16, 100, 1e-8, 0, 0.0};
  zelvar::distributed::InProcessGroup group(1);
  std::vector<double> per_iteration;
  std::vector<double> z;
  for (int r = 0; r < 5; ++r) {
    z = z0;
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime();
    const zelvar_fit_result result =
        zelvar::distributed::fit_me(group.member(0), model, shard, G, control, parameters, z);
    const double seconds = MPI_Wtime() - t0;
    if (result.status != ZELVAR_FIT_ITERATION_LIMIT && result.status != ZELVAR_FIT_CONVERGED) {
      std::fprintf(stderr, "distributed_costs: the fit stopped in iteration %d: %s\n",
                   result.iterations, zelvar_fit_status_text(result.status));
      return 1;
    }
    per_iteration.push_back(seconds / result.iterations);
  }

  // The pieces, from the final memberships.
  const std::size_t length = zelvar_statistics_length(model, p, G);
  std::vector<double> record(length), combined(length), work(p),
      m_work(zelvar_m_step_work_length(model, p));
  std::vector<double> statistics, fold, m_step;
  for (int r = 0; r < 5; ++r) {
    const double t0 = MPI_Wtime();
    zelvar_block_statistics(model, shard.x.data(), kBlockRows, kBlockRows, p, z.data(), kBlockRows,
                            G, 0, record.data(), work.data());
    statistics.push_back(MPI_Wtime() - t0);
  }
  const int folds = 20000;
  for (int r = 0; r < 5; ++r) {
    combined = record;
    const double t0 = MPI_Wtime();
    for (int f = 0; f < folds; ++f)
      zelvar_combine_statistics(model, p, G, combined.data(), record.data(), work.data());
    fold.push_back((MPI_Wtime() - t0) / folds);
  }
  const int steps = 2000;
  for (int r = 0; r < 5; ++r) {
    const double t0 = MPI_Wtime();
    for (int s = 0; s < steps; ++s)
      zelvar_m_step_from_statistics(model, p, G, 0, record.data(), kBlockRows, &control,
                                    &parameters, m_work.data());
    m_step.push_back((MPI_Wtime() - t0) / steps);
  }
  const int P = mpi.size();
  const double block = median_over_processes(median(per_iteration), P);
  const double stats = median_over_processes(median(statistics), P);
  const double combine = median_over_processes(median(fold), P);
  const double step = median_over_processes(median(m_step), P);
  if (mpi.rank() == 0) {
    std::printf(
        "%s p=%d G=%d, one block of %lld rows, %d process(es) at once: iteration on the block "
        "%.3f ms (of it the statistics %.3f ms), fold of one record %.2f us, M-step %.2f us; "
        "record %zu doubles\n",
        name, p, G, static_cast<long long>(kBlockRows), P, 1e3 * block, 1e3 * stats, 1e6 * combine,
        1e6 * step, length + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zelvar::distributed::MpiCommunicator mpi(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gather" && argc <= 3) {
    gather(mpi, argc == 3 ? std::atoll(argv[2]) : 367);
    return 0;
  }
  if (mode == "compute" && (argc == 3 || argc == 5)) {
    const auto model = zelvar::run::model_from_name(argv[2]);
    const int p = argc == 5 ? std::atoi(argv[3]) : 8, G = argc == 5 ? std::atoi(argv[4]) : 5;
    if (model && p >= 1 && G >= 1) return compute(mpi, argv[2], int(*model), p, G);
  }
  if (mpi.rank() == 0) {
    std::fprintf(stderr,
                 "usage: distributed_costs gather [RECORD_DOUBLES]\n"
                 "       distributed_costs compute MODEL [P_VARIABLES G]\n");
  }
  return 2;
}
