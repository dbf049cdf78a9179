#include "agglomeration/eee.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "agglomeration/merge_triangle.h"
#include "agglomeration/vectors.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/lanes.h"
#include "kernels/last_minimum.h"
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

/// Candidates per block of the trace phase's lane scan (their values on the stack): a sixteenth
/// of the whitened means' block, 32 KiB (a few lane groups in the small-thresholds build).
constexpr Index kTraceBlock = kernels::kWhitenedEntries / 16;

double floored_trace(double trace) { return trace >= kTraceFloor ? trace : kTraceFloor; }

/// The transition phase's margin on the threshold, relative to 1 + |log tr T|: far above the
/// roundings of a log determinant from a trial fold (about p^2 machine epsilons) and of the
/// whitened q that rank the determinants (relative, of the order of R's condition number times
/// p machine epsilons).
constexpr double kThresholdMargin = 0x1p-20;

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

// The trace phase's values floor(|y_ij|^2 + trace) of the candidates (i, j), i = 0 .. count - 1,
// for one j, y_ij the pair's Ward vector as ward_vector forms it (c_i = sqrt(n_j / s) and
// c_j = sqrt(n_i / s), s = n_i + n_j; y = c_i r_i + (-c_j) r_j entry by entry) and its squared
// length summed from the first entry, the floor 2^-53 replacing anything below it or NaN: the
// operations of the candidate-by-candidate scan, lane by lane (the candidates i across the
// lanes, eight at a time, the rest one by one), so that every vector width gives its bits.
// [in]  x       the scaled sums, count rows (and row j) of p entries, leading dimension ld
// [in]  sizes   n_i for i < count;  size_j  n_j;  row_j  row j of x (entries ld apart)
// [out] values  count entries
ZELVAR_VECTOR_CLONES
void trace_values(const double* x, Index ld, Index p, const int* sizes, Index count, double size_j,
                  const double* row_j, double trace, double* values) noexcept {
  using kernels::lanes::kLaneCount;
  using kernels::lanes::Lanes;
  using Sizes = int __attribute__((vector_size(kLaneCount * sizeof(int))));
  const Lanes nj = kernels::lanes::broadcast(size_j),
              floor = kernels::lanes::broadcast(kTraceFloor);
  Index i0 = 0;
  for (; i0 + kLaneCount <= count; i0 += kLaneCount) {
    Sizes counts;
    std::memcpy(&counts, sizes + i0, sizeof counts);
    const Lanes ni = __builtin_convertvector(counts, Lanes);
    const Lanes total = ni + nj;
    const Lanes c_i = kernels::lanes::sqrt(nj / total), c_j = kernels::lanes::sqrt(ni / total);
    Lanes sum{};
    for (Index c = 0; c < p; ++c) {
      Lanes y = c_i * kernels::lanes::load(x + i0 + c * ld);
      y = y + (-c_j) * row_j[c * ld];
      sum = sum + y * y;
    }
    const Lanes value = sum + trace;
    kernels::lanes::store(values + i0, kernels::lanes::select(value >= floor, value, floor));
  }
  for (Index i = i0; i < count; ++i) {
    const double ni = double(sizes[i]), total = ni + size_j;
    const double c_i = std::sqrt(size_j / total), c_j = std::sqrt(ni / total);
    double sum = 0.0;
    for (Index c = 0; c < p; ++c) {
      double y = c_i * x[i + c * ld];
      y = y + (-c_j) * row_j[c * ld];
      sum = sum + y * y;
    }
    values[i] = floored_trace(sum + trace);
  }
}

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
// least a t_ij + b q_ij with (a, b) = (1, D), or (1/D, 1) when D > 1 (so that neither D nor 1/D
// overflows). That key is one quadratic form,
//   a t_ij + b q_ij = h (m_i - m_j)' (a I + b R^-1 R'^-1) (m_i - m_j) = h |S (m_i - m_j)|^2,
// with S the upper-triangular factor of a I + b R^-1 R'^-1, the factor of the rows
// sqrt(a) I and sqrt(b) R'^-1 stacked: S is sqrt(a) I with the p rows of sqrt(b) R'^-1 (the
// columns of sqrt(b) R^-1) folded in by Givens rotations, O(p^3) per merge and no matrix
// formed. So the key of a candidate is one sum of p squares of w_k := S (m_k - c), as cheap as
// its q; the combined choice needs no q at all, and the determinant choice is looked at only
// when it can happen: it is taken when the least log det reaches log tr T, and the combined
// choice's own log det (its trial fold, formed anyway) bounds the least one from above. Only
// when that bound is within a margin of the threshold are the q formed, in a second pass.
//
// The z and w are formed afresh from R and the scaled sums at every merge (O(g p^2), a g-th of
// the candidates' work), so no error carries from one merge to the next; c is the mean of the
// data, which keeps m_k - c of the size of the spread of the groups rather than of their offset.
// The chosen pair's log det and trace are then those of its trial fold and Ward vector, as with
// trial folds for every candidate.
//
// They live on the stack: two slabs of at most slab_groups(p) groups each, variable by variable
// (z(c, t) at c * slab + t), with the groups' sizes and their reciprocals; the candidates of
// kRows groups are evaluated against a slab at once, so that each load of a slab's entry serves
// kRows of them.
using kernels::kWhitenedEntries;  // the stack block's doubles (kernels/tuning.h)
// Four-wide groups (lanes::Quad), or eight-wide Lanes where the processor has 512-bit registers:
// the kernel keeps arrays of accumulators, which GCC holds in registers as Quads on every
// target but moves through the stack as eight-wide Lanes in its AVX2 code (kernels/lanes.h).
// The layout serves both: slabs padded to a multiple of eight groups, each entry of a row's z
// repeated eight times. Eight rows at once (eight accumulators) ran as fast as four on AVX2 and
// up to a tenth faster on AVX-512.
constexpr Index kWidth = kernels::lanes::kLaneCount;
constexpr Index kChunk = kWidth;  // candidates per accumulator of the wide kernel
constexpr Index kRows = 8;        // groups evaluated at once

