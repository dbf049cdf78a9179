// Battery cases of the ellipsoidal models EEE and VVV: den, es, ms, em and me.
#include "frame/entry_points.h"
#include "model_scenarios.h"

namespace {
using battery::Call;
using std::size_t;

// chol (one p by p factor, or G of them) and the work vector of p doubles.
battery::ModelSizes sizes_eee(int, int p, int) {
  // One factor serves all components, so a has p * p entries whatever G is. The shape array b
  // stays empty because the factor in a carries the whole covariance, and w1 is the work vector.
  return {size_t(p) * size_t(p), 0, size_t(p), 0, 0};
}
battery::ModelSizes sizes_vvv(int, int p, int G) {
  // G factors lie in one block: p = 3 and G = 2 give 18 doubles in a, while w1 still needs only 3.
  return {size_t(p) * size_t(p) * size_t(G), 0, size_t(p), 0, 0};
}

// Only den, es and em pass c.factored, because they take the covariance in a as input. The ms and
// me calls produce a themselves and have no such argument. The place of w1 differs from call to
// call: before mu in ms, after eps in em and last in me. Check each list against its declaration
// when editing, as neighbouring double pointers can be swapped without a compile error.
#define ELLIPSOIDAL_SHIMS(m)                                                                       \
  void den_##m(Call& c) {                                                                          \
    den##m##_(&c.factored, c.x.data(), c.mu.data(), c.a.data(), &c.n, &c.p, &c.G, c.w1.data(),     \
              &c.eps, c.z.data());                                                                 \
  }                                                                                                \
  void es_##m(Call& c) {                                                                           \
    es##m##_(&c.factored, c.x.data(), c.mu.data(), c.a.data(), c.pro.data(), &c.n, &c.p, &c.G,     \
             &c.noise_density, c.w1.data(), &c.eps, c.z.data());                                   \
  }                                                                                                \
  void ms_##m(Call& c) {                                                                           \
    ms##m##_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, c.w1.data(), c.mu.data(), c.a.data(),       \
             c.pro.data());                                                                        \
  }                                                                                                \
  void em_##m(Call& c) {                                                                           \
    em##m##_(&c.factored, &c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density,            \
             c.mu.data(), c.a.data(), c.pro.data(), c.max_iter, c.tol, &c.eps, c.w1.data(),        \
             c.z.data());                                                                          \
  }                                                                                                \
  void me_##m(Call& c) {                                                                           \
    me##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.z.data(), c.max_iter, \
             c.tol, &c.eps, c.mu.data(), c.a.data(), c.pro.data(), c.w1.data());                   \
  }

// EEE and VVV have identical argument lists for all five calls, so one macro covers both and only
// the length of a tells them apart.
ELLIPSOIDAL_SHIMS(eee)
ELLIPSOIDAL_SHIMS(vvv)

const battery::ModelCalls kModels[] = {
    {"eee", false, false, true, sizes_eee, den_eee, es_eee, ms_eee, em_eee, me_eee},
    {"vvv", false, false, true, sizes_vvv, den_vvv, es_vvv, ms_vvv, em_vvv, me_vvv},
};
}  // namespace

BATTERY_FAMILY(ellipsoidal) {
  // Lines are emitted in table order. The check matches cases by name, so reordering rows does not
  // fail it, but a later write would reorder the golden file.
  for (const battery::ModelCalls& model : kModels) battery::run_model(sink, model);
}
