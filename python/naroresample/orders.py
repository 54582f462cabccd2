"""Order waveforms and envelopes with the order filter of libnaroorder.

    from naroresample import orders
    res = orders.order_waveform(data, 12800.0, [1, 2, 2.5], pulse_times=tach, pulses_per_rev=1,
                                bandwidth=2.0, filter_order=2)
    res.amplitude          # samples x channels x orders, in the signal's units (peak)
    res.waveform           # the orders' waveforms, same shape
    orders.plot_envelopes(res, "envelopes.png")

The filter runs in libnaroorder (the one naro-track uses): for each order the
complex envelope minimises the misfit of the signal plus r^2 times the p-th
difference of the envelope, r from the -3 dB bandwidth (docs/order.md). The
library is found as libnaroresample is: an explicit path, the environment
variable NARO_ORDER_LIBRARY, installed beside this package, the libdir
pkg-config gives for naroresample, the loader's path, and last a build
directory of this source tree.
"""

import argparse
import ctypes
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Sequence

import numpy as np

from . import _lib

LIBRARY_ENV = "NARO_ORDER_LIBRARY"
MAX_SHAFTS = 4
MAX_ORDERS = 16
BANDWIDTH_HZ = 0
BANDWIDTH_FRACTION = 1

_P_double = ctypes.POINTER(ctypes.c_double)
_P_int64 = ctypes.POINTER(ctypes.c_int64)


class Settings(ctypes.Structure):
    """Mirror of NAROOrder_settings (include/naro_order.h)."""
    _fields_ = [
        ("sample_rate", ctypes.c_double),
        ("num_shafts", ctypes.c_int32),
        ("filter_order", ctypes.c_int32),
        ("pulses_per_rev", ctypes.c_int32 * MAX_SHAFTS),
        ("num_orders", ctypes.c_int32 * MAX_SHAFTS),
        ("orders", ctypes.c_double * MAX_ORDERS),
        ("bandwidth_mode", ctypes.c_int32),
        ("joint", ctypes.c_int32),
        ("bandwidth", ctypes.c_double),
        ("min_bandwidth_hz", ctypes.c_double),
        ("segment_samples", ctypes.c_int64),
        ("overlap_samples", ctypes.c_int64),
    ]


class Shafts(ctypes.Structure):
    """Mirror of NAROOrder_shafts."""
    _fields_ = [
        ("pulse_times", _P_double * MAX_SHAFTS),
        ("num_pulses", ctypes.c_int64 * MAX_SHAFTS),
        ("rpm", _P_double * MAX_SHAFTS),
    ]


_SIGNATURES = {
    "NAROOrder_default_settings": (ctypes.POINTER(Settings),),
    "NAROOrder_filter_info": (ctypes.POINTER(Settings), _P_double, _P_int64, _P_int64, _P_int64, _P_int64),
    "NAROOrder_shaft_angle": (ctypes.c_double, ctypes.c_int64, ctypes.c_int32, _P_double, ctypes.c_int64,
                              _P_double, _P_double, _P_double),
    "NAROOrder_extract": (ctypes.POINTER(Settings), _P_double, ctypes.c_int32, ctypes.c_int64,
                          ctypes.POINTER(Shafts), _P_double, _P_double),
    "NAROOrder_status_message": (ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p),
}

SEARCH = _lib.Search("naroorder", LIBRARY_ENV, "ORDER_LIBRARY", _SIGNATURES)


def find_library(path=None):
    """Path (or loader name) of libnaroorder (see naroresample._lib.find_library),
    with NARO_ORDER_LIBRARY as its environment variable."""
    return _lib.find_library(path, SEARCH)


def load(path=None):
    """Load libnaroorder once per resolved name; OSError names where it looked."""
    return _lib.load(path, SEARCH)


def status_message(code, library=None):
    return _lib.status_message(load(library), "NAROOrder_status_message", code, 200)


class OrderError(_lib.CodedError):
    """A refusal of the order filter, with its status code and message."""

    def __init__(self, code, library=None):
        super().__init__(code, status_message(code, library))


def _dp(a):
    return a.ctypes.data_as(_P_double)


