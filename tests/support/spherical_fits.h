// One calling form for the eight EM and ME entry points of the univariate and spherical models,
// so that tests can run the same case through all of them. The setup of equal proportions listed
// with each entry point is the documented one, written out here for the oracles; the other
// choices (initial test, order of the tests) have their own cases in the fit tests.
#ifndef ZELVAR_TESTS_SUPPORT_SPHERICAL_FITS_H
#define ZELVAR_TESTS_SUPPORT_SPHERICAL_FITS_H

#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/spherical_oracle.h"

namespace zelvar::testing::isotropic {

/// Every argument of an em/me call, owned by the test. Univariate entry points ignore p (1).
struct FitArguments {
  int equal_pro = 0;
  std::vector<double> x;
  int n = 0, p = 1, G = 0;
  double noise_density = 0.0;
  std::vector<double> mu, sigsq, pro;
  int max_iter = 0;
  double tol = 0.0, eps = 0.0;
  std::vector<double> z;

  int columns() const { return G + (noise_density > 0.0 ? 1 : 0); }
};

/// Byte equality of every argument (scalars and arrays), so that "nothing written" and
/// "behaves exactly as" can be asserted without tolerance.
inline bool identical(const FitArguments& a, const FitArguments& b) {
  return a.equal_pro == b.equal_pro && same_bytes(a.x, b.x) && a.n == b.n && a.p == b.p &&
         a.G == b.G && same_bytes(a.noise_density, b.noise_density) && same_bytes(a.mu, b.mu) &&
         same_bytes(a.sigsq, b.sigsq) && same_bytes(a.pro, b.pro) && a.max_iter == b.max_iter &&
         same_bytes(a.tol, b.tol) && same_bytes(a.eps, b.eps) && same_bytes(a.z, b.z);
}

enum class Family { Em, Me };
enum class Setup { AllColumns, GaussianWithoutNoise };

struct FitEntry {
  const char* name;
  Family family;
  bool univariate;
  bool common_variance;
  Setup setup;  // equal proportions before the loop
  void (*call)(FitArguments&);
};

inline const FitEntry kFitEntries[] = {
    {"em1e", Family::Em, true, true, Setup::AllColumns,
     [](FitArguments& a) {
       em1e_(&a.equal_pro, a.x.data(), &a.n, &a.G, &a.noise_density, a.mu.data(), a.sigsq.data(),
             a.pro.data(), &a.max_iter, &a.tol, &a.eps, a.z.data());
     }},
    {"em1v", Family::Em, true, false, Setup::AllColumns,
     [](FitArguments& a) {
       em1v_(&a.equal_pro, a.x.data(), &a.n, &a.G, &a.noise_density, a.mu.data(), a.sigsq.data(),
             a.pro.data(), &a.max_iter, &a.tol, &a.eps, a.z.data());
     }},
    {"emeii", Family::Em, false, true, Setup::GaussianWithoutNoise,
     [](FitArguments& a) {
       emeii_(&a.equal_pro, a.x.data(), &a.n, &a.p, &a.G, &a.noise_density, a.mu.data(),
              a.sigsq.data(), a.pro.data(), &a.max_iter, &a.tol, &a.eps, a.z.data());
     }},
    {"emvii", Family::Em, false, false, Setup::AllColumns,
     [](FitArguments& a) {
       emvii_(&a.equal_pro, a.x.data(), &a.n, &a.p, &a.G, &a.noise_density, a.mu.data(),
              a.sigsq.data(), a.pro.data(), &a.max_iter, &a.tol, &a.eps, a.z.data());
     }},
    {"me1e", Family::Me, true, true, Setup::GaussianWithoutNoise,
     [](FitArguments& a) {
       me1e_(&a.equal_pro, a.x.data(), &a.n, &a.G, &a.noise_density, a.z.data(), &a.max_iter,
             &a.tol, &a.eps, a.mu.data(), a.sigsq.data(), a.pro.data());
     }},
    {"me1v", Family::Me, true, false, Setup::GaussianWithoutNoise,
     [](FitArguments& a) {
       me1v_(&a.equal_pro, a.x.data(), &a.n, &a.G, &a.noise_density, a.z.data(), &a.max_iter,
             &a.tol, &a.eps, a.mu.data(), a.sigsq.data(), a.pro.data());
     }},
    {"meeii", Family::Me, false, true, Setup::GaussianWithoutNoise,
     [](FitArguments& a) {
       meeii_(&a.equal_pro, a.x.data(), &a.n, &a.p, &a.G, &a.noise_density, a.z.data(), &a.max_iter,
              &a.tol, &a.eps, a.mu.data(), a.sigsq.data(), a.pro.data());
     }},
    {"mevii", Family::Me, false, false, Setup::GaussianWithoutNoise,
     [](FitArguments& a) {
       mevii_(&a.equal_pro, a.x.data(), &a.n, &a.p, &a.G, &a.noise_density, a.z.data(), &a.max_iter,
              &a.tol, &a.eps, a.mu.data(), a.sigsq.data(), a.pro.data());
     }},
};

inline void PrintTo(const FitEntry& entry, std::ostream* os) { *os << entry.name; }

/// The entry point of that name; an unknown name is a fault of the test itself.
inline const FitEntry& fit_entry(const std::string& name) {
  for (const FitEntry& entry : kFitEntries)
    if (name == entry.name) return entry;
  std::abort();
}

}  // namespace zelvar::testing::isotropic

#endif  // ZELVAR_TESTS_SUPPORT_SPHERICAL_FITS_H
