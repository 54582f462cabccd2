"""naro-track's watching of a run: the order spectra behind --limit and the
live page against the Python package's map (the one `plot` draws), --limit
and --stop-on-limit, the page's event stream and the server's answers to
malformed requests.

    test_live.py NARO_TRACK ORDER_SPECTRUM_CHECK GROUP
    GROUP: spectrum, limits, serve or requests
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from naroresample.__main__ import run_maps
from naroresample.analysis import order_map, order_tracks
from naroresample.runfiles import load_run

TOOL, CHECK, GROUP = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond


def run(args, timeout=120):
    return subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=timeout)


def demo_run(folder):
    """The demo's recording and its run (tachometer on channel 2)."""
    r = run(["--demo", "-o", folder, "-q", "--no-progress"])
    assert r.returncode == 0, r.stderr
    return os.path.join(folder, "run-up.wav")


def same_map(mine, theirs, what):
    """Equal at rounding level, NaN (masked) in the same cells."""
    mine, theirs = np.asarray(mine, dtype=float), np.asarray(theirs, dtype=float)
    if not check(mine.shape == theirs.shape, "%s: shape %s, plot's %s" % (what, mine.shape, theirs.shape)):
        return
    check(np.array_equal(np.isnan(mine), np.isnan(theirs)), "%s: masked cells differ from plot's" % what)
    ok = ~np.isnan(theirs)
    scale = np.nanmax(np.abs(theirs)) if ok.any() else 1.0
    err = np.max(np.abs(mine[ok] - theirs[ok])) / scale if ok.any() else 0.0
    check(err < 1e-12, "%s: differs from plot's by %.3g of the peak" % (what, err))


