// Internal to the run layer: which fits are degenerate, and the ICL of a fit.
//
// A fit is degenerate, and is never chosen while one that is not exists, when
//   1. it has more free parameters than observations; or
//   2. a component with a covariance of its own (a model with a letter V, or any model at
//      G = 1, whose one covariance is estimated from that component alone) has a total
//      membership n_k = sum_i z_ik below p + 1, too few for its own covariance; or
//   3. a component is narrower than the data's own rounding in some direction. A column whose
//      values are all whole multiples of a power of ten r_j (the largest such, 10^-6 to 10^6)
//      was rounded to r_j, and rounding alone spreads a value uniformly over a width r_j:
//      variance r_j^2 / 12. With D = diag(r_j / sqrt(12)) over those columns and Sigma_D a
//      component's covariance restricted to them, the component is narrower than rounding when
//      the smallest eigenvalue of D^-1 Sigma_D D^-1 is below 1, that is when D^-1 Sigma_D D^-1 - I
//      is not positive definite (a Cholesky factorization decides it without the eigenvalues).
//      Columns without a resolution, or whose own variance is below 100 r_j^2 / 12 (too coarse
//      for the test to mean anything), are left out.
// A fit is near degenerate when it is not, but would be with the limits of rules 2 and 3 made
// tighter: membership below 2 (p + 1), or D^-1 Sigma_D D^-1 - 10 I not positive definite.
#ifndef ZELVAR_RUN_DEGENERACY_H
#define ZELVAR_RUN_DEGENERACY_H

#include <string>
#include <vector>

#include "run/run.h"

namespace zelvar::run::detail {

/// The largest power of ten 10^e, -6 <= e <= 6, of which all n values are whole multiples
/// (up to the representation error of decimal values); 0 when there is none.
double column_resolution(const double* values, Index n);

/// Per fitted column, the standard deviation that rounding alone gives, r_j / sqrt(12), in the
/// units of the fits (divided by the column's spread when the data are scaled); 0 for a column
/// the rounding test leaves out. x: n by p; spread: empty, or p divisors.
std::vector<double> rounding_scales(const double* x, Index n, Index p,
                                    const std::vector<double>& spread);

struct Assessment {
  bool degenerate = false, near = false;
  std::string reason;  // of the first rule that holds, one line
};

/// The rules above for a usable fit, from its estimate (covariances rebuilt) and its final
/// memberships z (n by K); rounding empty: rule 3 does not apply (a fit under a prior).
Assessment assess(const Fit& fit, const std::vector<double>& z, Index n,
                  const std::vector<double>& rounding);
/// As assess, from each component's total membership n_k = sum_i z_ik (G entries) instead of
/// z: for rows spread over processes, whose totals are folded block by block.
Assessment assess_totals(const Fit& fit, const std::vector<double>& totals, Index n,
                         const std::vector<double>& rounding);
/// Rule 1 alone, the one that applies to a fit without estimates too.
Assessment assess_count(const Fit& fit, Index n);

/// 2 sum_i log z_{i,c(i)}, c(i) the largest entry of row i of z (n by K): the term ICL adds
/// to BIC, <= 0.
double classification_term(const std::vector<double>& z, Index n, Index K);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_DEGENERACY_H
