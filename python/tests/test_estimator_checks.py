"""scikit-learn's own estimator checks, every one of them, for both estimators."""
import pytest

from zelvar02 import GaussianMixture, MixtureSelection

estimator_checks = pytest.importorskip("sklearn.utils.estimator_checks")


@estimator_checks.parametrize_with_checks([GaussianMixture(), MixtureSelection()])
def test_sklearn_estimator_check(estimator, check):
    check(estimator)
