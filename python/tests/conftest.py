import glob
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
ROOT = os.path.dirname(PYTHON_DIR)
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)

os.environ.setdefault("MPLBACKEND", "Agg")


@pytest.fixture(scope="session")
def library():
    """Path of the library under test: NARO_LIBRARY (set by CTest) or the one
    the package finds in the tree."""
    import naroresample
    path = naroresample.find_library()
    try:
        naroresample.load_library(path)
    except OSError as exc:
        pytest.skip("libnaroresample not available: %s" % exc)
    return path


@pytest.fixture(scope="session")
def reference(library):
    """The C program that drives the library directly (built next to it)."""
    path = os.environ.get("NARO_REFERENCE")
    if not path:
        lib_dir = os.path.dirname(os.path.realpath(library))
        candidates = glob.glob(os.path.join(lib_dir, "python", "naro_py_reference"))
        path = candidates[0] if candidates else None
    if not path or not os.access(path, os.X_OK):
        pytest.skip("naro_py_reference not built (target naro_py_reference)")
    return path
