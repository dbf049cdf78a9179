"""zelvar02: model-based clustering with Gaussian mixtures, with scikit-learn's estimator API.

Twelve covariance models (volume, shape and orientation equal, varying or the identity), fits
started from the model-based hierarchical agglomeration, an optional uniform noise component,
and the whole model choice by BIC over models and numbers of components: the run of the
program zelvar02-cluster and the R package, with results identical for every thread count.

- GaussianMixture: one model and one number of components (fit, predict, predict_proba,
  score_samples, score, bic, aic, icl, sample).
- MixtureSelection: every model for every number of components, the table and the best fit.
- linkage: the model-based agglomeration as a SciPy linkage matrix.

Errors in the input raise InputError (a ValueError) with the program's message.

Examples
--------
>>> import numpy as np
>>> import zelvar02
>>> X = np.random.default_rng(0).normal(size=(200, 2))
>>> zelvar02.MixtureSelection(n_components=[1, 2]).fit(X).best_n_components_
1
"""
from ._base import FitFailedError, FitFailedWarning, RunWarning
from ._core import InputError
from ._hierarchy import linkage
from ._mixture import GaussianMixture
from ._selection import MixtureSelection

__all__ = ["GaussianMixture", "MixtureSelection", "linkage", "InputError", "FitFailedError",
           "FitFailedWarning", "RunWarning"]
__version__ = "0.1.0"
