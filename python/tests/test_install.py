"""Installing the package: cmake --install, pip into a fresh virtual environment
(with the system's site packages, offline; the build step builds the C
libraries into the package), and finding the library from an installed
prefix."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
PROBE = ("import naroresample as nr; print(nr.find_library()); "
         "print('%d.%d.%d' % nr.revision())")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """A prefix filled by cmake --install from the build under test."""
    build = os.environ.get("NARO_BUILD_DIR")
    if not build or not shutil.which("cmake"):
        pytest.skip("NARO_BUILD_DIR (set by CTest) names no build to install")
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", str(where)], check=True,
                   capture_output=True)
    return where


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NARO_LIBRARY", "NARO_SPEED_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                        "PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL",
                        "NARO_SOURCE_DIR", "NARO_CMAKE_BUILD_DIR", "NARO_CMAKE_ARGS",
                        "NARO_BUILD_LIBRARIES")}
    env["PKG_CONFIG_LIBDIR"] = "/nonexistent"    # no system .pc files
    env.update(extra)
    return env


def _probe(python, cwd, env):
    out = subprocess.run([python, "-c", PROBE], cwd=cwd, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_cmake_install_puts_the_package_beside_the_library(prefix, tmp_path):
    packages = list(prefix.glob("lib/python3*/dist-packages/naroresample/__init__.py"))
    assert len(packages) == 1
    path, rev = _probe("/usr/bin/python3", tmp_path,
                       _clean_env(PYTHONPATH=str(packages[0].parent.parent)))
    assert rev == "1.0.3"
    assert os.path.realpath(path).startswith(os.path.realpath(prefix) + os.sep)


def test_cmake_install_puts_the_speed_library_beside_the_package(prefix, tmp_path):
    packages = list(prefix.glob("lib/python3*/dist-packages/naroresample/__init__.py"))
    if not list(prefix.glob("lib*/**/libnarospeed.so.1")):
        pytest.skip("this build has no libnarospeed")
    out = subprocess.run(
        ["/usr/bin/python3", "-c", "from naroresample import speed; print(speed.find_library()); "
         "print(speed.status_message(-2005))"],
        cwd=tmp_path, env=_clean_env(PYTHONPATH=str(packages[0].parent.parent)),
        capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    path, message = out.stdout.splitlines()
    assert os.path.realpath(path).startswith(os.path.realpath(prefix) + os.sep)
    assert os.path.basename(path) == "libnarospeed.so.1" and "ridge" in message


ROOT = os.path.dirname(PYTHON_DIR)


def _make_venv(path, system_site_packages=True):
    args = ["/usr/bin/python3", "-m", "venv", "--without-pip", str(path)]
    if system_site_packages:
        args.insert(3, "--system-site-packages")
    subprocess.run(args, check=True)
    return str(path / "bin" / "python")


def _pip_install(python, source, **env):
    out = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "-q", str(source)], env=_clean_env(PIP_NO_INDEX="1", **env),
                         capture_output=True, text=True, timeout=1800)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.fixture(scope="module")
def source_tree(tmp_path_factory):
    """A copy of the source tree without its builds, as a user's checkout."""
    probe = subprocess.run(["/usr/bin/python3", "-c", "import setuptools, pip, venv, wheel"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("Debian's python3-pip, python3-setuptools, python3-venv or python3-wheel "
                    "missing")
    if not shutil.which("cmake"):
        pytest.skip("cmake missing")
    source = tmp_path_factory.mktemp("checkout") / "src"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "*.egg-info", "__pycache__", "naro-demo-output"))
    return source


# The build step compiles the libraries without optimisation here: what is
# tested is that pip builds, packages and loads them, and their records are
# the same at any level (no contraction, no fast-math anywhere), and -O0
# compiles them in a fraction of the time.
QUICK_BUILD = "'-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG' '-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG'"


@pytest.fixture(scope="module")
def venv(source_tree, tmp_path_factory):
    """A fresh virtual environment with the system's site packages (numpy),
    the package installed into it by pip from the source tree, offline: the
    build step builds the C libraries with CMake."""
    env_dir = tmp_path_factory.mktemp("venv") / "env"
    _pip_install(_make_venv(env_dir), source_tree / "python", NARO_CMAKE_ARGS=QUICK_BUILD)
    return env_dir


