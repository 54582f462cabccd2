"""libnaroorder against a SciPy sparse solve of the same equations, in one run.

    /usr/bin/python3 bench/order_vs_scipy.py --bench build/bench/bench/naro_order_bench
        [--samples 1000000 10000000] [--scipy-max 1000000] [--json FILE]
        [--cases one joint byone] [--repeat N]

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
  scipy one order    the one order's equations built as the joint ones
                     (K = 1), spsolve

Times are the solve only (the SciPy time includes building its matrix from
the phasors, which the library's call does too), as wall clock and as the
CPU time of the process (all its threads; on a machine shared with other
work the wall clock also counts the time others held the cores, the CPU time
does not). The library's rows also give the system's part of that CPU time,
mostly the kernel providing fresh pages: the scaling line compares the user
CPU time per sample too, the arithmetic alone. Accuracy: the envelope's
amplitude error against the truth from one settling after the start to one
before the end (median and largest), for both. Ratios are SciPy's time over
the library's, measured in the same run; the machine (lscpu model), its
load average and the BLAS and LAPACK the library loads (as the dynamic
linker resolves them: LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/blas:/usr/lib/x86_64-linux-gnu/lapack
picks Debian's reference builds over an installed OpenBLAS) are printed with
them.

With --repeat N every case runs N times, the lengths of one round back to
back (10^6, 10^7, 10^6, 10^7, ...), so that the shorter and the longer run of
a pair see the same load; the rows give each engine's median, the ratios
are of medians, and "linear in length" compares the per-sample times of the
shortest and the longest length, batch and stream, pair by pair (the median
of the pairs' ratios; 1.00 is exactly linear).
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


def scipy_engine(K, joint):
    """The SciPy row's name: one order is neither joint nor one by one."""
    return "scipy one order" if K == 1 else "scipy joint" if joint else "scipy one by one"


def scipy_child(n, K, joint):
    """One SciPy case; prints its JSON line (run in its own process)."""
    import scipy.sparse as sp
    from scipy.sparse.linalg import spsolve
    x, theta = signal(n, K)
    r2 = r2_for_bandwidth(BANDWIDTH, FS, P)
    t0, c0 = time.perf_counter(), time.process_time()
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
    seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    s = settling_samples(r2, P)
    amp = np.abs(env[s:n - s:max(7, n // 200000)])
    rel = np.abs(amp - np.array(AMP[:K])) / np.array(AMP[:K])
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"engine": scipy_engine(K, joint), "samples": n, "orders": K,
                      "joint": int(joint), "status": 0, "seconds": seconds, "cpu_seconds": cpu, "peak_rss_mb": rss,
                      "amp_err_median": float(np.median(rel)), "amp_err_max": float(rel.max())}))


def run_case(cmd):
    t0 = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if out.returncode != 0:
        return {"engine": " ".join(cmd[-4:]), "error": (out.stderr or out.stdout).strip()[-300:], "wall": wall}
    return json.loads(out.stdout.strip().splitlines()[-1])


