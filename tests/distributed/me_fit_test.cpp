// The ME fit over the ranks of a communicator (distributed/me_fit.h), with the ranks as threads
// of one in-process group: identical bits for every number of ranks, and the one-process fit's
// log-likelihood and iteration count.
#include "distributed/me_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "prior/fit_support.h"

namespace {

using zelvar::distributed::fit_me;
using zelvar::distributed::InProcessGroup;
using zelvar::distributed::Shard;
using zelvar::testing::ParameterArrays;

struct Data {
  int n, p, G, K;
  std::vector<double> x, z;  // n by p, n by K
};

/// Three groups; memberships soft (or hard: the group itself), with a noise column when asked.
/// `ordered` puts the groups in runs of rows (group 2 only in the last third), so that the
/// first ranks hold no row of it.
Data make_data(int n, int p, bool noise, bool hard, bool ordered, unsigned seed = 11) {
  Data d{n, p, 3, 3 + (noise ? 1 : 0), {}, {}};
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.05, 1.0);
  d.x.resize(std::size_t(n) * p);
  d.z.resize(std::size_t(n) * d.K);
  for (int i = 0; i < n; ++i) {
    const int group = ordered ? std::min(2, 3 * i / n) : i % 3;
    for (int j = 0; j < p; ++j) {
      d.x[i + std::size_t(j) * n] = 50.0 + 4.0 * group * (j + 1) + normal(rng) * (1.0 + 0.3 * j);
    }
    std::vector<double> w(d.K);
    double sum = 0.0;
    for (int k = 0; k < d.K; ++k) {
      w[k] = hard ? (k == group ? 1.0 : 0.0) : (k == group ? 6.0 : 0.5) * uniform(rng);
      sum += w[k];
    }
    for (int k = 0; k < d.K; ++k) d.z[i + std::size_t(k) * n] = w[k] / sum;
  }
  return d;
}

struct Outcome {
  zelvar_fit_result result{};
  ParameterArrays parameters;
  std::vector<double> z;  // every rank's memberships, in rank order (the block layout of all)
  bool ranks_agree = true;
};

Outcome run_ranks(int model, const Data& d, const zelvar_fit_control& control, int ranks,
                  std::int64_t block_rows, const zelvar_prior* prior = nullptr) {
  const bool noise = control.noise_density > 0.0;
  InProcessGroup group(ranks);
  std::vector<ParameterArrays> parameters(ranks, ParameterArrays(model, d.p, d.G, noise));
  std::vector<zelvar_fit_result> results(ranks);
  std::vector<std::vector<double>> z(ranks);
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r) {
    threads.emplace_back([&, r] {
      const Shard shard =
          zelvar::distributed::shard_of(d.x.data(), d.n, d.n, d.p, block_rows, r, ranks);
      z[r] = zelvar::distributed::in_block_layout(shard, d.z.data(), d.n, d.K);
      results[r] =
          fit_me(group.member(r), model, shard, d.G, control, parameters[r].view(), z[r], prior);
    });
  }
  for (auto& t : threads) t.join();
  Outcome out{results[0], parameters[0], {}, true};
  for (int r = 0; r < ranks; ++r) {
    out.z.insert(out.z.end(), z[r].begin(), z[r].end());
    if (!(parameters[r] == parameters[0]) ||
        std::memcmp(&results[r], &results[0], sizeof(zelvar_fit_result)) != 0) {
      out.ranks_agree = false;
    }
  }
  return out;
}

zelvar_fit_result one_process(int model, const Data& d, const zelvar_fit_control& control,
                              const zelvar_prior* prior = nullptr) {
  ParameterArrays parameters(model, d.p, d.G, control.noise_density > 0.0);
  std::vector<double> z = d.z, work(zelvar_fit_work_length(model, d.n, d.p, d.G));
  zelvar_parameters view = parameters.view();
  zelvar_fit_result result{};
  zelvar_fit_me(model, d.x.data(), d.n, d.p, d.G, &control, prior, &view, z.data(), work.data(),
                work.size(), nullptr, nullptr, &result);
  return result;
}

