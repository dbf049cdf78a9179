// The clustering run over the ranks of a communicator (cluster_mpi/distributed_run.h), with the
// ranks as threads of one in-process group and small blocks, so that every reduction folds many
// blocks and some ranks hold none: the result of rank 0 is the same bits for 1, 4 and 20 ranks,
// and agrees with the one-process run (run::cluster) on everything it decides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster_mpi/distributed_run.h"

namespace {

using zelvar::distributed::InProcessGroup;
using zelvar::run::Fit;
using zelvar::run::Index;
using zelvar::run::Options;
using zelvar::run::Result;

constexpr Index kBlockRows = 64;

/// n rows of three groups in p = 3 dimensions, in runs of rows (the last group only in the last
/// third, so the first ranks hold none of it), values rounded to 0.001 as a file would give
/// them; with `constant`, a fourth column of 7s between the second and third.
struct Data {
  Index n = 0, p = 0;
  std::vector<double> x;  // n by p, column-major
  std::vector<std::string> names;
};

Data make_data(Index n, bool constant) {
  Data d;
  d.n = n;
  d.p = constant ? 4 : 3;
  d.x.resize(std::size_t(n * d.p));
  std::mt19937_64 rng(29);
  std::normal_distribution<double> normal;
  const double centres[3][3] = {{0, 0, 0}, {4, 1, 2}, {1, 5, -3}};
  for (Index i = 0; i < n; ++i) {
    const Index group = std::min<Index>(2, 3 * i / n);
    Index column = 0;
    for (Index j = 0; j < 3; ++j, ++column) {
      if (constant && j == 2) d.x[std::size_t(i + column++ * n)] = 7.0;
      const double value = centres[group][j] + (1.0 + 0.5 * j) * normal(rng);
      d.x[std::size_t(i + column * n)] = std::nearbyint(value * 1000.0) / 1000.0;
    }
  }
  for (Index j = 0; j < d.p; ++j) d.names.push_back("v" + std::to_string(j + 1));
  return d;
}

/// Every rank's result (or the error it raised) of the run over `ranks` ranks.
struct Outcome {
  std::vector<Result> results;
  std::vector<std::string> errors;
};

Outcome run_over(const Data& d, const Options& options, int ranks) {
  InProcessGroup group(ranks);
  Outcome outcome;
  outcome.results.resize(std::size_t(ranks));
  outcome.errors.resize(std::size_t(ranks));
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r)
    threads.emplace_back([&, r] {
      try {
        outcome.results[std::size_t(r)] = zelvar::cluster_mpi::cluster(
            group.member(r),
            zelvar::distributed::shard_of(d.x.data(), d.n, d.n, int(d.p), kBlockRows, r, ranks),
            d.names, options);
      } catch (const zelvar::run::Error& e) {
        outcome.errors[std::size_t(r)] = e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  return outcome;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// Rank 0's results of two rank counts, field by field, bit for bit.
void expect_identical(const Result& a, const Result& b, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(a.fits.size(), b.fits.size());
  for (std::size_t t = 0; t < a.fits.size(); ++t) {
    const Fit &f = a.fits[t], &g = b.fits[t];
    SCOPED_TRACE(std::string(zelvar::run::model_name(f.model)) + " G=" + std::to_string(f.groups));
    EXPECT_EQ(f.status, g.status);
    EXPECT_EQ(f.iterations, g.iterations);
    EXPECT_EQ(f.sample_iterations, g.sample_iterations);
    EXPECT_EQ(f.start, g.start);
    EXPECT_TRUE(same_bits(f.log_likelihood, g.log_likelihood));
    EXPECT_TRUE(same_bits(f.log_posterior, g.log_posterior));
    EXPECT_TRUE(same_bits(f.icl, g.icl));
    EXPECT_TRUE(same_bits(f.estimate.covariances, g.estimate.covariances));
    EXPECT_TRUE(same_bits(f.estimate.means, g.estimate.means));
    EXPECT_EQ(f.degenerate_reason, g.degenerate_reason);
  }
  EXPECT_EQ(a.best, b.best);
  EXPECT_TRUE(same_bits(a.memberships, b.memberships));
  EXPECT_EQ(a.classification, b.classification);
  EXPECT_TRUE(same_bits(a.noise_density, b.noise_density));
  EXPECT_TRUE(same_bits(a.centre, b.centre) && same_bits(a.spread, b.spread));
  EXPECT_EQ(a.warnings, b.warnings);
}

/// The distributed run against the one-process run: the same decisions everywhere, and numbers
/// that differ only by the order of the sums (blocks folded, instead of one pass over the rows).
void expect_agrees(const Result& one, const Result& mpi) {
  EXPECT_EQ(one.columns, mpi.columns);
  EXPECT_EQ(one.hierarchy_observations, mpi.hierarchy_observations);
  EXPECT_EQ(one.subset, mpi.subset);
  ASSERT_EQ(one.fits.size(), mpi.fits.size());
  for (std::size_t t = 0; t < one.fits.size(); ++t) {
    const Fit &f = one.fits[t], &g = mpi.fits[t];
    SCOPED_TRACE(std::string(zelvar::run::model_name(f.model)) + " G=" + std::to_string(f.groups));
    EXPECT_EQ(f.status, g.status);
    EXPECT_EQ(f.reason, g.reason);
    EXPECT_EQ(f.iterations, g.iterations);
    EXPECT_EQ(f.sample_iterations, g.sample_iterations);
    EXPECT_EQ(f.start, g.start);
    EXPECT_EQ(f.degenerate, g.degenerate);
    EXPECT_EQ(f.near_degenerate, g.near_degenerate);
    if (!zelvar::run::usable(f.status)) continue;
    // 1e-10: the bound the distributed fit keeps against the one-process fit; the observed
    // differences are near 1e-14 (sums of about a thousand terms in another order).
    EXPECT_NEAR(g.log_likelihood, f.log_likelihood, 1e-10 * std::abs(f.log_likelihood));
    EXPECT_NEAR(g.icl, f.icl, 1e-10 * std::abs(f.icl));
    if (one.prior) {
      EXPECT_NEAR(g.log_posterior, f.log_posterior, 1e-10 * std::abs(f.log_posterior));
    }
  }
  EXPECT_EQ(one.best, mpi.best);
  EXPECT_EQ(one.classification, mpi.classification);
  EXPECT_EQ(one.sizes, mpi.sizes);
  EXPECT_EQ(one.warnings, mpi.warnings);
  EXPECT_NEAR(mpi.noise_density, one.noise_density, 1e-12 * one.noise_density);
  EXPECT_NEAR(mpi.mean_uncertainty, one.mean_uncertainty, 1e-10);
  EXPECT_EQ(bool(one.prior), bool(mpi.prior));
}

struct RunCase {
  const char* name;
  bool constant_column;
  std::function<void(Options&)> set;
};

const RunCase kRunCases[] = {
    {"all_starts", false, [](Options&) {}},
    {"starts_on_a_sample", false, [](Options& o) { o.hc_sample = 300; }},
    {"noise", false,
     [](Options& o) {
       o.noise = true;
       o.models = {zelvar::run::Model::EII, zelvar::run::Model::VEI, zelvar::run::Model::EEE,
                   zelvar::run::Model::VVV};
     }},
    {"prior_and_icl", false,
     [](Options& o) {
       o.prior = zelvar::run::PriorOptions{};
       o.criterion = zelvar::run::Criterion::ICL;
       o.hc_sample = 500;
     }},
    {"scaled_with_a_constant_column", true,
     [](Options& o) {
       o.scale = true;
       o.starts = zelvar::run::StartSet::Hierarchy;
       o.hierarchy = zelvar::run::Hierarchy::EEE;
     }},
};

class DistributedRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(DistributedRun, SameBitsForEveryRankCountAndTheOneProcessRunsDecisions) {
  const RunCase& c = GetParam();
  const Data d = make_data(900, c.constant_column);  // 15 blocks of 64 rows, the last of 4
  Options options;
  options.groups = {1, 2, 3, 4};
  options.threads = 1;
  c.set(options);
  const Result one = zelvar::run::cluster(d.x.data(), d.n, d.p, options, d.names);
  ASSERT_TRUE(one.best.has_value());
  if (c.constant_column) {
    ASSERT_EQ(one.columns.size(), 3u);
  }
  Result first;
  for (int ranks : {1, 4, 20}) {  // 20 ranks: five hold no block
    const Outcome outcome = run_over(d, options, ranks);
    for (const std::string& error : outcome.errors) ASSERT_EQ(error, "");
    const Result& mpi = outcome.results[0];
    // Every rank holds the same table and choice; only rank 0 the per-row result.
    for (const Result& other : outcome.results) {
      EXPECT_EQ(other.best, mpi.best);
      ASSERT_EQ(other.fits.size(), mpi.fits.size());
      for (std::size_t t = 0; t < mpi.fits.size(); ++t)
        EXPECT_TRUE(same_bits(other.fits[t].bic, mpi.fits[t].bic));
    }
    if (ranks == 1) {
      expect_agrees(one, mpi);
      first = mpi;
    } else {
      expect_identical(first, mpi, std::to_string(ranks) + " ranks");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DistributedRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Input the run refuses: every rank raises the one-process run's message, so that a program
// prints it once and every process stops.
TEST(DistributedRun, RefusedInputRaisesTheRunsMessageOnEveryRank) {
  const Data d = make_data(200, false);
  Options options;
  options.models = {zelvar::run::Model::E};
  std::string expected;
  try {
    zelvar::run::cluster(d.x.data(), d.n, d.p, options, d.names);
  } catch (const zelvar::run::Error& e) {
    expected = e.what();
  }
  ASSERT_NE(expected, "");
  const Outcome outcome = run_over(d, options, 3);
  for (const std::string& error : outcome.errors) EXPECT_EQ(error, expected);
}

}  // namespace