@dataclass
class Shaft:
    """One reference shaft: its orders and its angle, from pulse times (s from
    the first sample, pulses_per_rev per revolution) or from a speed per
    sample (rpm)."""
    orders: Sequence[float]
    pulse_times: Optional[np.ndarray] = None
    pulses_per_rev: int = 1
    rpm: Optional[np.ndarray] = None


@dataclass
class OrderWaveform:
    """The result of order_waveform: per sample, channel and order the complex
    envelope (|e| the peak amplitude, arg e the phase against the shaft angle)
    and the waveform Re(e exp(i 2 pi k theta)); the speed of each shaft per
    sample; the status (0 or a warning code) with its message."""
    sample_rate: float
    orders: List[float]
    shaft_of: List[int]
    envelope: np.ndarray
    waveform: np.ndarray
    rpm: np.ndarray                 # shafts x samples
    settling_seconds: float
    status: int = 0
    message: str = ""
    labels: List[str] = field(default_factory=list)

    @property
    def time(self):
        return np.arange(self.envelope.shape[0]) / self.sample_rate

    @property
    def amplitude(self):
        return np.abs(self.envelope)

    @property
    def phase_deg(self):
        return np.degrees(np.angle(self.envelope))


def order_waveform(data, sample_rate, orders=None, pulse_times=None, pulses_per_rev=1, rpm=None,
                   shafts=None, bandwidth=2.0, bandwidth_fraction=None, min_bandwidth_hz=1.0,
                   filter_order=2, joint=True, library=None):
    """Waveforms and envelopes of orders of one or more shafts.

    data: samples, or channels x samples. One shaft: orders with pulse_times
    (and pulses_per_rev) or rpm (one value per sample); several: shafts, a list
    of Shaft. bandwidth: the full -3 dB bandwidth in Hz, or bandwidth_fraction
    of each order's frequency (no order below min_bandwidth_hz). filter_order:
    p, 1 to 3. joint: all orders in one system (crossing orders told apart),
    else each alone. Raises OrderError on a refusal; warnings are kept in
    .status and .message."""
    x = np.atleast_2d(np.ascontiguousarray(data, dtype=np.float64))
    C, n = x.shape
    if shafts is None:
        if orders is None:
            raise ValueError("orders, or shafts, are needed")
        shafts = [Shaft(list(np.atleast_1d(orders).astype(float)), pulse_times, pulses_per_rev, rpm)]
    if not 1 <= len(shafts) <= MAX_SHAFTS:
        raise ValueError("1 to %d shafts" % MAX_SHAFTS)
    lib = load(library)
    s = Settings()
    lib.NAROOrder_default_settings(ctypes.byref(s))
    s.sample_rate = float(sample_rate)
    s.num_shafts = len(shafts)
    s.filter_order = int(filter_order)
    s.joint = 1 if joint else 0
    if bandwidth_fraction is not None:
        s.bandwidth_mode = BANDWIDTH_FRACTION
        s.bandwidth = float(bandwidth_fraction)
        s.min_bandwidth_hz = float(min_bandwidth_hz)
    else:
        s.bandwidth = float(bandwidth)
    all_orders, shaft_of, keep = [], [], []
    sh = Shafts()
    for j, shaft in enumerate(shafts):
        ks = [float(k) for k in shaft.orders]
        if len(all_orders) + len(ks) > MAX_ORDERS:
            raise ValueError("at most %d orders in all" % MAX_ORDERS)
        s.num_orders[j] = len(ks)
        for k in ks:
            s.orders[len(all_orders)] = k
            all_orders.append(k)
            shaft_of.append(j)
        if shaft.pulse_times is not None:
            t = np.ascontiguousarray(shaft.pulse_times, dtype=np.float64)
            keep.append(t)
            s.pulses_per_rev[j] = int(shaft.pulses_per_rev)
            sh.pulse_times[j] = _dp(t)
            sh.num_pulses[j] = t.size
        elif shaft.rpm is not None:
            r = np.ascontiguousarray(shaft.rpm, dtype=np.float64)
            if r.size != n:
                raise ValueError("rpm needs one value per sample (%d), not %d" % (n, r.size))
            keep.append(r)
            s.pulses_per_rev[j] = 0
            sh.rpm[j] = _dp(r)
        else:
            raise ValueError("shaft %d needs pulse_times or rpm" % j)
    K = len(all_orders)
    env = np.empty((n, C, K), dtype=np.complex128)
    wave = np.empty((n, C, K), dtype=np.float64)
    rc = lib.NAROOrder_extract(ctypes.byref(s), _dp(x), C, n, ctypes.byref(sh),
                               env.ctypes.data_as(_P_double), _dp(wave))
    if rc < 0:
        raise OrderError(rc, library)
    speeds = np.empty((len(shafts), n))
    for j in range(len(shafts)):
        out = np.empty(n)
        arc = lib.NAROOrder_shaft_angle(s.sample_rate, n, s.pulses_per_rev[j], sh.pulse_times[j],
                                        sh.num_pulses[j], sh.rpm[j], None, _dp(out))
        if arc < 0:
            raise OrderError(arc, library)
        speeds[j] = out
    settling = ctypes.c_int64(0)
    lib.NAROOrder_filter_info(ctypes.byref(s), None, ctypes.byref(settling), None, None, None)
    labels = [("shaft %d " % (shaft_of[i] + 1) if len(shafts) > 1 else "") + "order %g" % k
              for i, k in enumerate(all_orders)]
    return OrderWaveform(float(sample_rate), all_orders, shaft_of, env, wave, speeds,
                         settling.value / float(sample_rate), int(rc),
                         status_message(rc, library) if rc else "", labels)


