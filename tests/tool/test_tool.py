#!/usr/bin/python3
"""End-to-end tests of naro-track on small generated recordings.

Usage: test_tool.py TOOL DIRECT_HELPER GROUP
GROUP is one of: compare (records against the library called directly, for a
WAV, a FLAC, an AIFF and a raw recording, analog and pulse-file tachometers),
refusals (bad input: non-zero exit and nothing left behind), faults (runs
that complete with a fault to name: message, exit status, files; and
interrupts), demo, speed (no pulse channel: the speed estimated from the
vibration against the pulses), text (text recordings, decimal points and
decimal commas, against the same samples in a raw file).
"""
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

TOOL, DIRECT, GROUP = sys.argv[1], sys.argv[2], sys.argv[3]
from checks import check, failures  # noqa: E402


def run(args, cwd):
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


# ---------------------------------------------------------------- signals

RATE = 8192.0
SECONDS = 3.0
F0, ACCEL = 12.0, 6.0  # shaft: 720 RPM rising by 360 RPM per second


def revolutions(t):
    return F0 * t + 0.5 * ACCEL * t * t


def pulse_times(ppr, end, f0=F0, accel=ACCEL):
    """Times of the tachometer pulses: angle law solved for k/ppr revolutions."""
    k = np.arange(1, int((f0 * end + 0.5 * accel * end * end) * ppr) + 1)
    return (-f0 + np.sqrt(f0 * f0 + 2.0 * accel * k / ppr)) / accel


def run_up(columns, rate=RATE, seconds=SECONDS, f0=F0, accel=ACCEL):
    """Frames of the given columns: ('order', k, amplitude), ('pulse', ppr, lo, hi)
    or ('noise', amplitude)."""
    t = np.arange(int(rate * seconds)) / rate
    rev = f0 * t + 0.5 * accel * t * t
    noise = np.random.default_rng(14)
    out = []
    for col in columns:
        if col[0] == "order":
            out.append(col[2] * np.sin(2 * np.pi * col[1] * rev))
        elif col[0] == "noise":
            out.append(col[1] * noise.standard_normal(len(t)))
        else:
            _, ppr, lo, hi = col
            frac = rev * ppr - np.floor(rev * ppr)
            out.append(np.where(frac < 0.3, hi, lo))
    return np.stack(out, axis=1)