def blas_of(binary):
    """The BLAS and LAPACK libraries `binary` loads, as ldd resolves them."""
    try:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    except OSError:
        return "unknown"
    found = []
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and ("blas" in parts[0] or "lapack" in parts[0]) and "lapacke" not in parts[0]:
            path = parts[1].split("(")[0].strip()
            found.append(os.path.realpath(path))
    return ", ".join(found) or "unknown"


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else 0.5 * (v[len(v) // 2 - 1] + v[len(v) // 2])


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
    p.add_argument("--repeat", type=int, default=1,
                   help="runs of every case, the lengths of a round back to back; medians are shown")
    p.add_argument("--scipy-child", nargs=3, type=int, metavar=("N", "K", "JOINT"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.scipy_child:
        scipy_child(*a.scipy_child)
        return 0
    model, load = machine()
    print("machine: %s; load average before: %.2f %.2f %.2f" % ((model,) + tuple(load)))
    print("BLAS/LAPACK: %s" % blas_of(a.bench))
    print("signal: run-up 600 to 6000 RPM at %g Hz, p = %d, bandwidth %g Hz; %d run(s) per case" % (
        FS, P, BANDWIDTH, a.repeat))
    cases = [(1, 1, "one order"), (3, 1, "3 orders jointly"), (3, 0, "3 orders one by one")]
    cases = [c for c, name in zip(cases, ("one", "joint", "byone")) if name in a.cases]
    rows = []
    hdr = "%-22s %-20s %10s %10s %10s %10s %11s %11s" % ("case", "engine", "samples", "seconds", "CPU s",
                                                         "us/sample", "peak MB", "err med/max")
    print(hdr)
    for K, joint, label in cases:
        # runs[(n, engine)]: every run of that length and engine, in round order.
        runs = {}
        for _ in range(max(1, a.repeat)):
            for n in a.samples:
                for mode in ("batch", "stream"):
                    if mode == "batch" and n > 2000000 and K > 1 and joint:
                        continue   # (p K + 1) K 16 bytes per sample: the stream's case
                    r = run_case([a.bench, mode, str(n), str(K), str(joint)])
                    runs.setdefault((n, "naroorder " + mode), []).append(r)
                if n <= a.scipy_max:
                    r = run_case([sys.executable, os.path.abspath(__file__), "--bench", a.bench,
                                  "--scipy-child", str(n), str(K), str(joint)])
                    runs.setdefault((n, scipy_engine(K, joint)), []).append(r)
        for n in a.samples:
            found = []
            for (rn, engine), rs in runs.items():
                if rn != n:
                    continue
                bad = [r for r in rs if "error" in r]
                if bad:
                    found.append(dict(bad[0], engine=engine))
                    continue
                r = dict(min(rs, key=lambda r: abs(r["seconds"] - median([x["seconds"] for x in rs]))))
                r["seconds"] = median([x["seconds"] for x in rs])
                r["cpu_seconds"] = median([x["cpu_seconds"] for x in rs])
                r["sys_seconds"] = median([x.get("sys_seconds", 0.0) for x in rs])
                r["seconds_all"] = [x["seconds"] for x in rs]
                r["peak_rss_mb"] = max(x["peak_rss_mb"] for x in rs)
                found.append(r)
            for r in found:
                r["case"] = label
                rows.append(r)
                if "error" in r:
                    print("%-22s %-20s failed: %s" % (label, r["engine"], r["error"]))
                    continue
                print("%-22s %-20s %10d %10.3f %10.3f %10.3f %11.1f %5.0e/%5.0e" % (
                    label, r["engine"], r["samples"], r["seconds"], r["cpu_seconds"],
                    1e6 * r["seconds"] / r["samples"],
                    r["peak_rss_mb"], r["amp_err_median"], r["amp_err_max"]))
            sci = [r for r in found if r["engine"].startswith("scipy") and "error" not in r]
            for r in found:
                if sci and r["engine"].startswith("naroorder") and "error" not in r:
                    ratio = sci[0]["seconds"] / r["seconds"]
                    cpu_ratio = sci[0]["cpu_seconds"] / r["cpu_seconds"]
                    r["ratio_vs_scipy"] = ratio
                    r["cpu_ratio_vs_scipy"] = cpu_ratio
                    print("%-22s %-20s %10d   %.1fx faster than %s (CPU time: %.1fx)" % (
                        label, r["engine"], n, ratio, sci[0]["engine"], cpu_ratio))
        # Linear in length, memory flat: per-sample time of the longest run
        # over the shortest's, pair by pair (the runs of one round).
        lo, hi = min(a.samples), max(a.samples)
        for engine in ("naroorder batch", "naroorder stream"):
            short, long_ = runs.get((lo, engine), []), runs.get((hi, engine), [])
            pairs = [(s_, l_) for s_, l_ in zip(short, long_) if "error" not in s_ and "error" not in l_]
            if lo == hi or not pairs:
                continue
            ratios = [(l_["seconds"] / hi) / (s_["seconds"] / lo) for s_, l_ in pairs]
            cpu_ratios = [(l_["cpu_seconds"] / hi) / (s_["cpu_seconds"] / lo) for s_, l_ in pairs]
            user_ratios = [((l_["cpu_seconds"] - l_["sys_seconds"]) / hi) /
                           ((s_["cpu_seconds"] - s_["sys_seconds"]) / lo) for s_, l_ in pairs]
            print("%s, %s: %.3f -> %.3f us/sample from %d to %d samples (per-sample ratio %.2f, CPU time %.2f, "
                  "user CPU time %.2f, %d pair(s)); peak %.1f -> %.1f MB" % (
                      label, engine.split()[1], 1e6 * median([s_["seconds"] for s_, _ in pairs]) / lo,
                      1e6 * median([l_["seconds"] for _, l_ in pairs]) / hi, lo, hi, median(ratios),
                      median(cpu_ratios), median(user_ratios), len(pairs),
                      max(s_["peak_rss_mb"] for s_, _ in pairs), max(l_["peak_rss_mb"] for _, l_ in pairs)))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"machine": model, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
