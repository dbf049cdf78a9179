#include "agglomeration/eee.h"

#include <cmath>
#include <utility>

#include "agglomeration/merge_triangle.h"
#include "agglomeration/vectors.h"
#include "frame/constants.h"
#include "kernels/factor.h"

namespace zelvar::agglomeration::eee {

double log_det(MatrixView<const double> factor) noexcept {
  double sum = 0.0;
  for (Index i = 0; i < factor.cols(); ++i) {
    const double entry = factor(i, i);
    if (entry == 0.0) return -kBig;
    sum += std::log(std::abs(entry));
  }
  return 2.0 * sum;
}

namespace {

/// 2^-53: the floor of traces in the trace and transition phases, and the offset of the total
/// trace in the threshold.
constexpr double kTraceFloor = 1.1102230246251565e-16;

double floored_trace(double trace) { return trace >= kTraceFloor ? trace : kTraceFloor; }

// The transition phase's combined value log(tr + det) from tr and ld = log det: -BIG for a zero
// trace, log(tr) while det is treated as 0, and for positive ld the form that never forms
// exp(ld).
double combined_value(double trace, double log_det_value) {
  if (trace == 0.0) return -kBig;
  const double t = floored_trace(trace);
  if (log_det_value == -kBig) return std::log(t);
  if (log_det_value <= 0.0) return std::log(t + std::exp(log_det_value));
  return log_det_value + std::log(1.0 + t * std::exp(-log_det_value));
}

// The last candidate of least value in scan order, from BIG: a NaN never wins, nor does a value
// above BIG; `found` stays false if nothing qualified.
struct Best {
  SlotPair pair{0, 1};
  double value = kBig;
  double trace = 0.0, log_det_value = 0.0;
  bool found = false;
  bool offer(SlotPair candidate, double candidate_value) {
    if (!(candidate_value <= value)) return false;
    pair = candidate;
    value = candidate_value;
    found = true;
    return true;
  }
};

class Agglomeration {
 public:
  Agglomeration(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                Labels out, Work work)
      : x_(x),
        sizes_(labels),
        out_(out),
        work_(work),
        groups_(groups),
        merges_(merges),
        p_(x.cols()),
        g_(groups) {}

  void run() noexcept;

 private:
  void set_up() noexcept;
  // Each returns false once the last merge is recorded.
  bool trace_phase() noexcept;
  bool transitions() noexcept;
  bool transition_pass() noexcept;
  bool determinant_pass() noexcept;
  void translate_and_write() noexcept;

  template <class Visit>
  void for_each_candidate(Visit&& visit) {
    for (Index j = 1; j < g_; ++j)
      for (Index i = 0; i < j; ++i) visit(SlotPair{i, j});
  }
  // The pair's Ward vector sqrt(n_j/s) r_i - sqrt(n_i/s) r_j into y.
  void ward_vector_of(SlotPair pair, VectorView<double> y) const noexcept {
    const double total = double(sizes_[pair.lower] + sizes_[pair.higher]);
    ward_vector(x_, pair, std::sqrt(double(sizes_[pair.higher]) / total),
                std::sqrt(double(sizes_[pair.lower]) / total), y);
  }
  // w := r, y folded in as term number rank_count_ - 1; returns log det of w.
  double trial(VectorView<double> y) noexcept {
    copy_square(work_.r, work_.w);
    kernels::add_row(rank_count_ - 1, y, work_.w);
    return log_det(work_.w);
  }
  static void copy_square(MatrixView<const double> from, MatrixView<double> to) noexcept {
    for (Index c = 0; c < from.cols(); ++c)
      for (Index r = 0; r < from.rows(); ++r) to(r, c) = from(r, c);
  }
  // Merges the pair as every phase does, unless it is the last merge: then only its record is
  // written and false returned.
  bool merge(SlotPair pair) noexcept;
  void write_record(SlotPair pair) noexcept;