def write_wav16(path, frames, rate=RATE):
    ints = np.clip(np.round(frames * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(int(rate))
        w.writeframes(ints.tobytes())


def write_with_libsndfile(path, frames, work):
    raw = os.path.join(work, "convert.f64")
    frames.astype("<f8").tofile(raw)
    rc, _, err = run([DIRECT, "write=" + path, "raw=" + raw, "rate=%d" % RATE,
                      "channels=%d" % frames.shape[1]], work)
    assert rc == 0, err


def write_pulses(path, times):
    with open(path, "w") as f:
        f.write("# pulse times in seconds\n")
        for t in times:
            f.write("%.17g\n" % t)


# ---------------------------------------------------------------- compare

CASES = [
    # name, file kind, columns, tool options, direct-call settings
    dict(name="wav16 analog pulse channel in the middle, order mode, immediate arm, phase trigger",
         kind="wav", columns=[("order", 1, 0.5), ("pulse", 1, -0.6, 0.6), ("order", 3, 0.25)],
         tool=["--tach-channel", "1", "--level", "0", "--hysteresis", "0.1", "--max-order", "8",
               "--order-resolution", "0.5", "--block-size", "512"],
         direct=dict(tach=1, level=0, hyst=0.1, track="0,2", res=0.5, maxorder=8, block=512, oversample=1,
                     ppr=1, arm=0, trig=1, trigcount=0),
         orders={0: (1, 0.5), 1: (3, 0.25)}, min_records=40),
    dict(name="flac24 analog, auto level, one channel, RPM-step arming, trigger at the arm point",
         kind="flac", columns=[("order", 2, 0.4), ("order", 1.5, 0.3), ("pulse", 1, 0.0, 0.9)],
         tool=["--tach-channel", "2", "--track", "1", "--arm", "rpm", "--rpm-start", "800",
               "--rpm-step", "100", "--rpm-stop", "1700", "--trigger", "arm", "--order-resolution", "0.5"],
         direct=dict(tach=2, level="auto", hyst="auto", track="1", res=0.5, maxorder=10, block=1024,
                     oversample=1, ppr=1, arm=1, armstart=800, armstep=100, armstop=1700, armmode=0,
                     trig=0, trigcount=1),
         rpm_steps=list(range(800, 1701, 100)), min_records=10),
    # The pulse pass reads a 16-bit file's pulse channel as stored: the
    # crossing it finds must be the one the direct call finds from the
    # samples libsndfile scales.
    dict(name="wav16 analog pulse channel last, auto level, order mode, immediate arm, phase trigger",
         kind="wav", columns=[("order", 2, 0.3), ("order", 1, 0.6), ("pulse", 1, 0.07, 0.83)],
         tool=["--tach-channel", "2", "--max-order", "6", "--order-resolution", "0.5", "--block-size", "256"],
         direct=dict(tach=2, level="auto", hyst="auto", track="0,1", res=0.5, maxorder=6, block=256,
                     oversample=1, ppr=1, arm=0, trig=1, trigcount=0),
         orders={0: (2, 0.3), 1: (1, 0.6)}, min_records=40),
    dict(name="raw float64 with a pulse file, 4 pulses per revolution, edge mode, time steps",
         kind="raw", columns=[("order", 1, 0.7), ("order", 2, 0.2)], ppr=4,
         tool=["--raw", "--rate", "%d" % RATE, "--channels", "2", "--ppr", "4", "--edge",
               "--order-resolution", "0.5", "--arm", "time", "--time-step", "0.25", "--trigger-count", "2",
               "--block-size", "1000", "--oversample", "2"],
         direct=dict(raw_rate=RATE, raw_channels=2, track="0,1", res=0.5, maxorder=0, block=1000,
                     oversample=2, ppr=4, arm=2, armstart=0, armstep=0.25, armstop=1, trig=1, trigcount=2),
         min_records=15),
    dict(name="aiff16 with a pulse file, channels in reverse order, one CSV",
         kind="aiff", columns=[("order", 1, 0.5), ("order", 2.5, 0.4)], ppr=1,
         tool=["--track", "1,0", "--max-order", "5", "--format", "csv"],
         direct=dict(track="1,0", res=1, maxorder=5, block=1024, oversample=1, ppr=1, arm=0, trig=1,
                     trigcount=0),
         min_records=25),
]


def load_tool_output(base, csv_format, channels, points):
    rows = np.loadtxt(base + ".csv", delimiter=",", skiprows=1, ndmin=2)
    if csv_format:
        data = rows[:, 4:].reshape(len(rows), channels, points) if len(rows) else np.zeros((0, channels, points))
    else:
        data = np.load(base + ".npy")
    return rows[:, 1], rows[:, 2], data


def compare_case(case, work):
    name = case["name"]
    frames = run_up(case["columns"])
    ext = {"wav": ".wav", "flac": ".flac", "aiff": ".aiff", "raw": ".f64"}[case["kind"]]
    rec = os.path.join(work, "rec" + ext)
    if case["kind"] == "wav":
        write_wav16(rec, frames)
    elif case["kind"] == "raw":
        frames.astype("<f8").tofile(rec)
    else:
        write_with_libsndfile(rec, frames, work)
    tool = [TOOL, rec, "-o", os.path.join(work, "out"), "--no-progress"] + case["tool"]
    direct = [DIRECT, "in=" + rec, "out=" + os.path.join(work, "direct")]
    if "ppr" in case:
        pulses = os.path.join(work, "pulses.txt")
        write_pulses(pulses, pulse_times(case["ppr"], SECONDS))
        tool += ["--pulses", pulses]
        direct.append("pulses=" + pulses)
    direct += ["%s=%s" % kv for kv in case["direct"].items()]

    rc, out, err = run(tool, work)
    if not check(rc == 0 and err == "", "%s: tool exit %d, stderr %r" % (name, rc, err)):
        return
    rc, dout, derr = run(direct, work)
    if not check(rc == 0, "%s: direct call failed: %s" % (name, derr)):
        return
    points = int(dout.strip())
    channels = len(case["direct"]["track"].split(","))
    times, rpms, data = load_tool_output(os.path.join(work, "out"), "--format" in case["tool"], channels, points)
    ref = np.fromfile(os.path.join(work, "direct.f64"), dtype="<f8").reshape(-1, channels, points)
    ref_meta = np.loadtxt(os.path.join(work, "direct.txt"), ndmin=2)
    print("%s: %d records of %d x %d" % (name, len(ref), channels, points))
    check(len(ref) >= case["min_records"], "%s: only %d records" % (name, len(ref)))
    check(data.shape == ref.shape, "%s: shape %s, direct call %s" % (name, data.shape, ref.shape))
    if data.shape != ref.shape:
        return
    check(np.array_equal(data.view(np.uint64), ref.view(np.uint64)), "%s: records differ from the direct call" % name)
    check(np.array_equal(times, ref_meta[:, 0] + ref_meta[:, 1]), "%s: trigger times differ" % name)
    check(np.array_equal(rpms, ref_meta[:, 2]), "%s: RPMs differ" % name)
    check("records:    %d" % len(ref) in out, "%s: summary lacks the record count:\n%s" % (name, out))

    # Independent of the direct call: the trigger RPM is the run-up's speed at
    # the trigger time, and each order has its amplitude.
    settled = times > 0.25
    true_rpm = (F0 + ACCEL * times) * 60.0
    check(np.all(np.abs(rpms[settled] - true_rpm[settled]) < 0.01 * true_rpm[settled]),
          "%s: trigger RPMs off the run-up" % name)
    for ch, (order, amp) in case.get("orders", {}).items():
        res = case["direct"]["res"]
        spec = np.abs(np.fft.rfft(data[settled, ch, :], axis=1)) * 2 / points
        got = spec[:, int(round(order / res))]
        check(np.all(np.abs(got - amp) < 0.01 * amp), "%s: channel %d order %g amplitude %s, expected %g"
              % (name, ch, order, got.min(), amp))
    if "rpm_steps" in case:
        check(list(rpms) == [float(r) for r in case["rpm_steps"]], "%s: arm RPMs %s" % (name, list(rpms)))


def group_compare():
    for case in CASES:
        work = tempfile.mkdtemp(prefix="naro-track-test-")
        try:
            compare_case(case, work)
        finally:
            shutil.rmtree(work)


# ---------------------------------------------------------------- refusals

def group_refusals():
    work = tempfile.mkdtemp(prefix="naro-track-test-")
    try:
        frames = run_up([("order", 1, 0.5), ("pulse", 1, -0.6, 0.6)])
        wav = os.path.join(work, "rec.wav")
        write_wav16(wav, frames)
        flat = os.path.join(work, "flat.wav")
        write_wav16(flat, np.stack([frames[:, 0], np.zeros(len(frames))], axis=1))
        junk = os.path.join(work, "junk.wav")
        with open(junk, "w") as f:
            f.write("these are not samples\n" * 50)
        odd = os.path.join(work, "odd.f64")
        frames.astype("<f8").tofile(odd)
        with open(odd, "ab") as f:
            f.write(b"\0" * 8)
        few = os.path.join(work, "few.txt")
        write_pulses(few, [0.5, 1.0])
        bad = os.path.join(work, "bad.txt")
        with open(bad, "w") as f:
            f.write("0.1\n0.2\nzero point three\n")
        back = os.path.join(work, "back.txt")
        write_pulses(back, [0.1, 0.2, 0.15, 0.3])
        short = os.path.join(work, "short.wav")
        write_wav16(short, frames[:100])
        ragged = os.path.join(work, "ragged.csv")
        with open(ragged, "w") as f:
            f.write("a,b\n0.1,0.2\n0.3\n")
        commas = os.path.join(work, "commas.csv")
        with open(commas, "w") as f:
            f.write("a;b\n-0,0296;0,0245\n0,0012;-0,5\n")
        tabbed = os.path.join(work, "tabbed.txt")
        with open(tabbed, "w") as f:
            f.write("0\t-0,5\t1,25e-3\n0,01\t0,5\t-1,25e-3\n")
        uneven = os.path.join(work, "uneven.csv")
        with open(uneven, "w") as f:
            f.write("".join("%g,%g,%g\n" % (t, 0.0, 0.0) for t in [0, 0.001, 0.002, 0.0035, 0.0045]))
        pulse = ["--tach-channel", "1"]

        # args, exit status, text the message must contain
        cases = [
            (["missing.wav"] + pulse, 1, "cannot open recording 'missing.wav': No such file or directory"),
            ([junk] + pulse, 1, "cannot read '%s' as a recording" % junk),
            ([work] + pulse, 1, "it is a folder"),
            ([odd, "--raw", "--rate", "8192", "--channels", "2"] + pulse, 1, "not a whole number of frames"),
            ([short] + pulse, 1, "shorter than one block"),
            ([wav, "--tach-channel", "2"], 1, "pulse channel 2 is out of range: '%s' has 2 channels (0 to 1)" % wav),
            ([wav, "--track", "0,5"] + pulse, 1, "channel 5 is out of range"),
            ([wav, "--block-size", "1000"] + pulse, 1,
             "the library refuses --order-resolution 1 with --max-order 10: Invalid parameter value specified. "
             "(-1016); order mode needs a --block-size that is a multiple of 64"),
            # A highest order below the resolution (0 included) resolves nothing.
            ([wav, "--order-resolution", "20"] + pulse, 2, "--max-order 10 is below the order resolution 20"),
            ([wav, "--max-order", "0"] + pulse, 2, "--max-order 0 is below the order resolution 1"),
            ([wav, "--oversample", "3"] + pulse, 1, "Invalid oversample rate specified. (-1014)"),
            ([wav, "--ppr", "0"] + pulse, 1, "Invalid tachometer pulses per revolution value specified. (-1013)"),
            ([wav, "--arm", "rpm", "--rpm-start", "2000", "--rpm-step", "10", "--rpm-stop", "1000"] + pulse, 1,
             "the library refuses the RPM steps (start 2000, step 10, stop 1000): Invalid parameter value"),
            ([wav, "--hysteresis", "-1"] + pulse, 1, "the library refuses the pulse crossing"),
            ([wav, "--level", "0.9"] + pulse, 1, "no tachometer pulses found: pulse channel 1 does not cross level 0.9"),
            ([flat] + pulse, 1, "no tachometer pulses found: pulse channel 1 holds the constant value 0"),
            ([wav, "--pulses", few], 1, "no tachometer pulses found: fewer than three pulse times"),
            ([wav, "--pulses", bad], 1, "line 3: 'zero point three' is not a time"),
            ([wav, "--pulses", back], 1, "pulse times must increase, but 0.15 follows 0.2"),
            ([wav], 2, "give the tachometer either as --tach-channel"),
            ([wav, "--speed-from", "1", "--rpm-range", "400:3000"] + pulse, 2, "it excludes --tach-channel and --pulses"),
            ([wav, "--speed-from", "1", "--rpm-range", "400:3000", "--pulses", few], 2, "it excludes --tach-channel"),
            ([wav, "--speed-from", "1"], 2, "--speed-from needs the rough speed range: --rpm-range LO:HI"),
            ([wav, "--speed-from", "1", "--rpm-range", "900:400"], 2, "--rpm-range needs 0 < LO < HI"),
            ([wav, "--rpm-range", "400:900"] + pulse, 2, "belong to --speed-from"),
            ([wav, "--speed-from", "1", "--rpm-range", "400:3000", "--slope", "falling"], 2,
             "they do not apply to --speed-from"),
            ([wav, "--trigger", "arm", "--trigger-count", "0"] + pulse, 2, "--trigger arm needs a --trigger-count"),
            ([wav, "--bogus"] + pulse, 2, "unknown option --bogus"),
            ([ragged, "--csv", "--rate", "100"] + pulse, 1, "line 3: 1 column, the lines before have 2"),
            # Decimal commas read as separators would double the channels.
            ([commas, "--csv", "--rate", "100"] + pulse, 1,
             "line 2: '-0,0296;0,0245' looks like numbers with decimal commas; give --decimal-comma"),
            ([tabbed, "--csv", "--time-column", "0"] + pulse, 1, "line 1: '0\t-0,5\t1,25e-3' looks like numbers"),
            ([wav, "--decimal-comma"] + pulse, 2, "--decimal-comma belongs to --csv"),
            # Sizes of the run are refused before anything is estimated from them.
            ([wav, "--order-resolution", "0"] + pulse, 2, "--order-resolution must be > 0, not 0"),
            ([wav, "--order-resolution", "-0.5", "--edge"] + pulse, 2, "--order-resolution must be > 0, not -0.5"),
            ([wav, "--arm", "time", "--time-step", "0"] + pulse, 2, "--time-step must be > 0, not 0"),
            ([wav, "--arm", "rpm", "--rpm-start", "800", "--rpm-step", "-100", "--rpm-stop", "1700"] + pulse, 2,
             "--rpm-step must be > 0, not -100"),
            ([uneven, "--csv", "--time-column", "0"] + pulse, 1, "the time column steps by 0.0015 s at row 3"),
            ([ragged, "--csv"] + pulse, 2, "--csv needs the sample rate"),
            ([wav, "--sensitivity", "0:5furlongs/g"] + pulse, 2, "the unit 'furlongs/g' is not V, mV or uV"),
            ([wav, "--sensitivity", "0:-3mV/g"] + pulse, 2, "--sensitivity needs a finite value above 0"),
            ([wav, "--sensitivity", "7:1"] + pulse, 1, "--sensitivity channel 7 is out of range"),
        ]
        if os.environ.get("NARO_TRACK_SPEED") == "1":
            cases += [
                # No pulse channel: the speed from the vibration of order 1
                # (720 to 1800 RPM here), refused where the range misses it.
                ([wav, "--track", "0", "--speed-from", "1", "--rpm-range", "3000:6000"], 1,
                 "speed estimate refused: The ridge was lost in every frame"),
                ([wav, "--speed-from", "1", "--rpm-range", "400:3000", "--speed-anchor", "5"], 2,
                 "--speed-anchor is TIME:HZ"),
                ([wav, "--speed-from", "1", "--rpm-range", "400:3000", "--speed-channels", "4"], 1,
                 "speed channel 4 is out of range"),
                ([wav, "--track", "0", "--speed-from", "1", "--rpm-range", "400:3000", "--max-bytes", "100k"], 1,
                 "the speed estimate holds its 1 channel(s) of the whole recording in memory, about 393.2 kB"),
            ]
        outdir = os.path.join(work, "out")
        os.mkdir(outdir)
        keep = os.path.join(outdir, "kept.npy")
        for args, status, text in cases:
            with open(keep, "w") as f:
                f.write("an earlier result\n")
            rc, out, err = run([TOOL] + args + ["-o", os.path.join(outdir, "kept"), "--no-progress"], work)
            label = " ".join(args)
            check(rc == status, "%s: exit %d, expected %d (%s)" % (label, rc, status, err.strip()))
            check(text in err, "%s: message %r lacks %r" % (label, err.strip(), text))
            if "must be > 0" in text:
                check("estimated size" not in out, "%s: refused after a size estimate: %r" % (label, out))
            check(os.listdir(outdir) == ["kept.npy"], "%s: left behind %s" % (label, os.listdir(outdir)))
            with open(keep) as f:
                check(f.read() == "an earlier result\n", "%s: overwrote an earlier output" % label)
    finally:
        shutil.rmtree(work)



# ---------------------------------------------------------------- faults

def order_amplitude(data, order, res):
    """Amplitude of one order in each record (records x points)."""
    return np.abs(np.fft.rfft(data, axis=1))[:, int(round(order / res))] * 2 / data.shape[1]


def make_fault_inputs(work):
    """The recordings of the fault table, by name."""
    f = {}
    base = run_up([("order", 1, 0.5), ("pulse", 1, -0.6, 0.6)])
    f["wav"] = os.path.join(work, "rec.wav")
    write_wav16(f["wav"], base)
    # Non-finite samples: 100 NaN in the data channel, or in the pulse channel.
    for name, ch in (("nan_data", 0), ("nan_tach", 1)):
        frames = base.copy()
        frames[8192:8292, ch] = np.nan
        f[name] = os.path.join(work, name + ".f64")
        frames.astype("<f8").tofile(f[name])
    # A vibration channel (orders 1 and 5.5 plus noise) beside a real pulse channel.
    parts = run_up([("order", 1, 0.2), ("order", 5.5, 0.2), ("noise", 0.15), ("pulse", 1, -0.6, 0.6)])
    f["vib"] = os.path.join(work, "vib.wav")
    write_wav16(f["vib"], np.stack([parts[:, :3].sum(axis=1), parts[:, 3]], axis=1))
    # A WAV cut to a quarter of the length its header announces.
    with open(f["wav"], "rb") as src:
        whole = src.read()
    f["cut"] = os.path.join(work, "cut.wav")
    with open(f["cut"], "wb") as dst:
        dst.write(whole[: len(whole) // 4])
    # A coast-down: the run-up played backwards, 1800 RPM down to 720 RPM.
    f["coast"] = os.path.join(work, "coast.wav")
    write_wav16(f["coast"], base[::-1].copy())
    # A plate run-up at 1280 Hz, 900 to 3600 RPM, carrying a constant order 8,
    # with its exact pulse times.
    f["slow"] = os.path.join(work, "slow.wav")
    write_wav16(f["slow"], run_up([("order", 8, 0.5)], rate=1280, seconds=6, f0=15, accel=7.5), rate=1280)
    f["slow_pulses"] = os.path.join(work, "slow.txt")
    write_pulses(f["slow_pulses"], pulse_times(1, 6, f0=15, accel=7.5))
    # A text recording: time, acceleration sensor in volts (100 mV/g, order 1
    # of 0.05 V = 0.5 g), pulse channel, with a header line.
    f["text"] = os.path.join(work, "plate.csv")
    t = np.arange(len(base)) / RATE
    with open(f["text"], "w") as out:
        out.write("time_s,acc_V,tach_V\n")
        for ti, (a, p) in zip(t, base * [0.1, 1.0]):
            out.write("%.9f,%.9g,%.9g\n" % (ti, a, p))
    return f


RAW = ["--raw", "--rate", "%d" % RATE, "--channels", "2"]
PULSE = ["--tach-channel", "1"]
NPY = ["rec-orders.csv", "rec-orders.json", "rec-orders.npy"]

# name: the fault the row catches; input; options; exit status; text on
# stderr; files written into the output folder (None: the row's own -o).
FAULT_CASES = [
    dict(fault="orders above the input filter's band read as a quiet machine, without a word",
         input="slow", args=["--pulses", "{slow_pulses}", "--max-order", "10"], status=0,
         text="records lost orders above their flat band",
         also="--max-order 10 is more than this 1280 Hz recording supports at its top speed",
         files=["slow-orders.csv", "slow-orders.json", "slow-orders.npy"], check="band"),
    dict(fault="a huge --max-order writes gigabytes without asking",
         input="wav", args=PULSE + ["--max-order", "1000000"], status=1, text="more than --max-bytes 2.0 GB",
         files=[]),
    dict(fault="a time step that repeats records without end runs away",
         input="wav", args=PULSE + ["--arm", "time", "--time-step", "1e-12", "--trigger", "arm"], status=1,
         text="raise --max-bytes to run them anyway", files=[]),
    dict(fault="the size limit is not the user's to raise or lower",
         input="wav", args=PULSE + ["--max-bytes", "100k"], status=1, text="more than --max-bytes 100.0 kB",
         files=[]),
    dict(fault="a time step no run can move on with repeats one record without end",
         input="wav", args=PULSE + ["--edge", "--arm", "time", "--time-step", "1e-12", "--trigger", "arm",
                                    "--max-bytes", "1000T"], status=1,
         text="the library refuses --time-step 1e-12", files=[]),
    dict(fault="an RPM step finer than the pulses can resolve repeats one record without end",
         input="wav", args=PULSE + ["--edge", "--arm", "rpm", "--rpm-start", "600", "--rpm-step", "1e-9",
                                    "--rpm-stop", "6000", "--trigger", "arm", "--max-bytes", "1000T"], status=0,
         text="", files=["rec-edges.csv", "rec-edges.json", "rec-edges.npy"], check="increasing"),
    dict(fault="NaN samples in a data channel spoil records silently",
         input="nan_data", args=RAW + PULSE, status=3,
         text="channel 0 holds 100 non-finite samples (NaN or infinite) from 1.000 s to 1.012 s",
         also="hold non-finite values",
         files=["nan_data-orders.csv", "nan_data-orders.json", "nan_data-orders.npy"], check="nan"),
    dict(fault="NaN samples in the pulse channel lose records as a bare internal error",
         input="nan_tach", args=RAW + PULSE, status=3,
         text="pulse channel 1 holds 100 non-finite samples",
         files=["nan_tach-orders.csv", "nan_tach-orders.json", "nan_tach-orders.npy"], check="finite"),
    dict(fault="a vibration channel used as the tachometer passes as success",
         input="vib", args=["--tach-channel", "0", "--track", "1"], status=3,
         text="pulse channel 0 does not look like a tachometer",
         files=["vib-orders.csv", "vib-orders.json", "vib-orders.npy"]),
    dict(fault="a cut WAV is tracked as if it were whole",
         input="cut", args=PULSE, status=3, text="is shorter than its header promises: 0.749 s of the 3.000 s",
         files=["cut-orders.csv", "cut-orders.json", "cut-orders.npy"]),
    dict(fault="a coast-down under run-up arming is blamed on the pulse channel",
         input="coast", args=PULSE + ["--arm", "rpm", "--rpm-start", "800", "--rpm-step", "100",
                                      "--rpm-stop", "1700", "--trigger", "arm"], status=3,
         text="--direction falling (or both) fits this recording",
         files=["coast-orders.csv", "coast-orders.json", "coast-orders.npy"]),
    dict(fault="the option named for a coast-down does not work",
         input="coast", args=PULSE + ["--arm", "rpm", "--rpm-start", "800", "--rpm-step", "100",
                                      "--rpm-stop", "1700", "--trigger", "arm", "--direction", "falling"], status=0,
         text="", files=["coast-orders.csv", "coast-orders.json", "coast-orders.npy"], check="coast"),
    dict(fault="-o DIR/ writes hidden files named .npy, .csv and .json",
         input="wav", args=PULSE, out="new/", status=0, text="", files=None, check="dir/"),
    dict(fault="-o on an existing folder writes a file beside it",
         input="wav", args=PULSE, out="", status=0, text="", files=NPY),
    dict(fault="text recordings cannot be read; calibration and its unit are lost",
         input="text", args=["--csv", "--time-column", "0", "--tach-channel", "1", "--track", "0",
                             "--sensitivity", "0:100mV/g", "--amplitude", "rms"], status=0, text="",
         files=["plate-orders.csv", "plate-orders.json", "plate-orders.npy"], check="text"),
]


def fault_case(case, inputs, work, index):
    label = case["fault"]
    outdir = os.path.join(work, "out%d" % index)
    os.mkdir(outdir)
    out = outdir if case.get("out") is None else os.path.join(outdir, case["out"])
    args = [a.format(**inputs) for a in case["args"]]
    rc, stdout, err = run([TOOL, inputs[case["input"]], "-o", out, "--no-progress"] + args, work)
    check(rc == case["status"], "%s: exit %d, expected %d (%s)" % (label, rc, case["status"], err.strip()))
    check(case["text"] in err, "%s: stderr %r lacks %r" % (label, err.strip(), case["text"]))
    check(case.get("also", "") in err, "%s: stderr %r lacks %r" % (label, err.strip(), case.get("also")))
    if case["status"] == 0:
        check("warning" in err or err == "", "%s: unexpected stderr %r" % (label, err))
    written = sorted(os.listdir(outdir))
    if case["files"] is not None:
        check(written == case["files"], "%s: wrote %s, expected %s" % (label, written, case["files"]))
        for name in case["files"]:  # the summary names every file written
            check(os.path.join(outdir, name) in stdout, "%s: summary does not name %s" % (label, name))
    if not case["files"] and case["files"] is not None:
        return
    stem = os.path.join(outdir, os.path.splitext(case["files"][0])[0]) if case["files"] else None
    kind = case.get("check")
    if kind == "dir/":
        inner = os.path.join(outdir, "new")
        check(written == ["new"] and sorted(os.listdir(inner)) == NPY, "%s: wrote %s" % (label, written))
        return
    with open(stem + ".json") as f:
        meta = json.load(f)
    rows = np.loadtxt(stem + ".csv", delimiter=",", skiprows=1, ndmin=2)
    data = np.load(stem + ".npy")
    check(meta["exit_status"] == case["status"] and (len(meta["faults"]) > 0) == (case["status"] == 3),
          "%s: .json exit_status %s faults %s" % (label, meta["exit_status"], meta["faults"]))
    check(meta["max_valid_order"] == list(rows[:, 3]), "%s: max_valid_order differs in .csv and .json" % label)
    if kind == "band":
        # Valid orders are flat; every order the filter removed is marked.
        amp = order_amplitude(data[:, 0, :], 8, 1.0)
        valid = rows[:, 3] >= 8
        check(valid.sum() >= 5 and (~valid).sum() >= 5, "%s: %d valid, %d limited" % (label, valid.sum(), (~valid).sum()))
        check(np.all(np.abs(amp[valid] - 0.5) < 0.005), "%s: valid order 8 reads %s" % (label, amp[valid]))
        check(np.all(rows[amp < 0.49, 3] < 8), "%s: a lost order 8 is marked valid" % label)
        check(np.all(rows[:, 3] <= 10), "%s: max_valid_order above --max-order: %s" % (label, rows[:, 3]))
        check(meta["records_band_limited"] == (rows[:, 3] < 10).sum(), "%s: band-limited count" % label)
    elif kind == "nan":
        bad = ~np.isfinite(data).all(axis=(1, 2))
        check(1 <= bad.sum() <= 5, "%s: %d records hold NaN" % (label, bad.sum()))
        check("%d records" % bad.sum() in err or (bad.sum() == 1 and "1 record " in err),
              "%s: the count of spoiled records is not named: %s" % (label, err))
        # Both faults name their records by number, counted over the whole
        # run: those touching the NaN span (frames 8192 to 8291) from each
        # record's time and speed, and the spoiled ones.
        t, rpm = rows[:, 1], np.abs(rows[:, 2])
        t_end = t + 60.0 / (np.maximum(rpm, 1e-9) * meta["order_resolution"])
        touching = np.flatnonzero((t <= 8291 / RATE) & (t_end >= 8192 / RATE))
        for named, idx in (("records touching that span: %s\n", touching), ("%s hold non-finite values", np.flatnonzero(bad))):
            text = named % ("%d record%s (%d%s)" % (len(idx), "s" * (len(idx) != 1), idx[0],
                                                   "" if idx[0] == idx[-1] else " to %d" % idx[-1]))
            check(len(idx) > 0 and text in err, "%s: stderr %r lacks %r" % (label, err.strip(), text))
    elif kind == "finite":
        check(np.isfinite(data).all(), "%s: records hold non-finite values" % label)
    elif kind == "increasing":
        # about one record per pulse at most, each later than the one before
        check(len(rows) >= 10 and np.all(np.diff(rows[:, 1]) > 0),
              "%s: %d records, times not increasing" % (label, len(rows)))
    elif kind == "coast":
        check(np.array_equal(rows[:, 2], np.arange(1700.0, 799.0, -100.0)),
              "%s: arm RPMs %s" % (label, rows[:, 2]))
    elif kind == "text":
        check(meta["units"] == ["g"] and meta["amplitude"] == "rms" and abs(meta["sample_rate"] - RATE) < 1e-3,
              "%s: .json units %s amplitude %s rate %s" % (label, meta["units"], meta["amplitude"], meta["sample_rate"]))
        amp = order_amplitude(data[rows[:, 1] > 0.25, 0, :], 1, 1.0)
        check(len(amp) > 20 and np.all(np.abs(amp - 0.5) < 0.005), "%s: order 1 reads %s g" % (label, amp))


def interrupt_case(inputs, work):
    """SIGINT and SIGTERM stop a run that is busy fetching many long records,
    promptly, with status 130 and nothing left behind (the interrupt used to be
    seen only after the drain loop)."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        outdir = os.path.join(work, "interrupted-%d" % sig)
        os.mkdir(outdir)
        p = subprocess.Popen([TOOL, inputs["wav"], "-o", os.path.join(outdir, "run"), "--no-progress", "-q",
                              "--tach-channel", "1", "--max-order", "2000", "--order-resolution", "0.05",
                              "--max-bytes", "1000T"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Signal once the outputs are open: the run is then in its stream.
        deadline = time.monotonic() + 30
        while not os.listdir(outdir) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        p.send_signal(sig)
        sent = time.monotonic()
        err = p.communicate(timeout=60)[1]
        waited = time.monotonic() - sent
        check(p.returncode == 130 and "interrupted" in err, "signal %d: exit %s, %r" % (sig, p.returncode, err))
        check(waited < 1, "signal %d: the run took %.1f s to stop" % (sig, waited))
        check(os.listdir(outdir) == [], "signal %d: left %s" % (sig, os.listdir(outdir)))


def group_faults():
    work = tempfile.mkdtemp(prefix="naro-track-test-")
    try:
        inputs = make_fault_inputs(work)
        for i, case in enumerate(FAULT_CASES):
            fault_case(case, inputs, work, i)
        interrupt_case(inputs, work)
        slow_shaft_case(work)
    finally:
        shutil.rmtree(work)


def slow_shaft_case(work):
    """A shaft at 30 RPM, below the 46.9 RPM that 8192 Hz, 1 pulse per
    revolution, resolution 1 and blocks of 1024 support in order mode (62.6
    RPM for a record held for a late glitch): the tool names both limits
    before the run, and the records there are lost."""
    path = os.path.join(work, "slow.wav")
    write_wav16(path, run_up([("order", 1, 0.5), ("pulse", 1, -0.6, 0.6)], seconds=9.0, f0=0.5, accel=0.0))
    rc, out, err = run([TOOL, path, "-o", os.path.join(work, "slow"), "--no-progress", "--tach-channel", "1",
                        "--level", "0", "--hysteresis", "0.1"], work)
    check("below 46.9 RPM (the slowest shaft these settings support" in out,
          "slow shaft: the limit is named before the run: " + out + err)
    # A record held for a late glitch needs one more pulse interval: + 3
    # instead of + 2 pulse intervals, 62.6 RPM.
    check("a record held for a late glitch needs one more pulse interval of samples, so below 62.6 RPM" in out,
          "slow shaft: the limit of a held record is named too: " + out)
    check(rc == 3, "slow shaft: records lost, exit status 3, not %d: %s" % (rc, err))

# ---------------------------------------------------------------- demo

def group_demo():
    work = tempfile.mkdtemp(prefix="naro-track-test-")
    try:
        rc, out, err = run([TOOL], work)  # no recording: the demo, into ./naro-demo-output
        check(rc == 0 and err == "", "demo: exit %d, stderr %r" % (rc, err))
        folder = os.path.join(work, "naro-demo-output")
        check(sorted(os.listdir(folder)) == ["orders.csv", "orders.json", "orders.npy", "run-up.wav"],
              "demo files: %s" % os.listdir(folder))
        print(out)
        data = np.load(os.path.join(folder, "orders.npy"))
        rows = np.loadtxt(os.path.join(folder, "orders.csv"), delimiter=",", skiprows=1, ndmin=2)
        # One record per 50 RPM step from 700 to 5950, at the time the run-up
        # (600 RPM + 450 RPM/s) reaches that speed.
        steps = np.arange(700.0, 5951.0, 50.0)
        check(data.shape == (len(steps), 2, 256), "demo shape %s" % (data.shape,))
        check(rows.shape[0] == len(steps) and np.array_equal(rows[:, 2], steps), "demo RPMs %s" % rows[:, 2])
        if rows.shape[0] == len(steps):
            check(np.all(np.abs(rows[:, 1] - (steps - 600.0) / 450.0) < 2e-3), "demo trigger times %s" % rows[:, 1])
        # Order 1 of sensor 0 has amplitude 0.1 far below the 160 Hz resonance.
        spec = np.abs(np.fft.rfft(data[:, 0, :], axis=1)) * 2 / 256
        low = rows[: len(spec), 2] <= 1500
        check(np.all(np.abs(spec[low, 4] - 0.1) < 0.005), "demo order 1 amplitudes %s" % spec[low, 4])
        check("records:    %d" % len(steps) in out, "demo summary")
        rc, out, err = run([TOOL, "--demo", "--max-order", "4"], work)
        check(rc == 2 and "--demo uses its own settings" in err, "demo with tracking options: %d %s" % (rc, err))
    finally:
        shutil.rmtree(work)


# ---------------------------------------------------------------- speed

def track_run(base, args, work):
    """Runs the tool; returns exit status, stdout, stderr, CSV rows, records, .json."""
    rc, out, err = run([TOOL] + args + ["-o", base, "--no-progress"], work)
    path = os.path.join(work, base)
    if not os.path.exists(path + ".json"):
        return rc, out, err, None, None, None
    rows = np.loadtxt(path + ".csv", delimiter=",", skiprows=1, ndmin=2)
    with open(path + ".json") as f:
        meta = json.load(f)
    return rc, out, err, rows, np.load(path + ".npy"), meta


def read_float_wav(path):
    """Rate and frames of a float32 WAV (the demo's recording)."""
    with open(path, "rb") as f:
        blob = f.read()
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], int.from_bytes(blob[pos + 4:pos + 8], "little")
        if tag == b"fmt ":
            fmt = np.frombuffer(blob[pos + 8:pos + 16], "<u2")[:2].tolist() + [
                int.from_bytes(blob[pos + 12:pos + 16], "little")]
        elif tag == b"data":
            data = np.frombuffer(blob[pos + 8:pos + 8 + size], "<f4")
        pos += 8 + size + (size & 1)
    _, channels, rate = fmt
    return rate, data.reshape(-1, channels).astype(float)


def group_speed():
    work = tempfile.mkdtemp(prefix="naro-track-test-")
    try:
        # The demo's run-up (600 to 6000 RPM, orders 1, 2 and 3.5 crossing a
        # resonance, pulses on channel 2) tracked with its pulses, then with
        # the speed estimated from channels 0 and 1 alone.
        rc, out, err = run([TOOL, "--demo", "-o", "demo", "-q"], work)
        check(rc == 0, "demo recording: exit %d %s" % (rc, err))
        os.mkdir(os.path.join(work, "out"))
        wav = os.path.join("demo", "run-up.wav")
        common = [wav, "--track", "0,1", "--max-order", "10", "--order-resolution", "0.25", "--arm", "time",
                  "--time-step", "0.25", "--trigger", "arm"]
        rc, out, err, ref, ref_data, _ = track_run("pulses", common + ["--tach-channel", "2"], work)
        check(rc == 0 and ref is not None, "run with the pulses: exit %d %s" % (rc, err))
        ref_amp = np.abs(np.fft.rfft(ref_data, axis=2))[:, :, 4]  # order 1: bin 4 of 4 revolutions
        # The speed the pulse channel gives: rising crossings of its middle,
        # 60 / interval at the middle of each interval.
        rate, samples = read_float_wav(os.path.join(work, wav))
        tach = samples[:, 2]
        mid = (tach.min() + tach.max()) / 2
        k = np.flatnonzero((tach[:-1] < mid) & (tach[1:] >= mid))
        edges = (k + (mid - tach[k]) / (tach[k + 1] - tach[k])) / rate
        tach_t, tach_rpm = (edges[1:] + edges[:-1]) / 2, 60.0 / np.diff(edges)
        # Order 1 alone: channel 1's order 2 is louder than its order 1, so the
        # line followed as order 1 could as well be order 0.5 of twice the
        # speed; the run says so (exit 3) and names the remedies.
        rc, out, err, rows, data, meta = track_run(os.path.join("out", "alone"),
                                                   common + ["--speed-from", "1", "--rpm-range", "400:7000"], work)
        kinds = [f["kind"] for f in meta["faults"]] if meta else []
        check(rc == 3 and "order ambiguous" in kinds and "could as well be order 0.5" in err and
              "--speed-orders" in err, "order 1 alone: exit %d, faults %s, %s" % (rc, kinds, err))
        cases = [
            ("orders 1 and 2 fused", ["--speed-from", "1", "--speed-orders", "2", "--rpm-range", "400:7000"], [0, 1]),
            ("orders 1 and 2 fused, 3 pulses per revolution, channel 1",
             ["--speed-from", "1", "--speed-orders", "2", "--rpm-range", "400:7000", "--ppr", "3",
              "--speed-channels", "1"], [1]),
        ]
        for i, (label, args, channels) in enumerate(cases):
            base = os.path.join("out", "est%d" % i)   # the .json names the curve beside it
            rc, out, err, rows, data, meta = track_run(base, common + args, work)
            if not check(rc == 0 and rows is not None, "%s: exit %d %s" % (label, rc, err)):
                continue
            est = meta["tachometer"].get("estimated_speed", {})
            check(est.get("order") == 1 and est.get("rpm_range") == [400, 7000] and est.get("channels") == channels
                  and est.get("curve_file") == os.path.basename(base) + "-speed.csv",
                  "%s: .json says %s" % (label, est))
            check("frames confident (median" in out and base + "-speed.csv" in out, "%s: summary %s" % (label, out))
            curve = np.genfromtxt(os.path.join(work, base + "-speed.csv"), delimiter=",", names=True)
            check(curve.dtype.names == ("time_s", "rpm", "confidence"), "%s: curve columns" % label)
            # The curve against the pulse channel's speed, after the first second.
            inside = (tach_t > 1.0) & (tach_t < curve["time_s"][-1])
            err_rpm = np.abs(np.interp(tach_t[inside], curve["time_s"], curve["rpm"]) / tach_rpm[inside] - 1)
            check(inside.sum() > 400 and np.median(err_rpm) < 0.003 and err_rpm.max() < 0.02,
                  "%s: curve RPM error median %.4g max %.4g over %d pulses" %
                  (label, np.median(err_rpm), err_rpm.max(), inside.sum()))
            # Records at the same arm times after the first second: the speed
            # the library gives them and their order 1 amplitudes agree.
            j = np.searchsorted(ref[:, 1], rows[:, 1])
            same = (j < len(ref)) & (np.abs(ref[np.minimum(j, len(ref) - 1), 1] - rows[:, 1]) < 1e-9)
            same &= rows[:, 1] >= 1.0
            check(same.sum() >= len(ref) - 6, "%s: %d of %d records at the pulse run's times" %
                  (label, same.sum(), len(ref)))
            jj = j[same]
            rpm_err = np.abs(rows[same, 2] / ref[jj, 2] - 1)
            amp = np.abs(np.fft.rfft(data[same], axis=2))[:, :, 4]
            amp_err = np.abs(amp / ref_amp[jj] - 1)
            check(np.median(rpm_err) < 0.003 and rpm_err.max() < 0.02,
                  "%s: record RPM error median %.4g max %.4g" % (label, np.median(rpm_err), rpm_err.max()))
            check(np.median(amp_err) < 0.01, "%s: order 1 amplitude error median %.4g" % (label, np.median(amp_err)))

        # The order fades out for two seconds: the estimate loses it there,
        # the records (armed every 0.1 s) reaching into the lost stretches are
        # left out (exit 3), every record kept holds the order at its true
        # amplitude, and the curve has no speed where it is lost.
        rate, seconds = 8192, 8.0
        t = np.arange(int(rate * seconds)) / rate
        rev = 12.0 * t + 1.5 * t * t
        fade = (t > 3.0) & (t < 5.0)
        x = np.where(fade, 0.0, 0.5) * np.sin(2 * np.pi * rev) + 0.02 * np.random.default_rng(5).standard_normal(len(t))
        write_wav16(os.path.join(work, "fade.wav"), x[:, None], rate)
        rc, out, err, rows, data, meta = track_run(
            "fade", ["fade.wav", "--speed-from", "1", "--rpm-range", "600:2400", "--arm", "time", "--time-step", "0.1",
                     "--trigger", "arm"], work)
        check(rc == 3 and rows is not None, "fading order: exit %d %s" % (rc, err))
        if rows is not None:
            lost = meta["tachometer"]["estimated_speed"]["lost"]
            kinds = [f["kind"] for f in meta["faults"]]
            check("speed lost" in kinds and "left out" in err, "fading order: faults %s, stderr %s" % (kinds, err))
            check(len(lost) > 0 and all(3.0 - 1.0 < a <= b < 5.0 + 1.0 for a, b in lost) and
                  any(3.0 < b and a < 5.0 for a, b in lost), "fading order: lost stretches %s" % lost)
            est = meta["tachometer"]["estimated_speed"]
            check(est["records_left_out"] + est["places_without_pulses"] > 0, "fading order: none left out")
            curve = np.genfromtxt(os.path.join(work, "fade-speed.csv"), delimiter=",", names=True)
            lost_frames = np.isnan(curve["rpm"])
            check(np.array_equal(lost_frames, curve["confidence"] < 0.5) and lost_frames.any(),
                  "fading order: curve speeds where lost %s" % curve)
            # No record reaches into a stretch without speed: from the last
            # frame with a speed before a lost run to the first one after it.
            t_frames, ends = curve["time_s"], rows[:, 1] + 60.0 / rows[:, 2]
            gaps = [(t_frames[max(i - 1, 0)], t_frames[min(i + 1, len(t_frames) - 1)])
                    for i in np.flatnonzero(lost_frames)]
            stray = [(a, b) for a, b in zip(rows[:, 1], ends) if any(a < g1 and b > g0 for g0, g1 in gaps)]
            check(not stray, "fading order: records where the speed is not known %s" % stray)
            amp = np.abs(np.fft.rfft(data[:, 0, :], axis=1))[:, 1] * 2 / data.shape[2]
            check(np.all(np.abs(amp - 0.5) < 0.01), "fading order: order 1 amplitudes %s" % amp)

        # A 0.4 s NaN dropout in the vibration (raw doubles): a gap, not a
        # refusal. The frames around it have no speed, the records touching it
        # are left out or flagged (exit 3) and the rest are tracked.
        x = 0.5 * np.sin(2 * np.pi * rev) + 0.02 * np.random.default_rng(6).standard_normal(len(t))
        x[int(4.0 * rate):int(4.4 * rate)] = np.nan
        x.astype("<f8").tofile(os.path.join(work, "dropout.f64"))
        rc, out, err, rows, data, meta = track_run(
            "dropout", ["dropout.f64", "--raw", "--rate", str(rate), "--channels", "1", "--speed-from", "1",
                        "--rpm-range", "600:2400", "--arm", "time", "--time-step", "0.1", "--trigger", "arm"], work)
        check(rc == 3 and rows is not None, "NaN dropout: exit %d %s" % (rc, err))
        if rows is not None:
            kinds = [f["kind"] for f in meta["faults"]]
            check("non-finite samples" in kinds and "speed lost" in kinds, "NaN dropout: faults %s" % kinds)
            lost = meta["tachometer"]["estimated_speed"]["lost"]
            check(len(lost) == 1 and 3.0 < lost[0][0] <= lost[0][1] < 5.4, "NaN dropout: lost stretches %s" % lost)
            ends = rows[:, 1] + 60.0 / rows[:, 2]
            check(len(rows) > 40 and not np.any((rows[:, 1] < 4.4) & (ends > 4.0)),
                  "NaN dropout: %d records, some across the dropout" % len(rows))
            check(np.all(np.isfinite(data)), "NaN dropout: non-finite values in the records kept")

        # Orders 1 and 2 equally strong from 2 s to 6 s: the line followed as
        # order 1 could as well be order 0.5 of twice the speed there (its
        # order 1 then on order 2's line), so the run reports "order
        # ambiguous" (exit 3) naming it and the remedies; an anchor on order
        # 1's line, or order 2 named as well, settles it.
        twice = np.clip((t - 2.0) / 0.5, 0, 1) * np.clip((6.0 - t) / 0.5, 0, 1)
        x = (0.5 * np.sin(2 * np.pi * rev) + 0.5 * twice * np.sin(2 * np.pi * 2 * rev) +
             0.02 * np.random.default_rng(7).standard_normal(len(t)))
        write_wav16(os.path.join(work, "twice.wav"), x[:, None], rate)
        common = ["twice.wav", "--speed-from", "1", "--rpm-range", "400:4000", "--arm", "time", "--time-step", "0.1",
                  "--trigger", "arm"]
        rc, out, err, rows, data, meta = track_run("twice", common, work)
        kinds = [f["kind"] for f in meta["faults"]] if meta else []
        check(rc == 3 and "order ambiguous" in kinds and "could as well be order 0.5" in err and "--speed-anchor" in err
              and "--speed-orders" in err, "ambiguous order: exit %d, faults %s, stderr %s" % (rc, kinds, err))
        if meta:
            est = meta["tachometer"]["estimated_speed"]
            check(est["other_orders"] == [0.5] and len(est["ambiguous"]) >= 1 and
                  all(1.5 < a <= b < 6.5 for a, b in est["ambiguous"]), "ambiguous order: .json says %s" % est)
        hz = (12.0 + 3.0 * 1.0) * 1.0  # order 1 at 1 s: 12 + 3 t rev/s
        for label, extra in (("anchored", ["--speed-anchor", "1:%g" % hz]), ("fused", ["--speed-orders", "2"])):
            rc, out, err, rows, data, meta = track_run("twice-" + label, common + extra, work)
            check(rc == 0 and rows is not None and "order ambiguous" not in err,
                  "ambiguous order %s: exit %d %s" % (label, rc, err))
            if meta and label == "anchored":
                check(meta["tachometer"]["estimated_speed"].get("anchor") == [1, 15],
                      "anchored: .json says %s" % meta["tachometer"]["estimated_speed"])
            if rows is not None:
                mid = rows[:, 1] + 30.0 / rows[:, 2]  # half a revolution in
                truth = 60.0 * (12.0 + 3.0 * mid)
                check(np.all(np.abs(rows[:, 2] / truth - 1) < 0.02), "ambiguous order %s: record RPM %s" % (label, rows[:, 2]))
    finally:
        shutil.rmtree(work)


# ---------------------------------------------------------------- text

def text_table(path, frames, sep, decimal_comma=False, header=None, times=None):
    """Frames as text, every number in 17 significant digits (read back
    exactly), optionally a time column first."""
    with open(path, "w") as f:
        if header:
            f.write(sep.join(header) + "\n")
        for i, row in enumerate(frames):
            cells = ([times[i]] if times is not None else []) + list(row)
            text = sep.join("%.17g" % v for v in cells)
            f.write((text.replace(".", ",") if decimal_comma else text) + "\n")


def group_text():
    """A text recording tracks to the same files, byte for byte, as the same
    samples in a raw float64 file: with decimal points or decimal commas,
    commas, semicolons or tabs between the columns, with a time column or
    none; one channel or three."""
    work = tempfile.mkdtemp(prefix="naro-track-test-")
    try:
        frames = run_up([("order", 1, 0.5), ("pulse", 1, -0.6, 0.6), ("order", 3, 0.25)])
        times = np.arange(len(frames)) / RATE
        settings = ["--max-order", "8", "--order-resolution", "0.5", "--block-size", "512", "--rate", "%d" % RATE]
        pulses = os.path.join(work, "pulses.txt")
        write_pulses(pulses, pulse_times(1, SECONDS))
        # name, samples, text options, tachometer, summary words
        cases = []
        for columns, tach, channel_words in (([0, 1, 2], ["--tach-channel", "1"], "3 channels"),
                                             ([2], ["--pulses", pulses], "1 channel")):
            part = frames[:, columns]
            raw = os.path.join(work, "rec%d.f64" % len(columns))
            part.astype("<f8").tofile(raw)
            reference = ["--raw", "--channels", str(len(columns))]
            cases.append((len(columns), raw, reference, tach, "raw float64, " + channel_words))
            names = ["c%d" % c for c in columns]
            points = os.path.join(work, "points%d.csv" % len(columns))
            text_table(points, part, ",", header=names)
            cases.append((len(columns), points, ["--csv"], tach, "text, " + channel_words))
            semicolons = os.path.join(work, "commas%d.csv" % len(columns))
            text_table(semicolons, part, ";", True, header=["t"] + names, times=times)
            cases.append((len(columns), semicolons, ["--csv", "--decimal-comma", "--time-column", "0"], tach,
                          "text with decimal commas, " + channel_words))
            tabs = os.path.join(work, "commas%d.txt" % len(columns))
            text_table(tabs, part, "\t", True)
            cases.append((len(columns), tabs, ["--csv", "--decimal-comma"], tach,
                          "text with decimal commas, " + channel_words))
        reference = {}
        for index, (width, rec, kind, tach, words) in enumerate(cases):
            base = os.path.join(work, "out%d" % index)
            rc, out, err = run([TOOL, rec, "-o", base, "--no-progress"] + kind + tach + settings, work)
            label = "%s %s" % (os.path.basename(rec), " ".join(kind))
            if not check(rc == 0 and err == "", "%s: exit %d, stderr %r" % (label, rc, err)):
                continue
            check(words in out, "%s: summary lacks %r:\n%s" % (label, words, out))
            files = []
            for ext in (".npy", ".csv"):
                with open(base + ext, "rb") as f:
                    files.append(f.read())
            if width not in reference:
                reference[width] = files
                records = len(files[1].splitlines()) - 1
                print("%s: %d records" % (label, records))
                check(records >= 40, "%s: only %d records" % (label, records))
            else:
                check(files == reference[width], "%s: files differ from those of the raw recording" % label)
    finally:
        shutil.rmtree(work)


{"compare": group_compare, "refusals": group_refusals, "faults": group_faults, "demo": group_demo,
 "speed": group_speed, "text": group_text}[GROUP]()
if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("all passed")
