"""scripts/check-includes on small made-up source trees: each case adds one
include to a tree that passes, and the check must accept or refuse it."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else str(pathlib.Path(__file__).resolve().parents[2] / "scripts/check-includes")

# A tree that passes: each folder includes its own header and the floors below;
# the tests of a part include the part, the session's tests the session.
BASE = {
    "common/memory.h": "",
    "simd/dispatch.h": '#include "common/memory.h"\n',
    "sample/fir_stage.h": '#include "simd/dispatch.h"\n',
    "tach/tach.h": '#include "common/memory.h"\n',
    "resample/resample.h": '#include "sample/fir_stage.h"\n#include "tach/tach.h"\n',
    "acquisition/acquisition.h": '#include "resample/resample.h"\n',
    "session/session.h": '#include "acquisition/acquisition.h"\n#include "naro_resample.h"\n',
    "session/session.cpp": '#include "session/session.h"\n#include <cstdio>\n',
    "speed/estimator.h": '#include "common/memory.h"\n#include "naro_speed.h"\n',
    "order/vk.h": '#include "order/vk.h"\n',
    "tests/session/session_access.h": '#include "session/session.h"\n',
    "tests/session/setup_test.cpp": '#include "session_access.h"\n#include "session/session.h"\n',
    "tests/resample/record_test.cpp": '#include "resample/resample.h"\n#include "support/machine_parts.h"\n',
    "tests/support/machine_parts.h": '#include "acquisition/acquisition.h"\n#include "naro_resample.h"\n',
}

# The check's list of includes still waiting for their parts' own interfaces
# is empty; these cases run a copy of the check with one entry in it.
WAITING = 'PENDING = {("tach/tach_fifo.cpp", "session/session.h")}\n'

# (file, text added to it or None to delete it, passes, a word of the message)
CASES = [
    ("the tree as it is", None, None, True, "all pointing down"),
    ("a lower folder in a header", "resample/record.cpp", '#include "common/memory.h"\n', True, "all pointing down"),
    ("a session header below session", "sample/data_fifo.cpp", '#include "session/session.h"\n', False,
     "src/sample/data_fifo.cpp:1: includes \"session/session.h\": a session header outside src/session/"),
    ("simd reaching up to sample", "simd/dispatch.cpp", '#include "sample/fir_stage.h"\n', False,
     "sample stands above simd"),
    ("common reaching up to tach", "common/trace.h", '\n#  include "tach/tach.h"\n', False,
     "src/common/trace.h:2:"),
    ("a folder beside, not below", "tach/edge_search.cpp", '#include "sample/fir_stage.h"\n', False,
     "sample stands beside tach"),
    ("the speed library reaching into resample", "speed/capi.cpp", '#include "resample/resample.h"\n', False,
     "speed is a library of its own"),
    ("resample reaching into the speed library", "resample/record.cpp", '#include "speed/estimator.h"\n', False,
     "speed is a library of its own"),
    ("a folder with no place in the order", "misc/thing.cpp", '#include "common/memory.h"\n', False,
     "has no place in the order"),
    ("a header of the same folder", "session/setup.cpp", '#include "session/session.h"\n', True, "all pointing down"),
    ("an upward include no entry waits for", "tach/tach_fifo.cpp", '#include "session/session.h"\n', False,
     "src/tach/tach_fifo.cpp:1: includes \"session/session.h\": a session header outside src/session/"),
    ("a session header in a test outside tests/session", "tests/resample/record_test.cpp",
     '#include "session/session.h"\n', False,
     "tests/resample/record_test.cpp:3: includes \"session/session.h\": a session header outside tests/session/"),
    ("a session test's header outside tests/session", "tests/support/machine_parts.h",
     '#include "session/session_access.h"\n', False, "a session header outside tests/session/"),
    ("a session header by a relative path", "tests/support/machine_parts.h",
     '#include "../../src/session/session.h"\n', False, "a session header outside tests/session/"),
    ("a session header in a session test", "tests/session/lifecycle_test.cpp",
     '#include "session/session.h"\n#include "session_access.h"\n', True, "no session header"),
]

# Cases run with WAITING in the check's list.
WAITING_CASES = [
    ("a waiting include", "tach/tach_fifo.cpp", '#include "session/session.h"\n', True, "(1 pending)"),
    ("a waiting include that is gone", None, None, False, "remove it from PENDING"),
]


def run(tree, waiting=False):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            path = pathlib.Path(root, rel) if rel.startswith("tests/") else pathlib.Path(root, "src", rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        check = CHECK
        if waiting:
            source = pathlib.Path(CHECK).read_text()
            assert source.count("\nPENDING = set()\n") == 1, "the check's list of waiting includes has moved"
            check = str(pathlib.Path(root, "check-includes"))
            pathlib.Path(check).write_text(source.replace("\nPENDING = set()\n", "\n" + WAITING))
        return subprocess.run([sys.executable, check, root], capture_output=True, text=True)


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for waiting, cases in ((False, CASES), (True, WAITING_CASES)):
            for name, rel, text, passes, message in cases:
                with self.subTest(name):
                    tree = dict(BASE)
                    if rel is not None:
                        # An empty text replaces the file's includes; otherwise it is added.
                        tree[rel] = text if text == "" else tree.get(rel, "") + text
                    result = run(tree, waiting)
                    self.assertEqual(result.returncode, 0 if passes else 1, result.stdout + result.stderr)
                    self.assertIn(message, result.stdout)


if __name__ == "__main__":
    unittest.main()