  MatrixView<double> x_;
  VectorView<int> sizes_;
  Labels out_;
  Work work_;
  Index groups_, merges_, p_;
  Index g_;
  Index stage_ = 1;       // ls: the stage number of the next merge
  Index rank_count_ = 1;  // kr: 1 + the number of rank-one terms in r
  double trace_w_ = 0.0, log_det_w_ = -kBig;
  double initial_trace_w_ = 0.0, initial_log_det_w_ = -kBig;
  double log_det_t_ = 0.0, trace_t_ = 0.0, log_trace_t_ = 0.0;
  double first_combined_stage_ = 0.0, determinant_stage_ = 0.0;
};

void Agglomeration::set_up() noexcept {
  const Index n = x_.rows(), p = p_;
  // Column by column: no count n p, which can exceed 32 bits.
  const double scale = 1.0 / std::sqrt(double(n));
  for (Index c = 0; c < p; ++c)
    for (Index k = 0; k < n; ++k) x_(k, c) = scale * x_(k, c);

  // The total scatter T/(n p): deviations of the rows from their mean, times 1/sqrt(p).
  const double a = 1.0 / std::sqrt(double(p));
  const double mean_weight = a / double(n);
  const VectorView<double> mean = work_.v;
  const VectorView<double> deviation = work_.u.column(0);
  for (Index c = 0; c < p; ++c) mean[c] = 0.0;
  for (Index k = 0; k < n; ++k)
    for (Index c = 0; c < p; ++c) mean[c] = mean[c] + mean_weight * x_(k, c);
  fill_zero(work_.r);
  double total = 0.0;
  Index count = 1;
  for (Index k = 0; k < n; ++k) {
    for (Index c = 0; c < p; ++c) deviation[c] = mean[c] + (-a) * x_(k, c);
    total = total + squared_length(deviation);
    ++count;
    kernels::add_row(count - 1, deviation, work_.r);
  }
  log_det_t_ = log_det(work_.r);
  trace_t_ = total;
  log_trace_t_ = std::log(total + kTraceFloor);

  bring_heads_to_front(x_, sizes_, groups_);

  // The pooled within-group scatter W/n: each later member adds its deviation from the mean of
  // the members before it, scaled by sqrt(m / (m + 1)), as one rank-one term.
  fill_zero(work_.r);
  const VectorView<double> v = work_.v;
  for (Index k = 0; k < n; ++k) {
    if (sizes_[k] == to_label(k)) {
      sizes_[k] = 1;
      continue;
    }
    const Index l = to_slot(sizes_[k]);
    const int size = sizes_[l];
    const double keep = std::sqrt(double(size) / double(size + 1));
    const double add = std::sqrt(1.0 / double(size + 1));
    for (Index c = 0; c < p; ++c) {
      double value = add * x_(l, c);
      value = value + (-keep) * x_(k, c);
      v[c] = value;
    }
    trace_w_ = trace_w_ + squared_length(v);
    ++rank_count_;
    kernels::add_row(rank_count_ - 1, v, work_.r);
    sizes_[k] = 0;
    sizes_[l] = size + 1;
    for (Index c = 0; c < p; ++c) {
      double sum = keep * x_(l, c);
      sum = sum + add * x_(k, c);
      x_(l, c) = sum;
    }
  }
  log_det_w_ = rank_count_ >= p ? log_det(work_.r) : -kBig;
  initial_trace_w_ = trace_w_;
  initial_log_det_w_ = log_det_w_;
}

void Agglomeration::write_record(SlotPair pair) noexcept {
  const Index row = g_ - 1;
  x_(row, 0) = log_det_w_;
  x_(row, 1) = trace_w_;
  const Label lower = to_label(pair.lower), higher = to_label(pair.higher);
  if (p_ >= 4) {
    x_(row, 2) = double(lower);
    x_(row, 3) = double(higher);
  } else if (p_ == 3) {
    x_(row, 2) = double(lower);
    out_.larger[stage_ - 1] = higher;
  } else {
    out_.smaller[stage_ - 1] = lower;
    out_.larger[stage_ - 1] = higher;
  }
}

bool Agglomeration::merge(SlotPair pair) noexcept {
  if (stage_ == merges_) {
    write_record(pair);
    return false;
  }
  const Index i = pair.lower, j = pair.higher, last = g_ - 1;
  const Index size = Index(sizes_[i]) + sizes_[j];
  const double total = double(size);
  const double coefficient_i = std::sqrt(double(sizes_[i]) / total);
  const double coefficient_j = std::sqrt(double(sizes_[j]) / total);
  union_row(x_, pair, coefficient_i, coefficient_j, x_.row(i));
  if (j != last) {
    for (Index c = 0; c < p_; ++c) x_(j, c) = x_(last, c);
    sizes_[j] = sizes_[last];
  }
  sizes_[i] = int(size);
  // Row `last` belongs to no slot any more: it keeps the record.
  write_record(pair);
  ++stage_;
  --g_;
  return true;
}

bool Agglomeration::trace_phase() noexcept {
  const VectorView<double> y = work_.u.column(0);
  while (rank_count_ < p_) {
    Best best;
    for_each_candidate([&](SlotPair pair) {
      ward_vector_of(pair, y);
      const double t = floored_trace(squared_length(y) + trace_w_);
      if (best.offer(pair, t)) copy_vector(y, work_.v);
    });
    if (!best.found) {
      ward_vector_of(best.pair, work_.v);
      best.value = floored_trace(squared_length(work_.v) + trace_w_);
    }
    trace_w_ = best.value;
    if (!merge(best.pair)) return false;
    ++rank_count_;
    kernels::add_row(rank_count_ - 1, work_.v, work_.r);
  }
  return true;
}

bool Agglomeration::transitions() noexcept {
  if (log_trace_t_ <= log_det_w_) return true;
  do {
    if (!transition_pass()) return false;
  } while (!(log_det_w_ >= log_trace_t_));
  return true;
}

bool Agglomeration::transition_pass() noexcept {
  ++rank_count_;
  const VectorView<double> y = work_.v;
  auto evaluate = [&](SlotPair pair, double& trace) {
    ward_vector_of(pair, y);
    trace = squared_length(y) + trace_w_;  // before the fold, which may destroy y
    return trial(y);
  };
  Best by_determinant, by_combined;
  for_each_candidate([&](SlotPair pair) {
    double trace;
    const double ld = evaluate(pair, trace);
    if (by_determinant.offer(pair, ld)) {
      by_determinant.trace = trace;
      by_determinant.log_det_value = ld;
    }
    if (by_combined.offer(pair, combined_value(trace, ld))) {
      by_combined.trace = trace;
      by_combined.log_det_value = ld;
      copy_square(work_.w, work_.u);
    }
  });
  // Nothing qualified (every value NaN or above BIG): the pair (0, 1), as the frame chooses.
  if (!by_determinant.found || !by_combined.found) {
    const SlotPair first{0, 1};
    double trace;
    const double ld = evaluate(first, trace);
    if (!by_determinant.found) by_determinant = Best{first, ld, trace, ld, true};
    if (!by_combined.found) {
      by_combined = Best{first, combined_value(trace, ld), trace, ld, true};
      copy_square(work_.w, work_.u);
    }
  }

  SlotPair chosen;
  if (log_trace_t_ <= by_determinant.value) {
    trace_w_ = by_determinant.trace;
    log_det_w_ = by_determinant.log_det_value;
    determinant_stage_ = double(stage_);
    ward_vector_of(by_determinant.pair, work_.v);
    kernels::add_row(rank_count_ - 1, work_.v, work_.r);
    chosen = by_determinant.pair;
  } else {
    if (first_combined_stage_ == 0.0) first_combined_stage_ = double(stage_);
    trace_w_ = by_combined.trace;
    log_det_w_ = by_combined.log_det_value;
    copy_square(work_.u, work_.r);
    chosen = by_combined.pair;
  }
  return merge(chosen);
}

bool Agglomeration::determinant_pass() noexcept {
  ++rank_count_;
  const VectorView<double> y = work_.v;
  Best best;
  for_each_candidate([&](SlotPair pair) {
    ward_vector_of(pair, y);
    if (best.offer(pair, trial(y))) copy_square(work_.w, work_.u);
  });
  if (!best.found) {
    ward_vector_of(best.pair, y);
    best.value = trial(y);
    copy_square(work_.w, work_.u);
  }
  log_det_w_ = best.value;
  ward_vector_of(best.pair, work_.v);
  trace_w_ = trace_w_ + squared_length(work_.v);
  if (stage_ == merges_) {
    write_record(best.pair);
    return false;
  }
  copy_square(work_.u, work_.r);
  return merge(best.pair);
}

void Agglomeration::translate_and_write() noexcept {
  const Index columns = p_ < 4 ? p_ : 4;
  for (Index k = 0; k < groups_; ++k) sizes_[k] = to_label(k);
  for (Index m = 1; m <= merges_; ++m) {
    const Index row = groups_ - m;
    Label lower, higher;
    if (p_ >= 4) {
      lower = Label(x_(row, 2));
      higher = Label(x_(row, 3));
    } else if (p_ == 3) {
      lower = Label(x_(row, 2));
      higher = out_.larger[m - 1];
    } else {
      lower = out_.smaller[m - 1];
      higher = out_.larger[m - 1];
    }
    const LabelPair labels =
        translate_merge(sizes_, groups_, m, SlotPair{to_slot(lower), to_slot(higher)});
    if (p_ >= 4) {
      x_(row, 2) = double(labels.smaller);
      x_(row, 3) = double(labels.larger);
    } else if (p_ == 3) {
      x_(row, 2) = double(labels.smaller);
      out_.larger[m - 1] = labels.larger;
    } else {
      out_.smaller[m - 1] = labels.smaller;
      out_.larger[m - 1] = labels.larger;
    }
  }
  // Merge m sits in row ng - m; reversed, it sits in row m (0-based), below the initial values.
  for (Index t = 0; t < merges_ && groups_ - 1 - t > 1 + t; ++t)
    for (Index c = 0; c < columns; ++c) std::swap(x_(groups_ - 1 - t, c), x_(1 + t, c));
  x_(0, 0) = initial_log_det_w_;
  x_(0, 1) = initial_trace_w_;
  work_.v[0] = first_combined_stage_;
  work_.v[1] = determinant_stage_;
  work_.u(0, 0) = log_det_t_;
  work_.u(1, 0) = trace_t_;
}

void Agglomeration::run() noexcept {
  set_up();
  if (trace_phase() && transitions()) {
    while (determinant_pass()) {
    }
  }
  translate_and_write();
}

}  // namespace

bool agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 Labels out, Work work) noexcept {
  if (x.cols() < 2 || groups < 2 || merges < 1 || groups > x.rows() || labels.size() != x.rows())
    return false;
  if (merges > groups - 1) merges = groups - 1;
  if (out.smaller.size() < merges || out.larger.size() < merges) return false;
  if (!numbered_by_first_appearance(labels, groups)) return false;
  Agglomeration(x, labels, groups, merges, out, work).run();
  return true;
}

}  // namespace zelvar::agglomeration::eee
