"""Order spectra and order maps of resampled records.

A record spans 1/order_resolution shaft revolutions with its points at equal
angle steps, so bin i of its discrete Fourier transform holds i cycles per
record, that is order i * order_resolution.

Amplitudes are peak amplitudes by default (a sinusoid A cos(2 pi k theta + p)
at order k shows A), corrected for the window's coherent gain; phases are
those of the cosine, in radians, referenced to each record's first point (the
trigger) or, given the revolutions from the once-per-revolution pulse to that
point, to the pulse.
"""

from dataclasses import dataclass, field
from typing import Optional

import numpy as np

WINDOWS = ("uniform", "hann", "flattop")


def window(name, n):
    """Window of n points; the spectra divide by its sum, so a component that
    falls on a bin keeps its amplitude whatever the window."""
    name = (name or "uniform").lower()
    if name in ("uniform", "rect", "rectangular", "none"):
        return np.ones(n)
    k = np.arange(n)
    if name in ("hann", "hanning"):
        return 0.5 - 0.5 * np.cos(2 * np.pi * k / n)
    if name == "flattop":
        a = (0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368)
        x = 2 * np.pi * k / n
        return (a[0] - a[1] * np.cos(x) + a[2] * np.cos(2 * x) - a[3] * np.cos(3 * x)
                + a[4] * np.cos(4 * x))
    raise ValueError("unknown window %r (one of %s)" % (name, ", ".join(WINDOWS)))


