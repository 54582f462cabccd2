"""Run in a subprocess by test_state.py: refuse one order setup of a session in
the way named by argv[1], then report as JSON what the binding believes and
whether the library still makes the records of the old settings."""

import json
import sys

import numpy as np

import naroresample as nr
from naroresample import _rules

case, library = sys.argv[1], sys.argv[2]
run = nr.run_up(duration=1.0, sample_rate=4096.0, block_size=512, resonance=None)
init = dict(library=library, sample_rate=4096.0, block_size=512)


def records(session):
    r = session.track(run.data, 0.0, edges=run.edges, blocks_per_call=2, max_records=16)
    return r.records, r.point_seconds + r.point_fraction


s = nr.Session(**init)
s.order_setup(0.5, 8.0)
before = [s.order_resolution, s.max_order, s.record_length]
if case == "library_-1016":
    _rules.order_setup_rules = lambda *args: None       # let the library refuse it
    refused = (2.0, 1.0)
elif case == "binding_-1016":
    refused = (2.0, 1.0)
elif case == "-1009":
    s.process(run.data[:, :2048], 0.0, run.edges[run.edges < 0.5])
    refused = (1.0, 4.0)
elif case == "-1010":
    refused = (1.0, 2e8)         # 2^30 points a record: 8 GiB for the positions
else:
    raise SystemExit("unknown case " + case)

try:
    s.order_setup(*refused)
    code = 0
except nr.NaroError as exc:
    code, text = exc.code, str(exc)
after = [s.order_resolution, s.max_order, s.record_length]
if case == "-1009":
    s.abort()
got, got_times = records(s)
with nr.Session(**init) as fresh:
    fresh.order_setup(0.5, 8.0)
    want, want_times = records(fresh)
print(json.dumps(dict(code=code, text=text, before=before, after=after,
                      shape=list(got.shape),
                      same=bool(got.size > 0 and np.array_equal(got, want) and
                                np.array_equal(got_times, want_times)))))
