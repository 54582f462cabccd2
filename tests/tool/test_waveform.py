"""naro-track --waveform end to end: a synthetic run-up as raw float64 with a
pulse file, its order envelopes read back from the .csv, the .npy's shape,
the .json and the summary naming the files; refusals (exit 1, nothing
written) and usage errors (exit 2).

    test_waveform.py NARO_TRACK
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

TOOL = sys.argv[1]
FS = 2048.0
SECONDS = 12.0
RPM0, RPM1 = 900.0, 3000.0
AMP = {1.0: 1.0, 2.0: 0.5}


def revs(t):
    return (RPM0 * t + 0.5 * (RPM1 - RPM0) * t * t / SECONDS) / 60.0


def make_recording(folder):
    n = int(FS * SECONDS)
    t = np.arange(n) / FS
    x = sum(a * np.cos(2 * np.pi * k * revs(t) + 0.5 * k) for k, a in AMP.items())
    frames = np.column_stack([x, 0.5 * x]).astype("<f8")
    rec = os.path.join(folder, "run.raw")
    frames.tofile(rec)
    # One pulse per revolution: the times of whole revolutions.
    tt = np.linspace(0, SECONDS, 400001)
    pulses = np.interp(np.arange(0, np.floor(revs(SECONDS))), revs(tt), tt)
    pfile = os.path.join(folder, "pulses.txt")
    np.savetxt(pfile, pulses, fmt="%.12f")
    return rec, pfile, n


def run(args):
    return subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=120)


def main():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    with tempfile.TemporaryDirectory() as d:
        rec, pfile, n = make_recording(d)
        base_args = [rec, "--raw", "--rate", str(FS), "--channels", "2", "--pulses", pfile,
                     "--max-order", "4", "--no-progress"]
        for amplitude, scale in (("peak", 1.0), ("rms", np.sqrt(0.5))):
            out = os.path.join(d, "run-" + amplitude)
            r = run(base_args + ["-o", out, "--amplitude", amplitude, "--waveform", "1,2",
                                 "--waveform-bandwidth", "3", "--waveform-filter-order", "2"])
            check(r.returncode == 0, "%s run exits 0 (%d: %s)" % (amplitude, r.returncode, r.stderr))
            if r.returncode != 0:
                continue
            wave = np.load(out + "-waveforms.npy")
            check(wave.shape == (n, 2, 2), "waveforms are time x channel x order: %s" % (wave.shape,))
            table = np.loadtxt(out + "-envelopes.csv", delimiter=",", skiprows=1)
            with open(out + "-envelopes.csv") as f:
                header = f.readline().strip().split(",")
            check(header[:3] == ["time_s", "rpm", "order_1_ch0_amplitude_" + amplitude],
                  "envelope columns: %s" % header[:3])
            mid = (table[:, 0] > 2.0) & (table[:, 0] < SECONDS - 2.0)
            for k, a in AMP.items():
                for c, gain in ((0, 1.0), (1, 0.5)):
                    col = header.index("order_%g_ch%d_amplitude_%s" % (k, c, amplitude))
                    got = table[mid, col]
                    err = np.max(np.abs(got - a * gain * scale)) / (a * gain * scale)
                    check(err < 0.01, "order %g channel %d %s amplitude within 1 %% (%.4f)" % (k, c, amplitude, err))
            rpm_err = np.max(np.abs(table[mid, 1] - (RPM0 + (RPM1 - RPM0) * table[mid, 0] / SECONDS)))
            check(rpm_err < 5.0, "RPM column follows the run-up (%.2f)" % rpm_err)
            meta = json.load(open(out + ".json"))
            wf = meta.get("waveform", {})
            check(wf.get("orders") == [1.0, 2.0] and wf.get("filter_order") == 2 and wf.get("extraction") == "joint",
                  "the .json names the settings: %s" % wf)
            for name in ("-waveforms.npy", "-envelopes.csv"):
                check(os.path.basename(out) + name in wf.get("files", []), "the .json names %s" % name)
                check(out + name in r.stdout, "the summary names %s" % name)
            if os.path.basename(out) + "-envelopes.png" in wf.get("files", []):
                check(os.path.getsize(out + "-envelopes.png") > 1000, "the picture is drawn")
            else:
                check("not drawn" in r.stderr, "a missing picture is warned about")

        refusals = [
            (["--waveform", "1,2", "--waveform-filter-order", "4"], "1, 2 or 3"),
            (["--waveform", "1,2", "--waveform-bandwidth", "60"], "spacing"),
            (["--waveform", "1,2", "--waveform-bandwidth", "60%"], "spacing"),
            (["--waveform", "1,25"], "half the sample rate"),
            (["--waveform", "1,1"], "twice"),
        ]
        for extra, words in refusals:
            out = os.path.join(d, "refused")
            r = run(base_args + ["-o", out] + extra)
            check(r.returncode == 1, "%s refused with exit 1 (%d)" % (extra, r.returncode))
            check(words in r.stderr, "%s: the refusal says '%s': %s" % (extra, words, r.stderr.strip()))
            left = [f for f in os.listdir(d) if f.startswith("refused")]
            check(not left, "%s leaves nothing behind: %s" % (extra, left))
        for extra in (["--waveform-bandwidth", "2"], ["--waveform", "x"], ["--waveform", "1", "--waveform-joint",
                                                                           "--waveform-decoupled"]):
            r = run(base_args + ["-o", os.path.join(d, "usage")] + extra)
            check(r.returncode == 2, "%s is a usage error (%d)" % (extra, r.returncode))

    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
