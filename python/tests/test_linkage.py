"""linkage: a valid SciPy linkage matrix whose maxclust cuts are the run's starting partitions,
and whose Ward tree is SciPy's own."""
import numpy as np
import pytest
from scipy.cluster import hierarchy

from zelvar02 import InputError, _core, linkage


def same_partition(a, b):
    """Equal up to the names of the groups: the pairs (a_i, b_i) match one to one."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


CUTS = [("faithful", "VVV"), ("faithful", "EEE"), ("faithful", "VII"), ("faithful", "EII"),
        ("iris", "VVV"), ("iris", "EEE"), ("waiting", "V"), ("waiting", "E")]


@pytest.mark.parametrize("dataset, model", CUTS, ids=[f"{d}-{m}" for d, m in CUTS])
def test_maxclust_cuts_are_the_run_partitions(dataset, model, faithful, iris):
    X = {"faithful": faithful, "iris": iris, "waiting": faithful[:, 1:]}[dataset]
    n = len(X)
    Z = linkage(X, model)
    assert Z.shape == (n - 1, 4)
    assert hierarchy.is_valid_linkage(Z) and hierarchy.is_monotonic(Z)
    assert np.all(np.diff(Z[:, 2]) > 0)
    assert Z[-1, 3] == n
    name = {"E": "EII", "V": "VVV"}.get(model, model)
    smaller, larger, _ = _core.agglomerate(np.asarray(X, dtype=float), name, 1.0, 1.0)
    # SciPy's maxclust forms at most n - 2 flat clusters, for its own linkages too.
    for k in (1, 2, 3, 5, 9, 20, n - 2):
        ours = hierarchy.fcluster(Z, k, criterion="maxclust")
        run = _core.cut(smaller.tolist(), larger.tolist(), k)
        assert len(set(ours.tolist())) == k
        assert same_partition(ours, run), f"k = {k}"
    tree = hierarchy.dendrogram(Z, no_plot=True)
    assert sorted(tree["leaves"]) == list(range(n))


def test_ward_is_scipys_ward():
    """EII's agglomeration merges by Ward's criterion: on data without ties SciPy's Ward
    linkage makes the same partitions at every number of groups."""
    X = np.random.default_rng(17).normal(size=(60, 3))
    ours, scipys = linkage(X, "ward"), hierarchy.linkage(X, "ward")
    for k in range(1, 61):
        assert same_partition(hierarchy.fcluster(ours, k, "maxclust"),
                              hierarchy.fcluster(scipys, k, "maxclust")), f"k = {k}"
    # The merge costs: Ward's increase of the sum of squares, which SciPy reports as
    # sqrt(2 * increase); ours are monotone already here, so the heights are the costs.
    np.testing.assert_allclose(np.sqrt(2 * ours[:, 2]), scipys[:, 2], rtol=1e-10)


def test_linkage_errors():
    with pytest.raises(InputError, match="at least two observations"):
        linkage(np.ones((1, 2)))
    with pytest.raises(InputError, match="unknown agglomeration 'VEV'"):
        linkage(np.eye(3), "VEV")
    with pytest.raises(InputError, match=r"row 2, column 1: the value is not a number \(NaN\)"):
        linkage(np.array([[0.0, 1], [np.nan, 2], [3, 4]]))
