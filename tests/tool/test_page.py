"""naro-track's watching of a run: the order spectra behind --limit and the
live page against the Python package's map (the one `plot` draws), --limit
and --stop-on-limit, the page's event stream and the server's answers to
malformed requests.

    test_page.py NARO_TRACK ORDER_SPECTRUM_CHECK GROUP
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
from naroresample.analysis import order_map, order_tracks, revolutions_since_pulse
from naroresample.runfiles import load_run

TOOL, CHECK, GROUP = sys.argv[1], sys.argv[2], sys.argv[3]
from checks import check, failures, wav_frames  # noqa: E402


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

    # A limit on one channel watches that channel only.
    level1 = 0.5 * amps[1].max()
    out = os.path.join(d, "channel")
    r = run(base + ["-o", out, "--limit", "1:2:%.17g" % level1])
    alarms = re.findall(r"limit crossed: order 2 on channel (\d+) at \S+ RPM \(\S+ s, record (\d+)\)", r.stderr)
    check(r.returncode == 3 and alarms and {c for c, _ in alarms} == {"1"}
          and int(alarms[0][1]) == int(np.argmax(amps[1] > level1)),
          "a limit on channel 1: exit %d, alarms %s" % (r.returncode, alarms))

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
            (["--limit", "2:2:1"], "channel 2 is not written"), (["--limit", "x:2:1"], "by its number"),
            (["--limit", "-1:2:1"], "by its number"), (["--limit", "1:2:"], "a value"),
            (["--sensitivity", "0:1V/g", "--limit", "1:2:1g"], "no written channel is read in g, channel 1 is not"),
            (["--serve", "70000"], "PORT"), (["--serve", ":80"], "host"), (["--track-orders", "2"], "--serve")):
        out = os.path.join(d, "refused")
        r = run(base + ["-o", out] + args)
        check(r.returncode == 2 and words in r.stderr, "%s: exit %d, %s" % (args, r.returncode, r.stderr.strip()))
        check(not os.path.exists(out + ".npy"), "%s: wrote files" % args)


# ---- the live page's server

class Run:
    """naro-track running with --serve: its URL from stderr, its end."""

    def __init__(self, args):
        self.proc = subprocess.Popen([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err, self.port = [], None
        ready = threading.Event()

        def read_err():
            for line in self.proc.stderr:
                self.err.append(line)
                m = re.search(r"live page at http://127\.0\.0\.1:(\d+)/", line)
                if m:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()
        threading.Thread(target=read_err, daemon=True).start()
        self.out = ""
        ready.wait(60)
        assert self.port, "no URL on stderr: %s" % "".join(self.err)

    def wait(self, timeout=120):
        self.out = self.proc.stdout.read()
        self.proc.wait(timeout)
        time.sleep(0.2)
        return self.proc.returncode


class Viewer(threading.Thread):
    """Reads the event stream to its end: (event, data, arrival ms) each."""

    def __init__(self, port, path="/events"):
        super().__init__(daemon=True)
        self.port, self.path, self.events, self.error = port, path, [], None
        self.start()

    def run(self):
        import http.client
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            conn.request("GET", self.path)
            resp = conn.getresponse()
            self.status, self.type = resp.status, resp.getheader("Content-Type", "")
            event, data = None, []
            while True:
                line = resp.readline()
                if not line:
                    break
                line = line.decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and event:
                    self.events.append((event, "\n".join(data), time.time() * 1000.0))
                    if event == "end":
                        break
                    event, data = None, []
        except Exception as e:  # noqa: BLE001 - told by the test
            self.error = repr(e)

    def of(self, kind):
        """The messages of a kind, those in catch-up events included, in order."""
        out = []
        for e, d, _ in self.events:
            if e == kind:
                out.append(json.loads(d) if kind != "skipped" else d)
            elif e == "catchup":
                out += [m for k, m in json.loads(d) if k == kind]
        return out


def http_get(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8", "replace")


def demo_edges(wav, level, hysteresis):
    """The rising edges naro-track finds on the demo's pulse channel."""
    _, data = wav_frames(wav)
    return rising_edges(np.frombuffer(data, dtype="<f4").reshape(-1, 3)[:, 2], 25600.0, level, hysteresis)


