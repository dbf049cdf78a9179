// The scenario table of the covariance models (see model_scenarios.h).
#include "model_scenarios.h"

#include <string>

namespace battery {
namespace {

enum class Data { Separated, Background, Overlapping, Wide, Flat, Collapsing };

Dataset dataset(Data which, bool univariate) {
  const int p1 = univariate ? 1 : 0;
  switch (which) {
    case Data::Separated:
      return make_dataset({90, p1 ? 1 : 3, 3, 11, 6.0});
    case Data::Background:
      return make_dataset({100, p1 ? 1 : 3, 3, 12, 6.0, 0.1});
    case Data::Overlapping:
      return make_dataset({203, p1 ? 1 : 4, 2, 13, 1.5});
    case Data::Wide:
      // Univariate: a long series of four components instead of many variables.
      return univariate ? make_dataset({1000, 1, 4, 14, 8.0}) : make_dataset({300, 66, 2, 14, 3.0});
    case Data::Flat:
      return make_dataset({90, p1 ? 1 : 3, 3, 15, 6.0, 0.0, true, univariate ? 0 : 1});
    case Data::Collapsing: {
      // The last component is three copies of one far point; its other members join component
      // 0. A fit that starts from a rough partition shrinks that component onto the copies, so
      // its variance vanishes inside the loop (models with a variance per component).
      Dataset data = make_dataset({90, p1 ? 1 : 3, 3, 16, 6.0});
      int copies = 0;
      for (int i = 0; i < data.n; ++i) {
        if (data.label[std::size_t(i)] != data.G - 1) continue;
        if (copies++ < 3) {
          for (int j = 0; j < data.p; ++j) data.at(i, j) = 25.0 + j;
        } else {
          data.label[std::size_t(i)] = 0;
        }
      }
      return data;
    }
  }
  return {};
}

std::string entry(const char* family, const ModelCalls& model) {
  return std::string(family) + model.letters + "_";
}

Record record(const Call& c, const ModelCalls& model) {
  Record r;
  r.array("x", c.x).array("z", c.z).array("mu", c.mu).array("a", c.a);
  if (!c.b.empty()) r.array("b", c.b);
  r.array("pro", c.pro);
  if (!c.w1.empty()) r.array("w1", c.w1);
  if (!c.w2.empty()) r.array("w2", c.w2);
  if (!c.w3.empty()) r.array("w3", c.w3);
  r.scalar("eps", c.eps).scalar("tol", c.tol[0]).scalar("iter", c.max_iter[0]);
  if (model.inner_pairs) r.scalar("tol2", c.tol[1]).scalar("iter2", c.max_iter[1]);
  return r;
}

/// A call over `data` with every array sized for `columns` membership columns and filled with a
/// pattern.
Call blank(const ModelCalls& model, const Dataset& data, double noise_density) {
  Call c;
  c.n = data.n;
  c.p = data.p;
  c.G = data.G;
  c.noise_density = noise_density;
  c.x = data.x;
  const ModelSizes s = model.sizes(c.n, c.p, c.G);
  c.mu.resize(std::size_t(c.p) * std::size_t(c.G));
  c.a.resize(s.a);
  c.b.resize(s.b);
  c.w1.resize(s.w1);
  c.w2.resize(s.w2);
  c.w3.resize(s.w3);
  c.pro.resize(std::size_t(c.K()));
  c.z.resize(std::size_t(c.n) * std::size_t(c.K()));
  fill_pattern(c.mu, -3.5);
  fill_pattern(c.a, 0.75);
  fill_pattern(c.b, 1.25);
  fill_pattern(c.w1, -0.5);
  fill_pattern(c.w2, -1.5);
  fill_pattern(c.w3, -2.5);
  fill_pattern(c.pro, 0.0625);
  fill_pattern(c.z, -9.0);
  return c;
}

/// Parameters fitted by the model's own M-step to the indicator of `labels` (Gaussian columns
/// only); the proportions get a noise entry of 0.1 when noise_density > 0.
Call fitted(const ModelCalls& model, const Dataset& data, const std::vector<int>& labels,
            double noise_density) {
  Dataset labelled = data;
  labelled.label = labels;
  Call c = blank(model, data, 0.0);
  c.z = indicator(labelled, data.G);
  c.max_iter[0] = 100;
  c.tol[0] = 1e-10;
  c.eps = 0;
  model.ms(c);
  Call start = blank(model, data, noise_density);
  start.mu = c.mu;
  start.a = c.a;
  start.b = c.b;
  for (int k = 0; k < data.G; ++k) start.pro[std::size_t(k)] = c.pro[std::size_t(k)];
  if (noise_density > 0) {
    for (int k = 0; k < data.G; ++k) start.pro[std::size_t(k)] *= 0.9;
    start.pro[std::size_t(data.G)] = 0.1;
  }
  return start;
}

/// Replaces every factor U in c.a (p by p slices) by the covariance U'U; with `broken`, the
/// first diagonal entry is made negative so that the factorization fails.
void factor_to_covariance(Call& c, bool broken) {
  const std::size_t p = std::size_t(c.p), slices = c.a.size() / (p * p);
  for (std::size_t k = 0; k < slices; ++k) {
    double* u = c.a.data() + k * p * p;
    std::vector<double> s(p * p, 0.0);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = i; j < p; ++j) {
        double sum = 0;
        for (std::size_t l = 0; l <= i; ++l) sum += u[l + i * p] * u[l + j * p];
        s[i + j * p] = sum;
        s[j + i * p] = sum;
      }
    if (broken) s[0] = -1.0;
    for (std::size_t t = 0; t < p * p; ++t) u[t] = s[t];
  }
}

struct DensityCase {
  const char* name;
  Data data;
  double eps;
  bool noise;       // es only: the background data's box density as noise
  int proportions;  // 0 fitted, 1 equal, 2 the second component switched off
  int factor;       // factor_input models: 0 factor given, 1 covariance, 2 broken covariance
};

const DensityCase kDensityCases[] = {
    {"separated", Data::Separated, 0.0, false, 0, 0},
    {"negative_eps", Data::Separated, -1.0, false, 0, 0},
    {"threshold_fails", Data::Separated, 1e6, false, 0, 0},
    {"background_noise", Data::Background, 0.0, true, 0, 0},
    {"equal_proportions", Data::Separated, 0.0, false, 1, 0},
    {"switched_off", Data::Separated, 0.0, false, 2, 0},
    {"overlapping", Data::Overlapping, 0.0, false, 0, 0},
    {"overlapping_noise", Data::Overlapping, 0.0, true, 0, 0},
    {"wide", Data::Wide, 0.0, false, 0, 0},
    {"flat", Data::Flat, 0.0, false, 0, 0},
    {"covariance", Data::Separated, 0.0, false, 0, 1},
    {"broken_covariance", Data::Separated, 0.0, false, 0, 2},
};

void density_cases(Sink& sink, const ModelCalls& model) {
  for (const DensityCase& dc : kDensityCases) {
    if (dc.factor && !model.factor_input) continue;
    const Dataset data = dataset(dc.data, model.univariate);
    const double noise = dc.noise ? data.box_density : 0.0;
    // den: log densities (no proportions, no noise).
    if (!dc.noise && dc.proportions == 0) {
      Call c = fitted(model, data, data.label, 0.0);
      c.eps = dc.eps;
      c.factored = dc.factor ? 0 : 1;
      if (dc.factor) factor_to_covariance(c, dc.factor == 2);
      model.den(c);
      sink.emit(entry("den", model) + "/" + dc.name, record(c, model));
    }
    Call c = fitted(model, data, data.label, noise);
    c.eps = dc.eps;
    c.factored = dc.factor ? 0 : 1;
    if (dc.factor) factor_to_covariance(c, dc.factor == 2);
    if (dc.proportions == 1)
      for (double& pk : c.pro) pk = 1.0 / c.K();
    if (dc.proportions == 2) c.pro[1] = 0.0;
    model.es(c);
    sink.emit(entry("es", model) + "/" + dc.name, record(c, model));
  }
}

struct StepCase {
  const char* name;
  Data data;
  bool soft;
  double eps;
};

const StepCase kStepCases[] = {
    {"hard", Data::Separated, false, 0.0},
    {"soft", Data::Separated, true, 0.0},
    {"soft_threshold", Data::Separated, true, 1e6},
    {"overlapping_soft", Data::Overlapping, true, 0.0},
    {"wide_hard", Data::Wide, false, 0.0},
    {"flat_hard", Data::Flat, false, 0.0},
};

void step_cases(Sink& sink, const ModelCalls& model) {
  for (const StepCase& sc : kStepCases) {
    const Dataset data = dataset(sc.data, model.univariate);
    Call c = blank(model, data, 0.0);
    c.z = sc.soft ? soft_memberships(data, data.G, 21) : indicator(data, data.G);
    c.max_iter[0] = 100;
    c.tol[0] = 1e-10;
    c.eps = sc.eps;
    model.ms(c);
    sink.emit(entry("ms", model) + "/" + sc.name, record(c, model));
  }
}

enum class Start { Rough, Exact, Singleton, Covariance, BrokenCovariance };

struct FitCase {
  const char* name;
  Data data;
  int max_iter;
  double tol, eps;
  bool noise;
  int equal_pro;
  Start start = Start::Rough;
  int inner_max = 50;
  double inner_tol = 1e-8;
};

const FitCase kFitCases[] = {
    {"converges", Data::Separated, 500, 1e-10, 0.0, false, 0},
    {"iteration_limit", Data::Separated, 3, 0.0, 0.0, false, 0},
    {"one_iteration", Data::Separated, 1, 0.0, 0.0, false, 0},
    {"no_iteration", Data::Separated, 0, 1e-5, 0.5, false, 0},
    {"equal_proportions", Data::Separated, 500, 1e-10, 0.0, false, 1},
    {"equal_flag_2", Data::Separated, 4, 0.0, 0.0, false, 2},
    {"noise", Data::Background, 500, 1e-9, 0.0, true, 0},
    {"noise_equal", Data::Background, 500, 1e-9, 0.0, true, 1},
    {"noise_limit", Data::Background, 2, 0.0, 0.0, true, 0},
    {"negative_tol_eps", Data::Separated, 6, -1.0, -1.0, false, 0},
    {"threshold_fails", Data::Separated, 50, 1e-10, 1e6, false, 0},
    {"loose_tolerance", Data::Separated, 100, 1e-2, 0.0, false, 0},
    {"exact_start", Data::Separated, 500, 1e-10, 0.0, false, 0, Start::Exact},
    {"overlapping", Data::Overlapping, 2000, 1e-12, 0.0, false, 0},
    {"overlapping_noise", Data::Overlapping, 20, 0.0, 0.0, true, 0},
    {"wide", Data::Wide, 4, 0.0, 0.0, false, 0},
    {"flat", Data::Flat, 50, 1e-10, 0.0, false, 0},
    {"collapsing", Data::Collapsing, 200, 1e-10, 0.0, false, 0},
    {"singleton_group", Data::Overlapping, 50, 1e-10, 0.0, false, 0, Start::Singleton},
    {"covariance_start", Data::Separated, 500, 1e-10, 0.0, false, 0, Start::Covariance},
    {"broken_start", Data::Separated, 500, 1e-10, 0.0, false, 0, Start::BrokenCovariance},
    {"inner_one", Data::Separated, 50, 1e-10, 0.0, false, 0, Start::Rough, 1, 1e-10},
    {"inner_loose", Data::Overlapping, 50, 1e-10, 0.0, true, 0, Start::Rough, 5, 1e-2},
};

std::vector<int> start_labels(const FitCase& fc, const Dataset& data) {
  if (fc.start == Start::Exact) return data.label;
  std::vector<int> labels = rough_labels(data, 0.25, 31);
  // Background points keep their noise label when a noise component is fitted.
  if (fc.noise)
    for (int i = 0; i < data.n; ++i)
      if (data.label[std::size_t(i)] < 0) labels[std::size_t(i)] = -1;
  if (fc.start == Start::Singleton) {
    // Component G - 1 keeps only its first member: a group of one observation.
    bool kept = false;
    for (int& k : labels)
      if (k == data.G - 1) {
        if (kept) k = 0;
        kept = true;
      }
  }
  return labels;
}

void fit_cases(Sink& sink, const ModelCalls& model) {
  for (const FitCase& fc : kFitCases) {
    const bool factor_start = fc.start == Start::Covariance || fc.start == Start::BrokenCovariance;
    if (factor_start && !model.factor_input) continue;
    if ((fc.inner_max != 50) && !model.inner_pairs) continue;
    const Dataset data = dataset(fc.data, model.univariate);
    const double noise = fc.noise ? data.box_density : 0.0;
    const std::vector<int> labels = start_labels(fc, data);
    auto limits = [&](Call& c) {
      c.equal_pro = fc.equal_pro;
      c.max_iter[0] = fc.max_iter;
      c.tol[0] = fc.tol;
      c.eps = fc.eps;
      if (model.inner_pairs) {
        c.max_iter[1] = fc.inner_max;
        c.tol[1] = fc.inner_tol;
      }
    };
    // em: starting parameters from the M-step of the start labels. (A singleton group gives
    // emvii_, which does not test its starting variances, a variance of 0 to start from: a
    // hostile call, left to the reliability tests.)
    if (fc.start != Start::Singleton) {
      std::vector<int> em_labels = labels;
      for (int i = 0; i < data.n; ++i)
        if (em_labels[std::size_t(i)] < 0) em_labels[std::size_t(i)] = i % data.G;
      Call c = fitted(model, data, em_labels, noise);
      limits(c);
      if (factor_start) {
        c.factored = 0;
        factor_to_covariance(c, fc.start == Start::BrokenCovariance);
      }
      model.em(c);
      sink.emit(entry("em", model) + "/" + fc.name, record(c, model));
    }
    // me: the indicator of the start labels (the noise column last).
    if (!factor_start) {
      Call c = blank(model, data, noise);
      Dataset labelled = data;
      labelled.label = labels;
      c.z = indicator(labelled, c.K());
      limits(c);
      model.me(c);
      sink.emit(entry("me", model) + "/" + fc.name, record(c, model));
    }
  }
}

}  // namespace

void run_model(Sink& sink, const ModelCalls& model) {
  density_cases(sink, model);
  step_cases(sink, model);
  fit_cases(sink, model);
}

}  // namespace battery