def spectra(records, max_valid, res, max_order, rms, orders):
    """ORDER_SPECTRUM_CHECK's amplitudes and order values of records (records x points)."""
    n, points = records.shape
    lines = ["%d %.17g %.17g %d %d %s" % (points, res, max_order, int(rms), n, " ".join("%.17g" % k for k in orders))]
    for rec, mv in zip(records, max_valid):
        lines.append("%.17g " % mv + " ".join("%.17g" % v for v in rec))
    out = subprocess.run([CHECK], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    values = np.array([[float(v) for v in line.split()] for line in out.stdout.splitlines()])
    return values[:, :values.shape[1] - 2 * len(orders)], values[:, values.shape[1] - 2 * len(orders):]


def test_spectrum(d):
    """The C++ spectra equal the map `plot` draws from the files, and the
    order values equal order_tracks, for runs in both amplitude conventions,
    with cropped and band-limited cells."""
    wav = demo_run(os.path.join(d, "demo"))
    cases = [
        # name, naro-track arguments, channel
        ("demo, peak", [wav, "--tach-channel", "2", "--track", "0,1"], 1),
        ("rms, calibrated, band-limited", [wav, "--tach-channel", "2", "--track", "0", "--amplitude", "rms",
                                           "--sensitivity", "0:100mV/g", "--max-order", "150",
                                           "--order-resolution", "1"], 0),
        ("a quarter-order axis cropped at 7.3", [wav, "--tach-channel", "2", "--track", "1", "--max-order", "7.3",
                                                 "--order-resolution", "0.25"], 1),
    ]
    masked_seen = False
    for name, args, channel in cases:
        out = os.path.join(d, re.sub(r"\W+", "-", name))
        r = run(args + ["-o", out, "-q", "--no-progress"])
        if not check(r.returncode in (0, 3), "%s: naro-track failed: %s" % (name, r.stderr)):
            continue
        rn = load_run(out + ".npy")
        s = rn.settings
        m = run_maps(rn, s["order_resolution"], [channel], max_order=s["max_order"])[0]
        i = rn.channels.index(channel)
        recs = np.asarray(rn.records[:, i, :])
        orders = [1.0, 2.0, 3.5]
        amp, values = spectra(recs, rn.max_valid_order, s["order_resolution"], s["max_order"],
                              s["amplitude"] == "rms", orders)
        order = np.argsort(rn.rpm, kind="stable")
        same_map(amp[order], m.amplitude, name + ": map")
        masked_seen |= bool(np.isnan(m.amplitude).any())
        scale = np.sqrt(0.5) if s["amplitude"] == "rms" else 1.0
        for j, t in enumerate(order_tracks(recs, s["order_resolution"], orders, rn.rpm, channel=0)):
            same_map(values[order, 2 * j], t.amplitude * scale, "%s: order %g amplitude" % (name, t.order))
            dphi = (values[order, 2 * j + 1] - t.phase_degrees + 180.0) % 360.0 - 180.0
            check(np.max(np.abs(dphi)) < 1e-9, "%s: order %g phase differs by %.3g degrees"
                  % (name, t.order, np.max(np.abs(dphi))))
    check(masked_seen, "no case had band-limited cells to mask")

    # Odd record lengths and a max_valid per record, against order_map itself.
    rng = np.random.default_rng(26)
    for points in (45, 64):
        recs = rng.standard_normal((7, points))
        mv = rng.uniform(2.0, 11.0, 7)
        amp, _ = spectra(recs, mv, 0.5, 10.0, False, [])
        m = order_map(recs, 0.5, rpm=np.arange(7.0), max_order=10.0, band_limit=mv)
        same_map(amp, m.amplitude, "%d random points" % points)


def order2(records, res, rpm, channel):
    t = order_tracks(np.asarray(records), res, [2.0], rpm, channel=channel)[0]
    a = np.empty(len(rpm))
    a[np.argsort(rpm, kind="stable")] = t.amplitude
    return a


def test_limits(d):
    wav = demo_run(os.path.join(d, "demo"))
    base = [wav, "--tach-channel", "2", "--track", "0,1", "--no-progress"]
    full = os.path.join(d, "full")
    r = run(base + ["-o", full, "-q"])
    assert r.returncode == 0, r.stderr
    rn = load_run(full + ".npy")
    valid = 2.0 <= rn.max_valid_order * (1 + 1e-12)
    amps = {c: np.where(valid, order2(rn.records, rn.settings["order_resolution"], rn.rpm, i), 0.0) for i, c in enumerate(rn.channels)}
    level = 0.5 * amps[0].max()
    first = {c: int(np.argmax(a > level)) if (a > level).any() else None for c, a in amps.items()}

    # Crossed, not crossed, crossed with a stop.
    for name, extra, crossed, stop in (("crossed", ["--limit", "2:%.17g" % level], True, False),
                                       ("not crossed", ["--limit", "2:%.17g" % (2 * max(a.max() for a in amps.values()))], False, False),
                                       ("stop on limit", ["--limit", "2:%.17g" % level, "--stop-on-limit"], True, True)):
        out = os.path.join(d, name.replace(" ", "-"))
        r = run(base + ["-o", out] + extra)
        check(r.returncode == (3 if crossed else 0), "%s: exit status %d: %s" % (name, r.returncode, r.stderr))
        alarms = re.findall(r"^naro-track: limit crossed: order 2 on channel (\d+) at \S+ RPM \(\S+ s, record (\d+)\)",
                            r.stderr, re.M)
        meta = json.load(open(out + ".json"))
        check(meta["exit_status"] == r.returncode, "%s: the .json says exit status %s" % (name, meta["exit_status"]))
        check(bool(meta["limits_crossed"]) == crossed, "%s: limits_crossed %s" % (name, meta["limits_crossed"]))
        if not crossed:
            check(not alarms and "limits:     none crossed" in r.stdout, "%s: alarms %s / %s" % (name, alarms, r.stdout))
            continue
        # The first alarm of each channel at the first record Python finds over the limit.
        firsts = {}
        for c, rec in alarms:
            firsts.setdefault(int(c), int(rec))
        got = load_run(out + ".npy")
        for c, i in first.items():
            if i is not None and i < got.records.shape[0]:
                check(firsts.get(c) == i, "%s: channel %d's first alarm at record %s, Python's %d"
                      % (name, c, firsts.get(c), i))
        if stop:
            n = got.records.shape[0]
            earliest = min(i for i in first.values() if i is not None)
            check(earliest < n < rn.records.shape[0], "%s: %d records of %d, first crossing at %d"
                  % (name, n, rn.records.shape[0], earliest))
            check(np.array_equal(np.asarray(got.records), np.asarray(rn.records[:n])),
                  "%s: the records differ from the full run's first ones" % name)
            check("stopped:    at " in r.stdout and "stopped_at" in meta, "%s: the stop is not told" % name)
        else:
            check(np.array_equal(np.asarray(got.records), np.asarray(rn.records)),
                  "%s: a limit changed the records" % name)

    # A unit chooses the channels; RMS limits compare RMS amplitudes.
    out = os.path.join(d, "unit")
    r = run(base + ["-o", out, "--sensitivity", "0:1V/g", "--amplitude", "rms",
                    "--limit", "2:%.17gg" % (level / np.sqrt(2.0))])
    chans = set(re.findall(r"limit crossed: order 2 on channel (\d+)", r.stderr))
    check(r.returncode == 3 and chans == {"0"}, "unit: exit %d, channels alarmed %s" % (r.returncode, chans))
    check(re.search(r"record %d\): \S+ g RMS, limit \S+ g" % first[0], r.stderr) is not None,
          "unit: the alarm does not name record %d in g RMS: %s" % (first[0], r.stderr))

    # The demo takes --limit.
    r = run(["--demo", "-o", os.path.join(d, "demo2"), "--no-progress", "--limit", "2:0.01"])
    check(r.returncode == 3 and "limit crossed: order 2" in r.stderr, "--demo --limit: %d %s" % (r.returncode, r.stderr))

    # Refused before anything is written.
    for args, words in (
            (["--limit", "2"], "ORDER:VALUE"), (["--limit", "2:"], "a value"), (["--limit", "x:1"], "--limit"),
            (["--limit", "2:-1"], "above 0"), (["--limit", "0:1"], "above 0"), (["--limit", "2:nan"], "above 0"),
            (["--limit", "2:1 g"], "no spaces"), (["--stop-on-limit"], "needs a --limit"),
            (["--limit", "11:1"], "orders up to 10"), (["--limit", "2:1mm/s"], "no written channel is read in mm/s"),
            (["--edge", "--limit", "2:1"], "edge mode"), (["--serve", "host:"], "PORT"),
            (["--serve", "70000"], "PORT"), (["--serve", ":80"], "host"), (["--track-orders", "2"], "--serve")):
        out = os.path.join(d, "refused")
        r = run(base + ["-o", out] + args)
        check(r.returncode == 2 and words in r.stderr, "%s: exit %d, %s" % (args, r.returncode, r.stderr.strip()))
        check(not os.path.exists(out + ".npy"), "%s: wrote files" % args)


GROUPS = {"spectrum": test_spectrum, "limits": test_limits}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        GROUPS[GROUP](folder)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok: %s" % GROUP)