def rising_edges(x, rate, level, hysteresis):
    """The rising edges naro-track finds on a pulse channel (a crossing of
    level after the signal was below level - hysteresis, the time
    interpolated between the two samples), in its arithmetic."""
    x = np.asarray(x).astype(np.float64)
    below = np.concatenate([[0], np.cumsum(x < level - hysteresis)])
    edges, armed_from = [], 0
    for k in np.nonzero((x[1:] >= level) & (x[:-1] < level))[0] + 1:
        if below[k] - below[armed_from] > 0:
            edges.append((float(k - 1) + (level - x[k - 1]) / (x[k] - x[k - 1])) / rate)
            armed_from = k + 1
    return np.array(edges)


def check_phases(rows, rn, c, edges, name):
    """The page's order tracks of channel c against the Python package's,
    the phases referred to the once-per-revolution pulse: equal at rounding
    level, none where Python has none, and holding still from record to
    record where Python's do."""
    s = rn.settings
    start = revolutions_since_pulse(rn.times, edges)
    rev = np.array([np.nan if r["rev"] is None else r["rev"] for r in rows], dtype=float)
    check(np.allclose(rev, start, rtol=0, atol=1e-12, equal_nan=True),
          "%s: the page's revolutions since the pulse differ from revolutions_since_pulse by %.3g" % (
              name, np.nanmax(np.abs(rev - start))))
    order = np.argsort(rn.rpm, kind="stable")
    i = rn.channels.index(c)
    tracks = order_tracks(np.asarray(rn.records), s["order_resolution"], [1.0, 2.0], rn.rpm, channel=i,
                          start_revolutions=start)
    for j, t in enumerate(tracks):
        valid = t.order <= rn.max_valid_order[order] * (1 + 1e-12)
        page = np.array([np.nan if r["k"][j][1] is None else r["k"][j][1] for r in rows], dtype=float)[order]
        theirs = np.where(valid, t.phase_degrees, np.nan)
        check(np.array_equal(np.isnan(page), np.isnan(theirs)),
              "%s: order %g has no phase in %d records, Python's in %d" % (name, t.order, np.isnan(page).sum(),
                                                                          np.isnan(theirs).sum()))
        both = ~np.isnan(page) & ~np.isnan(theirs)
        dphi = (page[both] - theirs[both] + 180.0) % 360.0 - 180.0
        check(both.sum() > 50 and np.max(np.abs(dphi)) < 1e-6, "%s: order %g phase differs by %.3g degrees"
              % (name, t.order, np.max(np.abs(dphi)) if dphi.size else np.nan))
        # From record to record (sorted by RPM) the phase moves by a few
        # degrees, as the machine's response does; referred to each record's
        # first point instead it would scatter over the circle.
        step = np.abs((np.diff(page[both]) + 180.0) % 360.0 - 180.0)
        raw = np.degrees(np.angle(order_tracks(np.asarray(rn.records), s["order_resolution"], [t.order], rn.rpm,
                                               channel=i)[0].value))[both]
        raw_step = np.abs((np.diff(raw) + 180.0) % 360.0 - 180.0)
        print("figure: %s order %g phase step from record to record: median %.2f degrees, %.1f referred to "
              "the first point" % (name, t.order, np.median(step), np.median(raw_step)))
        check(np.median(step) < 3.0 and np.median(raw_step) > 30.0,
              "%s: order %g's phase moves by %.1f degrees a record (median; %.1f referred to the first point)"
              % (name, t.order, np.median(step), np.median(raw_step)))


