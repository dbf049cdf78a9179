// Edge cases of the ME fit over the ranks of a communicator (distributed/me_fit.h), with the
// ranks as threads of in-process groups of several sizes. Each case holds the fit to two
// oracles: its own result with one rank (the bits must not change with the number of ranks,
// the number of empty ranks, or how unevenly the blocks fall) and the one-process fit
// zelvar_fit_me on all rows at once (same status and iteration count, log-likelihood to
// rounding; the sentinels and the failing iteration exactly on a failure).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "distributed/me_fit.h"
#include "prior/fit_support.h"

namespace {

using zelvar::distributed::InProcessGroup;
using zelvar::distributed::Shard;
using zelvar::testing::ParameterArrays;

constexpr double kBig = std::numeric_limits<double>::max();

struct Data {
  int n = 0, p = 0, G = 3, K = 3;
  std::vector<double> x, z;  // n by p and n by K, column-major
  std::vector<int> group;    // the group each row was drawn from
  double& at(int i, int j) { return x[i + std::size_t(j) * n]; }
};

enum class Layout { Interleaved, Runs };  // group i % 3, or in three runs of rows

/// Three Gaussian groups, group g centred at separation * g (g + 1 + j) in variable j, with
/// standard deviation 1 + 0.3 j. Memberships are hard (the group itself) or soft (the group
/// about 6 times more likely than each other column, noise column included when asked).
Data make_data(int n, int p, Layout layout, double separation, bool hard, bool noise,
               unsigned seed) {
  Data d;
  d.n = n;
  d.p = p;
  d.K = d.G + (noise ? 1 : 0);
  d.x.resize(std::size_t(n) * p);
  d.z.resize(std::size_t(n) * d.K);
  d.group.resize(n);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.5, 1.0);
  for (int i = 0; i < n; ++i) {
    const int g = layout == Layout::Runs ? std::min(2, 3 * i / n) : i % 3;
    d.group[i] = g;
    for (int j = 0; j < p; ++j)
      d.at(i, j) = separation * g * (g + 1 + j) + normal(rng) * (1 + 0.3 * j);
    std::vector<double> w(d.K);
    double sum = 0.0;
    for (int k = 0; k < d.K; ++k) {
      w[k] = hard ? (k == g ? 1.0 : 0.0) : (k == g ? 6.0 : 1.0) * uniform(rng);
      sum += w[k];
    }
    for (int k = 0; k < d.K; ++k) d.z[i + std::size_t(k) * n] = w[k] / sum;
  }
  return d;
}

struct Outcome {
  zelvar_fit_result result{};
  ParameterArrays parameters{ZELVAR_E, 1, 1};
  std::vector<double> z;  // the final memberships of all ranks, in rank order (block layout)
  std::vector<std::int64_t> rows_of_rank;
  bool ranks_agree = true;  // every rank ended with the same result and parameters
};

/// The distributed fit with `ranks` threads, each holding its shard of d in blocks of
/// block_rows rows.
Outcome run_ranks(int model, const Data& d, const zelvar_fit_control& control, int ranks,
                  std::int64_t block_rows) {
  const bool noise = control.noise_density > 0.0;
  InProcessGroup group(ranks);
  std::vector<ParameterArrays> parameters(ranks, ParameterArrays(model, d.p, d.G, noise));
  std::vector<zelvar_fit_result> results(ranks);
  std::vector<std::vector<double>> z(ranks);
  std::vector<std::int64_t> rows(ranks);
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r) {
    threads.emplace_back([&, r] {
      const Shard shard =
          zelvar::distributed::shard_of(d.x.data(), d.n, d.n, d.p, block_rows, r, ranks);
      rows[r] = shard.local_rows();
      z[r] = zelvar::distributed::in_block_layout(shard, d.z.data(), d.n, d.K);
      results[r] = zelvar::distributed::fit_me(group.member(r), model, shard, d.G, control,
                                               parameters[r].view(), z[r]);
    });
  }
  for (auto& t : threads) t.join();
  Outcome out{results[0], parameters[0], {}, rows, true};
  for (int r = 0; r < ranks; ++r) {
    out.z.insert(out.z.end(), z[r].begin(), z[r].end());
    if (!(parameters[r] == parameters[0]) ||
        std::memcmp(&results[r], &results[0], sizeof(zelvar_fit_result)) != 0) {
      out.ranks_agree = false;
    }
  }
  return out;
}

