// Battery cases of the eigen-decomposed ellipsoidal models EEV and VEV: den, es, ms, em and me.
//
// Array roles in a Call: a holds scale (one volume for EEV, G for VEV); b holds shape (p) and,
// after it, orient (p by p by G), so that the parameters an M-step fits carry over to the den,
// es and em calls made from them; w1 is work, w2 sv (p by G) and w3 proj (p). lwork is LAPACK's
// minimum 5p for the decomposition, within a work array that also holds the 2p and p + G
// entries the fits need; the status it returns is not a recorded output.
#include "frame/entry_points.h"
#include "model_scenarios.h"

namespace {
using battery::Call;
using std::size_t;

battery::ModelSizes sizes(size_t volumes, int p, int G) {
  const size_t P = size_t(p), K = size_t(G);
  return {volumes, P + P * P * K, 6 * P + K, P * K, P};
}
battery::ModelSizes sizes_eev(int, int p, int G) { return sizes(1, p, G); }
battery::ModelSizes sizes_vev(int, int p, int G) { return sizes(size_t(G), p, G); }

double* shape(Call& c) { return c.b.data(); }
double* orient(Call& c) { return c.b.data() + c.p; }
int workspace(const Call& c) { return 5 * c.p; }

#define EIGEN_SHIMS(m)                                                                             \
  void den_##m(Call& c) {                                                                          \
    den##m##_(c.x.data(), c.mu.data(), c.a.data(), shape(c), orient(c), &c.n, &c.p, &c.G,          \
              c.w3.data(), c.w1.data(), &c.eps, c.z.data());                                       \
  }                                                                                                \
  void es_##m(Call& c) {                                                                           \
    es##m##_(c.x.data(), c.mu.data(), c.a.data(), shape(c), orient(c), c.pro.data(), &c.n, &c.p,   \
             &c.G, &c.noise_density, c.w3.data(), c.w1.data(), &c.eps, c.z.data());                \
  }                                                                                                \
  void em_##m(Call& c) {                                                                           \
    const int input_form = 0;                                                                      \
    int lwork = workspace(c);                                                                      \
    em##m##_(&input_form, &c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density,            \
             c.mu.data(), c.a.data(), shape(c), orient(c), c.pro.data(), c.max_iter, c.tol,        \
             &c.eps, &lwork, c.w1.data(), c.z.data(), c.w2.data());                                \
  }                                                                                                \
  void me_##m(Call& c) {                                                                           \
    int lwork = workspace(c);                                                                      \
    me##m##_(&c.equal_pro, c.x.data(), &c.n, &c.p, &c.G, &c.noise_density, c.z.data(), c.max_iter, \
             c.tol, &c.eps, &lwork, c.mu.data(), c.a.data(), shape(c), orient(c), c.pro.data(),    \
             c.w1.data(), c.w2.data());                                                            \
  }

EIGEN_SHIMS(eev)
EIGEN_SHIMS(vev)

void ms_eev(Call& c) {
  int lwork = workspace(c);
  mseev_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, c.w1.data(), &lwork, &c.eps, c.mu.data(),
         c.a.data(), shape(c), orient(c), c.pro.data());
}
void ms_vev(Call& c) {
  int lwork = workspace(c);
  msvev_(c.x.data(), c.z.data(), &c.n, &c.p, &c.G, c.w1.data(), &lwork, &c.max_iter[0], &c.tol[0],
         &c.eps, c.mu.data(), c.a.data(), shape(c), orient(c), c.pro.data());
}

const battery::ModelCalls kModels[] = {
    {"eev", false, false, false, sizes_eev, den_eev, es_eev, ms_eev, em_eev, me_eev},
    {"vev", false, true, false, sizes_vev, den_vev, es_vev, ms_vev, em_vev, me_vev},
};
}  // namespace

BATTERY_FAMILY(eev_vev) {
  for (const battery::ModelCalls& model : kModels) battery::run_model(sink, model);
}
