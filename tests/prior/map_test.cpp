// The MAP fits of frame/fit.h against the posterior they maximize: closed forms of the M-step
// from hard memberships, the log prior from its definition, a penalized objective that never
// falls, and a direct numerical maximization on small cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "frame/fit.h"
#include "prior/fit_support.h"
#include "support/data.h"

namespace zelvar::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;  // small dense p by p, row-major

Matrix zeros(int p) {
  return Matrix(static_cast<std::size_t>(p), std::vector<double>(static_cast<std::size_t>(p), 0.0));
}

/// log|A| and A^-1 of a small symmetric positive definite matrix by Gauss-Jordan elimination.
double log_determinant_and_inverse(Matrix a, Matrix& inverse) {
  const int p = int(a.size());
  inverse = zeros(p);
  for (int i = 0; i < p; ++i) inverse[i][i] = 1.0;
  double log_det = 0.0;
  for (int c = 0; c < p; ++c) {
    const double pivot = a[c][c];
    log_det += std::log(pivot);
    for (int j = 0; j < p; ++j) {
      a[c][j] /= pivot;
      inverse[c][j] /= pivot;
    }
    for (int r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int j = 0; j < p; ++j) {
        a[r][j] -= f * a[c][j];
        inverse[r][j] -= f * inverse[c][j];
      }
    }
  }
  return log_det;
}

/// Eigenvalues (descending) and eigenvectors (columns of `vectors`) of a small symmetric matrix
/// by cyclic Jacobi rotations.
std::vector<double> symmetric_eigen(Matrix a, Matrix& vectors) {
  const int p = int(a.size());
  vectors = zeros(p);
  for (int i = 0; i < p; ++i) vectors[i][i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < p; ++i)
      for (int j = i + 1; j < p; ++j) off += a[i][j] * a[i][j];
    if (off < 1e-30) break;
    for (int i = 0; i < p; ++i)
      for (int j = i + 1; j < p; ++j) {
        if (a[i][j] == 0.0) continue;
        const double theta = 0.5 * std::atan2(2.0 * a[i][j], a[j][j] - a[i][i]);
        const double c = std::cos(theta), s = std::sin(theta);
        for (int m = 0; m < p; ++m) {  // a := a G, then G' a
          const double x = a[m][i], y = a[m][j];
          a[m][i] = c * x - s * y;
          a[m][j] = s * x + c * y;
        }
        for (int m = 0; m < p; ++m) {
          const double x = a[i][m], y = a[j][m];
          a[i][m] = c * x - s * y;
          a[j][m] = s * x + c * y;
        }
        for (int m = 0; m < p; ++m) {
          const double x = vectors[m][i], y = vectors[m][j];
          vectors[m][i] = c * x - s * y;
          vectors[m][j] = s * x + c * y;
        }
      }
  }
  std::vector<int> order(static_cast<std::size_t>(p));
  for (int i = 0; i < p; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int u, int v) { return a[u][u] > a[v][v]; });
  std::vector<double> values;
  Matrix sorted = zeros(p);
  for (int c = 0; c < p; ++c) {
    values.push_back(a[order[c]][order[c]]);
    for (int r = 0; r < p; ++r) sorted[r][c] = vectors[r][order[c]];
  }
  vectors = sorted;
  return values;
}

/// sum_j values_j v_j v_j' for the columns v_j of `vectors`.
Matrix from_eigen(const std::vector<double>& values, const Matrix& vectors) {
  const int p = int(values.size());
  Matrix s = zeros(p);
  for (int j = 0; j < p; ++j)
    for (int r = 0; r < p; ++r)
      for (int c = 0; c < p; ++c) s[r][c] += values[j] * vectors[r][j] * vectors[c][j];
  return s;
}

/// The test's prior: a mean away from the data's, a shrinkage large enough to move the means,
/// and a full scale matrix.
struct TestPrior {
  int p;
  std::vector<double> mean, factor;  // factor: L, p by p column-major
  Matrix scale;                      // Lambda
  double kappa = 0.5, nu;
  zelvar_prior prior() const { return {mean.data(), kappa, nu, factor.data()}; }
  explicit TestPrior(int p_) : p(p_), nu(p_ + 2.0) {
    const double m[] = {1.0, -0.5, 2.0};
    const double s[3][3] = {{2.0, 0.3, 0.1}, {0.3, 1.5, -0.2}, {0.1, -0.2, 1.0}};
    scale = zeros(p);
    factor.assign(std::size_t(p) * p, 0.0);
    for (int i = 0; i < p; ++i) {
      mean.push_back(m[i]);
      for (int j = 0; j < p; ++j) {
        scale[i][j] = s[i][j];
        factor[i + std::size_t(j) * p] = s[i][j];
      }
    }
    EXPECT_EQ(zelvar_prior_scale_factor(p, factor.data()), 0);
  }
};