// Groups per slab for p variables (a multiple of kChunk; 0 when not even one chunk fits, and
// then the trial folds serve every p): per group p + 2 entries in each slab and kRows sums,
// besides the kRows p entries of the rows' own z, each repeated kWidth times.
constexpr Index slab_groups(Index p) {
  const Index rest = kWhitenedEntries - kRows * p * kWidth;
  return rest > 0 ? rest / (2 * p + 4 + kRows) / kChunk * kChunk : 0;
}

// The per-candidate weight h = n_t n_j / (n_t + n_j): every q and key is this times a sum.
inline double pair_weight(double n, double size_j) { return (n * size_j) / (n + size_j); }

// A candidate t of row j may have h s <= b (s its sum of squares) only if
//   s <= b (1 + kFilterMargin) / n_t + b (1 + kFilterMargin) / n_j + kFilterFloor,
// since h s <= b is s <= b / n_t + b / n_j: the test without a division per candidate, widened
// far beyond the few roundings by which its sides can differ from h s <= b (and, by the floor,
// beyond those of numbers near the underflow), so that it never drops a candidate that the
// exact value, formed afterwards, would keep.
constexpr double kFilterMargin = 0x1p-30;
constexpr double kFilterFloor = 0x1p-1000;

// For the rows r < kRows and candidates t < count rounded up to a multiple of V's width (a
// slab's padding, infinite, stays out of every choice): sums[r stride + t] := (0 + d_0^2) +
// d_1^2 + ... with d_c = z[c stride + t] - zj[(r p + c) kWidth] (c < p; each entry of zj
// repeated kWidth times, a lane group's load). Returns the rows, bit r for row r, where some
// candidate t < count may pass the filter above, with wide_bound = b (1 + kFilterMargin) and
// row_bounds[r] the row's own term and the floor. Each sum is the same sequence of IEEE operations
// in every lane and in pair_sum below, so every vector width gives the same bits.
template <class V>
ZELVAR_LANE_INLINE unsigned slab_sums_in(const double* z, Index stride, Index count, Index p,
                                         const double* zj, const double* reciprocals,
                                         double wide_bound, const double* row_bounds,
                                         double* sums) noexcept {
  using kernels::lanes::load_vector;
  using kernels::lanes::store_vector;
  constexpr Index W = kernels::lanes::kWidth<V>;
  const auto broadcast = [](double value) ZELVAR_LANE_INLINE_LAMBDA { return V{} + value; };
  V position;
  for (Index l = 0; l < W; ++l) position[l] = double(l);
  const V bound = broadcast(wide_bound);
  // Per row the least s - b (1 + margin) / n_t over the lanes: a candidate may win where it is
  // at most the row's bound (a NaN never is).
  V low[kRows];
#pragma GCC unroll 8
  for (Index r = 0; r < kRows; ++r) low[r] = broadcast(HUGE_VAL);
  for (Index t0 = 0; t0 < count; t0 += W) {
    V a[kRows];
#pragma GCC unroll 8
    for (Index r = 0; r < kRows; ++r) a[r] = V{};
    for (Index c = 0; c < p; ++c) {
      const V zc = load_vector<V>(z + c * stride + t0);
#pragma GCC unroll 8
      for (Index r = 0; r < kRows; ++r) {
        const V d = zc - load_vector<V>(zj + (r * p + c) * kWidth);
        a[r] = a[r] + d * d;
      }
    }
    V own = bound * load_vector<V>(reciprocals + t0);
    // Past count (the last group of lanes only) lie other groups, the row's own among them: out
    // of the test.
    if (t0 + W > count) own = position < broadcast(double(count - t0)) ? own : -HUGE_VAL;
#pragma GCC unroll 8
    for (Index r = 0; r < kRows; ++r) {
      store_vector<V>(sums + r * stride + t0, a[r]);
      const V v = a[r] - own;
      low[r] = v < low[r] ? v : low[r];
    }
  }
  unsigned rows = 0;
  for (Index r = 0; r < kRows; ++r)
    for (Index l = 0; l < W; ++l)
      if (low[r][l] <= row_bounds[r]) rows |= 1u << r;
  return rows;
}

