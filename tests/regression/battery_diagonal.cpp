// Battery cases of the diagonal models EEI, VVI, EVI and VEI: den, es, ms, em and me.
#include "frame/entry_points.h"
#include "model_scenarios.h"

namespace {
using battery::Call;
using std::size_t;

// The braces fill a, b, w1, w2 and w3 in that order, as element counts. EEI shares one volume and
// one shape among all components, so b needs only p entries and G is ignored.
battery::ModelSizes sizes_eei(int, int p, int) { return {1, size_t(p), 0, 0, 0}; }
// Both volume and shape vary by component: with p = 3 and G = 2, a gets 2 entries and b gets 6.
// The factors are widened before multiplying, so the product is formed in size_t and not in int.
battery::ModelSizes sizes_vvi(int, int p, int G) {
  return {size_t(G), size_t(p) * size_t(G), 0, 0, 0};
}
battery::ModelSizes sizes_evi(int, int p, int G) { return {1, size_t(p) * size_t(G), 0, 0, 0}; }
// VEI: scale per component, one shape; work: previous scales, previous shape, p by G sums.
battery::ModelSizes sizes_vei(int, int p, int G) {
  // Of the four diagonal models this one alone asks for w1, w2 and w3. A wrong count here would
  // hand msvei_, emvei_ and mevei_ a work array of the wrong length.
  return {size_t(G), size_t(p), size_t(G), size_t(p), size_t(p) * size_t(G)};
}

// Token pasting turns m = eei into calls of deneei_ and eseei_. VEI can share these shims because
// its den and es calls take no work arrays. Scalars go by address, and z comes last as the array
// that receives the result.
#define DIAGONAL_SHIMS(m)                                                                     \
  void den_##m(Call& c) {                                                                     \
    den##m##_(c.x.data(), c.mu.data(), c.a.data(), c.b.data(), &c.n, &c.p, &c.G, &c.eps,      \
              c.z.data());                                                                    \
  }                                                                                           \
  void es_##m(Call& c) {                                                                      \
    es##m##_(c.x.data(), c.mu.data(), c.a.data(), c.b.data(), c.pro.data(), &c.n, &c.p, &c.G, \
             &c.noise_density, &c.eps, c.z.data());                                           \
  }

DIAGONAL_SHIMS(eei)
DIAGONAL_SHIMS(vvi)
DIAGONAL_SHIMS(evi)
DIAGONAL_SHIMS(vei)

#define DIAGONAL_FITS(m)                                                                           \
  void ms_##m(Call& c) {                                                                           \
    ms##m##_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, &c.eps, c.mu.data(), c.a.data(),            \
             c.b.data(), c.pro.data());                                                            \
  }                                                                                                \
  void em_##m(Call& c) {                                                                           \
    em##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.mu.data(),            \
             c.a.data(), c.b.data(), c.pro.data(), c.max_iter, c.tol, &c.eps, c.z.data());         \
  }                                                                                                \
  void me_##m(Call& c) {                                                                           \
    me##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.z.data(), c.max_iter, \
             c.tol, &c.eps, c.mu.data(), c.a.data(), c.b.data(), c.pro.data());                    \
  }

DIAGONAL_FITS(eei)
DIAGONAL_FITS(vvi)
DIAGONAL_FITS(evi)

void ms_vei(Call& c) {
  // Only the first iteration limit and the first tolerance are passed, since this M-step takes one
  // of each, whereas em and me receive the whole max_iter and tol arrays.
  msvei_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, &c.max_iter[0], &c.tol[0], &c.eps, c.mu.data(),
         c.a.data(), c.b.data(), c.pro.data(), c.w1.data(), c.w2.data(), c.w3.data());
}
// Starts from the parameters in mu, a, b and pro, whereas me_vei starts from z, so the two
// argument lists place these arrays differently.
void em_vei(Call& c) {
  emvei_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.mu.data(), c.a.data(),
         c.b.data(), c.pro.data(), c.max_iter, c.tol, &c.eps, c.z.data(), c.w1.data(), c.w2.data(),
         c.w3.data());
}
void me_vei(Call& c) {
  mevei_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.z.data(), c.max_iter,
         c.tol, &c.eps, c.mu.data(), c.a.data(), c.b.data(), c.pro.data(), c.w1.data(), c.w2.data(),
         c.w3.data());
}

// Rows are positional, and the five shims share one signature, so swapping two of them would still
// compile and record results under the wrong entry point. The second flag is set for VEI, whose
// M-step takes an iteration limit and a tolerance.
const battery::ModelCalls kModels[] = {
    {"eei", false, false, false, sizes_eei, den_eei, es_eei, ms_eei, em_eei, me_eei},
    {"vvi", false, false, false, sizes_vvi, den_vvi, es_vvi, ms_vvi, em_vvi, me_vvi},
    {"evi", false, false, false, sizes_evi, den_evi, es_evi, ms_evi, em_evi, me_evi},
    {"vei", false, true, false, sizes_vei, den_vei, es_vei, ms_vei, em_vei, me_vei},
};
}  // namespace

// The family name also selects the golden file, here diagonal.txt, so renaming it detaches the
// recorded lines.
BATTERY_FAMILY(diagonal) {
  for (const battery::ModelCalls& model : kModels) battery::run_model(sink, model);
}