/// The log prior from its definition, given each component's covariance and mean.
double log_prior_of(const TestPrior& prior, const std::vector<Matrix>& sigma,
                    const std::vector<std::vector<double>>& means, bool common) {
  const int p = prior.p, G = int(means.size());
  double value = 0.0;
  for (int k = 0; k < G; ++k) {
    Matrix inverse;
    const double log_det = log_determinant_and_inverse(sigma[k], inverse);
    double trace = 0.0, quadratic = 0.0;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        trace += inverse[i][j] * prior.scale[j][i];
        quadratic += (means[k][i] - prior.mean[i]) * inverse[i][j] * (means[k][j] - prior.mean[j]);
      }
    value += -0.5 * log_det - 0.5 * prior.kappa * quadratic;
    if (!common || k == 0) value += -0.5 * (prior.nu + p + 1) * log_det - 0.5 * trace;
  }
  return value;
}

bool is_univariate(int model) { return model == ZELVAR_E || model == ZELVAR_V; }
bool is_common(int model) {
  return model == ZELVAR_E || model == ZELVAR_EII || model == ZELVAR_EEI || model == ZELVAR_EEE;
}

/// The covariance of component k from a model's parameter arrays.
Matrix covariance(int model, const ParameterArrays& a, int p, int k) {
  Matrix s = zeros(p);
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_EII:
    case ZELVAR_V:
    case ZELVAR_VII:
      for (int j = 0; j < p; ++j) s[j][j] = a.sigsq[a.sigsq.size() == 1 ? 0 : k];
      break;
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI:
    case ZELVAR_VEI: {
      const bool shape_per_component = model == ZELVAR_VVI || model == ZELVAR_EVI;
      const double volume = a.scale[a.scale.size() == 1 ? 0 : k];
      for (int j = 0; j < p; ++j)
        s[j][j] = volume * a.shape[j + (shape_per_component ? std::size_t(k) * p : 0)];
      break;
    }
    case ZELVAR_EEV:
    case ZELVAR_VEV: {
      // Slice k holds D_k' (row j: axis j); Sigma_k = sum_j lambda_k A_j axis_j axis_j'.
      const double volume = a.scale[a.scale.size() == 1 ? 0 : k];
      const double* O = a.orientation.data() + static_cast<std::size_t>(k) * p * p;
      for (int j = 0; j < p; ++j)
        for (int r = 0; r < p; ++r)
          for (int c = 0; c < p; ++c) s[r][c] += volume * a.shape[j] * O[j + r * p] * O[j + c * p];
      break;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      const double* U = a.factor.data() + (model == ZELVAR_VVV ? std::size_t(k) * p * p : 0);
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
          for (int m = 0; m <= std::min(i, j); ++m) s[i][j] += U[m + i * p] * U[m + j * p];
      break;
    }
  }
  return s;
}

/// Hard memberships of 2 clusters: the indicator of the data's labels.
struct HardCase {
  ClusteredData data;
  int p, G;
};

/// Per component of the hard partition: n_k, xbar_k, W_k (centred sums of products).
struct Moments {
  double n;
  std::vector<double> mean;
  Matrix scatter;
};

std::vector<Moments> moments(const ClusteredData& d, int p, int G) {
  std::vector<Moments> out;
  for (int k = 0; k < G; ++k) {
    Moments m{0.0, std::vector<double>(static_cast<std::size_t>(p), 0.0), zeros(p)};
    for (int i = 0; i < d.n; ++i)
      if (d.labels[i] == k) {
        m.n += 1.0;
        for (int j = 0; j < p; ++j) m.mean[j] += d.x[i + std::size_t(j) * d.n];
      }
    for (int j = 0; j < p; ++j) m.mean[j] /= m.n;
    for (int i = 0; i < d.n; ++i)
      if (d.labels[i] == k)
        for (int r = 0; r < p; ++r)
          for (int c = 0; c < p; ++c)
            m.scatter[r][c] += (d.x[i + std::size_t(r) * d.n] - m.mean[r]) *
                               (d.x[i + std::size_t(c) * d.n] - m.mean[c]);
    out.push_back(m);
  }
  return out;
}

double geometric_mean_of_diagonal(const Matrix& b) {
  double s = 0.0;
  for (std::size_t j = 0; j < b.size(); ++j) s += std::log(b[j][j]);
  return std::exp(s / double(b.size()));
}

class ClosedForm : public ::testing::TestWithParam<int> {};

