"""The examples in the docstrings run and print what they show."""
import doctest

import pytest

import zelvar02
from zelvar02 import _hierarchy, _mixture, _selection


@pytest.mark.parametrize("module", [zelvar02, _mixture, _selection, _hierarchy],
                         ids=lambda m: m.__name__)
def test_examples(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0