def order_axis(record_length, order_resolution):
    """Orders of the spectrum bins of a record of record_length points."""
    return np.arange(record_length // 2 + 1) * float(order_resolution)


def order_spectrum(records, order_resolution, window_name="uniform"):
    """Amplitude spectrum over order of every record.

    records: array whose last axis holds the points of one record (for example
    records x channels x points). Returns (orders, amplitudes) where amplitudes
    has the shape of records with the last axis replaced by the orders; a
    sinusoid of amplitude A at order k shows A at order k (DC shows its mean).
    """
    x = np.asarray(records, dtype=np.float64)
    n = x.shape[-1]
    if n < 2:
        raise ValueError("a record needs at least two points for a spectrum")
    w = window(window_name, n)
    spec = np.abs(np.fft.rfft(x * w, axis=-1)) / w.sum()
    spec[..., 1:] *= 2.0
    if n % 2 == 0:
        spec[..., -1] /= 2.0        # the Nyquist bin has no mirror image
    return order_axis(n, order_resolution), spec


def _window_sum(window_name, n):
    w = window(window_name, n)
    return w, w.sum()


def complex_order_spectrum(records, order_resolution, window_name="uniform",
                           start_revolutions=None):
    """Complex order spectrum of every record: amplitude (peak, window-corrected)
    and phase of each order bin.

    records            array whose last axis holds the points of one record
    start_revolutions  per record (the leading axis), the revolutions from the
                       once-per-revolution pulse to the record's first point
                       (see revolutions_since_pulse); the phases are then
                       referenced to the pulse. None references them to the
                       first point (the pulse itself when the records were
                       triggered on the once-per-revolution channel).
    Returns (orders, spectrum): |spectrum| is the amplitude, np.angle(spectrum)
    the phase of the cosine in radians."""
    x = np.asarray(records, dtype=np.float64)
    n = x.shape[-1]
    if n < 2:
        raise ValueError("a record needs at least two points for a spectrum")
    w, gain = _window_sum(window_name, n)
    spec = np.fft.rfft(x * w, axis=-1) / gain
    spec[..., 1:] *= 2.0
    if n % 2 == 0:
        spec[..., -1] /= 2.0
    orders = order_axis(n, order_resolution)
    if start_revolutions is not None:
        start = np.asarray(start_revolutions, dtype=np.float64)
        if start.shape != x.shape[:1]:
            raise ValueError("start_revolutions needs one value per record (%d), got shape %s"
                             % (x.shape[0], start.shape))
        shape = (x.shape[0],) + (1,) * (x.ndim - 1)
        spec = spec * np.exp(-2j * np.pi * start.reshape(shape) * orders)
    return orders, spec


def revolutions_since_pulse(times, pulse_times):
    """Shaft angle in revolutions from the latest once-per-revolution pulse to
    each of times, from a quadratic angle curve through the three pulses
    around it (exact for a constant acceleration). Times before the second
    pulse or after the second-to-last are refused (NaN)."""
    t = np.asarray(times, dtype=np.float64)
    p = np.asarray(pulse_times, dtype=np.float64).reshape(-1)
    if p.size < 3 or np.any(np.diff(p) <= 0):
        raise ValueError("needs at least three increasing pulse times")
    i = np.searchsorted(p, t, side="right") - 1        # latest pulse at or before t
    ok = (i >= 1) & (i <= p.size - 2)
    j = np.clip(i, 1, p.size - 2)
    t0, t1, t2 = p[j - 1], p[j], p[j + 1]
    # Lagrange through (t0, -1), (t1, 0), (t2, 1): angle after pulse j
    angle = (-1.0 * (t - t1) * (t - t2) / ((t0 - t1) * (t0 - t2))
             + 1.0 * (t - t0) * (t - t1) / ((t2 - t0) * (t2 - t1)))
    return np.where(ok, angle, np.nan)


@dataclass
class AveragedSpectrum:
    """An order spectrum averaged over records: `average` names how ("rms":
    the root of the mean squared amplitude; "peak": the largest amplitude of
    each order, a peak hold) and `scale` what the amplitudes are ("peak" or
    "rms" amplitude of the sinusoid)."""
    orders: np.ndarray
    amplitude: np.ndarray
    average: str
    scale: str
    count: int
    window: str
    unit: str = ""

    @property
    def label(self):
        return "%s amplitude, %s average of %d records%s" % (
            self.scale.upper() if self.scale == "rms" else "Peak",
            "RMS" if self.average == "rms" else "peak-hold", self.count,
            (" (%s)" % self.unit) if self.unit else "")


def averaged_order_spectrum(records, order_resolution, average="rms", scale="peak",
                            window_name="hann", unit=""):
    """Average the amplitude spectra of records (records first, then any
    channels, then points) over the records: average="rms" or "peak" (peak
    hold); scale="peak" gives the sinusoid's peak amplitude, "rms" its RMS
    (peak / sqrt 2, DC unchanged)."""
    if average not in ("rms", "peak"):
        raise ValueError("average must be 'rms' or 'peak', not %r" % (average,))
    if scale not in ("peak", "rms"):
        raise ValueError("scale must be 'peak' or 'rms', not %r" % (scale,))
    x = np.asarray(records, dtype=np.float64)
    if x.ndim < 2 or x.shape[0] == 0:
        raise ValueError("needs records x ... x points with at least one record")
    orders, spec = complex_order_spectrum(x, order_resolution, window_name)
    amp = np.abs(spec)
    amp = np.sqrt(np.mean(amp * amp, axis=0)) if average == "rms" else np.max(amp, axis=0)
    if scale == "rms":
        amp = amp.copy()
        amp[..., 1:] /= np.sqrt(2.0)
        if x.shape[-1] % 2 == 0:
            amp[..., -1] *= np.sqrt(2.0)      # the Nyquist bin is a +-A sequence
    return AveragedSpectrum(orders, amp, average, scale, x.shape[0], window_name, unit)


@dataclass
class OrderTrack:
    """Amplitude (peak, window-corrected) and phase (radians, of the cosine)
    of one order against the shaft speed, rows sorted by RPM."""
    order: float
    rpm: np.ndarray
    value: np.ndarray        # complex
    channel: int = 0
    unit: str = ""

    @property
    def amplitude(self):
        return np.abs(self.value)

    @property
    def phase(self):
        return np.angle(self.value)

    @property
    def phase_degrees(self):
        return np.degrees(self.phase)


def order_tracks(records, order_resolution, orders, rpm, channel=0, window_name="hann",
                 start_revolutions=None, unit=""):
    """Order tracks of the chosen orders of one channel: for each order the
    windowed Fourier coefficient at exactly that order (orders between bins
    are evaluated where they are, not at the nearest bin), with the window's
    coherent gain corrected. Returns a list of OrderTrack, one per order."""
    x = _channel(records, channel)
    n = x.shape[-1]
    rpm = np.asarray(rpm, dtype=np.float64).reshape(-1)
    if rpm.size != x.shape[0]:
        raise ValueError("%d records but %d RPM values" % (x.shape[0], rpm.size))
    w, gain = _window_sum(window_name, n)
    theta = np.arange(n) / (n * float(order_resolution))   # revolutions of each point
    nyquist = n // 2 * float(order_resolution)
    tracks = []
    sort = np.argsort(rpm, kind="stable")
    for k in orders:
        k = float(k)
        if not 0.0 < k <= nyquist:
            raise ValueError("order %g is outside the records' orders (0 to %g)" % (k, nyquist))
        value = (x * w) @ np.exp(-2j * np.pi * k * theta) / gain * 2.0
        if start_revolutions is not None:
            start = np.asarray(start_revolutions, dtype=np.float64).reshape(-1)
            value = value * np.exp(-2j * np.pi * k * start)
        tracks.append(OrderTrack(k, rpm[sort], value[sort], channel, unit))
    return tracks


def band_limit_orders(rpm, sample_rate, max_order=None, fraction=1.0 / 2.56):
    """The highest trustworthy order of each record: orders whose frequency at
    the record's speed exceeds fraction x sample_rate (default 1/2.56, the
    usable band of a sampled signal under its anti-aliasing filter) were not
    in the measured band, and orders above max_order are not resolved by the
    resampler."""
    rev_per_s = np.asarray(rpm, dtype=np.float64) / 60.0
    with np.errstate(divide="ignore"):
        limit = np.where(rev_per_s > 0, fraction * float(sample_rate) / rev_per_s, np.inf)
    if max_order:
        limit = np.minimum(limit, float(max_order))
    return limit


def _channel(records, channel):
    x = np.asarray(records, dtype=np.float64)
    if x.ndim == 3:
        if not 0 <= channel < x.shape[1]:
            raise ValueError("channel %d out of range (records have %d channels)"
                             % (channel, x.shape[1]))
        return x[:, channel, :]
    if x.ndim != 2:
        raise ValueError("records must be records x channels x points or records x points")
    return x


@dataclass
class OrderMap:
    """Amplitude over order (columns) for each record (rows), the rows sorted
    by the quantity on the y axis (RPM or time). Cells above a record's band
    limit are NaN."""
    orders: np.ndarray
    y: np.ndarray
    amplitude: np.ndarray
    against: str
    channel: int
    window: str = "uniform"
    unit: str = ""
    label: str = ""
    band_limit: Optional[np.ndarray] = field(default=None, repr=False)
    scale: str = "peak"     # "rms": the amplitudes are RMS (peak / sqrt 2, DC as it is)

    @property
    def y_label(self):
        return "Shaft speed (RPM)" if self.against == "rpm" else "Time (s)"

    def track(self, order):
        """Amplitude of the bin nearest to order, one value per row."""
        i = int(np.argmin(np.abs(self.orders - order)))
        return self.amplitude[:, i]


def order_map(records, order_resolution, rpm=None, times=None, against="rpm", channel=0,
              max_order=None, window_name="hann", band_limit=None, unit="", label=""):
    """Order map of one channel of records (records x channels x points, or
    records x points): the order spectrum of each record against its RPM
    (against="rpm") or its trigger time (against="time"), Hann window by
    default. max_order crops the order axis (orders above the session's
    max_order are not resolved); band_limit (one highest order per record,
    see band_limit_orders) masks the cells above it with NaN."""
    x = _channel(records, channel)
    if against not in ("rpm", "time"):
        raise ValueError("against must be 'rpm' or 'time'")
    y = rpm if against == "rpm" else times
    if y is None:
        raise ValueError("an order map against %s needs the %s of every record"
                         % (against, "RPM" if against == "rpm" else "trigger time"))
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    if y.size != x.shape[0]:
        raise ValueError("%d records but %d %s values" % (x.shape[0], y.size, against))
    orders, amp = order_spectrum(x, order_resolution, window_name)
    if max_order is not None and max_order > 0:
        keep = orders <= max_order + 1e-9 * max_order
        orders, amp = orders[keep], amp[:, keep]
    limit = None
    if band_limit is not None:
        limit = np.broadcast_to(np.asarray(band_limit, dtype=np.float64), y.shape).copy()
        amp = np.where(orders[np.newaxis, :] <= limit[:, np.newaxis] * (1 + 1e-12), amp, np.nan)
    order = np.argsort(y, kind="stable")
    return OrderMap(orders=orders, y=y[order], amplitude=amp[order], against=against,
                    channel=channel, window=window_name, unit=unit, label=label,
                    band_limit=None if limit is None else limit[order])
