// The starting partitions: the sample, the agglomerations and their cuts, k-means.
#include "run/starts.h"

#include <algorithm>

namespace zelvar::run::detail {

namespace {

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

// Seeded generator for the subset and k-means: splitmix64, fixed here so that a seed gives the
// same draws on every platform and standard library.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
};

}  // namespace

// Selection sampling: row i is taken with probability (still needed) / (still left). O(n)
// time, O(m) memory.
std::vector<Index> sample_rows(Index n, Index m, std::uint64_t seed) {
  SplitMix64 rng{seed};
  std::vector<Index> rows;
  rows.reserve(size(m));
  for (Index i = 0; i < n && static_cast<Index>(rows.size()) < m; ++i) {
    const Index needed = m - static_cast<Index>(rows.size()), left = n - i;
    if (static_cast<double>(left) * rng.uniform() < static_cast<double>(needed)) rows.push_back(i);
  }
  return rows;
}

// k-means++ seeding from the seeded generator (the first centre uniform, each next one a row
// drawn with probability proportional to its squared distance from the nearest centre so far),
// then Lloyd's iterations until no row changes its group (at most 100). Ties go to the first
// centre; an emptied group keeps its centre. O(m G p) per iteration.
std::vector<int> kmeans_partition(const double* x, Index m, Index p, int G, std::uint64_t seed,
                                  const std::atomic<bool>* cancel) {
  SplitMix64 rng{seed ^ (0x6A09E667F3BCC909ull * static_cast<std::uint64_t>(G))};
  std::vector<double> centres(size(p * G)), nearest(size(m), 0.0);
  auto squared = [&](Index i, const double* c) {
    double sum = 0.0;
    for (Index j = 0; j < p; ++j) sum += (x[i + j * m] - c[j]) * (x[i + j * m] - c[j]);
    return sum;
  };
  auto take = [&](Index row, Index k) {
    for (Index j = 0; j < p; ++j) centres[size(j + k * p)] = x[row + j * m];
  };
  take(std::min<Index>(m - 1, static_cast<Index>(rng.uniform() * static_cast<double>(m))), 0);
  for (Index i = 0; i < m; ++i) nearest[size(i)] = squared(i, centres.data());
  for (Index k = 1; k < G; ++k) {
    double total = 0.0;
    for (double d : nearest) total += d;
    Index row = m - 1;
    if (total > 0.0) {
      double target = rng.uniform() * total;
      for (Index i = 0; i < m; ++i) {
        target -= nearest[size(i)];
        if (target < 0.0) {
          row = i;
          break;
        }
      }
    }
    take(row, k);
    for (Index i = 0; i < m; ++i)
      nearest[size(i)] = std::min(nearest[size(i)], squared(i, centres.data() + k * p));
  }
  std::vector<int> labels(size(m), 0);
  std::vector<double> sums(size(p * G));
  std::vector<Index> counts(size(G));
  for (int iteration = 0; iteration < 100; ++iteration) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
    bool changed = false;
    for (Index i = 0; i < m; ++i) {
      int best = 0;
      double best_distance = squared(i, centres.data());
      for (int k = 1; k < G; ++k) {
        const double d = squared(i, centres.data() + k * p);
        if (d < best_distance) {
          best_distance = d;
          best = k;
        }
      }
      if (labels[size(i)] != best + 1) changed = true;
      labels[size(i)] = best + 1;
    }
    if (!changed) break;
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), Index{0});
    for (Index i = 0; i < m; ++i) {
      const Index k = labels[size(i)] - 1;
      ++counts[size(k)];
      for (Index j = 0; j < p; ++j) sums[size(j + k * p)] += x[i + j * m];
    }
    for (Index k = 0; k < G; ++k)
      if (counts[size(k)] > 0)
        for (Index j = 0; j < p; ++j)
          centres[size(j + k * p)] = sums[size(j + k * p)] / static_cast<double>(counts[size(k)]);
  }
  return labels;
}