// One M-step from hard memberships of two clusters (an me fit of one iteration), against
//   mean_k = (n_k xbar_k + kappa mu_P) / (n_k + kappa),
//   B_k = W_k + Lambda + (kappa n_k / (n_k + kappa)) d_k d_k',  a_k = n_k + nu + p + 2,
//   common B = sum_k (W_k + c_k d_k d_k') + Lambda,  a = n + G + nu + p + 1,
// in each model's family (VEI: the two stationarity equations of its alternating step), and the
// reported objective minus log-likelihood against the log prior from its definition.
TEST_P(ClosedForm, OneMStepFromHardMemberships) {
  const int model = GetParam();
  const int p = is_univariate(model) ? 1 : 3, G = 2;
  const ClusteredData d = clustered_data(40, p, G, 404, 3.0, 1.5);
  const TestPrior prior(p);
  const zelvar_prior given = prior.prior();
  ParameterArrays a(model, p, G);
  std::vector<double> z = d.indicator();
  zelvar_fit_control control = default_control(1);
  control.inner_max_iter = 10000;
  control.inner_tol = 1e-15;
  std::vector<double> work(zelvar_fit_work_length(model, d.n, p, G));
  zelvar_parameters view = a.view();
  zelvar_fit_result result;
  const int status = zelvar_fit_me(model, d.x.data(), d.n, p, G, &control, &given, &view, z.data(),
                                   work.data(), work.size(), nullptr, nullptr, &result);
  ASSERT_TRUE(status == ZELVAR_FIT_ITERATION_LIMIT || status == ZELVAR_FIT_CONVERGED)
      << zelvar_fit_status_text(status);

  const std::vector<Moments> m = moments(d, p, G);
  std::vector<Matrix> B;
  Matrix common = prior.scale;
  double n_total = 0.0;
  std::vector<std::vector<double>> expected_means;
  for (int k = 0; k < G; ++k) {
    const double c = prior.kappa * m[k].n / (m[k].n + prior.kappa);
    Matrix b = prior.scale;
    std::vector<double> mean(static_cast<std::size_t>(p));
    for (int r = 0; r < p; ++r) {
      mean[r] = (m[k].n * m[k].mean[r] + prior.kappa * prior.mean[r]) / (m[k].n + prior.kappa);
      for (int s = 0; s < p; ++s) {
        const double term = m[k].scatter[r][s] +
                            c * (m[k].mean[r] - prior.mean[r]) * (m[k].mean[s] - prior.mean[s]);
        b[r][s] += term;
        common[r][s] += term;
      }
    }
    B.push_back(b);
    expected_means.push_back(mean);
    n_total += m[k].n;
  }
  const double a_common = n_total + G + prior.nu + p + 1;
  auto a_k = [&](int k) { return m[k].n + prior.nu + p + 2; };

  std::vector<Matrix> expected(static_cast<std::size_t>(G), zeros(p));
  for (int k = 0; k < G; ++k) {
    double trace_k = 0.0, trace_common = 0.0;
    for (int j = 0; j < p; ++j) {
      trace_k += B[k][j][j];
      trace_common += common[j][j];
    }
    for (int r = 0; r < p; ++r)
      for (int s = 0; s < p; ++s) {
        const bool diagonal = r == s;
        double v = 0.0;
        switch (model) {
          case ZELVAR_VVV:
            v = B[k][r][s] / a_k(k);
            break;
          case ZELVAR_EEE:
            v = common[r][s] / a_common;
            break;
          case ZELVAR_V:
          case ZELVAR_VII:
            v = diagonal ? trace_k / (p * a_k(k)) : 0.0;
            break;
          case ZELVAR_E:
          case ZELVAR_EII:
            v = diagonal ? trace_common / (p * a_common) : 0.0;
            break;
          case ZELVAR_VVI:
            v = diagonal ? B[k][r][r] / a_k(k) : 0.0;
            break;
          case ZELVAR_EEI:
            v = diagonal ? common[r][r] / a_common : 0.0;
            break;
          case ZELVAR_EVI: {
            const double volume =
                (geometric_mean_of_diagonal(B[0]) + geometric_mean_of_diagonal(B[1])) /
                (a_k(0) + a_k(1));
            v = diagonal ? volume * B[k][r][r] / geometric_mean_of_diagonal(B[k]) : 0.0;
            break;
          }
          default:
            break;
        }
        expected[k][r][s] = v;
      }
  }

  std::vector<Matrix> fitted;
  std::vector<std::vector<double>> fitted_means;
  for (int k = 0; k < G; ++k) {
    fitted.push_back(covariance(model, a, p, k));
    fitted_means.emplace_back(a.means.begin() + std::size_t(k) * p,
                              a.means.begin() + std::size_t(k + 1) * p);
    for (int j = 0; j < p; ++j)
      EXPECT_NEAR(fitted_means[k][j], expected_means[k][j],
                  1e-12 * (1 + std::abs(expected_means[k][j])));
  }
  if (model == ZELVAR_EEV || model == ZELVAR_VEV) {
    // Sigma_k shares B_k's axes; with omega_k B_k's eigenvalues (descending), EEV's
    // A ∝ sum_k omega_k and lambda = g(sum_k omega_k) / sum_k a_k; VEV's the stationarity
    // equations lambda_k = sum_j omega_kj / A_j / (p a_k), A ∝ sum_k omega_k / lambda_k.
    std::vector<Matrix> axes(2);
    std::vector<std::vector<double>> omega;
    for (int k = 0; k < G; ++k) omega.push_back(symmetric_eigen(B[k], axes[k]));
    std::vector<double> pooled(static_cast<std::size_t>(p), 0.0);
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < G; ++k)
        pooled[j] += model == ZELVAR_EEV ? omega[k][j] : omega[k][j] / a.scale[k];
    double log_g = 0.0;
    for (int j = 0; j < p; ++j) log_g += std::log(pooled[j]);
    const double g = std::exp(log_g / p);
    std::vector<double> shape(static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j) shape[j] = pooled[j] / g;
    for (int k = 0; k < G; ++k) {
      double volume = g / (a_k(0) + a_k(1));
      if (model == ZELVAR_VEV) {
        double sum = 0.0;
        for (int j = 0; j < p; ++j) sum += omega[k][j] / shape[j];
        volume = sum / (p * a_k(k));
      }
      std::vector<double> values(static_cast<std::size_t>(p));
      for (int j = 0; j < p; ++j) values[j] = volume * shape[j];
      const Matrix expected_k = from_eigen(values, axes[k]);
      // 1e-9: the inner iteration (VEV) stops at 1e-15, the eigenvectors of the test's Jacobi
      // sweeps and LAPACK's agree to about 1e-13.
      for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c)
          EXPECT_NEAR(fitted[k][r][c], expected_k[r][c], 1e-9 * (1.0 + std::abs(expected_k[r][r])))
              << "component " << k << " entry " << r << "," << c;
    }
  } else if (model == ZELVAR_VEI) {
    // Stationarity: lambda_k = sum_j B_jk / A_j / (p a_k) and A_j ∝ sum_k B_jk / lambda_k.
    std::vector<double> weighted(static_cast<std::size_t>(p), 0.0);
    for (int k = 0; k < G; ++k) {
      double sum = 0.0;
      for (int j = 0; j < p; ++j) {
        sum += B[k][j][j] / a.shape[j];
        weighted[j] += B[k][j][j] / a.scale[k];
      }
      EXPECT_NEAR(a.scale[k], sum / (p * a_k(k)), 1e-10 * a.scale[k]);
    }
    double product = 1.0;
    for (int j = 0; j < p; ++j) product *= a.shape[j];
    EXPECT_NEAR(product, 1.0, 1e-12);
    for (int j = 1; j < p; ++j)
      EXPECT_NEAR(a.shape[j] / a.shape[0], weighted[j] / weighted[0], 1e-10);
  } else {
    // 1e-12 relative: sums of 40 products of order 10, one division.
    for (int k = 0; k < G; ++k)
      for (int r = 0; r < p; ++r)
        for (int s = 0; s < p; ++s)
          EXPECT_NEAR(fitted[k][r][s], expected[k][r][s],
                      1e-12 * (1.0 + std::abs(expected[k][r][r])))
              << "component " << k << " entry " << r << "," << s;
  }
  // The reported objective is the log-likelihood plus the log prior of the same parameters.
  const double log_prior = log_prior_of(prior, fitted, fitted_means, is_common(model));
  EXPECT_NEAR(result.objective - result.log_likelihood, log_prior,
              1e-9 * (1 + std::abs(log_prior)));
}

