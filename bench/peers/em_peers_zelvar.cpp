// Side-by-side EM/ME timing, our side. Writes the seeded data sets that every peer reads, and
// times the em and me entry points of zelvar02.so on them (loaded with dlopen, so that a model
// whose entry points are missing is reported as n/a rather than failing the build).
//
//   em_peers_zelvar write <dir> <kind> <n> <p> <G>   x, z, means, covariances, proportions
//   em_peers_zelvar time <library> <dir> <kind> <n> <p> <G> <runs> [models]
//        one line per model: "zelvar MODEL kind n p G em_seconds me_seconds blas zeros loglik
//        iterations" (medians over runs of the time per iteration, from fits of a short and a
//        long number of iterations; a model whose entry points are missing prints nan; blas
//        names the BLAS loaded; zeros is the share of the memberships of the last EM fit that
//        are exactly 0; loglik is the log-likelihood that EM fit returned after `iterations`
//        iterations, which the peers' check fits must reproduce)
//
// kind: "overlap" (the default data of the tables: components that overlap so much that no
// membership underflows to 0, which is what a user's data mostly look like) or "separated"
// (clusters 10 apart on every coordinate, where most memberships are exactly 0 and the
// ellipsoidal M-step skips those rows: the best case of the library).
//
// Files of one data set (raw little-endian doubles, column-major): x (n p), z (n G, indicator
// of the generating partition), mu (p G, cluster means + 0.1), sigma (p p G, cluster
// covariances), pooled (p p, within-cluster covariance), pro (G, cluster shares).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blas_label.h"
#include "support/data.h"

namespace {

// On well-separated clusters the memberships become exact 0s and 1s, so a fit reaches an exact
// fixed point (err = 0, which ends it even at tol = 0) after a few iterations: there an
// iteration is timed as a fit of 2 iterations minus a fit of 1. Overlapping components never
// reach one, so there it is a fit of 4 minus a fit of 1, divided by 3: a difference of two
// timings is as noisy as the timings, and over three iterations its share of the result is a
// third. Both counts are checked.
constexpr int short_fit = 1;

using Vector = std::vector<double>;

std::string kind;  // "overlap" or "separated": the data set of this process

// The log-likelihood (eps) the last fit returned: after the last long EM fit, the value the
// peers must reach after as many iterations from the same start.
double last_loglik = std::nan("");

int long_fit() { return kind == "overlap" ? 4 : 2; }

std::string file_name(const std::string& dir, const char* what, int n, int p, int G) {
  return dir + "/" + what + "_" + kind + "_" + std::to_string(n) + "_" + std::to_string(p) + "_" +
         std::to_string(G) + ".bin";
}

void write_file(const std::string& name, const Vector& v) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f || std::fwrite(v.data(), sizeof(double), v.size(), f) != v.size()) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

Vector read_file(const std::string& name, std::size_t count) {
  Vector v(count);
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f || std::fread(v.data(), sizeof(double), count, f) != count) {
    std::fprintf(stderr, "cannot read %s\n", name.c_str());
    std::exit(1);
  }
  std::fclose(f);
  return v;
}

/// Overlapping components: observation i belongs to component k = i % G, whose mean lies
/// 1.5 k / sqrt(p) from 0 on every coordinate (adjacent means 1.5 apart whatever p), with
/// standard deviations 1 + 0.1 k (1 + j / p) / G and a correlation of consecutive coordinates
/// (each coordinate adds 0.4 of the one before it), so every covariance is full. The log
/// densities of an observation under the components differ by tens at most, far from the
/// exponent range where a membership becomes exactly 0.
zelvar::testing::ClusteredData overlapping_data(int n, int p, int G, std::uint64_t seed) {
  zelvar::testing::ClusteredData data{n, p, G, std::vector<double>(std::size_t(n) * p),
                                      std::vector<int>(n)};
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double step = 1.5 / std::sqrt(double(p));
  for (int i = 0; i < n; ++i) {
    const int k = i % G;
    data.labels[i] = k;
    double before = 0.0;
    for (int j = 0; j < p; ++j) {
      const double sd = 1.0 + 0.1 * k * (1.0 + double(j) / p) / G;
      const double noise = sd * normal(engine) + 0.4 * before;
      before = noise;
      data.x[i + std::size_t(j) * n] = step * k + noise;
    }
  }
  return data;
}

