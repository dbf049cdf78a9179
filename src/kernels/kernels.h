// The kernel layer: the numerical loops every model and agglomeration shares, and the one place
// where the library vectorizes. Nothing here knows a model, a fit or an entry point's arguments;
// a kernel takes views (frame/view.h) and sizes, and allocates nothing.
//
// Map, from the ground up:
//
//   lanes.h, lane_exp.h,    the Lanes type (eight doubles operated on lane by lane), loads,
//   lane_log.h              stores, select, a lane sqrt, exp on [-708, 0] and log, for lanes
//                           and for one double with the same bits
//   elementary.h            log and exp over every double in plain IEEE arithmetic: every log
//                           and exp that reaches a result, the same on every processor
//   multiversion.h          ZELVAR_VECTOR_CLONES: per-instruction-set versions of a kernel,
//                           bound at load time, all with the same results; has_wide_registers
//                           picks between a kernel's quad and eight-wide register blockings
//   path.h                  Path::Fast (blocked, lanes) or Path::Plain (the scalar reference);
//                           the library runs Fast, tests compare the two
//   tuning.h                group, chunk and batch sizes and the largest p of each blocked path
//   factor.h                drnge_, d2norm_ and the Givens row update zelrup_ (R'R += w w'),
//                           and its lane forms for the VVV agglomeration
//   observation_sums.h      per-component sums over observations (totals, means, weighted
//                           squares), one running sum per entry in order of i
//   density_group.h         spherical and diagonal log densities, sixteen observations a group
//   scatter_factor.h        a component's weighted mean and scatter factor R (R'R = W) by
//                           blocks of reflections or by rotations, never forming W
//   triangular_density.h    log N(x; mu, U'U) by one triangular solve (EEE, VVV)
//   rotated_density.h       the rotated distances of EEV and VEV
//   volume_shape.h          the volume/shape alternations on a p by G table (varying volumes,
//                           one shared shape), and the geometric mean they normalize by
//   last_minimum.h          the last minimum of a run of costs (the agglomerations' selection)
//
// The invariant every kernel keeps: lane by lane and sum by sum, the operation order of its
// plain reference, in IEEE arithmetic without contraction or reassociation, so that vector
// width, instruction set and block sizes never change a bit. Where a blocked path is a different
// exact algorithm (reflections instead of rotations above p = 64, pairwise sums of the
// reflections' projections from p = 9, products with reciprocals above p = 64 in the diagonal
// densities) its header says so and bounds the difference.
//
// This header only gathers the layer; units include the piece they use.
#ifndef ZELVAR_KERNELS_KERNELS_H
#define ZELVAR_KERNELS_KERNELS_H

#include "kernels/density_group.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/lane_exp.h"
#include "kernels/lane_log.h"
#include "kernels/lanes.h"
#include "kernels/last_minimum.h"
#include "kernels/multiversion.h"
#include "kernels/observation_sums.h"
#include "kernels/path.h"
#include "kernels/rotated_density.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "kernels/tuning.h"
#include "kernels/volume_shape.h"

#endif  // ZELVAR_KERNELS_KERNELS_H