void expect_same_bits(const Outcome& a, const Outcome& b, int ranks) {
  EXPECT_TRUE(b.ranks_agree) << ranks << " ranks disagree among themselves";
  EXPECT_EQ(std::memcmp(&a.result, &b.result, sizeof(zelvar_fit_result)), 0) << ranks;
  EXPECT_TRUE(a.parameters == b.parameters) << ranks;
  ASSERT_EQ(a.z.size(), b.z.size());
  EXPECT_EQ(std::memcmp(a.z.data(), b.z.data(), a.z.size() * sizeof(double)), 0) << ranks;
}

struct Case {
  const char* name;
  int model;
  bool noise, hard, ordered;
  int equal;
  bool prior = false;  // the default conjugate prior of all rows
};

// 1000 rows in blocks of 64 (16 blocks, the last of 40 rows). 1 to 4 ranks, and 20 ranks (four
// of them hold no block). The one-process fit adds its log-likelihood over all rows at once,
// the distributed fit per block: they agree to rounding, well inside 1e-10 relative, with the
// same number of iterations.
TEST(DistributedMe, SameBitsForEveryRankCountAndTheOneProcessFit) {
  const Case cases[] = {
      {"E", ZELVAR_E, false, false, false, 0},
      {"V noise", ZELVAR_V, true, false, false, 0},
      {"EII", ZELVAR_EII, false, false, false, 1},
      {"VII noise", ZELVAR_VII, true, false, false, 0},
      {"EEI", ZELVAR_EEI, false, false, false, 0},
      {"VVI noise equal", ZELVAR_VVI, true, false, false, 1},
      {"EVI", ZELVAR_EVI, false, false, false, 0},
      {"EEE", ZELVAR_EEE, false, false, false, 0},
      {"EEE noise", ZELVAR_EEE, true, false, false, 0},
      {"EEV", ZELVAR_EEV, false, false, false, 0},
      {"EEV noise equal", ZELVAR_EEV, true, false, false, 1},
      {"VVV", ZELVAR_VVV, false, false, false, 0},
      {"VVV noise", ZELVAR_VVV, true, false, false, 0},
      // Hard memberships in runs of rows: the first ranks hold no row of component 2.
      {"VVV missing on a rank", ZELVAR_VVV, false, true, true, 0},
      {"EEI missing on a rank", ZELVAR_EEI, false, true, true, 0},
      // MAP fits: the prior's steps and its term in the objective, on every rank alike.
      {"VII prior noise", ZELVAR_VII, true, false, false, 0, true},
      {"VEI prior", ZELVAR_VEI, false, false, false, 0, true},
      {"EEE prior", ZELVAR_EEE, false, false, false, 0, true},
      {"VEV prior noise", ZELVAR_VEV, true, false, false, 0, true},
      {"VVV prior missing on a rank", ZELVAR_VVV, false, true, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int p = c.model <= ZELVAR_V ? 1 : 3;
    const Data d = make_data(1000, p, c.noise, c.hard, c.ordered);
    zelvar_fit_control control = zelvar::testing::default_control(200, 1e-9);
    control.noise_density = c.noise ? 1e-5 : 0.0;
    control.equal_proportions = c.equal;
    std::vector<double> mean(p), factor(std::size_t(p) * p), work(p);
    zelvar_prior prior{};
    if (c.prior) {
      ASSERT_EQ(zelvar_prior_defaults(d.x.data(), d.n, p, d.G, mean.data(), factor.data(),
                                      work.data(), &prior),
                0);
    }
    const zelvar_prior* given = c.prior ? &prior : nullptr;
    const zelvar_fit_result reference = one_process(c.model, d, control, given);
    ASSERT_EQ(reference.status, ZELVAR_FIT_CONVERGED);
    const Outcome one = run_ranks(c.model, d, control, 1, 64, given);
    EXPECT_EQ(one.result.status, reference.status);
    EXPECT_EQ(one.result.iterations, reference.iterations);
    EXPECT_NEAR(one.result.log_likelihood, reference.log_likelihood,
                1e-10 * std::abs(reference.log_likelihood));
    EXPECT_NEAR(one.result.objective, reference.objective, 1e-10 * std::abs(reference.objective));
    for (int ranks : {2, 3, 4, 20})
      expect_same_bits(one, run_ranks(c.model, d, control, ranks, 64, given), ranks);
  }
}

// A component whose rows lie on a line has a singular factor: the fit stops in the first
// M-step with the one-process fit's status and sentinel, on every rank count.
TEST(DistributedMe, SingularComponentStopsAsTheOneProcessFit) {
  Data d = make_data(600, 2, false, true, false);
  for (int i = 0; i < d.n; i += 3) d.x[i + d.n] = 2.0 * d.x[i] + 1.0;  // group 0 on a line
  const zelvar_fit_control control = zelvar::testing::default_control(100, 1e-9);
  const zelvar_fit_result reference = one_process(ZELVAR_VVV, d, control);
  ASSERT_EQ(reference.status, ZELVAR_FIT_SINGULAR);
  const Outcome one = run_ranks(ZELVAR_VVV, d, control, 1, 50);
  EXPECT_EQ(one.result.status, reference.status);
  EXPECT_EQ(one.result.iterations, reference.iterations);
  EXPECT_EQ(one.result.log_likelihood, reference.log_likelihood);
  EXPECT_EQ(one.result.last_change, reference.last_change);
  for (int ranks : {2, 5})
    expect_same_bits(one, run_ranks(ZELVAR_VVV, d, control, ranks, 50), ranks);
}

// A communicator whose third all-gather fails: the fit stops there and the failure reaches the
// caller (it never crosses the library as an exception).
class FailingCommunicator final : public zelvar::distributed::Communicator {
 public:
  int rank() const override { return 0; }
  int size() const override { return 1; }
  void all_gather(const double* mine, const std::int64_t* counts, double* all) override {
    if (++gathers_ == 3) throw std::runtime_error("link down");
    std::copy(mine, mine + counts[0], all);
  }
  void broadcast(double*, std::int64_t, int) override {}
  int gathers() const { return gathers_; }

 private:
  int gathers_ = 0;
};

TEST(DistributedMe, CommunicatorFailureIsRethrownAfterTheFitStops) {
  const Data d = make_data(300, 2, false, false, false);
  const zelvar_fit_control control = zelvar::testing::default_control(100, 1e-12);
  const Shard shard = zelvar::distributed::shard_of(d.x.data(), d.n, d.n, d.p, 64, 0, 1);
  std::vector<double> z = zelvar::distributed::in_block_layout(shard, d.z.data(), d.n, d.K);
  ParameterArrays parameters(ZELVAR_VVV, d.p, d.G);
  FailingCommunicator communicator;
  EXPECT_THROW(fit_me(communicator, ZELVAR_VVV, shard, d.G, control, parameters.view(), z),
               std::runtime_error);
  EXPECT_EQ(communicator.gathers(), 3);
}

// Counts of rows beyond 32 bits: a shard that says 2^33 rows in blocks of 2^31 (this rank
// holds none of them) is refused before any collective, as the E-steps' n could not hold a
// block; so is a block size below 1. The count of blocks of 65536 such rows is 2^17.
TEST(DistributedMe, BlocksAbove32BitRowsAreRefused) {
  Shard shard;
  shard.total_rows = std::int64_t(1) << 33;
  shard.p = 2;
  shard.blocks = {0, 0};
  const zelvar_fit_control control = zelvar::testing::default_control();
  ParameterArrays parameters(ZELVAR_VVV, 2, 3);
  std::vector<double> z;
  FailingCommunicator communicator;
  shard.block_rows = std::int64_t(1) << 31;
  EXPECT_EQ(fit_me(communicator, ZELVAR_VVV, shard, 3, control, parameters.view(), z).status,
            ZELVAR_FIT_INVALID_ARGUMENT);
  shard.block_rows = 0;
  EXPECT_EQ(fit_me(communicator, ZELVAR_VVV, shard, 3, control, parameters.view(), z).status,
            ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_EQ(communicator.gathers(), 0);
  EXPECT_EQ(zelvar::distributed::block_count(shard.total_rows, 65536), std::int64_t(1) << 17);
}

TEST(DistributedMe, BlocksAreSplitIntoContiguousRangesCoveringEveryBlock) {
  for (std::int64_t n : {1, 64, 65, 1000, 5000}) {
    for (int ranks : {1, 3, 7, 100}) {
      std::int64_t next = 0;
      for (int r = 0; r < ranks; ++r) {
        const auto range = zelvar::distributed::blocks_of_rank(n, 64, r, ranks);
        EXPECT_EQ(range.first, next);
        next += range.count;
      }
      EXPECT_EQ(next, (n + 63) / 64);
    }
  }
}

}  // namespace
