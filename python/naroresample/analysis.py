"""Order spectra and order maps of resampled records.

A record spans 1/order_resolution shaft revolutions with its points at equal
angle steps, so bin i of its discrete Fourier transform holds i cycles per
record, that is order i * order_resolution.
"""

from dataclasses import dataclass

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


@dataclass
class OrderMap:
    """Amplitude over order (columns) for each record (rows), the rows sorted
    by the quantity on the y axis (RPM or time)."""
    orders: np.ndarray
    y: np.ndarray
    amplitude: np.ndarray
    against: str
    channel: int

    @property
    def y_label(self):
        return "Shaft speed (RPM)" if self.against == "rpm" else "Time (s)"

    def track(self, order):
        """Amplitude of the bin nearest to order, one value per row."""
        i = int(np.argmin(np.abs(self.orders - order)))
        return self.amplitude[:, i]


def order_map(records, order_resolution, rpm=None, times=None, against="rpm", channel=0,
              max_order=None, window_name="uniform"):
    """Order map of one channel of records (records x channels x points, or
    records x points): the order spectrum of each record against its RPM
    (against="rpm") or its trigger time (against="time"). max_order crops the
    order axis (orders above the session's max_order are not resolved)."""
    x = np.asarray(records, dtype=np.float64)
    if x.ndim == 3:
        if not 0 <= channel < x.shape[1]:
            raise ValueError("channel %d out of range (records have %d channels)"
                             % (channel, x.shape[1]))
        x = x[:, channel, :]
    elif x.ndim != 2:
        raise ValueError("records must be records x channels x points or records x points")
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
    order = np.argsort(y, kind="stable")
    return OrderMap(orders=orders, y=y[order], amplitude=amp[order], against=against,
                    channel=channel)