// Several starts: the model-based hierarchies merge by likelihood and can split a few large
// components badly at small G; Ward's and k-means' sum-of-squares partitions are the
// alternatives. Ward's is the EII agglomeration, so with EII as the hierarchy it is the same
// start and is not run twice. Costs one more agglomeration and a k-means per G, and per fit
// two more fits (on a sample: two more sample fits and full-data E-steps).
std::vector<Start> starts_used(StartSet set, Hierarchy hierarchy) {
  switch (set) {
    case StartSet::Hierarchy:
      return {Start::Hierarchy};
    case StartSet::Ward:
      return {Start::Ward};
    case StartSet::KMeans:
      return {Start::KMeans};
    case StartSet::All:
      break;
  }
  if (hierarchy == Hierarchy::EII) return {Start::Hierarchy, Start::KMeans};
  return {Start::Hierarchy, Start::Ward, Start::KMeans};
}

Starts::Starts(const Input& input, const Options& options, double noise_density, Result& result)
    : input_(input),
      hierarchy_(options.hierarchy.value_or(Hierarchy::VVV)),
      alpha_(options.hc_alpha),
      beta_(options.hc_beta),
      noise_start_(options.noise_start),
      noise_(noise_density > 0.0),
      seed_(options.seed),
      cancel_(options.cancel),
      used_(starts_used(options.starts, hierarchy_)) {
  const Index n = input.n, p = input.p;
  result.hierarchy = hierarchy_;
  subsampled_ = n > options.hc_sample;
  m_ = n;
  if (subsampled_) {
    result.subset = sample_rows(n, options.hc_sample, options.seed);
    m_ = static_cast<Index>(result.subset.size());
    sample_.resize(size(m_ * p));
    for (Index j = 0; j < p; ++j)
      for (Index t = 0; t < m_; ++t)
        sample_[size(t + j * m_)] = input.data[size(result.subset[size(t)] + j * n)];
  }
  result.hierarchy_observations = m_;
  partitioned_ = m_ >= 2 && input.max_groups() > 1;
  if (partitioned_) others_.assign(used_.begin() + 1, used_.end());
  for (auto& partitions : partitions_) partitions.resize(input.groups.size());
}

bool Starts::uses(Start start) const {
  return partitioned_ && std::find(used_.begin(), used_.end(), start) != used_.end();
}

void Starts::agglomerate_hierarchy() {
  const Merges merges = agglomerate(data(), m_, input_.p, hierarchy_, alpha_, beta_, cancel_);
  for (std::size_t g = 0; g < input_.groups.size(); ++g)
    if (input_.groups[g] > 1 && input_.groups[g] <= m_)
      partitions_[static_cast<int>(Start::Hierarchy)][g] = cut(merges, input_.groups[g]);
}

void Starts::agglomerate_ward() {
  const Merges ward = agglomerate(data(), m_, input_.p, Hierarchy::EII, 1.0, 1.0, cancel_);
  for (std::size_t g = 0; g < input_.groups.size(); ++g)
    if (input_.groups[g] > 1 && input_.groups[g] <= m_)
      partitions_[static_cast<int>(Start::Ward)][g] = cut(ward, input_.groups[g]);
}

void Starts::kmeans(std::size_t g) {
  partitions_[static_cast<int>(Start::KMeans)][g] =
      kmeans_partition(data(), m_, input_.p, input_.groups[g], seed_, cancel_);
}

std::vector<double> Starts::memberships(Start start, std::size_t g) const {
  const std::vector<int>& partition = partitions_[static_cast<int>(start)][g];
  const Index G = input_.groups[g], K = G + (noise_ ? 1 : 0);
  const double in_group = noise_ ? 1.0 - noise_start_ : 1.0;
  std::vector<double> start_z(size(m_ * K), 0.0);
  for (Index i = 0; i < m_; ++i) {
    const Index k = G > 1 ? partition[size(i)] - 1 : 0;
    start_z[size(i + k * m_)] = in_group;
    if (noise_) start_z[size(i + G * m_)] = noise_start_;
  }
  return start_z;
}

}  // namespace zelvar::run::detail
