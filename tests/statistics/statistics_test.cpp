// Block statistics, their combination and the M-step from them (frame/statistics.h).
#include "frame/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "frame/entry_points.h"
#include "prior/fit_support.h"

namespace {

using zelvar::testing::ParameterArrays;

/// n rows of p variables in G well-separated groups, with soft memberships (rows sum to 1;
/// K = G + 1 columns with a noise column, whose share is 0.05).
struct Fixture {
  int n, p, G;
  bool noise;
  std::vector<double> x, z;
  Fixture(int n_, int p_, int G_, bool noise_ = false, unsigned seed = 7)
      : n(n_), p(p_), G(G_), noise(noise_) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    const int K = G + (noise ? 1 : 0);
    x.resize(std::size_t(n) * p);
    z.resize(std::size_t(n) * K);
    for (int i = 0; i < n; ++i) {
      const int group = i % G;
      // An offset of 1e3 keeps the means far from zero, where sums about zero would lose digits.
      for (int j = 0; j < p; ++j)
        x[i + std::size_t(j) * n] = 1e3 + 6.0 * group + normal(rng) * (1 + j);
      double sum = 0.0;
      std::vector<double> w(K);
      for (int k = 0; k < K; ++k) {
        w[k] = (k == group ? 8.0 : 0.2) * uniform(rng);
        sum += w[k];
      }
      for (int k = 0; k < K; ++k) z[i + std::size_t(k) * n] = w[k] / sum;
    }
  }
  int K() const { return G + (noise ? 1 : 0); }
};

std::vector<double> block_record(int model, const Fixture& f, int first, int rows) {
  std::vector<double> record(zelvar_statistics_length(model, f.p, f.G)), work(f.p);
  EXPECT_EQ(zelvar_block_statistics(model, f.x.data() + first, f.n, rows, f.p, f.z.data() + first,
                                    f.n, f.G, f.noise, record.data(), work.data()),
            0);
  return record;
}

/// Statistics of rows [0, n) in blocks of `block` rows, folded in block order.
std::vector<double> folded(int model, const Fixture& f, int block) {
  std::vector<double> total = block_record(model, f, 0, std::min(block, f.n)), work(f.p);
  for (int first = block; first < f.n; first += block) {
    const std::vector<double> next = block_record(model, f, first, std::min(block, f.n - first));
    EXPECT_EQ(zelvar_combine_statistics(model, f.p, f.G, total.data(), next.data(), work.data()),
              0);
  }
  return total;
}

/// Scatter of component k about its weighted mean, in long double from the definition.
struct Brute {
  long double total = 0;
  std::vector<long double> mean, scatter;  // p, p by p
};
Brute brute(const Fixture& f, int k) {
  Brute b;
  b.mean.assign(f.p, 0);
  b.scatter.assign(std::size_t(f.p) * f.p, 0);
  for (int i = 0; i < f.n; ++i) {
    const long double w = f.z[i + std::size_t(k) * f.n];
    b.total += w;
    for (int j = 0; j < f.p; ++j) b.mean[j] += w * f.x[i + std::size_t(j) * f.n];
  }
  for (auto& m : b.mean) m /= b.total;
  for (int i = 0; i < f.n; ++i) {
    const long double w = f.z[i + std::size_t(k) * f.n];
    for (int a = 0; a < f.p; ++a) {
      for (int c = 0; c < f.p; ++c) {
        b.scatter[a + std::size_t(c) * f.p] += w * (f.x[i + std::size_t(a) * f.n] - b.mean[a]) *
                                               (f.x[i + std::size_t(c) * f.n] - b.mean[c]);
      }
    }
  }
  return b;
}

// Combining blocks equals the statistics of all rows at once. The tolerance: every entry of the
// factor's R'R and of the means is a sum of n terms each rounded at relative unit roundoff u,
// and each rotation is backward stable, so the error is a modest multiple of n u times the
// scale of the scatter (for R'R, ||W||); 1e-11 relative is generous for n = 3000 and far below
// any wrong term (a missing between-blocks correction is of the size of the scatter itself).
TEST(BlockStatistics, CombinedBlocksMatchTheDefinitionInExtendedPrecision) {
  const Fixture f(3000, 4, 3);
  for (int model : {ZELVAR_VVV, ZELVAR_VVI}) {
    for (int block : {3000, 1000, 977, 64, 1}) {
      SCOPED_TRACE(::testing::Message() << "model " << model << " block " << block);
      const std::vector<double> s = folded(model, f, block);
      const bool factor = zelvar_statistics_uses_factor(model);
      const int record = 1 + f.p + (factor ? f.p * f.p : f.p);
      for (int k = 0; k < f.G; ++k) {
        const Brute b = brute(f, k);
        const double* rec = s.data() + k * record;
        EXPECT_NEAR(rec[0], double(b.total), 1e-12 * double(b.total));
        long double norm = 0;
        for (int j = 0; j < f.p; ++j) norm = std::max(norm, std::fabs(b.scatter[j * (f.p + 1)]));
        for (int j = 0; j < f.p; ++j) EXPECT_NEAR(rec[1 + j], double(b.mean[j]), 1e-13 * 1e3);
        for (int a = 0; a < f.p; ++a) {
          for (int c = 0; c < f.p; ++c) {
            if (!factor && a != c) continue;
            long double w = 0;
            if (factor) {
              const double* r = rec + 1 + f.p;
              for (int t = 0; t < f.p; ++t) {
                const long double ra = t <= a ? r[t + a * f.p] : 0,
                                  rc = t <= c ? r[t + c * f.p] : 0;
                w += ra * rc;
              }
            } else {
              w = rec[1 + f.p + a];
            }
            EXPECT_NEAR(double(w), double(b.scatter[a + std::size_t(c) * f.p]),
                        1e-11 * double(norm));
          }
        }
        if (factor) {  // the strictly lower triangle stays zero
          for (int a = 0; a < f.p; ++a) {
            for (int c = 0; c < a; ++c) EXPECT_EQ(rec[1 + f.p + a + c * f.p], 0.0);
          }
        }
      }
    }
  }
}

