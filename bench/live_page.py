"""naro-track's CPU and wall time with and without the live page: a
16-channel stream at 51.2 kHz (plus a pulse channel) piped in real time to
`naro-track --live -`, run without --serve, with --serve and no viewer, and
with --serve and one or ten viewers reading the event stream (ten from the
start, or ten joining half-way, who get the backlog first as catch-up
events); the runs interleaved so that each configuration meets the same
machine load, and the CPU of each reported as a ratio to the run without the
server measured in the same round. Also the latency from a record's making to
its arrival at a viewer, for the rows made after the viewer connected, per
configuration (median and worst over the run).

    python3 bench/live_page.py NARO_TRACK [SECONDS [ROUNDS]]
"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

TOOL = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 2
FS, CH = 51200, 16
RPM0, RPM1 = 600.0, 6000.0


def stream_bytes():
    """The whole stream as f32le frames: 16 vibration channels, pulses last."""
    t = np.arange(int(FS * SECONDS)) / FS
    rev = (RPM0 * t + 0.5 * (RPM1 - RPM0) * t * t / SECONDS) / 60.0
    rng = np.random.default_rng(1)
    x = 0.1 * np.cos(2 * np.pi * rev) + 0.05 * np.cos(4 * np.pi * rev)
    frames = np.empty((t.size, CH + 1), dtype="<f4")
    for c in range(CH):
        frames[:, c] = x * (1 + 0.05 * c) + 0.005 * rng.standard_normal(t.size)
    frames[:, CH] = ((rev % 1.0) < 0.25) * 0.8
    return frames.tobytes()


def viewer(port, lat, delay=0.0):
    time.sleep(delay)
    connected = time.time() * 1000.0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", "/events")
    resp = conn.getresponse()
    event = None
    while True:
        line = resp.readline()
        if not line:
            return
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[7:]
        elif line.startswith("data: ") and event == "row":
            row = json.loads(line[6:])
            if row["w"] < connected:
                continue  # made before the viewer came
            # arrival, when the record was made, and when its last sample
            # was due in real time (a record spans one revolution)
            lat.append((time.time() * 1000.0, row["w"], row["t"] + 60.0 / row["rpm"]))
        elif line.startswith("data: ") and event == "end":
            return


def one_run(data, serve, viewers, late, folder):
    args = [TOOL, "--live", "-", "--raw", "f32le", "--rate", str(FS), "--channels", str(CH + 1),
            "--tach-channel", str(CH), "--level", "0.4", "--hysteresis", "0.1", "-o", folder + "/",
            "-q", "--no-progress"]
    if serve:
        args += ["--serve", "127.0.0.1:0"]
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=False)
    lat, threads = [], []
    if serve:
        line = b""
        while b"live page at" not in line:
            line = p.stderr.readline()
        port = int(re.search(rb":(\d+)/", line).group(1))
        for _ in range(viewers):
            th = threading.Thread(target=viewer, args=(port, lat, late), daemon=True)
            th.start()
            threads.append(th)
    threading.Thread(target=p.stderr.read, daemon=True).start()
    start = time.time()
    block = FS // 20 * (CH + 1) * 4  # 50 ms of frames per write, in real time
    for k in range(0, len(data), block):
        due = start + (k / ((CH + 1) * 4)) / FS
        time.sleep(max(0.0, due - time.time()))
        p.stdin.write(data[k:k + block])
        p.stdin.flush()
    p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.time() - start
    for th in threads:
        th.join(10)
    lat = [(arrive - made, arrive - (start + end) * 1000.0) for arrive, made, end in lat]
    return usage.ru_utime + usage.ru_stime, wall, os.waitstatus_to_exitcode(status), lat


def main():
    data = stream_bytes()
    configs = [("no server", False, 0, 0.0), ("server, no viewer", True, 0, 0.0), ("server, 1 viewer", True, 1, 0.0),
               ("server, 10 viewers", True, 10, 0.0), ("10 viewers, late", True, 10, SECONDS / 2)]
    cpu = {c[0]: [] for c in configs}
    walls = {c[0]: [] for c in configs}
    lats = {c[0]: [] for c in configs}
    with tempfile.TemporaryDirectory() as d:
        for r in range(ROUNDS):
            for k, (name, serve, n, late) in enumerate(configs):
                c, w, rc, lat = one_run(data, serve, n, late, os.path.join(d, "%d-%d" % (r, k)))
                assert rc == 0, "%s: exit %d" % (name, rc)
                cpu[name].append(c)
                walls[name].append(w)
                lats[name] += lat
    print("naro-track --live -, %d channels + pulses at %d Hz, %.0f s in real time, %d rounds, load %s"
          % (CH, FS, SECONDS, ROUNDS, os.getloadavg()))
    base = np.array(cpu["no server"])
    for name, _, _, _ in configs:
        c = np.array(cpu[name])
        print("  %-20s CPU %.2f s (%.1f %% of one core), wall %.2f s, CPU ratio to no server %.2f"
              % (name, np.median(c), 100 * np.median(c) / SECONDS, np.median(walls[name]), np.median(c / base)))
        if lats[name]:
            made, sample = np.array(lats[name]).T
            print("  %-20s latency record made -> viewer over %d rows: median %.1f ms, worst %.1f ms; "
                  "last sample due -> viewer: median %.1f ms, worst %.1f ms"
                  % ("", made.size, np.median(made), made.max(), np.median(sample), sample.max()))


main()