zelvar_fit_result one_process(int model, const Data& d, const zelvar_fit_control& control) {
  ParameterArrays parameters(model, d.p, d.G, control.noise_density > 0.0);
  std::vector<double> z = d.z, work(zelvar_fit_work_length(model, d.n, d.p, d.G));
  zelvar_parameters view = parameters.view();
  zelvar_fit_result result{};
  zelvar_fit_me(model, d.x.data(), d.n, d.p, d.G, &control, nullptr, &view, z.data(), work.data(),
                work.size(), nullptr, nullptr, &result);
  return result;
}

void expect_same_bits(const Outcome& one, const Outcome& many, int ranks) {
  EXPECT_TRUE(many.ranks_agree) << ranks << " ranks disagree among themselves";
  EXPECT_EQ(std::memcmp(&one.result, &many.result, sizeof(zelvar_fit_result)), 0) << ranks;
  EXPECT_TRUE(one.parameters == many.parameters) << ranks << " ranks";
  ASSERT_EQ(one.z.size(), many.z.size());
  EXPECT_EQ(std::memcmp(one.z.data(), many.z.data(), one.z.size() * sizeof(double)), 0) << ranks;
}

/// A converged (or iteration-limited) fit against the one-process fit: same status and
/// iterations, log-likelihood within 1e-10 relative (the per-block log-likelihoods and
/// statistics add in another order than the one-process sums over all rows; the drift is
/// rounding, orders below this bound).
void expect_one_process_fit(const zelvar_fit_result& got, const zelvar_fit_result& reference) {
  EXPECT_EQ(got.status, reference.status);
  EXPECT_EQ(got.iterations, reference.iterations);
  EXPECT_NEAR(got.log_likelihood, reference.log_likelihood,
              1e-10 * std::abs(reference.log_likelihood));
}

int variables_of(int model) { return model <= ZELVAR_V ? 1 : 3; }

// ---------------------------------------------------------------------------------------------
// Components absent from whole ranks in every iteration. The groups lie in runs of rows, at
// least 160 standard deviations apart, so after every E-step a row's membership of another
// group's component underflows to exactly 0: ranks and blocks see components with a total of
// 0 not only in the first M-step (hard memberships) but in every one. 997 rows in blocks of 50
// make 20 blocks, the last of 47 rows; 3 ranks hold 7, 7 and 6 blocks, 8 ranks 3 or 2, and of
// 25 ranks five hold none.

struct AbsentCase {
  const char* name;
  int model;
  bool noise;
};

const AbsentCase kAbsentCases[] = {
    {"E", ZELVAR_E, false},          {"V_noise", ZELVAR_V, true},
    {"EII", ZELVAR_EII, false},      {"VII_noise", ZELVAR_VII, true},
    {"EEI", ZELVAR_EEI, false},      {"VVI", ZELVAR_VVI, false},
    {"EVI_noise", ZELVAR_EVI, true}, {"EEE", ZELVAR_EEE, false},
    {"EEE_noise", ZELVAR_EEE, true}, {"EEV", ZELVAR_EEV, false},
    {"EEV_noise", ZELVAR_EEV, true}, {"VVV", ZELVAR_VVV, false},
    {"VVV_noise", ZELVAR_VVV, true},
};

class ComponentAbsentFromRanks : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(ComponentAbsentFromRanks, EveryIterationAsTheOneProcessFitWithTheSameBits) {
  const AbsentCase& c = GetParam();
  const Data d = make_data(997, variables_of(c.model), Layout::Runs, 80.0, true, c.noise, 5);
  zelvar_fit_control control = zelvar::testing::default_control(200, 1e-10);
  control.noise_density = c.noise ? 1e-7 : 0.0;
  const zelvar_fit_result reference = one_process(c.model, d, control);
  ASSERT_EQ(reference.status, ZELVAR_FIT_CONVERGED);
  const Outcome one = run_ranks(c.model, d, control, 1, 50);
  expect_one_process_fit(one.result, reference);

  // The premise: in the final memberships, the last group's component has exactly zero
  // membership in every row of the first of three ranks (its rows 0 to 349 are of groups 0
  // and 1; group 2 begins at row 665).
  const Outcome three = run_ranks(c.model, d, control, 3, 50);
  // Rank 0's memberships come first in three.z, block after block, each block rows by K.
  const Shard first = zelvar::distributed::shard_of(d.x.data(), d.n, d.n, d.p, 50, 0, 3);
  double first_rank_total = 0.0;
  std::size_t at = 0;
  for (std::int64_t b = first.blocks.first; b < first.blocks.first + first.blocks.count; ++b) {
    const std::int64_t rows = first.rows_of(b);
    for (std::int64_t i = 0; i < rows; ++i) first_rank_total += three.z[at + i + 2 * rows];
    at += std::size_t(rows) * d.K;
  }
  ASSERT_EQ(at, std::size_t(three.rows_of_rank[0]) * d.K);
  EXPECT_EQ(first_rank_total, 0.0);

