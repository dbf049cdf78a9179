"""GaussianMixture(model="VVV") against scikit-learn's full-covariance fit from the same start.

The library's fit starts from the hierarchy's partition with an M-step; scikit-learn is given
that M-step's parameters (the partition's proportions, means and covariances, computed here
from their definitions) as its initial parameters, with no ridge on the covariances, so both
iterate EM from the same point; at a tight tolerance they end at the same fixed point.
"""
import numpy as np
import pytest
from scipy.cluster.hierarchy import fcluster

from zelvar02 import GaussianMixture, linkage

mixture = pytest.importorskip("sklearn.mixture")


def partition_parameters(X, labels):
    groups = np.unique(labels)
    weights = np.array([np.mean(labels == g) for g in groups])
    means = np.array([X[labels == g].mean(axis=0) for g in groups])
    covariances = np.array([np.cov(X[labels == g].T, bias=True) for g in groups])
    return weights, means, covariances


@pytest.mark.parametrize("dataset, G", [("faithful", 2), ("faithful", 3), ("iris", 2),
                                        ("iris", 3)])
def test_vvv_log_likelihood_as_sklearn_full(dataset, G, faithful, iris):
    X = {"faithful": faithful, "iris": iris}[dataset]
    ours = GaussianMixture(n_components=G, model="VVV", tol=1e-12, max_iter=100000).fit(X)
    assert ours.status_ == "converged"
    labels = fcluster(linkage(X, "VVV"), G, criterion="maxclust")
    # The run numbers the groups of its start by first appearance in the rows.
    number = {}
    labels = np.array([number.setdefault(label, len(number)) for label in labels])
    weights, means, covariances = partition_parameters(X, labels)
    theirs = mixture.GaussianMixture(
        n_components=G, covariance_type="full", weights_init=weights, means_init=means,
        precisions_init=np.linalg.inv(covariances), reg_covar=0.0, tol=1e-13,
        max_iter=100000).fit(X)
    assert theirs.converged_
    their_log_likelihood = theirs.score(X) * len(X)
    assert ours.log_likelihood_ == pytest.approx(their_log_likelihood, rel=1e-8)
    # The same optimum, component by component (both keep the start's order). Each EM stops
    # where its own test is met, short of the optimum by an amount of the order of the square
    # root of the log-likelihood's last change, so parameters and per-row values agree to a
    # few digits less than the log-likelihood.
    np.testing.assert_allclose(ours.weights_, theirs.weights_, rtol=1e-3)
    np.testing.assert_allclose(ours.means_, theirs.means_, rtol=1e-3)
    np.testing.assert_allclose(ours.covariances_, theirs.covariances_, rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-4)
    np.testing.assert_allclose(ours.score_samples(X), theirs.score_samples(X), atol=1e-4)
