// Battery cases of the spherical models EII and VII: den, es, ms, em and me.
#include "frame/entry_points.h"
#include "model_scenarios.h"

namespace {
using battery::Call;

// Connects the eii and vii entry points to run_model() through shims that share one signature.
// run_model() sizes a Call with the row's sizes function, fills it and passes it to a shim, which
// spreads its members over the entry point's argument list. Results land in the same Call and are
// recorded from there. Both rows clear all three flags, so the inner-iteration and
// factored-covariance scenarios are skipped.
battery::ModelSizes sizes_eii(int, int, int) { return {1, 0, 0, 0, 0}; }
// Here a has one entry per component, so G = 3 gives 3; the zero sizes leave b and w1 to w3 empty,
// and record() omits them.
battery::ModelSizes sizes_vii(int, int, int G) { return {std::size_t(G), 0, 0, 0, 0}; }

// Argument order differs between the fits: em takes mu, a and pro before the limits and z last,
// while me takes z before the limits and the parameters last. max_iter and tol decay to pointers
// to their first entries, the ones record() reads back.
#define SPHERICAL_SHIMS(m)                                                                         \
  void den_##m(Call& c) {                                                                          \
    den##m##_(c.x.data(), c.mu.data(), c.a.data(), &c.n, &c.p, &c.G, &c.eps, c.z.data());          \
  }                                                                                                \
  void es_##m(Call& c) {                                                                           \
    es##m##_(c.x.data(), c.mu.data(), c.a.data(), c.pro.data(), &c.n, &c.p, &c.G,                  \
             &c.noise_density, &c.eps, c.z.data());                                                \
  }                                                                                                \
  void ms_##m(Call& c) {                                                                           \
    ms##m##_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, c.mu.data(), c.a.data(), c.pro.data());     \
  }                                                                                                \
  void em_##m(Call& c) {                                                                           \
    em##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.mu.data(),            \
             c.a.data(), c.pro.data(), c.max_iter, c.tol, &c.eps, c.z.data());                     \
  }                                                                                                \
  void me_##m(Call& c) {                                                                           \
    me##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.z.data(), c.max_iter, \
             c.tol, &c.eps, c.mu.data(), c.a.data(), c.pro.data());                                \
  }

// Defines den_eii, which calls deneii_, and its four siblings.
SPHERICAL_SHIMS(eii)
SPHERICAL_SHIMS(vii)

const battery::ModelCalls kModels[] = {
    {"eii", false, false, false, sizes_eii, den_eii, es_eii, ms_eii, em_eii, me_eii},
    {"vii", false, false, false, sizes_vii, den_vii, es_vii, ms_vii, em_vii, me_vii},
};
}  // namespace

BATTERY_FAMILY(spherical) {
  for (const battery::ModelCalls& model : kModels) battery::run_model(sink, model);
}
