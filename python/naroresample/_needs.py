"""What to install for a module this package needs: the message a command
prints instead of a traceback when NumPy, matplotlib, Dask or soundfile is
missing.
Imports nothing beyond the standard library."""

import sys

# top-level module: (name for people, Debian packages, pip names)
PACKAGES = {
    "numpy": ("NumPy", "python3-numpy", "numpy"),
    "matplotlib": ("matplotlib", "python3-matplotlib", "matplotlib"),
    "dask": ("Dask", "python3-dask python3-distributed", "dask distributed"),
    "distributed": ("Dask", "python3-dask python3-distributed", "dask distributed"),
    "soundfile": ("the soundfile module (libsndfile) to read sound files", "python3-soundfile",
                  "soundfile"),
}


def missing_module(exc):
    """The top-level module an ImportError says is missing, when it is one of
    PACKAGES, else None."""
    name = getattr(exc, "name", None) or ""
    top = name.split(".", 1)[0]
    return top if isinstance(exc, ImportError) and top in PACKAGES else None


def install_hint(module, needed_for="naroresample"):
    """One line: what needs the module, and how to install it."""
    what, debian, pip_names = PACKAGES[module]
    return ("%s needs %s, which this Python (%s) lacks: on Debian `sudo apt-get install %s` "
            "and run /usr/bin/python3 (a virtual environment made with "
            "--system-site-packages sees them), or `pip install %s`"
            % (needed_for, what, sys.executable, debian, pip_names))


def hint_for(exc, needed_for="naroresample"):
    """install_hint() for an ImportError of a module in PACKAGES, else None."""
    module = missing_module(exc)
    return install_hint(module, needed_for) if module else None
