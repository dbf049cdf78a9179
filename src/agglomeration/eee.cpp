#include "agglomeration/eee.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agglomeration/merge_triangle.h"
#include "agglomeration/vectors.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/lanes.h"
#include "kernels/multiversion.h"
#include "kernels/tuning.h"

namespace zelvar::agglomeration::eee {

double log_det(MatrixView<const double> factor) noexcept {
  double sum = 0.0;
  for (Index i = 0; i < factor.cols(); ++i) {
    const double entry = factor(i, i);
    if (entry == 0.0) return -kBig;
    sum += kernels::log(std::abs(entry));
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
  if (log_det_value == -kBig) return kernels::log(t);
  if (log_det_value <= 0.0) return kernels::log(t + kernels::exp(log_det_value));
  return log_det_value + kernels::log(1.0 + t * kernels::exp(-log_det_value));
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

// Whitened means. While the pooled factor R (R'R = W/n) is nonsingular, let m_k = r_k / sqrt(n_k)
// be the scaled mean of group k and z_k := R'^-1 (m_k - c) for one vector c shared by all
// groups. The pair's Ward vector is y = sqrt(h) (m_i - m_j) with h = n_i n_j / (n_i + n_j), so
//   y' (W/n)^-1 y = h |z_i - z_j|^2 =: q_ij,
// and by the matrix determinant lemma log det(W/n + y y') = log det(W/n) + log(1 + q_ij): the
// candidate of least log det is the one of least q_ij. Evaluating q_ij takes O(p) from the z
// instead of a factor copy, a fold and p logarithms (O(p^2)).
//
// The transition phase's combined value log(tr + det) is, with T = tr(W/n), D = det(W/n) and
// t_ij = |y|^2 = h |m_i - m_j|^2, log(T + t_ij + D (1 + q_ij)): its least candidate is the one of
// least t_ij + D q_ij, or t_ij / D + q_ij when D > 1 (so that neither D nor 1/D overflows). Both
// quadratic forms come from the same slabs in O(p).
//
// The z are formed afresh from R and the scaled sums at every merge (O(g p^2), a g-th of the
// candidates' work), so no error carries from one merge to the next; c is the mean of the data,
// which keeps m_k - c of the size of the spread of the groups rather than of their offset. The
// chosen pair's log det and trace are then those of its trial fold and Ward vector, as before.
//
// They live on the stack: two slabs of at most slab_groups(p) groups each, variable by variable
// (z(c, t) at c * slab + t), with m - c and the groups' sizes; the candidates of kRows groups
// are evaluated against a slab at once, so that each load of a slab's entry serves kRows of
// them, into two sums per row and candidate.
using kernels::kWhitenedEntries;  // the stack block's doubles (kernels/tuning.h)
// Four-wide groups (lanes::Quad): the kernel keeps arrays of accumulators, which GCC holds in
// registers as Quads on every target but moves through the stack as eight-wide Lanes in its
// AVX2 code (kernels/lanes.h).
constexpr Index kWidth = kernels::lanes::kQuadWidth;
constexpr Index kChunk = kWidth;  // candidates per accumulator
constexpr Index kRows = 4;        // groups evaluated at once

// Groups per slab for p variables (a multiple of kChunk; 0 when not even one chunk fits, and
// then the trial folds serve every p): per group 2 p + 1 entries in each slab and 2 kRows sums,
// besides the 2 kRows p entries of the rows' own z and m, each repeated kWidth times.
constexpr Index slab_groups(Index p) {
  const Index rest = kWhitenedEntries - 2 * kRows * p * kWidth;
  return rest > 0 ? rest / (4 * p + 2 + 2 * kRows) / kChunk * kChunk : 0;
}

// The per-candidate weight h = n_t n_j / (n_t + n_j): every q and key is this times a sum.
inline double pair_weight(double n, double size_j) { return (n * size_j) / (n + size_j); }

// A candidate t may beat a bound b on h_t s_t (s_t a sum of squares) only if
// n_t n_j s_t <= b (n_t + n_j) (1 + kFilterMargin): the test without the division, widened far
// beyond the few roundings by which its two sides can differ from h_t s_t <= b, so that it never
// drops a candidate that the exact value, formed afterwards, would keep.
constexpr double kFilterMargin = 0x1p-30;

// What a block of rows is evaluated for.
struct Bounds {
  double z, key;    // the bounds of q and (with means) of the key
  double trace, q;  // the key's weights (with means)
};

// For the rows r < kRows and candidates t < count rounded up to a multiple of kChunk (a slab's
// padding, infinite, stays out of every choice): sz[r slab + t] := (0 + d_0^2) + d_1^2 + ...
// with d_c = z[c stride + t] - zj[(r pz + c) kWidth] (c < pz; each entry of zj repeated
// kWidth times, a lane group's load), and with kMeans sm the same from m and mj over pm
// variables. Returns the rows, bit r for row r, where some candidate may have
// h_t sz <= bounds.z or (with kMeans) h_t (sm bounds.trace + sz bounds.q) <= bounds.key, by the
// filter above. Each sum is the same sequence of IEEE operations in every lane and in pair_sum
// below, so every vector width gives the same bits.
template <bool kMeans>
ZELVAR_LANE_INLINE unsigned slab_sums(const double* z, const double* m, Index stride, Index count,
                                      Index pz, Index pm, const double* zj, const double* mj,
                                      const double* sizes, const double* size_j, Bounds bounds,
                                      double* sz, double* sm) noexcept {
  using Lanes = kernels::lanes::Quad;
  using kernels::lanes::select;
  const auto load = kernels::lanes::load_quad;
  const auto store = kernels::lanes::store_quad;
  const auto broadcast = [](double value) { return Lanes{value, value, value, value}; };
  static_assert(kWidth == 4);
  const Lanes widen = broadcast(1.0 + kFilterMargin);
  const Lanes position = {0.0, 1.0, 2.0, 3.0};
  // Per row the largest b (n_t + n_j) (1 + margin) - n_t n_j s_t over the lanes: a candidate
  // may win where it is >= 0 (a NaN never is).
  Lanes slack[kRows];
#pragma GCC unroll 4
  for (Index r = 0; r < kRows; ++r) slack[r] = broadcast(-HUGE_VAL);
  for (Index t0 = 0; t0 < count; t0 += kChunk) {
    Lanes az[kRows], am[kRows];
#pragma GCC unroll 4
    for (Index r = 0; r < kRows; ++r) az[r] = am[r] = Lanes{};
    for (Index c = 0; c < pz; ++c) {
      const Lanes zc = load(z + c * stride + t0);
#pragma GCC unroll 4
      for (Index r = 0; r < kRows; ++r) {
        const Lanes d = zc - load(zj + (r * pz + c) * kWidth);
        az[r] = az[r] + d * d;
      }
    }
    if constexpr (kMeans) {
      for (Index c = 0; c < pm; ++c) {
        const Lanes mc = load(m + c * stride + t0);
#pragma GCC unroll 4
        for (Index r = 0; r < kRows; ++r) {
          const Lanes e = mc - load(mj + (r * pm + c) * kWidth);
          am[r] = am[r] + e * e;
        }
      }
    }
    const Lanes n = load(sizes + t0);
    // Past count (the last chunk only) lie other groups, the row's own among them: out of the
    // test.
    const Lanes out = t0 + kChunk <= count ? Lanes{}
                                           : select(position < broadcast(double(count - t0)),
                                                    Lanes{}, broadcast(HUGE_VAL));
#pragma GCC unroll 4
    for (Index r = 0; r < kRows; ++r) {
      const Lanes nj = broadcast(size_j[r]);
      const Lanes product = n * nj, sum = (n + nj) * widen;
      store(sz + r * stride + t0, az[r]);
      Lanes v = broadcast(bounds.z) * sum - product * az[r] - out;
      slack[r] = select(v > slack[r], v, slack[r]);
      if constexpr (kMeans) {
        store(sm + r * stride + t0, am[r]);
        v = broadcast(bounds.key) * sum -
            product * (am[r] * broadcast(bounds.trace) + az[r] * broadcast(bounds.q)) - out;
        slack[r] = select(v > slack[r], v, slack[r]);
      }
    }
  }
  unsigned rows = 0;
  for (Index r = 0; r < kRows; ++r)
    for (Index l = 0; l < kWidth; ++l)
      if (slack[r][l] >= 0.0) rows |= 1u << r;
  return rows;
}

ZELVAR_VECTOR_CLONES
unsigned whitened_sums(const double* z, Index stride, Index count, Index p, const double* zj,
                       const double* sizes, const double* size_j, Bounds bounds,
                       double* sz) noexcept {
  return slab_sums<false>(z, nullptr, stride, count, p, 0, zj, nullptr, sizes, size_j, bounds, sz,
                          nullptr);
}

ZELVAR_VECTOR_CLONES
unsigned combined_sums(const double* z, const double* m, Index stride, Index count, Index pz,
                       Index pm, const double* zj, const double* mj, const double* sizes,
                       const double* size_j, Bounds bounds, double* sz, double* sm) noexcept {
  return slab_sums<true>(z, m, stride, count, pz, pm, zj, mj, sizes, size_j, bounds, sz, sm);
}

// One candidate's sum in the order of slab_sums: (0 + d_0^2) + d_1^2 + ..., with the row's
// entries b each repeated kWidth times, as slab_sums reads them.
inline double pair_sum(const double* a, Index stride, const double* b, Index p) {
  double sum = 0.0;
  for (Index c = 0; c < p; ++c) {
    const double d = a[c * stride] - b[c * kWidth];
    sum = sum + d * d;
  }
  return sum;
}

// The least value with the last candidate in scan order (higher slot, then lower slot, both
// ascending) among equals, so that the order of evaluation does not matter; from BIG, a NaN
// never wins, nor does a value above BIG.
struct OrderedBest {
  SlotPair pair{0, 1};
  double value = kBig;
  bool found = false;
  bool offer(SlotPair candidate, double candidate_value) {
    if (!(candidate_value <= value)) return false;
    if (found && candidate_value == value &&
        (candidate.higher < pair.higher ||
         (candidate.higher == pair.higher && candidate.lower < pair.lower)))
      return false;
    pair = candidate;
    value = candidate_value;
    found = true;
    return true;
  }
};

// A slab's arrays (see above).
struct Slab {
  double *z, *m, *sizes;
};

class Agglomeration {
 public:
  Agglomeration(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                Labels out, Work work, Evaluation evaluation)
      : x_(x),
        sizes_(labels),
        out_(out),
        work_(work),
        groups_(groups),
        merges_(merges),
        p_(x.cols()),
        g_(groups),
        slab_(evaluation.trial_folds ? 0
              : evaluation.slab_groups > 0
                  ? std::min(slab_groups(x.cols()), evaluation.slab_groups / kChunk * kChunk)
                  : slab_groups(x.cols())) {}

  void run(Checkpoint* checkpoint) noexcept;
  // After a pass: whether the caller's checkpoint asks for a stop (a pass ranks every pair of
  // the groups left).
  bool stop_here() noexcept {
    if (checkpoint_ == nullptr) return false;
    const Index left = groups_ - stage_ + 1;
    return checkpoint_->stop_after(stage_ - 1, log_det_w_, left * (left - 1) / 2);
  }
  Checkpoint* checkpoint_ = nullptr;

 private:
  void set_up() noexcept;
  // Each returns false once the last merge is recorded.
  bool trace_phase() noexcept;
  bool transitions() noexcept;
  bool transition_pass() noexcept;
  bool whitened_transition_pass(bool singular) noexcept;
  bool determinant_pass() noexcept;
  bool whitened_determinant_pass() noexcept;
  // Whether the whitened means can rank this pass's candidates: R nonsingular with a finite log
  // determinant, and a slab holds at least one chunk of groups; for the combined value also a
  // trace above its floor, so that no candidate's trace is floored.
  bool whitened_usable(bool combined) const noexcept {
    return std::isfinite(log_det_w_) && log_det_w_ != -kBig && slab_ > 0 &&
           (!combined || trace_w_ >= kTraceFloor);
  }
  // The first transition pass after the trace phase: W/n = R'R of rank p - 1, R's last row 0
  // and R11 (its leading p - 1 rows and columns) nonsingular. A candidate's trial fold then
  // gives det(W/n + y y') = det(R11)^2 (nu'y)^2 with nu = (-R11^-1 r12, 1) (r12 the last
  // column above the diagonal): the determinant of [R11 r12; y_1' y_p] expanded by its last
  // row. So q_ij = h (nu'm_i - nu'm_j)^2 ranks the determinants and, with D = det(R11)^2,
  // t_ij + D q_ij the combined values: the whitened passes with one entry nu'(m - c) per group.
  bool singular_usable() const noexcept {
    if (!(rank_count_ == p_ && log_det_w_ == -kBig && slab_ > 0 && trace_w_ >= kTraceFloor &&
          work_.r(p_ - 1, p_ - 1) == 0.0))
      return false;
    const double log_d = log_det(work_.r.block(0, 0, p_ - 1, p_ - 1));
    return std::isfinite(log_d) && log_d != -kBig;
  }
  // Calls visit(pair, q, key) for the candidates in slab order, q = q_ij (see above) and, with
  // weights, key = h_ij (|m_i - m_j|^2 trace_weight + |z_i - z_j|^2 q_weight) (else 0), but only
  // for the rows of candidates where some q <= *bound_z or key <= *bound_key may hold; visit
  // may lower both bounds as it goes.
  struct Weights {
    double trace, q;
  };
  template <class Visit>
  void for_each_whitened(const Weights* weights, const double* bound_z, const double* bound_key,
                         bool singular, Visit&& visit) noexcept;
  // m - c and z of the groups first .. first + count - 1 into a slab (see above), their sizes,
  // and the padding up to a multiple of kChunk; `singular`: z the one entry nu'(m - c) instead
  // (nu in column 1 of u, see whitened_singular_pass).
  void whiten(Index first, Index count, double* z, double* m, double* sizes, Index stride,
              bool singular) const noexcept;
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
  Index slab_;            // groups per slab of whitened means; 0: trial folds only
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
  log_trace_t_ = kernels::log(total + kTraceFloor);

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
    const bool going = whitened_usable(true) ? whitened_transition_pass(false)
                       : singular_usable()   ? whitened_transition_pass(true)
                                             : transition_pass();
    if (!going || stop_here()) return false;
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

void Agglomeration::whiten(Index first, Index count, double* z, double* m, double* sizes,
                           Index stride, bool singular) const noexcept {
  const VectorView<double> centre = work_.u.column(0);
  const Index padded = (count + kChunk - 1) / kChunk * kChunk;
  for (Index t = 0; t < count; ++t) sizes[t] = double(sizes_[first + t]);
  for (Index t = count; t < padded; ++t) sizes[t] = 1.0;
  for (Index c = 0; c < p_; ++c) {
    double* mean = m + c * stride;
    for (Index t = 0; t < count; ++t) mean[t] = x_(first + t, c) / std::sqrt(sizes[t]) - centre[c];
    // Padding: infinitely far from every group, so never a candidate.
    for (Index t = count; t < padded; ++t) mean[t] = HUGE_VAL;
  }
  if (singular) {
    // z = nu'(m - c), the variables in order.
    const VectorView<double> normal = work_.u.column(1);
    for (Index t = 0; t < count; ++t) z[t] = 0.0;
    for (Index c = 0; c < p_; ++c) {
      const double* mean = m + c * stride;
      for (Index t = 0; t < count; ++t) z[t] = z[t] + normal[c] * mean[t];
    }
    for (Index t = count; t < padded; ++t) z[t] = HUGE_VAL;
    return;
  }
  // R' z = m - c by forward substitution, all groups of the slab at once.
  for (Index c = 0; c < p_; ++c) {
    double* column = z + c * stride;
    const double* mean = m + c * stride;
    for (Index t = 0; t < count; ++t) column[t] = mean[t];
    for (Index a = 0; a < c; ++a) {
      const double coefficient = work_.r(a, c);
      const double* known = z + a * stride;
      for (Index t = 0; t < count; ++t) column[t] = column[t] - coefficient * known[t];
    }
    const double diagonal = work_.r(c, c);
    for (Index t = 0; t < count; ++t) column[t] = column[t] / diagonal;
    for (Index t = count; t < padded; ++t) column[t] = HUGE_VAL;
  }
}

template <class Visit>
void Agglomeration::for_each_whitened(const Weights* weights, const double* bound_z,
                                      const double* bound_key, bool singular,
                                      Visit&& visit) noexcept {
  const Index slab = slab_;
  const Index pz = singular ? 1 : p_;
  double space[kWhitenedEntries];
  Slab higher{space, space + slab * p_, space + 2 * slab * p_};
  double* const rest = higher.sizes + slab;
  Slab lower{rest, rest + slab * p_, rest + 2 * slab * p_};
  double* const sz = lower.sizes + slab;  // kRows rows of slab entries each
  double* const sm = sz + kRows * slab;
  double* const zj = sm + kRows * slab;  // kRows rows of p entries each
  double* const mj = zj + kRows * p_ * kWidth;
  double size_j[kRows];

  // c: the data's mean, sum_k sqrt(n_k) r_k / n.
  const VectorView<double> centre = work_.u.column(0);
  for (Index c = 0; c < p_; ++c) centre[c] = 0.0;
  for (Index k = 0; k < g_; ++k) {
    const double weight = std::sqrt(double(sizes_[k]));
    for (Index c = 0; c < p_; ++c) centre[c] = centre[c] + weight * x_(k, c);
  }
  const double observations = double(x_.rows());
  for (Index c = 0; c < p_; ++c) centre[c] = centre[c] / observations;

  // Candidate (lower slot a0 + t, higher slot j) from row r of the sums.
  auto offer = [&](Index a0, Index t, Index j, const double* sizes, Index r) {
    const double h = pair_weight(sizes[t], size_j[r]);
    const double q = h * sz[r * slab + t];
    const double key =
        weights ? h * (sm[r * slab + t] * weights->trace + sz[r * slab + t] * weights->q) : 0.0;
    visit(SlotPair{a0 + t, j}, q, key);
  };

  for (Index b0 = 0; b0 < g_; b0 += slab) {
    const Index b_count = std::min(slab, g_ - b0);
    whiten(b0, b_count, higher.z, higher.m, higher.sizes, slab, singular);
    for (Index a0 = 0; a0 <= b0; a0 += slab) {
      const bool same = a0 == b0;
      const Slab& a = same ? higher : lower;
      if (!same) whiten(a0, slab, lower.z, lower.m, lower.sizes, slab, singular);
      for (Index j0 = b0; j0 < b0 + b_count; j0 += kRows) {
        // Rows j0 .. j0 + kRows - 1 (those past the slab repeat its last group, whose
        // candidates are then not offered); common candidates a0 .. a0 + count - 1.
        const Index rows = std::min(kRows, b0 + b_count - j0);
        for (Index r = 0; r < kRows; ++r) {
          const Index t = j0 + std::min(r, rows - 1) - b0;
          for (Index c = 0; c < pz; ++c)
            for (Index l = 0; l < kWidth; ++l)
              zj[(r * pz + c) * kWidth + l] = higher.z[c * slab + t];
          for (Index c = 0; c < p_; ++c)
            for (Index l = 0; l < kWidth; ++l)
              mj[(r * p_ + c) * kWidth + l] = higher.m[c * slab + t];
          size_j[r] = higher.sizes[t];
        }
        const Index count = same ? j0 - a0 : slab;
        if (count > 0) {
          const Bounds bounds{*bound_z, weights ? *bound_key : 0.0, weights ? weights->trace : 0.0,
                              weights ? weights->q : 0.0};
          const unsigned hit =
              weights ? combined_sums(a.z, a.m, slab, count, pz, p_, zj, mj, a.sizes, size_j,
                                      bounds, sz, sm)
                      : whitened_sums(a.z, slab, count, pz, zj, a.sizes, size_j, bounds, sz);
          for (Index r = 0; r < rows; ++r)
            if (hit & (1u << r))
              for (Index t = 0; t < count; ++t) offer(a0, t, j0 + r, a.sizes, r);
        }
        // Within one slab, the candidates j0 .. j0 + r - 1 of row r, one by one.
        if (same) {
          for (Index r = 1; r < rows; ++r) {
            for (Index t = count; t < count + r; ++t) {
              sz[r * slab + t] = pair_sum(a.z + t, slab, zj + r * pz * kWidth, pz);
              if (weights) sm[r * slab + t] = pair_sum(a.m + t, slab, mj + r * p_ * kWidth, p_);
              offer(a0, t, j0 + r, a.sizes, r);
            }
          }
        }
      }
    }
  }
}

bool Agglomeration::whitened_determinant_pass() noexcept {
  ++rank_count_;
  OrderedBest best;
  for_each_whitened(nullptr, &best.value, nullptr, false,
                    [&](SlotPair pair, double q, double) { best.offer(pair, q); });
  // The chosen pair's log det from its trial fold, as the trial folds give it.
  const VectorView<double> y = work_.v;
  ward_vector_of(best.pair, y);
  log_det_w_ = trial(y);
  ward_vector_of(best.pair, y);
  trace_w_ = trace_w_ + squared_length(y);
  if (stage_ == merges_) {
    write_record(best.pair);
    return false;
  }
  copy_square(work_.w, work_.r);
  return merge(best.pair);
}

bool Agglomeration::whitened_transition_pass(bool singular) noexcept {
  ++rank_count_;
  // log D: of det(W/n), or with W/n singular of det(R11)^2 (see singular_usable).
  double log_d = log_det_w_;
  if (singular) {
    const Index last = p_ - 1;
    log_d = log_det(work_.r.block(0, 0, last, last));
    // nu = (nu_1, 1) with R11 nu_1 = -r12, by back substitution.
    const VectorView<double> normal = work_.u.column(1);
    normal[last] = 1.0;
    for (Index i = last; i-- > 0;) {
      double sum = -work_.r(i, last);
      for (Index k = i + 1; k < last; ++k) sum = sum - work_.r(i, k) * normal[k];
      normal[i] = sum / work_.r(i, i);
    }
  }
  // The determinant's choice by q (the least log det), the combined one by t + D q (see above).
  const Weights weights =
      log_d > 0.0 ? Weights{kernels::exp(-log_d), 1.0} : Weights{1.0, kernels::exp(log_d)};
  OrderedBest by_determinant, by_combined;
  for_each_whitened(&weights, &by_determinant.value, &by_combined.value, singular,
                    [&](SlotPair pair, double q, double key) {
                      by_determinant.offer(pair, q);
                      by_combined.offer(pair, key);
                    });
  // The determinant choice's log det from its trial fold, against the threshold.
  const VectorView<double> y = work_.v;
  ward_vector_of(by_determinant.pair, y);
  const double determinant_trace = squared_length(y) + trace_w_;
  const double determinant_log_det = trial(y);
  SlotPair chosen;
  if (log_trace_t_ <= determinant_log_det) {
    trace_w_ = determinant_trace;
    log_det_w_ = determinant_log_det;
    determinant_stage_ = double(stage_);
    chosen = by_determinant.pair;
  } else {
    if (first_combined_stage_ == 0.0) first_combined_stage_ = double(stage_);
    ward_vector_of(by_combined.pair, y);
    trace_w_ = squared_length(y) + trace_w_;
    log_det_w_ = trial(y);
    chosen = by_combined.pair;
  }
  copy_square(work_.w, work_.r);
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

void Agglomeration::run(Checkpoint* checkpoint) noexcept {
  checkpoint_ = checkpoint;
  set_up();
  if (trace_phase() && transitions()) {
    while ((whitened_usable(false) ? whitened_determinant_pass() : determinant_pass()) &&
           !stop_here()) {
    }
  }
  if (checkpoint != nullptr && checkpoint->stopped) return;
  translate_and_write();
}

}  // namespace

bool agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 Labels out, Work work, Evaluation evaluation, Checkpoint* checkpoint) noexcept {
  if (x.cols() < 2 || groups < 2 || merges < 1 || groups > x.rows() || labels.size() != x.rows())
    return false;
  if (merges > groups - 1) merges = groups - 1;
  if (out.smaller.size() < merges || out.larger.size() < merges) return false;
  if (!numbered_by_first_appearance(labels, groups)) return false;
  Agglomeration(x, labels, groups, merges, out, work, evaluation).run(checkpoint);
  return true;
}

}  // namespace zelvar::agglomeration::eee
