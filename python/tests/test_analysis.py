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
