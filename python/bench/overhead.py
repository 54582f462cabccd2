"""Cost of the binding over a lean ctypes loop on the same run.

Both drive the same order-mode session through the same blocks and edges, one
block per process call, drain the posted errors and return the same result
(records, trigger times, RPM and point times, joined over the calls); the lean
loop does that with preallocated buffers and the raw ctypes
function, the binding with Session.process (and Session.track). Runs are
paired (the order alternating from pair to pair), each timed in CPU time of
this process, and the figure is the median of the per-pair ratios, so a
machine that is busy or slows down for a while affects both sides of a pair
alike.

    /usr/bin/python3 python/bench/overhead.py [--pairs 15] [--channels 4]
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

import naroresample as nr  # noqa: E402
from naroresample import _lib  # noqa: E402


def make_run(channels, seconds, rate, block):
    run = nr.run_up(duration=seconds, rpm_start=600.0, rpm_stop=6000.0, sample_rate=rate,
                    block_size=block, channels=channels, noise=0.01)
    n = run.data.shape[1] // block
    calls = []
    taken = 0
    for b in range(n):
        stop = int(np.searchsorted(run.edges, (b + 1) * block / rate))
        e = run.edges[taken:stop]
        taken = stop
        whole = np.floor(e)
        start = b * block / rate
        calls.append((np.ascontiguousarray(run.data[:, b * block:(b + 1) * block]),
                      (np.floor(start), start - np.floor(start)),
                      (np.ascontiguousarray(whole), np.ascontiguousarray(e - whole))))
    return run, calls


SESSION = dict(num_tach_channels=1, oversample_rate=nr.OVERSAMPLE_1, pulses_per_rev=1,
               arm_source=nr.ARM_RPM_STEPS, trigger_source=nr.TRIGGER_AT_ARM, trigger_count=1)
ORDER = (0.25, 20.0)
ARM = (700.0, 25.0, 5900.0, nr.ARM_RISING)
MAX_RECORDS = 64


def binding_run(calls, channels, rate, block, library):
    out = []
    with nr.Session(library=library, num_channels=channels, sample_rate=rate,
                    block_size=block, **SESSION) as s:
        s.order_setup(*ORDER)
        s.arm_setup(*ARM)
        for data, t0, edges in calls:
            out.append(s.process(data, t0, edges, max_records=MAX_RECORDS))
    return nr.ProcessResult.concatenate(out).records_done


def track_run(run, channels, rate, block, library):
    with nr.Session(library=library, num_channels=channels, sample_rate=rate,
                    block_size=block, **SESSION) as s:
        s.order_setup(*ORDER)
        s.arm_setup(*ARM)
        r = s.track(run.data, 0.0, run.edges, blocks_per_call=1, max_records=MAX_RECORDS)
    return r.records_done


def lean_run(calls, channels, rate, block, library):
    lib = _lib.load(library).raw
    process, get_error = lib.NAROResample_process, lib.NAROResample_get_error
    h = ctypes.c_int32()
    rc = lib.NAROResample_init(channels, 1, rate, nr.OVERSAMPLE_1, block, 1, 0, 0,
                               nr.ARM_RPM_STEPS, 0, nr.TRIGGER_AT_ARM, 1, 0.0, 0, ctypes.byref(h))
    assert rc == 0
    length = ctypes.c_int32()
    lib.NAROResample_order_setup(h, *ORDER, ctypes.byref(length))
    lib.NAROResample_arm_setup(h, *ARM)
    L = length.value
    cap = MAX_RECORDS * channels * L
    recs = np.empty(cap)
    rs, rf, rr = np.empty(MAX_RECORDS), np.empty(MAX_RECORDS), np.empty(MAX_RECORDS)
    ps, pf = np.empty(MAX_RECORDS * L), np.empty(MAX_RECORDS * L)
    P = ctypes.POINTER(ctypes.c_double)
    ptrs = [a.ctypes.data_as(P) for a in (rs, rf, rr, ps, pf, recs)]
    done, state, freq = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    rpm, ts, tf = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
    code = ctypes.c_int32()
    msg = ctypes.create_string_buffer(128)
    count = (ctypes.c_int32 * 1)()
    es, ef = (P * 1)(), (P * 1)()
    out = []
    for data, t0, (s, f) in calls:
        count[0] = s.size
        es[0], ef[0] = s.ctypes.data_as(P), f.ctypes.data_as(P)
        process(h, 1, data.ctypes.data_as(P), t0[0], t0[1], count, es, ef, MAX_RECORDS, cap,
                ctypes.byref(freq), ctypes.byref(done), ptrs[0], ptrs[1], ptrs[2], ptrs[3],
                ptrs[4], ptrs[5], ctypes.byref(rpm), ctypes.byref(ts), ctypes.byref(tf),
                ctypes.byref(state))
        while get_error(h, ctypes.byref(code), 128, msg) == 0 and code.value != 0:
            pass
        n = done.value
        out.append((recs[:n * channels * L].reshape(n, channels, L).copy(), rs[:n].copy(),
                    rf[:n].copy(), rr[:n].copy(), ps[:n * L].reshape(n, L).copy(),
                    pf[:n * L].reshape(n, L).copy()))
    lib.NAROResample_close(h)
    # the same result as the binding's: every output joined over the calls
    joined = [np.concatenate([o[k] for o in out]) for k in range(6)]
    return joined[0].shape[0]


def lean_track_run(run, channels, rate, block, library):
    """The lean loop fed from the whole recording: blocks sliced out, edges
    shared out by time and split, as Session.track does."""
    x, edges = run.data, run.edges
    n = x.shape[1] // block
    calls = []
    taken = 0
    for b in range(n):
        stop = int(np.searchsorted(edges, (b + 1) * block / rate))
        e = edges[taken:stop]
        taken = stop
        whole = np.floor(e)
        start = b * block / rate
        calls.append((np.ascontiguousarray(x[:, b * block:(b + 1) * block]),
                      (np.floor(start), start - np.floor(start)), (whole, e - whole)))
    return lean_run(calls, channels, rate, block, library)


def timed(fn, *args):
    """CPU time of this process for one run: on a shared machine, waiting for
    a processor is not counted against either side."""
    t = time.process_time()
    result = fn(*args)
    return time.process_time() - t, result


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--pairs", type=int, default=15)
    p.add_argument("--channels", type=int, default=4)
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--rate", type=float, default=25600.0)
    p.add_argument("--block", type=int, default=1024)
    p.add_argument("--library")
    a = p.parse_args()
    library = nr.find_library(a.library)
    run, calls = make_run(a.channels, a.seconds, a.rate, a.block)
    args = (a.channels, a.rate, a.block, library)
    n_lean = lean_run(calls, *args)
    n_bind = binding_run(calls, *args)
    n_track = track_run(run, *args)
    if not n_lean == n_bind == n_track:
        raise SystemExit("the loops disagree: %d, %d, %d records" % (n_lean, n_bind, n_track))
    ratios, track_ratios, lean_times = [], [], []
    for i in range(a.pairs):
        order = [("b", binding_run, calls), ("l", lean_run, calls), ("t", track_run, run),
                 ("lt", lean_track_run, run)]
        if i % 2:
            order.reverse()
        t = {}
        for key, fn, data in order:
            t[key] = timed(fn, data, *args)[0]
        ratios.append(t["b"] / t["l"])
        track_ratios.append(t["t"] / t["lt"])
        lean_times.append(t["l"])
    print("run: %d channels, %g Hz, blocks of %d, %g s, %d process calls, %d records"
          % (a.channels, a.rate, a.block, a.seconds, len(calls), n_lean))
    print("lean ctypes loop: median %.1f ms per run" % (1e3 * statistics.median(lean_times)))
    print("Session.process per block / lean loop per block: median %.3f (min %.3f, max %.3f) over %d pairs"
          % (statistics.median(ratios), min(ratios), max(ratios), a.pairs))
    print("Session.track of the recording / lean loop over the recording: median %.3f (min %.3f, max %.3f) over %d pairs"
          % (statistics.median(track_ratios), min(track_ratios), max(track_ratios), a.pairs))


if __name__ == "__main__":
    main()
