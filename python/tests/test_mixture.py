"""GaussianMixture and MixtureSelection: the fitted parameters against the definitions of the
models and of the mixture density, the criteria's signs, errors, failed fits, data layouts,
threads, the GIL, sampling, and the module without scikit-learn."""
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from scipy.special import logsumexp
from scipy.stats import multivariate_normal, norm

import zelvar02
from zelvar02 import (FitFailedError, FitFailedWarning, GaussianMixture, InputError,
                      MixtureSelection)


@pytest.fixture(scope="module")
def blobs():
    """Three overlapping clusters in three dimensions, with different volumes, shapes and
    orientations, so that every model's constraint binds."""
    rng = np.random.default_rng(20270104)
    parts = []
    for centre, scale, n in (((0, 0, 0), (1.0, 0.5, 0.2), 120), ((3, 1, 0), (0.4, 1.2, 0.6), 100),
                             ((1, 4, 2), (0.8, 0.8, 0.8), 80)):
        rotation, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        parts.append(rng.normal(size=(n, 3)) * scale @ rotation.T + centre)
    return np.vstack(parts)


def mixture_log_density(gm, X):
    """log sum_k w_k phi(x; mu_k, Sigma_k) (+ w_0 / V), from the fitted attributes alone."""
    terms = [np.log(w) + (multivariate_normal(m, c).logpdf(X) if X.shape[1] > 1 else
                          norm(m[0], np.sqrt(c[0, 0])).logpdf(X[:, 0]))
             for w, m, c in zip(gm.weights_, gm.means_, gm.covariances_)]
    if gm.noise_weight_ > 0:
        terms.append(np.full(len(X), np.log(gm.noise_weight_ * gm.noise_density_)))
    return np.array(terms).T


FITS = [(model, 3, False) for model in ("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV",
                                        "VEV", "VVV")] + \
    [("VVV", 3, True), ("EII", 2, True), ("E", 2, False), ("V", 2, False), ("V", 2, True)]


@pytest.mark.parametrize("model, G, noise", FITS, ids=[f"{m}-{G}{'-noise' * n}" for m, G, n in FITS])
def test_density_memberships_and_criteria(model, G, noise, blobs):
    X = blobs[:, :1] if model in ("E", "V") else blobs
    n, p = X.shape
    gm = GaussianMixture(n_components=G, model=model, noise=noise).fit(X)
    assert gm.status_ == "converged"
    assert gm.means_.shape == (G, p) and gm.covariances_.shape == (G, p, p)
    terms = mixture_log_density(gm, X)
    expected = logsumexp(terms, axis=1)
    # 1e-9: two factorizations of the same covariances, log densities of order 10.
    np.testing.assert_allclose(gm.score_samples(X), expected, rtol=1e-9, atol=1e-9)
    assert gm.score_samples(X).sum() == pytest.approx(gm.log_likelihood_, rel=1e-10)
    proba = gm.predict_proba(X)
    assert proba.shape == (n, G + noise)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_allclose(proba, np.exp(terms - expected[:, None]), atol=1e-9)
    labels = gm.predict(X)
    best = np.argmax(proba, axis=1)
    np.testing.assert_array_equal(labels, np.where(best == G, -1, best))
    np.testing.assert_array_equal(gm.fit_predict(X), labels)
    # The criteria in scikit-learn's sign, from their definitions.
    log_likelihood, k = expected.sum(), gm.n_parameters_
    assert gm.bic(X) == pytest.approx(-2 * log_likelihood + k * np.log(n), rel=1e-10)
    assert gm.aic(X) == pytest.approx(-2 * log_likelihood + 2 * k, rel=1e-10)
    assert gm.icl(X) == pytest.approx(gm.bic(X) - 2 * np.log(proba.max(axis=1)).sum(),
                                      rel=1e-10)
    assert gm.score(X) == pytest.approx(expected.mean(), rel=1e-10)
    # The same fit (from the same start) in the run's table, whose BIC and ICL are in the
    # program's sign.
    row = MixtureSelection(models=[model], n_components=[G], noise=noise,
                           starts="hierarchy").fit(X).table_[0]
    assert row["bic"] == pytest.approx(-gm.bic(X), rel=1e-10)
    assert row["icl"] == pytest.approx(-gm.icl(X), rel=1e-10)


