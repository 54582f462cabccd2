"""A synthetic machine run-up whose shaft angle is known in closed form.

The shaft speed rises linearly from rpm_start to rpm_stop over the duration,
so the angle in revolutions is theta(t) = theta0 + f0 t + a t^2 / 2 (f0 in
revolutions per second, a in revolutions per second squared) and the
tachometer edges, at theta = k / pulses_per_rev, follow exactly.
"""

from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple

import numpy as np


@dataclass
class RunUp:
    sample_rate: float
    block_size: int
    pulses_per_rev: int
    rpm_start: float
    rpm_stop: float
    duration: float
    theta0: float
    orders: Dict[float, float]
    resonance: Optional[Tuple[float, float]]
    noise: float
    data: np.ndarray = field(repr=False)      # channels x samples
    edges: np.ndarray = field(repr=False)     # tach edge times, seconds from t = 0

    @property
    def f0(self):
        return self.rpm_start / 60.0

    @property
    def accel(self):
        return (self.rpm_stop - self.rpm_start) / 60.0 / self.duration

    def angle(self, t):
        """Shaft angle in revolutions at time t (seconds from the first sample)."""
        t = np.asarray(t, dtype=np.float64)
        return self.theta0 + self.f0 * t + 0.5 * self.accel * t * t

    def rpm(self, t):
        return 60.0 * (self.f0 + self.accel * np.asarray(t, dtype=np.float64))

    def time_of_angle(self, theta):
        """Inverse of angle(): the time at which the shaft reaches theta revolutions."""
        d = np.asarray(theta, dtype=np.float64) - self.theta0
        return 2.0 * d / (self.f0 + np.sqrt(self.f0 * self.f0 + 2.0 * self.accel * d))


def run_up(duration=12.0, rpm_start=600.0, rpm_stop=6000.0, sample_rate=12800.0,
           block_size=1024, pulses_per_rev=1, orders=None, resonance=(230.0, 0.2),
           noise=0.02, channels=1, tach_channel=False, theta0=0.3, seed=1):
    """Build a run-up. Each of the `channels` data channels carries the orders
    {order: amplitude} (channel c scaled by 1/(c+1)), a fixed-frequency
    resonance (frequency Hz, amplitude) and white noise of the given RMS. With
    tach_channel an extra last channel carries the tachometer as a pulse train
    (1.0 for the first quarter of each pulse period, 0.0 otherwise), for the
    analog tachometer. The length is rounded up to whole blocks."""
    if orders is None:
        orders = {1.0: 1.0, 2.0: 0.5, 3.5: 0.3}
    n = int(np.ceil(duration * sample_rate / block_size)) * block_size
    t = np.arange(n) / sample_rate
    shell = RunUp(sample_rate=float(sample_rate), block_size=int(block_size),
                  pulses_per_rev=int(pulses_per_rev), rpm_start=float(rpm_start),
                  rpm_stop=float(rpm_stop), duration=float(duration), theta0=float(theta0),
                  orders=dict(orders), resonance=resonance, noise=float(noise),
                  data=np.empty((0, 0)), edges=np.empty(0))
    theta = shell.angle(t)
    rng = np.random.default_rng(seed)
    base = np.zeros(n)
    for k, amp in orders.items():
        base += amp * np.sin(2 * np.pi * k * theta + 0.4 * k)
    if resonance:
        freq, amp = resonance
        base += amp * np.sin(2 * np.pi * freq * t)
    rows = []
    for c in range(channels):
        rows.append(base / (c + 1) + (rng.normal(0.0, noise, n) if noise > 0 else 0.0))
    if tach_channel:
        phase = np.mod(theta * pulses_per_rev, 1.0)
        rows.append((phase < 0.25).astype(np.float64))
    t_end = n / sample_rate
    k0 = int(np.ceil(theta0 * pulses_per_rev))
    k1 = int(np.floor(shell.angle(t_end) * pulses_per_rev))
    edges = shell.time_of_angle(np.arange(k0, k1 + 1) / pulses_per_rev)
    edges = edges[(edges >= 0.0) & (edges < t_end)]
    shell.data = np.vstack(rows)
    shell.edges = edges
    return shell
