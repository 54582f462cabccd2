"""Writes the recording bench/tool_vs_library.sh measures naro-track on: a
machine run-up (600 to 6000 RPM) of CHANNELS channels at RATE Hz, SECONDS
long, channel 0 a once-per-turn tachometer, the others orders 1, 2 and 4.5
of the shaft with a resonance and noise, each channel its own mix; as a
16-bit WAV and, with --csv, as text with the same samples (k / 32768,
written exactly, a comma between channels).

    tool_recording.py OUT.wav [--csv OUT.csv] [--channels 16] [--rate 51200]
                      [--seconds 60]
"""
import argparse
import wave

import numpy as np


def shaft_turns(t, seconds, rpm0=600.0, rpm1=6000.0):
    return (rpm0 * t + (rpm1 - rpm0) * t * t / (2.0 * seconds)) / 60.0


def block(first, n, rate, seconds, channels, rng):
    """Frames first .. first+n-1 as int16, frame after frame."""
    t = (first + np.arange(n)) / rate
    turns = shaft_turns(t, seconds)
    out = np.empty((n, channels))
    phase = turns - np.floor(turns)
    # A pulse high for a quarter of a turn.
    out[:, 0] = np.where(phase < 0.25, 0.8, 0.0)
    hz = (600.0 + 5400.0 * t / seconds) / 60.0
    for c in range(1, channels):
        a = 1.0 / (1.0 + c)
        res = 1.0 / (1.0 + ((hz * 2.0 - 70.0 - 2.0 * c) / 8.0) ** 2)
        out[:, c] = (0.3 * np.sin(2 * np.pi * turns + c) + 0.2 * a * np.sin(4 * np.pi * turns)
                     + 0.15 * res * np.sin(2 * np.pi * 4.5 * turns + 0.3 * c)
                     + 0.02 * rng.standard_normal(n))
    return np.clip(np.round(out * 32768.0), -32768, 32767).astype(np.int16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wav")
    ap.add_argument("--csv")
    ap.add_argument("--channels", type=int, default=16)
    ap.add_argument("--rate", type=int, default=51200)
    ap.add_argument("--seconds", type=float, default=60.0)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    total = int(round(a.seconds * a.rate))
    # Every 16-bit value as the shortest text that reads back to k / 32768.
    table = [repr(k / 32768.0) for k in range(-32768, 32768)]
    table = [s[:-2] if s.endswith(".0") else s for s in table]
    text = open(a.csv, "w") if a.csv else None
    with wave.open(a.wav, "wb") as w:
        w.setnchannels(a.channels)
        w.setsampwidth(2)
        w.setframerate(a.rate)
        step = a.rate
        for first in range(0, total, step):
            q = block(first, min(step, total - first), a.rate, a.seconds, a.channels, rng)
            w.writeframes(q.astype("<i2").tobytes())
            if text:
                cells = [[table[v] for v in row] for row in (q.astype(np.int32) + 32768).tolist()]
                text.write("".join(",".join(r) + "\n" for r in cells))
    if text:
        text.close()


if __name__ == "__main__":
    main()
