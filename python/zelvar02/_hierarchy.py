"""linkage: the model-based hierarchical agglomeration as a SciPy linkage matrix."""
import numpy as np

from . import _core
from ._base import InputError, check_data

HIERARCHIES = {"EII": "EII", "WARD": "EII", "VII": "VII", "EEE": "EEE", "VVV": "VVV",
               "E": "EII", "V": "VVV"}


class _Shape:
    """check_data's bookkeeping target: linkage keeps no fitted state."""


def linkage(X, model="VVV", *, alpha=1.0, beta=1.0):
    """The model-based hierarchical agglomeration of the rows of X, as a SciPy linkage matrix.

    Starting from every row on its own, each step merges the two groups whose union changes the
    agglomeration's criterion least: for ``"VVV"`` the classification likelihood of a mixture
    with unconstrained covariances, for ``"EEE"`` a common covariance, for ``"VII"`` spherical
    ones of varying volume, and for ``"EII"`` (also ``"ward"``) Ward's sum of squares. It is the
    agglomeration whose cuts start the run's fits.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        At least two rows. The agglomeration keeps a dissimilarity triangle of
        n (n - 1) / 2 doubles.
    model : {"VVV", "EEE", "VII", "EII", "ward"}, default="VVV"
        With one feature, ``"E"`` or ``"EII"``/``"EEE"`` give the equal-variance and ``"V"`` or
        ``"VII"``/``"VVV"`` the variable-variance univariate agglomeration.
    alpha, beta : float, default=1.0
        Constants of the VVV and VII criteria: alpha is added to each group's scatter before
        the logarithm, beta weighs the VVV criterion's trace term.

    Returns
    -------
    Z : ndarray of shape (n_samples - 1, 4)
        Row m merges clusters ``Z[m, 0] < Z[m, 1]`` into cluster ``n_samples + m`` of
        ``Z[m, 3]`` rows, SciPy's numbering (rows are clusters 0 .. n_samples - 1). The heights
        ``Z[:, 2]`` are the merge costs made monotone: their running maximum, shifted to start
        at 0 when the first cost is negative, each raised by the least amount (one unit in the
        last place) that makes it exceed the one before. So heights strictly increase,
        ``scipy.cluster.hierarchy.dendrogram`` draws the tree without crossings, and
        ``fcluster(Z, k, criterion="maxclust")`` gives exactly the partition into k groups that
        starts the run's fits with k components (for k up to n_samples - 2, the most flat
        clusters SciPy's maxclust forms from any linkage).

    Examples
    --------
    >>> import numpy as np
    >>> from zelvar02 import linkage
    >>> X = np.array([[0.0, 0.1], [0.2, 0.0], [5.0, 5.2], [5.1, 4.9], [0.1, 0.3]])
    >>> Z = linkage(X, "ward")
    >>> Z.shape
    (4, 4)
    >>> Z[-1, 3]
    5.0
    >>> from scipy.cluster.hierarchy import fcluster  # doctest: +SKIP
    >>> fcluster(Z, 2, criterion="maxclust")           # doctest: +SKIP
    array([1, 1, 2, 2, 1], dtype=int32)
    """
    if not isinstance(model, str) or model.upper() not in HIERARCHIES:
        raise InputError(f"unknown agglomeration '{model}' (EII or ward, VII, EEE, VVV; E or V "
                         "for one variable)")
    X, _ = check_data(_Shape(), X, reset=True)
    n = X.shape[0]
    if n < 2:
        raise InputError(f"{n} observation (n_samples = {n}): an agglomeration needs at least "
                         "two observations")
    for name, value in (("alpha", alpha), ("beta", beta)):
        if not (np.isfinite(value) and value > 0):
            raise InputError(f"{name} must be a positive number, got {value!r}")
    smaller, larger, costs = _core.agglomerate(X, HIERARCHIES[model.upper()], float(alpha),
                                               float(beta))
    if not np.all(np.isfinite(costs)):
        bad = int(np.flatnonzero(~np.isfinite(costs))[0])
        raise InputError(f"merge {bad + 1} of the agglomeration has no finite cost "
                         f"({costs[bad]}): the data may hold duplicate rows the criterion "
                         "cannot separate")
    return _scipy_linkage(smaller, larger, costs, n)


def _scipy_linkage(smaller, larger, costs, n):
    """SciPy's linkage matrix from the run's merge sequence: merge m joins the group labelled
    larger[m] into the one labelled smaller[m] (labels are 1-based row numbers, and a union
    keeps the smaller label), so the cluster a label stands for is tracked as it grows."""
    node = np.arange(n, dtype=np.int64)  # SciPy cluster of the group each label names
    count = np.ones(2 * n - 1, dtype=np.int64)
    active = np.ones(n, dtype=bool)
    Z = np.empty((n - 1, 4))
    for m, (a, b) in enumerate(zip(smaller.tolist(), larger.tolist())):
        if not (1 <= a < b <= n and active[a - 1] and active[b - 1]):
            raise RuntimeError(f"merge {m + 1} joins labels {a} and {b}, which is not a valid "
                               "merge sequence")
        i, j = node[a - 1], node[b - 1]
        count[n + m] = count[i] + count[j]
        Z[m, 0], Z[m, 1], Z[m, 3] = min(i, j), max(i, j), count[n + m]
        node[a - 1] = n + m
        active[b - 1] = False
    Z[:, 2] = _monotone_heights(costs)
    return Z


def _monotone_heights(costs):
    heights = np.maximum.accumulate(np.asarray(costs, dtype=np.float64))
    if heights.size and heights[0] < 0:
        heights = heights - heights[0]
    for m in range(1, heights.size):
        if heights[m] <= heights[m - 1]:
            heights[m] = np.nextafter(heights[m - 1], np.inf)
    return heights