def read_envelopes_csv(path):
    """The envelopes naro-track (or the waveform command) wrote: time, rpm and
    a dict of label -> (amplitude, phase in degrees) per order and channel."""
    with open(path) as f:
        header = f.readline().strip().split(",")
    table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    columns = {}
    for i in range(2, len(header) - 1, 2):
        name = header[i]
        label = name.rsplit("_amplitude", 1)[0].replace("order_", "order ").replace("_ch", ", channel ")
        columns[label] = (table[:, i], table[:, i + 1])
    return table[:, 0], table[:, 1], columns


def plot_envelopes(result, path=None, channel=0, unit="", dpi=110):
    """Amplitude against RPM per order (top) and phase against RPM (bottom),
    from an OrderWaveform or the path of an envelopes .csv. Writes path when
    given; returns the figure."""
    import matplotlib
    if path:
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    if isinstance(result, OrderWaveform):
        step = max(1, int(result.sample_rate / 200.0))
        curves = []
        for k, label in enumerate(result.labels):
            rpm = result.rpm[result.shaft_of[k]][::step]
            curves.append((label, rpm, result.amplitude[::step, channel, k], result.phase_deg[::step, channel, k]))
        title = "order envelopes, channel %d" % channel
    else:
        _, rpm, cols = read_envelopes_csv(result)
        curves = [(label, rpm, amp, ph) for label, (amp, ph) in cols.items()]
        title = "order envelopes (%s)" % str(result).rsplit("/", 1)[-1]
    fig, (ax_a, ax_p) = plt.subplots(2, 1, figsize=(9, 7), sharex=True,
                                      gridspec_kw={"height_ratios": [2, 1]})
    for label, rpm, amp, ph in curves:
        ax_a.plot(rpm, amp, lw=1.0, label=label)
        ax_p.plot(rpm, ph, ".", ms=1.0, label=label)
    ax_a.set_ylabel("amplitude" + (" (%s)" % unit if unit else ""))
    ax_a.set_title(title)
    ax_a.legend(loc="best", fontsize=8)
    ax_a.grid(alpha=0.3)
    ax_p.set_ylabel("phase (deg)")
    ax_p.set_ylim(-180, 180)
    ax_p.set_yticks([-180, -90, 0, 90, 180])
    ax_p.set_xlabel("RPM")
    ax_p.grid(alpha=0.3)
    fig.tight_layout()
    if path:
        fig.savefig(path, dpi=dpi)
        plt.close(fig)
    return fig


def _bandwidth(text):
    try:
        if text.endswith("%"):
            return None, float(text[:-1]) / 100.0
        return float(text), None
    except ValueError:
        raise argparse.ArgumentTypeError("bandwidth is HZ or PCT%%, not %r" % text) from None