def eigen(covariance):
    values, vectors = np.linalg.eigh(covariance)
    return values[::-1], vectors[:, ::-1]


@pytest.mark.parametrize("model", ["EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV",
                                   "VEV", "VVV"])
def test_covariances_have_the_model_structure(model, blobs):
    """Sigma_k = lambda_k D_k A_k D_k': volume lambda = det^(1/p), shape A (eigenvalues over
    lambda), orientation D (eigenvectors; I: the axes). E: equal over k; V: free."""
    covariances = GaussianMixture(n_components=3, model=model).fit(blobs).covariances_
    p = blobs.shape[1]
    for c in covariances:
        np.testing.assert_allclose(c, c.T, atol=1e-12)
        assert np.all(np.linalg.eigvalsh(c) > 0)
    decompositions = [eigen(c) for c in covariances]
    volumes = np.array([np.prod(values) ** (1 / p) for values, _ in decompositions])
    shapes = np.array([values / volume for (values, _), volume in zip(decompositions, volumes)])
    letters = dict(zip("vso", model))

    def equal(values):
        return np.allclose(values, values[0], rtol=1e-8)

    assert equal(volumes) == (letters["v"] == "E")
    if letters["s"] == "I":
        np.testing.assert_allclose(shapes, 1.0, rtol=1e-10)
    else:
        assert equal(shapes) == (letters["s"] == "E")
    if letters["o"] == "I":
        for c in covariances:
            np.testing.assert_allclose(c, np.diag(np.diag(c)), atol=0)
    elif letters["s"] != "I":
        # |D_1' D_k| is the identity up to signs exactly when the orientations agree.
        overlaps = [np.abs(decompositions[0][1].T @ d) for _, d in decompositions]
        same = all(np.allclose(o, np.eye(p), atol=1e-6) for o in overlaps)
        assert same == (letters["o"] == "E")


def test_failed_fit_reports_its_status():
    X = np.c_[np.arange(8.0), 2 * np.arange(8.0)]  # on a line: no full covariance fits
    with pytest.warns(FitFailedWarning, match="singular"):
        gm = GaussianMixture(model="VVV").fit(X)
    assert gm.status_ == "singular" and not gm.converged_
    assert "singular covariance" in gm.reason_
    assert not hasattr(gm, "weights_") and not hasattr(gm, "lower_bound_")
    for method in (gm.predict, gm.predict_proba, gm.score_samples, gm.bic):
        with pytest.raises(FitFailedError, match="singular"):
            method(X)
    # In the table: no number for a failed fit, and the best among those that did not fail.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zelvar02.RunWarning)
        selection = MixtureSelection(n_components=[1, 2]).fit(X)
    table = selection.table_
    failed = table["status"] == "singular"
    assert set(table["model"][failed]) == {"EEE", "EEV", "VEV", "VVV"}
    assert np.all(np.isnan(table["bic"][failed])) and np.all(np.isfinite(table["bic"][~failed]))
    finite = np.flatnonzero(~failed)
    assert selection.best_index_ == finite[np.argmax(table["bic"][finite])]