const int kPriorModels[] = {ZELVAR_E,   ZELVAR_V,   ZELVAR_EII, ZELVAR_VII, ZELVAR_EEI, ZELVAR_VVI,
                            ZELVAR_EVI, ZELVAR_VEI, ZELVAR_EEE, ZELVAR_EEV, ZELVAR_VEV, ZELVAR_VVV};

INSTANTIATE_TEST_SUITE_P(Models, ClosedForm, ::testing::ValuesIn(kPriorModels),
                         [](const auto& info) { return std::string(model_name(info.param)); });

// G = 1 with the prior's mean at the data's mean: the mean term vanishes, the mean is xbar,
// and every covariance is the model's restriction of (W + Lambda) / (n + nu + p + 2), W = n S_n.
TEST(SingleComponent, CentredPriorGivesTheScatterPlusScaleOverTheCount) {
  const int p = 3, n = 30;
  const ClusteredData d = clustered_data(n, p, 1, 77, 0.0, 2.0);
  TestPrior prior(p);
  const std::vector<Moments> m = moments(d, p, 1);
  prior.mean = m[0].mean;
  const zelvar_prior given = prior.prior();
  for (int model : {ZELVAR_VVV, ZELVAR_EEE, ZELVAR_EEV, ZELVAR_VEV, ZELVAR_VVI, ZELVAR_EEI,
                    ZELVAR_EVI, ZELVAR_VEI, ZELVAR_VII, ZELVAR_EII}) {
    SCOPED_TRACE(model_name(model));
    ParameterArrays a(model, p, 1);
    std::vector<double> z(static_cast<std::size_t>(n), 1.0);
    zelvar_fit_control control = default_control(1);
    std::vector<double> work(zelvar_fit_work_length(model, n, p, 1));
    zelvar_parameters view = a.view();
    zelvar_fit_me(model, d.x.data(), n, p, 1, &control, &given, &view, z.data(), work.data(),
                  work.size(), nullptr, nullptr, nullptr);
    const Matrix s = covariance(model, a, p, 0);
    const double count = n + prior.nu + p + 2;
    double trace = 0.0;
    for (int j = 0; j < p; ++j) trace += m[0].scatter[j][j] + prior.scale[j][j];
    for (int r = 0; r < p; ++r) {
      EXPECT_NEAR(a.means[r], m[0].mean[r], 1e-12 * (1 + std::abs(m[0].mean[r])));
      for (int c = 0; c < p; ++c) {
        const double full = (m[0].scatter[r][c] + prior.scale[r][c]) / count;
        const bool ellipsoidal = model == ZELVAR_VVV || model == ZELVAR_EEE ||
                                 model == ZELVAR_EEV || model == ZELVAR_VEV;
        const bool spherical = model == ZELVAR_VII || model == ZELVAR_EII;
        const double expected = ellipsoidal ? full
                                : r != c    ? 0.0
                                : spherical ? trace / (p * count)
                                            : full;
        EXPECT_NEAR(s[r][c], expected, 1e-12 * (1 + std::abs(full)));
      }
    }
  }
}

