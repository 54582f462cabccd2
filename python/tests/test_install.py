"""Installing the package: cmake --install, pip into a fresh virtual environment
(with the system's site packages, offline), and finding the library from an
installed prefix."""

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
                        "PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL")}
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


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh virtual environment with the system's site packages (numpy),
    the package installed into it by pip, offline."""
    probe = subprocess.run(["/usr/bin/python3", "-c", "import setuptools, pip, venv"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("Debian's python3-pip, python3-setuptools or python3-venv missing")
    root = tmp_path_factory.mktemp("venv")
    source = root / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "tests"))
    env_dir = root / "env"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(env_dir)], check=True)
    python = str(env_dir / "bin" / "python")
    out = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "-q", str(source)], env=_clean_env(PIP_NO_INDEX="1"),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return env_dir


def test_pip_install_finds_the_library_by_pkg_config_and_the_loader(venv, prefix, tmp_path):
    python = str(venv / "bin" / "python")
    installed = subprocess.run([python, "-c", "import naroresample; print(naroresample.__file__)"],
                               cwd=tmp_path, env=_clean_env(), capture_output=True, text=True)
    assert installed.stdout.startswith(str(venv))
    libdirs = [p.parent for p in prefix.glob("lib*/**/libnaroresample.so.1")]
    assert len(libdirs) == 1
    pc = next(prefix.glob("lib*/**/naroresample.pc")).parent
    path, rev = _probe(python, tmp_path, _clean_env(PKG_CONFIG_LIBDIR=str(pc)))
    assert rev == "1.0.3" and os.path.realpath(path) == \
        os.path.realpath(libdirs[0] / "libnaroresample.so.1")
    path, rev = _probe(python, tmp_path, _clean_env(LD_LIBRARY_PATH=str(libdirs[0])))
    assert (path, rev) == ("libnaroresample.so.1", "1.0.3")
    # the console command of the package
    out = subprocess.run([str(venv / "bin" / "naroresample"), "--help"], env=_clean_env(),
                         capture_output=True, text=True)
    assert out.returncode == 0 and "plot" in out.stdout
