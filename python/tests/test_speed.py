"""Speed estimated from the vibration: the binding to libnarospeed, the
estimate against a hidden tachometer, the order maps it gives, lost ridges,
refusals and the pictures."""

import ctypes
import functools

import numpy as np
import pytest

import naroresample as nr
from naroresample import speed

RATE = 8192.0
# Orders 1, 2 (tracked, the loudest) and 3.5, a fixed 110 Hz line twice as loud
# as order 2 that it crosses at 3300 RPM, and noise 20 dB below order 2.
ORDERS = {1.0: 0.5, 2.0: 1.0, 3.5: 0.3}


@pytest.fixture(scope="module")
def speed_library():
    path = speed.find_library()
    try:
        speed.load(path)
    except OSError as exc:
        pytest.skip("libnarospeed not available: %s" % exc)
    return path


RAMPS = {"run-up": (600.0, 6000.0), "coast-down": (5000.0, 800.0)}


@functools.lru_cache(maxsize=None)
def machine(ramp, orders_only=False):
    start, stop = RAMPS[ramp]
    return nr.run_up(duration=10.0, rpm_start=start, rpm_stop=stop, sample_rate=RATE,
                     block_size=512, orders=ORDERS, resonance=None if orders_only else (110.0, 2.0),
                     noise=0.0 if orders_only else 1.0 / np.sqrt(2) / 10.0, tach_channel=True)


@functools.lru_cache(maxsize=None)
def estimate_of(ramp, library):
    # The tachometer (last channel) hidden from the estimator.
    return speed.estimate_speed(machine(ramp).data, RATE, order=2.0, rpm_range=(300.0, 7000.0),
                                channels=[0], library=library)


@pytest.fixture(scope="module")
def run_up_with_tach():
    return machine("run-up")


@pytest.fixture(scope="module")
def estimate(speed_library):
    return estimate_of("run-up", speed_library)


@pytest.mark.parametrize("ramp", sorted(RAMPS))
def test_estimate_matches_the_hidden_tachometer(speed_library, ramp):
    run, est = machine(ramp), estimate_of(ramp, speed_library)
    assert est.code == speed.OK and not est.lost.any()
    t, measured = speed.rpm_from_pulses(run.edges)
    keep = t >= 1.0
    err = np.abs(est.rpm_at(t[keep]) - measured[keep]) / measured[keep]
    err = err[np.isfinite(err)]
    assert err.size > 0.8 * keep.sum()      # the estimate spans the run but its ends
    assert np.median(err) <= 0.01
    # against the closed-form speed, frame by frame after the first second
    late = est.time >= 1.0
    true_err = np.abs(est.rpm[late] - run.rpm(est.time[late])) / run.rpm(est.time[late])
    assert np.median(true_err) <= 0.003 and true_err.max() <= 0.02


@pytest.mark.parametrize("ramp", sorted(RAMPS))
def test_order_map_from_the_estimate_agrees_with_the_pulses(speed_library, ramp):
    """The recording resampled from its true pulses and from the pulses of the
    estimate (made with the loud fixed line present): the same records at nearly
    the same speeds, every order amplitude within 1 %, the whole order maps within
    1 % of the largest. The maps are made of the machine's orders alone: the
    line and the noise belong to no order, so their share of a record swings
    with where the record starts, which the two pulse trains set a fraction of
    a revolution apart whatever the speed. The true pulses are taken over the
    estimate's span, so that both sessions arm at about the same speed."""
    run, est = machine(ramp, orders_only=True), estimate_of(ramp, speed_library)
    pulses = est.pulses(pulses_per_rev=1)
    true_edges = run.edges[(run.edges >= pulses[0]) & (run.edges <= pulses[-1])]
    results = []
    for edges in (true_edges, pulses):
        with nr.Session(num_channels=1, sample_rate=RATE, block_size=512, arm_source="rpm",
                        trigger_source="arm", trigger_count=1) as s:
            s.order_setup(order_resolution=0.25, max_order=10.0)
            s.arm_setup(arm_start=1200.0, arm_delta=300.0, arm_stop=5400.0, arm_mode="both")
            results.append(s.track(run.data[:1], 0.0, edges=edges, blocks_per_call=8))
    true, est_r = results
    assert true.records_done == est_r.records_done >= 12
    # Each session arms at the speed of its first revolution: a coast-down's
    # sessions may start a revolution apart, some RPM.
    np.testing.assert_allclose(est_r.rpm, true.rpm, atol=10.0)
    np.testing.assert_allclose(est_r.rpm, run.rpm(est_r.trigger_times), rtol=0.003)
    maps = [nr.order_map(r.records, 0.25, rpm=r.rpm, max_order=10.0) for r in results]
    for k in ORDERS:
        np.testing.assert_allclose(maps[1].track(k), maps[0].track(k), rtol=0.01)
    worst = np.max(np.abs(maps[1].amplitude - maps[0].amplitude))
    assert worst <= 0.01 * np.max(maps[0].amplitude)


