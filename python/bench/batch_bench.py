#!/usr/bin/python3
"""Throughput of batch order tracking: the same generated archive tracked by
a local Dask cluster of one worker and of N workers.

    /usr/bin/python3 python/bench/batch_bench.py [--recordings 16] [--seconds 20]
                                                 [--workers N] [--naro-track PATH]

Each recording is raw float64 (four vibration channels and a pulse channel at
25.6 kHz, a run-up from 600 to 6000 RPM). The clusters are started before the
clock runs, so the figures are tracking throughput; cluster start-up is
printed on its own (with every worker importing this package). Every run writes into a fresh output folder (no skipping).
"""

import argparse
import importlib
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from naroresample import batch  # noqa: E402

RATE = 25600.0
CHANNELS = 5     # 0-3 vibration, 4 pulses


def write_recording(path, seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    revs = np.cumsum((600.0 + 5400.0 * t / seconds) / 60.0) / RATE
    x = np.empty((t.size, CHANNELS))
    for c in range(4):
        x[:, c] = (np.sin(2 * np.pi * (c + 1) * revs) + 0.2 * np.sin(2 * np.pi * 7.5 * revs)
                   + 0.05 * rng.standard_normal(t.size))
    x[:, 4] = (np.mod(revs, 1.0) < 0.2).astype(float)
    x.astype("<f8").tofile(path)


def timed_batch(recordings, out, options, client, exe):
    start = time.perf_counter()
    summary = batch.track_all(recordings, out, options, scheduler=client, naro_track=exe,
                              progress=False, figure_orders=(), log=lambda m: None)
    elapsed = time.perf_counter() - start
    if summary.failed or summary.done != len(recordings):
        raise SystemExit("batch failed: %s" % summary.text())
    return elapsed, summary.records


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--recordings", type=int, default=16)
    p.add_argument("--seconds", type=float, default=20.0, help="length of each recording")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    p.add_argument("--naro-track", help="naro-track executable [found like the batch does]")
    args = p.parse_args()
    from distributed import Client, LocalCluster

    exe = batch.find_naro_track(args.naro_track)
    options = {"raw": True, "rate": RATE, "channels": CHANNELS, "tach_channel": 4,
               "max_order": 10, "order_resolution": 0.25, "arm": "rpm", "rpm_start": 700,
               "rpm_step": 10, "rpm_stop": 5900, "trigger": "arm"}
    with tempfile.TemporaryDirectory(prefix="naro-batch-bench-") as tmp:
        recordings = []
        for i in range(args.recordings):
            path = os.path.join(tmp, "run%03d.f64" % i)
            write_recording(path, args.seconds, i)
            recordings.append(path)
        megabytes = sum(os.path.getsize(r) for r in recordings) / 1e6
        print("archive: %d recordings of %g s, %d channels at %g Hz (%.0f MB); %s"
              % (args.recordings, args.seconds, CHANNELS, RATE, megabytes, exe))
        results = {}
        for n in sorted({1, args.workers}):
            t0 = time.perf_counter()
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                # Every worker imports the task's module before the clock runs.
                client.run(importlib.import_module, "naroresample.batch")
                startup = time.perf_counter() - t0
                elapsed, records = timed_batch(recordings, os.path.join(tmp, "out%d" % n),
                                               options, client, exe)
            results[n] = elapsed
            print("%2d worker%s: %6.2f s  %6.2f recordings/s  %7.1f MB/s  %8.0f records/s"
                  "  (cluster start-up %.1f s)"
                  % (n, " " if n == 1 else "s", elapsed, args.recordings / elapsed,
                     megabytes / elapsed, records / elapsed, startup))
        if len(results) > 1:
            print("speed-up of %d workers over one: %.2f x"
                  % (args.workers, results[1] / results[args.workers]))


if __name__ == "__main__":
    main()