  expect_same_bits(one, three, 3);
  for (int ranks : {2, 8, 25})
    expect_same_bits(one, run_ranks(c.model, d, control, ranks, 50), ranks);
}

INSTANTIATE_TEST_SUITE_P(Table, ComponentAbsentFromRanks, ::testing::ValuesIn(kAbsentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Block sizes at their limits. Blocks of one row have no scatter of their own: every block's
// factor (or sums of squares) is zero and the whole scatter enters through the between-block
// terms sqrt(na nb / n)(mean_a - mean_b) of the fold, with a membership of 0 in some rows.
// Blocks of 7 rows do not divide 600 (the last has 5). One block of all rows leaves every rank
// but the first empty. The bits may differ between block sizes (the folds differ), never
// between rank counts; every block size agrees with the one-process fit.

struct BlockCase {
  const char* name;
  int model;
  bool noise;
  std::int64_t block_rows;
  std::vector<int> ranks;
};

class BlockSizes : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSizes, AgreeWithTheOneProcessFitAndAmongRankCounts) {
  const BlockCase& c = GetParam();
  const Data d = make_data(600, variables_of(c.model), Layout::Interleaved, 2.0, false, c.noise, 9);
  zelvar_fit_control control = zelvar::testing::default_control(300, 1e-9);
  control.noise_density = c.noise ? 1e-5 : 0.0;
  const zelvar_fit_result reference = one_process(c.model, d, control);
  ASSERT_EQ(reference.status, ZELVAR_FIT_CONVERGED);
  ASSERT_GT(reference.iterations, 5);  // the fit moves well away from its start
  const Outcome one = run_ranks(c.model, d, control, 1, c.block_rows);
  expect_one_process_fit(one.result, reference);
  for (int ranks : c.ranks)
    expect_same_bits(one, run_ranks(c.model, d, control, ranks, c.block_rows), ranks);
}

const BlockCase kBlockCases[] = {
    {"VVV_rows_of_one", ZELVAR_VVV, false, 1, {3, 8}},
    {"EEE_noise_rows_of_one", ZELVAR_EEE, true, 1, {3, 8}},
    {"EEV_rows_of_one", ZELVAR_EEV, false, 1, {4}},
    {"VVI_rows_of_one", ZELVAR_VVI, false, 1, {5}},
    {"VII_noise_rows_of_one", ZELVAR_VII, true, 1, {2}},
    {"V_rows_of_one", ZELVAR_V, false, 1, {6}},
    {"VVV_blocks_of_7", ZELVAR_VVV, true, 7, {4, 13}},
    {"EEI_blocks_of_7", ZELVAR_EEI, false, 7, {13}},
    {"VVV_one_block", ZELVAR_VVV, false, 1000, {2, 4}},
    {"EEE_one_block", ZELVAR_EEE, false, 600, {3}},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockSizes, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Singular and degenerate components. Each fixture makes one model's test fail in its own way;
// the distributed fit must stop in the same iteration with the same status and sentinel
// (+BIG for a singular, -BIG for a degenerate M-step) and the same last change as zelvar_fit_me,
// on every rank count.

struct SingularCase {
  const char* name;
  int model;
  bool noise;
  bool hard;
  Layout layout;
  std::function<void(Data&)> shape;  // turns the drawn groups into the failing fixture
  int expected_status;
  bool in_first_iteration;  // the first M-step fails (else a later one)
};

/// Every row of group g gets variable j set to a constant.
std::function<void(Data&)> constant_in(std::vector<int> groups, int j) {
  return [groups, j](Data& d) {
    for (int i = 0; i < d.n; ++i)
      for (int g : groups)
        if (d.group[i] == g) d.at(i, j) = 10.0 * (g + 1);
  };
}

/// Every row of group g put at one point.
std::function<void(Data&)> point(std::vector<int> groups) {
  return [groups](Data& d) {
    for (int j = 0; j < d.p; ++j) constant_in(groups, j)(d);
  };
}

/// Every row of the groups on a line x_1 = 2 x_0 + g (the scatter has rank 1 in x_0, x_1).
std::function<void(Data&)> on_a_line(std::vector<int> groups) {
  return [groups](Data& d) {
    for (int i = 0; i < d.n; ++i)
      for (int g : groups)
        if (d.group[i] == g) d.at(i, 1) = 2.0 * d.at(i, 0) + g;
  };
}

const SingularCase kSingularCases[] = {
    {"E_every_group_a_point", ZELVAR_E, false, true, Layout::Interleaved, point({0, 1, 2}),
     ZELVAR_FIT_SINGULAR, true},
    {"V_one_group_a_point", ZELVAR_V, false, true, Layout::Runs, point({2}), ZELVAR_FIT_SINGULAR,
     true},
    {"EII_every_group_a_point", ZELVAR_EII, false, true, Layout::Runs, point({0, 1, 2}),
     ZELVAR_FIT_SINGULAR, true},
    {"VII_noise_one_group_a_point", ZELVAR_VII, true, true, Layout::Interleaved, point({1}),
     ZELVAR_FIT_SINGULAR, true},
    {"EEI_a_variable_constant_in_every_group", ZELVAR_EEI, false, true, Layout::Runs,
     constant_in({0, 1, 2}, 1), ZELVAR_FIT_DEGENERATE, true},
    {"VVI_a_variable_constant_in_one_group", ZELVAR_VVI, false, true, Layout::Runs,
     constant_in({2}, 0), ZELVAR_FIT_DEGENERATE, true},
    {"EVI_noise_a_variable_constant_in_one_group", ZELVAR_EVI, true, true, Layout::Interleaved,
     constant_in({0}, 2), ZELVAR_FIT_DEGENERATE, true},
    {"EEE_every_group_on_a_line", ZELVAR_EEE, false, true, Layout::Interleaved,
     on_a_line({0, 1, 2}), ZELVAR_FIT_SINGULAR, true},
    {"EEV_every_group_on_a_line", ZELVAR_EEV, false, true, Layout::Runs, on_a_line({0, 1, 2}),
     ZELVAR_FIT_SINGULAR, true},
    {"VVV_one_group_on_a_line_on_the_last_ranks", ZELVAR_VVV, false, true, Layout::Runs,
     on_a_line({2}), ZELVAR_FIT_SINGULAR, true},
    {"VVV_noise_one_group_on_a_line", ZELVAR_VVV, true, true, Layout::Interleaved, on_a_line({0}),
     ZELVAR_FIT_SINGULAR, true},
    // Soft memberships: the first M-steps see every row in each component; the component of
    // the group put at one point then draws in its rows and its variance collapses a few
    // iterations later.
    {"VII_collapses_onto_a_point", ZELVAR_VII, false, false, Layout::Interleaved, point({1}),
     ZELVAR_FIT_SINGULAR, false},
    {"VVV_collapses_onto_a_line", ZELVAR_VVV, false, false, Layout::Runs, on_a_line({1}),
     ZELVAR_FIT_SINGULAR, false},
};

class SingularComponent : public ::testing::TestWithParam<SingularCase> {};

TEST_P(SingularComponent, StopsAsTheOneProcessFitOnEveryRankCount) {
  const SingularCase& c = GetParam();
  Data d = make_data(600, variables_of(c.model), c.layout, 3.0, c.hard, c.noise, 17);
  c.shape(d);
  zelvar_fit_control control = zelvar::testing::default_control(200, 1e-10);
  control.noise_density = c.noise ? 1e-6 : 0.0;
  const zelvar_fit_result reference = one_process(c.model, d, control);
  ASSERT_EQ(reference.status, c.expected_status);
  ASSERT_EQ(reference.iterations == 1, c.in_first_iteration) << reference.iterations;
  ASSERT_EQ(reference.log_likelihood, c.expected_status == ZELVAR_FIT_DEGENERATE ? -kBig : kBig);

  const Outcome one = run_ranks(c.model, d, control, 1, 40);
  EXPECT_EQ(one.result.status, reference.status);
  EXPECT_EQ(one.result.iterations, reference.iterations);
  EXPECT_EQ(one.result.log_likelihood, reference.log_likelihood);
  if (c.in_first_iteration) {
    EXPECT_EQ(one.result.last_change, kBig);  // no E-step completed
  } else {
    // The change of the iteration before the failure, |prev - loglik| / (1 + |loglik|), here of
    // order 0.1 to 1 (the collapsing component's density grows fast): the two fits' log-
    // likelihoods agree to about 1e-13 relative, so the changes agree far inside 1e-9.
    EXPECT_NEAR(one.result.last_change, reference.last_change, 1e-9 * reference.last_change);
  }
  // 600 rows in blocks of 40: 15 blocks; 4 ranks hold 4, 4, 4, 3 and of 16 ranks one is empty.
  for (int ranks : {2, 4, 16})
    expect_same_bits(one, run_ranks(c.model, d, control, ranks, 40), ranks);
}

INSTANTIATE_TEST_SUITE_P(Table, SingularComponent, ::testing::ValuesIn(kSingularCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