def test_settings_mirror_the_c_layout():
    # sizes and offsets the library asserts at build time
    assert ctypes.sizeof(speed.Settings) == 136
    assert [speed.Settings.orders.offset, speed.Settings.num_orders.offset,
            speed.Settings.frame_seconds.offset, speed.Settings.lost_confidence.offset] == [24, 88, 96, 128]


def test_pulses_of_a_steady_curve(speed_library):
    t = np.linspace(0.0, 2.0, 21)
    pulses = speed.speed_pulses(t, np.full(21, 1500.0), np.ones(21), pulses_per_rev=4,
                                library=speed_library)
    np.testing.assert_allclose(pulses, np.arange(201) * 0.01, atol=1e-12)   # 100 pulses a second
    conf = np.ones(21)
    conf[10] = 0.1                          # the angle starts again after the lost frame
    pulses = speed.speed_pulses(t, np.full(21, 1500.0), conf, 4, library=speed_library)
    np.testing.assert_allclose(pulses, np.r_[np.arange(91) * 0.01, 1.1 + np.arange(91) * 0.01],
                               atol=1e-12)


@pytest.fixture(scope="module")
def faded(speed_library):
    run = nr.run_up(duration=8.0, rpm_start=1000.0, rpm_stop=4000.0, sample_rate=RATE,
                    block_size=512, orders=ORDERS, resonance=None, noise=0.0)
    t = np.arange(run.data.shape[1]) / RATE
    rng = np.random.default_rng(5)
    data = run.data[0] * (t < 4.0) + rng.normal(0.0, 0.07, t.size)
    return run, data


def test_lost_ridge_is_reported_where_it_happens(faded, speed_library):
    run, data = faded
    est = speed.estimate_speed(data, RATE, order=2.0, rpm_range=(300.0, 7000.0),
                               library=speed_library)
    assert est.code == speed.W_PARTLY_LOST
    spans = est.lost_spans()
    assert len(spans) == 1 and 3.0 < spans[0][0] < 5.5 and spans[0][1] == est.time[-1]
    gone = est.time > 6.0
    assert np.all(np.isnan(est.rpm[gone])) and np.all(est.confidence[gone] < est.lost_confidence)
    here = (est.time > 1.0) & (est.time < 3.0)
    np.testing.assert_allclose(est.rpm[here], run.rpm(est.time[here]), rtol=0.003)
    assert "ridge lost %.2f-" % spans[0][0] in est.summary()
    assert est.pulses().max() < spans[0][0]


def test_wrong_range_loses_everything(faded, speed_library):
    _, data = faded
    est = speed.estimate_speed(data, RATE, order=2.0, rpm_range=(8000.0, 9000.0),
                               library=speed_library)
    assert est.code == speed.E_RIDGE_LOST and est.lost.all() and est.pulses().size == 0
    with pytest.raises(speed.SpeedError) as info:
        speed.estimate_speed(data, RATE, order=2.0, rpm_range=(8000.0, 9000.0), strict=True,
                             library=speed_library)
    assert info.value.code == speed.E_RIDGE_LOST


@pytest.mark.parametrize("kwargs,code", [
    (dict(rpm_range=(3000.0, 300.0)), -2002),
    (dict(order=-1.0), -2002),
    (dict(channels=[3]), -2002),
    (dict(frame_seconds=20.0), -2003),
])
def test_refusals(faded, speed_library, kwargs, code):
    _, data = faded
    args = dict(order=2.0, rpm_range=(300.0, 7000.0), library=speed_library)
    args.update(kwargs)
    with pytest.raises(speed.SpeedError) as info:
        speed.estimate_speed(data, RATE, **args)
    assert info.value.code == code and str(code) in str(info.value)


