#!/usr/bin/python3
"""The library against an order tracker written with NumPy and SciPy.

Both track the same synthetic run-ups (600 to 6000 RPM, 51200 Hz, orders 1, 2
and 3.5 of known amplitude and phase, no noise) with 16 channels and with one,
for tachometers of 1 and 60 pulses per revolution, and this prints for each:
the error of each tracker against the analytic signal (the RMS difference
over every resampled point, and the worst amplitude error at each known order
over 4-revolution records) and the time each took, with their ratio.

The NumPy/SciPy tracker follows the field's usual recipe: anti-alias
decimation (zero-phase FIR, scipy.signal.decimate), the shaft angle from the
pulse times (a cubic spline through edge k at k / pulses_per_rev
revolutions, inverted the same way to find the times of constant angle
increments), and a cubic spline of each channel to those times.

    bench/compare_numpy.py [--quick] [--duration S] [--library PATH] [--driver PATH]

--quick: 3 s run-ups and one repetition, to check the script runs. Times are
the process CPU time of the best of --repeat runs (default 3): for the
library, of its process calls made through the package's ctypes session,
also shown with the Python that splits the recording into calls, and, with
--driver (scripts/bench --numpy passes it), of the same calls made by a small
C driver (bench/numpy_driver.c: the recording read from a file, no Python per
call), so that the library's own ratio to the NumPy/SciPy tracker is not
hidden by the binding's cost. A benchmark, not a test.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal
from scipy.interpolate import CubicSpline

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from naroresample.session import Session  # noqa: E402
from naroresample.synthetic import run_up  # noqa: E402

RATE = 51200.0
BLOCK = 1024
MAX_ORDER = 10.0
ORDER_RES = 0.25            # records of 4 revolutions
ORDERS = {1.0: 1.0, 2.0: 0.5, 3.5: 0.3}
T0 = 1000.0                 # the run starts at 1000 s
SKIP = 0.5                  # seconds left out at both ends (filter start-up, spline ends)


def analytic(run, theta, channel):
    """The clean signal of a channel at shaft angles theta (revolutions)."""
    x = np.zeros_like(theta)
    for k, amp in ORDERS.items():
        x += amp * np.sin(2 * np.pi * k * theta + 0.4 * k)
    return x / (channel + 1)


def order_errors(values, theta, run, points_per_record):
    """Worst relative amplitude error at each known order over whole records.
    values, theta: (records, channels, points) and (records, points)."""
    worst = {}
    for k, amp in ORDERS.items():
        basis = np.exp(-2j * np.pi * k * theta)               # (records, points)
        est = 2.0 / points_per_record * np.abs(np.einsum("rcp,rp->rc", values, basis))
        want = amp / (np.arange(values.shape[1]) + 1.0)
        worst[k] = float(np.max(np.abs(est / want - 1.0)))
    return worst


# -- the NumPy/SciPy tracker --------------------------------------------------
def numpy_track(data, edges, ppr, points_per_rev):
    """Resamples data (channels x samples at RATE, first sample at t = 0) to
    points_per_rev points per revolution. Returns (values (channels, points),
    angles of the points in revolutions counted from the first edge)."""
    factor = 8                       # 6400 Hz: 2.56 x the highest order at the top speed
    low = signal.decimate(data, factor, ftype="fir", axis=1, zero_phase=True)
    t = np.arange(low.shape[1]) * (factor / RATE)
    edge_angle = np.arange(edges.size) / ppr
    time_of = CubicSpline(edge_angle, edges)                  # angle -> time
    theta = np.arange(0.0, edge_angle[-1], 1.0 / points_per_rev)
    at = time_of(theta)
    values = CubicSpline(t, low, axis=1)(at)
    return values, theta


# -- runs ----------------------------------------------------------------------
def cpu():
    return time.process_time()


def library_track(run, channels, ppr, library):
    with Session(num_channels=channels, num_tach_channels=1, sample_rate=RATE, oversample_rate=1,
                 block_size=BLOCK, pulses_per_rev=ppr, arm_source="rpm", trigger_source="arm",
                 trigger_count=1, library=library) as s:
        s.order_setup(order_resolution=ORDER_RES, max_order=MAX_ORDER)
        s.arm_setup(arm_start=run.rpm_start + 50.0, arm_delta=25.0, arm_stop=run.rpm_stop - 50.0,
                    arm_mode="rising")
        # The time of the process calls (the library and its ctypes calls),
        # without the splitting of the recording into calls around them.
        spent = [0.0]
        process = s.process

        def timed(*args, **kwargs):
            t = cpu()
            r = process(*args, **kwargs)
            spent[0] += cpu() - t
            return r

        s.process = timed
        t = cpu()
        result = s.track(run.data, (T0, 0.0), edges=run.edges + T0, blocks_per_call=8, max_records=64)
        whole = cpu() - t
        elapsed = spent[0]
        # Waiting for tachometer (-1000) or sample data (-1001), and triggers
        # queued for a later call (-1021), are part of a normal run.
        if result.records_done == 0 or any(code not in (-1000, -1001, -1021) for code in result.error_codes()):
            raise RuntimeError("library run failed: %s" % (result.errors[:5],))
        return result, elapsed, whole, s.record_length


def driver_track(run, channels, ppr, repeat, driver):
    """The same calls from the C driver: (records, CPU seconds of the process
    calls of its fastest run)."""
    data = run.data
    nb = data.shape[1] // BLOCK
    blocks = np.ascontiguousarray(data[:, :nb * BLOCK].reshape(channels, nb, BLOCK).transpose(1, 0, 2),
                                  dtype=np.float64)
    with tempfile.TemporaryDirectory(prefix="naro-numpy-") as tmp:
        data_path, edge_path = os.path.join(tmp, "data.f64"), os.path.join(tmp, "edges.f64")
        blocks.tofile(data_path)
        np.ascontiguousarray(run.edges + T0, dtype=np.float64).tofile(edge_path)
        args = [driver, data_path, edge_path, str(channels), str(ppr), str(BLOCK), repr(RATE), repr(T0),
                repr(ORDER_RES), repr(MAX_ORDER), repr(run.rpm_start + 50.0), repr(25.0),
                repr(run.rpm_stop - 50.0), "8", "64", str(repeat)]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return int(out[1]), float(out[5])


def compare(duration, channels, ppr, repeat, library, driver=None):
    run = run_up(duration=duration, rpm_start=600.0, rpm_stop=6000.0, sample_rate=RATE,
                 block_size=BLOCK, pulses_per_rev=ppr, orders=ORDERS, resonance=None, noise=0.0,
                 channels=channels, theta0=0.3)
    data = run.data
    lib_best, lib_whole, np_best = float("inf"), float("inf"), float("inf")
    for _ in range(repeat):
        result, elapsed, whole, length = library_track(run, channels, ppr, library)
        lib_best = min(lib_best, elapsed)
        lib_whole = min(lib_whole, whole)
        t = cpu()
        values, theta = numpy_track(data, run.edges, ppr, length * ORDER_RES)
        np_best = min(np_best, cpu() - t)

    # Library: every record's points, at their own times.
    pt = result.point_times - T0                                  # (records, points)
    keep = (pt[:, 0] > SKIP) & (pt[:, -1] < run.duration - SKIP)
    rec = result.records[keep]
    lib_theta = run.angle(pt[keep])
    lib_ref = np.stack([analytic(run, lib_theta, c) for c in range(channels)], axis=1)
    lib_rms = float(np.sqrt(np.mean((rec - lib_ref) ** 2)))
    lib_orders = order_errors(rec, lib_theta, run, length)

    # NumPy: the whole run, cut into records of the same length.
    first = run.edges[0]
    np_theta = theta + run.angle(first)                           # from the first edge on
    times = run.time_of_angle(np_theta)
    inside = (times > SKIP) & (times < run.duration - SKIP)
    np_ref = np.stack([analytic(run, np_theta, c) for c in range(channels)])
    np_rms = float(np.sqrt(np.mean((values[:, inside] - np_ref[:, inside]) ** 2)))
    idx = np.flatnonzero(inside)
    n_rec = idx.size // length
    cut = idx[: n_rec * length].reshape(n_rec, length)
    np_orders = order_errors(np.transpose(values[:, cut], (1, 0, 2)), np_theta[cut], run, length)

    print("  %2d channel%s, %2d pulse%s/rev, %5.1f s: %4d records of %d points from the library"
          % (channels, "s" if channels > 1 else " ", ppr, "s" if ppr > 1 else " ", run.duration,
             rec.shape[0], length))
    print("    %-13s %12s %s %10s" % ("tracker", "RMS error", " ".join("order %-4g" % k for k in ORDERS),
                                      "CPU s"))
    for name, rms, orders, secs in (("library", lib_rms, lib_orders, lib_best),
                                    ("numpy/scipy", np_rms, np_orders, np_best)):
        print("    %-13s %12.3e %s %10.4f" % (name, rms, " ".join("%10.2e" % orders[k] for k in ORDERS), secs))
    ratio = np_best / lib_best
    print("    library speed: %.1fx the NumPy/SciPy tracker (%.1fx counting the Python that splits the "
          "recording into calls, %.4f s); RMS error %s"
          % (ratio, np_best / lib_whole, lib_whole, "equal or better" if lib_rms <= np_rms else "WORSE"))
    if driver:
        records, c_best = driver_track(run, channels, ppr, repeat, driver)
        same = records == result.records_done
        print("    from C (bench/numpy_driver.c, the same calls): %.4f s, %.1fx the NumPy/SciPy tracker; "
              "the Python path costs %.2fx the C driver's time; records %d (%s)"
              % (c_best, np_best / c_best, lib_best / c_best, records,
                 "as many as the Python path" if same else "the Python path made %d" % result.records_done))
        ratio = np_best / c_best
    print()
    return ratio


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 s run-ups, one repetition")
    ap.add_argument("--duration", type=float, default=20.0, help="seconds of each run-up")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each tracker; the best counts")
    ap.add_argument("--library", default=None, help="path of libnaroresample.so")
    ap.add_argument("--driver", default=None, help="path of naro_numpy_driver (the same calls from C)")
    args = ap.parse_args()
    duration, repeat = (3.0, 1) if args.quick else (args.duration, args.repeat)
    print("order tracking, library against NumPy %s / SciPy: errors against the analytic signal "
          "(relative at each order), process CPU time" % np.__version__)
    ratios = {}
    for channels in (16, 1):
        for ppr in (1, 60):
            ratios[(channels, ppr)] = compare(duration, channels, ppr, repeat, args.library, args.driver)
    worst16 = min(ratios[(16, 1)], ratios[(16, 60)])
    print("16-channel run-ups: the library%s is at least %.1fx faster (goal 5x: %s)"
          % (" (from C)" if args.driver else "", worst16, "reached" if worst16 >= 5.0 else "NOT reached"))


if __name__ == "__main__":
    main()
