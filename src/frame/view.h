// Non-owning strided views over caller arrays.
//
// The only place where an element's address is computed from indices. Every index here is
// 0-based; the 1-based positions the host speaks of become 0-based once, in the entry shims.
// Views are cheap value types (a pointer and a few extents): pass them by value. Bounds are
// asserted in debug builds and cost nothing in release builds.
#ifndef ZELVAR_FRAME_VIEW_H
#define ZELVAR_FRAME_VIEW_H

#include <cassert>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace zelvar {

/// Signed 64-bit index: n * p and p * p * G cannot overflow it for any 32-bit extents.
using Index = std::ptrdiff_t;

/// A caller count as an extent: counts of 0 or less make every loop empty.
constexpr Index extent(int count) { return count > 0 ? Index{count} : Index{0}; }

/// A 1-based label as the host writes it into integer arrays (group labels, merge pairs).
using Label = int;
/// Slot (0-based) of a 1-based label, and back. The only conversions between the two bases.
constexpr Index to_slot(Label label) { return Index{label} - 1; }
constexpr Label to_label(Index slot) { return static_cast<Label>(slot + 1); }

/// U is the mutable element type whose const form is T: the one conversion views allow.
template <class U, class T>
concept ConstOf = std::is_same_v<const U, T> && !std::is_same_v<U, T>;

/// size() elements, stride() apart. A stride of 0 repeats one value; strides are never negative.
template <class T>
class VectorView {
 public:
  constexpr VectorView() = default;
  constexpr VectorView(T* first, Index size, Index stride = 1)
      : data_(first), size_(size), stride_(stride) {}
  /// A view of const elements from one of mutable elements.
  template <ConstOf<T> U>
  constexpr VectorView(VectorView<U> other)  // NOLINT(google-explicit-constructor)
      : data_(other.data()), size_(other.size()), stride_(other.stride()) {}

  T& operator[](Index i) const {
    assert(0 <= i && i < size_);
    return data_[i * stride_];
  }
  constexpr Index size() const { return size_; }
  constexpr Index stride() const { return stride_; }
  constexpr T* data() const { return data_; }
  /// Elements first .. first + count - 1 of this view.
  VectorView segment(Index first, Index count) const {
    assert(0 <= first && 0 <= count && first + count <= size_);
    return {data_ + first * stride_, count, stride_};
  }

 private:
  T* data_ = nullptr;
  Index size_ = 0;
  Index stride_ = 1;
};

/// Column-major: element (i, j) lies at i + j * leading_dimension() from data().
template <class T>
class MatrixView {
 public:
  constexpr MatrixView() = default;
  constexpr MatrixView(T* first, Index rows, Index cols, Index leading_dimension)
      : data_(first), rows_(rows), cols_(cols), leading_dimension_(leading_dimension) {
    assert(rows >= 0 && cols >= 0 && leading_dimension >= (rows > 0 ? rows : 0));
  }
  template <ConstOf<T> U>
  constexpr MatrixView(MatrixView<U> other)  // NOLINT(google-explicit-constructor)
      : data_(other.data()),
        rows_(other.rows()),
        cols_(other.cols()),
        leading_dimension_(other.leading_dimension()) {}

  T& operator()(Index i, Index j) const {
    assert(0 <= i && i < rows_ && 0 <= j && j < cols_);
    return data_[i + j * leading_dimension_];
  }
  VectorView<T> column(Index j) const {
    assert(0 <= j && j < cols_);
    return {data_ + j * leading_dimension_, rows_, 1};
  }
  VectorView<T> row(Index i) const {
    assert(0 <= i && i < rows_);
    return {data_ + i, cols_, leading_dimension_};
  }
  /// The diagonal of a square view: stride leading_dimension() + 1.
  VectorView<T> diagonal() const {
    return {data_, rows_ < cols_ ? rows_ : cols_, leading_dimension_ + 1};
  }
  /// Row i from column first onward: (i, first), (i, first + 1), ... (i, cols() - 1).
  VectorView<T> row_from(Index i, Index first) const {
    assert(0 <= i && i < rows_ && 0 <= first && first <= cols_);
    return {data_ + i + first * leading_dimension_, cols_ - first, leading_dimension_};
  }
  /// The block of rows [row, row + rows) and columns [col, col + cols).
  MatrixView block(Index row, Index col, Index rows, Index cols) const {
    assert(0 <= row && 0 <= col && row + rows <= rows_ && col + cols <= cols_);
    return {data_ + row + col * leading_dimension_, rows, cols, leading_dimension_};
  }
  constexpr Index rows() const { return rows_; }
  constexpr Index cols() const { return cols_; }
  constexpr Index leading_dimension() const { return leading_dimension_; }
  constexpr T* data() const { return data_; }

 private:
  T* data_ = nullptr;
  Index rows_ = 0;
  Index cols_ = 0;
  Index leading_dimension_ = 0;
};

/// count() consecutive order by order matrices (a p by p by G array): component(k) is slice k.
template <class T>
class MatrixStack {
 public:
  constexpr MatrixStack() = default;
  constexpr MatrixStack(T* first, Index order, Index count)
      : data_(first), order_(order), count_(count) {}
  template <ConstOf<T> U>
  constexpr MatrixStack(MatrixStack<U> other)  // NOLINT(google-explicit-constructor)
      : data_(other.data()), order_(other.order()), count_(other.count()) {}

  MatrixView<T> component(Index k) const {
    assert(0 <= k && k < count_);
    return {data_ + k * order_ * order_, order_, order_, order_};
  }
  constexpr Index order() const { return order_; }
  constexpr Index count() const { return count_; }
  constexpr T* data() const { return data_; }

 private:
  T* data_ = nullptr;
  Index order_ = 0;
  Index count_ = 0;
};

/// Whether every element of a view is finite (no NaN, no infinity).
template <class T>
bool all_finite(VectorView<T> v) {
  for (Index i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}
template <class T>
bool all_finite(MatrixView<T> m) {
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i < m.rows(); ++i)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}
/// The same for the upper triangle only, diagonal included (a triangular factor's entries).
template <class T>
bool upper_triangle_finite(MatrixView<T> m) {
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i <= j && i < m.rows(); ++i)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}
template <class T>
bool all_finite(MatrixStack<T> s) {
  for (Index k = 0; k < s.count(); ++k)
    if (!all_finite(s.component(k))) return false;
  return true;
}
template <class T>
bool upper_triangle_finite(MatrixStack<T> s) {
  for (Index k = 0; k < s.count(); ++k)
    if (!upper_triangle_finite(s.component(k))) return false;
  return true;
}

}  // namespace zelvar

#endif  // ZELVAR_FRAME_VIEW_H