// A block's statistics depend only on its rows, not on where they are stored: blocks copied
// into the separate arrays of P "ranks" (other leading dimensions) and folded in block order
// give the bits of one process.
TEST(BlockStatistics, AnyDistributionOfBlocksGivesTheSameBits) {
  const Fixture f(1000, 3, 2, true);
  const int block = 128, blocks = (f.n + block - 1) / block;
  for (int model : {ZELVAR_EEE, ZELVAR_EII}) {
    const std::vector<double> reference = folded(model, f, block);
    for (int ranks : {2, 3, 5}) {
      std::vector<std::vector<double>> gathered(blocks);
      for (int r = 0; r < ranks; ++r) {
        // Rank r holds blocks r, r + ranks, ... in one array of its own, rows padded by 3.
        std::vector<int> mine;
        for (int b = r; b < blocks; b += ranks) mine.push_back(b);
        int rows = 0;
        for (int b : mine) rows += std::min(block, f.n - b * block);
        const int ld = rows + 3;
        std::vector<double> x(std::size_t(ld) * f.p), z(std::size_t(ld) * f.K());
        int at = 0;
        for (int b : mine) {
          const int count = std::min(block, f.n - b * block);
          for (int i = 0; i < count; ++i) {
            for (int j = 0; j < f.p; ++j)
              x[at + i + std::size_t(j) * ld] = f.x[b * block + i + std::size_t(j) * f.n];
            for (int k = 0; k < f.K(); ++k)
              z[at + i + std::size_t(k) * ld] = f.z[b * block + i + std::size_t(k) * f.n];
          }
          std::vector<double> rec(zelvar_statistics_length(model, f.p, f.G)), work(f.p);
          ASSERT_EQ(zelvar_block_statistics(model, x.data() + at, ld, count, f.p, z.data() + at, ld,
                                            f.G, 1, rec.data(), work.data()),
                    0);
          gathered[b] = rec;
          at += count;
        }
      }
      std::vector<double> total = gathered[0], work(f.p);
      for (int b = 1; b < blocks; ++b) {
        zelvar_combine_statistics(model, f.p, f.G, total.data(), gathered[b].data(), work.data());
      }
      ASSERT_EQ(total.size(), reference.size());
      EXPECT_EQ(std::memcmp(total.data(), reference.data(), total.size() * sizeof(double)), 0)
          << "model " << model << " ranks " << ranks;
    }
  }
}

// A component with no membership in a block is flagged by a zero total with zero mean and
// scatter (no NaN), and combining leaves the other side's record exactly as it is.
TEST(BlockStatistics, AbsentComponentIsFlaggedAndPassesThroughTheCombine) {
  Fixture f(200, 3, 2);
  for (int i = 0; i < 100; ++i) {  // component 1 absent from rows 0 .. 99
    f.z[i] = 1.0;
    f.z[i + f.n] = 0.0;
  }
  for (int model : {ZELVAR_VVV, ZELVAR_VII}) {
    const std::vector<double> first = block_record(model, f, 0, 100);
    const std::vector<double> second = block_record(model, f, 100, 100);
    const int record = 1 + f.p + (zelvar_statistics_uses_factor(model) ? f.p * f.p : f.p);
    for (int e = 0; e < record; ++e) EXPECT_EQ(first[record + e], 0.0) << e;
    for (double v : first) EXPECT_FALSE(std::isnan(v));
    std::vector<double> total = first, work(f.p);
    zelvar_combine_statistics(model, f.p, f.G, total.data(), second.data(), work.data());
    EXPECT_EQ(std::memcmp(total.data() + record, second.data() + record, record * sizeof(double)),
              0);
    // Empty blocks (no rows at all) are absent everywhere, and neutral on either side.
    const std::vector<double> empty = block_record(model, f, 0, 0);
    std::vector<double> left = empty, right = second;
    zelvar_combine_statistics(model, f.p, f.G, left.data(), second.data(), work.data());
    zelvar_combine_statistics(model, f.p, f.G, right.data(), empty.data(), work.data());
    EXPECT_EQ(left, second);
    EXPECT_EQ(right, second);
  }
}

/// U'U for an upper-triangular p by p U (the factor's signs are not normalized).
std::vector<double> gram(const double* u, int p) {
  std::vector<double> w(std::size_t(p) * p, 0.0);
  for (int a = 0; a < p; ++a) {
    for (int c = 0; c < p; ++c) {
      for (int t = 0; t <= std::min(a, c); ++t) w[a + c * p] += u[t + a * p] * u[t + c * p];
    }
  }
  return w;
}

/// O' diag(a) O for a p by p O whose rows are axes.
std::vector<double> axes_product(const double* o, const double* a, int p) {
  std::vector<double> m(std::size_t(p) * p, 0.0);
  for (int r = 0; r < p; ++r) {
    for (int c = 0; c < p; ++c) {
      for (int t = 0; t < p; ++t) m[r + c * p] += o[t + r * p] * a[t] * o[t + c * p];
    }
  }
  return m;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t e = 0; e < got.size(); ++e) {
    EXPECT_NEAR(got[e], want[e], tol * (1.0 + std::abs(want[e]))) << what << " entry " << e;
  }
}

