"""MixtureSelection against the program zelvar02-cluster on the same data and options: the
same table (status of every fit, log-likelihood and BIC to 1e-8 relative) and the same best
fit, its parameters and its classification."""
import json
import subprocess

import numpy as np
import pytest

from zelvar02 import MixtureSelection

# name, data set, the program's options, the same run's MixtureSelection parameters.
CASES = [
    ("faithful", "faithful", [], {}),
    ("faithful_noise", "faithful", ["--noise"], {"noise": True}),
    ("faithful_some", "faithful", ["-m", "VVV,EEI,VII", "-G", "2,5,3"],
     {"models": ["VVV", "EEI", "VII"], "n_components": [2, 5, 3]}),
    ("iris", "iris", [], {}),
    # Above --hc-sample rows: the sample's agglomeration, more starts, the finish on all rows.
    ("iris_sample", "iris", ["--hc-sample", "60", "--seed", "7"],
     {"hc_sample": 60, "random_state": 7}),
    ("iris_sample_one_start", "iris", ["--hc-sample", "60", "--one-start"],
     {"hc_sample": 60, "starts": "hierarchy"}),
    ("univariate", "faithful_waiting", [], {}),
    # Up to G = 20 some fits sit on a single rounded value of waiting: degenerate ones.
    ("faithful_20", "faithful", ["-G", "1:20"], {"n_components": range(1, 21)}),
    ("faithful_icl", "faithful", ["--criterion", "icl"], {"criterion": "icl"}),
    ("faithful_prior", "faithful", ["--prior", "-G", "1:12"],
     {"prior": "default", "n_components": range(1, 13)}),
    ("iris_prior_settings", "iris", ["--prior-shrinkage", "0.1", "--prior-dof", "8"],
     {"prior": {"shrinkage": 0.1, "degrees_of_freedom": 8}}),
]


def program_run(program, X, options, folder):
    data, output = folder / "data.csv", folder / "result.json"
    # repr gives the shortest text that reads back as the same double.
    data.write_text("\n".join([",".join(f"x{j + 1}" for j in range(X.shape[1]))] +
                              [",".join(repr(float(v)) for v in row) for row in X]) + "\n")
    subprocess.run([str(program), str(data), "-q", "--json", str(output), *options],
                   check=True, stdout=subprocess.DEVNULL)
    return json.loads(output.read_text())


@pytest.mark.parametrize("name, dataset, options, params", CASES, ids=[c[0] for c in CASES])
def test_same_table_and_best_fit(name, dataset, options, params, program, faithful, iris,
                                 tmp_path):
    X = {"faithful": faithful, "iris": iris, "faithful_waiting": faithful[:, 1:]}[dataset]
    expected = program_run(program, X, options, tmp_path)
    selection = MixtureSelection(**params).fit(X)
    table = selection.table_
    assert len(table) == len(expected["fits"])
    for row, fit in zip(table, expected["fits"]):
        assert (row["model"], row["n_components"]) == (fit["model"], fit["G"])
        assert row["status"] == fit["status"]
        assert row["degenerate"] == fit["degenerate"]
        assert row["start"] == fit["start"]
        assert row["n_parameters"] == fit["parameters"]
        if fit["loglik"] is None:
            assert np.isnan(row["log_likelihood"]) and np.isnan(row["bic"])
        else:
            # 1e-8: the same computation on the same doubles; only the data's path differs.
            assert row["log_likelihood"] == pytest.approx(fit["loglik"], rel=1e-8)
            assert row["bic"] == pytest.approx(fit["bic"], rel=1e-8)
            assert row["icl"] == pytest.approx(fit["icl"], rel=1e-8)
            if "prior" in params:
                assert row["log_posterior"] == pytest.approx(fit["log_posterior"], rel=1e-8)
    best = expected["best"]
    assert (selection.best_model_, selection.best_n_components_) == (best["model"], best["G"])
    chosen = expected["fits"][best["index"]]
    estimator = selection.best_estimator_
    G, p = best["G"], X.shape[1]
    np.testing.assert_allclose(estimator.weights_,
                               np.asarray(chosen["proportions"])[:G], rtol=1e-8)
    np.testing.assert_allclose(estimator.means_,
                               np.asarray(chosen["means"]).reshape(G, p), rtol=1e-8)
    np.testing.assert_allclose(estimator.covariances_,
                               np.asarray(chosen["covariances"]).reshape(G, p, p),
                               rtol=1e-8, atol=1e-12)
    # The program writes class 0 for the noise component, 1..G for the others.
    np.testing.assert_array_equal(selection.labels_ + 1, expected["classification"])
