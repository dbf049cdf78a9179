// The covariance models' part of the battery: one table of scenarios run for every model.
//
// A model is a ModelCalls row: its letters, its array sizes and five shims that pass a Call's
// members to its den, es, ms, em and me entry points. run_model() then makes every scenario's
// calls: log densities and E-steps from fitted parameters (with noise, a switched-off component,
// a threshold that fails), M-steps from hard and soft memberships, and EM and ME fits that end in
// every way a fit can end (convergence, the iteration limit, one iteration, max_iter = 0,
// singular or degenerate estimates, a failed start-up factorization), with and without noise and
// equal proportions, on separated, overlapping, wide and partly constant data.
#ifndef ZELVAR_TESTS_REGRESSION_MODEL_SCENARIOS_H
#define ZELVAR_TESTS_REGRESSION_MODEL_SCENARIOS_H

#include <cstddef>
#include <vector>

#include "battery.h"

namespace battery {

/// Every argument of one model call. Arrays a and b are the model's variance parameters (sigsq;
/// scale and shape; chol) and w1..w3 its work arrays; max_iter and tol hold (outer, inner) pairs
/// for the models with an inner iteration, and only their first entries elsewhere.
struct Call {
  int n = 0, p = 0, G = 0;
  int equal_pro = 0, factored = 1;
  double noise_density = 0;
  std::vector<double> x, mu, a, b, pro, z, w1, w2, w3;
  int max_iter[2] = {0, 0};
  double tol[2] = {0, 0};
  double eps = 0;
  int K() const { return G + (noise_density > 0 ? 1 : 0); }
};

struct ModelSizes {
  std::size_t a, b, w1, w2, w3;
};

struct ModelCalls {
  const char* letters;  // entry point suffix: "1e", "eii", ...
  bool univariate;      // no p argument; data of one variable
  bool inner_pairs;     // max_iter and tol are (outer, inner) pairs
  bool factor_input;    // a factored flag and a covariance that may be factored on entry
  ModelSizes (*sizes)(int n, int p, int G);
  void (*den)(Call&);
  void (*es)(Call&);
  void (*ms)(Call&);
  void (*em)(Call&);
  void (*me)(Call&);
};

/// Every scenario of the table for one model.
void run_model(Sink& sink, const ModelCalls& model);

}  // namespace battery

#endif  // ZELVAR_TESTS_REGRESSION_MODEL_SCENARIOS_H
