// VEI and VEV in the ME fit over the ranks of a communicator (distributed/me_fit.h): their
// M-steps iterate (volume/shape alternation), and the fit carries that iteration's state from
// one M-step to the next on every rank. Two oracles: the bits of one rank against 3 and 5 ranks
// (5 with empty ranks: 1000 rows in blocks of 250), and zelvar_fit_me on all rows at once (same
// status, iterations and inner passes; log-likelihood within 1e-10 relative).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "distributed/me_fit.h"
#include "prior/fit_support.h"

namespace {

using zelvar::distributed::InProcessGroup;
using zelvar::distributed::Shard;
using zelvar::testing::ParameterArrays;

struct Data {
  int n, p, G, K;
  std::vector<double> x, z;  // n by p, n by K
};

/// Three groups whose spread differs in volume (a factor 1.5 per group) and in shape (variable
/// j has scale 1 + 0.5 j), correlated for VEV's orientations; memberships soft, or hard in runs
/// of rows (group 2 only in the last third, absent from the first ranks).
Data make_data(int n, int p, bool noise, bool hard, unsigned seed = 5) {
  Data d{n, p, 3, 3 + (noise ? 1 : 0), {}, {}};
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.05, 1.0);
  d.x.resize(std::size_t(n) * p);
  d.z.resize(std::size_t(n) * d.K);
  for (int i = 0; i < n; ++i) {
    const int group = hard ? std::min(2, 3 * i / n) : i % 3;
    double previous = 0.0;
    for (int j = 0; j < p; ++j) {
      const double e = normal(rng) * (1.0 + 0.5 * j) * std::pow(1.5, group);
      d.x[i + std::size_t(j) * n] = 20.0 + 6.0 * group * (j + 1) + e + 0.4 * previous;
      previous = e;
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
  std::vector<double> z;  // every rank's memberships, in rank order
  bool ranks_agree = true;
};

Outcome run_ranks(int model, const Data& d, const zelvar_fit_control& control, int ranks,
                  std::int64_t block_rows) {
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
      results[r] = zelvar::distributed::fit_me(group.member(r), model, shard, d.G, control,
                                               parameters[r].view(), z[r]);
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

TEST(DistributedVeiVev, SameBitsForEveryRankCountAndTheOneProcessFit) {
  struct Case {
    const char* name;
    int model;
    bool noise, hard;
    int equal;
    double eps;
  };
  const Case cases[] = {
      {"VEI", ZELVAR_VEI, false, false, 0, 1e-12},
      {"VEI noise", ZELVAR_VEI, true, false, 0, 1e-12},
      {"VEI equal", ZELVAR_VEI, false, false, 1, 1e-12},
      {"VEI missing on a rank", ZELVAR_VEI, false, true, 0, 1e-12},
      {"VEV", ZELVAR_VEV, false, false, 0, 1e-12},
      {"VEV noise equal", ZELVAR_VEV, true, false, 1, 1e-12},
      {"VEV missing on a rank", ZELVAR_VEV, false, true, 0, 1e-12},
      // eps above the pooled eigenvalues' geometric mean: VEV's first M-step fails to start
      // (count -1), and above every volume: VEI's inner test fails (no iteration counted).
      {"VEV failed start", ZELVAR_VEV, false, false, 0, 1e7},
      {"VEI failed inner test", ZELVAR_VEI, false, false, 0, 1e3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Data d = make_data(1000, 3, c.noise, c.hard);
    zelvar_fit_control control = zelvar::testing::default_control(200, 1e-9);
    control.noise_density = c.noise ? 1e-5 : 0.0;
    control.equal_proportions = c.equal;
    control.eps = c.eps;

    ParameterArrays reference_parameters(c.model, d.p, d.G, c.noise);
    std::vector<double> z = d.z, work(zelvar_fit_work_length(c.model, d.n, d.p, d.G));
    zelvar_parameters view = reference_parameters.view();
    zelvar_fit_result reference{};
    zelvar_fit_me(c.model, d.x.data(), d.n, d.p, d.G, &control, nullptr, &view, z.data(),
                  work.data(), work.size(), nullptr, nullptr, &reference);
    const bool fails = c.eps > 1.0;
    if (!fails) {
      ASSERT_EQ(reference.status, ZELVAR_FIT_CONVERGED);
      ASSERT_GT(reference.iterations, 2);
    }

    const Outcome one = run_ranks(c.model, d, control, 1, 250);
    EXPECT_EQ(one.result.status, reference.status);
    EXPECT_EQ(one.result.iterations, reference.iterations);
    EXPECT_EQ(one.result.inner_iterations, reference.inner_iterations);
    if (fails) {
      EXPECT_NE(reference.status, ZELVAR_FIT_CONVERGED);
      EXPECT_EQ(one.result.log_likelihood, reference.log_likelihood);
    } else {
      EXPECT_NEAR(one.result.log_likelihood, reference.log_likelihood,
                  1e-10 * std::abs(reference.log_likelihood));
    }
    for (int ranks : {3, 5}) {
      const Outcome many = run_ranks(c.model, d, control, ranks, 250);
      EXPECT_TRUE(many.ranks_agree) << ranks << " ranks disagree among themselves";
      EXPECT_EQ(std::memcmp(&one.result, &many.result, sizeof(zelvar_fit_result)), 0) << ranks;
      EXPECT_TRUE(one.parameters == many.parameters) << ranks;
      ASSERT_EQ(one.z.size(), many.z.size());
      EXPECT_EQ(std::memcmp(one.z.data(), many.z.data(), one.z.size() * sizeof(double)), 0)
          << ranks;
    }
  }
}

}  // namespace
