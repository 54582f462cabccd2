"""Build step of the naroresample package: pip builds the C libraries of the
source tree around this folder with CMake and places them inside the package
(naroresample/lib/), so that an installed package finds its own libraries
with nothing set.

    /usr/bin/python3 -m pip install --no-build-isolation ./python

Every shared library that `cmake --install` puts into the library folder goes
into the package under its SONAME (the name the package loads), so a library
added to the install rules travels with the package without being named here.
The libraries find each other beside themselves ($ORIGIN).

Settings (environment):
    NARO_SOURCE_DIR      the C source tree [the folder above this one]
    NARO_CMAKE_BUILD_DIR CMake build folder, kept between builds [build/cmake]
    NARO_CMAKE_ARGS      more arguments for CMake's configure step
    NARO_BUILD_LIBRARIES 0: build the pure-Python package only (the libraries
                         then come from cmake --install, pkg-config or the
                         loader, as without pip)
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_LIBS = os.path.join("naroresample", "lib")


def _source_tree():
    src = os.path.abspath(os.environ.get("NARO_SOURCE_DIR") or os.path.dirname(HERE))
    top = os.path.join(src, "CMakeLists.txt")
    try:
        with open(top) as f:
            if "project(NaroResample" in f.read():
                return src
    except OSError:
        pass
    sys.exit("naroresample: the C sources are not at %s (no CMakeLists.txt of the project): "
             "install from the python/ folder of a full source tree, name the tree with "
             "NARO_SOURCE_DIR, or set NARO_BUILD_LIBRARIES=0 and install the libraries with "
             "cmake --install" % src)


def _run(args, what):
    print("naroresample: %s: %s" % (what, " ".join(shlex.quote(a) for a in args)), flush=True)
    r = subprocess.run(args)
    if r.returncode != 0:
        sys.exit("naroresample: %s failed (exit status %d)" % (what, r.returncode))


def _soname_files(libdir):
    """{SONAME: real file} for every shared library in an installed library
    folder: the links lib<name>.so.<major> the loader resolves (the bare
    lib<name>.so development link is left out, unless it is the library
    itself, one built without a version)."""
    found = {}
    for name in sorted(os.listdir(libdir)):
        path = os.path.join(libdir, name)
        if re.fullmatch(r"lib[\w.+-]+?\.so\.\d+", name) or \
                (name.endswith(".so") and name.startswith("lib") and not os.path.islink(path)):
            found[name] = os.path.realpath(path)
    return found


def build_libraries(dest):
    """Configures, builds and installs the C libraries into a staging prefix
    and copies every shared library of it into dest. Returns their names."""
    src = _source_tree()
    build = os.path.abspath(os.environ.get("NARO_CMAKE_BUILD_DIR")
                            or os.path.join(HERE, "build", "cmake"))
    stage = build + "-stage"
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("naroresample: building the C libraries needs CMake and a C++ compiler "
                 "(Debian: sudo apt-get install cmake g++, or scripts/install-deps demo)")
    configure = [cmake, "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DNARO_BUILD_TESTS=OFF", "-DNARO_BUILD_TOOLS=OFF", "-DNARO_BUILD_BENCH=OFF",
                 "-DNARO_BUILD_FUZZ=OFF", "-DNARO_INSTALL_PYTHON=OFF",
                 "-DCMAKE_INSTALL_LIBDIR=lib", "-DCMAKE_INSTALL_RPATH=$ORIGIN"]
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    configure += shlex.split(os.environ.get("NARO_CMAKE_ARGS", ""))
    _run(configure, "configure")
    jobs = str(os.cpu_count() or 1)
    _run([cmake, "--build", build, "-j", jobs], "build")
    shutil.rmtree(stage, ignore_errors=True)
    _run([cmake, "--install", build, "--prefix", stage], "install")
    libs = _soname_files(os.path.join(stage, "lib"))
    if not any(n.startswith("libnaroresample.so.") for n in libs):
        sys.exit("naroresample: the build installed no libnaroresample")
    os.makedirs(dest, exist_ok=True)
    for name, real in libs.items():
        target = os.path.join(dest, name)
        shutil.copyfile(real, target)
        os.chmod(target, 0o755)
    return sorted(libs)


class BuildWithLibraries(build_py):
    """build_py, and then the C libraries into the package's lib/ folder."""

    def run(self):
        super().run()
        dest = os.path.join(self.build_lib, PACKAGE_LIBS)
        # Nothing of an earlier build in the same folder stays behind.
        shutil.rmtree(dest, ignore_errors=True)
        if os.environ.get("NARO_BUILD_LIBRARIES", "1") == "0":
            return
        names = build_libraries(dest)
        print("naroresample: packaged %s" % ", ".join(names), flush=True)


class BinaryDistribution(Distribution):
    """The wheel holds compiled libraries: it is tagged for this platform."""

    def has_ext_modules(self):
        return os.environ.get("NARO_BUILD_LIBRARIES", "1") != "0"


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=BinaryDistribution)
