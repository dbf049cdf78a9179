"""GaussianMixture: one covariance model and one number of components, fitted by the library's
ME iteration from a hierarchical start."""
import warnings

import numpy as np

from . import _core
from ._base import (MULTIVARIATE, START_NAMES, STARTS, BaseEstimator, DensityMixin,
                    FitFailedError, FitFailedWarning, RunWarning, check_choice, check_data,
                    check_fitted, check_integer, check_model, emit, prior_used,
                    random_generator, run, run_options)

INITS = tuple(STARTS)


def univariate_counterpart(model):
    """For one variable a covariance is one variance: equal (E) or varying (V) volume."""
    return "E" if model[0] == "E" else "V"


class GaussianMixture(DensityMixin, BaseEstimator):
    """A Gaussian mixture of one covariance model, fitted by the library's ME iteration.

    The fit starts from the partition of the data into ``n_components`` groups that a
    hierarchical agglomeration gives (by default the model-based VVV agglomeration), takes its
    M-step and iterates E- and M-steps until the relative change of the log-likelihood is at
    most ``tol``. Above ``hc_sample`` rows the agglomeration runs on a seeded random sample of
    that many rows, the sample's fit is extended to every row by one E-step and finished on all
    of them. Results are identical for every number of threads.

    Parameters
    ----------
    n_components : int, default=1
        Number of Gaussian components G.
    model : str, default="VVV"
        Covariance model, three letters for the volume, shape and orientation of the
        components' covariances (E equal, V varying, I identity): ``"EII"``, ``"VII"``,
        ``"EEI"``, ``"VEI"``, ``"EVI"``, ``"VVI"``, ``"EEE"``, ``"EEV"``, ``"VEV"``, ``"VVV"``
        (scikit-learn's ``covariance_type`` ``"spherical"`` is VII, ``"diag"`` VVI, ``"tied"``
        EEE and ``"full"`` VVV); ``"E"`` or ``"V"`` for one variable. With one variable a
        three-letter model is fitted as its univariate counterpart (E when its volume is equal,
        V when it varies); ``model_`` tells which.
    noise : bool, default=False
        Add a uniform noise component, whose density is one over the volume of the smallest
        box along the data's principal axes that holds every observation; every observation
        starts with membership 0.1 in it.
    prior : None, "default" or dict, default=None
        None: maximum likelihood. Otherwise the fit maximizes the log-likelihood plus the log
        density of a conjugate prior (the maximum a posteriori estimate; the E-step is
        unchanged): each mean normal about ``mean`` with covariance Sigma_k / ``shrinkage``,
        each covariance (one per component, or the common one) with density proportional to
        det(Sigma)^-(nu + p + 1)/2 exp(-tr(Sigma^-1 Lambda)/2), nu = ``degrees_of_freedom``,
        Lambda = ``scale``. ``"default"``, or a dict of some of these entries, takes the
        defaults for the rest: the data's column means, shrinkage 0.01, p + 2 degrees of
        freedom and the data's covariance / G^(2/p). BIC uses the log-likelihood at that
        estimate. ``prior_`` holds the prior used.
    init : {"hierarchy", "ward", "kmeans", "best"}, default="hierarchy"
        The start: ``"hierarchy"`` cuts the model-based VVV agglomeration (for one variable
        the variable-variance one), ``"ward"`` Ward's agglomeration (EII), ``"kmeans"`` is a
        k-means partition (k-means++ seeded by ``random_state``); ``"best"`` fits from all
        three and keeps the largest final log-likelihood (the earlier start in that order on
        ties), as the program does by default. ``start_`` names the start kept.
    max_iter : int, default=1000
        Iteration limit of the fit.
    tol : float, default=1e-5
        Tolerance on the relative change of the log-likelihood between iterations.
    random_state : None, int, RandomState or Generator, default=None
        Seed of the agglomeration's sample above ``hc_sample`` rows (None: the program's seed,
        1), and the random state of :meth:`sample`.
    threads : int, default=0
        Worker threads; 0 uses every core.
    hc_sample : int, default=2000
        Above this many rows the agglomeration runs on a random sample of this size.

    Attributes
    ----------
    columns_ : ndarray of int
        The columns fitted: all of them, except constant ones (a constant column carries no
        information about clusters and makes every covariance singular; the run leaves it out
        with a warning). The arrays below are over these columns, and the methods read only
        these columns of their X.
    weights_ : ndarray of shape (n_components,)
        Mixing proportions of the Gaussian components (with ``noise`` they and
        ``noise_weight_`` sum to 1).
    means_ : ndarray of shape (n_components, len(columns_))
    covariances_ : ndarray of shape (n_components, len(columns_), len(columns_))
        Covariance matrices, rebuilt from the model's parameterization (whatever the model).
    noise_weight_ : float
        Proportion of the noise component (0 without one).
    noise_density_ : float
        The noise component's density (0 without one).
    converged_ : bool
        Whether the tolerance was met.
    n_iter_ : int
        Iterations of the fit (of its finish on all rows, above ``hc_sample`` rows).
    lower_bound_ : float
        Log-likelihood of the training data per observation at the fit (scikit-learn's
        meaning: ``score`` of the training data). ``log_likelihood_`` is the total.
    n_parameters_ : int
        Free parameters of the fit.
    status_ : str
        How the fit ended: ``"converged"``, ``"iteration limit"`` (usable), or a failure:
        ``"singular"``, ``"degenerate"``, ``"decomposition failed"``, ``"not finite"``,
        ``"too few observations"``. A failed fit has no parameters; ``reason_`` says what
        happened, and the methods that need parameters raise FitFailedError.
    model_ : str
        The model fitted.
    start_ : str
        The start the fit kept: ``"hierarchy"``, ``"ward"`` or ``"kmeans"``.
    degenerate_ : bool
        Whether the fit is degenerate (more free parameters than observations, a component
        with its own covariance but a total membership below p + 1, or, without a prior, a
        component narrower than the data's rounding); ``degenerate_reason_`` says which.
    prior_ : dict or None
        The prior of the fit (mean, shrinkage, degrees_of_freedom, scale for G = 1 and
        whether the scale came from the data, when it is divided by G^(2/p)).
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X was a DataFrame with string column names.

    Notes
    -----
    ``bic`` and ``aic`` follow scikit-learn's sign: lower is better. The program's and the R
    package's table give BIC = 2 loglik - npar log n, higher is better; on the training data
    ``bic(X)`` is minus that table's entry.

    Examples
    --------
    >>> import numpy as np
    >>> from zelvar02 import GaussianMixture
    >>> rng = np.random.default_rng(0)
    >>> X = np.vstack([rng.normal(0, 1, (100, 2)), rng.normal(6, 1, (100, 2))])
    >>> gm = GaussianMixture(n_components=2, model="VVV").fit(X)
    >>> gm.status_
    'converged'
    >>> sorted(np.round(gm.means_[:, 0]).astype(int).tolist())
    [0, 6]
    >>> gm.predict_proba(X[:2]).sum(axis=1).round(12)
    array([1., 1.])
    """

    def __init__(self, n_components=1, model="VVV", *, noise=False, prior=None,
                 init="hierarchy", max_iter=1000, tol=1e-5, random_state=None, threads=0,
                 hc_sample=2000):
        self.n_components = n_components
        self.model = model
        self.noise = noise
        self.prior = prior
        self.init = init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.threads = threads
        self.hc_sample = hc_sample

    def fit(self, X, y=None):
        """Fit the mixture to X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Observations in rows. A float64 array with aligned elements (C-ordered,
            Fortran-ordered or a slice of either) is read in place; another dtype or an
            unaligned array is converted first.
        y : ignored

        Returns
        -------
        self

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(1).normal(size=(50, 3))
        >>> GaussianMixture(model="EEE").fit(X).n_parameters_
        9
        """
        self._fit(X)
        return self

    def fit_predict(self, X, y=None):
        """Fit, then give each row's most probable component (-1: the noise component).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.r_[np.zeros((20, 1)), np.full((20, 1), 9.0)]
        >>> X += np.random.default_rng(2).normal(scale=0.5, size=X.shape)
        >>> labels = GaussianMixture(n_components=2).fit_predict(X)
        >>> len(set(labels[:20])), len(set(labels[20:])), labels[0] != labels[-1]
        (1, 1, True)
        """
        result = self._fit(X)
        if result is None:
            raise FitFailedError(f"the fit failed ({self.status_}): {self.reason_}")
        classification = np.asarray(result["classification"], dtype=np.int64)
        return classification - 1

    def _fit(self, X):
        model = check_model(self.model)
        G = check_integer(self.n_components, "n_components", 1)
        init = check_choice(self.init, "init", INITS)
        options = run_options(self)
        X, names = check_data(self, X, reset=True)
        if X.shape[1] == 1 and model in MULTIVARIATE:
            model = univariate_counterpart(model)
        result = run(X, names, [model], [G], start=init, criterion="bic", options=options)
        emit(line for line in result["warnings"] if "has not converged" not in line)
        fit = result["fits"][0]
        self._set_fit(fit, result, X)
        return result if fit["usable"] else None

    def _set_fit(self, fit, result, X):
        """Fitted attributes from one fit of a run (dicts of _core.cluster's) on X."""
        self.prior_ = prior_used(result["prior"])
        self.columns_ = np.asarray(result["columns"], dtype=np.int64)
        # The values of the columns left out as constant, for sample().
        self._constants = X[0].copy()
        self.model_ = fit["model"]
        self.start_ = START_NAMES[fit["start"]]
        self.degenerate_ = bool(fit["degenerate"])
        self.degenerate_reason_ = fit["degenerate_reason"]
        self.status_ = fit["status"]
        self.reason_ = fit["reason"]
        self.converged_ = bool(fit["converged"])
        self.n_iter_ = int(fit["iterations"])
        self.n_parameters_ = int(fit["parameters"])
        self._estimate = fit["estimate"]
        for name in ("weights_", "means_", "covariances_", "noise_weight_", "noise_density_",
                     "lower_bound_", "log_likelihood_"):
            if hasattr(self, name):
                delattr(self, name)
        if not fit["usable"]:
            warnings.warn(f"{self.model_} with G = {fit['groups']}: the fit failed "
                          f"({self.status_}): {self.reason_}", FitFailedWarning, stacklevel=3)
            return
        if self.status_ == "iteration limit":
            warnings.warn(f"{self.model_} with G = {fit['groups']} has not converged: "
                          f"{self.reason_}", RunWarning, stacklevel=3)
        e = self._estimate
        G, p = e["components"], e["variables"]
        proportions = e["proportions"]
        self.weights_ = proportions[:G].copy()
        self.noise_weight_ = float(proportions[G]) if len(proportions) > G else 0.0
        self.noise_density_ = float(e["noise_density"])
        # The library's p by G means and p by p by G covariances are column-major: as C-ordered
        # arrays they read (G, p) and (G, p, p) with the last two axes swapped.
        self.means_ = e["means"].reshape(G, p).copy()
        self.covariances_ = e["covariances"].reshape(G, p, p).transpose(0, 2, 1).copy()
        self.log_likelihood_ = float(fit["log_likelihood"])
        self.lower_bound_ = self.log_likelihood_ / X.shape[0]

    def _parameters(self):
        check_fitted(self)
        if self._estimate is None:
            raise FitFailedError(f"the fit failed ({self.status_}): {self.reason_}")
        return self._estimate

    def _fitted_columns(self, X):
        """X checked against the fit, with the columns the fit left out (constant) dropped."""
        X, _ = check_data(self, X, reset=False)
        if len(self.columns_) < X.shape[1]:
            X = X[:, self.columns_]
        return X

    def predict_proba(self, X):
        """Each row's memberships: the posterior probability of every component.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_components), or (n_samples, n_components + 1) with a
        noise component (its column last). Rows sum to 1.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(3).normal(size=(40, 2))
        >>> GaussianMixture(n_components=2).fit(X).predict_proba(X).shape
        (40, 2)
        """
        estimate = self._parameters()
        _, memberships = _core.e_step(estimate, self._fitted_columns(X), _core.default_eps)
        return memberships

    def predict(self, X):
        """Each row's most probable component (the first on ties; -1: the noise component).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(4).normal(size=(40, 2))
        >>> GaussianMixture().fit(X).predict(X[:3])
        array([0, 0, 0])
        """
        memberships = self.predict_proba(X)
        labels = np.argmax(memberships, axis=1)
        if memberships.shape[1] > self._estimate["components"]:
            labels[labels == self._estimate["components"]] = -1
        return labels

    def score_samples(self, X):
        """Each row's log density under the mixture, log sum_k w_k phi(x; mu_k, Sigma_k) (plus
        the noise component's term).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(5).normal(size=(400, 1))
        >>> gm = GaussianMixture(model="E").fit(X)
        >>> bool(np.isclose(gm.score_samples(X).sum(), gm.log_likelihood_))
        True
        """
        estimate = self._parameters()
        return _core.log_density(estimate, self._fitted_columns(X), _core.default_eps)

    def score(self, X, y=None):
        """Mean log density of the rows of X (scikit-learn's score: higher is better).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(6).normal(size=(300, 2))
        >>> gm = GaussianMixture().fit(X)
        >>> bool(np.isclose(gm.score(X), gm.lower_bound_))
        True
        """
        return float(np.mean(self.score_samples(X)))

    def _log_likelihood(self, X):
        return float(np.sum(self.score_samples(X)))

    def bic(self, X):
        """Bayesian information criterion on X, -2 loglik + npar log n: lower is better.

        The program's table gives 2 loglik - npar log n (higher is better): on the training
        data ``bic(X)`` is minus that entry.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(7).normal(size=(200, 2))
        >>> a, b = (GaussianMixture(n_components=G).fit(X).bic(X) for G in (1, 2))
        >>> bool(a < b)
        True
        """
        n = np.asarray(X).shape[0]
        return -2.0 * self._log_likelihood(X) + self.n_parameters_ * np.log(n)

    def aic(self, X):
        """Akaike information criterion on X, -2 loglik + 2 npar: lower is better.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(8).normal(size=(200, 2))
        >>> gm = GaussianMixture().fit(X)
        >>> bool(np.isclose(gm.aic(X), -2 * gm.log_likelihood_ + 2 * 5))
        True
        """
        return -2.0 * self._log_likelihood(X) + 2.0 * self.n_parameters_

    def icl(self, X):
        """Integrated completed likelihood on X, in the sign of ``bic``: bic(X) minus twice
        the sum over rows of the log membership of the row's most probable component. Lower is
        better; it exceeds ``bic(X)`` by the classification's entropy term, which penalizes
        overlapping components.

        The program's ICL is BIC + 2 sum_i log z_i,c(i) in its own sign (higher is better); on
        the training data ``icl(X)`` is minus it.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(9).normal(size=(200, 2))
        >>> gm = GaussianMixture(n_components=2).fit(X)
        >>> bool(gm.icl(X) >= gm.bic(X))
        True
        """
        memberships = self.predict_proba(X)
        return self.bic(X) - 2.0 * float(np.sum(np.log(np.max(memberships, axis=1))))

    def sample(self, n_samples=1):
        """Draw rows from the fitted mixture.

        Returns
        -------
        X : ndarray of shape (n_samples, n_features)
        y : ndarray of shape (n_samples,), the component of each row

        A fit with a noise component raises NotImplementedError (the noise component's box is
        not kept with the fit). Columns the fit left out as constant keep their value.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import GaussianMixture
        >>> X = np.random.default_rng(10).normal(size=(100, 2))
        >>> Xs, ys = GaussianMixture(n_components=2, random_state=0).fit(X).sample(5)
        >>> Xs.shape, ys.shape
        ((5, 2), (5,))
        """
        self._parameters()
        n_samples = check_integer(n_samples, "n_samples", 1)
        if self.noise_weight_ > 0:
            raise NotImplementedError("sample: a fit with a noise component cannot be sampled")
        rng = random_generator(self.random_state)
        counts = rng.multinomial(n_samples, self.weights_ / self.weights_.sum())
        drawn = np.vstack([rng.multivariate_normal(mean, covariance, int(count))
                           for mean, covariance, count in
                           zip(self.means_, self.covariances_, counts)])
        X = np.tile(self._constants, (n_samples, 1))
        X[:, self.columns_] = drawn
        y = np.concatenate([np.full(int(count), k, dtype=np.int64)
                            for k, count in enumerate(counts)])
        return X, y