/// Seeded clusters, overlapping or separated (cluster i % G, means 10 k apart on every
/// coordinate, standard deviations between 1/G and 2): starting values are the generating
/// partition's estimates, with the means moved by 0.1 so that the first iterations have work
/// to do.
void write_data(const std::string& dir, int n, int p, int G) {
  const zelvar::testing::ClusteredData data =
      kind == "separated" ? zelvar::testing::clustered_data(n, p, G, 20240601)
                          : overlapping_data(n, p, G, 20240601);
  Vector mu(std::size_t(p) * G, 0.0), sigma(std::size_t(p) * p * G, 0.0),
      pooled(std::size_t(p) * p, 0.0), pro(G, 0.0);
  std::vector<double> counts(G, 0.0);
  for (int i = 0; i < n; ++i) {
    const int k = data.labels[i];
    counts[k] += 1.0;
    for (int j = 0; j < p; ++j) mu[j + std::size_t(k) * p] += data.x[i + std::size_t(j) * n];
  }
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j) mu[j + std::size_t(k) * p] /= counts[k];
  for (int i = 0; i < n; ++i) {
    const int k = data.labels[i];
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        const double da = data.x[i + std::size_t(a) * n] - mu[a + std::size_t(k) * p];
        const double db = data.x[i + std::size_t(b) * n] - mu[b + std::size_t(k) * p];
        sigma[a + std::size_t(b) * p + std::size_t(k) * p * p] += da * db;
        pooled[a + std::size_t(b) * p] += da * db;
      }
  }
  for (int k = 0; k < G; ++k) {
    for (std::size_t e = 0; e < std::size_t(p) * p; ++e)
      sigma[e + std::size_t(k) * p * p] /= counts[k];
    pro[k] = counts[k] / n;
  }
  for (double& v : pooled) v /= n;
  for (double& v : mu) v += 0.1;
  write_file(file_name(dir, "x", n, p, G), data.x);
  write_file(file_name(dir, "z", n, p, G), data.indicator());
  write_file(file_name(dir, "mu", n, p, G), mu);
  write_file(file_name(dir, "sigma", n, p, G), sigma);
  write_file(file_name(dir, "pooled", n, p, G), pooled);
  write_file(file_name(dir, "pro", n, p, G), pro);
}

struct DataSet {
  int n = 0, p = 0, G = 0;
  Vector x, z, mu, sigma, pooled, pro;
  Vector first_column() const { return Vector(x.begin(), x.begin() + n); }
  double variance(int j, int k) const {
    return sigma[j + std::size_t(j) * p + std::size_t(k) * p * p];
  }
};

DataSet read_data(const std::string& dir, int n, int p, int G) {
  DataSet d;
  d.n = n, d.p = p, d.G = G;
  d.x = read_file(file_name(dir, "x", n, p, G), std::size_t(n) * p);
  d.z = read_file(file_name(dir, "z", n, p, G), std::size_t(n) * G);
  d.mu = read_file(file_name(dir, "mu", n, p, G), std::size_t(p) * G);
  d.sigma = read_file(file_name(dir, "sigma", n, p, G), std::size_t(p) * p * G);
  d.pooled = read_file(file_name(dir, "pooled", n, p, G), std::size_t(p) * p);
  d.pro = read_file(file_name(dir, "pro", n, p, G), G);
  return d;
}

/// The starting parameters of one model, in the layout of its em entry point.
struct Start {
  Vector mu, a, b, c;  // model parameters (sigsq / scale, shape, ...), by model
};

double geometric_mean(const Vector& v, std::size_t first, std::size_t count) {
  double s = 0.0;
  for (std::size_t j = 0; j < count; ++j) s += std::log(v[first + j]);
  return std::exp(s / double(count));
}

/// One fit: runs the entry point on fresh copies, returns seconds and the iterations done.
using Fit = std::function<int(int max_iter)>;

double seconds_of(const Fit& fit, int max_iter) {
  const auto start = std::chrono::steady_clock::now();
  const int done = fit(max_iter);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (done != max_iter) {
    std::fprintf(stderr, "fit stopped after %d of %d iterations\n", done, max_iter);
    return std::nan("");
  }
  return seconds;
}