ZELVAR_VECTOR_CLONES
unsigned slab_sums(const double* z, Index stride, Index count, Index p, const double* zj,
                   const double* reciprocals, double wide_bound, const double* row_bounds,
                   double* sums) noexcept {
  return slab_sums_in<kernels::lanes::Quad>(z, stride, count, p, zj, reciprocals, wide_bound,
                                            row_bounds, sums);
}

// As slab_sums, eight lanes at a time, for processors with 512-bit registers.
ZELVAR_VECTOR_CLONES
unsigned wide_slab_sums(const double* z, Index stride, Index count, Index p, const double* zj,
                        const double* reciprocals, double wide_bound, const double* row_bounds,
                        double* sums) noexcept {
  return slab_sums_in<kernels::lanes::Lanes>(z, stride, count, p, zj, reciprocals, wide_bound,
                                             row_bounds, sums);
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
  double *z, *sizes, *reciprocals;
};

// What the slabs hold for a pass: z = R'^-1 (m - c) (q, the determinant's ranking), the one
// entry nu'(m - c) (q while W/n is singular, see singular_usable) or w = S (m - c) (the
// combined value's key, S in the upper triangle of u).
enum class Whitening { kSolve, kNormal, kFactor };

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
                  : slab_groups(x.cols())),
        plain_trace_scan_(evaluation.plain_trace_scan || labels.stride() != 1),
        rank_determinants_(evaluation.rank_determinants) {}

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
  // Calls visit(pair, value) for the candidates in slab order, value = h_ij |z_i - z_j|^2 with
  // the z of `whitening` (q_ij, or the key with kFactor), but only for the rows of candidates
  // where some value <= *bound may hold; visit may lower the bound as it goes. The data's mean
  // c is formed into v first.
  template <class Visit>
  void for_each_whitened(Whitening whitening, const double* bound, Visit&& visit) noexcept;
  // The z of `whitening` for the groups first .. first + count - 1 into a slab (see above), their
  // sizes and reciprocals, and the padding up to a multiple of kChunk (c in v; nu in column 1 of
  // u for kNormal, S in the upper triangle of u for kFactor).
  void whiten(Index first, Index count, const Slab& slab, Index stride,
              Whitening whitening) const noexcept;
  // nu = (nu_1, 1) with R11 nu_1 = -r12 (see singular_usable) into `normal`, p entries.
  void singular_normal(VectorView<double> normal) const noexcept;
  // S, the factor of a I + b R^-1 R'^-1 (or of a I + b nu nu' with `singular`), into the upper
  // triangle of u; column 0 of w is work.
  void combined_factor(double a, double b, bool singular) noexcept;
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
  Index slab_;  // groups per slab of whitened means; 0: trial folds only
  bool plain_trace_scan_;
  bool rank_determinants_;
  bool wide_registers_ = kernels::has_wide_registers();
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
    if (plain_trace_scan_) {
      for_each_candidate([&](SlotPair pair) {
        ward_vector_of(pair, y);
        const double t = floored_trace(squared_length(y) + trace_w_);
        if (best.offer(pair, t)) copy_vector(y, work_.v);
      });
    } else {
      // The same values, lanes of candidates at a time, kTraceBlock per block on the stack; the
      // last least value of a block replaces the best when it is at most the best, as offering
      // the block's values one by one would.
      double values[kTraceBlock];
      for (Index j = 1; j < g_; ++j)
        for (Index i0 = 0; i0 < j; i0 += kTraceBlock) {
          const Index count = std::min(kTraceBlock, j - i0);
          trace_values(&x_(i0, 0), x_.leading_dimension(), p_, &sizes_[i0], count,
                       double(sizes_[j]), &x_(j, 0), trace_w_, values);
          const kernels::LastMinimum least = kernels::last_minimum_of(values, count);
          if (least.position >= 0) best.offer(SlotPair{i0 + least.position, j}, least.value);
        }
      if (best.found) ward_vector_of(best.pair, work_.v);
    }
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

