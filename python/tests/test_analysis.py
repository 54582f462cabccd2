"""Order spectra and order maps."""

import numpy as np
import pytest

import naroresample as nr


@pytest.mark.parametrize("window_name", ["uniform", "hann", "flattop"])
@pytest.mark.parametrize("points,resolution", [(256, 0.25), (64, 1.0), (100, 0.5)])
def test_spectrum_of_known_records(window_name, points, resolution):
    # points at equal angle steps over 1/resolution revolutions
    theta = np.arange(points) / (points * resolution)
    # components at least five bins from each other and from DC, where even
    # the flat-top window does not reach
    comps = {6.0: 1.5, 12.5: 0.4, 20.0: 0.05}
    comps = {k: a for k, a in comps.items() if (k / resolution) % 1 == 0}
    x = 0.3 + sum(a * np.cos(2 * np.pi * k * theta + 0.7) for k, a in comps.items())
    orders, amp = nr.order_spectrum(np.stack([x, 2 * x]), resolution, window_name)
    assert orders.shape == (points // 2 + 1,) and amp.shape == (2, points // 2 + 1)
    assert orders[1] == resolution
    for k, a in comps.items():
        i = int(round(k / resolution))
        assert orders[i] == k
        assert amp[0, i] == pytest.approx(a, rel=1e-9)
        assert amp[1, i] == pytest.approx(2 * a, rel=1e-9)
    assert amp[0, 0] == pytest.approx(0.3, rel=1e-9)
    if window_name == "uniform":
        others = np.ones(orders.size, bool)
        others[[0] + [int(round(k / resolution)) for k in comps]] = False
        assert np.max(amp[0, others]) < 1e-12


def test_nyquist_bin_keeps_the_amplitude():
    x = 0.8 * np.cos(np.pi * np.arange(64))          # +-0.8, the highest order of the record
    orders, amp = nr.order_spectrum(x, 0.5)
    assert orders[-1] == 16.0 and amp[-1] == pytest.approx(0.8)


def test_run_up_shows_its_orders_at_their_amplitudes(library):
    """A run-up from 600 to 3600 RPM with orders 1, 2 and 3.5 through the
    library: every record shows each order at its amplitude within 0.5 % (the
    interpolation kernel's gain and the filters' passband ripple stay well
    inside that), and nothing else above 0.1 % of the largest."""
    orders = {1.0: 1.0, 2.0: 0.5, 3.5: 0.25}
    run = nr.run_up(duration=4.0, rpm_start=600.0, rpm_stop=3600.0, sample_rate=8192.0,
                    block_size=512, orders=orders, resonance=None, noise=0.0, channels=2)
    with nr.Session(library=library, num_channels=2, sample_rate=8192.0, block_size=512,
                    arm_source="rpm", trigger_source="arm", trigger_count=1) as s:
        assert s.order_setup(order_resolution=0.25, max_order=10.0) == 256
        s.arm_setup(arm_start=800.0, arm_delta=100.0, arm_stop=3400.0)
        r = s.track(run.data, (50.0, 0.5), edges=run.edges + 50.5, blocks_per_call=4)
    assert r.records_done == 27, r.errors
    # one record per 100 RPM step, at the speed the step names
    np.testing.assert_allclose(r.rpm, np.arange(800.0, 3401.0, 100.0), rtol=1e-6)
    np.testing.assert_allclose(r.rpm, run.rpm(r.trigger_times - 50.5), rtol=1e-6)
    spec_orders, amp = nr.order_spectrum(r.records, s.order_resolution)
    for k, a in orders.items():
        i = int(np.flatnonzero(spec_orders == k)[0])
        np.testing.assert_allclose(amp[:, 0, i], a, rtol=0.005)
        np.testing.assert_allclose(amp[:, 1, i], a / 2, rtol=0.005)
    rest = np.ones(spec_orders.size, bool)
    rest[[int(np.flatnonzero(spec_orders == k)[0]) for k in orders]] = False
    rest &= spec_orders <= 10.0
    assert np.max(amp[:, 0, rest]) < 1e-3
    # the points of a record start at the trigger and step 4/256 revolution
    angle = run.angle(r.point_times - 50.5)
    np.testing.assert_allclose(angle[:, 0], run.angle(r.trigger_times - 50.5), atol=1e-9)
    np.testing.assert_allclose(np.diff(angle, axis=1), 4.0 / 256, rtol=1e-6)


def test_order_map_sorts_rows_and_tracks_orders():
    res = 0.5
    theta = np.arange(32) / (32 * res)
    rpm = np.array([3000.0, 1000.0, 2000.0])
    amps = np.array([3.0, 1.0, 2.0])                 # order 2 grows with the speed
    records = np.stack([[a * np.sin(2 * np.pi * 2.0 * theta), np.zeros(32)] for a in amps])
    omap = nr.order_map(records, res, rpm=rpm, max_order=4.0)
    assert np.array_equal(omap.y, [1000.0, 2000.0, 3000.0])
    assert omap.orders[-1] == 4.0 and omap.amplitude.shape == (3, 9)
    np.testing.assert_allclose(omap.track(2.0), [1.0, 2.0, 3.0])
    np.testing.assert_allclose(omap.track(2.1), [1.0, 2.0, 3.0])   # nearest bin
    assert np.max(nr.order_map(records, res, rpm=rpm, channel=1).amplitude) == 0.0
    by_time = nr.order_map(records, res, times=[0.3, 0.1, 0.2], against="time")
    assert by_time.y_label == "Time (s)"
    np.testing.assert_allclose(by_time.track(2.0), [1.0, 2.0, 3.0])
    with pytest.raises(ValueError):
        nr.order_map(records, res, rpm=rpm[:2])
    with pytest.raises(ValueError):
        nr.order_map(records, res, rpm=rpm, channel=2)


# --------------------------------------------------------------------------
# Each analysis against the analytic run-up: the signal of order k is
# A_k sin(2 pi k theta + 0.4 k) = A_k cos(2 pi k theta + 0.4 k - pi/2) with the
# once-per-revolution pulses at whole revolutions of theta. Amplitudes within
# 0.5 % (interpolation gain and filter ripple), phases within 1 degree.

RUN_ORDERS = {1.0: 1.0, 2.0: 0.5, 3.5: 0.25}
BASE = 50.0


@pytest.fixture(scope="module")
def tracked(library):
    run = nr.run_up(duration=4.0, rpm_start=600.0, rpm_stop=3600.0, sample_rate=8192.0,
                    block_size=512, orders=RUN_ORDERS, resonance=None, noise=0.0, channels=2)
    with nr.Session(library=library, num_channels=2, sample_rate=8192.0, block_size=512,
                    arm_source="rpm", trigger_source="arm", trigger_count=1) as s:
        s.order_setup(order_resolution=0.25, max_order=10.0)
        s.arm_setup(arm_start=800.0, arm_delta=100.0, arm_stop=3400.0)
        r = s.track(run.data, BASE, edges=run.edges + BASE, blocks_per_call=4)
    assert r.records_done == 27
    start = nr.revolutions_since_pulse(r.trigger_times - BASE, run.edges)
    return run, r, start


def _expected(run, r, k):
    """Complex amplitude of order k referenced to the pulse before each record."""
    pulse = np.floor(run.angle(r.trigger_times - BASE))
    return RUN_ORDERS[k] * np.exp(1j * (2 * np.pi * k * pulse + 0.4 * k - np.pi / 2))


def _phase_error_degrees(got, want):
    return np.degrees(np.abs(np.angle(got / want)))


def test_revolutions_since_pulse_follow_the_shaft(tracked):
    run, r, start = tracked
    theta = run.angle(r.trigger_times - BASE)
    np.testing.assert_allclose(start, theta - np.floor(theta), atol=1e-9)
    assert np.isnan(nr.revolutions_since_pulse([run.edges[0] - 0.01], run.edges))[0]


@pytest.mark.parametrize("window_name", ["uniform", "hann"])
def test_complex_order_spectrum_gives_amplitude_and_phase(tracked, window_name):
    run, r, start = tracked
    orders, spec = nr.complex_order_spectrum(r.records, 0.25, window_name,
                                             start_revolutions=start)
    for k in RUN_ORDERS:
        i = int(np.flatnonzero(orders == k)[0])
        want = _expected(run, r, k)
        np.testing.assert_allclose(np.abs(spec[:, 0, i]), np.abs(want), rtol=0.005)
        np.testing.assert_allclose(np.abs(spec[:, 1, i]), np.abs(want) / 2, rtol=0.005)
        assert np.max(_phase_error_degrees(spec[:, 0, i], want)) < 1.0
    # referenced to each record's first point instead: rotated by 2 pi k start
    _, at_start = nr.complex_order_spectrum(r.records, 0.25, window_name)
    want = _expected(run, r, 1.0) * np.exp(2j * np.pi * start)
    assert np.max(_phase_error_degrees(at_start[:, 0, 4], want)) < 1.0


@pytest.mark.parametrize("average,scale,factor", [("rms", "peak", 1.0),
                                                  ("rms", "rms", 2 ** -0.5),
                                                  ("peak", "peak", 1.0)])
def test_averaged_order_spectrum_names_its_average(tracked, average, scale, factor):
    _, r, _ = tracked
    avg = nr.averaged_order_spectrum(r.records, 0.25, average=average, scale=scale,
                                     unit="m/s^2")
    assert (avg.average, avg.scale, avg.count, avg.amplitude.shape) == \
        (average, scale, 27, (2, 129))
    assert ("RMS average" if average == "rms" else "peak-hold") in avg.label
    assert "m/s^2" in avg.label
    for k, a in RUN_ORDERS.items():
        i = int(np.flatnonzero(avg.orders == k)[0])
        np.testing.assert_allclose(avg.amplitude[:, i], [a * factor, a * factor / 2],
                                   rtol=0.005)
    with pytest.raises(ValueError, match="average must be"):
        nr.averaged_order_spectrum(r.records, 0.25, average="mean")


def test_order_tracks_give_amplitude_and_phase_against_rpm(tracked):
    run, r, start = tracked
    # RPM given in reverse: the tracks come back sorted by speed
    flip = slice(None, None, -1)
    tracks = nr.order_tracks(r.records[flip], 0.25, [1.0, 2.0, 3.5], r.rpm[flip],
                             channel=1, start_revolutions=start[flip], unit="g")
    assert [t.order for t in tracks] == [1.0, 2.0, 3.5]
    for t in tracks:
        assert np.array_equal(t.rpm, np.sort(r.rpm)) and t.unit == "g"
        want = _expected(run, r, t.order) / 2           # channel 1 is half of channel 0
        np.testing.assert_allclose(t.amplitude, np.abs(want), rtol=0.005)
        assert np.max(_phase_error_degrees(t.value, want)) < 1.0
    with pytest.raises(ValueError, match="outside the records' orders"):
        nr.order_tracks(r.records, 0.25, [40.0], r.rpm)


def test_order_map_masks_each_record_above_its_band_limit(tracked):
    _, r, _ = tracked
    # at 1024 Hz of sampling a band of 400 Hz holds order 10 only below 2400 RPM
    limit = nr.band_limit_orders(r.rpm, 1024.0, max_order=10.0)
    np.testing.assert_allclose(limit, np.minimum(10.0, 400.0 / (r.rpm / 60.0)))
    omap = nr.order_map(r.records, 0.25, rpm=r.rpm, max_order=10.0, band_limit=limit,
                        unit="g")
    assert omap.window == "hann" and omap.unit == "g"
    masked = np.isnan(omap.amplitude)
    assert np.array_equal(masked, omap.orders[np.newaxis, :] > omap.band_limit[:, np.newaxis])
    assert masked[-1].any() and not masked[0].any()
    i = int(np.flatnonzero(omap.orders == 2.0)[0])
    np.testing.assert_allclose(omap.amplitude[:, i], 0.5, rtol=0.005)


def _readme_block(heading):
    """The first python code block under a heading of python/README.md."""
    import os
    import re
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
    text = open(path).read()
    section = text[text.index("\n" + heading + "\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_bode_example_gives_steady_phases(library, tmp_path, monkeypatch):
    # The README's examples as written, on a run-up whose order 1 has a fixed
    # phase to the pulse: records triggered at RPM steps, phases steady.
    run = nr.run_up(duration=6.0, sample_rate=25600.0, block_size=1024, channels=2,
                    rpm_start=600.0, rpm_stop=6000.0, resonance=None, noise=0.0)
    t0 = 1718000000.125
    names = {"nr": nr, "np": np, "samples": run.data, "tach_times": run.edges + t0}
    monkeypatch.chdir(tmp_path)
    exec(_readme_block("## Use"), names)
    exec(_readme_block("## Analysis"), names)
    r, tracks = names["r"], names["tracks"]
    assert r.records_done > 50 and (tmp_path / "bode.png").exists()
    for track in tracks:
        phase = track.phase[track.rpm > 1000.0]
        spread = np.angle(np.exp(1j * phase) / np.mean(np.exp(1j * phase)))
        assert phase.size > 40 and np.max(np.abs(spread)) < 0.05, track.order