def _orders(text):
    try:
        return [float(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("orders are a list such as 1,2,2.5, not %r" % text) from None


def register(subparsers):
    """Adds the "waveform" command (a recording's order waveforms and
    envelopes) and "plot-envelopes" (the picture of an envelopes .csv)."""
    q = subparsers.add_parser("waveform", help="order waveforms and envelopes (order filter)")
    q.add_argument("recording", help=".npy file of channels x samples (or samples)")
    q.add_argument("--rate", type=float, required=True, help="sample rate, Hz")
    q.add_argument("--orders", type=_orders, required=True, help="orders, e.g. 1,2,2.5")
    q.add_argument("--pulses", help="text file of pulse times, s from the first sample")
    q.add_argument("--ppr", type=int, default=1, help="pulses per revolution of --pulses")
    q.add_argument("--rpm", help=".npy of the speed per sample, RPM (instead of --pulses)")
    q.add_argument("--bandwidth", type=_bandwidth, default=(2.0, None), metavar="HZ|PCT%",
                   help="full -3 dB bandwidth (default 2 Hz)")
    q.add_argument("--filter-order", type=int, default=2, help="p: 1, 2 or 3 (default 2)")
    q.add_argument("--decoupled", action="store_true", help="each order alone (default: joint)")
    q.add_argument("-o", "--output", default="waveform",
                   help="base name: BASE-waveforms.npy, BASE-envelopes.csv, BASE-envelopes.png")
    q.add_argument("--library", help="path of libnaroorder")
    q.set_defaults(run_command=_cmd_waveform)
    p = subparsers.add_parser("plot-envelopes", help="picture of an envelopes .csv")
    p.add_argument("csv", help="BASE-envelopes.csv")
    p.add_argument("-o", "--output", default="envelopes.png", help="picture to write")
    p.set_defaults(run_command=_cmd_plot_envelopes)
    return q


def write_envelopes_csv(res, path, step=1):
    """The envelopes as naro-track writes them (peak amplitudes)."""
    n, C, K = res.envelope.shape
    names = ["time_s", "rpm"]
    for k in range(K):
        for c in range(C):
            names += ["order_%g_ch%d_amplitude_peak" % (res.orders[k], c), "order_%g_ch%d_phase_deg" % (res.orders[k], c)]
    rows = np.arange(0, n, step)
    cols = [res.time[rows], res.rpm[0][rows]]
    for k in range(K):
        for c in range(C):
            cols += [res.amplitude[rows, c, k], res.phase_deg[rows, c, k]]
    np.savetxt(path, np.column_stack(cols), delimiter=",", header=",".join(names), comments="", fmt="%.9g")


def _cmd_waveform(args):
    try:
        x = np.load(args.recording, allow_pickle=False)
        hz, frac = args.bandwidth
        kw = dict(bandwidth=hz if hz is not None else 2.0, bandwidth_fraction=frac,
                  filter_order=args.filter_order, joint=not args.decoupled, library=args.library)
        if args.pulses:
            from .speed import read_pulse_times
            res = order_waveform(x, args.rate, args.orders, pulse_times=read_pulse_times(args.pulses),
                                 pulses_per_rev=args.ppr, **kw)
        elif args.rpm:
            res = order_waveform(x, args.rate, args.orders, rpm=np.load(args.rpm), **kw)
        else:
            raise ValueError("give the shaft angle: --pulses FILE or --rpm FILE.npy")
        if res.status:
            print("naroresample waveform: warning: %s" % res.message, file=sys.stderr)
        np.save(args.output + "-waveforms.npy", res.waveform)
        narrow = hz if hz is not None else 1.0
        write_envelopes_csv(res, args.output + "-envelopes.csv", step=max(1, int(args.rate / (10 * narrow))))
        plot_envelopes(res, args.output + "-envelopes.png")
        print("wrote %s-waveforms.npy (%d x %d x %d float64), %s-envelopes.csv, %s-envelopes.png"
              % (args.output, *res.waveform.shape, args.output, args.output))
        return 0
    except (OSError, ValueError, OrderError) as exc:
        print("naroresample waveform: %s" % exc, file=sys.stderr)
        return 1


def _cmd_plot_envelopes(args):
    try:
        plot_envelopes(args.csv, args.output)
        return 0
    except (OSError, ValueError) as exc:
        print("naroresample plot-envelopes: %s" % exc, file=sys.stderr)
        return 1