// The M-step from statistics of blocks is the fit's own M-step: one iteration of the ME fit
// (M-step, then an E-step that does not touch the parameters) on the same memberships gives the
// same proportions, means and covariance parameters, with and without a noise column and with
// equal proportions. The tolerance 1e-10 covers the different order of the sums and the
// centring of each block on its own mean.
TEST(MStepFromStatistics, MatchesTheFitsMStep) {
  for (int model : {ZELVAR_E, ZELVAR_V, ZELVAR_EII, ZELVAR_VII, ZELVAR_EEI, ZELVAR_VVI, ZELVAR_EVI,
                    ZELVAR_EEE, ZELVAR_VVV}) {
    for (bool noise : {false, true}) {
      for (int equal : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << zelvar::testing::model_name(model) << " noise "
                                          << noise << " equal " << equal);
        const int p = model <= ZELVAR_V ? 1 : 3;
        const Fixture f(700, p, 3, noise);
        zelvar_fit_control control = zelvar::testing::default_control(1);
        control.equal_proportions = equal;
        control.noise_density = noise ? 1e-4 : 0.0;

        ParameterArrays fit(model, p, f.G, noise);
        std::vector<double> z = f.z;
        std::vector<double> work(zelvar_fit_work_length(model, f.n, p, f.G));
        zelvar_parameters fit_view = fit.view();
        zelvar_fit_result result{};
        zelvar_fit_me(model, f.x.data(), f.n, p, f.G, &control, nullptr, &fit_view, z.data(),
                      work.data(), work.size(), nullptr, nullptr, &result);
        ASSERT_EQ(result.status, ZELVAR_FIT_ITERATION_LIMIT);

        ParameterArrays ours(model, p, f.G, noise);
        const std::vector<double> s = folded(model, f, 101);
        zelvar_parameters our_view = ours.view();
        std::vector<double> m_work(zelvar_m_step_work_length(model, p));
        ASSERT_EQ(zelvar_m_step_from_statistics(model, p, f.G, noise, s.data(), f.n, &control,
                                                &our_view, m_work.data()),
                  ZELVAR_FIT_CONVERGED);
        expect_close(ours.proportions, fit.proportions, 1e-12, "proportions");
        expect_close(ours.means, fit.means, 1e-12, "means");
        expect_close(ours.sigsq, fit.sigsq, 1e-10, "sigsq");
        expect_close(ours.scale, fit.scale, 1e-10, "scale");
        expect_close(ours.shape, fit.shape, 1e-10, "shape");
        // The axes' signs are the decomposition's choice: compare O' diag(shape) O per slice.
        for (std::size_t k = 0; k < fit.orientation.size() / (p * p); ++k) {
          expect_close(axes_product(ours.orientation.data() + k * p * p, ours.shape.data(), p),
                       axes_product(fit.orientation.data() + k * p * p, fit.shape.data(), p), 1e-10,
                       "orientation");
        }
        for (std::size_t k = 0; k < fit.factor.size() / (p * p); ++k) {
          expect_close(gram(ours.factor.data() + k * p * p, p),
                       gram(fit.factor.data() + k * p * p, p), 1e-10, "factor");
        }
      }
    }
  }
}