def test_speed_plot_draws_the_ridge_orders_and_both_speeds(estimate, run_up_with_tach, tmp_path):
    path = tmp_path / "speed.png"
    fig = speed.plot_speed(estimate, run_up_with_tach.data[0], path,
                           measured=run_up_with_tach.edges, order_lines=(2.0, 1.0, 3.5))
    assert path.stat().st_size > 10000
    spectrum_ax, rpm_ax = fig.axes[0], fig.axes[1]
    lines = {ln.get_gid(): ln for ln in spectrum_ax.get_lines()}
    for k in (2.0, 1.0, 3.5):
        np.testing.assert_array_equal(lines["order-%g" % k].get_ydata(), k * estimate.rpm / 60.0)
    speeds = {ln.get_gid(): ln for ln in rpm_ax.get_lines()}
    np.testing.assert_array_equal(speeds["estimated"].get_ydata(), estimate.rpm)
    t, r = speed.rpm_from_pulses(run_up_with_tach.edges)
    np.testing.assert_array_equal(speeds["measured"].get_ydata(), r)


def test_campbell_places_spectra_at_their_speed(estimate, run_up_with_tach, tmp_path):
    run = run_up_with_tach
    clean = nr.run_up(duration=10.0, rpm_start=600.0, rpm_stop=6000.0, sample_rate=RATE,
                      block_size=512, orders={2.0: 1.0}, resonance=None, noise=0.0)
    rpm, freqs, amp = speed.campbell(clean.data[0], RATE, estimate.time, estimate.rpm,
                                     frame_seconds=0.25, fmax=400.0)
    assert rpm.size > 20 and np.all(np.diff(rpm) >= 0)
    peak = freqs[np.argmax(amp, axis=1)]
    np.testing.assert_allclose(peak, 2.0 * rpm / 60.0, atol=2 * (freqs[1] - freqs[0]))
    path = tmp_path / "campbell.png"
    fig = speed.plot_campbell(run.data[0], RATE, estimate.time, estimate.rpm, path,
                              orders=(1.0, 2.0, 3.5), fmax=400.0)
    assert path.stat().st_size > 10000
    gids = [ln.get_gid() for ln in fig.axes[0].get_lines()]
    assert gids == ["order-1", "order-2", "order-3.5"]


def test_speed_command_estimates_and_reads_curves(speed_library, tmp_path, capsys):
    """The "speed" command as the package's CLI adds it: estimate and draw, then
    draw the Campbell diagram from a speed curve file in naro-track's format."""
    import argparse
    run = machine("run-up")
    rec = tmp_path / "rec.npy"
    np.save(rec, run.data[:1])
    tach = tmp_path / "tach.txt"
    tach.write_text("# one pulse per revolution\n" + "\n".join(repr(v) for v in run.edges) + "\n")
    parser = argparse.ArgumentParser()
    speed.register(parser.add_subparsers(dest="command"))
    out, camp = tmp_path / "s.png", tmp_path / "c.png"
    args = parser.parse_args(["speed", str(rec), "--rate", str(RATE), "--order", "2",
                              "--rpm-range", "300:7000", "--tach", str(tach),
                              "--output", str(out), "--campbell", str(camp),
                              "--library", speed_library])
    assert args.run_command(args) == 0
    assert out.stat().st_size > 10000 and camp.stat().st_size > 10000
    assert "100.0 % confident" in capsys.readouterr().out
    est = estimate_of("run-up", speed_library)
    curve = tmp_path / "curve.csv"
    rpm = est.rpm.copy()
    rpm[:3] = np.nan
    curve.write_text("time_s,rpm,confidence\n" + "".join(
        "%r,%s,%r\n" % (t, "nan" if np.isnan(r) else repr(r), c)
        for t, r, c in zip(est.time, rpm, est.confidence)))
    t, r, c = speed.read_speed_curve(curve)
    np.testing.assert_array_equal(t, est.time)
    np.testing.assert_array_equal(r, rpm)
    np.testing.assert_array_equal(c, est.confidence)
    camp.unlink()
    args = parser.parse_args(["speed", str(rec), "--rate", str(RATE), "--speed-curve", str(curve),
                              "--campbell", str(camp)])
    assert args.run_command(args) == 0 and camp.stat().st_size > 10000
    # Through the package's own command line this time.
    from naroresample.__main__ import main
    assert main(["speed", str(rec), "--rate", str(RATE), "--order", "2"]) == 1
    assert "--rpm-range" in capsys.readouterr().err


