"""Shaft speed estimated from the vibration, for recordings without a tachometer.

    from naroresample import speed
    est = speed.estimate_speed(data, 12800.0, order=1, rpm_range=(300, 7000))
    edges = est.pulses(pulses_per_rev=1)           # tachometer edges for a Session
    speed.plot_speed(est, data[0], "speed.png", measured=(tach_t, tach_rpm))
    speed.plot_campbell(data[0], 12800.0, est.time, est.rpm, "campbell.png")

The estimate itself runs in libnarospeed (one C++ estimator shared with
naro-track). The library is found as libnaroresample is: an explicit path, the
environment variable NARO_SPEED_LIBRARY, installed beside this package, the
libdir pkg-config gives for naroresample, the loader's path, and last a build
directory of this source tree.
"""

import argparse
import ctypes
import os
import re
from dataclasses import dataclass, field
from typing import List, Tuple

import numpy as np

from . import _lib

LIBRARY_ENV = "NARO_SPEED_LIBRARY"
MAX_ORDERS = 8

OK = 0
W_PARTLY_LOST = 1
E_RIDGE_LOST = -2005
E_RANGE = -2008

_P_double = ctypes.POINTER(ctypes.c_double)
_P_int32 = ctypes.POINTER(ctypes.c_int32)


class Settings(ctypes.Structure):
    """Mirror of NAROSpeed_settings (include/naro_speed.h)."""
    _fields_ = [
        ("sample_rate", ctypes.c_double),
        ("rpm_low", ctypes.c_double),
        ("rpm_high", ctypes.c_double),
        ("orders", ctypes.c_double * MAX_ORDERS),
        ("num_orders", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("frame_seconds", ctypes.c_double),
        ("hop_seconds", ctypes.c_double),
        ("smooth_seconds", ctypes.c_double),
        ("max_accel_rpm_per_s", ctypes.c_double),
        ("lost_confidence", ctypes.c_double),
    ]


class Anchor(ctypes.Structure):
    """Mirror of NAROSpeed_anchor: a point on the first order's ridge."""
    _fields_ = [("time_seconds", ctypes.c_double), ("hz", ctypes.c_double)]


_SIGNATURES = {
    "NAROSpeed_default_settings": (ctypes.POINTER(Settings),),
    "NAROSpeed_frame_count": (ctypes.POINTER(Settings), ctypes.c_int64, _P_int32),
    "NAROSpeed_estimate": (ctypes.POINTER(Settings), _P_double, ctypes.c_int32, ctypes.c_int64,
                           _P_int32, ctypes.c_int32, ctypes.c_int32, _P_int32,
                           _P_double, _P_double, _P_double, _P_double),
    "NAROSpeed_estimate_anchored": (ctypes.POINTER(Settings), ctypes.POINTER(Anchor), _P_double, ctypes.c_int32,
                                    ctypes.c_int64, _P_int32, ctypes.c_int32, ctypes.c_int32, _P_int32,
                                    _P_double, _P_double, _P_double, _P_double, _P_double),
    "NAROSpeed_pulses": (_P_double, _P_double, _P_double, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_double, ctypes.c_int32, _P_int32, _P_double),
    "NAROSpeed_status_message": (ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p),
}

SEARCH = _lib.Search("narospeed", LIBRARY_ENV, "SPEED_LIBRARY", _SIGNATURES)


def find_library(path=None):
    """Path (or loader name) of libnarospeed, searched as libnaroresample is
    (see naroresample._lib.find_library) with NARO_SPEED_LIBRARY as its
    environment variable."""
    return _lib.find_library(path, SEARCH)


def load(path=None):
    """Load libnarospeed once per resolved name; OSError names where it looked."""
    return _lib.load(path, SEARCH)


def status_message(code, library=None):
    return _lib.status_message(load(library), "NAROSpeed_status_message", code, 160)


class SpeedError(_lib.CodedError):
    """A refusal of the estimator, with its status code and message."""

    def __init__(self, code, library=None):
        super().__init__(code, status_message(code, library))


def _dp(a):
    return a.ctypes.data_as(_P_double)


@dataclass
class SpeedEstimate:
    """Speed over time: per analysis frame its centre time (s from the first
    sample), RPM (NaN where the ridge was lost), confidence 0..1 and the
    speed of the ridge before refinement."""
    time: np.ndarray
    rpm: np.ndarray
    confidence: np.ndarray
    ridge_rpm: np.ndarray
    orders: Tuple[float, ...]
    rpm_range: Tuple[float, float]
    sample_rate: float
    lost_confidence: float
    code: int = 0
    library: str = field(default=None, repr=False)
    # Per frame, the order the first order's ridge could as well be (the
    # library's order check took that frame's confidence), 0 where none.
    alternative: np.ndarray = field(default=None, repr=False)

    @property
    def ambiguous(self):
        """True per frame lost because another reading of the ridge explains
        the spectrum as well."""
        if self.alternative is None:
            return np.zeros(self.time.shape, dtype=bool)
        return (self.alternative != 0) & self.lost

    def ambiguous_spans(self, min_frames=3) -> List[Tuple[float, float, Tuple[float, ...]]]:
        """(start, end, other orders) of each run of at least min_frames
        ambiguous frames."""
        amb, spans, j = self.ambiguous, [], 0
        while j < amb.size:
            if amb[j]:
                k = j
                while k + 1 < amb.size and amb[k + 1]:
                    k += 1
                if k - j + 1 >= min_frames:
                    others = tuple(sorted(set(float(a) for a in self.alternative[j:k + 1])))
                    spans.append((float(self.time[j]), float(self.time[k]), others))
                j = k + 1
            else:
                j += 1
        return spans

    @property
    def lost(self):
        """True per frame where no speed is reported."""
        return ~np.isfinite(self.rpm)

    def lost_spans(self) -> List[Tuple[float, float]]:
        """(start, end) centre times of each run of lost frames."""
        spans = []
        lost = self.lost
        j = 0
        while j < lost.size:
            if lost[j]:
                k = j
                while k + 1 < lost.size and lost[k + 1]:
                    k += 1
                spans.append((float(self.time[j]), float(self.time[k])))
                j = k + 1
            else:
                j += 1
        return spans

    def summary(self):
        """One line on how confident the estimate is."""
        ok = ~self.lost
        med = float(np.median(self.confidence)) if self.confidence.size else 0.0
        text = ("speed estimate: %d frames, %.1f %% confident, median confidence %.2f"
                % (self.time.size, 100.0 * ok.mean() if ok.size else 0.0, med))
        spans = self.lost_spans()
        if spans:
            text += "; ridge lost " + ", ".join("%.2f-%.2f s" % s for s in spans)
        amb = self.ambiguous_spans()
        if amb:
            text += ("; order ambiguous " + ", ".join("%.2f-%.2f s (could be order %s)" % (
                a, b, " or ".join("%g" % o for o in others)) for a, b, others in amb) +
                "; name more orders or give an anchor")
        return text

    def rpm_at(self, t):
        """Estimated RPM at times t (linear between frames, NaN where lost)."""
        return np.interp(np.asarray(t, dtype=np.float64), self.time, self.rpm,
                         left=np.nan, right=np.nan)

    def pulses(self, pulses_per_rev=1, min_confidence=None):
        """Pulse times (s) from integrating the speed over the confident stretches."""
        if min_confidence is None:
            min_confidence = self.lost_confidence
        return speed_pulses(self.time, self.rpm, self.confidence, pulses_per_rev,
                            min_confidence, self.library)


def estimate_speed(data, sample_rate, order=1.0, rpm_range=(60.0, 6000.0), channels=None,
                   orders=None, frame_seconds=0.0, hop_seconds=0.0, smooth_seconds=0.0,
                   max_accel_rpm_per_s=0.0, lost_confidence=0.5, strict=False, anchor=None,
                   library=None):
    """Estimate the shaft speed of a recording.

    data: samples (1-D) or channels x samples; channels: the channels whose
    spectra are added (default all); order: the order the machine shows; orders:
    further orders fused with it; rpm_range: (low, high) rough RPM range. The
    other settings are those of NAROSpeed_settings (0 chooses automatically).
    anchor: (time s, Hz), a point on the order's ridge that fixes which line
    it is (NAROSpeed_anchor). NaN or infinite samples are gaps. Raises
    SpeedError on a refusal (E_RANGE included: the range or the order looks
    wrong); when every frame is lost it raises only with strict=True, else
    returns the estimate with every speed NaN. The estimate's `alternative`
    and ambiguous_spans() tell where the order check found another reading
    as good."""
    x = np.ascontiguousarray(np.atleast_2d(np.asarray(data, dtype=np.float64)))
    if x.ndim != 2:
        raise ValueError("data must be samples or channels x samples")
    lib = load(library)
    s = Settings()
    lib.NAROSpeed_default_settings(ctypes.byref(s))
    all_orders = [float(order)] + [float(o) for o in (orders or []) if float(o) != float(order)]
    if len(all_orders) > MAX_ORDERS:
        raise ValueError("at most %d orders" % MAX_ORDERS)
    s.sample_rate = float(sample_rate)
    s.rpm_low, s.rpm_high = float(rpm_range[0]), float(rpm_range[1])
    for i, o in enumerate(all_orders):
        s.orders[i] = o
    s.num_orders = len(all_orders)
    s.frame_seconds = float(frame_seconds)
    s.hop_seconds = float(hop_seconds)
    s.smooth_seconds = float(smooth_seconds)
    s.max_accel_rpm_per_s = float(max_accel_rpm_per_s)
    s.lost_confidence = float(lost_confidence)
    n = ctypes.c_int32()
    rc = lib.NAROSpeed_frame_count(ctypes.byref(s), x.shape[1], ctypes.byref(n))
    if rc != 0:
        raise SpeedError(rc, library)
    frames = n.value
    out = [np.empty(frames) for _ in range(5)]
    if channels is None:
        use, nuse = None, 0
    else:
        chan = np.ascontiguousarray(np.atleast_1d(channels), dtype=np.int32)
        use, nuse = chan.ctypes.data_as(_P_int32), chan.size
    point = None
    if anchor is not None:
        point = ctypes.byref(Anchor(float(anchor[0]), float(anchor[1])))
    rc = lib.NAROSpeed_estimate_anchored(ctypes.byref(s), point, _dp(x), x.shape[0], x.shape[1], use, nuse,
                                         frames, ctypes.byref(n), *[_dp(a) for a in out])
    if rc < 0 and not (rc == E_RIDGE_LOST and not strict):
        raise SpeedError(rc, library)
    return SpeedEstimate(time=out[0], rpm=out[1], confidence=out[2], ridge_rpm=out[3],
                         orders=tuple(all_orders), rpm_range=(s.rpm_low, s.rpm_high),
                         sample_rate=float(sample_rate), lost_confidence=float(lost_confidence),
                         code=int(rc), library=library, alternative=out[4])


def speed_pulses(time, rpm, confidence, pulses_per_rev=1, min_confidence=0.5, library=None):
    """Pulse times from a speed curve (see NAROSpeed_pulses)."""
    lib = load(library)
    t = np.ascontiguousarray(time, dtype=np.float64)
    r = np.ascontiguousarray(rpm, dtype=np.float64)
    c = np.ascontiguousarray(confidence, dtype=np.float64)
    if not (t.shape == r.shape == c.shape) or t.ndim != 1:
        raise ValueError("time, rpm and confidence must be 1-D arrays of one length")
    n = ctypes.c_int32()
    rc = lib.NAROSpeed_pulses(_dp(t), _dp(r), _dp(c), t.size, int(pulses_per_rev),
                              float(min_confidence), 0, ctypes.byref(n), None)
    if rc != 0:
        raise SpeedError(rc, library)
    out = np.empty(n.value)
    rc = lib.NAROSpeed_pulses(_dp(t), _dp(r), _dp(c), t.size, int(pulses_per_rev),
                              float(min_confidence), out.size, ctypes.byref(n), _dp(out))
    if rc != 0:
        raise SpeedError(rc, library)
    return out


def rpm_from_pulses(pulse_times, pulses_per_rev=1):
    """Measured speed from tachometer pulse times: (midpoint times, RPM)."""
    p = np.asarray(pulse_times, dtype=np.float64)
    if p.size < 2:
        return np.empty(0), np.empty(0)
    return 0.5 * (p[1:] + p[:-1]), 60.0 / (pulses_per_rev * np.diff(p))


def spectrogram(signal, sample_rate, frame_seconds=0.5, hop_seconds=None, fmax=None):
    """Short-time amplitude spectrum of one channel (Hann window, amplitude of
    a sinusoid on a bin kept): (frame centre times s, frequencies Hz,
    amplitudes frames x frequencies)."""
    x = np.asarray(signal, dtype=np.float64).reshape(-1)
    n = max(8, int(round(frame_seconds * sample_rate)))
    hop = max(1, int(round((hop_seconds or frame_seconds / 4.0) * sample_rate)))
    if x.size < n:
        raise ValueError("the signal is shorter than one frame (%d samples)" % n)
    starts = np.arange(0, x.size - n + 1, hop)
    w = np.hanning(n)
    frames = np.lib.stride_tricks.sliding_window_view(x, n)[starts]
    amp = np.abs(np.fft.rfft(frames * w, axis=1)) * (2.0 / w.sum())
    freqs = np.fft.rfftfreq(n, 1.0 / sample_rate)
    if fmax is not None:
        keep = freqs <= fmax
        freqs, amp = freqs[keep], amp[:, keep]
    return (starts + 0.5 * (n - 1)) / sample_rate, freqs, amp


def _figure(rows, dpi):
    from matplotlib.figure import Figure
    return Figure(figsize=(9, 3.6 * rows), dpi=dpi, layout="constrained")


def _db_of(amp, dynamic_range):
    top = float(np.max(amp)) if amp.size else 1.0
    floor = top * 10.0 ** (-dynamic_range / 20.0) if top > 0 else 1e-12
    return 20.0 * np.log10(np.maximum(amp, floor))


def plot_speed(estimate, signal, path=None, measured=None, order_lines=None, fmax=None,
               frame_seconds=None, dynamic_range=60.0, dpi=110):
    """Two panels: the short-time spectrum of `signal` (one channel) with the
    ridge of the tracked order and the lines of order_lines (default: the
    estimate's orders) drawn at order x RPM / 60; below, RPM against time,
    estimated (lost frames left out) with its confidence, and measured when
    `measured` is given as (times, rpm) or as an array of pulse times (one per
    revolution). Written to path when given; returns the Figure."""
    est = estimate
    orders = tuple(order_lines) if order_lines is not None else est.orders
    if fmax is None:
        fmax = 1.2 * max(orders) * est.rpm_range[1] / 60.0
    if frame_seconds is None:
        frame_seconds = min(1.0, max(0.1, 8.0 / (min(est.orders) * est.rpm_range[0] / 60.0)))
    t, f, a = spectrogram(signal, est.sample_rate, frame_seconds, fmax=fmax)
    fig = _figure(2, dpi)
    ax, ax2 = fig.subplots(2, 1, sharex=True)
    mesh = ax.pcolormesh(t, f, _db_of(a, dynamic_range).T, shading="nearest", cmap="viridis")
    fig.colorbar(mesh, ax=ax, label="dB")
    for k in orders:
        style = dict(color="white", lw=1.4) if k == est.orders[0] else dict(color="w", lw=0.8, ls="--")
        ax.plot(est.time, k * est.rpm / 60.0, label="ridge, order %g" % k if k == est.orders[0]
                else "order %g" % k, gid="order-%g" % k, **style)
    for (t0, t1) in est.lost_spans():
        ax.axvspan(t0, t1, color="red", alpha=0.25)
        ax2.axvspan(t0, t1, color="red", alpha=0.15)
    ax.set_ylim(0, fmax)
    ax.set_ylabel("Frequency (Hz)")
    ax.legend(loc="upper left", fontsize="small")
    ax2.plot(est.time, est.rpm, color="C0", label="estimated", gid="estimated")
    if measured is not None:
        if isinstance(measured, tuple) and len(measured) == 2:
            mt, mr = (np.asarray(v, dtype=np.float64) for v in measured)
        else:
            mt, mr = rpm_from_pulses(measured)
        ax2.plot(mt, mr, color="C1", ls="--", label="measured", gid="measured")
    ax2.set_ylabel("Shaft speed (RPM)")
    ax2.set_xlabel("Time (s)")
    conf = ax2.twinx()
    conf.plot(est.time, est.confidence, color="C2", lw=0.8, alpha=0.7, gid="confidence")
    conf.set_ylim(0, 1.05)
    conf.set_ylabel("Confidence")
    ax2.legend(loc="upper left", fontsize="small")
    if path:
        fig.savefig(path)
    return fig


def campbell(signal, sample_rate, time, rpm, frame_seconds=0.5, hop_seconds=None, fmax=None):
    """Short-time spectra placed at the shaft speed of their time: (rpm per
    frame, frequencies Hz, amplitudes frames x frequencies), frames without a
    speed (NaN, outside the curve) left out, sorted by RPM."""
    t, f, a = spectrogram(signal, sample_rate, frame_seconds, hop_seconds, fmax)
    r = np.interp(t, np.asarray(time, dtype=np.float64), np.asarray(rpm, dtype=np.float64),
                  left=np.nan, right=np.nan)
    keep = np.isfinite(r)
    r, a = r[keep], a[keep]
    order = np.argsort(r, kind="stable")
    return r[order], f, a[order]


def _speed_cells(r, rows, widest=3.0):
    """Cells of a Campbell diagram along the speed axis: each spectrum (rows,
    at ascending speeds r) fills the speeds from midway to its neighbours, so
    the picture is filled however the frames' speeds are spaced (an estimate's
    frames are even in time, not in speed). A gap wider than `widest` times
    the typical step (lost frames, a jump) stays blank. Returns (edges:
    cells + 1, rows with blank rows inserted)."""
    steps = np.diff(r)
    positive = steps[steps > 0]
    typical = float(np.median(positive)) if positive.size else max(abs(float(r[0])) * 0.01, 1.0)
    edges, out = [r[0] - typical / 2], []
    blank = np.full(rows.shape[1], np.nan)
    for i in range(r.size):
        out.append(rows[i])
        if i + 1 == r.size:
            edges.append(r[i] + typical / 2)
        elif steps[i] > widest * typical:
            edges += [r[i] + typical / 2, r[i + 1] - typical / 2]
            out.append(blank)
        else:
            edges.append(r[i] + steps[i] / 2)
    return np.asarray(edges), np.asarray(out)


def plot_campbell(signal, sample_rate, time, rpm, path=None, orders=(1.0, 2.0, 3.0),
                  frame_seconds=0.5, fmax=None, dynamic_range=60.0, dpi=110):
    """Campbell diagram: frequency against RPM, each short-time spectrum drawn
    at the speed of its time (from an estimate or a tachometer: `time`, `rpm`),
    with the order lines f = order x RPM / 60, up to fmax Hz (default 1.2 x
    the highest order at the highest speed). Written to path when given;
    returns the Figure."""
    if fmax is None:
        top = np.nanmax(np.asarray(rpm, dtype=np.float64)) if np.size(rpm) else np.nan
        fmax = 1.2 * max(orders) * top / 60.0 if np.isfinite(top) and orders else None
    r, f, a = campbell(signal, sample_rate, time, rpm, frame_seconds, fmax=fmax)
    if r.size == 0:
        raise ValueError("no spectrum has a speed: nothing to draw")
    fig = _figure(1, dpi)
    ax = fig.subplots()
    edges, rows = _speed_cells(r, _db_of(a, dynamic_range))
    df = f[1] - f[0] if f.size > 1 else 1.0
    f_edges = np.concatenate([[max(f[0] - df / 2, 0.0)], (f[:-1] + f[1:]) / 2, [f[-1] + df / 2]])
    mesh = ax.pcolormesh(edges, f_edges, np.ma.masked_invalid(rows).T, cmap="viridis",
                         shading="flat")
    fig.colorbar(mesh, ax=ax, label="dB")
    span = np.array([r.min(), r.max()])
    for k in orders:
        ax.plot(span, k * span / 60.0, color="w", lw=0.8, ls="--", gid="order-%g" % k)
        ax.annotate("%g" % k, (span[1], k * span[1] / 60.0), color="k", fontsize="small")
    ax.set_xlabel("Shaft speed (RPM)")
    ax.set_ylabel("Frequency (Hz)")
    ax.set_ylim(0, f[-1])
    if path:
        fig.savefig(path)
    return fig


def read_speed_curve(path):
    """A speed curve as naro-track writes it beside its records (a header
    "time_s,rpm,confidence", then one line per frame; "nan" for a lost frame's
    speed): (time, rpm, confidence) arrays."""
    with open(path, "r", encoding="ascii") as f:
        header = f.readline().strip()
        if header != "time_s,rpm,confidence":
            raise ValueError("%s is not a speed curve (header %r)" % (path, header))
        rows = [line.split(",") for line in f if line.strip()]
    try:
        table = np.array([[float(v) for v in row] for row in rows], dtype=np.float64)
    except ValueError as exc:
        raise ValueError("%s: %s" % (path, exc)) from None
    if table.size == 0:
        return np.empty(0), np.empty(0), np.empty(0)
    if table.ndim != 2 or table.shape[1] != 3:
        raise ValueError("%s: every line needs time, rpm and confidence" % path)
    return table[:, 0].copy(), table[:, 1].copy(), table[:, 2].copy()


def read_pulse_times(path):
    """Pulse times from a text file, one per line in seconds; blank lines and
    text after '#' are ignored (the pulse files naro-track reads)."""
    times = []
    with open(path, "r", encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                try:
                    times.append(float(text))
                except ValueError:
                    raise ValueError("%s:%d: not a time: %r" % (path, number, text)) from None
    return np.asarray(times, dtype=np.float64)


TEXT_EXTENSIONS = (".csv", ".txt", ".tsv", ".dat")
_DECIMAL_COMMA = re.compile(r"[-+]?\d+,\d+([eE][-+]?\d+)?")


def _read_text(path, rate, time_column):
    """A text recording as naro-track reads one: a column per channel
    (commas, semicolons, tabs or spaces between them), a line per sample,
    only the first line may be a header; with a time column the rate comes
    from its steps (even within 1 %) unless given. Returns (channels x
    samples, rate)."""
    rows, columns, header = [], None, False
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            raw = line.strip()
            if not raw:
                continue
            if ";" in raw or "\t" in raw:
                cells = [c.strip() for c in re.split(r"[;\t]", raw)]
                if any(_DECIMAL_COMMA.fullmatch(c) for c in cells):
                    raise ValueError("%s, line %d: %r looks like numbers with decimal commas; "
                                     "write them with decimal points" % (path, number, raw[:60]))
            fields = re.split(r"[,;\t\s]+", raw)
            try:
                row = [float(v) for v in fields if v]
            except ValueError:
                if not rows and not header:
                    header = True
                    continue
                raise ValueError("%s, line %d: not a row of numbers (only the first line may "
                                 "be a header)" % (path, number)) from None
            if columns is None:
                columns = len(row)
            if len(row) != columns:
                raise ValueError("%s, line %d: %d columns, the lines before have %d"
                                 % (path, number, len(row), columns))
            rows.append(row)
    if not rows:
        raise ValueError("%s holds no rows of numbers" % path)
    table = np.array(rows, dtype=np.float64)
    if time_column is not None:
        if not 0 <= time_column < columns:
            raise ValueError("--time-column %d is out of range: %s has %d columns"
                             % (time_column, path, columns))
        times = table[:, time_column]
        table = np.delete(table, time_column, axis=1)
        if table.shape[1] == 0:
            raise ValueError("%s holds only its time column" % path)
        if rate is None:
            if times.size < 2:
                raise ValueError("%s: the time column needs two rows or more" % path)
            steps = np.diff(times)
            if not (steps[0] > 0 and np.all(np.abs(steps - steps[0]) <= 0.01 * steps[0])):
                raise ValueError("%s: the time column does not step evenly; give --rate to "
                                 "take the rows as evenly sampled" % path)
            rate = (times.size - 1) / (times[-1] - times[0])
    if rate is None:
        raise ValueError("a text recording needs the sample rate: --rate HZ, or --time-column C "
                         "(a column of times in seconds)")
    return np.ascontiguousarray(table.T), rate


def read_recording(path, rate=None, time_column=None):
    """A recording as (channels x samples float64, sample rate): a .npy of
    channels x samples (or samples; needs rate), a text table (see
    _read_text), or any sound file libsndfile reads (WAV, FLAC, ...; its own
    rate) through the soundfile module."""
    ext = os.path.splitext(path)[1].lower()
    if ext == ".npy":
        if rate is None:
            raise ValueError("a .npy recording needs its sample rate: --rate HZ")
        x = np.load(path, allow_pickle=False)
        return np.atleast_2d(np.asarray(x, dtype=np.float64)), float(rate)
    if ext in TEXT_EXTENSIONS:
        return _read_text(path, rate, time_column)
    if rate is not None or time_column is not None:
        raise ValueError("--rate and --time-column describe a .npy or text recording; %s "
                         "carries its own" % path)
    import soundfile
    try:
        data, file_rate = soundfile.read(path, dtype="float64", always_2d=True)
    except RuntimeError as exc:     # libsndfile refuses the file
        raise ValueError("cannot read %s: %s" % (path, exc)) from None
    return np.ascontiguousarray(data.T), float(file_rate)


def _number_pair(what):
    """An argparse type for "A:B", two numbers; `what` names it in the refusal."""
    def parse(text):
        try:
            a, b = (float(v) for v in text.split(":"))
        except ValueError:
            raise argparse.ArgumentTypeError("%s, not %r" % (what, text)) from None
        return a, b
    return parse


_range = _number_pair("RPM range must be LO:HI")
_anchor = _number_pair("anchor must be TIME:HZ")


def register(subparsers):
    """Adds the "speed" command: the speed of a recording (a .npy of channels
    x samples, or samples) estimated from its vibration or read from a speed
    curve naro-track wrote, drawn over the short-time spectrum with RPM against
    time, and as a Campbell diagram."""
    q = subparsers.add_parser("speed", help="speed from the vibration: spectrum with ridge, RPM, "
                                            "Campbell diagram")
    q.add_argument("recording", help="WAV, FLAC or another sound file, a text table (.csv: "
                   "a column per channel, as naro-track reads it) or a .npy of channels x "
                   "samples")
    q.add_argument("--rate", type=float, help="sample rate, Hz, of a .npy or text recording")
    q.add_argument("--time-column", type=int, metavar="C",
                   help="text recording: column C holds the time in seconds (gives the rate)")
    q.add_argument("--order", type=float, default=1.0, help="order the machine shows (default 1)")
    q.add_argument("--more-orders", type=float, nargs="*", default=[], metavar="ORDER",
                   help="further orders fused with it")
    q.add_argument("--rpm-range", type=_range, default=None, metavar="LO:HI",
                   help="rough speed range, RPM (needed unless --speed-curve)")
    q.add_argument("--channels", type=int, nargs="*", default=None, help="channels to use (default all)")
    q.add_argument("--anchor", type=_anchor, default=None, metavar="TIME:HZ",
                   help="a point on the order's ridge (at TIME s the order lies at HZ)")
    q.add_argument("--speed-curve", help="use this speed curve (naro-track's) instead of estimating")
    q.add_argument("--tach", help="pulse time file of a real tachometer, drawn as measured")
    q.add_argument("--tach-ppr", type=int, default=1, help="pulses per revolution of --tach")
    q.add_argument("--output", default="speed.png", help="spectrum and RPM picture")
    q.add_argument("--campbell", default="campbell.png", help="Campbell diagram picture")
    q.add_argument("--library", help="path of libnarospeed")
    q.set_defaults(run_command=_cmd_speed)
    return q


def _cmd_speed(args):
    """Runs the "speed" command; returns the exit status."""
    import sys
    try:
        x, args.rate = read_recording(args.recording, args.rate, args.time_column)
        channel = (args.channels or [0])[0]
        if not 0 <= channel < x.shape[0]:
            raise ValueError("channel %d out of range (%d channels)" % (channel, x.shape[0]))
        measured = None
        if args.tach:
            measured = rpm_from_pulses(read_pulse_times(args.tach), args.tach_ppr)
        if args.speed_curve:
            t, rpm, conf = read_speed_curve(args.speed_curve)
            print("speed curve %s: %d frames" % (args.speed_curve, t.size))
        else:
            if args.rpm_range is None:
                raise ValueError("--rpm-range LO:HI is needed to estimate the speed")
            est = estimate_speed(x, args.rate, order=args.order, orders=args.more_orders,
                                 rpm_range=args.rpm_range, channels=args.channels,
                                 anchor=args.anchor, library=args.library)
            print(est.summary())
            plot_speed(est, x[channel], args.output, measured=measured)
            print("wrote %s" % args.output)
            t, rpm = est.time, est.rpm
        orders = [args.order] + list(args.more_orders)
        plot_campbell(x[channel], args.rate, t, rpm, args.campbell, orders=sorted(set(orders)))
        print("wrote %s" % args.campbell)
        return 0
    except (OSError, ValueError, SpeedError) as exc:
        print("naroresample speed: %s" % exc, file=sys.stderr)
        return 1
