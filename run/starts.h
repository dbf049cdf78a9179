// Internal to the run layer: the starting partitions of the fits. The model-based
// agglomeration (Options::hierarchy) is cut at every G, and so is Ward's; a seeded k-means
// gives a third partition at every G (Options::starts says which of them a run uses). All are
// of the same rows: all n, or above Options::hc_sample rows a seeded sample. Each partition
// becomes an indicator matrix of memberships, from which an ME fit starts.
#ifndef ZELVAR_RUN_STARTS_H
#define ZELVAR_RUN_STARTS_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "run/input.h"

namespace zelvar::run::detail {

/// The starts, in the order that settles ties between them.
enum class Start : int { Hierarchy = 0, Ward = 1, KMeans = 2 };

class Starts {
 public:
  /// Draws the sample when there is one and decides which starts exist; fills the result's
  /// hierarchy, subset and hierarchy_observations. The partitions come from the three tasks
  /// below, which the fits' task graph runs.
  Starts(const Input& input, const Options& options, double noise_density, Result& result);

  /// The rows the partitions are of: all n, or the sample.
  Index rows() const { return m_; }
  const double* data() const { return subsampled_ ? sample_.data() : input_.data.data(); }
  bool subsampled() const { return subsampled_; }
  /// Whether there are partitions at all (they need two rows and some G > 1).
  bool partitioned() const { return partitioned_; }
  /// A G has a starting partition when the rows can give one (G = 1 needs none).
  bool has_partition(int G) const { return G == 1 || (partitioned_ && G <= m_); }
  /// Whether the run uses a start at all; then its task below must run.
  bool uses(Start start) const;
  /// The start every fit runs from first, in its own task: the first the run uses.
  Start primary() const { return used_.front(); }
  /// The starts after the primary one, in tie order, for fits with G > 1.
  const std::vector<Start>& others() const { return others_; }

  /// The three tasks: the model-based agglomeration cut at every G, Ward's, and k-means at
  /// table column g. Each writes only its own partitions.
  void agglomerate_hierarchy();
  void agglomerate_ward();
  void kmeans(std::size_t g);

  /// The indicator matrix (rows() by K) of the start's partition at table column g: row i has
  /// membership 1 in its group, or 1 - noise_start there and noise_start in the noise column.
  std::vector<double> memberships(Start start, std::size_t g) const;

  /// Whether two starts gave the same labels to every row at table column g (both their tasks
  /// done). A fit from such a start repeats the other's computation bit for bit.
  bool same_partition(Start a, Start b, std::size_t g) const {
    return partitions_[static_cast<int>(a)][g] == partitions_[static_cast<int>(b)][g];
  }

 private:
  const Input& input_;
  Hierarchy hierarchy_;
  double alpha_, beta_, noise_start_;
  bool noise_;
  std::uint64_t seed_;
  const std::atomic<bool>* cancel_;
  bool subsampled_ = false, partitioned_ = false;
  Index m_ = 0;
  std::vector<double> sample_;
  std::vector<Start> used_, others_;
  // partitions_[start][g]: labels 1..G of the rows at table column g (empty when G = 1 or
  // when the start has none).
  std::vector<std::vector<int>> partitions_[3];
};

/// m of the n rows, uniformly without replacement, in increasing order, from the seed.
std::vector<Index> sample_rows(Index n, Index m, std::uint64_t seed);

/// A G-partition (labels 1..G) of the m rows of x (column-major) by k-means from k-means++
/// seeding. A set token stops it between iterations (Cancelled).
std::vector<int> kmeans_partition(const double* x, Index m, Index p, int G, std::uint64_t seed,
                                  const std::atomic<bool>* cancel = nullptr);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_STARTS_H