ERRORS = [
    ("nan", np.array([[1.0, 2], [2, 3], [3, np.nan], [4, 4], [5, 1]]), {}, InputError,
     r"^row 3, column 2: the value is not a number \(NaN\)$"),
    ("infinite", np.array([[-np.inf, 2], [2, 3], [3, 5], [4, 4], [5, 1]]), {}, InputError,
     r"^row 1, column 1: the value is infinite \(-inf\)$"),
    ("too_few", np.array([[1.0, 2], [2, 3.5], [4, 1]]), {"n_components": 2}, InputError,
     r"^3 observations \(n_samples = 3\): fewer than the smallest requested fit needs \(6\)$"),
    ("one_dimensional", np.arange(5.0), {}, ValueError, "Reshape your data"),
    ("empty", np.empty((0, 2)), {}, InputError, r"no observations.*0 sample\(s\)"),
    ("text", np.array([["a", "b"], ["c", "d"]]), {}, ValueError, "must be numbers"),
    ("unknown_model", np.ones((5, 2)), {"model": "XYZ"}, InputError, "unknown model 'XYZ'"),
    ("univariate_model", np.eye(5), {"model": "E"}, InputError,
     "model E is univariate; data with several variables take the multivariate models"),
    ("components", np.eye(5), {"n_components": 0}, ValueError, "n_components must be"),
    ("init", np.eye(5), {"init": "random"}, ValueError, "init must be one of"),
    ("prior_entry", np.eye(5), {"prior": {"colour": 1}}, ValueError, "unknown entries 'colour'"),
    ("prior_shrinkage", np.arange(20.0).reshape(10, 2) % 7, {"prior": {"shrinkage": -1}},
     InputError,
     "^the prior's shrinkage must be a positive number$"),
    ("tol", np.eye(5), {"tol": -1.0}, ValueError, "tol must be"),
]


