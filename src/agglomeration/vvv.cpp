#include "agglomeration/vvv.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "agglomeration/vectors.h"
#include "frame/constants.h"
#include "frame/host.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/tuning.h"

namespace zelvar::agglomeration::vvv {

Constants constants(double alpha, double beta) noexcept {
  const double floored = floored_alpha(alpha);
  return {beta, floored, kernels::log(floored * beta)};
}

double log_det_scaled(MatrixView<const double> factor, double scale) noexcept {
  return log_det_scaled(factor.diagonal(), scale);
}

double log_det_scaled(VectorView<const double> diagonal, double scale) noexcept {
  double sum = 0.0;
  for (Index i = 0; i < diagonal.size(); ++i) {
    const double entry = std::abs(scale * diagonal[i]);
    // `<=`, not `!(> 0)`: only an exact zero stops the scan, a NaN goes into the sum.
    if (entry <= 0.0) return -kNearBig;
    sum += kernels::log(entry);
  }
  return 2.0 * sum;
}

double group_term(Index size, MatrixView<const double> factor, double scale, double trace,
                  double alpha, double beta) noexcept {
  return group_term(size, factor.diagonal(), scale, trace, alpha, beta);
}

double group_term(Index size, VectorView<const double> diagonal, double scale, double trace,
                  double alpha, double beta) noexcept {
  const double l = double(size);
  if (size <= diagonal.size()) return l * kernels::log(beta * (alpha + trace) / l);
  if (trace == 0.0) return l * kernels::log(beta * alpha / l);
  const double e = log_det_scaled(diagonal, scale);
  if (e == -kNearBig) return l * kernels::log(beta * (alpha + trace) / l);
  if (e <= 0.0) return l * kernels::log(kernels::exp(e) + beta * (alpha + trace) / l);
  // The same value as the line above without forming exp(e), which overflows for large e.
  return l * (e + kernels::log(1.0 + kernels::exp(-e) * beta * (alpha + trace) / l));
}

void splice_chains(VectorView<int> links, Index lower, Index lower_size, Index vacated,
                   Index variables) noexcept {
  const Index observations = links.size();
  const Label vacated_row = to_label(vacated);
  if (links[lower] == 1) {
    links[lower] = vacated_row;
    return;
  }
  const Index rows = lower_size - 1 < variables ? lower_size - 1 : variables;
  Index member = to_slot(links[lower]);
  for (Index t = 1; t < rows; ++t) {
    const Label next = links[member];
    if (next < 1 || next > observations) break;  // broken: the report below shows it
    member = to_slot(next);
  }
  const int link = links[member];
  if (link < observations) {
    const std::array<int, 1> values = {link};
    host::report_integers("l .lt. n", values);
  }
  links[member] = vacated_row;
}

Criterion::Criterion(MatrixView<double> x, VectorView<int> links, Constants constants, Work work,
                     kernels::Path path) noexcept
    : data_(x.block(0, 0, x.rows(), x.cols() > 0 ? x.cols() - 1 : 0)),
      extra_(x.cols() > 0 ? x.column(x.cols() - 1) : VectorView<double>{}),
      links_(links),
      constants_(constants),
      work_(work),
      observations_(x.rows()),
      variables_(x.cols() > 0 ? x.cols() - 1 : 0),
      path_(path) {}

bool Criterion::accepts(MatrixView<const double>) const noexcept {
  return variables_ >= 2 && observations_ <= std::numeric_limits<int>::max() / 2;
}

Criterion::Group Criterion::group(Index slot) const noexcept {
  Group g;
  g.term = constants_.single_term;
  const Label start = links_[slot];
  if (start == 1) return g;
  g.first_member = to_slot(start);
  g.trace = extra_[slot];
  g.term = extra_[g.first_member];
  Index member = g.first_member;
  for (Index t = 1;; ++t) {
    const Label link = links_[member];
    if (link > observations_ || t >= variables_ || link < 1) {
      g.size = Index(link) - observations_;
      return g;
    }
    member = to_slot(link);
  }
}

void Criterion::copy_rows(MatrixView<const double> from, Index rows,
                          MatrixView<double> to) const noexcept {
  for (Index t = 0; t < rows; ++t)
    for (Index c = t; c < variables_; ++c) to(t, c) = from(t, c);
}

void Criterion::load_factor(const Group& g, MatrixView<double> target) const noexcept {
  fill_zero(target);
  Index member = g.first_member;
  const Index rows = factor_rows(g.size);
  for (Index t = 0; t < rows; ++t) {
    for (Index c = t; c < variables_; ++c) target(t, c) = data_(member, c);
    if (t + 1 < rows) member = to_slot(links_[member]);
  }
}

Criterion::Union Criterion::evaluate(Index a, const Group& ga, MatrixView<const double> a_factor,
                                     Index b, const Group& gb, MatrixView<double> target) noexcept {
  const Index p = variables_, size = ga.size + gb.size;
  fill_zero(target);
  copy_rows(a_factor, factor_rows(ga.size), target);
  // B's rows go into the trailing blocks that start at their diagonal (row t of a triangular
  // factor is zero before column t), counted as row n_A of the block: the first free row while
  // the block has one, else rotated into it.
  Index member = gb.first_member;
  const Index rows_b = factor_rows(gb.size);
  for (Index t = 0; t < rows_b; ++t) {
    const VectorView<double> row = work_.v.segment(0, p - t);
    for (Index c = t; c < p; ++c) row[c - t] = data_(member, c);
    kernels::add_row(ga.size, row, target.block(t, t, p - t, p - t));
    if (t + 1 < rows_b) member = to_slot(links_[member]);
  }
  Union result = ward_part(a, ga, b, gb, work_.v);
  // Only now: the fold may destroy v.
  kernels::add_row(size - 1, work_.v, target);
  result.term = group_term(size, target, std::sqrt(1.0 / double(size)), result.trace,
                           constants_.alpha, constants_.beta);
  result.cost = result.term - (ga.term + gb.term);
  return result;
}

Criterion::Union Criterion::ward_part(Index a, const Group& ga, Index b, const Group& gb,
                                      VectorView<double> v) const noexcept {
  Union result;
  result.pair = a < b ? SlotPair{a, b} : SlotPair{b, a};
  result.size_lower = a < b ? ga.size : gb.size;
  result.size_higher = a < b ? gb.size : ga.size;
  const double total = double(ga.size + gb.size);
  ward_vector(data_, result.pair, std::sqrt(double(result.size_higher) / total),
              std::sqrt(double(result.size_lower) / total), v);
  result.trace = squared_length(v) + ga.trace + gb.trace;
  result.valid = true;
  return result;
}

Criterion::Union Criterion::evaluate_singles(Index lower, Index higher) noexcept {
  const double half = std::sqrt(1.0 / 2.0);
  for (Index c = 0; c < variables_; ++c) work_.v[c] = half * (data_(lower, c) - data_(higher, c));
  Union result;
  result.pair = {lower, higher};
  result.trace = squared_length(work_.v);
  // What group_term gives for two observations (2 <= p): 2 log(beta (alpha + t) / 2).
  result.term = 2.0 * kernels::log((constants_.alpha + result.trace) * constants_.beta * 0.5);
  result.cost = result.term - (constants_.single_term + constants_.single_term);
  result.valid = true;
  return result;
}

void Criterion::evaluate_singles_block(Index first, Index higher) noexcept {
  // evaluate_singles for the lower slots first .. first + count - 1, contiguous rows of x: the
  // same operations lane by lane.
  const Index count = higher - first < kSinglesBlock ? higher - first : kSinglesBlock;
  const double half = std::sqrt(1.0 / 2.0);
  double traces[kSinglesBlock] = {};
  for (Index c = 0; c < variables_; ++c) {
    const double other = data_(higher, c);
    const double* const column = &data_(first, c);
    for (Index l = 0; l < count; ++l) {
      const double value = half * (column[l] - other);
      traces[l] = traces[l] + value * value;
    }
  }
  for (Index l = 0; l < count; ++l) {
    const double term = 2.0 * kernels::log((constants_.alpha + traces[l]) * constants_.beta * 0.5);
    singles_costs_[l] = term - (constants_.single_term + constants_.single_term);
  }
  singles_first_ = first;
  singles_higher_ = higher;
}

void Criterion::set_up(MatrixView<double>, VectorView<int>, Index groups) noexcept {
  const Index n = observations_, p = variables_;
  // Chains: members linked from their head in increasing row order, the last to itself.
  for (Index k = n - 1; k >= groups; --k) {
    const Index head = to_slot(links_[k]);
    if (links_[head] == to_label(head)) {
      links_[head] = to_label(k);
      links_[k] = to_label(k);
    } else {
      links_[k] = links_[head];
      links_[head] = to_label(k);
    }
  }
  const MatrixView<double> r = work_.r;
  const VectorView<double> v = work_.v;
  for (Index l = 0; l < groups; ++l) {
    if (links_[l] == to_label(l)) {
      links_[l] = 1;
      continue;
    }
    // Every member's deviation from the mean of the members before it, scaled by
    // sqrt(m / (m + 1)), is one row of the factor of W_l (the scatter grows by exactly its
    // square), and r_l is updated as the Ward set-up does.
    fill_zero(r);
    double trace = 0.0;
    Index size = 1;
    const Index first = to_slot(links_[l]);
    for (Index member = first;;) {
      const double keep = std::sqrt(double(size) / double(size + 1));
      const double add = std::sqrt(1.0 / double(size + 1));
      for (Index c = 0; c < p; ++c) {
        double value = keep * data_(member, c);
        value = value + (-add) * data_(l, c);
        v[c] = value;
      }
      trace = trace + squared_length(v);
      for (Index c = 0; c < p; ++c) {
        double sum = keep * data_(l, c);
        sum = sum + add * data_(member, c);
        data_(l, c) = sum;
      }
      kernels::add_row(size, v, r);
      ++size;
      const Label link = links_[member];
      if (link == to_label(member)) break;
      member = to_slot(link);
    }
    // Factor rows into the first min(n_l - 1, p) members, the terminator n + n_l after the
    // last of them; members beyond hold no row and are marked with their slot.
    const Index rows = factor_rows(size);
    Index member = first;
    for (Index t = 0;; ++t) {
      const Label link = links_[member];
      const bool last = link == to_label(member);
      if (t < rows) {
        for (Index c = t; c < p; ++c) data_(member, c) = r(t, c);
        if (t + 1 == rows) links_[member] = int(n + size);
      } else {
        links_[member] = -to_label(l);
      }
      if (last) break;
      member = to_slot(link);
    }
    extra_[l] = trace;
    extra_[first] = group_term(size, r, std::sqrt(1.0 / double(size)), trace, constants_.alpha,
                               constants_.beta);
  }
}

Candidate Criterion::fill(PackedTriangle triangle) noexcept {
  loaded_ = -1;
  singles_higher_ = -1;
  selected_ = Union{};
  return fill_triangle(
      triangle, kNearBig,
      [&](Index lower, Index higher) {
        if (higher != loaded_) {
          loaded_ = higher;
          loaded_group_ = group(higher);
          if (loaded_group_.first_member >= 0) load_factor(loaded_group_, work_.w);
        }
        const Group lower_group = group(lower);
        last_was_singles_ = loaded_group_.first_member < 0 && lower_group.first_member < 0;
        if (last_was_singles_ && path_ == kernels::Path::Fast) {
          // Its union is formed again if it is selected.
          if (higher != singles_higher_ || lower < singles_first_ ||
              lower >= singles_first_ + kSinglesBlock)
            evaluate_singles_block(lower, higher);
          return singles_costs_[lower - singles_first_];
        }
        last_ = last_was_singles_
                    ? evaluate_singles(lower, higher)
                    : evaluate(higher, loaded_group_, work_.w, lower, lower_group, work_.u);
        return last_.cost;
      },
      [&](Index lower, Index higher) {
        if (last_was_singles_ && path_ == kernels::Path::Fast)
          last_ = evaluate_singles(lower, higher);
        selected_ = last_;
        if (last_was_singles_) {
          for (Index c = 0; c < variables_; ++c) work_.r(0, c) = work_.v[c];
        } else {
          copy_rows(work_.u, factor_rows(last_.size_lower + last_.size_higher), work_.r);
        }
      });
}

void Criterion::fresh_union(SlotPair pair) noexcept {
  const Group higher = group(pair.higher), lower = group(pair.lower);
  if (higher.first_member < 0 && lower.first_member < 0) {
    selected_ = evaluate_singles(pair.lower, pair.higher);
    fill_zero(work_.r);
    for (Index c = 0; c < variables_; ++c) work_.r(0, c) = work_.v[c];
    return;
  }
  if (higher.first_member >= 0) load_factor(higher, work_.w);
  selected_ = evaluate(pair.higher, higher, work_.w, pair.lower, lower, work_.r);
}

void Criterion::merge_slots(Candidate merge, Index last) noexcept {
  // The union kept with the selection is the selected pair's, except when every candidate was
  // NaN or above NEAR_BIG and the frame fell back to the pair (0, 1).
  if (!(selected_.valid && selected_.pair.lower == merge.pair.lower &&
        selected_.pair.higher == merge.pair.higher))
    fresh_union(merge.pair);
  const Index p = variables_, i = merge.pair.lower, j = merge.pair.higher;
  const Index size = selected_.size_lower + selected_.size_higher;
  const double total = double(size);
  const double coefficient_i = std::sqrt(double(selected_.size_lower) / total);
  const double coefficient_j = std::sqrt(double(selected_.size_higher) / total);
  union_row(data_, merge.pair, coefficient_i, coefficient_j, work_.v);
  if (j != last) {
    for (Index c = 0; c < p; ++c) data_(j, c) = data_(last, c);
    if (links_[last] != 1) extra_[j] = extra_[last];
    std::swap(links_[j], links_[last]);
  }
  // The union's members: those of i, then row `last` (the head row the merge frees), then
  // those of j, whose chain start ic(last) now holds.
  splice_chains(links_, i, selected_.size_lower, last, p);
  const Index rows = factor_rows(size);
  Index member = to_slot(links_[i]);
  for (Index t = 0; t < rows; ++t) {
    for (Index c = t; c < p; ++c) data_(member, c) = work_.r(t, c);
    if (t + 1 < rows) {
      member = to_slot(links_[member]);
    } else {
      links_[member] = int(observations_ + size);
    }
  }
  extra_[i] = selected_.trace;
  extra_[to_slot(links_[i])] = selected_.term;
  for (Index c = 0; c < p; ++c) data_(i, c) = work_.v[c];

  merged_slot_ = i;
  merged_ = Group{size, to_slot(links_[i]), selected_.trace, selected_.term};
  best_recomputed_ = Union{};
  best_recomputed_.cost = kNearBig;
  merged_end_ = last;
  block_count_ = 0;
  block_next_ = 0;
}

double Criterion::merged_cost(Index k, double, double) noexcept {
  if (path_ == kernels::Path::Plain) {
    const Union candidate = evaluate(merged_slot_, merged_, work_.r, k, group(k), work_.u);
    if (candidate.cost <= best_recomputed_.cost) {
      best_recomputed_ = candidate;
      copy_rows(work_.u, factor_rows(candidate.size_lower + candidate.size_higher), work_.w);
    }
    return candidate.cost;
  }
  if (block_next_ >= block_count_ || block_slots_[block_next_] != k) evaluate_block(k);
  const Union& candidate = block_[block_next_++];
  if (candidate.cost <= best_recomputed_.cost) best_recomputed_ = candidate;
  return candidate.cost;
}

void Criterion::evaluate_block(Index first) noexcept {
  const Index p = variables_, i = merged_slot_;
  block_count_ = 0;
  block_next_ = 0;
  for (Index k = first; k < merged_end_ && block_count_ < kBlockSlots; ++k)
    if (k != i) block_slots_[block_count_++] = k;

  constexpr Index kLanes = kernels::kFoldLanes;
  constexpr Index kMaxUnion = kernels::kMaxUnionLaneVariables;
  // Lane rows and diagonals of p <= kMaxFoldVariables variables: written only by the folded
  // singles (singles_in_lanes) and by the groups' lanes (p <= kMaxUnionLaneVariables).
  double rows[kernels::kMaxFoldVariables * kLanes], diagonals[kernels::kMaxFoldVariables * kLanes];
  Index positions[kLanes];
  const Index rows_merged = factor_rows(merged_.size);

  // Single observations: every union has n_i + 1 members, the Ward coefficients depend only on
  // whether k is below i. Lanes of them, with the ward_part and group_term arithmetic.
  const Index single_size = merged_.size + 1;
  const double single_total = double(single_size);
  const double of_merged = std::sqrt(double(merged_.size) / single_total),
               of_single = std::sqrt(double(1) / single_total);
  const double single_scale = std::sqrt(1.0 / single_total);
  const double single_terms = merged_.term + constants_.single_term;
  const bool singles_trace_only = single_size <= p;
  const bool singles_in_lanes = !singles_trace_only && p <= kernels::kMaxFoldVariables;
  const auto singles = [&](Index count) {
    // ward_vector's c_lower x(lower, t) + (-c_higher) x(higher, t): the two products, then
    // their sum in that order (k the lower slot or the higher one).
    double own_coefficient[kLanes], merged_coefficient[kLanes], traces[kLanes] = {};
    Index own[kLanes];
    bool below[kLanes];
    for (Index l = 0; l < kLanes; ++l) {
      // Unused lanes repeat the first one, so that every lane holds numbers of this problem.
      own[l] = block_slots_[positions[l < count ? l : 0]];
      below[l] = own[l] < i;
      own_coefficient[l] = below[l] ? of_merged : -of_merged;
      merged_coefficient[l] = below[l] ? -of_single : of_single;
    }
    // The Ward vectors' entries go into `rows` only for the fold: a union of at most p members
    // needs its trace alone, and p may then exceed the kMaxFoldVariables rows of the buffer.
    const auto ward_vectors = [&](auto keep_rows) {
      for (Index t = 0; t < p; ++t) {
        const double merged_value = data_(i, t);
        for (Index l = 0; l < kLanes; ++l) {
          const double of_own = own_coefficient[l] * data_(own[l], t),
                       of_i = merged_coefficient[l] * merged_value;
          const double value = below[l] ? of_own + of_i : of_i + of_own;
          if constexpr (decltype(keep_rows)::value) rows[t * kLanes + l] = value;
          traces[l] = traces[l] + value * value;
        }
      }
    };
    if (singles_trace_only) {
      ward_vectors(std::false_type{});
    } else {
      ward_vectors(std::true_type{});
      kernels::fold_diagonals(work_.r, rows_merged, rows, diagonals);
    }
    for (Index l = 0; l < count; ++l) {
      const Index k = block_slots_[positions[l]];
      Union& u = block_[positions[l]];
      u.pair = k < i ? SlotPair{k, i} : SlotPair{i, k};
      u.size_lower = k < i ? 1 : merged_.size;
      u.size_higher = k < i ? merged_.size : 1;
      u.trace = traces[l] + merged_.trace + 0.0;
      u.valid = true;
      const VectorView<const double> diagonal =
          singles_trace_only ? VectorView<const double>(work_.u.diagonal())
                             : VectorView<const double>{diagonals + l, p, kLanes};
      u.term = group_term(single_size, diagonal, single_scale, u.trace, constants_.alpha,
                          constants_.beta);
      u.cost = u.term - single_terms;
    }
  };

  // Groups of several observations in unions of more than p: lanes of union_diagonals, in
  // order of their number of factor rows, so that the lanes of one call have about as many.
  struct Pending {
    Index position, slot;
    Group group;
  };
  Pending pending[kBlockSlots];
  Index pending_count = 0;
  Index members[kMaxUnion * kLanes], counts[kLanes], ward_rows[kLanes];
  double factors[kMaxUnion * kMaxUnion * kLanes];
  const auto groups = [&](const Pending* lanes, Index count) {
    for (Index l = 0; l < kLanes; ++l) {
      // Unused lanes repeat the first one, so that every lane holds numbers of this problem.
      const Pending& lane = lanes[l < count ? l : 0];
      const Group& gk = lane.group;
      const Union ward =
          ward_part(i, merged_, lane.slot, gk, VectorView<double>{rows + l, p, kLanes});
      if (l < count) block_[lane.position] = ward;
      counts[l] = factor_rows(gk.size);
      ward_rows[l] = gk.size + merged_.size - 1;
      Index member = gk.first_member;
      for (Index t = 0; t < counts[l]; ++t) {
        members[t * kLanes + l] = member;
        if (t + 1 < counts[l]) member = to_slot(links_[member]);
      }
    }
    kernels::union_diagonals(work_.r, rows_merged, merged_.size, data_, members, counts, rows,
                             ward_rows, factors, diagonals);
    for (Index l = 0; l < count; ++l) {
      Union& u = block_[lanes[l].position];
      const Index size = u.size_lower + u.size_higher;
      u.term =
          group_term(size, VectorView<const double>{diagonals + l, p, kLanes},
                     std::sqrt(1.0 / double(size)), u.trace, constants_.alpha, constants_.beta);
      u.cost = u.term - (merged_.term + lanes[l].group.term);
    }
  };

  const bool singles_apart = singles_trace_only || singles_in_lanes;
  Index used = 0;
  for (Index position = 0; position < block_count_; ++position) {
    const Index k = block_slots_[position];
    if (singles_apart && links_[k] == 1) {
      positions[used++] = position;
      if (used == kLanes) {
        singles(used);
        used = 0;
      }
      continue;
    }
    const Group gk = group(k);
    Union& candidate = block_[position];
    const Index union_size = merged_.size + gk.size;
    if (union_size <= p) {
      // The term of a union of at most p observations depends on its trace alone.
      candidate = ward_part(i, merged_, k, gk, work_.v);
      candidate.term =
          group_term(union_size, work_.u.diagonal(), std::sqrt(1.0 / double(union_size)),
                     candidate.trace, constants_.alpha, constants_.beta);
      candidate.cost = candidate.term - (merged_.term + gk.term);
    } else if (gk.first_member >= 0 && p <= kMaxUnion) {
      // Insertion by number of factor rows, stable.
      const Index rows_k = factor_rows(gk.size);
      Index at = pending_count++;
      for (; at > 0 && factor_rows(pending[at - 1].group.size) > rows_k; --at)
        pending[at] = pending[at - 1];
      pending[at] = Pending{position, k, gk};
    } else {
      candidate = evaluate(i, merged_, work_.r, k, gk, work_.u);
    }
  }
  if (used > 0) singles(used);
  for (Index first_lane = 0; first_lane < pending_count; first_lane += kLanes)
    groups(pending + first_lane,
           pending_count - first_lane < kLanes ? pending_count - first_lane : kLanes);
}

void Criterion::prepare_next(Candidate next) noexcept {
  if (best_recomputed_.valid && best_recomputed_.pair.lower == next.pair.lower &&
      best_recomputed_.pair.higher == next.pair.higher) {
    if (path_ == kernels::Path::Plain) {
      selected_ = best_recomputed_;
      fill_zero(work_.r);
      copy_rows(work_.w, factor_rows(selected_.size_lower + selected_.size_higher), work_.r);
      return;
    }
    // The union's factor, formed as the one-union evaluation forms it (the same numbers as the
    // block's), from the merged factor still in r.
    const Index k = next.pair.lower == merged_slot_ ? next.pair.higher : next.pair.lower;
    selected_ = evaluate(merged_slot_, merged_, work_.r, k, group(k), work_.u);
    fill_zero(work_.r);
    copy_rows(work_.u, factor_rows(selected_.size_lower + selected_.size_higher), work_.r);
    return;
  }
  fresh_union(next.pair);
}

std::optional<Constants> agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups,
                                     Index merges, double alpha, double beta, Criterion::Work work,
                                     VectorView<double> d, Selection method, kernels::Path path,
                                     Checkpoint* checkpoint) noexcept {
  if (x.cols() < 1) return std::nullopt;
  const Constants c = constants(alpha, beta);
  Criterion criterion(x, labels, c, work, path);
  const MatrixView<double> data = x.block(0, 0, x.rows(), x.cols() - 1);
  if (!agglomeration::agglomerate(criterion, data, labels, groups, merges, d,
                                  PairLayout::TwoColumns, method, checkpoint))
    return std::nullopt;
  return c;
}

}  // namespace zelvar::agglomeration::vvv
