// The named choice between a fast kernel and its plain reference.
#ifndef ZELVAR_KERNELS_PATH_H
#define ZELVAR_KERNELS_PATH_H

namespace zelvar::kernels {

/// Which implementation of a kernel runs. Every kernel with a Path argument documents what its
/// Plain path is and whether the two agree bit for bit (the same operations in the same order
/// per observation and per sum) or up to rounding (a different exact algorithm, as block
/// reflections instead of rotations). The library calls the Fast path; tests compare the two.
enum class Path {
  Fast,   // blocked, vectorized across observations, multi-versioned
  Plain,  // the scalar reference: one observation and one sum at a time, in the stated order
};

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_PATH_H