def test_rows_wait_for_their_mark(d):
    """Eight pulses a revolution, records of a quarter revolution, blocks of
    128 samples: most records are made before the next once-per-revolution
    mark (every 8th edge from the first) has come, so their rows wait for it;
    they reach the viewer in order, each referred to the mark as
    revolutions_since_pulse refers it from every 8th edge."""
    rate, seconds, f0, a = 25600, 6.0, 10.0, 6.0  # 600 to 2760 RPM
    t = np.arange(int(rate * seconds)) / rate
    rev = f0 * t + 0.5 * a * t * t
    frames = np.empty((t.size, 2), dtype="<f4")
    frames[:, 0] = np.cos(2 * np.pi * rev) + 0.5 * np.cos(4 * np.pi * rev + 0.3)
    frames[:, 1] = np.where((rev * 8) % 1.0 < 0.25, 0.8, 0.0)
    out = os.path.join(d, "marks")
    p = subprocess.Popen([TOOL, "--live", "-", "--raw", "f32le", "--rate", str(rate), "--channels", "2",
                          "--tach-channel", "1", "--ppr", "8", "--level", "0.4", "--hysteresis", "0.08",
                          "--order-resolution", "4", "--max-order", "8", "--block-size", "128",
                          "--arm", "rpm", "--rpm-start", "700",
                          "--rpm-step", "20", "--rpm-stop", "2700", "--trigger", "arm", "-o", out,
                          "--serve", "127.0.0.1:0", "--no-progress", "-q"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = None
    while port is None:
        m = re.search(rb"live page at http://127\.0\.0\.1:(\d+)/", p.stderr.readline() or b"x:0/")
        port = int(m.group(1)) if m else None
    threading.Thread(target=p.stderr.read, daemon=True).start()
    viewer = Viewer(port)
    time.sleep(0.3)
    p.stdin.write(frames.tobytes())
    p.stdin.close()
    p.wait(120)
    viewer.join(30)
    rn = load_run(out + ".npy")
    rows = viewer.of("row")
    n = rn.records.shape[0]
    if not check(n > 50 and [r["i"] for r in rows] == list(range(n)),
                 "8 pulses a revolution: %d records, rows %s" % (n, [r["i"] for r in rows][:5])):
        return
    start = revolutions_since_pulse(rn.times, rising_edges(frames[:, 1], float(rate), 0.4, 0.08)[::8])
    got = np.array([np.nan if r["rev"] is None else r["rev"] for r in rows], dtype=float)
    check(np.allclose(got, start, rtol=0, atol=1e-12, equal_nan=True) and np.isnan(start).sum() <= 2,
          "8 pulses a revolution: the page's revolutions since the mark differ from Python's by %.3g (%d none)"
          % (np.nanmax(np.abs(got - start)), np.isnan(got).sum()))
    print("figure: 8 pulses a revolution, quarter-revolution records: %d rows, latency record to viewer "
          "median %.1f ms, worst %.1f ms" % (n, *(lambda lat: (np.median(lat), lat.max()))(
              np.array([arrived - json.loads(data)["w"] for e, data, arrived in viewer.events if e == "row"]))))


def test_serve(d):
    """Ten viewers of two channels and a stuck one on a live demo run: every
    viewer of a channel gets the same rows, equal to the map `plot` draws
    from the files and to the Python package's order tracks, phases referred
    to the pulse; the alarm; the end; the stuck viewer does not hold the run."""
    wav = demo_run(os.path.join(d, "demo"))
    out = os.path.join(d, "live")
    run_ = Run(["--live-demo", "--speed", "4", "-o", out, "--serve", "127.0.0.1:0", "--limit", "2:0.2",
                "--no-progress"])
    stuck = socket.create_connection(("127.0.0.1", run_.port))
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")  # and never reads
    viewers = [Viewer(run_.port, "/events" if k < 5 else "/events?channel=1") for k in range(10)]
    status, headers, page = http_get(run_.port, "/")
    check(status == 200 and "text/html" in headers.get("Content-Type", ""), "GET /: %d %s" % (status, headers))
    check('new EventSource(channel === null ? "/events" : "/events?channel=" + channel)' in page,
          "the page does not open the event stream")
    check(not re.search(r"(src|href)=\"?https?:", page), "the page loads something from elsewhere")
    check("default-src 'none'" in headers.get("Content-Security-Policy", ""), "no content security policy")
    rc = run_.wait()
    for v in viewers:
        v.join(30)
    stuck.close()
    check(rc == 3, "exit status %d (a limit was crossed): %s" % (rc, "".join(run_.err)))
    rn = load_run(out + "/orders.npy")
    s = rn.settings
    maps = run_maps(rn, s["order_resolution"], rn.channels, max_order=s["max_order"])
    n = rn.records.shape[0]
    for i, v in enumerate(viewers):
        if not check(v.error is None and not v.is_alive(), "viewer %d: %s" % (i, v.error or "did not end")):
            continue
        rows = v.of("row")
        c = rn.channels[0 if i < 5 else 1]
        check([(r["i"], r["c"]) for r in rows] == [(k, c) for k in range(n)],
              "viewer %d: rows %s, the files hold %d records of channel %d"
              % (i, [(r["i"], r["c"]) for r in rows][:5], n, c))
        check(rows == viewers[0 if i < 5 else 5].of("row"), "viewer %d's rows differ from the first's" % i)
        ends = v.of("end")
        check(len(ends) == 1 and ends[0]["records"] == n and ends[0]["exit_status"] == 3, "viewer %d: end %s" % (i, ends))
        alarms = v.of("alarm")
        check(alarms and all(a["order"] == 2 for a in alarms), "viewer %d: alarms %s" % (i, alarms))
        check(v.of("setup") and v.of("setup")[0]["orders"] == list(maps[0].orders), "viewer %d: setup" % i)
        check(v.of("status"), "viewer %d: no status" % i)
    level, hysteresis = map(float, re.search(r"pulse crossing learned from the first second: level (\S+), "
                                             r"hysteresis (\S+)\n", run_.out).groups())
    edges = demo_edges(wav, level, hysteresis)
    for v, c, m in ((viewers[0], rn.channels[0], maps[0]), (viewers[5], rn.channels[1], maps[1])):
        rows = v.of("row")
        if len(rows) != n:
            continue
        amp = np.array([[np.nan if a is None else a for a in r["a"]] for r in rows])
        order = np.argsort(rn.rpm, kind="stable")
        same_map(amp[order], m.amplitude, "the page's map of channel %d" % c)
        check(np.array_equal([r["rpm"] for r in rows], rn.rpm), "the page's RPM differ from the files'")
        check_phases(rows, rn, c, edges, "channel %d" % c)
    lat = np.array([t - json.loads(d)["w"] for v in viewers for e, d, t in v.events if e == "row"])
    if lat.size:
        print("figure: latency from record to viewer over %d rows: median %.1f ms, worst %.1f ms"
              % (lat.size, np.median(lat), lat.max()))


MALFORMED = [
    # name, bytes sent, status expected
    ("garbage", b"GARBAGE\r\n\r\n", 400),
    ("no version", b"GET /\r\n\r\n", 400),
    ("unknown version", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400),
    ("URI too long", b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    ("header too long", b"GET / HTTP/1.1\r\nX-A: " + b"a" * 10000 + b"\r\n\r\n", 400),
    # The parser skips a header line without a colon: answered as if it were not there.
    ("header without colon", b"GET / HTTP/1.1\r\nBroken header\r\n\r\n", 200),
    ("NUL in the path", b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("a large body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n", 405),  # not read
    ("a GET with a body", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400),
    ("negative length", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400),
    ("length not a number", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400),
    ("bad chunk", b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400),
    ("POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405),
    ("DELETE", b"DELETE /events HTTP/1.1\r\nHost: x\r\n\r\n", 405),
    ("PUT a file", b"PUT /orders.npy HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 405),
    ("a file by path", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("a file by query", b"GET /?file=/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    ("unknown path", b"GET /settings HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    # The event stream's one parameter: a written channel's number.
    ("channel not a number", b"GET /events?channel=x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel negative", b"GET /events?channel=-1 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel empty", b"GET /events?channel= HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel too long", b"GET /events?channel=99999999999999999999 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel twice", b"GET /events?channel=0&channel=1 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel a file", b"GET /events?channel=/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("channel not written", b"GET /events?channel=2 HTTP/1.1\r\nHost: x\r\n\r\n", 404),
]


def answer(port, data, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)  # not half-closed: the server drops a peer that has gone
        got = b""
        while len(got) < 1 << 16:
            head, sep, body = got.partition(b"\r\n\r\n")
            length = re.search(rb"(?i)content-length: *(\d+)", head)
            if sep and length and len(body) >= int(length.group(1)):
                break  # the whole answer; the connection may stay open
            part = c.recv(4096)
            if not part:
                break
            got += part
    m = re.match(rb"HTTP/1\.[01] (\d{3})", got)
    return (int(m.group(1)) if m else None), got


def test_requests(d):
    """A table of malformed requests on loopback while a live run goes:
    each gets its refusal, the page still answers, stalled connections are
    closed by the read timeout, and the records are those of a run without
    the server."""
    out = os.path.join(d, "served")
    run_ = Run(["--live-demo", "--speed", "1", "-o", out, "--serve", "127.0.0.1:0", "--no-progress", "-q"])
    start = time.time()
    stalled = []
    for _ in range(12):
        c = socket.create_connection(("127.0.0.1", run_.port), timeout=20)
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # the rest never comes
        stalled.append(c)
    for name, data, expected in MALFORMED:
        try:
            status, got = answer(run_.port, data)
        except OSError as e:
            status, got = None, repr(e).encode()
        check(status == expected, "%s: answered %s, not %d: %r" % (name, status, expected, got[:120]))
        if name == "a file by query":
            check(b"EventSource" in got and b"root:" not in got, "a file by query: not the page")
    status, _, _ = http_get(run_.port, "/")
    check(status == 200, "the page after the malformed requests: %d" % status)
    # A second run cannot take the port (and half of the viewers) of this one.
    second = os.path.join(d, "second")
    r = run(["--live-demo", "--speed", "20", "-o", second, "--no-progress", "-q",
             "--serve", "127.0.0.1:%d" % run_.port])
    check(r.returncode == 1 and "cannot listen on 127.0.0.1:%d" % run_.port in r.stderr
          and not os.path.exists(os.path.join(second, "orders.npy")),
          "a second run on the same port: %d %s" % (r.returncode, r.stderr))
    for c in stalled:
        # Closed by the server's read timeout (with or without a refusal
        # first): the reading ends.
        closed = False
        try:
            while c.recv(4096):
                pass
            closed = True
        except socket.timeout:
            pass
        except OSError:
            closed = True
        check(closed, "a stalled connection was still open after 20 s")
        c.close()
    spent = time.time() - start
    check(spent < 60, "the table took %.0f s" % spent)
    rc = run_.wait()
    check(rc == 0, "the served run: exit status %d: %s" % (rc, "".join(run_.err)))
    plain = os.path.join(d, "plain")
    r = run(["--live-demo", "--speed", "20", "-o", plain, "--no-progress", "-q"])
    check(r.returncode == 0, "the plain run: %s" % r.stderr)
    # Any host but a loopback one is warned of.
    for host, warned in (("0.0.0.0", True), ("localhost", False), ("127.0.0.1", False)):
        r = run(["--live-demo", "--speed", "20", "-o", os.path.join(d, "host"), "--no-progress", "-q",
                 "--serve", host + ":0"])
        check(r.returncode == 0 and ("which other machines may reach" in r.stderr) == warned
              and "live page at http://%s:" % host in r.stderr, "--serve %s:0: %d %s" % (host, r.returncode, r.stderr))
    a, b = load_run(out + "/orders.npy"), load_run(plain + "/orders.npy")
    check(np.array_equal(np.asarray(a.records), np.asarray(b.records)) and np.array_equal(a.rpm, b.rpm),
          "the served run's records differ from the plain run's")
    # Runs that end at once (a stream of a few samples) end, server and all,
    # however soon after it started they stop it.
    hung = 0
    for k in range(30):
        try:
            subprocess.run([TOOL, "--live", "-", "--raw", "f32le", "--rate", "25600", "--channels", "2",
                            "--tach-channel", "1", "--level", "0.4", "--hysteresis", "0.08", "-o",
                            os.path.join(d, "short"), "--serve", "127.0.0.1:0", "-q", "--no-progress"],
                           input=bytes(4096), capture_output=True, timeout=15)
        except subprocess.TimeoutExpired:
            hung += 1
    check(hung == 0, "%d of 30 served runs of a few samples did not end" % hung)


def test_serve_all(d):
    test_serve(d)
    test_rows_wait_for_their_mark(d)


GROUPS = {"spectrum": test_spectrum, "limits": test_limits, "serve": test_serve_all, "requests": test_requests}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        GROUPS[GROUP](folder)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok: %s" % GROUP)
