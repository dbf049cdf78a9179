#include "engine/posterior.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"

namespace zelvar::engine {

double normalize_posteriors(VectorView<const double> proportions, MatrixView<double> z) noexcept {
  const Index observations = z.rows(), columns = z.cols();
  double log_likelihood = 0.0;
  for (Index i = 0; i < observations; ++i) {
    double maximum = -kBig;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) {
        z(i, k) = 0.0;
        continue;
      }
      const double term = std::log(proportions[k]) + z(i, k);
      z(i, k) = term;
      if (term > maximum) maximum = term;
    }
    double sum = 0.0;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) continue;
      const double difference = z(i, k) - maximum;
      // `>=`: a term exactly 708 below the maximum still counts (exp(-708) is a normal double).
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

}  // namespace zelvar::engine
