"""A refused order setup leaves the binding's settings and the library's alike."""

import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def fail_alloc(tmp_path_factory):
    """The allocator that refuses requests above NARO_FAIL_ABOVE bytes."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the allocation-failure shim")
    out = tmp_path_factory.mktemp("shim") / "fail_alloc.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(out),
                    os.path.join(HERE, "reference", "fail_alloc.c")], check=True)
    return str(out)


CASES = [
    # case, code, what the message names
    ("binding_-1016", -1016, "order_resolution=2.0 must not exceed max_order=1.0"),
    ("library_-1016", -1016, "NAROResample_order_setup(order_resolution=2.0, max_order=1.0)"),
    ("-1009", -1009, "Invalid operation in current process state."),
    ("-1010", -1010, "NAROResample_order_setup(order_resolution=1.0, max_order=200000000.0)"),
]


@pytest.mark.parametrize("case,code,names", CASES)
def test_refused_order_setup_keeps_binding_and_library_alike(case, code, names, library,
                                                             fail_alloc):
    env = dict(os.environ, LD_PRELOAD=fail_alloc, NARO_FAIL_ABOVE=str(2**30),
               PYTHONPATH=os.pathsep.join([os.path.dirname(HERE),
                                           os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, os.path.join(HERE, "state_agreement.py"), case,
                           library], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["code"] == code
    assert names in got["text"]
    # the binding kept its settings, and the library makes the records of a
    # session that never saw the refusal, with as many points as the binding says
    assert got["after"] == got["before"] == [0.5, 8.0, 128]
    assert got["same"] and got["shape"][1:] == [1, 128]