def _site_packages(env_dir):
    found = list(env_dir.glob("lib/python3*/site-packages/naroresample/__init__.py"))
    assert len(found) == 1, found
    return found[0].parent.parent


def test_pip_install_brings_its_libraries(venv, tmp_path):
    # Nothing set: no NARO_LIBRARY, PYTHONPATH, LD_LIBRARY_PATH or pkg-config
    # file; the console command runs the demo from the package's own libraries.
    out = subprocess.run([str(venv / "bin" / "naroresample"), "demo", "-o", "demo.png"],
                         cwd=tmp_path, env=_clean_env(), capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("wrote demo.png (") and " records, " in out.stdout
    assert "library reported" not in out.stdout and out.stderr == ""
    assert (tmp_path / "demo.png").stat().st_size > 0
    package = _site_packages(venv) / "naroresample"
    path, rev = _probe(str(venv / "bin" / "python"), tmp_path, _clean_env())
    assert rev == "1.0.3" and path == str(package / "lib" / "libnaroresample.so.1")


def test_pip_packages_every_library_the_install_puts_out(venv, prefix, tmp_path):
    package = _site_packages(venv) / "naroresample"
    installed = sorted(p.name for p in prefix.glob("lib*/libnaro*.so.[0-9]"))
    assert "libnaroresample.so.1" in installed
    assert sorted(p.name for p in (package / "lib").iterdir()) == installed
    if "libnarospeed.so.1" in installed:
        out = subprocess.run([str(venv / "bin" / "python"), "-c",
                              "from naroresample import speed; print(speed.find_library())"],
                             cwd=tmp_path, env=_clean_env(), capture_output=True, text=True)
        assert out.stdout.strip() == str(package / "lib" / "libnarospeed.so.1"), out.stderr


def test_without_numpy_the_package_says_what_to_install(venv, tmp_path):
    # A Python without NumPy that sees the installed package (and nothing of
    # the system's site packages).
    bare = _make_venv(tmp_path / "bare", system_site_packages=False)
    site = next((tmp_path / "bare").glob("lib/python3*/site-packages"))
    (site / "naroresample.pth").write_text(str(_site_packages(venv)) + "\n")
    for args in (["-m", "naroresample", "demo"], ["-m", "naroresample", "batch", "x", "--out",
                                                  str(tmp_path / "out")]):
        out = subprocess.run([bare] + args, cwd=tmp_path, env=_clean_env(), capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 1 and "Traceback" not in out.stderr, out.stderr
        assert len(out.stderr.splitlines()) == 1 and "python3-numpy" in out.stderr
    assert not (tmp_path / "out").exists()
    out = subprocess.run([bare, "-c", "import naroresample as nr; nr.Session"], cwd=tmp_path,
                         env=_clean_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 1 and "ImportError: naroresample needs NumPy" in out.stderr


def test_pure_package_finds_the_library_by_pkg_config_and_the_loader(source_tree, prefix,
                                                                     tmp_path):
    # Without its own libraries (NARO_BUILD_LIBRARIES=0) the package finds
    # those cmake --install put into a prefix.
    python = _make_venv(tmp_path / "env")
    _pip_install(python, source_tree / "python", NARO_BUILD_LIBRARIES="0")
    installed = subprocess.run([python, "-c", "import naroresample; print(naroresample.__file__)"],
                               cwd=tmp_path, env=_clean_env(), capture_output=True, text=True)
    assert installed.stdout.startswith(str(tmp_path / "env"))
    libdirs = [p.parent for p in prefix.glob("lib*/**/libnaroresample.so.1")]
    assert len(libdirs) == 1
    pc = next(prefix.glob("lib*/**/naroresample.pc")).parent
    path, rev = _probe(python, tmp_path, _clean_env(PKG_CONFIG_LIBDIR=str(pc)))
    assert rev == "1.0.3" and os.path.realpath(path) == \
        os.path.realpath(libdirs[0] / "libnaroresample.so.1")
    path, rev = _probe(python, tmp_path, _clean_env(LD_LIBRARY_PATH=str(libdirs[0])))
    assert (path, rev) == ("libnaroresample.so.1", "1.0.3")
    # the console command of the package
    out = subprocess.run([str(tmp_path / "env" / "bin" / "naroresample"), "--help"],
                         env=_clean_env(), capture_output=True, text=True)
    assert out.returncode == 0 and "plot" in out.stdout
