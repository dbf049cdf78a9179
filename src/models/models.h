// The covariance models: per covariance structure, its parameters, log density, M-step and
// singularity test, and the shims of its den, es, ms, em and me entry points. A model knows
// nothing of the EM/ME loop: engine/iteration.h runs it, and the kernels do its inner loops.
//
// Twelve models in nine units, with three units of shared pieces:
//
//   univariate.*    E, V        the p = 1 case of the isotropic core in spherical.h; its own
//                               part is the mean and the entry points without p
//   spherical.*     EII, VII    covariance v I or v_k I; the isotropic core
//   eei_vvi.*       EEI, VVI    volume diag(shape): both shared, or both per component
//   evi.*           EVI         one volume, a shape per component
//   vei.*           VEI         a volume per component, one shape (an inner iteration in the
//                               M-step)
//   eee.*           EEE         one full covariance U'U, held as its triangular factor U
//   vvv.*           VVV         a factor U_k per component
//   eev.*           EEV         lambda D_k diag(a) D_k': one volume and shape, an orientation
//                               per component
//   vev.*           VEV         lambda_k D_k diag(a) D_k' (an inner iteration in the M-step)
//
//   diagonal.*      shared by EEI, VVI, EVI, VEI: how an M-step reads z, shape normalization,
//                   the diagonal log densities and E-step closing
//   ellipsoidal.*   shared by EEE, VVV, EEV, VEV: conditioning ratio, log-density constant,
//                   triangle helpers
//   principal_axes.* shared by EEV, VEV: the orientation layout and the decomposition step
//
// Every unit has model.h (what the entry points compute, and Model<Family>, the policy that
// engine::fit_em and fit_me drive), model.cpp, and model_entry.cpp: the extern "C" shims, one
// per entry point, which read the scalars once, build views, make one internal call and write
// the outputs last, and, beside each em/me shim, its exit choices (kEm<Model>, kMe<Model>;
// declared in choices.h).
//
// Beside the models: conjugate_prior.* (the MAP M-steps and log prior of the penalized fits),
// public_fit.cpp (the fits of frame/fit.h, which build the same models and choices as the em
// and me entry points) and block_fit.cpp (the fit of frame/block_fit.h: the me choices of each
// model over a policy whose M-step is the one from statistics and whose E-step is the caller's
// pass over its blocks).
//
// This header only gathers the layer; units include the model they use.
#ifndef ZELVAR_MODELS_MODELS_H
#define ZELVAR_MODELS_MODELS_H

#include "models/choices.h"
#include "models/conjugate_prior.h"
#include "models/diagonal.h"
#include "models/eee.h"
#include "models/eei_vvi.h"
#include "models/eev.h"
#include "models/ellipsoidal.h"
#include "models/evi.h"
#include "models/principal_axes.h"
#include "models/spherical.h"
#include "models/univariate.h"
#include "models/vei.h"
#include "models/vev.h"
#include "models/vvv.h"

#endif  // ZELVAR_MODELS_MODELS_H