double per_iteration(const Fit& fit, int runs) {
  std::vector<double> values;
  for (int r = 0; r < runs; ++r) {
    const double t_short = seconds_of(fit, short_fit), t_long = seconds_of(fit, long_fit());
    values.push_back((t_long - t_short) / (long_fit() - short_fit));
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
F* symbol(void* library, const char* name) {
  return reinterpret_cast<F*>(dlsym(library, name));
}

using EmScalar = void(const int*, const double*, const int*, const int*, const int*, const double*,
                      double*, double*, double*, int*, double*, double*, double*);
using MeScalar = void(const int*, const double*, const int*, const int*, const int*, const double*,
                      double*, int*, double*, double*, double*, double*, double*);
using Em1 = void(const int*, const double*, const int*, const int*, const double*, double*, double*,
                 double*, int*, double*, double*, double*);
using Me1 = void(const int*, const double*, const int*, const int*, const double*, double*, int*,
                 double*, double*, double*, double*, double*);
using EmDiagonal = void(const int*, const double*, const int*, const int*, const int*,
                        const double*, double*, double*, double*, double*, int*, double*, double*,
                        double*);
using MeDiagonal = void(const int*, const double*, const int*, const int*, const int*,
                        const double*, double*, int*, double*, double*, double*, double*, double*,
                        double*);
using EmVei = void(const int*, const double*, const int*, const int*, const int*, const double*,
                   double*, double*, double*, double*, int*, double*, double*, double*, double*,
                   double*, double*);
using MeVei = void(const int*, const double*, const int*, const int*, const int*, const double*,
                   double*, int*, double*, double*, double*, double*, double*, double*, double*,
                   double*, double*);
using EmEllipsoidal = void(const int*, const int*, const double*, const int*, const int*,
                           const int*, const double*, double*, double*, double*, int*, double*,
                           double*, double*, double*);
using MeEllipsoidal = void(const int*, const double*, const int*, const int*, const int*,
                           const double*, double*, int*, double*, double*, double*, double*,
                           double*, double*);

using EmRotated = void(const int*, const int*, const double*, const int*, const int*, const int*,
                       const double*, double*, double*, double*, double*, double*, int*, double*,
                       double*, int*, double*, double*, double*);
using MeRotated = void(const int*, const double*, const int*, const int*, const int*, const double*,
                       double*, int*, double*, double*, int*, double*, double*, double*, double*,
                       double*, double*, double*);

struct Timing {
  double em = std::nan(""), me = std::nan("");
  double zeros = std::nan("");   // share of exact-zero memberships after the last EM fit
  double loglik = std::nan("");  // log-likelihood returned by the last EM fit (long_fit())
};

Timing time_model(void* lib, const std::string& model, const DataSet& d, int runs) {
  const int n = d.n, p = d.p, G = d.G, equal_pro = 0, factored = 0;
  const double noise = 0.0;
  Timing t;
  const std::string em_name = "em" + model + "_", me_name = "me" + model + "_";
  // Starting variance parameters of each model from the cluster covariances.
  Vector sigsq_common(1, 0.0), sigsq(G), scale(G), shape(std::size_t(p) * G), scale1(1), shape1(p);
  for (int k = 0; k < G; ++k) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) {
      s += d.variance(j, k);
      shape[j + std::size_t(k) * p] = d.variance(j, k);
    }
    sigsq[k] = s / p;
    sigsq_common[0] += sigsq[k] * d.pro[k];
    scale[k] = geometric_mean(shape, std::size_t(k) * p, p);
    for (int j = 0; j < p; ++j) shape[j + std::size_t(k) * p] /= scale[k];
  }
  for (int j = 0; j < p; ++j) shape1[j] = d.pooled[j + std::size_t(j) * p];
  scale1[0] = geometric_mean(shape1, 0, p);
  for (double& v : shape1) v /= scale1[0];
  // EVI: common volume, shapes per component; VEI: volumes per component, common shape.
  const Vector evi_scale(1, scale1[0]);

  std::vector<double> z(std::size_t(n) * G), work(std::size_t(p) * p * G + 4 * p + 64);
  const bool univariate = model == "1e" || model == "1v";
  const Vector x1 = d.first_column();
  Vector mu1(G);
  for (int k = 0; k < G; ++k) mu1[k] = d.mu[std::size_t(k) * p];
  Vector var1(G);
  for (int k = 0; k < G; ++k) var1[k] = d.variance(0, k);
  double var1_common = 0.0;
  for (int k = 0; k < G; ++k) var1_common += var1[k] * d.pro[k];

  Fit em, me;
  if (univariate) {
    auto* emf = symbol<Em1>(lib, em_name.c_str());
    auto* mef = symbol<Me1>(lib, me_name.c_str());
    if (emf)
      em = [&, emf](int iters) {
        Vector mu = mu1, s = model == "1e" ? Vector(1, var1_common) : var1, pro = d.pro;
        int m = iters;
        double tol = 0.0, eps = 0.0;
        emf(&equal_pro, x1.data(), &n, &G, &noise, mu.data(), s.data(), pro.data(), &m, &tol, &eps,
            z.data());
        last_loglik = eps;
        return m;
      };
    if (mef)
      me = [&, mef](int iters) {
        Vector zz = d.z, mu(G), s(G), pro(G);
        int m = iters;
        double tol = 0.0, eps = 0.0;
        mef(&equal_pro, x1.data(), &n, &G, &noise, zz.data(), &m, &tol, &eps, mu.data(), s.data(),
            pro.data());
        last_loglik = eps;
        return m;
      };
  } else if (model == "eii" || model == "vii") {
    auto* emf = symbol<EmScalar>(lib, em_name.c_str());
    auto* mef = symbol<MeScalar>(lib, me_name.c_str());
    if (emf)
      em = [&, emf](int iters) {
        Vector mu = d.mu, s = model == "eii" ? sigsq_common : sigsq, pro = d.pro;
        int m = iters;
        double tol = 0.0, eps = 0.0;
        emf(&equal_pro, d.x.data(), &n, &p, &G, &noise, mu.data(), s.data(), pro.data(), &m, &tol,
            &eps, z.data());
        last_loglik = eps;
        return m;
      };
    if (mef)
      me = [&, mef](int iters) {
        Vector zz = d.z, mu(std::size_t(p) * G), s(G), pro(G);
        int m = iters;
        double tol = 0.0, eps = 0.0;
        mef(&equal_pro, d.x.data(), &n, &p, &G, &noise, zz.data(), &m, &tol, &eps, mu.data(),
            s.data(), pro.data());
        last_loglik = eps;
        return m;
      };
  } else if (model == "eei" || model == "vvi" || model == "evi") {
    auto* emf = symbol<EmDiagonal>(lib, em_name.c_str());
    auto* mef = symbol<MeDiagonal>(lib, me_name.c_str());
    const Vector start_scale = model == "vvi" ? scale : scale1;
    const Vector start_shape = model == "eei" ? shape1 : shape;
    if (emf)
      em = [&, emf, start_scale, start_shape](int iters) {
        Vector mu = d.mu, sc = start_scale, sh = start_shape, pro = d.pro;
        int m = iters;
        double tol = 0.0, eps = 0.0;
        emf(&equal_pro, d.x.data(), &n, &p, &G, &noise, mu.data(), sc.data(), sh.data(), pro.data(),
            &m, &tol, &eps, z.data());
        last_loglik = eps;
        return m;
      };
    if (mef)
      me = [&, mef](int iters) {
        Vector zz = d.z, mu(std::size_t(p) * G), sc(G), sh(std::size_t(p) * G), pro(G);
        int m = iters;
        double tol = 0.0, eps = 0.0;
        mef(&equal_pro, d.x.data(), &n, &p, &G, &noise, zz.data(), &m, &tol, &eps, mu.data(),
            sc.data(), sh.data(), pro.data());
        last_loglik = eps;
        return m;
      };
  } else if (model == "vei") {
    auto* emf = symbol<EmVei>(lib, em_name.c_str());
    auto* mef = symbol<MeVei>(lib, me_name.c_str());
    // max_iter and tol are (outer, inner) pairs; the inner limit is generous, its tolerance 0.
    if (emf)
      em = [&, emf](int iters) {
        Vector mu = d.mu, sc = scale, sh = shape1, pro = d.pro, sp(G), hp(p),
               ss(std::size_t(p) * G);
        int m[2] = {iters, 100};
        double tol[2] = {0.0, 1e-10}, eps = 0.0;
        emf(&equal_pro, d.x.data(), &n, &p, &G, &noise, mu.data(), sc.data(), sh.data(), pro.data(),
            m, tol, &eps, z.data(), sp.data(), hp.data(), ss.data());
        last_loglik = eps;
        return m[0];
      };
    if (mef)
      me = [&, mef](int iters) {
        Vector zz = d.z, mu(std::size_t(p) * G), sc(G), sh(p), pro(G), sp(G), hp(p),
               ss(std::size_t(p) * G);
        int m[2] = {iters, 100};
        double tol[2] = {0.0, 1e-10}, eps = 0.0;
        mef(&equal_pro, d.x.data(), &n, &p, &G, &noise, zz.data(), m, tol, &eps, mu.data(),
            sc.data(), sh.data(), pro.data(), sp.data(), hp.data(), ss.data());
        last_loglik = eps;
        return m[0];
      };
  } else if (model == "eee" || model == "vvv") {
    auto* emf = symbol<EmEllipsoidal>(lib, em_name.c_str());
    auto* mef = symbol<MeEllipsoidal>(lib, me_name.c_str());
    const Vector start = model == "eee" ? d.pooled : d.sigma;
    const std::size_t slices = model == "eee" ? 1 : std::size_t(G);
    if (emf)
      em = [&, emf, start](int iters) {
        Vector mu = d.mu, chol = start, pro = d.pro;
        int m = iters;
        double tol = 0.0, eps = 0.0;
        emf(&factored, &equal_pro, d.x.data(), &n, &p, &G, &noise, mu.data(), chol.data(),
            pro.data(), &m, &tol, &eps, work.data(), z.data());
        last_loglik = eps;
        return m;
      };
    if (mef)
      me = [&, mef, slices](int iters) {
        Vector zz = d.z, mu(std::size_t(p) * G), chol(std::size_t(p) * p * slices), pro(G);
        int m = iters;
        double tol = 0.0, eps = 0.0;
        mef(&equal_pro, d.x.data(), &n, &p, &G, &noise, zz.data(), &m, &tol, &eps, mu.data(),
            chol.data(), pro.data(), work.data());
        last_loglik = eps;
        return m;
      };
  } else if (model == "eev" || model == "vev") {
    auto* emf = symbol<EmRotated>(lib, em_name.c_str());
    auto* mef = symbol<MeRotated>(lib, me_name.c_str());
    // EEV: one volume; VEV: one per component; max_iter and tol of VEV are (outer, inner)
    // pairs, the inner limit generous and its tolerance 0. The em fits start from the cluster
    // covariances (input form 2: each is factored and decomposed); the work array is far above
    // the decomposition's minimum of 5 p; VEV's em keeps p by G singular values.
    const bool pairs = model == "vev";
    const std::size_t volumes = pairs ? std::size_t(G) : 1;
    const int input_form = 2;
    if (emf)
      em = [&, emf, pairs, volumes](int iters) {
        Vector mu = d.mu, sc(volumes), sh(p), orient = d.sigma, pro = d.pro, sv(std::size_t(p) * G),
               w(std::size_t(64) * p + 64);
        int m[2] = {iters, 100}, lwork = int(w.size());
        double tol[2] = {0.0, pairs ? 1e-10 : 0.0}, eps = 0.0;
        emf(&input_form, &equal_pro, d.x.data(), &n, &p, &G, &noise, mu.data(), sc.data(),
            sh.data(), orient.data(), pro.data(), m, tol, &eps, &lwork, w.data(), z.data(),
            sv.data());
        last_loglik = eps;
        return m[0];
      };
    if (mef)
      me = [&, mef, pairs, volumes](int iters) {
        Vector zz = d.z, mu(std::size_t(p) * G), sc(volumes), sh(p), orient(std::size_t(p) * p * G),
               pro(G), sv(std::size_t(p) * G), w(std::size_t(64) * p + 64);
        int m[2] = {iters, 100}, lwork = int(w.size());
        double tol[2] = {0.0, pairs ? 1e-10 : 0.0}, eps = 0.0;
        mef(&equal_pro, d.x.data(), &n, &p, &G, &noise, zz.data(), m, tol, &eps, &lwork, mu.data(),
            sc.data(), sh.data(), orient.data(), pro.data(), w.data(), sv.data());
        last_loglik = eps;
        return m[0];
      };
  }
  if (em) {
    t.em = per_iteration(em, runs);
    t.loglik = last_loglik;
    t.zeros = double(std::count(z.begin(), z.end(), 0.0)) / double(z.size());
  }
  if (me) t.me = per_iteration(me, runs);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "write") == 0) {
    kind = argv[3];
    write_data(argv[2], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    return 0;
  }
  if (argc >= 9 && std::strcmp(argv[1], "time") == 0) {
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    kind = argv[4];
    const int n = std::atoi(argv[5]), p = std::atoi(argv[6]), G = std::atoi(argv[7]);
    const int runs = std::atoi(argv[8]);
    const DataSet d = read_data(argv[3], n, p, G);
    std::vector<std::string> models;
    for (int a = 9; a < argc; ++a) models.push_back(argv[a]);
    if (models.empty()) models = {"vii", "vvi", "eee", "vvv"};
    for (const std::string& model : models) {
      const Timing t = time_model(lib, model, d, runs);
      std::printf("zelvar %s %s %d %d %d %.6g %.6g %s %.4g %.17g %d\n", model.c_str(), kind.c_str(),
                  n, p, G, t.em, t.me, loaded_blas().c_str(), t.zeros, t.loglik, long_fit());
      std::fflush(stdout);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: see the header of em_peers_zelvar.cpp\n");
  return 2;
}