// Parameters that a fit would reject are rejected: a component whose rows lie on a line (VVV,
// a singular factor), a variable constant over all rows (EEI, a zero pooled sum: degenerate),
// and a model not supported yet.
TEST(MStepFromStatistics, RejectsSingularAndDegenerateParameters) {
  Fixture f(300, 2, 2);
  for (int i = 0; i < f.n; i += 2) f.x[i + f.n] = 2.0 * f.x[i];  // group 0 on a line
  for (int i = 0; i < f.n; ++i) {                                // hard memberships
    f.z[i] = i % 2 == 0;
    f.z[i + f.n] = i % 2 == 1;
  }
  zelvar_fit_control control = zelvar::testing::default_control(1);
  {
    ParameterArrays a(ZELVAR_VVV, 2, 2);
    zelvar_parameters v = a.view();
    std::vector<double> work(2);
    EXPECT_EQ(zelvar_m_step_from_statistics(ZELVAR_VVV, 2, 2, 0, folded(ZELVAR_VVV, f, 50).data(),
                                            f.n, &control, &v, work.data()),
              ZELVAR_FIT_SINGULAR);
  }
  for (int i = 0; i < f.n; ++i) f.x[i + f.n] = 5.0;
  {
    ParameterArrays a(ZELVAR_EEI, 2, 2);
    zelvar_parameters v = a.view();
    std::vector<double> work(2);
    EXPECT_EQ(zelvar_m_step_from_statistics(ZELVAR_EEI, 2, 2, 0, folded(ZELVAR_EEI, f, 50).data(),
                                            f.n, &control, &v, work.data()),
              ZELVAR_FIT_DEGENERATE);
    for (double s : a.shape) EXPECT_FALSE(std::isnan(s));
  }
  ParameterArrays a(ZELVAR_VEI, 2, 2);
  zelvar_parameters v = a.view();
  std::vector<double> work(2), s(zelvar_statistics_length(ZELVAR_VEI, 2, 2));
  EXPECT_EQ(
      zelvar_m_step_from_statistics(ZELVAR_VEI, 2, 2, 0, s.data(), f.n, &control, &v, work.data()),
      ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_EQ(zelvar_statistics_length(12, 2, 2), 0u);
  EXPECT_EQ(zelvar_block_statistics(ZELVAR_VVV, f.x.data(), 10, 20, 2, f.z.data(), f.n, 2, 0,
                                    s.data(), work.data()),
            ZELVAR_FIT_INVALID_ARGUMENT);  // leading dimension below the rows
}

/// Statistics of the rows of f.x with memberships z (n by K) in blocks of `block` rows, folded
/// in block order.
std::vector<double> folded_memberships(int model, const Fixture& f, const std::vector<double>& z,
                                       int block) {
  const std::size_t length = zelvar_statistics_length(model, f.p, f.G);
  std::vector<double> total(length), next(length), work(f.p);
  for (int first = 0; first < f.n; first += block) {
    const int rows = std::min(block, f.n - first);
    double* out = first == 0 ? total.data() : next.data();
    EXPECT_EQ(zelvar_block_statistics(model, f.x.data() + first, f.n, rows, f.p, z.data() + first,
                                      f.n, f.G, f.noise, out, work.data()),
              0);
    if (first > 0)
      zelvar_combine_statistics(model, f.p, f.G, total.data(), next.data(), work.data());
  }
  return total;
}

/// An ME fit run from statistics: per iteration the M-step from the statistics of blocks of
/// `block` rows, then the model's es entry point on all rows, for at most `iterations`
/// iterations (the last M-step is not followed by an E-step: its parameters are the result).
struct StatisticsFit {
  ParameterArrays a;
  zelvar_step_state state{};
  int status = ZELVAR_FIT_CONVERGED;
  int iterations = 0;  // counted as the fit counts them
  StatisticsFit(int model, const Fixture& f, const zelvar_fit_control& control, int block,
                int iterations_wanted, const zelvar_prior* prior = nullptr)
      : a(model, f.p, f.G, f.noise) {
    std::vector<double> z = f.z, work(zelvar_step_work_length(model, f.p, f.G));
    for (int iteration = 1; iteration <= iterations_wanted; ++iteration) {
      const std::vector<double> s = folded_memberships(model, f, z, block);
      zelvar_parameters view = a.view();
      status = prior == nullptr
                   ? zelvar_fit_m_step_from_statistics(model, f.p, f.G, f.noise, s.data(), f.n,
                                                       &control, &view, &state, work.data())
                   : zelvar_map_step_from_statistics(model, f.p, f.G, f.noise, s.data(), f.n,
                                                     &control, prior, &view, &state, work.data());
      if (status != ZELVAR_FIT_CONVERGED) {
        iterations = state.failure_count < 0 ? -1 : iteration - 1 + state.failure_count;
        return;
      }
      iterations = iteration;
      if (iteration == iterations_wanted) return;
      std::vector<double> shape = a.shape, proj(f.p), ework(f.p);
      double eps = control.eps;
      int n = f.n, p = f.p, G = f.G;
      if (model == ZELVAR_VEI) {
        esvei_(f.x.data(), a.means.data(), a.scale.data(), shape.data(), a.proportions.data(), &n,
               &p, &G, &control.noise_density, &eps, z.data());
      } else {
        esvev_(f.x.data(), a.means.data(), a.scale.data(), shape.data(), a.orientation.data(),
               a.proportions.data(), &n, &p, &G, &control.noise_density, proj.data(), ework.data(),
               &eps, z.data());
      }
    }
  }
};

/// zelvar_fit_me for `iterations` iterations from f.z.
struct OneProcessFit {
  ParameterArrays a;
  zelvar_fit_result result{};
  OneProcessFit(int model, const Fixture& f, zelvar_fit_control control, int iterations,
                const zelvar_prior* prior = nullptr)
      : a(model, f.p, f.G, f.noise) {
    control.max_iter = iterations;
    std::vector<double> z = f.z, work(zelvar_fit_work_length(model, f.n, f.p, f.G));
    zelvar_parameters view = a.view();
    zelvar_fit_me(model, f.x.data(), f.n, f.p, f.G, &control, prior, &view, z.data(), work.data(),
                  work.size(), nullptr, nullptr, &result);
  }
};

/// Sigma_k = lambda_k O_k' diag(a) O_k (the axes' signs are the decomposition's choice, the
/// covariance is not).
std::vector<double> vev_covariances(const ParameterArrays& a, int p, int G) {
  std::vector<double> all;
  for (int k = 0; k < G; ++k) {
    std::vector<double> c = axes_product(a.orientation.data() + k * p * p, a.shape.data(), p);
    for (double& v : c) v *= a.scale[k];
    all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}

// VEI and VEV from statistics run the fit's own M-step, inner alternation included, and carry
// its state from one M-step to the next: after 1 and after 4 iterations (an E-step between
// M-steps by the es entry point) the parameters agree with zelvar_fit_me's, and so do the inner
// report (most passes of one M-step, last change) and, with a noise column and with equal
// proportions, the proportions. Tolerance: the statistics differ from the fit's sums by a few
// units of roundoff (other summation order, each block centred on its own mean), and the inner
// alternation is a contraction run for the same passes, so the iterates differ by a modest
// multiple of that; the E-steps (es against the fit's own density form) add rounding of the
// same size. 1e-9 relative leaves room for 4 iterations and is far below any wrong divisor,
// start or carried state (each changes the iterate at the first digits).
TEST(FitMStepFromStatistics, VeiAndVevFollowTheFitIterationByIteration) {
  struct Case {
    int model;
    bool noise;
    int equal;
    int inner_limit;
  };
  const Case cases[] = {{ZELVAR_VEI, false, 0, 100}, {ZELVAR_VEI, true, 0, 100},
                        {ZELVAR_VEI, false, 1, 3},   {ZELVAR_VEV, false, 0, 100},
                        {ZELVAR_VEV, true, 0, 100},  {ZELVAR_VEV, false, 1, 3}};
  for (const Case& c : cases) {
    for (int iterations : {1, 4}) {
      for (int block : {700, 97}) {
        SCOPED_TRACE(::testing::Message()
                     << zelvar::testing::model_name(c.model) << " noise " << c.noise << " equal "
                     << c.equal << " inner limit " << c.inner_limit << " iterations " << iterations
                     << " block " << block);
        const Fixture f(700, 3, 3, c.noise);
        zelvar_fit_control control = zelvar::testing::default_control(1, 0.0);
        control.equal_proportions = c.equal;
        control.noise_density = c.noise ? 1e-4 : 0.0;
        control.inner_max_iter = c.inner_limit;
        control.inner_tol = 1e-12;
        const OneProcessFit fit(c.model, f, control, iterations);
        ASSERT_EQ(fit.result.status, ZELVAR_FIT_ITERATION_LIMIT);
        const StatisticsFit ours(c.model, f, control, block, iterations);
        ASSERT_EQ(ours.status, ZELVAR_FIT_CONVERGED);
        EXPECT_EQ(ours.state.m_steps, iterations);
        EXPECT_EQ(ours.state.inner_iterations, fit.result.inner_iterations);
        EXPECT_GT(ours.state.inner_iterations, 0);
        EXPECT_NEAR(ours.state.inner_change, fit.result.inner_change, 1e-9);
        expect_close(ours.a.proportions, fit.a.proportions, 1e-9, "proportions");
        expect_close(ours.a.means, fit.a.means, 1e-9, "means");
        expect_close(ours.a.scale, fit.a.scale, 1e-9, "scale");
        expect_close(ours.a.shape, fit.a.shape, 1e-9, "shape");
        if (c.model == ZELVAR_VEV) {
          expect_close(vev_covariances(ours.a, f.p, f.G), vev_covariances(fit.a, f.p, f.G), 1e-9,
                       "covariances");
        }
      }
    }
  }
}

// Several blocks against one block holding all rows: the same M-step to rounding (1e-12
// relative: one M-step, statistics that differ in the last digits only).
TEST(FitMStepFromStatistics, BlocksAgreeWithOneBlockToRounding) {
  for (int model : {ZELVAR_VEI, ZELVAR_VEV, ZELVAR_EEV, ZELVAR_VVI}) {
    SCOPED_TRACE(zelvar::testing::model_name(model));
    const Fixture f(900, 4, 3, true);
    zelvar_fit_control control = zelvar::testing::default_control(1);
    control.noise_density = 1e-4;
    const StatisticsFit one(model, f, control, 900, 1);
    const StatisticsFit many(model, f, control, 64, 1);
    ASSERT_EQ(one.status, ZELVAR_FIT_CONVERGED);
    ASSERT_EQ(many.status, ZELVAR_FIT_CONVERGED);
    expect_close(many.a.proportions, one.a.proportions, 1e-12, "proportions");
    expect_close(many.a.means, one.a.means, 1e-12, "means");
    expect_close(many.a.scale, one.a.scale, 1e-12, "scale");
    expect_close(many.a.shape, one.a.shape, 1e-12, "shape");
  }
}

// The failures of the fit, with its statuses, counts and inner reports: each case is run
// through zelvar_fit_me and through the M-step from statistics on the same data.
//   VEI, eps above every volume: the inner test fails; the fit counts no iteration.
//   VEV, eps above the pooled eigenvalues' geometric mean: the start fails (count -1).
//   VEV, eps between a volume and that mean: the start passes, the inner volume test fails.
//   VEV with fewer rows than variables: the start fails.
//   a component with no membership at all, every model: its total is flagged 0; the fit's
//     M-step fails on the mean 0/0, with a status that depends on the model.
//   an infinite value in the data (EEV, VEV): its component's factor is not finite, which
//     fails as a decomposition with info p.
//   an inner limit of 0: VEI keeps its unit start and VEV its pooled start (whose volumes are
//     divided by the Gaussian total with a noise column), both pass.
TEST(FitMStepFromStatistics, FailuresMatchTheFit) {
  struct Case {
    const char* what;
    int model;
    int n, p;
    double eps;
    bool absent;
    int inner_limit;
    bool noise = false;
    bool infinite = false;  // one value of the data infinite
  };
  const Case cases[] = {
      {"VEI inner test", ZELVAR_VEI, 300, 3, 1e3, false, 100},
      {"VEV start", ZELVAR_VEV, 300, 3, 1e6, false, 100},
      {"VEV inner volume", ZELVAR_VEV, 300, 3, 100.0, false, 100},
      {"VEV rows below p", ZELVAR_VEV, 2, 3, 1e-12, false, 100},
      {"VEI absent component", ZELVAR_VEI, 300, 3, 1e-12, true, 100},
      {"VEV absent component", ZELVAR_VEV, 300, 3, 1e-12, true, 100},
      {"EEV absent component", ZELVAR_EEV, 300, 3, 1e-12, true, 100},
      {"VVV absent component", ZELVAR_VVV, 300, 3, 1e-12, true, 100},
      {"EEE absent component", ZELVAR_EEE, 300, 3, 1e-12, true, 100},
      {"VVI absent component", ZELVAR_VVI, 300, 3, 1e-12, true, 100},
      {"EEI absent component", ZELVAR_EEI, 300, 3, 1e-12, true, 100},
      {"VII absent component", ZELVAR_VII, 300, 3, 1e-12, true, 100},
      {"EII absent component", ZELVAR_EII, 300, 3, 1e-12, true, 100},
      {"EVI absent component", ZELVAR_EVI, 300, 3, 1e-12, true, 100},
      {"E absent component", ZELVAR_E, 300, 1, 1e-12, true, 100},
      {"V absent component", ZELVAR_V, 300, 1, 1e-12, true, 100},
      {"VEI no inner passes", ZELVAR_VEI, 300, 3, 1e-12, false, 0},
      {"VEI absent component, no inner passes", ZELVAR_VEI, 300, 3, 1e-12, true, 0},
      {"VEV no inner passes", ZELVAR_VEV, 300, 3, 1e-12, false, 0},
      {"VEV no inner passes, noise", ZELVAR_VEV, 300, 3, 1e-12, false, 0, true},
      {"EEV infinite value", ZELVAR_EEV, 300, 3, 1e-12, false, 100, false, true},
      {"VEV infinite value", ZELVAR_VEV, 300, 3, 1e-12, false, 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.n, c.p, 2, c.noise);
    if (c.infinite) f.x[7] = std::numeric_limits<double>::infinity();
    if (c.absent) {
      for (int i = 0; i < f.n; ++i) {
        f.z[i] = 1.0;
        f.z[i + f.n] = 0.0;
      }
    }
    zelvar_fit_control control = zelvar::testing::default_control(1);
    control.eps = c.eps;
    control.inner_max_iter = c.inner_limit;
    control.noise_density = c.noise ? 1e-4 : 0.0;
    const OneProcessFit fit(c.model, f, control, 1);
    const StatisticsFit ours(c.model, f, control, 128, 1);
    const int expected_status =
        fit.result.status == ZELVAR_FIT_ITERATION_LIMIT ? ZELVAR_FIT_CONVERGED : fit.result.status;
    EXPECT_EQ(ours.status, expected_status);
    EXPECT_EQ(ours.iterations, fit.result.iterations);
    EXPECT_EQ(ours.state.inner_iterations, fit.result.inner_iterations);
    EXPECT_EQ(ours.state.info, fit.result.info);
    if (c.absent) {
      EXPECT_NE(ours.status, ZELVAR_FIT_CONVERGED);
      const std::vector<double> s = folded_memberships(c.model, f, f.z, 128);
      for (double v : s) EXPECT_FALSE(std::isnan(v));
    }
    if (c.inner_limit == 0 && !c.absent) {
      EXPECT_EQ(ours.status, ZELVAR_FIT_CONVERGED);
      expect_close(ours.a.scale, fit.a.scale, 1e-10, "scale");
      expect_close(ours.a.shape, fit.a.shape, 1e-10, "shape");
    }
  }
}

TEST(FitMStepFromStatistics, BadArgumentsAreRejected) {
  const Fixture f(50, 3, 2);
  zelvar_fit_control control = zelvar::testing::default_control(1);
  const std::vector<double> vei = folded_memberships(ZELVAR_VEI, f, f.z, 50);
  const std::vector<double> vev = folded_memberships(ZELVAR_VEV, f, f.z, 50);
  std::vector<double> work(zelvar_step_work_length(ZELVAR_VEV, 3, 2));
  ParameterArrays a(ZELVAR_VEV, 3, 2);
  struct Case {
    const char* what;
    int model, p, G;
    const double* statistics;
    int64_t rows;
    bool null_state, null_orientation, null_work;
  };
  const Case cases[] = {
      {"null state", ZELVAR_VEV, 3, 2, vev.data(), 50, true, false, false},
      {"null orientation", ZELVAR_VEV, 3, 2, vev.data(), 50, false, true, false},
      {"null work", ZELVAR_VEI, 3, 2, vei.data(), 50, false, false, true},
      {"null statistics", ZELVAR_VEI, 3, 2, nullptr, 50, false, false, false},
      {"no rows", ZELVAR_VEI, 3, 2, vei.data(), 0, false, false, false},
      {"p below 1", ZELVAR_VEI, 0, 2, vei.data(), 50, false, false, false},
      {"G below 1", ZELVAR_VEV, 3, 0, vev.data(), 50, false, false, false},
      {"unknown model", 12, 3, 2, vev.data(), 50, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelvar_parameters view = a.view();
    if (c.null_orientation) view.orientation = nullptr;
    zelvar_step_state state{};
    EXPECT_EQ(zelvar_fit_m_step_from_statistics(c.model, c.p, c.G, 0, c.statistics, c.rows,
                                                &control, &view, c.null_state ? nullptr : &state,
                                                c.null_work ? nullptr : work.data()),
              ZELVAR_FIT_INVALID_ARGUMENT);
    EXPECT_EQ(state.m_steps, 0);
  }
  EXPECT_EQ(zelvar_step_work_length(12, 3, 2), 0u);
  EXPECT_EQ(zelvar_step_work_length(ZELVAR_VEV, 3, 0), 0u);
}

/// The default prior of the fixture's data, owning its arrays.
struct DefaultPrior {
  std::vector<double> mean, factor, work;
  zelvar_prior prior{};
  explicit DefaultPrior(const Fixture& f) : mean(f.p), factor(std::size_t(f.p) * f.p), work(f.p) {
    EXPECT_EQ(zelvar_prior_defaults(f.x.data(), f.n, f.p, f.G, mean.data(), factor.data(),
                                    work.data(), &prior),
              0);
  }
};

/// The covariance parameters of any model, as matrices where the parameterization is not
/// unique (factor signs, axis signs).
std::vector<double> covariance_parameters(int model, const ParameterArrays& a, int p, int G) {
  if (model == ZELVAR_EEE || model == ZELVAR_VVV) {
    std::vector<double> all;
    for (std::size_t k = 0; k < a.factor.size() / (p * p); ++k) {
      const std::vector<double> w = gram(a.factor.data() + k * p * p, p);
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  }
  if (model == ZELVAR_EEV || model == ZELVAR_VEV) {
    std::vector<double> all;
    for (int k = 0; k < G; ++k) {
      std::vector<double> c = axes_product(a.orientation.data() + k * p * p, a.shape.data(), p);
      for (double& v : c) v *= a.scale[model == ZELVAR_VEV ? k : 0];
      all.insert(all.end(), c.begin(), c.end());
    }
    return all;
  }
  std::vector<double> all = a.sigsq;
  all.insert(all.end(), a.scale.begin(), a.scale.end());
  all.insert(all.end(), a.shape.begin(), a.shape.end());
  return all;
}

double log_prior_of(int model, const DefaultPrior& prior, ParameterArrays& a, int p, int G) {
  std::vector<double> work(2 * p);
  zelvar_parameters view = a.view();
  double value = 0.0;
  EXPECT_EQ(zelvar_log_prior(model, p, G, &prior.prior, &view, work.data(), &value), 0);
  return value;
}

// The MAP M-step from statistics of blocks is the penalized fit's own M-step, for all twelve
// models, with and without a noise column: one iteration of zelvar_fit_me under the default
// prior gives the same proportions, means and covariances (tolerance as for the maximum-
// likelihood step: the statistics differ from the fit's sums in the last digits, 1e-10
// relative covers them). The log prior of those parameters is the fit's objective minus its
// log-likelihood (both about 1e3 to 1e4 in size, so their difference carries an absolute
// error near 1e-12; 1e-9 absolute plus relative).
TEST(MapStepFromStatistics, MatchesThePenalizedFitsMStepAndLogPrior) {
  for (int model = ZELVAR_E; model <= ZELVAR_VVV; ++model) {
    for (bool noise : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << zelvar::testing::model_name(model) << " noise " << noise);
      const int p = model <= ZELVAR_V ? 1 : 3;
      const Fixture f(700, p, 3, noise);
      DefaultPrior prior(f);
      zelvar_fit_control control = zelvar::testing::default_control(1);
      control.noise_density = noise ? 1e-4 : 0.0;
      OneProcessFit fit(model, f, control, 1, &prior.prior);
      ASSERT_EQ(fit.result.status, ZELVAR_FIT_ITERATION_LIMIT);
      StatisticsFit ours(model, f, control, 101, 1, &prior.prior);
      ASSERT_EQ(ours.status, ZELVAR_FIT_CONVERGED);
      EXPECT_EQ(ours.state.inner_iterations, fit.result.inner_iterations);
      expect_close(ours.a.proportions, fit.a.proportions, 1e-12, "proportions");
      expect_close(ours.a.means, fit.a.means, 1e-12, "means");
      expect_close(covariance_parameters(model, ours.a, p, f.G),
                   covariance_parameters(model, fit.a, p, f.G), 1e-10, "covariances");
      const double fit_log_prior = fit.result.objective - fit.result.log_likelihood;
      EXPECT_NE(fit_log_prior, 0.0);
      EXPECT_NEAR(log_prior_of(model, prior, fit.a, p, f.G), fit_log_prior,
                  1e-9 * (1.0 + std::abs(fit_log_prior)));
      EXPECT_NEAR(log_prior_of(model, prior, ours.a, p, f.G), fit_log_prior,
                  1e-9 * (1.0 + std::abs(fit_log_prior)));
    }
  }
}

// Under the prior, VEI's alternation starts from the previous M-step's shape and VEV's from the
// pooled eigenvalues of each M-step: four iterations with es E-steps between agree with four of
// the penalized fit, inner report included (tolerance as in the maximum-likelihood case).
TEST(MapStepFromStatistics, VeiAndVevFollowThePenalizedFitIterationByIteration) {
  for (int model : {ZELVAR_VEI, ZELVAR_VEV}) {
    for (int inner_limit : {100, 2}) {
      SCOPED_TRACE(::testing::Message()
                   << zelvar::testing::model_name(model) << " inner limit " << inner_limit);
      const Fixture f(700, 3, 3);
      DefaultPrior prior(f);
      zelvar_fit_control control = zelvar::testing::default_control(1, 0.0);
      control.inner_max_iter = inner_limit;
      const OneProcessFit fit(model, f, control, 4, &prior.prior);
      ASSERT_EQ(fit.result.status, ZELVAR_FIT_ITERATION_LIMIT);
      const StatisticsFit ours(model, f, control, 97, 4, &prior.prior);
      ASSERT_EQ(ours.status, ZELVAR_FIT_CONVERGED);
      EXPECT_EQ(ours.state.inner_iterations, fit.result.inner_iterations);
      EXPECT_NEAR(ours.state.inner_change, fit.result.inner_change, 1e-9);
      expect_close(ours.a.means, fit.a.means, 1e-9, "means");
      expect_close(covariance_parameters(model, ours.a, 3, f.G),
                   covariance_parameters(model, fit.a, 3, f.G), 1e-9, "covariances");
    }
  }
}

// A MAP estimate that the fit rejects is rejected with the fit's status and count: eps above
// the estimates' variances for one model of each family.
TEST(MapStepFromStatistics, SingularEstimatesFailAsInTheFit) {
  for (int model : {ZELVAR_VII, ZELVAR_EEI, ZELVAR_VEI, ZELVAR_VVV, ZELVAR_EEV, ZELVAR_VEV}) {
    SCOPED_TRACE(zelvar::testing::model_name(model));
    const Fixture f(300, 3, 2);
    DefaultPrior prior(f);
    zelvar_fit_control control = zelvar::testing::default_control(1);
    control.eps = 1e8;
    const OneProcessFit fit(model, f, control, 1, &prior.prior);
    const StatisticsFit ours(model, f, control, 64, 1, &prior.prior);
    EXPECT_EQ(fit.result.status, ZELVAR_FIT_SINGULAR);
    EXPECT_EQ(ours.status, fit.result.status);
    EXPECT_EQ(ours.iterations, fit.result.iterations);
  }
}

// A component with no membership in any row has no sample mean, but a MAP estimate: the prior's
// mean and a covariance from Lambda alone. The statistics flag it (total 0, no NaN), and the
// step gives the penalized fit's finite estimate.
TEST(MapStepFromStatistics, ComponentWithNoMembershipTakesThePriorsEstimate) {
  for (int model : {ZELVAR_VII, ZELVAR_VEI, ZELVAR_EEE, ZELVAR_VVV, ZELVAR_VEV}) {
    SCOPED_TRACE(zelvar::testing::model_name(model));
    Fixture f(400, 3, 2);
    for (int i = 0; i < f.n; ++i) {
      f.z[i] = 1.0;
      f.z[i + f.n] = 0.0;
    }
    DefaultPrior prior(f);
    const zelvar_fit_control control = zelvar::testing::default_control(1);
    OneProcessFit fit(model, f, control, 1, &prior.prior);
    StatisticsFit ours(model, f, control, 64, 1, &prior.prior);
    ASSERT_EQ(fit.result.status, ZELVAR_FIT_ITERATION_LIMIT);
    ASSERT_EQ(ours.status, ZELVAR_FIT_CONVERGED);
    // kappa mu_P / kappa, rounded once.
    for (int j = 0; j < f.p; ++j) {
      EXPECT_NEAR(ours.a.means[j + f.p], prior.mean[j], 1e-15 * std::abs(prior.mean[j]));
    }
    expect_close(ours.a.means, fit.a.means, 1e-12, "means");
    expect_close(covariance_parameters(model, ours.a, f.p, f.G),
                 covariance_parameters(model, fit.a, f.p, f.G), 1e-10, "covariances");
  }
}

TEST(MapStepFromStatistics, BadArgumentsAndPriorsAreRejected) {
  const Fixture f(60, 3, 2);
  const DefaultPrior good(f);
  const std::vector<double> s = folded_memberships(ZELVAR_VVV, f, f.z, 60);
  std::vector<double> work(zelvar_step_work_length(ZELVAR_VVV, 3, 2));
  std::vector<double> bad_factor = good.factor;
  bad_factor[4] = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double shrinkage, degrees_of_freedom;
    bool null_mean, nan_factor, null_state, null_work;
  };
  const Case cases[] = {
      {"zero shrinkage", 0.0, 5.0, false, false, false, false},
      {"degrees of freedom -1", 0.01, -1.0, false, false, false, false},
      {"null mean", 0.01, 5.0, true, false, false, false},
      {"NaN in the scale factor", 0.01, 5.0, false, true, false, false},
      {"null state", 0.01, 5.0, false, false, true, false},
      {"null work", 0.01, 5.0, false, false, false, true},
  };
  zelvar_fit_control control = zelvar::testing::default_control(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelvar_prior prior = good.prior;
    prior.shrinkage = c.shrinkage;
    prior.degrees_of_freedom = c.degrees_of_freedom;
    if (c.null_mean) prior.mean = nullptr;
    if (c.nan_factor) prior.scale_factor = bad_factor.data();
    ParameterArrays a(ZELVAR_VVV, 3, 2);
    zelvar_parameters view = a.view();
    zelvar_step_state state{};
    EXPECT_EQ(zelvar_map_step_from_statistics(ZELVAR_VVV, 3, 2, 0, s.data(), f.n, &control, &prior,
                                              &view, c.null_state ? nullptr : &state,
                                              c.null_work ? nullptr : work.data()),
              ZELVAR_FIT_INVALID_ARGUMENT);
    double value = 0.0;
    if (!c.null_state && !c.null_work) {
      EXPECT_EQ(zelvar_log_prior(ZELVAR_VVV, 3, 2, &prior, &view, work.data(), &value),
                ZELVAR_FIT_INVALID_ARGUMENT);
    }
  }
  ParameterArrays a(ZELVAR_VVV, 3, 2);
  zelvar_parameters view = a.view();
  view.factor = nullptr;
  zelvar_step_state state{};
  EXPECT_EQ(zelvar_map_step_from_statistics(ZELVAR_VVV, 3, 2, 0, s.data(), f.n, &control,
                                            &good.prior, &view, &state, work.data()),
            ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_EQ(zelvar_map_step_from_statistics(ZELVAR_E, 3, 2, 0, s.data(), f.n, &control, &good.prior,
                                            &view, &state, work.data()),
            ZELVAR_FIT_INVALID_ARGUMENT);  // univariate model, three variables
}

TEST(BlockExtents, MinimaAndMaximaReduceOverBlocks) {
  const Fixture f(500, 3, 2);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> whole(6), parts(6);
  for (int j = 0; j < 3; ++j) {
    whole[2 * j] = parts[2 * j] = inf;
    whole[2 * j + 1] = parts[2 * j + 1] = -inf;
  }
  ASSERT_EQ(zelvar_block_extents(f.x.data(), f.n, f.n, 3, whole.data()), 0);
  for (int first = 0; first < f.n; first += 77) {
    zelvar_block_extents(f.x.data() + first, f.n, std::min(77, f.n - first), 3, parts.data());
  }
  EXPECT_EQ(whole, parts);
  for (int j = 0; j < 3; ++j) {
    const auto col = f.x.begin() + j * f.n;
    EXPECT_EQ(whole[2 * j], *std::min_element(col, col + f.n));
    EXPECT_EQ(whole[2 * j + 1], *std::max_element(col, col + f.n));
  }
}

// The noise volume from blocks: the axes of the combined factor of all rows (one component,
// every membership 1) and the extents along them reduced over blocks give the product of the
// extents that zelvol_ computes from all rows at once (its own eigensolver on the scatter, so
// agreement is to rounding: 1e-12 relative).
TEST(BlockExtents, AxesFromCombinedFactorGiveTheVolumeOfAllRows) {
  Fixture f(900, 3, 1);
  for (int i = 0; i < f.n; ++i) {  // correlated columns, so the axes are not the coordinates
    f.x[i + f.n] += 0.8 * f.x[i];
    f.x[i + 2 * f.n] -= 0.5 * f.x[i + f.n];
    f.z[i] = 1.0;
  }
  const std::vector<double> s = folded(ZELVAR_EEE, f, 128);
  std::vector<double> axes(9), work(zelvar_m_step_work_length(ZELVAR_EEV, 3));
  ASSERT_EQ(zelvar_principal_axes(3, s.data() + 4, axes.data(), work.data()), 0);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> extents{inf, -inf, inf, -inf, inf, -inf};
  for (int first = 0; first < f.n; first += 128) {
    ASSERT_EQ(zelvar_block_axis_extents(f.x.data() + first, f.n, std::min(128, f.n - first), 3,
                                        s.data() + 1, axes.data(), extents.data()),
              0);
  }
  double volume = 1.0;
  for (int j = 0; j < 3; ++j) volume *= extents[2 * j + 1] - extents[2 * j];

  std::vector<double> x = f.x, extent(3), evec(9), scatter(9);
  int n = f.n, p = 3, lwork = -1, liwork = -1, info = 0, iquery = 0;
  double query = 0.0;
  zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), &query, &lwork, &iquery,
          &liwork, &info);
  lwork = std::max(int(query), 1 + 6 * p + 2 * p * p);
  liwork = std::max(iquery, 3 + 5 * p);
  std::vector<double> zwork(std::max(lwork, n));
  std::vector<int> iwork(std::max(liwork, 6 * p));
  liwork = int(iwork.size());
  zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), zwork.data(), &lwork,
          iwork.data(), &liwork, &info);
  ASSERT_EQ(info, 0);
  const double reference = extent[0] * extent[1] * extent[2];
  EXPECT_NEAR(volume, reference, 1e-12 * reference);
}

}  // namespace
