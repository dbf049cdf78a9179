"""What the estimators share: scikit-learn's base classes (or a minimal stand-in when
scikit-learn is not installed), input checks, parameter checks and the exceptions."""
import inspect
import numbers
import warnings

import numpy as np

from . import _core
from ._core import InputError

MODELS = ("E", "V", "EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV")
MULTIVARIATE = MODELS[2:]

try:
    from sklearn.base import BaseEstimator, DensityMixin
    from sklearn.exceptions import NotFittedError
except ImportError:  # NumPy alone: parameters and cloning by the same rules, without tags.

    class NotFittedError(ValueError, AttributeError):
        """Raised when a method needs a fitted estimator."""

    class BaseEstimator:
        """get_params / set_params over the parameters of __init__, as scikit-learn's."""

        @classmethod
        def _get_param_names(cls):
            signature = inspect.signature(cls.__init__)
            return sorted(name for name, parameter in signature.parameters.items()
                          if name != "self" and parameter.kind != parameter.VAR_KEYWORD)

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(f"Invalid parameter {name!r} for estimator {self!r}. "
                                     f"Valid parameters are: {valid!r}.")
                setattr(self, name, value)
            return self

        def __repr__(self):
            defaults = {name: parameter.default for name, parameter in
                        inspect.signature(type(self).__init__).parameters.items()}
            changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                       if not _same(value, defaults.get(name))]
            return f"{type(self).__name__}({', '.join(changed)})"

    class DensityMixin:
        _estimator_type = "DensityEstimator"


def _same(a, b):
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return a is b


class FitFailedWarning(UserWarning):
    """A fit ended without usable parameters (singular, degenerate, ...): see its status_."""


class RunWarning(UserWarning):
    """A warning of the clustering run (constant column, more parameters than observations,
    the chosen fit not converged): the lines the program prints on standard error."""


class FitFailedError(ValueError):
    """A method needs the parameters of a fit that failed (see the estimator's status_)."""


def check_data(estimator, X, *, reset):
    """X as a 2-D float64 array (the same object for float64 input, so no copy), and its
    column names when it is a DataFrame. With reset, n_features_in_ and feature_names_in_ are
    recorded; otherwise X must have as many features as the fit (and the same names, when the
    fit had names)."""
    if hasattr(X, "toarray") and hasattr(X, "nnz"):
        raise TypeError("sparse data are not supported: the fits need a dense array "
                        "(X.toarray())")
    names = None
    columns = getattr(X, "columns", None)
    if columns is not None and hasattr(X, "iloc"):
        if all(isinstance(c, str) for c in columns):
            names = np.asarray(columns, dtype=object)
    X = np.asarray(X)
    if np.iscomplexobj(X):
        raise ValueError("Complex data not supported")
    if X.dtype != np.float64:
        try:
            X = X.astype(np.float64)
        except ValueError as error:
            raise ValueError(f"the data must be numbers: {error}") from None
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-D array of shape (n_samples, n_features), got shape "
                         f"{X.shape}. Reshape your data either using X.reshape(-1, 1) if it "
                         "has one feature or X.reshape(1, -1) if it is one sample.")
    if X.shape[0] == 0:
        raise InputError(f"no observations: found array with 0 sample(s) (shape={X.shape}) "
                         "while a minimum of 1 is required.")
    if X.shape[1] == 0:
        raise InputError(f"no variables: found array with 0 feature(s) (shape={X.shape}) "
                         "while a minimum of 1 is required.")
    if reset:
        estimator.n_features_in_ = X.shape[1]
        if names is not None:
            estimator.feature_names_in_ = names
        elif hasattr(estimator, "feature_names_in_"):
            del estimator.feature_names_in_
    else:
        expected = estimator.n_features_in_
        if X.shape[1] != expected:
            raise ValueError(f"X has {X.shape[1]} features, but {type(estimator).__name__} "
                             f"is expecting {expected} features as input.")
        fitted_names = getattr(estimator, "feature_names_in_", None)
        if fitted_names is not None and names is not None and \
                list(names) != list(fitted_names):
            raise ValueError("the feature names of X differ from those seen in fit: "
                             f"{list(names)} against {list(fitted_names)}")
        if fitted_names is None and names is not None:
            warnings.warn(f"X has feature names, but {type(estimator).__name__} was fitted "
                          "without feature names", UserWarning)
    return X, ([] if names is None else [str(n) for n in names])


def check_fitted(estimator):
    if not hasattr(estimator, "n_features_in_"):
        raise NotFittedError(f"This {type(estimator).__name__} instance is not fitted yet. "
                             "Call 'fit' with appropriate arguments before using this "
                             "estimator.")


def check_integer(value, name, minimum):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < minimum:
        raise ValueError(f"{name} must be an integer of at least {minimum}, got {value!r}")
    return int(value)


