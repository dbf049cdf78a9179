// Shared pieces of the tests of frame/fit.h: parameter arrays sized for a model, and calls of
// the fits with a fixed control.
#ifndef ZELVAR_TESTS_PRIOR_FIT_SUPPORT_H
#define ZELVAR_TESTS_PRIOR_FIT_SUPPORT_H

#include <cstddef>
#include <vector>

#include "frame/fit.h"

namespace zelvar::testing {

// Sizes zeroed parameter arrays for a covariance model, exposes them to the fits as raw pointers,
// and supplies a baseline control. A test builds the arrays, takes a view, and reads the estimates
// back from the same vectors. Model constants index the name table unchecked, so both must keep
// one order.
inline const char* model_name(int model) {
  static const char* const kNames[] = {"E",   "V",   "EII", "VII", "EEI", "VVI",
                                       "EVI", "VEI", "EEE", "EEV", "VEV", "VVV"};
  return kNames[model];
}

/// The parameter arrays of one model, sized as frame/fit.h states.
struct ParameterArrays {
  std::vector<double> proportions, means, sigsq, scale, shape, orientation, factor;
  ParameterArrays(int model, int p, int G, bool noise = false) {
    // Noise adds a proportion but no mean or covariance: G = 3 gives K = 4, g = 3.
    const std::size_t P = std::size_t(p), K = std::size_t(G) + (noise ? 1 : 0), g = std::size_t(G);
    proportions.assign(K, 0.0);
    means.assign(P * g, 0.0);
    const bool common_scale = model == ZELVAR_EEI || model == ZELVAR_EVI || model == ZELVAR_EEV;
    switch (model) {
      case ZELVAR_E:
      case ZELVAR_EII:
        sigsq.assign(1, 0.0);
        break;
      case ZELVAR_V:
      case ZELVAR_VII:
        sigsq.assign(g, 0.0);
        break;
      case ZELVAR_EEE:
        factor.assign(P * P, 0.0);
        break;
      case ZELVAR_VVV:
        factor.assign(P * P * g, 0.0);
        break;
      // For EEV with p = 3, G = 2: one scale, 3 shape values, 18 orientation entries.
      default:
        scale.assign(common_scale ? 1 : g, 0.0);
        shape.assign(model == ZELVAR_VVI || model == ZELVAR_EVI ? P * g : P, 0.0);
        if (model == ZELVAR_EEV || model == ZELVAR_VEV) orientation.assign(P * P * g, 0.0);
    }
  }
  // The pointers borrow this object's vectors, so it must outlive the view and not be resized;
  // unused arrays become null.
  zelvar_parameters view() {
    auto ptr = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    return {ptr(proportions), ptr(means),       ptr(sigsq), ptr(scale),
            ptr(shape),       ptr(orientation), ptr(factor)};
  }
  // Compares doubles exactly, without tolerance.
  bool operator==(const ParameterArrays&) const = default;
};

inline zelvar_fit_control default_control(int max_iter = 100, double tol = 1e-8) {
  // Filled by position, so the order must match the struct's fields.
  return {max_iter, tol, 1e-12, 100, 1e-10, 0, 0.0};
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_PRIOR_FIT_SUPPORT_H
