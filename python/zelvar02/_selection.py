"""MixtureSelection: the whole clustering run, every covariance model for every number of
components, and the choice of the best by BIC or ICL."""
import numbers

import numpy as np

from ._base import (START_NAMES, BaseEstimator, DensityMixin, FitFailedError, InputError,
                    check_choice, check_data, check_fitted, check_integer, check_model, emit,
                    prior_used, run, run_options)
from ._mixture import GaussianMixture

# The choices of ``starts`` in the order its error message lists them.
STARTS = ("best", "hierarchy", "ward", "kmeans")

TABLE_FIELDS = [("model", "U3"), ("n_components", np.int64), ("log_likelihood", np.float64),
                ("bic", np.float64), ("icl", np.float64), ("log_posterior", np.float64),
                ("n_parameters", np.int64),
                ("n_iter", np.int64), ("start", "U9"), ("status", "U20"), ("reason", object),
                ("degenerate", bool), ("near_degenerate", bool), ("degenerate_reason", object)]


class MixtureSelection(DensityMixin, BaseEstimator):
    """The clustering run: every covariance model fitted for every number of components from
    the hierarchical start, and the best by BIC (or ICL), as the program and the R package do.

    One agglomeration (the model-based VVV one; above ``hc_sample`` rows on a seeded sample)
    gives each number of components its starting partition, and every (model, G) is fitted by
    the library's ME iteration, all of them concurrently on ``threads`` threads. The results
    are identical for every number of threads, and the same as the program's.

    Parameters
    ----------
    models : "all" or sequence of str, default="all"
        Covariance models in table order; "all" is EII VII EEI VEI EVI VVI EEE EEV VEV VVV, or
        E and V for one variable (see GaussianMixture for the names).
    n_components : sequence of int, default=(1, 2, ..., 9)
        Numbers of components G in table order (a range works too).
    criterion : {"bic", "icl"}, default="bic"
        What picks the best fit: the largest BIC = 2 loglik - npar log n, or the largest ICL =
        BIC + 2 sum_i log z_i,c(i) (c(i) the row's most probable component), among the fits that
        did not fail and, while there is one, are not degenerate; ties go to the first in table
        order (models, then G).
    noise : bool, default=False
        A uniform noise component in every fit (see GaussianMixture).
    prior : None, "default" or dict, default=None
        A conjugate prior for every fit (see GaussianMixture); ``prior_`` holds it.
    starts : {"best", "hierarchy", "ward", "kmeans"}, default="best"
        ``"best"``, as the program by default: every fit with G > 1 starts from the hierarchy's
        cut, Ward's cut and a k-means partition and keeps the largest final log-likelihood
        (above ``hc_sample`` rows the starts are fitted on the sample and the one whose
        parameters give the largest log-likelihood on all rows is finished). The others keep
        one start: ``"hierarchy"`` is the program's ``--one-start``.
    max_iter : int, default=1000
    tol : float, default=1e-5
        Iteration limit and tolerance on the relative change of the log-likelihood of every
        fit.
    random_state : None, int, RandomState or Generator, default=None
        Seed of the sample and of k-means (None: the program's seed, 1).
    threads : int, default=0
        Worker threads; 0 uses every core.
    hc_sample : int, default=2000
        Above this many rows the agglomeration runs on a random sample of this size.

    Attributes
    ----------
    table_ : structured ndarray, one row per (model, G) in table order
        Fields ``model``, ``n_components``, ``log_likelihood``, ``bic``, ``icl`` (the program's
        sign: higher is better; NaN where the fit failed), ``log_posterior`` (with a prior:
        the log-likelihood plus the log prior, up to a constant), ``n_parameters``, ``n_iter``,
        ``start`` (the start kept), ``status`` (``"converged"``, ``"iteration limit"``, or why
        the fit failed), ``reason``, ``degenerate``, ``near_degenerate`` and
        ``degenerate_reason`` (see GaussianMixture's ``degenerate_``).
    table_frame_ : pandas.DataFrame or None
        The same table as a DataFrame when pandas is installed.
    best_model_ : str
    best_n_components_ : int
    best_index_ : int
        Row of the best fit in ``table_``.
    best_estimator_ : GaussianMixture
        The best fit as a fitted GaussianMixture (its parameters are the run's; nothing is
        refitted).
    columns_ : ndarray of int
        The columns fitted (all but constant ones; see GaussianMixture).
    labels_ : ndarray of shape (n_samples,)
        The best fit's classification of the training rows (-1: the noise component).
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X was a DataFrame with string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from zelvar02 import MixtureSelection
    >>> rng = np.random.default_rng(0)
    >>> X = np.vstack([rng.normal(0, 1, (150, 2)), rng.normal(5, 0.5, (150, 2))])
    >>> selection = MixtureSelection(n_components=range(1, 5)).fit(X)
    >>> selection.best_n_components_
    2
    >>> len(selection.table_)  # ten models by four numbers of components
    40
    """

    def __init__(self, models="all", n_components=tuple(range(1, 10)), *, criterion="bic",
                 noise=False, prior=None, starts="best", max_iter=1000, tol=1e-5,
                 random_state=None, threads=0, hc_sample=2000):
        self.models = models
        self.n_components = n_components
        self.criterion = criterion
        self.noise = noise
        self.prior = prior
        self.starts = starts
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.threads = threads
        self.hc_sample = hc_sample

    def _model_list(self):
        if isinstance(self.models, str):
            if self.models == "all":
                return []
            return [check_model(self.models)]
        models = [check_model(m) for m in self.models]
        if not models:
            raise InputError("no models given")
        return models

    def _group_list(self):
        groups = self.n_components
        if isinstance(groups, numbers.Integral):
            groups = [groups]
        groups = [check_integer(G, "n_components", 1) for G in groups]
        if not groups:
            raise InputError("no numbers of components given")
        return groups

    def fit(self, X, y=None):
        """Run every fit of the table on X and choose the best.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            A float64 array with aligned elements (C-ordered, Fortran-ordered or a slice of
            either) is read in place; another dtype or an unaligned array is converted
            first. The run makes one copy, its working copy (one n by p array of doubles).
        y : ignored

        Returns
        -------
        self

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(1).normal(size=(100, 2))
        >>> MixtureSelection(models=["VII", "VVV"], n_components=[1, 2]).fit(X).best_model_
        'VII'
        """
        models = self._model_list()
        groups = self._group_list()
        criterion = check_choice(self.criterion, "criterion", ("bic", "icl"))
        starts = check_choice(self.starts, "starts", STARTS)
        options = run_options(self)
        X, names = check_data(self, X, reset=True)
        result = run(X, names, models, groups, start=starts, criterion=criterion,
                     options=options)
        emit(result["warnings"])
        self.prior_ = prior_used(result["prior"])
        self.columns_ = np.asarray(result["columns"], dtype=np.int64)
        fits = result["fits"]
        self.table_ = np.array(
            [(f["model"], f["groups"],
              f["log_likelihood"] if f["usable"] else np.nan,
              f["bic"] if f["usable"] else np.nan, f["icl"] if f["usable"] else np.nan,
              f["log_posterior"] if f["usable"] and result["prior"] is not None else np.nan,
              f["parameters"],
              f["iterations"], START_NAMES[f["start"]], f["status"], f["reason"],
              f["degenerate"], f["near_degenerate"], f["degenerate_reason"]) for f in fits],
            dtype=TABLE_FIELDS)
        self.table_frame_ = _frame(self.table_)
        best = result["best"]
        if best is None:
            raise FitFailedError("no fit succeeded: " + "; ".join(
                f"{f['model']} G={f['groups']}: {f['status']}" for f in fits[:5]) +
                ("; ..." if len(fits) > 5 else ""))
        chosen = fits[best]
        self.best_index_ = int(best)
        self.best_model_ = chosen["model"]
        self.best_n_components_ = int(chosen["groups"])
        estimator = GaussianMixture(n_components=self.best_n_components_,
                                    model=self.best_model_, noise=self.noise, prior=self.prior,
                                    init="hierarchy", max_iter=self.max_iter, tol=self.tol,
                                    random_state=self.random_state, threads=self.threads,
                                    hc_sample=self.hc_sample)
        estimator.n_features_in_ = self.n_features_in_
        if hasattr(self, "feature_names_in_"):
            estimator.feature_names_in_ = self.feature_names_in_
        estimator._set_fit(chosen, result, X)
        self.best_estimator_ = estimator
        self.labels_ = np.asarray(result["classification"], dtype=np.int64) - 1
        return self

    def fit_predict(self, X, y=None):
        """Run the table on X and give the best fit's classification of its rows (-1: the
        noise component).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.r_[np.zeros((30, 2)), np.full((30, 2), 8.0)]
        >>> X += np.random.default_rng(2).normal(size=X.shape)
        >>> labels = MixtureSelection(n_components=[1, 2, 3]).fit_predict(X)
        >>> len(set(labels[:30]) | set(labels[30:]))
        2
        """
        return self.fit(X).labels_

    def criterion_table(self, criterion=None):
        """BIC (or ICL) of every fit with the models in rows and G in columns, in table order
        and the program's sign (higher is better), as the program prints it: a pandas
        DataFrame when pandas is installed, otherwise a 2-D ndarray. NaN: the fit failed (its
        status is in ``table_``).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(7).normal(size=(80, 2))
        >>> MixtureSelection(models=["EII", "VVV"], n_components=[1, 2, 3]).fit(X).criterion_table().shape
        (2, 3)
        """
        check_fitted(self)
        field = check_choice(self.criterion if criterion is None else criterion, "criterion",
                             ("bic", "icl"))
        models = list(dict.fromkeys(self.table_["model"].tolist()))
        groups = list(dict.fromkeys(self.table_["n_components"].tolist()))
        values = self.table_[field].reshape(len(models), len(groups))
        try:
            import pandas
        except ImportError:
            return values.copy()
        return pandas.DataFrame(values, index=pandas.Index(models, name="model"),
                                columns=pandas.Index(groups, name="G"))

    def _best(self):
        check_fitted(self)
        return self.best_estimator_

    def predict(self, X):
        """The best fit's most probable component of each row (see GaussianMixture.predict).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(3).normal(size=(60, 2))
        >>> MixtureSelection(n_components=[1]).fit(X).predict(X[:2])
        array([0, 0])
        """
        return self._best().predict(X)

    def predict_proba(self, X):
        """The best fit's memberships of each row (see GaussianMixture.predict_proba).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(4).normal(size=(60, 2))
        >>> MixtureSelection(n_components=[1, 2]).fit(X).predict_proba(X).sum(axis=1).round(12)[:3]
        array([1., 1., 1.])
        """
        return self._best().predict_proba(X)

    def score_samples(self, X):
        """Each row's log density under the best fit (see GaussianMixture.score_samples).

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(5).normal(size=(60, 2))
        >>> MixtureSelection(n_components=[1]).fit(X).score_samples(X).shape
        (60,)
        """
        return self._best().score_samples(X)

    def score(self, X, y=None):
        """Mean log density of the rows of X under the best fit.

        Examples
        --------
        >>> import numpy as np
        >>> from zelvar02 import MixtureSelection
        >>> X = np.random.default_rng(6).normal(size=(60, 2))
        >>> selection = MixtureSelection(n_components=[1]).fit(X)
        >>> bool(np.isclose(selection.score(X), selection.best_estimator_.lower_bound_))
        True
        """
        return self._best().score(X)


def _frame(table):
    try:
        import pandas
    except ImportError:
        return None
    return pandas.DataFrame.from_records(table)
