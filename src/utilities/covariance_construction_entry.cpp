// Entry shims of the covariance constructions shapeo_ and unchol_.
#include "frame/entry_points.h"
#include "utilities/covariance_construction.h"

using zelvar::Index;
using zelvar::MatrixStack;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace utilities = zelvar::utilities;

// The view given to work has leading dimension p, so the caller supplies p * p contiguous doubles.
// The flag is tested in the utility, and info is written on every call.
extern "C" void shapeo_(const int* transpose, const double* shape, double* orient, const int* p,
                        const int* G, double* work, int* info) {
  const int axes_flag = *transpose;
  const Index variables = zelvar::extent(*p), components = zelvar::extent(*G);
  *info = utilities::shape_orientation_products(
      axes_flag, VectorView<const double>{shape, variables},
      MatrixStack<double>{orient, variables, components},
      MatrixView<double>{work, variables, variables, variables});
}

// Unlike shapeo_, the matrix may sit inside a taller array: with ldchol = 5 and p = 3, element
// (0,1) is read from chol[5].
extern "C" void unchol_(const int* upper, double* chol, const int* ldchol, const int* p,
                        int* info) {
  const int upper_flag = *upper;
  const Index variables = zelvar::extent(*p), leading_dimension = *ldchol;
  *info = utilities::factor_product(
      upper_flag, MatrixView<double>{chol, variables, variables, leading_dimension});
}