def test_ambiguous_order_is_reported_and_an_anchor_settles_it(speed_library):
    # Orders 1 and 2 equally strong: the line followed as order 1 could as
    # well be order 0.5 of twice the speed. Nearly every frame says so (no
    # speed, order 0.5 named); an anchor
    # on order 1's line, or order 2 named as well, gives the true speed.
    t = np.arange(int(8 * RATE)) / RATE
    rev = 12.0 * t + 1.5 * t * t  # 720 to 2160 RPM
    x = np.sin(2 * np.pi * rev) + np.sin(2 * np.pi * 2 * rev) + np.random.default_rng(3).normal(0, 0.02, t.size)
    truth = 60.0 * (12.0 + 3.0 * t)
    est = speed.estimate_speed(x, RATE, order=1.0, rpm_range=(400.0, 5000.0), library=speed_library)
    assert est.code in (speed.E_RIDGE_LOST, speed.W_PARTLY_LOST) and est.ambiguous.mean() > 0.9
    spans = est.ambiguous_spans()
    assert spans and all(0.5 in others for _, _, others in spans) and "order ambiguous" in est.summary()
    for kwargs in (dict(anchor=(1.0, 15.0)), dict(orders=[2.0])):
        good = speed.estimate_speed(x, RATE, order=1.0, rpm_range=(400.0, 5000.0), library=speed_library, **kwargs)
        assert good.code >= 0 and not good.ambiguous.any(), kwargs
        kept = ~good.lost
        assert kept.mean() > 0.8
        np.testing.assert_allclose(good.rpm[kept], np.interp(good.time[kept], t, truth), rtol=0.005)
    with pytest.raises(speed.SpeedError) as info:
        speed.estimate_speed(x, RATE, order=1.0, rpm_range=(400.0, 5000.0), anchor=(1.0, 500.0),
                             library=speed_library)
    assert info.value.code == -2002


def test_nan_dropout_is_a_gap(faded, speed_library):
    run, data = faded
    x = data.copy()
    x[int(2.0 * RATE):int(2.4 * RATE)] = np.nan
    est = speed.estimate_speed(x, RATE, order=2.0, rpm_range=(300.0, 7000.0), library=speed_library)
    assert est.code == speed.W_PARTLY_LOST
    near = np.abs(est.time - 2.2) < 0.2
    assert near.any() and np.all(np.isnan(est.rpm[near])) and np.all(est.confidence[near] == 0)
    clear = (est.time > 0.5) & (est.time < 1.0)
    np.testing.assert_allclose(est.rpm[clear], run.rpm(est.time[clear]), rtol=0.003)


def _text_table(path, x, sep=",", header="a,b", times=None, decimal=False):
    lines = [header] if header else []
    for j in range(x.shape[1]):
        cells = ([repr(times[j])] if times is not None else []) + [repr(v) for v in x[:, j]]
        lines.append(sep.join(c.replace(".", ",") if decimal else c for c in cells))
    path.write_text("\n".join(lines) + "\n")


def _sound(subtype):
    def write(path, x):
        soundfile = pytest.importorskip("soundfile")
        soundfile.write(str(path), x.T, int(RATE), subtype=subtype)
    return write


# (file, writer, arguments of read_recording, tolerance): the same two
# channels of 0.25 s in every form the speed command reads.
RECORDING_FILES = [
    ("rec.wav", _sound("DOUBLE"), {}, 0.0),
    ("rec.flac", _sound("PCM_24"), {}, 2.0 ** -22),
    ("rec.csv", lambda p, x: _text_table(p, x), {"rate": RATE}, 0.0),
    ("rec.csv", lambda p, x: _text_table(p, x, sep=";", header="t;a;b",
                                         times=np.arange(x.shape[1]) / RATE),
     {"time_column": 0}, 0.0),
    ("rec.txt", lambda p, x: _text_table(p, x, sep="\t", header=None), {"rate": RATE}, 0.0),
    ("rec.npy", lambda p, x: np.save(p, x), {"rate": RATE}, 0.0),
]


@pytest.mark.parametrize("name,write,kwargs,tolerance", RECORDING_FILES,
                         ids=["wav", "flac", "csv", "csv-times", "txt", "npy"])
