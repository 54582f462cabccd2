"""Shaft speed estimated from the vibration, for recordings without a tachometer.

    from naroresample import speed
    est = speed.estimate_speed(data, 12800.0, order=1, rpm_range=(300, 7000))
    edges = est.pulses(pulses_per_rev=1)           # tachometer edges for a Session
    speed.plot_speed(est, data[0], "speed.png", measured=(tach_t, tach_rpm))
    speed.plot_campbell(data[0], 12800.0, est.time, est.rpm, "campbell.png")

The estimate itself runs in libnarospeed (one C++ estimator shared with
naro-track). The library is found through the environment variable
NARO_SPEED_LIBRARY, else in a build directory of this source tree, else on the
loader's path.
"""

import ctypes
import ctypes.util
import glob
import os
import threading
from dataclasses import dataclass, field
from typing import List, Tuple

import numpy as np

LIBRARY_ENV = "NARO_SPEED_LIBRARY"
MAX_ORDERS = 8

OK = 0
W_PARTLY_LOST = 1
E_RIDGE_LOST = -2005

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


_SIGNATURES = {
    "NAROSpeed_default_settings": (ctypes.POINTER(Settings),),
    "NAROSpeed_frame_count": (ctypes.POINTER(Settings), ctypes.c_int64, _P_int32),
    "NAROSpeed_estimate": (ctypes.POINTER(Settings), _P_double, ctypes.c_int32, ctypes.c_int64,
                           _P_int32, ctypes.c_int32, ctypes.c_int32, _P_int32,
                           _P_double, _P_double, _P_double, _P_double),
    "NAROSpeed_pulses": (_P_double, _P_double, _P_double, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_double, ctypes.c_int32, _P_int32, _P_double),
    "NAROSpeed_status_message": (ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p),
}

_loaded = {}
_lock = threading.Lock()


def _source_root():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(here))


def _is_sanitized(path):
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError:
        return True
    return b"libasan.so" in blob or b"__asan_init" in blob


def find_library(path=None):
    """Path (or loader name) of libnarospeed: an explicit path, the environment
    variable NARO_SPEED_LIBRARY, the newest uninstrumented one built in this
    source tree, then an installed one."""
    if path:
        return os.fspath(path)
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return env
    root = _source_root()
    found = []
    for pattern in ("build*/libnarospeed.so", "build*/*/libnarospeed.so", "build*/*/*/libnarospeed.so"):
        found.extend(glob.glob(os.path.join(root, pattern)))
    found = sorted(set(os.path.realpath(p) for p in found
                       if os.path.isfile(p) and not _is_sanitized(p)),
                   key=os.path.getmtime, reverse=True)
    if found:
        return found[0]
    return ctypes.util.find_library("narospeed") or "libnarospeed.so.1"


def load(path=None):
    """Load libnarospeed once per resolved name; OSError names where it looked."""
    name = find_library(path)
    with _lock:
        lib = _loaded.get(name)
        if lib is None:
            try:
                lib = ctypes.CDLL(name)
            except OSError as exc:
                raise OSError("cannot load libnarospeed from %r (%s); build it (cmake --build "
                              "<dir> --target narospeed), install it, or set %s to its path"
                              % (name, exc, LIBRARY_ENV)) from exc
            for fname, argtypes in _SIGNATURES.items():
                fn = getattr(lib, fname)
                fn.argtypes = argtypes
                fn.restype = ctypes.c_int32
            _loaded[name] = lib
        return lib


def status_message(code, library=None):
    buf = ctypes.create_string_buffer(160)
    if load(library).NAROSpeed_status_message(int(code), 160, buf) != 0:
        return "Unknown status code %d." % code
    return buf.value.decode("ascii", "replace")


class SpeedError(Exception):
    """A refusal of the estimator, with its status code and message."""

    def __init__(self, code, library=None):
        self.code = int(code)
        super().__init__("%s (%d)" % (status_message(code, library), self.code))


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
                   max_accel_rpm_per_s=0.0, lost_confidence=0.5, strict=False, library=None):
    """Estimate the shaft speed of a recording.

    data: samples (1-D) or channels x samples; channels: the channels whose
    spectra are added (default all); order: the order the machine shows; orders:
    further orders fused with it; rpm_range: (low, high) rough RPM range. The
    other settings are those of NAROSpeed_settings (0 chooses automatically).
    Raises SpeedError on a refusal; when every frame is lost it raises only
    with strict=True, else returns the estimate with every speed NaN."""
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
    out = [np.empty(frames) for _ in range(4)]
    if channels is None:
        use, nuse = None, 0
    else:
        chan = np.ascontiguousarray(np.atleast_1d(channels), dtype=np.int32)
        use, nuse = chan.ctypes.data_as(_P_int32), chan.size
    rc = lib.NAROSpeed_estimate(ctypes.byref(s), _dp(x), x.shape[0], x.shape[1], use, nuse,
                                frames, ctypes.byref(n), *[_dp(a) for a in out])
    if rc < 0 and not (rc == E_RIDGE_LOST and not strict):
        raise SpeedError(rc, library)
    return SpeedEstimate(time=out[0], rpm=out[1], confidence=out[2], ridge_rpm=out[3],
                         orders=tuple(all_orders), rpm_range=(s.rpm_low, s.rpm_high),
                         sample_rate=float(sample_rate), lost_confidence=float(lost_confidence),
                         code=int(rc), library=library)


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
