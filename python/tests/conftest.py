"""Shared data: the program's bundled Old Faithful data, iris's four measurements from
scikit-learn's bundled copy, and the program zelvar02-cluster of the CMake build (ZELVAR_PROGRAM,
or build/zelvar02-cluster in the repository)."""
import os
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def faithful():
    return np.loadtxt(ROOT / "examples" / "data" / "faithful.csv", delimiter=",", skiprows=1)


@pytest.fixture(scope="session")
def iris():
    datasets = pytest.importorskip("sklearn.datasets")
    return datasets.load_iris().data


@pytest.fixture(scope="session")
def program():
    given = os.environ.get("ZELVAR_PROGRAM")
    path = Path(given or ROOT / "build" / "zelvar02-cluster")
    if not path.is_file():
        if given:
            pytest.fail(f"ZELVAR_PROGRAM={given} is not a file")
        pytest.skip(f"the program {path} is not built (set ZELVAR_PROGRAM)")
    return path