def test_speed_reads_sound_files_text_and_npy(name, write, kwargs, tolerance, tmp_path):
    data = machine("run-up").data[:, :2048]
    x = np.stack([data[0], data[1]]) / (1.1 * np.abs(data[:2]).max())
    write(tmp_path / name, x)
    got, rate = speed.read_recording(str(tmp_path / name), **kwargs)
    assert got.shape == x.shape and rate == pytest.approx(RATE, rel=1e-12)
    np.testing.assert_allclose(got, x, rtol=0, atol=tolerance)


@pytest.mark.parametrize("name,content,kwargs,words", [
    ("rec.csv", "a;b\n-0,0296;0,0245\n0,0012;-0,5\n", {"rate": RATE}, "decimal commas"),
    ("rec.csv", "0.1,0.2\n0.3\n", {"rate": RATE}, "line 2: 1 columns, the lines before have 2"),
    ("rec.csv", "a,b\nc,d\n", {"rate": RATE}, "line 2: not a row of numbers"),
    ("rec.csv", "0.1,0.2\n", {}, "needs the sample rate"),
    ("rec.csv", "0,1\n0.5,2\n0.6,3\n", {"time_column": 0}, "does not step evenly"),
    ("rec.wav", b"RIFF\x10\x00\x00\x00WAVEnot a recording", {}, "cannot read"),
    ("rec.wav", b"", {"rate": RATE}, "carries its own"),
    ("rec.npy", None, {}, "needs its sample rate"),
])
def test_speed_refuses_recordings_it_cannot_read(name, content, kwargs, words, tmp_path):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    with pytest.raises(ValueError, match=words):
        speed.read_recording(str(path), **kwargs)


def test_speed_command_reads_a_wav(speed_library, tmp_path, capsys):
    soundfile = pytest.importorskip("soundfile")
    run = machine("run-up")
    soundfile.write(str(tmp_path / "rec.wav"), run.data[:1].T, int(RATE), subtype="DOUBLE")
    from naroresample.__main__ import main
    assert main(["speed", str(tmp_path / "rec.wav"), "--order", "2", "--rpm-range", "300:7000",
                 "--output", str(tmp_path / "s.png"), "--campbell", str(tmp_path / "c.png"),
                 "--library", speed_library]) == 0
    assert "confident" in capsys.readouterr().out and (tmp_path / "c.png").stat().st_size > 0


def _blank_columns(fig, lo, hi):
    """Speeds (RPM) of the pixel columns between lo and hi RPM where the
    Campbell diagram's axes show only background (white)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    pixels = np.asarray(canvas.buffer_rgba())[..., :3]
    ax = fig.axes[0]
    box = ax.get_window_extent()
    height = pixels.shape[0]
    rows = slice(int(height - box.y1) + 3, int(height - box.y0) - 3)
    x0, x1 = (ax.transData.transform([(v, 0.0)])[0, 0] for v in (lo, hi))
    blank = []
    for x in range(int(np.ceil(x0)) + 1, int(np.floor(x1)) - 1):
        column = pixels[rows, x]
        if np.mean(np.all(column >= 250, axis=1)) > 0.9:
            blank.append(ax.transData.inverted().transform([(x + 0.5, 0.0)])[0, 0])
    return np.array(blank)


def test_campbell_from_an_estimate_is_filled(speed_library):
    # An estimate's frames are even in time, not in speed: every speed between
    # them is drawn, and only a stretch of lost frames stays blank.
    run = machine("run-up")
    est = estimate_of("run-up", speed_library)
    fig = speed.plot_campbell(run.data[0], RATE, est.time, est.rpm, fmax=400.0)
    drawn = speed.campbell(run.data[0], RATE, est.time, est.rpm, fmax=400.0)[0]
    assert _blank_columns(fig, drawn.min(), drawn.max()).size == 0
    rpm = est.rpm.copy()
    rpm[40:50] = np.nan
    drawn = speed.campbell(run.data[0], RATE, est.time, rpm, fmax=400.0)[0]
    gap = int(np.argmax(np.diff(drawn)))
    lost = drawn[gap], drawn[gap + 1]           # the speeds of no frame
    assert np.nanmax(rpm[:40]) <= lost[1] and lost[0] <= np.nanmin(rpm[50:])
    blank = _blank_columns(speed.plot_campbell(run.data[0], RATE, est.time, rpm, fmax=400.0),
                           drawn.min(), drawn.max())
    assert blank.size > 0 and lost[0] < blank.min() and blank.max() < lost[1]
