// Side-by-side EM timing, Armadillo's side (compiled without OpenMP, so single-threaded).
//
//   em_peers_armadillo <dir> <kind> <n> <p> <G> <runs> diag|full ...
//
// Reads the data set that em_peers_zelvar wrote and prints "armadillo TYPE kind n p G seconds
// blas" per model (blas: the BLAS this process loaded): the median over runs of the time of one EM
// iteration of gmm_diag / gmm_full. Their EM stops by itself once the change of the mean
// log-likelihood falls below machine epsilon, so an iteration is timed as learn(em_iter = 1) minus
// learn(em_iter = 0), both with km_iter = 0 and seed mode keep_existing after set_params. The
// iteration counts are checked from learn's progress print (one "iteration:" line per EM
// iteration).
#include <algorithm>
#include <armadillo>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blas_label.h"

namespace {

std::string kind;  // data set: "overlap" or "separated"

arma::mat read(const std::string& dir, const char* what, int n, int p, int G, arma::uword rows,
               arma::uword cols) {
  arma::mat m(rows, cols);
  const std::string name = dir + "/" + what + "_" + kind + "_" + std::to_string(n) + "_" +
                           std::to_string(p) + "_" + std::to_string(G) + ".bin";
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f || std::fread(m.memptr(), sizeof(double), m.n_elem, f) != m.n_elem) {
    std::fprintf(stderr, "cannot read %s\n", name.c_str());
    std::exit(1);
  }
  std::fclose(f);
  return m;
}

int iterations_printed(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("iteration:"); at != std::string::npos;
       at = text.find("iteration:", at + 1))
    ++count;
  return count;
}

template <class Model, class SetParams>
double time_model(const arma::mat& data, int G, int runs, SetParams set_params) {
  const auto learn = [&](int em_iter, bool print) {
    Model model;
    set_params(model);
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        model.learn(data, G, arma::maha_dist, arma::keep_existing, 0, em_iter, 1e-10, print);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "armadillo learn failed\n");
      std::exit(1);
    }
    return seconds;
  };
  for (int em_iter : {0, 1}) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    learn(em_iter, true);
    std::cout.rdbuf(saved);
    if (iterations_printed(captured.str()) != em_iter) {
      std::fprintf(stderr, "armadillo ran %d EM iterations instead of %d\n",
                   iterations_printed(captured.str()), em_iter);
      std::exit(1);
    }
  }
  std::vector<double> values;
  for (int r = 0; r < runs; ++r) values.push_back(learn(1, false) - learn(0, false));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: em_peers_armadillo <dir> <kind> <n> <p> <G> <runs> diag|full ...\n");
    return 2;
  }
  const std::string dir = argv[1];
  kind = argv[2];
  const int n = std::atoi(argv[3]), p = std::atoi(argv[4]), G = std::atoi(argv[5]);
  const int runs = std::atoi(argv[6]);
  const arma::mat data = read(dir, "x", n, p, G, n, p).t();  // one column per observation
  const arma::mat means = read(dir, "mu", n, p, G, p, G);
  const arma::mat sigma = read(dir, "sigma", n, p, G, p, std::size_t(p) * G);
  const arma::rowvec hefts = read(dir, "pro", n, p, G, 1, G);
  arma::cube covariances(p, p, G);
  arma::mat variances(p, G);
  for (int k = 0; k < G; ++k) {
    covariances.slice(k) = sigma.cols(std::size_t(k) * p, std::size_t(k) * p + p - 1);
    variances.col(k) = covariances.slice(k).diag();
  }
  for (int a = 7; a < argc; ++a) {
    const std::string type = argv[a];
    double seconds = 0.0;
    if (type == "diag") {
      seconds = time_model<arma::gmm_diag>(
          data, G, runs, [&](arma::gmm_diag& m) { m.set_params(means, variances, hefts); });
    } else {
      seconds = time_model<arma::gmm_full>(
          data, G, runs, [&](arma::gmm_full& m) { m.set_params(means, covariances, hefts); });
    }
    std::printf("armadillo %s %s %d %d %d %.6g %s\n", type.c_str(), kind.c_str(), n, p, G, seconds,
                loaded_blas().c_str());
    std::fflush(stdout);
  }
  return 0;
}