def check_number(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value >= 0 or \
            not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number of at least 0, got {value!r}")
    return float(value)


def check_choice(value, name, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, "
                         f"got {value!r}")
    return value


def check_model(value):
    name = value.upper() if isinstance(value, str) else value
    if name not in MODELS:
        raise InputError(f"unknown model '{value}' (known: {' '.join(MODELS)})")
    return name


# The run's names of the start sets (Fit::start is an index into START_NAMES).
STARTS = {"hierarchy": "hierarchy", "ward": "ward", "kmeans": "kmeans", "best": "all"}
START_NAMES = ("hierarchy", "ward", "kmeans")


PRIOR_ENTRIES = ("mean", "shrinkage", "degrees_of_freedom", "scale")


def prior_arguments(prior):
    """The run's prior from the estimators' parameter: None (maximum likelihood), "default"
    (the conjugate prior with every default), or a dict of any of its entries, the others
    taking their defaults. The run checks the values."""
    if prior is None:
        return None
    if isinstance(prior, str) and prior == "default":
        return {}
    if not isinstance(prior, dict):
        raise ValueError(f"prior must be None, 'default' or a dict of some of "
                         f"{', '.join(PRIOR_ENTRIES)}; got {prior!r}")
    unknown = sorted(set(prior) - set(PRIOR_ENTRIES))
    if unknown:
        raise ValueError(f"prior: unknown entries {', '.join(map(repr, unknown))} (known: "
                         f"{', '.join(PRIOR_ENTRIES)})")
    arguments = {}
    if prior.get("mean") is not None:
        arguments["mean"] = np.asarray(prior["mean"], dtype=np.float64).ravel()
    if prior.get("shrinkage") is not None:
        arguments["shrinkage"] = float(prior["shrinkage"])
    if prior.get("degrees_of_freedom") is not None:
        arguments["degrees_of_freedom"] = float(prior["degrees_of_freedom"])
    if prior.get("scale") is not None:
        scale = np.asarray(prior["scale"], dtype=np.float64)
        if scale.ndim != 2 or scale.shape[0] != scale.shape[1]:
            raise InputError(f"the prior's scale must be a square matrix, got shape "
                             f"{scale.shape}")
        arguments["scale"] = scale.ravel(order="F")
    return arguments


def prior_used(used):
    """The prior a run used, as the estimators' prior_ attribute (None without one)."""
    if used is None:
        return None
    p = len(used["mean"])
    return {"mean": used["mean"], "shrinkage": used["shrinkage"],
            "degrees_of_freedom": used["degrees_of_freedom"],
            "scale": used["scale"].reshape(p, p), "scale_from_data": used["scale_from_data"]}


def seed_of(random_state):
    """The run's seed (of its agglomeration sample and k-means starts): the program's default
    1 for None, the integer itself, or one integer drawn from a RandomState or Generator."""
    if random_state is None:
        return 1
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        if random_state < 0:
            raise ValueError(f"random_state must be at least 0, got {random_state}")
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(np.iinfo(np.int32).max))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(np.iinfo(np.int64).max))
    raise ValueError(f"random_state must be None, an integer, a RandomState or a Generator, "
                     f"got {random_state!r}")


def random_generator(random_state):
    """A RandomState for sampling, as scikit-learn's check_random_state gives it."""
    if random_state is None:
        return np.random.mtrand._rand
    if isinstance(random_state, (np.random.RandomState, np.random.Generator)):
        return random_state
    return np.random.RandomState(seed_of(random_state))


def with_shape(error, X):
    """The run's message for too few observations, with the count in scikit-learn's words
    beside the program's (the message is otherwise the program's, word for word)."""
    message = str(error)
    n = X.shape[0]
    prefix = f"{n} observation{'s' if n != 1 else ''}:"
    if message.startswith(prefix):
        return InputError(f"{prefix[:-1]} (n_samples = {n}):{message[len(prefix):]}")
    return error


def run_options(estimator):
    """The run's arguments shared by both estimators, checked."""
    return dict(
        prior=prior_arguments(estimator.prior),
        noise=bool(estimator.noise),
        max_iter=check_integer(estimator.max_iter, "max_iter", 1),
        tol=check_number(estimator.tol, "tol"),
        threads=check_integer(estimator.threads, "threads", 0),
        seed=seed_of(estimator.random_state),
        hc_sample=check_integer(estimator.hc_sample, "hc_sample", 2),
    )


def run(X, names, models, groups, *, start, criterion, options):
    """The clustering run on checked data X (constant columns left out), with the start set
    ``start`` (a key of STARTS) and the run's own message for too few observations."""
    try:
        return _core.cluster(X, models, groups, "", starts=STARTS[start], criterion=criterion,
                             keep_constant=False, names=names, **options)
    except InputError as error:
        raise with_shape(error, X) from None


def emit(warning_lines):
    """The run's warnings, with the program's option named as this module's parameter."""
    for line in warning_lines:
        warnings.warn(line.replace("(--prior)", "(prior='default')"), RunWarning, stacklevel=3)
