// The plain per-observation path of the E-step and M-step pieces, kept as the reference that the
// blocked kernels are checked against: one BLAS call per observation and operation, exactly as
// the library computed them before it processed observations in blocks. Log densities by
// dcopy/daxpy/dtrsv/ddot per observation, the weighted scatter factor by daxpy per observation
// for the mean and one Givens row update (drotg/drot) per weighted row, and the posterior
// normalization row by row with one log per entry and dscal per row.
#ifndef ZELVAR_TESTS_SUPPORT_FAST_PATH_REFERENCE_H
#define ZELVAR_TESTS_SUPPORT_FAST_PATH_REFERENCE_H

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/view.h"
#include "kernels/factor.h"

namespace zelvar::testing {

inline double reference_weighted_scatter_factor(MatrixView<const double> x,
                                                VectorView<const double> weights,
                                                VectorView<double> mean, MatrixView<double> factor,
                                                VectorView<double> row) {
  const Index n = x.rows();
  blas::fill(0.0, mean);
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    total += weights[i];
    blas::axpy(weights[i], x.row(i), mean);
  }
  blas::scal(1.0 / total, mean);
  for (Index i = 0; i < n; ++i) {
    blas::copy(x.row(i), row);
    blas::axpy(-1.0, mean, row);
    blas::scal(std::sqrt(weights[i]), row);
    kernels::fold_row(factor, row);
  }
  return total;
}

inline void reference_triangular_log_densities(MatrixView<const double> x,
                                               VectorView<const double> mean,
                                               MatrixView<const double> factor, double constant,
                                               VectorView<double> log_densities,
                                               VectorView<double> row) {
  for (Index i = 0; i < x.rows(); ++i) {
    blas::copy(x.row(i), row);
    blas::axpy(-1.0, mean, row);
    blas::trsv(blas::Triangle::Upper, blas::Transpose::Yes, blas::Diagonal::NonUnit, factor, row);
    log_densities[i] = -(blas::dot(row, row) * 0.5 + constant);
  }
}

inline double reference_normalize_posteriors(VectorView<const double> proportions,
                                             MatrixView<double> z) {
  double log_likelihood = 0.0;
  for (Index i = 0; i < z.rows(); ++i) {
    double maximum = -kBig;
    for (Index k = 0; k < z.cols(); ++k) {
      if (proportions[k] == 0.0) {
        z(i, k) = 0.0;
        continue;
      }
      const double term = std::log(proportions[k]) + z(i, k);
      z(i, k) = term;
      if (term > maximum) maximum = term;
    }
    double sum = 0.0;
    for (Index k = 0; k < z.cols(); ++k) {
      if (proportions[k] == 0.0) continue;
      const double difference = z(i, k) - maximum;
      if (difference >= kExpCutoff) {
        z(i, k) = std::exp(difference);
        sum += z(i, k);
      } else {
        z(i, k) = 0.0;
      }
    }
    log_likelihood += std::log(sum) + maximum;
    if (sum == 0.0) {
      blas::fill(0.0, z.row(i));
    } else {
      blas::scal(1.0 / sum, z.row(i));
    }
  }
  return log_likelihood;
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_FAST_PATH_REFERENCE_H