void Agglomeration::whiten(Index first, Index count, const Slab& slab, Index stride,
                           Whitening whitening) const noexcept {
  const VectorView<double> centre = work_.v;
  const Index padded = (count + kChunk - 1) / kChunk * kChunk;
  // The means m_k - c from r_k / sqrt(n_k), the roots held in the reciprocals' place meanwhile.
  double* const roots = slab.reciprocals;
  for (Index t = 0; t < count; ++t) {
    slab.sizes[t] = double(sizes_[first + t]);
    roots[t] = std::sqrt(slab.sizes[t]);
  }
  double* const z = slab.z;
  if (whitening == Whitening::kNormal) {
    // z = nu'(m - c), the variables in order.
    const VectorView<double> normal = work_.u.column(1);
    for (Index t = 0; t < count; ++t) z[t] = 0.0;
    for (Index c = 0; c < p_; ++c)
      for (Index t = 0; t < count; ++t) {
        const double mean = x_(first + t, c) / roots[t] - centre[c];
        z[t] = z[t] + normal[c] * mean;
      }
    // Padding: infinitely far from every group, so never a candidate.
    for (Index t = count; t < padded; ++t) z[t] = HUGE_VAL;
  } else {
    for (Index c = 0; c < p_; ++c) {
      double* column = z + c * stride;
      for (Index t = 0; t < count; ++t) column[t] = x_(first + t, c) / roots[t] - centre[c];
      for (Index t = count; t < padded; ++t) column[t] = HUGE_VAL;
    }
  }
  for (Index t = 0; t < count; ++t) slab.reciprocals[t] = 1.0 / slab.sizes[t];
  for (Index t = count; t < padded; ++t) slab.sizes[t] = slab.reciprocals[t] = 1.0;
  if (whitening == Whitening::kNormal) return;
  if (whitening == Whitening::kSolve) {
    // R' z = m - c by forward substitution, all groups of the slab at once, in place.
    for (Index c = 0; c < p_; ++c) {
      double* column = z + c * stride;
      for (Index a = 0; a < c; ++a) {
        const double coefficient = work_.r(a, c);
        const double* known = z + a * stride;
        for (Index t = 0; t < count; ++t) column[t] = column[t] - coefficient * known[t];
      }
      const double diagonal = work_.r(c, c);
      for (Index t = 0; t < count; ++t) column[t] = column[t] / diagonal;
    }
    return;
  }
  // w = S (m - c) in place: entry c needs the entries c .. p - 1 of m - c, none yet replaced.
  for (Index c = 0; c < p_; ++c) {
    double* column = z + c * stride;
    const double diagonal = work_.u(c, c);
    for (Index t = 0; t < count; ++t) column[t] = diagonal * column[t];
    for (Index a = c + 1; a < p_; ++a) {
      const double coefficient = work_.u(c, a);
      const double* later = z + a * stride;
      for (Index t = 0; t < count; ++t) column[t] = column[t] + coefficient * later[t];
    }
  }
}

