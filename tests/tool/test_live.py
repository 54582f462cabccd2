#!/usr/bin/python3
"""naro-track's live inputs end to end: --live -, --follow and --live-demo.

Usage: test_live.py TOOL DIRECT_HELPER   (direct_track: writes the FLAC)

- records from a pipe, cut into odd-sized writes, equal bit for bit those of
  the same samples tracked as a file with the same pulse crossing, in every
  raw encoding;
- a recording grown by a writer and followed (a WAV with its header's sizes
  updated or unknown, a FLAC) gives the records of the finished file;
- a live run killed with SIGKILL leaves files the Python package and `plot`
  read, holding at least every record flushed before the kill, each equal
  to the uninterrupted run's;
- a stall, SIGTERM, SIGINT or the end of the stream end a run cleanly: the
  summary, the usual exit status, the .json complete;
- while the stream waits for samples, the records of those before reach the
  disk;
- bad live settings are refused before anything is written.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

TOOL, DIRECT = sys.argv[1], sys.argv[2]
PY = "/usr/bin/python3"
from checks import check, failures, wav_frames  # noqa: E402


def run(args, cwd, stdin=subprocess.DEVNULL, timeout=120):
    p = subprocess.run([TOOL] + args, cwd=cwd, stdin=stdin, capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def same_files(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


# The demo's tracking settings with a fixed crossing, which a file run and a
# live run both know before the first sample.
TRACKING = ["--tach-channel", "2", "--level", "0.4", "--hysteresis", "0.08", "--track", "0,1",
            "--max-order", "10", "--order-resolution", "0.25", "--arm", "rpm", "--rpm-start", "700",
            "--rpm-step", "50", "--rpm-stop", "5950", "--trigger", "arm", "--no-progress"]
RATE = 25600


def pipe_odd_writes(proc, data, seed):
    """Writes data to proc's stdin in pieces of odd sizes, cutting samples and
    frames apart."""
    r = random.Random(seed)
    i = 0
    while i < len(data):
        n = r.choice([1, 3, 5, 7, 11, 4093, 10007, 65537])
        proc.stdin.write(data[i:i + n])
        proc.stdin.flush()
        i += n
    proc.stdin.close()


def finish(p, timeout=60):
    """Waits for p (its stdin written, perhaps still open) and returns its
    stdout and stderr; kills it after `timeout` seconds."""
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return p.stdout.read(), p.stderr.read()


def load(base):
    from naroresample.runfiles import load_run
    return load_run(base + ".npy")


def peak_rss_without_records(seconds, folder):
    """A live run of `seconds` of a pipe whose shaft never reaches the arm
    point: 4000 pulses a second (60 a revolution) at 16 kHz and no record.
    Returns its exit status, peak RSS in kB and stdout."""
    rate, period = 16000, 4
    frame = np.zeros((rate, 2), dtype="<f4")
    frame[:, 0] = 0.1 * np.sin(2 * np.pi * 50 * np.arange(rate) / rate)
    frame[:, 1] = np.where(np.arange(rate) % period < period // 2, 0.8, 0.0)
    second = frame.tobytes()
    p = subprocess.Popen([TOOL, "--live", "-", "--raw", "f32le", "--rate", str(rate), "--channels", "2",
                          "--tach-channel", "1", "--level", "0.4", "--hysteresis", "0.08", "--ppr", "60",
                          "--arm", "rpm", "--rpm-start", "9000", "--rpm-step", "50", "--rpm-stop", "9500",
                          "--trigger", "arm", "-o", folder, "--no-progress"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    drained = []
    reader = threading.Thread(target=lambda: drained.append(p.stdout.read()), daemon=True)
    reader.start()
    for _ in range(int(seconds)):
        p.stdin.write(second)
    p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    reader.join(30)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_maxrss, drained[0].decode() if drained else ""


def main():
    tmp = tempfile.mkdtemp(prefix="naro-live-test-")
    rc, out, err = run(["--demo", "-o", "demo", "-q"], tmp)
    check(rc == 0, "the demo failed: %s" % err)
    recording = os.path.join(tmp, "demo", "run-up.wav")
    fmt, data = wav_frames(recording)
    samples = np.frombuffer(data, dtype="<f4").reshape(-1, 3)

    # ---- the file run every live run is compared with
    os.makedirs(os.path.join(tmp, "file"))
    rc, _, err = run([recording, "-o", "file/orders"] + TRACKING, tmp)
    check(rc == 0, "the file run failed: %s" % err)
    file_base = os.path.join(tmp, "file", "orders")
    reference = load(file_base)
    check(reference.records.shape[0] > 50, "the file run wrote only %d records" % reference.records.shape[0])

    # ---- pipes in every raw encoding, against WAV files of the same samples
    # (integer encodings: libsndfile scales integer files to -1..1 as --raw does)
    scaled = np.clip(samples.astype(np.float64) / 1.25, -1.0, 1.0 - 2.0 ** -31)
    for enc, width in (("f32le", None), ("f64le", None), ("s16le", 2), ("s24le", 3), ("s32le", 4)):
        if width is None:
            raw = samples.astype("<f4" if enc == "f32le" else "<f8").tobytes()
            wav_path, tracking = recording, TRACKING
        else:
            ints = np.floor(scaled * 2.0 ** (8 * width - 1)).astype("<i4")
            raw = ints.astype("<i%d" % width).tobytes() if width != 3 else \
                np.frombuffer(ints.tobytes(), dtype=np.uint8).reshape(-1, 4)[:, :3].tobytes()
            wav_path = os.path.join(tmp, "int%d.wav" % width)
            with wave.open(wav_path, "wb") as w:
                w.setnchannels(3)
                w.setsampwidth(width)
                w.setframerate(RATE)
                w.writeframes(raw)
            tracking = [a if a not in ("0.4", "0.08") else str(float(a) / 1.25) for a in TRACKING]
        base = "pipe-" + enc
        if width is not None:
            rc, _, err = run([wav_path, "-o", base + "-file"] + tracking, tmp)
            check(rc == 0, "%s: the file run failed: %s" % (enc, err))
        p = subprocess.Popen([TOOL, "--live", "-", "--raw", enc, "--rate", str(RATE), "--channels", "3",
                              "-o", base] + tracking, cwd=tmp, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pipe_odd_writes(p, raw, seed=len(enc) + (width or 0))
        out, err = finish(p)
        want = file_base if width is None else os.path.join(tmp, base + "-file")
        if check(p.returncode == 0, "%s: --live - exit %d: %s" % (enc, p.returncode, err.decode())):
            for ext in (".npy", ".csv"):
                check(same_files(os.path.join(tmp, base + ext), want + ext),
                      "%s: %s%s differs from the file run's" % (enc, base, ext))
            meta = json.load(open(os.path.join(tmp, base + ".json")))
            check(meta.get("complete") is True and meta.get("records") == reference.records.shape[0],
                  "%s: the .json of the ended run: %s" % (enc, {k: meta.get(k) for k in ("complete", "records")}))

    # ---- a vibration channel taken for the tachometer, piped in: a live run
    # checks its pulses one by one as they are found and keeps only a trail of
    # them; its verdict (jumps, the first jump, the speeds, the faults they
    # lead to) and its records are the file run's
    noisy = ["--tach-channel", "0", "--level", "0", "--hysteresis", "0.01", "--track", "1", "--no-progress"]
    rc, _, err = run([recording, "-o", "noisy-file"] + noisy, tmp)
    check(rc == 3, "the noisy file run: exit %d, %s" % (rc, err))
    p = subprocess.Popen([TOOL, "--live", "-", "--raw", "f32le", "--rate", str(RATE), "--channels", "3",
                          "-o", "noisy-live"] + noisy, cwd=tmp, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pipe_odd_writes(p, samples.astype("<f4").tobytes(), seed=26)
    out, err = finish(p)
    if check(p.returncode == 3, "the noisy live run: exit %d, %s" % (p.returncode, err.decode())):
        for ext in (".npy", ".csv"):
            check(same_files(os.path.join(tmp, "noisy-live" + ext), os.path.join(tmp, "noisy-file" + ext)),
                  "the noisy live run: %s differs from the file run's" % ext)
        live_meta = json.load(open(os.path.join(tmp, "noisy-live.json")))
        file_meta = json.load(open(os.path.join(tmp, "noisy-file.json")))
        check(any("does not look like a tachometer" in f["message"] for f in file_meta["faults"]),
              "the noisy file run finds no fault with its pulses: %s" % file_meta["faults"])
        for key in ("faults", "warnings", "max_valid_order", "records_band_limited", "exit_status"):
            check(live_meta.get(key) == file_meta.get(key),
                  "the noisy live run's %s: %s, the file run's: %s" % (key, live_meta.get(key), file_meta.get(key)))

    # ---- a live run without records keeps only the pulses a record to come
    # could read: its memory is the same after 60 s and after 600 s of a
    # shaft that never reaches the arm point (19 MB of pulse times if all
    # were kept)
    figures = {}
    for seconds in (60, 600):
        rc, rss, out = peak_rss_without_records(seconds, os.path.join(tmp, "none-%d" % seconds))
        figures[seconds] = rss
        check(rc == 3 and "records:    0" in out, "no records, %d s: exit %d, %s" % (seconds, rc, out[-400:]))
    print("figure: peak RSS of a live run without records: %d kB after 60 s of pulses, %d kB after 600 s"
          % (figures[60], figures[600]))
    check(figures[600] - figures[60] < 4096, "a live run without records grew from %d kB to %d kB"
          % (figures[60], figures[600]))

    # ---- a recording grown by a writer, followed: header sizes written as
    # the file grows, or left at "unknown" as a recorder that cannot seek does
    for mode in ("updated", "unknown"):
        grown = os.path.join(tmp, "grown-%s.wav" % mode)
        writer = subprocess.Popen([PY, "-c", GROW, grown, mode, str(len(fmt))], stdin=subprocess.PIPE)
        writer.stdin.write(fmt + data)
        writer.stdin.close()
        rc, out, err = run(["--follow", grown, "--idle-timeout", "1", "-o", "follow-" + mode] + TRACKING, tmp)
        writer.wait(timeout=60)
        check(rc == 0 and "stopped growing (no new samples for 1 s)" in out,
              "--follow (%s header): exit %d, %s %s" % (mode, rc, out[-300:], err))
        for ext in (".npy", ".csv"):
            check(same_files(os.path.join(tmp, "follow-" + mode + ext), file_base + ext),
                  "--follow (%s header): %s differs from the file run's" % (mode, ext))

    # A FLAC (24-bit, from libsndfile) growing as an encoder writes it: its
    # bytes in order, the header's length already the final one.
    flac = os.path.join(tmp, "run.flac")
    (samples.astype("<f8") / 1.25).tofile(os.path.join(tmp, "run.f64"))
    q = subprocess.run([DIRECT, "write=" + flac, "raw=" + os.path.join(tmp, "run.f64"), "rate=%d" % RATE,
                        "channels=3"], capture_output=True, text=True, timeout=120)
    check(q.returncode == 0, "writing the FLAC failed: %s" % q.stderr)
    tracking = [a if a not in ("0.4", "0.08") else str(float(a) / 1.25) for a in TRACKING]
    rc, _, err = run([flac, "-o", "flac-file"] + tracking, tmp)
    check(rc == 0, "the FLAC file run failed: %s" % err)
    grown = os.path.join(tmp, "grown.flac")
    writer = subprocess.Popen([PY, "-c", GROW_BYTES, flac, grown])
    rc, out, err = run(["--follow", grown, "--idle-timeout", "1", "-o", "follow-flac"] + tracking, tmp)
    writer.wait(timeout=60)
    check(rc == 0 and "stopped growing" in out, "--follow (FLAC): exit %d, %s %s" % (rc, out[-300:], err))
    for ext in (".npy", ".csv"):
        check(same_files(os.path.join(tmp, "follow-flac" + ext), os.path.join(tmp, "flac-file" + ext)),
              "--follow (FLAC): %s differs from the file run's" % ext)

    # ---- SIGKILL mid-stream: the files hold every record flushed before it
    kill_dir = os.path.join(tmp, "killed")
    p = subprocess.Popen([TOOL, "--live-demo", "--speed", "20", "--duration", "60", "-o", kill_dir, "-q"],
                         cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    kill_base = os.path.join(kill_dir, "orders")
    flushed, deadline = 0, time.time() + 30
    while time.time() < deadline and flushed < 150:
        time.sleep(0.05)
        try:
            with open(kill_base + ".npy", "rb") as f:
                head = f.read(128).decode("latin-1")
            flushed = int(head[head.index("'shape': (") + 10:].split(",")[0])
        except (OSError, ValueError):
            pass
    p.kill()
    p.wait(timeout=30)
    check(p.returncode == -signal.SIGKILL and flushed >= 150,
          "the live demo was not killed mid-stream (exit %s, %d records flushed)" % (p.returncode, flushed))
    killed = load(kill_base)
    n = killed.records.shape[0]
    check(n >= flushed, "a killed run holds %d records, %d were flushed before the kill" % (n, flushed))
    check(len(killed.rpm) == n, "a killed run's .csv gives %d rows for %d records" % (len(killed.rpm), n))
    # The same demo to its end: the killed run's records are its first ones.
    rc, _, err = run(["--live-demo", "--speed", "1000", "--duration", "60", "-o", "whole", "-q"], tmp)
    whole = load(os.path.join(tmp, "whole", "orders"))
    check(rc == 0 and whole.records.shape[0] > n, "the whole live demo: exit %d, %d records %s"
          % (rc, whole.records.shape[0], err))
    check(np.array_equal(np.asarray(killed.records), np.asarray(whole.records[:n])) and
          np.array_equal(killed.rpm, whole.rpm[:n]),
          "the killed run's records differ from the first %d of the whole run" % n)
    q = subprocess.run([PY, "-m", "naroresample", "plot", kill_dir, "-o", os.path.join(tmp, "killed.png")],
                       capture_output=True, text=True, timeout=120)
    check(q.returncode == 0 and "(%d records" % n in q.stdout and os.path.getsize(os.path.join(tmp, "killed.png")) > 0,
          "plot of the killed run: %d %s %s" % (q.returncode, q.stdout, q.stderr))

    # ---- a batch being written when the run stopped is left aside: the
    # .npy's bytes past its header's count, the .csv's rows past it and a
    # last row cut short (the killed run's files, and a one-CSV run's, as a
    # kill in the middle of a batch leaves them)
    torn = os.path.join(tmp, "torn")
    rc, _, err = run(["--live-demo", "--speed", "1000", "--format", "csv", "-o", "torn-csv", "-q"], tmp)
    check(rc == 0, "the live demo with --format csv: %s" % err)
    layouts = [(kill_base, [".npy", ".csv", ".json"]), (os.path.join(tmp, "torn-csv", "orders"), [".csv", ".json"])]
    for k, (base, exts) in enumerate(layouts):
        whole_run = load(base) if exts[0] == ".npy" else None
        for ext in exts:
            data_in = open(base + ext, "rb").read()
            if ext == ".json":
                meta = json.loads(data_in)
                meta["complete"] = False
                meta.pop("records", None)
                data_in = json.dumps(meta).encode()
            elif ext == ".npy":
                data_in += data_in[128:128 + 8 * 2 * 256 + 1000]
            else:
                lines = data_in.split(b"\n")
                data_in += lines[1] + b"\n" + lines[2][:len(lines[2]) // 2] if exts[0] == ".npy" else \
                    lines[1][:len(lines[1]) // 3]
            open("%s%d%s" % (torn, k, ext), "wb").write(data_in)
        from naroresample.runfiles import load_run
        got = load_run("%s%d%s" % (torn, k, exts[0]))
        if whole_run is None:
            whole_run = load_run(base + ".csv")
        check(got.records.shape == whole_run.records.shape and
              np.array_equal(np.asarray(got.records), np.asarray(whole_run.records)) and
              np.array_equal(got.rpm, whole_run.rpm),
              "a torn batch in %s files: %s records read, %s written whole" % (exts[0], got.records.shape,
                                                                            whole_run.records.shape))

    # ---- a clean end however the stream stops: summary, exit status, .json
    with_data = samples[:RATE * 5].astype("<f4").tobytes()
    live_args = ["--live", "-", "--raw", "f32le", "--rate", str(RATE), "--channels", "3"] + TRACKING
    stops = [
        ("stall", ["--idle-timeout", "0.5"], None, "no new samples for 0.5 s"),
        ("SIGTERM", [], signal.SIGTERM, "live run ended: SIGTERM"),
        ("SIGINT", [], signal.SIGINT, "live run ended: SIGINT"),
        ("end", [], None, "live run ended: the end of the stream"),
        ("end inside a frame", [], None,
         "live run ended: the end of the stream (5 bytes of a frame left over, not tracked)"),
    ]
    for name, extra, sig, said in stops:
        base = "stop-" + name.replace(" ", "-")
        p = subprocess.Popen([TOOL] + live_args + extra + ["-o", base], cwd=tmp, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(with_data + (b"\0" * 5 if "inside" in name else b""))
        p.stdin.flush()
        if name.startswith("end"):
            p.stdin.close()
        elif sig is not None:
            time.sleep(1.0)
            p.send_signal(sig)
        out, err = finish(p, timeout=30)
        check(p.returncode is not None and p.returncode >= 0, "%s: the run did not end by itself" % name)
        if not name.startswith("end"):
            p.stdin.close()
        out = out.decode()
        check(p.returncode == 0 and said in out and "written:" in out,
              "%s: exit %d, stdout %s, stderr %s" % (name, p.returncode, out[-400:], err.decode()))
        meta = json.load(open(os.path.join(tmp, base + ".json")))
        got = load(os.path.join(tmp, base))
        n = got.records.shape[0]
        check(meta.get("complete") is True and meta.get("records") == n and n > 10 and
              np.array_equal(np.asarray(got.records), np.asarray(reference.records[:n])),
              "%s: %d records, .json %s" % (name, n, {k: meta.get(k) for k in ("complete", "records")}))

    # ---- records reach the disk within a second or so while the stream
    # waits: every record of the samples sent, before the stream goes on
    ended = load(os.path.join(tmp, "stop-end")).records.shape[0]
    p = subprocess.Popen([TOOL] + live_args + ["-o", "waiting"], cwd=tmp, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(with_data)
    p.stdin.flush()
    counted, deadline = 0, time.time() + 20
    while counted < ended and time.time() < deadline:
        time.sleep(0.2)
        try:
            with open(os.path.join(tmp, "waiting.npy"), "rb") as f:
                head = f.read(128).decode("latin-1")
            counted = int(head[head.index("'shape': (") + 10:].split(",")[0])
        except (OSError, ValueError):
            pass
    check(p.poll() is None and counted == ended,
          "while the stream waits, %d of its %d records are on disk (still running: %s)"
          % (counted, ended, p.poll() is None))
    p.stdin.close()
    finish(p)

    # ---- refusals: usage errors (2) and refused inputs (1), nothing written
    live = ["--live", "-"]
    refusals = [
        (live + ["--rate", "100", "--channels", "2", "--tach-channel", "1"], 2, "--live - reads raw samples"),
        (live + ["--raw", "u8", "--rate", "100", "--channels", "2", "--tach-channel", "1"], 2,
         "--raw takes f32le, s16le, s24le, s32le or f64le, not 'u8'"),
        (live + ["--raw", "f32le", "--channels", "2", "--tach-channel", "1"], 2, "--raw needs --rate and --channels"),
        (live + ["--raw", "f32le", "--rate", "100", "--tach-channel", "1"], 2, "--raw needs --rate and --channels"),
        (live + ["--raw", "f32le", "--rate", "100", "--channels", "-1", "--tach-channel", "1"], 2,
         "--channels needs 1 or more"),
        (live + ["--raw", "f32le", "--rate", "-100", "--channels", "2", "--tach-channel", "1"], 2,
         "--rate needs a rate above 0 Hz"),
        (live + ["--raw", "s16le", "--rate", "100", "--channels", "2", "--tach-channel", "5"], 1,
         "pulse channel 5 is out of range"),
        (live + ["--raw", "f32le", "--rate", "100", "--channels", "2", "--speed-from", "1", "--rpm-range",
                 "100:200"], 2, "cannot estimate the speed from the vibration"),
        (live + ["--raw", "f32le", "--rate", "100", "--channels", "2", "--csv", "--tach-channel", "1"], 2,
         "--csv reads a whole text recording"),
        (["--live", "stdin.raw", "--raw", "f32le", "--rate", "100", "--channels", "2"], 2, "give it as '--live -'"),
        (["rec.f64", "--raw", "s16le", "--rate", "100", "--channels", "2", "--tach-channel", "1"], 2,
         "--raw s16le describes a --live - stream"),
        (["--follow", "rec.raw", "--raw", "--rate", "100", "--channels", "2", "--tach-channel", "1"], 2,
         "--follow reads a recording that carries its own format"),
        (["rec.wav"] + live + ["--raw", "f32le", "--rate", "100", "--channels", "2"], 2, "give one input"),
        (["--live-demo", "--tach-channel", "1"], 2, "--live-demo uses the demo's own settings"),
        (["rec.wav", "--speed", "2", "--tach-channel", "1"], 2, "--speed and --duration belong to --live-demo"),
        (["rec.wav", "--idle-timeout", "2", "--tach-channel", "1"], 2, "--idle-timeout belongs to --live - and --follow"),
        (live + ["--raw", "f32le", "--rate", "100", "--channels", "2", "--tach-channel", "1"], 1,
         "no tachometer pulses found: pulse channel 1 holds no finite numbers in the first second of the stream"),
        (["--follow", "never-written.wav", "--idle-timeout", "0.3", "--tach-channel", "1"], 1,
         "cannot read 'never-written.wav' as a recording"),
    ]
    for args, status, said in refusals:
        where = tempfile.mkdtemp(dir=tmp)
        rc, out, err = run(args, where)
        check(rc == status and said in err and not os.listdir(where),
              "%s: exit %d (want %d), stderr %r, left %s" % (" ".join(args), rc, status, err, os.listdir(where)))

    if failures:
        print("%d failures; the files are in %s" % (len(failures), tmp))
        sys.exit(1)
    shutil.rmtree(tmp)
    print("all passed")


# A writer that grows a float32 WAV (header and data on its stdin) a quarter
# second of samples at a time, every 50 ms.
GROW = r"""
import struct, sys, time
path, mode, fmt_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
b = sys.stdin.buffer.read()
fmt, data = b[:fmt_bytes], b[fmt_bytes:]
def header(n):
    size = 0xFFFFFFFF if mode == 'unknown' else n
    riff = 0xFFFFFFFF if mode == 'unknown' else 4 + 8 + len(fmt) + 8 + n
    return (b'RIFF' + struct.pack('<I', riff) + b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt +
            b'data' + struct.pack('<I', size))
with open(path, 'wb') as f:
    f.write(header(0))
    f.flush()
    step = 12 * 6400
    for k in range(0, len(data), step):
        f.write(data[k:k + step])
        if mode == 'updated':
            f.seek(0)
            f.write(header(min(k + step, len(data))))
            f.seek(0, 2)
        f.flush()
        time.sleep(0.05)
"""

# A writer that copies a file 100 kB at a time, every 50 ms.
GROW_BYTES = r"""
import sys, time
b = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as f:
    for k in range(0, len(b), 100000):
        f.write(b[k:k + 100000])
        f.flush()
        time.sleep(0.05)
"""

if __name__ == "__main__":
    main()
