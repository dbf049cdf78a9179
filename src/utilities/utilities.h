// The utilities: the computations a caller needs around the mixture fits that are neither a
// model nor an agglomeration. Each is one pass or two over its arrays, with no iteration; they
// use the kernels and BLAS/LAPACK and nothing of the engine or the models.
//
//   single_gaussian.*          the mvn entry points: maximum-likelihood fits of one Gaussian,
//                              one function per covariance structure (mvn1d_, mvnxii_,
//                              mvnxxi_, mvnxxx_)
//   covariance_construction.*  full covariance matrices from the models' parameters (shapeo_:
//                              shape and orientation; unchol_: a matrix from its factor)
//   hypervolume.*              the data matrix itself: the extents along the principal axes,
//                              whose product bounds the data's volume (zelvol_, the noise
//                              component's density), and the centring with the total sum of
//                              squares (zeltrw_)
//
// Each has its shims in unit_entry.cpp, shaped as the models' shims are.
//
// This header only gathers the layer; units include the piece they use.
#ifndef ZELVAR_UTILITIES_UTILITIES_H
#define ZELVAR_UTILITIES_UTILITIES_H

#include "utilities/covariance_construction.h"
#include "utilities/hypervolume.h"
#include "utilities/single_gaussian.h"

#endif  // ZELVAR_UTILITIES_UTILITIES_H
