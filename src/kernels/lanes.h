// Fixed-width groups of doubles for kernels that vectorize across observations.
//
// What lives here: the Lanes type (kLaneCount doubles operated on element by element, mapped by
// the compiler onto whatever vector registers the target has), loads and stores from
// contiguous memory, a lane select and a lane square root. The lane exp is kernels/lane_exp.h.
// Kernels that use Lanes keep, lane by lane, the operation order of their scalar reference, so
// the vector width never changes a result: arithmetic is IEEE (no contraction into fused
// multiply-adds, no reassociation) and every lane is computed independently.
// Kernels that use Lanes mark themselves ZELVAR_VECTOR_CLONES (kernels/multiversion.h).
#ifndef ZELVAR_KERNELS_LANES_H
#define ZELVAR_KERNELS_LANES_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/view.h"
#include "kernels/multiversion.h"

// The helpers below take and return vectors by value; they are always inlined, so no call ever
// crosses between clones built for different vector widths (whose calling conventions for such
// values differ, which is what -Wpsabi warns about). Files that include this header use Lanes
// only inside their own kernels, so the warning is off for them.
#define ZELVAR_LANE_INLINE inline __attribute__((always_inline))
// The same for a lambda inside a cloned kernel: its call operator is a function of its own,
// built for the baseline target unless it is inlined.
#define ZELVAR_LANE_INLINE_LAMBDA __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelvar::kernels::lanes {

/// Doubles per group of Lanes. Eight fill one AVX-512 register, two AVX2 or four SSE2 ones.
constexpr Index kLaneCount = 8;

using Lanes = double __attribute__((vector_size(kLaneCount * sizeof(double))));
/// Result of a lane comparison: all bits set where true, 0 where false.
using Mask = std::int64_t __attribute__((vector_size(kLaneCount * sizeof(double))));

ZELVAR_LANE_INLINE Lanes load(const double* first) {
  Lanes v;
  std::memcpy(&v, first, sizeof v);
  return v;
}
ZELVAR_LANE_INLINE void store(double* first, const Lanes& v) { std::memcpy(first, &v, sizeof v); }
ZELVAR_LANE_INLINE Lanes broadcast(double value) { return Lanes{} + value; }
/// Asks for the cache line of `address` ahead of a read. Only a hint: no result depends on it,
/// and compilers without the builtin skip it; an address past the end of an array reads nothing.
ZELVAR_LANE_INLINE void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  static_cast<void>(address);
#endif
}
/// Lane by lane: where `mask` is true, the lane of a; elsewhere that of b.
ZELVAR_LANE_INLINE Lanes select(const Mask& mask, const Lanes& a, const Lanes& b) {
  return mask ? a : b;
}

/// Square root lane by lane (IEEE, correctly rounded, as std::sqrt), two lanes per SSE2
/// instruction where the target has it.
ZELVAR_LANE_INLINE Lanes sqrt(const Lanes& v) {
  Lanes r;
#if defined(__SSE2__)
  double values[kLaneCount], roots[kLaneCount];
  std::memcpy(values, &v, sizeof values);
  for (Index l = 0; l < kLaneCount; l += 2)
    _mm_storeu_pd(roots + l, _mm_sqrt_pd(_mm_loadu_pd(values + l)));
  std::memcpy(&r, roots, sizeof r);
#else
  for (Index l = 0; l < kLaneCount; ++l) r[l] = std::sqrt(v[l]);
#endif
  return r;
}

/// Four doubles, one AVX2 register (two SSE2 registers, half an AVX-512 one): the group of the
/// kernels that keep arrays of groups in a loop. GCC 12 keeps arrays of eight-wide Lanes in its
/// x86-64-v3 code on the stack, moving their 128-bit halves through general registers, and runs
/// such kernels several times slower than with Quads; results are the same either way.
constexpr Index kQuadWidth = 4;
using Quad = double __attribute__((vector_size(kQuadWidth * sizeof(double))));
using QuadMask = std::int64_t __attribute__((vector_size(kQuadWidth * sizeof(double))));

ZELVAR_LANE_INLINE Quad load_quad(const double* first) {
  Quad v;
  std::memcpy(&v, first, sizeof v);
  return v;
}
ZELVAR_LANE_INLINE void store_quad(double* first, const Quad& v) {
  std::memcpy(first, &v, sizeof v);
}
ZELVAR_LANE_INLINE Quad select(const QuadMask& mask, const Quad& a, const Quad& b) {
  return mask ? a : b;
}

/// Doubles per vector V, a Quad or a group of Lanes, and loads and stores of either: kernels
/// written once for both keep the same operations on every element whichever they run on.
template <class V>
constexpr Index kWidth = Index(sizeof(V) / sizeof(double));
template <class V>
ZELVAR_LANE_INLINE V load_vector(const double* first) {
  V v;
  std::memcpy(&v, first, sizeof v);
  return v;
}
template <class V>
ZELVAR_LANE_INLINE void store_vector(double* first, const V& v) {
  std::memcpy(first, &v, sizeof v);
}

/// The integer type holding a value's bits: one 64-bit integer for a double, or one per lane.
template <class Value>
using Bits = std::conditional_t<std::is_same_v<Value, double>, std::int64_t,
                                std::conditional_t<std::is_same_v<Value, Quad>, QuadMask, Mask>>;

template <class Value>
ZELVAR_LANE_INLINE Bits<Value> bits_of(const Value& v) {
  Bits<Value> bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
template <class Value>
ZELVAR_LANE_INLINE Value value_of(const Bits<Value>& bits) {
  Value v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace zelvar::kernels::lanes

#endif  // ZELVAR_KERNELS_LANES_H