@pytest.mark.parametrize("name, X, params, error, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_carry_the_program_message(name, X, params, error, message):
    with pytest.raises(error, match=message):
        GaussianMixture(**params).fit(X)


def test_errors_after_fit(faithful):
    gm = GaussianMixture(n_components=2).fit(faithful)
    with pytest.raises(ValueError, match="X has 3 features, but GaussianMixture is expecting 2"):
        gm.predict(np.ones((4, 3)))
    bad = faithful[:5].copy()
    bad[4, 0] = np.inf
    with pytest.raises(InputError, match=r"^row 5, column 1: the value is infinite \(inf\)$"):
        gm.predict_proba(bad)
    with pytest.raises(zelvar02.InputError, match="no models given"):
        MixtureSelection(models=[]).fit(faithful)
    with pytest.raises(ValueError, match="criterion must be one of"):
        MixtureSelection(criterion="aic").fit(faithful)


def test_column_names_in_messages_and_attributes(faithful):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(faithful.copy(), columns=["eruptions", "waiting"])
    gm = GaussianMixture(n_components=2).fit(frame)
    assert list(gm.feature_names_in_) == ["eruptions", "waiting"]
    frame.iloc[6, 1] = np.nan
    with pytest.raises(InputError, match=r"^row 7, column 2 \('waiting'\): the value is not a "
                                         r"number \(NaN\)$"):
        GaussianMixture().fit(frame)
    selection = MixtureSelection(n_components=[1, 2]).fit(faithful)
    frame_table = selection.table_frame_
    assert list(frame_table.columns) == list(selection.table_.dtype.names)
    np.testing.assert_array_equal(frame_table["bic"].to_numpy(), selection.table_["bic"])


def layouts(X):
    wide = np.zeros((X.shape[0] * 2, X.shape[1] * 3))
    wide[::2, ::3] = X
    # float64 values one byte past an aligned address: the one layout the run cannot read in
    # place.
    raw = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(X.shape)
    unaligned[...] = X
    assert not unaligned.flags.aligned
    return {"C": np.ascontiguousarray(X), "F": np.asfortranarray(X), "strided": wide[::2, ::3],
            "unaligned": unaligned, "list": X.tolist()}


def run_of(X, **params):
    selection = MixtureSelection(hc_sample=100, **params).fit(X)
    return (selection.table_, selection.best_estimator_.predict_proba(X),
            selection.best_estimator_.score_samples(X))


def assert_same_run(run, reference, what):
    # Bit for bit: the same doubles in the same order whatever the layout or thread count.
    for field in ("log_likelihood", "bic", "icl", "n_iter"):
        np.testing.assert_array_equal(run[0][field], reference[0][field], err_msg=what)
    np.testing.assert_array_equal(run[1], reference[1], err_msg=what)
    np.testing.assert_array_equal(run[2], reference[2], err_msg=what)


@pytest.mark.parametrize("dataset", ["faithful", "iris"])
def test_identical_results_for_every_layout_and_thread_count(dataset, faithful, iris):
    X = {"faithful": faithful, "iris": iris}[dataset]
    reference = run_of(X, threads=1)
    for layout, data in layouts(X).items():
        for threads in (1, 3, 0):
            assert_same_run(run_of(data, threads=threads), reference, f"{layout}, {threads}")
    # float32 input is the float64 array of the same values.
    single = X.astype(np.float32)
    assert_same_run(run_of(single), run_of(single.astype(np.float64)), "float32")


def test_fit_releases_the_gil():
    X = np.random.default_rng(1).normal(size=(4000, 4))
    done, failures = threading.Event(), []

    def fit():
        try:
            MixtureSelection(n_components=range(1, 7), threads=1).fit(X)
        except Exception as error:  # reported below, after the loop has stopped
            failures.append(error)
        finally:
            done.set()

    worker = threading.Thread(target=fit)
    ticks, start = 0, time.perf_counter()
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    elapsed = time.perf_counter() - start
    assert not failures, failures
    assert elapsed > 0.05, "the fit was too quick to tell"
    # With the GIL held for the fit this thread could not wake before it ends: a few ticks at
    # most. Released, it wakes about every millisecond (a tenth of that rate is required).
    assert ticks > 0.1 * elapsed / 0.001


def test_sample_follows_the_fit(blobs):
    gm = GaussianMixture(n_components=3, model="VVV", random_state=3).fit(blobs)
    X, y = gm.sample(60000)
    again_X, again_y = GaussianMixture(n_components=3, model="VVV", random_state=3).fit(
        blobs).sample(60000)
    np.testing.assert_array_equal(X, again_X)
    counts = np.bincount(y, minlength=3)
    # Multinomial counts: within 5 standard deviations of n w_k.
    sd = np.sqrt(60000 * gm.weights_ * (1 - gm.weights_))
    assert np.all(np.abs(counts - 60000 * gm.weights_) < 5 * sd)
    for k in range(3):
        rows = X[y == k]
        # Sample means within 5 standard errors; covariances to about 5 / sqrt(n_k).
        se = np.sqrt(np.diag(gm.covariances_[k]) / len(rows))
        assert np.all(np.abs(rows.mean(axis=0) - gm.means_[k]) < 5 * se)
        np.testing.assert_allclose(np.cov(rows.T), gm.covariances_[k],
                                   atol=5 / np.sqrt(len(rows)) * np.abs(gm.covariances_[k]).max())
    with pytest.raises(NotImplementedError, match="noise"):
        GaussianMixture(n_components=2, noise=True).fit(blobs).sample(3)


def test_one_variable_takes_the_univariate_models(faithful):
    waiting = faithful[:, 1:]
    for model, univariate in (("VVV", "V"), ("EEE", "E"), ("VII", "V"), ("EEI", "E")):
        gm = GaussianMixture(n_components=2, model=model).fit(waiting)
        reference = GaussianMixture(n_components=2, model=univariate).fit(waiting)
        assert gm.model_ == univariate
        assert gm.log_likelihood_ == reference.log_likelihood_
    assert MixtureSelection().fit(waiting).table_["model"].tolist()[::9] == ["E", "V"]


@pytest.mark.parametrize("model", ["VVV", "EEE", "VII"])
def test_best_start_is_the_best_of_the_three(model, faithful):
    """init="best" fits from the hierarchy's, Ward's and k-means' starts and keeps the largest
    final log-likelihood, the earlier start on ties: the same as the best of the three fits
    from one start each."""
    single = {init: GaussianMixture(n_components=4, model=model, init=init).fit(faithful)
              for init in ("hierarchy", "ward", "kmeans")}
    best = GaussianMixture(n_components=4, model=model, init="best").fit(faithful)
    winner = max(single, key=lambda init: single[init].log_likelihood_)  # first on ties
    assert best.start_ == winner
    assert best.log_likelihood_ == single[winner].log_likelihood_
    np.testing.assert_array_equal(best.means_, single[winner].means_)
    for init, gm in single.items():
        assert gm.start_ == init


def test_constant_columns_are_left_out(faithful):
    X = np.c_[faithful[:, :1], np.full(len(faithful), 7.5), faithful[:, 1:]]
    with pytest.warns(zelvar02.RunWarning, match="constant"):
        gm = GaussianMixture(n_components=2).fit(X)
    np.testing.assert_array_equal(gm.columns_, [0, 2])
    reference = GaussianMixture(n_components=2).fit(faithful)
    assert gm.means_.shape == (2, 2)
    assert gm.log_likelihood_ == reference.log_likelihood_
    np.testing.assert_array_equal(gm.predict_proba(X), reference.predict_proba(faithful))
    drawn, _ = gm.sample(5)
    assert drawn.shape == (5, 3) and np.all(drawn[:, 1] == 7.5)


def test_without_scikit_learn(faithful):
    """NumPy alone: the estimators keep their parameters and methods (no scikit-learn base)."""
    script = """
import sys
sys.modules["sklearn"] = None  # every import of scikit-learn now fails
import numpy as np
import zelvar02
X = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1)
gm = zelvar02.GaussianMixture(n_components=2, model="EEE")
assert gm.get_params()["model"] == "EEE"
gm.set_params(n_components=3)
try:
    gm.set_params(colour="red")
except ValueError as error:
    assert "Invalid parameter" in str(error)
else:
    raise AssertionError("set_params took an unknown parameter")
assert repr(gm) == "GaussianMixture(model='EEE', n_components=3)", repr(gm)
try:
    gm.predict(X)
except zelvar02._base.NotFittedError:
    pass
else:
    raise AssertionError("an unfitted estimator predicted")
gm.fit(X)
selection = zelvar02.MixtureSelection().fit(X)
assert (selection.best_model_, selection.best_n_components_) == ("EEE", 3)
assert np.allclose(selection.predict_proba(X).sum(axis=1), 1)
print(repr(gm.bic(X)))
"""
    from conftest import ROOT
    done = subprocess.run([sys.executable, "-c", script, str(ROOT / "examples/data/faithful.csv")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == GaussianMixture(n_components=3, model="EEE").fit(faithful).bic(
        faithful)


def test_prior_map_estimate_in_closed_form(iris):
    """G = 1 under the default prior (mean: the data's, scale S, the sample covariance with
    divisor n - 1, nu = p + 2): the MAP covariance is (W + Lambda) / (n + nu + p + 2) with W =
    (n - 1) S, that is n S / (n + 2 p + 4), and the mean stays the data's."""
    n, p = iris.shape
    S = np.cov(iris.T)
    gm = GaussianMixture(model="VVV", prior="default").fit(iris)
    np.testing.assert_allclose(gm.covariances_[0], n * S / (n + 2 * p + 4), rtol=1e-12)
    np.testing.assert_allclose(gm.means_[0], iris.mean(axis=0), rtol=1e-13)
    used = gm.prior_
    np.testing.assert_allclose(used["mean"], iris.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(used["scale"], S, rtol=1e-12)
    assert (used["shrinkage"], used["degrees_of_freedom"]) == (0.01, p + 2)
    assert GaussianMixture(model="VVV").fit(iris).prior_ is None
