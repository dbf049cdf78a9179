// Battery cases of the univariate models E and V: den, es, ms, em and me.
#include "frame/entry_points.h"
#include "model_scenarios.h"

namespace {
using battery::Call;

// Runs the shared scenario table on the 1e and 1v entry points. The shims unpack a Call into each
// argument list, and the kModels rows pair them with the array sizes that run_model() needs before
// it can build that Call. The univariate flag in both rows makes the scenarios choose one-variable
// data, which the shims rely on because they pass no p.
battery::ModelSizes sizes_e(int, int, int) { return {1, 0, 0, 0, 0}; }
// With G = 4, as in the long univariate series, a gets four entries, one per component.
battery::ModelSizes sizes_v(int, int, int G) { return {std::size_t(G), 0, 0, 0, 0}; }

// Scalars go by address and arrays as bare pointers, so the callee cannot check lengths: z must
// already hold n times K() entries and a the count from the sizes function.
#define UNIVARIATE_SHIMS(m)                                                                   \
  void den_##m(Call& c) {                                                                     \
    den##m##_(c.x.data(), c.mu.data(), c.a.data(), &c.n, &c.G, &c.eps, c.z.data());           \
  }                                                                                           \
  void es_##m(Call& c) {                                                                      \
    es##m##_(c.x.data(), c.mu.data(), c.a.data(), c.pro.data(), &c.n, &c.G, &c.noise_density, \
             &c.eps, c.z.data());                                                             \
  }                                                                                           \
  void ms_##m(Call& c) {                                                                      \
    ms##m##_(c.x.data(), c.z.data(), &c.n, &c.G, c.mu.data(), c.a.data(), c.pro.data());      \
  }                                                                                           \
  void em_##m(Call& c) {                                                                      \
    em##m##_(&c.equal_pro, c.x.data(), &c.n, &c.G, &c.noise_density, c.mu.data(), c.a.data(), \
             c.pro.data(), c.max_iter, c.tol, &c.eps, c.z.data());                            \
  }                                                                                           \
  void me_##m(Call& c) {                                                                      \
    me##m##_(&c.equal_pro, c.x.data(), &c.n, &c.G, &c.noise_density, c.z.data(), c.max_iter,  \
             c.tol, &c.eps, c.mu.data(), c.a.data(), c.pro.data());                           \
  }

// The argument 1e is no identifier by itself, but pasting makes it part of one: the shim den_1e
// calls den1e_.
UNIVARIATE_SHIMS(1e)
UNIVARIATE_SHIMS(1v)

const battery::ModelCalls kModels[] = {
    {"1e", true, false, false, sizes_e, den_1e, es_1e, ms_1e, em_1e, me_1e},
    {"1v", true, false, false, sizes_v, den_1v, es_1v, ms_1v, em_1v, me_1v},
};
}  // namespace

// Rows run in table order, each through the density, step and fit scenarios.
BATTERY_FAMILY(univariate) {
  for (const battery::ModelCalls& model : kModels) battery::run_model(sink, model);
}
