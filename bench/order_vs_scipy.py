"""libnaroorder against a SciPy sparse solve of the same equations, in one run.

    /usr/bin/python3 bench/order_vs_scipy.py --bench build/bench/bench/naro_order_bench
        [--samples 1000000 10000000] [--scipy-max 1000000] [--json FILE]
        [--cases one joint byone]

The signal is naro_order_bench's: orders 1, 2, 3.5 (the first ORDERS of them)
of a 600-to-6000 RPM run-up at 4096 Hz, p = 2, bandwidth 5 Hz (r from the same
formula, docs/order.md), the angle from the speed per sample. Each case runs in
its own process, so that its peak resident memory is its own:

  naroorder batch    NAROOrder_extract on the whole record
  naroorder stream   NAROOrder_stream_* (segments and overlap as chosen by the
                     library): memory flat in the length
  scipy joint        the normal equations of the three orders together, the
                     unknowns interleaved sample by sample, as a CSC matrix
                     solved by scipy.sparse.linalg.spsolve (SuperLU)
  scipy one by one   each order's system I + r^2 D^T D alone, spsolve

Times are the solve only (the SciPy time includes building its matrix from
the phasors, which the library's call does too). Accuracy: the envelope's
amplitude error against the truth from one settling after the start to one
before the end (median and largest), for both. Ratios are SciPy's time over
the library's, measured in the same run; the machine (lscpu model) and its
load average are printed with them.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

FS = 4096.0
ORDERS = (1.0, 2.0, 3.5)
AMP = (1.0, 0.5, 0.3)
PHASE = (0.4, -1.0, 2.0)
BANDWIDTH = 5.0
P = 2


def r2_for_bandwidth(bw, fs, p):
    g = 2.0 * np.sin(np.pi * bw / (2.0 * fs))
    return (np.sqrt(2.0) - 1.0) / g ** (2 * p)


def settling_samples(r2, p):
    mag = r2 ** (-1.0 / p)
    rho = 0.0
    for m in range(p):
        s = mag * np.exp(1j * np.pi * (2 * m + 1) / p)
        disc = np.sqrt(s * (s - 4.0))
        half = (2.0 - s) / 2.0
        big = max(abs(half + disc / 2), abs(half - disc / 2))
        rho = max(rho, 1.0 / big)
    return int(np.ceil(np.log(1e-3) / np.log(rho)))


def signal(n, K):
    i = np.arange(n, dtype=np.float64)
    t = i / FS
    seconds = n / FS
    rpm = 600.0 + 5400.0 * i / n
    revs = (600.0 * t + 0.5 * 5400.0 * t * t / seconds) / 60.0
    x = np.zeros(n)
    for k in range(K):
        turns = ORDERS[k] * revs
        turns -= np.floor(turns)
        x += AMP[k] * np.cos(2 * np.pi * turns + PHASE[k])
    # The angle from the speed, as the library integrates it.
    theta = np.concatenate([[0.0], np.cumsum((rpm[:-1] + rpm[1:]) / (120.0 * FS))])
    return x, theta


def scipy_child(n, K, joint):
    """One SciPy case; prints its JSON line (run in its own process)."""
    import scipy.sparse as sp
    from scipy.sparse.linalg import spsolve
    x, theta = signal(n, K)
    r2 = r2_for_bandwidth(BANDWIDTH, FS, P)
    t0 = time.perf_counter()
    ph = np.exp(2j * np.pi * np.outer(theta, ORDERS[:K]))   # n x K phasors
    d = np.array([1.0, -2.0, 1.0])
    D = sp.diags([np.full(n - 2, d[0]), np.full(n - 2, d[1]), np.full(n - 2, d[2])], [0, 1, 2],
                 shape=(n - 2, n), format="csr")
    DtD = (D.T @ D).tocsr()
    env = np.empty((n, K), dtype=np.complex128)
    if joint:
        # Unknown n*K + k; data term blocks conj(c_k) c_j per sample.
        rows, cols, vals = [], [], []
        base = np.arange(n) * K
        for k in range(K):
            for j in range(K):
                rows.append(base + k)
                cols.append(base + j)
                vals.append(np.conj(ph[:, k]) * ph[:, j])
        A = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                          shape=(n * K, n * K)).tocsr()
        sel = [sp.csr_matrix((np.ones(1), ([k], [k])), shape=(K, K)) for k in range(K)]
        for k in range(K):
            A = A + r2 * sp.kron(DtD, sel[k], format="csr")
        b = (np.conj(ph) * x[:, None]).reshape(-1)
        a = spsolve(A.tocsc(), b)
        env[:] = 2.0 * a.reshape(n, K)
    else:
        A = (sp.identity(n, format="csr") + r2 * DtD).tocsc()
        for k in range(K):
            env[:, k] = 2.0 * spsolve(A, np.conj(ph[:, k]) * x)
    seconds = time.perf_counter() - t0
    s = settling_samples(r2, P)
    amp = np.abs(env[s:n - s:max(7, n // 200000)])
    rel = np.abs(amp - np.array(AMP[:K])) / np.array(AMP[:K])
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"engine": "scipy " + ("joint" if joint else "one by one"), "samples": n, "orders": K,
                      "joint": int(joint), "status": 0, "seconds": seconds, "peak_rss_mb": rss,
                      "amp_err_median": float(np.median(rel)), "amp_err_max": float(rel.max())}))


def run_case(cmd):
    t0 = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if out.returncode != 0:
        return {"engine": " ".join(cmd[-4:]), "error": (out.stderr or out.stdout).strip()[-300:], "wall": wall}
    return json.loads(out.stdout.strip().splitlines()[-1])


def machine():
    model = "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return model, os.getloadavg()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bench", required=True, help="path of naro_order_bench")
    p.add_argument("--samples", type=int, nargs="+", default=[1000000, 10000000])
    p.add_argument("--scipy-max", type=int, default=1000000,
                   help="largest length SciPy is run on (its joint solve of 10^7 samples needs tens of GB)")
    p.add_argument("--json", help="write every row here too")
    p.add_argument("--cases", nargs="+", choices=("one", "joint", "byone"), default=["one", "joint", "byone"],
                   help="which cases to run: one order, 3 orders jointly, 3 orders one by one")
    p.add_argument("--scipy-child", nargs=3, type=int, metavar=("N", "K", "JOINT"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.scipy_child:
        scipy_child(*a.scipy_child)
        return 0
    model, load = machine()
    print("machine: %s; load average before: %.2f %.2f %.2f" % ((model,) + tuple(load)))
    print("signal: run-up 600 to 6000 RPM at %g Hz, p = %d, bandwidth %g Hz" % (FS, P, BANDWIDTH))
    cases = [(1, 1, "one order"), (3, 1, "3 orders jointly"), (3, 0, "3 orders one by one")]
    cases = [c for c, name in zip(cases, ("one", "joint", "byone")) if name in a.cases]
    rows = []
    hdr = "%-22s %-20s %10s %10s %10s %11s %11s" % ("case", "engine", "samples", "seconds", "us/sample",
                                                    "peak MB", "err med/max")
    print(hdr)
    for n in a.samples:
        for K, joint, label in cases:
            found = []
            for mode in ("batch", "stream"):
                if mode == "batch" and n > 2000000 and K > 1 and joint:
                    continue   # (p K + 1) K 16 bytes per sample: the stream's case
                found.append(run_case([a.bench, mode, str(n), str(K), str(joint)]))
            if n <= a.scipy_max:
                found.append(run_case([sys.executable, os.path.abspath(__file__), "--bench", a.bench,
                                       "--scipy-child", str(n), str(K), str(joint)]))
            for r in found:
                r["case"] = label
                rows.append(r)
                if "error" in r:
                    print("%-22s %-20s failed: %s" % (label, r["engine"], r["error"]))
                    continue
                print("%-22s %-20s %10d %10.3f %10.3f %11.1f %5.0e/%5.0e" % (
                    label, r["engine"], r["samples"], r["seconds"], 1e6 * r["seconds"] / r["samples"],
                    r["peak_rss_mb"], r["amp_err_median"], r["amp_err_max"]))
            sci = [r for r in found if r["engine"].startswith("scipy") and "error" not in r]
            for r in found:
                if sci and r["engine"].startswith("naroorder") and "error" not in r:
                    ratio = sci[0]["seconds"] / r["seconds"]
                    r["ratio_vs_scipy"] = ratio
                    print("%-22s %-20s %10d   %.1fx faster than %s" % (label, r["engine"], n, ratio, sci[0]["engine"]))
    # Linear in length, memory flat: the stream's per-sample time and peak
    # memory from the shortest to the longest run.
    for K, joint, label in cases:
        st = [r for r in rows if r.get("engine") == "naroorder stream" and r.get("case") == label and "error" not in r]
        if len(st) > 1:
            print("%s, stream: %.3f -> %.3f us/sample, peak %.1f -> %.1f MB from %d to %d samples" % (
                label, 1e6 * st[0]["seconds"] / st[0]["samples"], 1e6 * st[-1]["seconds"] / st[-1]["samples"],
                st[0]["peak_rss_mb"], st[-1]["peak_rss_mb"], st[0]["samples"], st[-1]["samples"]))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"machine": model, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