void Agglomeration::singular_normal(VectorView<double> normal) const noexcept {
  const Index last = p_ - 1;
  normal[last] = 1.0;
  for (Index i = last; i-- > 0;) {
    double sum = -work_.r(i, last);
    for (Index k = i + 1; k < last; ++k) sum = sum - work_.r(i, k) * normal[k];
    normal[i] = sum / work_.r(i, i);
  }
}

void Agglomeration::combined_factor(double a, double b, bool singular) noexcept {
  const MatrixView<double> factor = work_.u;
  fill_zero(factor);
  const double root_a = std::sqrt(a), root_b = std::sqrt(b);
  for (Index c = 0; c < p_; ++c) factor(c, c) = root_a;
  const VectorView<double> row = work_.w.column(0);
  if (singular) {
    singular_normal(row);
    for (Index c = 0; c < p_; ++c) row[c] = root_b * row[c];
    kernels::fold_row(factor, row);
    return;
  }
  // Row c of sqrt(b) R'^-1 is column c of sqrt(b) R^-1: R e = e_c by back substitution, the
  // entries past c zero.
  for (Index c = 0; c < p_; ++c) {
    for (Index k = c + 1; k < p_; ++k) row[k] = 0.0;
    row[c] = 1.0 / work_.r(c, c);
    for (Index i = c; i-- > 0;) {
      double sum = 0.0;
      for (Index k = i + 1; k <= c; ++k) sum = sum - work_.r(i, k) * row[k];
      row[i] = sum / work_.r(i, i);
    }
    for (Index k = 0; k <= c; ++k) row[k] = root_b * row[k];
    kernels::fold_row(factor, row);
  }
}