/// Records the objective of every iteration.
int record(void* context, int, double objective) {
  static_cast<std::vector<double>*>(context)->push_back(objective);
  return 0;
}

class Ascent : public ::testing::TestWithParam<int> {};

// EM and ME under the prior never lower the penalized objective: each M-step maximizes the
// expected complete-data log posterior, and the E-step does not change the prior. The data are
// overlapping clusters with soft memberships, so that the fit moves for many iterations; with
// and without a noise component (whose proportion the control sets, the prior's counts taking
// the Gaussian memberships only).
TEST_P(Ascent, PenalizedObjectiveNeverFalls) {
  const int model = GetParam();
  const int p = is_univariate(model) ? 1 : 3, G = 3;
  const ClusteredData d = clustered_data(120, p, G, 9001, 1.5, 2.0);
  const TestPrior prior(p);
  const zelvar_prior given = prior.prior();
  std::vector<double> work(zelvar_fit_work_length(model, d.n, p, G));
  for (bool noise : {false, true}) {
    for (bool em : {false, true}) {
      SCOPED_TRACE(std::string(model_name(model)) + (em ? " em" : " me") +
                   (noise ? " with noise" : ""));
      const int K = G + (noise ? 1 : 0);
      ParameterArrays a(model, p, G, noise);
      std::vector<double> z(static_cast<std::size_t>(d.n) * K);
      for (int i = 0; i < d.n; ++i) {
        for (int k = 0; k < G; ++k)
          z[i + std::size_t(k) * d.n] = (i % G == k ? 0.6 : 0.2) * (noise ? 0.9 : 1.0);
        if (noise) z[i + std::size_t(G) * d.n] = 0.1;
      }
      zelvar_fit_control control = default_control(200, 1e-12);
      control.inner_tol = 1e-13;
      // About a tenth of the data's own density near its centre: the noise keeps a share.
      if (noise) control.noise_density = p == 1 ? 1e-2 : 1e-4;
      zelvar_parameters view = a.view();
      if (em) {
        zelvar_fit_control start = control;
        start.max_iter = 1;
        zelvar_fit_me(model, d.x.data(), d.n, p, G, &start, &given, &view, z.data(), work.data(),
                      work.size(), nullptr, nullptr, nullptr);
      }
      std::vector<double> objectives;
      zelvar_fit_result result;
      const int status = (em ? zelvar_fit_em : zelvar_fit_me)(
          model, d.x.data(), d.n, p, G, &control, &given, &view, z.data(), work.data(), work.size(),
          &record, &objectives, &result);
      ASSERT_TRUE(status == ZELVAR_FIT_CONVERGED || status == ZELVAR_FIT_ITERATION_LIMIT)
          << zelvar_fit_status_text(status);
      ASSERT_GT(objectives.size(), 5u);
      if (noise) {
        EXPECT_GT(a.proportions[G], 0.0);
      }
      objectives.push_back(result.objective);
      for (std::size_t t = 1; t < objectives.size(); ++t) {
        // 1e-10 relative: the rounding of n log densities; VEI's inner iteration stops at 1e-13.
        EXPECT_GE(objectives[t], objectives[t - 1] - 1e-10 * std::abs(objectives[t - 1]))
            << "iteration " << t + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, Ascent, ::testing::ValuesIn(kPriorModels),
                         [](const auto& info) { return std::string(model_name(info.param)); });

class EmptyComponent : public ::testing::TestWithParam<int> {};

// A component with no membership has a MAP estimate all the same: the mean mu_P and, with its
// own covariance factor, the covariance that maximizes the prior alone, the model's restriction
// of Lambda / (nu + p + 2) (VVV: exactly that). The fit goes on instead of failing on 0/0.
TEST_P(EmptyComponent, GetsThePriorsMode) {
  const int model = GetParam();
  const int p = is_univariate(model) ? 1 : 3, G = 3;
  const ClusteredData d = clustered_data(60, p, 2, 8, 4.0);
  const TestPrior prior(p);
  const zelvar_prior given = prior.prior();
  ParameterArrays a(model, p, G);
  std::vector<double> z(static_cast<std::size_t>(d.n) * G, 0.0);
  const std::vector<double> two = d.indicator();
  std::copy(two.begin(), two.end(), z.begin());  // columns 0 and 1; column 2 stays 0
  zelvar_fit_control control = default_control(1);
  std::vector<double> work(zelvar_fit_work_length(model, d.n, p, G));
  zelvar_parameters view = a.view();
  zelvar_fit_result result;
  const int status = zelvar_fit_me(model, d.x.data(), d.n, p, G, &control, &given, &view, z.data(),
                                   work.data(), work.size(), nullptr, nullptr, &result);
  EXPECT_TRUE(status == ZELVAR_FIT_CONVERGED || status == ZELVAR_FIT_ITERATION_LIMIT)
      << zelvar_fit_status_text(status);
  for (int j = 0; j < p; ++j) EXPECT_EQ(a.means[2 * std::size_t(p) + j], prior.mean[j]);
  EXPECT_EQ(a.proportions[2], 0.0);
  if (model == ZELVAR_VVV || model == ZELVAR_V || model == ZELVAR_VII || model == ZELVAR_VVI) {
    const Matrix s = covariance(model, a, p, 2);
    const double count = prior.nu + p + 2;
    double trace = 0.0;
    for (int j = 0; j < p; ++j) trace += prior.scale[j][j];
    for (int r = 0; r < p; ++r)
      for (int c = 0; c < p; ++c) {
        const double expected = model == ZELVAR_VVV   ? prior.scale[r][c] / count
                                : r != c              ? 0.0
                                : model == ZELVAR_VVI ? prior.scale[r][r] / count
                                                      : trace / (p * count);
        EXPECT_NEAR(s[r][c], expected, 1e-14);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, EmptyComponent, ::testing::ValuesIn(kPriorModels),
                         [](const auto& info) { return std::string(model_name(info.param)); });

/// Nelder-Mead minimization of f from x0 with initial steps `step`, restarted from its best
/// point until a restart no longer improves it by more than 1e-13 relative.
std::vector<double> nelder_mead(const std::function<double(const std::vector<double>&)>& f,
                                std::vector<double> x0, double step) {
  const std::size_t d = x0.size();
  double best = f(x0);
  for (int restart = 0; restart < 50; ++restart) {
    std::vector<std::vector<double>> simplex(d + 1, x0);
    for (std::size_t i = 0; i < d; ++i) simplex[i + 1][i] += step;
    std::vector<double> values(d + 1);
    for (std::size_t i = 0; i <= d; ++i) values[i] = f(simplex[i]);
    for (int iteration = 0; iteration < 20000; ++iteration) {
      std::vector<std::size_t> order(d + 1);
      for (std::size_t i = 0; i <= d; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](auto a, auto b) { return values[a] < values[b]; });
      const std::size_t lo = order[0], hi = order[d], second = order[d - 1];
      if (std::abs(values[hi] - values[lo]) <= 1e-15 * (1.0 + std::abs(values[lo]))) break;
      std::vector<double> centre(d, 0.0);
      for (std::size_t i = 0; i <= d; ++i)
        if (i != hi)
          for (std::size_t j = 0; j < d; ++j) centre[j] += simplex[i][j] / double(d);
      auto along = [&](double t) {
        std::vector<double> x(d);
        for (std::size_t j = 0; j < d; ++j) x[j] = centre[j] + t * (simplex[hi][j] - centre[j]);
        return x;
      };
      const std::vector<double> reflected = along(-1.0);
      const double fr = f(reflected);
      if (fr < values[lo]) {
        const std::vector<double> expanded = along(-2.0);
        const double fe = f(expanded);
        simplex[hi] = fe < fr ? expanded : reflected;
        values[hi] = std::min(fe, fr);
      } else if (fr < values[second]) {
        simplex[hi] = reflected;
        values[hi] = fr;
      } else {
        const std::vector<double> contracted = along(fr < values[hi] ? -0.5 : 0.5);
        const double fc = f(contracted);
        if (fc < std::min(fr, values[hi])) {
          simplex[hi] = contracted;
          values[hi] = fc;
        } else {
          for (std::size_t i = 0; i <= d; ++i) {
            if (i == lo) continue;
            for (std::size_t j = 0; j < d; ++j)
              simplex[i][j] = simplex[lo][j] + 0.5 * (simplex[i][j] - simplex[lo][j]);
            values[i] = f(simplex[i]);
          }
        }
      }
    }
    const std::size_t lo = std::min_element(values.begin(), values.end()) - values.begin();
    const bool improved = values[lo] < best - 1e-13 * std::abs(best);
    if (values[lo] < best) {
      best = values[lo];
      x0 = simplex[lo];
    }
    if (!improved && restart > 2) break;
    step *= 0.5;
  }
  return x0;
}

/// The expected complete-data log posterior of the M-step without the proportions' term:
/// sum_k sum_i z_ik log N(x_i; mu_k, Sigma_k) + log prior.
double penalized_q(const ClusteredData& d, int p, const std::vector<double>& z,
                   const std::vector<std::vector<double>>& means, const std::vector<Matrix>& sigma,
                   const TestPrior& prior, bool common) {
  const int G = int(means.size());
  double value = log_prior_of(prior, sigma, means, common);
  for (int k = 0; k < G; ++k) {
    Matrix inverse;
    const double log_det = log_determinant_and_inverse(sigma[k], inverse);
    for (int i = 0; i < d.n; ++i) {
      double q = 0.0;
      for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c)
          q += (d.x[i + std::size_t(r) * d.n] - means[k][r]) * inverse[r][c] *
               (d.x[i + std::size_t(c) * d.n] - means[k][c]);
      value += z[i + std::size_t(k) * d.n] *
               (-0.5 * (q + log_det + p * std::log(2.0 * 3.141592653589793)));
    }
  }
  return value;
}

/// A rotation by angle t in the plane (p = 2), as the columns of `axes`.
Matrix rotation(double t) { return {{std::cos(t), -std::sin(t)}, {std::sin(t), std::cos(t)}}; }

struct SearchCase {
  int model;
  int p;
};

class NumericalMaximum : public ::testing::TestWithParam<SearchCase> {};

// The MAP M-step from soft memberships of two components against a direct Nelder-Mead search
// over the model's own parameters (means, log volumes, log shape, axis angles) of the
// penalized objective, started from the weighted means and unit covariances: the search finds
// nothing higher, and lands on the M-step's estimate.
TEST_P(NumericalMaximum, MStepMaximizesThePenalizedObjective) {
  const SearchCase c = GetParam();
  const int p = c.p, G = 2;
  const ClusteredData d = clustered_data(24, p, G, 31337, 2.0, 1.5);
  const TestPrior prior(p);
  const zelvar_prior given = prior.prior();
  std::vector<double> z(std::size_t(d.n) * G);
  for (int i = 0; i < d.n; ++i) {
    const double w = d.labels[i] == 0 ? 0.8 - 0.02 * (i % 7) : 0.15 + 0.03 * (i % 5);
    z[i] = w;
    z[i + std::size_t(d.n)] = 1.0 - w;
  }
  ParameterArrays a(c.model, p, G);
  std::vector<double> z_fit = z;
  zelvar_fit_control control = default_control(1);
  control.inner_max_iter = 100000;
  control.inner_tol = 1e-15;
  std::vector<double> work(zelvar_fit_work_length(c.model, d.n, p, G));
  zelvar_parameters view = a.view();
  zelvar_fit_me(c.model, d.x.data(), d.n, p, G, &control, &given, &view, z_fit.data(), work.data(),
                work.size(), nullptr, nullptr, nullptr);
  std::vector<Matrix> fitted;
  std::vector<std::vector<double>> fitted_means;
  for (int k = 0; k < G; ++k) {
    fitted.push_back(covariance(c.model, a, p, k));
    fitted_means.emplace_back(a.means.begin() + std::size_t(k) * p,
                              a.means.begin() + std::size_t(k + 1) * p);
  }
  const bool common = is_common(c.model);
  const double at_estimate = penalized_q(d, p, z, fitted_means, fitted, prior, common);

  // The model's parameters from a search vector: means first, then the covariance part.
  auto unpack = [&](const std::vector<double>& v, std::vector<std::vector<double>>& means,
                    std::vector<Matrix>& sigma) {
    means.assign(static_cast<std::size_t>(G), std::vector<double>(static_cast<std::size_t>(p)));
    sigma.assign(static_cast<std::size_t>(G), zeros(p));
    std::size_t at = 0;
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j) means[k][j] = v[at++];
    const double* rest = v.data() + at;
    for (int k = 0; k < G; ++k) {
      switch (c.model) {
        case ZELVAR_V:
          sigma[k][0][0] = std::exp(rest[k]);
          break;
        case ZELVAR_EEI:  // log lambda, log a_1 (a_2 = 1 / a_1)
          sigma[k][0][0] = std::exp(rest[0] + rest[1]);
          sigma[k][1][1] = std::exp(rest[0] - rest[1]);
          break;
        case ZELVAR_VEI:  // log lambda_k, log a_1
          sigma[k][0][0] = std::exp(rest[k] + rest[2]);
          sigma[k][1][1] = std::exp(rest[k] - rest[2]);
          break;
        case ZELVAR_EEE: {  // log U_11, U_12, log U_22
          const double u11 = std::exp(rest[0]), u12 = rest[1], u22 = std::exp(rest[2]);
          sigma[k] = {{u11 * u11, u11 * u12}, {u11 * u12, u12 * u12 + u22 * u22}};
          break;
        }
        case ZELVAR_VEV: {  // log lambda_k, log a_1, angle_k
          const Matrix axes = rotation(rest[3 + k]);
          sigma[k] = from_eigen({std::exp(rest[k] + rest[2]), std::exp(rest[k] - rest[2])}, axes);
          break;
        }
      }
    }
  };
  std::vector<double> start;
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j) {
      double sw = 0.0, swx = 0.0;
      for (int i = 0; i < d.n; ++i) {
        sw += z[i + std::size_t(k) * d.n];
        swx += z[i + std::size_t(k) * d.n] * d.x[i + std::size_t(j) * d.n];
      }
      start.push_back(swx / sw);
    }
  const std::size_t extra = c.model == ZELVAR_V     ? 2
                            : c.model == ZELVAR_EEI ? 2
                            : c.model == ZELVAR_VEI ? 3
                            : c.model == ZELVAR_EEE ? 3
                                                    : 5;
  for (std::size_t i = 0; i < extra; ++i) start.push_back(i >= 3 ? 0.3 * double(i) : 0.0);
  auto negative = [&](const std::vector<double>& v) {
    std::vector<std::vector<double>> means;
    std::vector<Matrix> sigma;
    unpack(v, means, sigma);
    return -penalized_q(d, p, z, means, sigma, prior, common);
  };
  const std::vector<double> found = nelder_mead(negative, start, 0.5);
  const double searched = -negative(found);
  // 1e-9 relative: the search converges to about 1e-13 in the objective, an objective of order
  // 100 whose sums of 24 terms round at 1e-14.
  EXPECT_LE(searched, at_estimate + 1e-9 * std::abs(at_estimate));
  EXPECT_NEAR(searched, at_estimate, 1e-7 * std::abs(at_estimate));
  std::vector<std::vector<double>> means;
  std::vector<Matrix> sigma;
  unpack(found, means, sigma);
  // 1e-4: the objective is flat to second order at its maximum, so a search that stops at 1e-13
  // in the objective places the parameters to about 1e-6 of their scale.
  for (int k = 0; k < G; ++k)
    for (int r = 0; r < p; ++r) {
      EXPECT_NEAR(means[k][r], fitted_means[k][r], 1e-4 * (1 + std::abs(fitted_means[k][r])));
      for (int s = 0; s < p; ++s)
        EXPECT_NEAR(sigma[k][r][s], fitted[k][r][s], 1e-4 * (1 + std::abs(fitted[k][r][r])));
    }
}

const SearchCase kSearchCases[] = {
    {ZELVAR_V, 1}, {ZELVAR_EEI, 2}, {ZELVAR_VEI, 2}, {ZELVAR_EEE, 2}, {ZELVAR_VEV, 2}};

INSTANTIATE_TEST_SUITE_P(Models, NumericalMaximum, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) {
                           return std::string(model_name(info.param.model));
                         });

}  // namespace
}  // namespace zelvar::testing
