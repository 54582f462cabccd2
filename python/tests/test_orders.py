"""Order waveforms and envelopes: the binding to libnaroorder against a signal
whose envelopes are known, from speeds and from pulses, several shafts, the
refusals as exceptions, the picture and the "waveform" command."""

import ctypes
import os

import numpy as np
import pytest

from naroresample import orders
from naroresample.__main__ import main

RATE = 2048.0
SECONDS = 12.0


@pytest.fixture(scope="module")
def order_library():
    path = orders.find_library()
    try:
        orders.load(path)
    except OSError as exc:
        pytest.skip("libnaroorder not available: %s" % exc)
    return path


def run_up():
    t = np.arange(int(RATE * SECONDS)) / RATE
    rpm = 900.0 + 2100.0 * t / SECONDS
    revs = (900.0 * t + 0.5 * 2100.0 * t * t / SECONDS) / 60.0
    x = 1.0 * np.cos(2 * np.pi * revs + 0.4) + 0.5 * np.cos(2 * np.pi * 2 * revs - 1.0)
    return t, rpm, revs, x


def test_settings_mirror_the_header():
    assert ctypes.sizeof(orders.Settings) == 216
    assert orders.Settings.overlap_samples.offset == 208
    assert ctypes.sizeof(orders.Shafts) == 96


@pytest.mark.parametrize("angle", ["rpm", "pulses"])
def test_envelopes_of_a_run_up(order_library, angle):
    t, rpm, revs, x = run_up()
    if angle == "rpm":
        res = orders.order_waveform(np.vstack([x, -x]), RATE, [1, 2], rpm=rpm, bandwidth=3.0,
                                    library=order_library)
    else:
        tt = np.linspace(0, SECONDS, 200001)
        pulses = np.interp(np.arange(0, np.floor(revs[-1]) + 1, 0.25), revs, t)
        res = orders.order_waveform(np.vstack([x, -x]), RATE, [1, 2], pulse_times=pulses,
                                    pulses_per_rev=4, bandwidth=3.0, library=order_library)
    assert res.status == 0
    assert res.envelope.shape == (x.size, 2, 2) and res.waveform.shape == (x.size, 2, 2)
    mid = slice(int(2 * RATE), int((SECONDS - 2) * RATE))
    np.testing.assert_allclose(res.amplitude[mid, 0, 0], 1.0, rtol=2e-3)
    np.testing.assert_allclose(res.amplitude[mid, 1, 1], 0.5, rtol=2e-3)
    np.testing.assert_allclose(res.phase_deg[mid, 0, 0], np.degrees(0.4), atol=0.2)
    np.testing.assert_allclose(res.phase_deg[mid, 1, 0], np.degrees(0.4) - 180.0, atol=0.2)
    np.testing.assert_allclose(res.rpm[0][mid], rpm[mid], rtol=1e-3)
    # The waveforms add up to the signal away from the edges.
    np.testing.assert_allclose(res.waveform[mid, 0, :].sum(axis=1), x[mid], atol=5e-3)


def test_two_shafts_jointly(order_library):
    t, rpm, revs, x = run_up()
    y = x + 0.7 * np.cos(2 * np.pi * 25.0 * t)  # shaft B at a steady 1500 RPM crossing order 1
    res = orders.order_waveform(y, RATE, shafts=[orders.Shaft([1, 2], rpm=rpm),
                                                 orders.Shaft([1], rpm=np.full(t.size, 1500.0))],
                                bandwidth=2.0, library=order_library)
    mid = slice(int(2 * RATE), int((SECONDS - 2) * RATE))
    assert res.labels == ["shaft 1 order 1", "shaft 1 order 2", "shaft 2 order 1"]
    np.testing.assert_allclose(res.amplitude[mid, 0, 0], 1.0, rtol=0.03)
    np.testing.assert_allclose(res.amplitude[mid, 0, 2], 0.7, rtol=0.03)


@pytest.mark.parametrize("kwargs, code", [
    (dict(filter_order=4), -3002),
    (dict(bandwidth=200.0), -3007),
    (dict(bandwidth_fraction=0.6), -3007),
])
def test_refusals_raise(order_library, kwargs, code):
    t, rpm, revs, x = run_up()
    with pytest.raises(orders.OrderError) as err:
        orders.order_waveform(x, RATE, [1, 2], rpm=rpm, library=order_library, **kwargs)
    assert err.value.code == code
    bad = x.copy()
    bad[100] = np.nan
    with pytest.raises(orders.OrderError, match="NaN"):
        orders.order_waveform(bad, RATE, [1, 2], rpm=rpm, library=order_library)


def test_picture_and_command(order_library, tmp_path, monkeypatch):
    monkeypatch.setenv("NARO_ORDER_LIBRARY", order_library)
    t, rpm, revs, x = run_up()
    rec = tmp_path / "rec.npy"
    np.save(rec, np.vstack([x, 0.5 * x]))
    tt = np.linspace(0, SECONDS, 200001)
    pulses = np.interp(np.arange(0, np.floor(revs[-1]) + 1), revs, t)
    np.savetxt(tmp_path / "pulses.txt", pulses)
    base = str(tmp_path / "out")
    assert main(["waveform", str(rec), "--rate", str(RATE), "--orders", "1,2", "--pulses",
                 str(tmp_path / "pulses.txt"), "--bandwidth", "3", "-o", base]) == 0
    wave = np.load(base + "-waveforms.npy")
    assert wave.shape == (x.size, 2, 2)
    _, rpm_col, cols = orders.read_envelopes_csv(base + "-envelopes.csv")
    assert set(cols) == {"order 1, channel 0", "order 1, channel 1", "order 2, channel 0", "order 2, channel 1"}
    assert os.path.getsize(base + "-envelopes.png") > 1000
    assert main(["plot-envelopes", base + "-envelopes.csv", "-o", str(tmp_path / "again.png")]) == 0
    assert os.path.getsize(tmp_path / "again.png") > 1000
    # A refusal is an exit status of 1 with the library's message.
    assert main(["waveform", str(rec), "--rate", str(RATE), "--orders", "1,2", "--pulses",
                 str(tmp_path / "pulses.txt"), "--filter-order", "5", "-o", base]) == 1