template <class Visit>
void Agglomeration::for_each_whitened(Whitening whitening, const double* bound,
                                      Visit&& visit) noexcept {
  const Index slab = slab_;
  const Index pz = whitening == Whitening::kNormal ? 1 : p_;
  double space[kWhitenedEntries];
  const Slab higher{space, space + slab * p_, space + slab * (p_ + 1)};
  double* const rest = higher.reciprocals + slab;
  const Slab lower{rest, rest + slab * p_, rest + slab * (p_ + 1)};
  double* const sums = lower.reciprocals + slab;  // kRows rows of slab entries each
  double* const zj = sums + kRows * slab;         // kRows rows of p entries each
  double size_j[kRows], row_bounds[kRows];

  // c: the data's mean, sum_k sqrt(n_k) r_k / n.
  const VectorView<double> centre = work_.v;
  for (Index c = 0; c < p_; ++c) centre[c] = 0.0;
  for (Index k = 0; k < g_; ++k) {
    const double weight = std::sqrt(double(sizes_[k]));
    for (Index c = 0; c < p_; ++c) centre[c] = centre[c] + weight * x_(k, c);
  }
  const double observations = double(x_.rows());
  for (Index c = 0; c < p_; ++c) centre[c] = centre[c] / observations;

  // Candidate (lower slot a0 + t, higher slot j) from row r of the sums.
  auto offer = [&](Index a0, Index t, Index j, const double* sizes, Index r) {
    visit(SlotPair{a0 + t, j}, pair_weight(sizes[t], size_j[r]) * sums[r * slab + t]);
  };

  for (Index b0 = 0; b0 < g_; b0 += slab) {
    const Index b_count = std::min(slab, g_ - b0);
    whiten(b0, b_count, higher, slab, whitening);
    for (Index a0 = 0; a0 <= b0; a0 += slab) {
      const bool same = a0 == b0;
      const Slab& a = same ? higher : lower;
      if (!same) whiten(a0, slab, lower, slab, whitening);
      for (Index j0 = b0; j0 < b0 + b_count; j0 += kRows) {
        // Rows j0 .. j0 + kRows - 1 (those past the slab repeat its last group, whose
        // candidates are then not offered); common candidates a0 .. a0 + count - 1.
        const Index rows = std::min(kRows, b0 + b_count - j0);
        for (Index r = 0; r < kRows; ++r) {
          const Index t = j0 + std::min(r, rows - 1) - b0;
          for (Index c = 0; c < pz; ++c)
            for (Index l = 0; l < kWidth; ++l)
              zj[(r * pz + c) * kWidth + l] = higher.z[c * slab + t];
          size_j[r] = higher.sizes[t];
        }
        const Index count = same ? j0 - a0 : slab;
        if (count > 0) {
          const double wide_bound = *bound * (1.0 + kFilterMargin);
          for (Index r = 0; r < kRows; ++r)
            row_bounds[r] = wide_bound * (1.0 / size_j[r]) + kFilterFloor;
          const unsigned hit = (wide_registers_ ? wide_slab_sums : slab_sums)(
              a.z, slab, count, pz, zj, a.reciprocals, wide_bound, row_bounds, sums);
          for (Index r = 0; r < rows; ++r)
            if (hit & (1u << r))
              for (Index t = 0; t < count; ++t) offer(a0, t, j0 + r, a.sizes, r);
        }
        // Within one slab, the candidates j0 .. j0 + r - 1 of row r, one by one.
        if (same) {
          for (Index r = 1; r < rows; ++r) {
            for (Index t = count; t < count + r; ++t) {
              sums[r * slab + t] = pair_sum(a.z + t, slab, zj + r * pz * kWidth, pz);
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
  for_each_whitened(Whitening::kSolve, &best.value,
                    [&](SlotPair pair, double q) { best.offer(pair, q); });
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
  const double log_d = singular ? log_det(work_.r.block(0, 0, p_ - 1, p_ - 1)) : log_det_w_;
  // The combined choice by its key a t + b q (see above).
  if (log_d > 0.0)
    combined_factor(kernels::exp(-log_d), 1.0, singular);
  else
    combined_factor(1.0, kernels::exp(log_d), singular);
  OrderedBest by_combined;
  for_each_whitened(Whitening::kFactor, &by_combined.value,
                    [&](SlotPair pair, double key) { by_combined.offer(pair, key); });
  const VectorView<double> y = work_.v;
  auto take_combined = [&] {
    if (first_combined_stage_ == 0.0) first_combined_stage_ = double(stage_);
    ward_vector_of(by_combined.pair, y);
    trace_w_ = squared_length(y) + trace_w_;
    log_det_w_ = trial(y);
    copy_square(work_.w, work_.r);
    return merge(by_combined.pair);
  };
  // The least log det is at most the combined choice's, up to the roundings of two trial folds
  // and of the q that would rank them: well below the threshold, the determinant's choice is
  // not taken, whichever pair it is.
  ward_vector_of(by_combined.pair, y);
  const double combined_log_det = trial(y);
  if (!rank_determinants_ &&
      combined_log_det < log_trace_t_ - kThresholdMargin * (1.0 + std::fabs(log_trace_t_)))
    return take_combined();

  // Near or above the threshold: the determinant's choice by q, its log det from its trial fold.
  if (singular) singular_normal(work_.u.column(1));
  OrderedBest by_determinant;
  for_each_whitened(singular ? Whitening::kNormal : Whitening::kSolve, &by_determinant.value,
                    [&](SlotPair pair, double q) { by_determinant.offer(pair, q); });
  ward_vector_of(by_determinant.pair, y);
  const double determinant_trace = squared_length(y) + trace_w_;
  const double determinant_log_det = trial(y);
  if (!(log_trace_t_ <= determinant_log_det)) return take_combined();
  trace_w_ = determinant_trace;
  log_det_w_ = determinant_log_det;
  determinant_stage_ = double(stage_);
  copy_square(work_.w, work_.r);
  return merge(by_determinant.pair);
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
