"""Order map pictures and the command line."""

import json

import numpy as np
import pytest

import naroresample as nr
from naroresample import __main__ as cli

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def _check_picture(path, min_bytes=20000):
    import matplotlib.image
    blob = path.read_bytes()
    assert blob[:8] == PNG_MAGIC and len(blob) > min_bytes
    pixels = matplotlib.image.imread(str(path))[..., :3]
    rgb = (pixels.reshape(-1, 3) * 255).astype(np.uint32)
    colours = np.unique((rgb[:, 0] << 16) | (rgb[:, 1] << 8) | rgb[:, 2])
    assert colours.size > 200, "the picture looks empty"


def test_demo_writes_the_order_map(library, tmp_path, capsys):
    out = tmp_path / "order_map.png"
    assert cli.main(["demo", "-o", str(out), "--duration", "4", "--library", library]) == 0
    _check_picture(out)
    assert "records" in capsys.readouterr().out


def test_demo_records_show_the_run_up(library):
    run, result, res, max_order = cli.run_demo(duration=4.0, library=library)
    assert result.records_done > 20
    assert np.all(np.diff(result.rpm) > 0)                        # a rising sweep
    omap = nr.order_map(result.records, res, rpm=result.rpm, max_order=max_order,
                        window_name="uniform")
    assert np.all(omap.orders[np.argmax(omap.amplitude, axis=1)] == 1.0)
    np.testing.assert_allclose(omap.track(2.0), 0.5, rtol=0.1)    # noise and resonance nearby


TRACK_TABLES = {
    "record,trigger_time,rpm": lambda t, r: ["%d,%r,%r" % (i, a, b)
                                             for i, (a, b) in enumerate(zip(t, r))],
    "Record; Trigger time (s); RPM": lambda t, r: ["%d; %r; %r" % (i, a, b)
                                                   for i, (a, b) in enumerate(zip(t, r))],
    "record,trigger_seconds,trigger_fraction,rpm": lambda t, r: [
        "%d,%r,%r,%r" % (i, np.floor(a), a - np.floor(a), b) for i, (a, b) in enumerate(zip(t, r))],
}


@pytest.mark.parametrize("header", sorted(TRACK_TABLES))
def test_plot_reads_what_naro_track_writes(header, tmp_path):
    res = 0.5
    rpm = np.linspace(1000.0, 3000.0, 40)
    times = np.linspace(12.25, 20.75, 40)
    theta = np.arange(64) / (64 * res)
    records = np.stack([[np.sin(2 * np.pi * 3.0 * theta) * (1 + i / 40), 0.1 * np.ones(64)]
                        for i in range(40)])
    np.save(tmp_path / "run-orders.npy", records)
    rows = TRACK_TABLES[header](times, rpm)
    (tmp_path / "run-orders.csv").write_text("\n".join([header] + rows) + "\n")
    (tmp_path / "run-orders.json").write_text(json.dumps(
        {"settings": {"order_resolution": res, "max_order": 10.0}}))

    got, t, r, meta = cli.load_track_output(str(tmp_path))
    assert np.array_equal(got, records) and np.array_equal(r, rpm)
    np.testing.assert_allclose(t, times, rtol=1e-15)
    assert meta["orderresolution"] == res

    out = tmp_path / "map.png"
    assert cli.main(["plot", str(tmp_path), "-o", str(out), "--track", "3"]) == 0
    _check_picture(out)


def test_plot_reads_the_one_csv_layout(tmp_path):
    records = np.arange(3 * 2 * 4, dtype=float).reshape(3, 2, 4)
    head = ["record", "trigger_time", "rpm"] + ["c%d_p%d" % (c, j) for c in (0, 3)
                                                for j in range(4)]
    rows = [",".join(["%d" % i, "%r" % (0.5 * i), "%r" % (1000.0 + i)]
                     + ["%r" % v for v in records[i].reshape(-1)]) for i in range(3)]
    (tmp_path / "run.csv").write_text("\n".join([",".join(head)] + rows) + "\n")
    got, t, r, _ = cli.load_track_output(str(tmp_path))
    assert np.array_equal(got, records)
    assert np.array_equal(t, [0.0, 0.5, 1.0]) and np.array_equal(r, [1000.0, 1001.0, 1002.0])


def test_plot_refuses_a_folder_without_records(tmp_path, capsys):
    assert cli.main(["plot", str(tmp_path), "-o", str(tmp_path / "x.png")]) == 1
    assert "no .npy records file" in capsys.readouterr().err
    assert not (tmp_path / "x.png").exists()


def test_plot_order_map_draws_into_given_axes(tmp_path):
    from matplotlib.figure import Figure
    omap = nr.OrderMap(orders=np.arange(5) * 0.5, y=np.array([1.0, 2.0]),
                       amplitude=np.array([[0, 1, 0, 0, 0], [0, 0, 2, 0, 0]], float),
                       against="time", channel=0)
    fig = Figure()
    ax = fig.subplots()
    assert nr.plot_order_map(omap, ax=ax, db=False) is fig
    assert ax.get_xlabel() == "Order" and ax.get_ylabel() == "Time (s)"
    with pytest.raises(TypeError):
        nr.plot_order_map(omap.amplitude)


# --------------------------------------------------------------------------
# Choosing and checking the files of a run.

def _write_run(folder, base, res=0.5, records=12, channels=(0, 2), points=64, **settings):
    theta = np.arange(points) / (points * res)
    rec = np.stack([[np.sin(2 * np.pi * 3.0 * theta) * (1 + i / records) / (c + 1)
                     for c in range(len(channels))] for i in range(records)])
    np.save(folder / (base + ".npy"), rec)
    rows = ["record,trigger_time,rpm"] + ["%d,%r,%r" % (i, 0.1 * i, 1000.0 + 100 * i)
                                          for i in range(records)]
    (folder / (base + ".csv")).write_text("\n".join(rows) + "\n")
    meta = dict(order_resolution=res, max_order=points * res / 2.56 // 1, sample_rate=8192.0,
                channels=list(channels), record_length=points, records=records)
    meta.update(settings)
    (folder / (base + ".json")).write_text(json.dumps(meta))
    return rec


def _plot(capsys, *argv):
    code = cli.main(["plot", *map(str, argv)])
    out = capsys.readouterr()
    return code, out.out, out.err


def test_plot_uses_the_settings_of_the_run_it_draws(tmp_path, capsys):
    _write_run(tmp_path, "first", res=0.5)
    _write_run(tmp_path, "second", res=4.0)      # 8 times coarser: another order axis
    png = tmp_path / "map.png"
    code, _, err = _plot(capsys, tmp_path, "-o", png)
    assert code == 1 and "holds 2 runs (first, second)" in err and not png.exists()
    for given in ("second.npy", "second.csv", "second.json"):
        code, out, err = _plot(capsys, tmp_path / given, "-o", png)
        assert code == 0, err
        assert "read %s, %s, %s" % tuple(str(tmp_path / ("second" + e))
                                         for e in (".npy", ".csv", ".json")) in out
        assert "orders 0 to 100" in out           # max_order 100 of second.json
    code, out, _ = _plot(capsys, tmp_path / "first.npy", "-o", png, "--channel", "2",
                         "--track", "3")
    assert code == 0 and "channel 2," in out and "orders 0 to 12" in out
    _check_picture(png)


def _settings(d, **values):
    (d / "run.json").write_text(json.dumps(values))


BROKEN_RUNS = [
    # (change to a good run of 12 records, channels 0 and 2, 64 points; words)
    (lambda d: _settings(d, order_resolution=0.5, record_length=128),
     "holds 64 points per record"),
    (lambda d: _settings(d, order_resolution=0.5, records=13), "holds 12 records"),
    (lambda d: _settings(d, order_resolution=0.5, channels=[1]), "holds 2 channels"),
    (lambda d: (d / "run.npy").write_bytes((d / "run.npy").read_bytes()[:-8]),
     "bytes, but its header"),
    (lambda d: (d / "run.csv").write_text("record,trigger_time,rpm\n0,0.0,1000\n"),
     "has 1 rows"),
    (lambda d: (d / "run.csv").unlink(), "no run.csv beside"),
    (lambda d: (d / "run.json").unlink(), "give --order-resolution"),
    (lambda d: _settings(d, order_resolution="fine"), "is not a valid order_resolution"),
]


@pytest.mark.parametrize("breaking,words", BROKEN_RUNS)
def test_plot_refuses_an_inconsistent_run(breaking, words, tmp_path, capsys):
    _write_run(tmp_path, "run")
    breaking(tmp_path)
    code, _, err = _plot(capsys, tmp_path / "run.npy", "-o", tmp_path / "map.png")
    assert code == 1 and words in err, err
    assert not (tmp_path / "map.png").exists()


def _crafted_npy(path, shape):
    header = {"descr": "<f8", "fortran_order": False, "shape": shape}
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, header)
        f.write(b"\0" * 64)


HOSTILE = [
    # a header that claims 2^44 doubles, and a two-line CSV whose header names
    # a record of 10^8 points: both refused before anything is allocated
    ("run.npy", lambda d: _crafted_npy(d / "run.npy", (1 << 20, 4, 1 << 22)) or
     (d / "run.csv").write_text("record,trigger_time,rpm\n"), "needs"),
    ("run.csv", lambda d: (d / "run.csv").write_text(
        "record,trigger_time,rpm,c0_p0,c0_p99999999\n0,0.0,1000,1.0,2.0\n"),
     "not every point of every channel"),
    ("run.npy", lambda d: np.save(d / "run.npy", np.zeros((3, 2, 8), dtype=object),
                                  allow_pickle=True) or
     (d / "run.csv").write_text("record,trigger_time,rpm\n"), "not floating point"),
]


@pytest.mark.parametrize("name,make,words", HOSTILE)
def test_plot_refuses_hostile_files_before_loading_them(name, make, words, tmp_path, capsys):
    make(tmp_path)
    code, _, err = _plot(capsys, tmp_path / name, "-o", tmp_path / "map.png",
                         "--order-resolution", "1")
    assert code == 1 and words in err, err


def _records(d, change):
    rec = np.load(d / "run.npy")
    change(rec)
    np.save(d / "run.npy", rec)


def _infinite(rec):
    rec[:, 0, :] = np.where(rec[:, 0, :] >= 0, np.inf, -np.inf)


def _no_speed(d):
    rows = ["record,trigger_time,rpm"] + ["%d,%r,nan" % (i, 0.1 * i) for i in range(12)]
    (d / "run.csv").write_text("\n".join(rows) + "\n")


ABSURD_RUNS = [
    # (name, change to a good run of 12 records, channels 0 and 2, 64 points,
    #  extra arguments, exit status, words on stderr)
    ("all NaN", lambda d: _records(d, lambda r: r.fill(np.nan)), [], 1,
     "every record of channel 0 holds NaN or infinite values"),
    ("all infinite", lambda d: _records(d, _infinite), [], 1,
     "every record of channel 0 holds NaN or infinite values"),
    ("some records NaN", lambda d: _records(d, lambda r: r[:3].fill(np.nan)), [], 0,
     "warning: 3 of the 12 records of channel 0 hold NaN"),
    ("no finite speed", _no_speed, [], 1, "no record has a finite RPM"),
    ("tiny order resolution", lambda d: _settings(d, order_resolution=1e-300, max_order=12.0),
     [], 1, "below the max_order 12"),
    ("tiny resolution, no highest order", lambda d: _settings(d, order_resolution=1e-300), [],
     0, "warning: with order resolution 1e-300 the records' orders end at"),
    ("huge order resolution", lambda d: _settings(d, order_resolution=1e308), [], 1,
     "is not one records can have"),
    ("resolution against revolutions", lambda d: _settings(d, order_resolution=0.5,
                                                           revolutions_per_record=4.0),
     [], 1, "revolutions_per_record (4, so 0.25)"),
    ("sample rate blanking all", lambda d: _settings(d, order_resolution=0.5, sample_rate=1e-300),
     [], 1, "no cell of the channel 0 map has an amplitude"),
    ("zero dynamic range", lambda d: None, ["--dynamic-range", "0"], 1,
     "--dynamic-range must be > 0"),
    ("scale not a number", lambda d: None, ["--scale", "nan"], 1, "--scale must be > 0"),
    ("settings nested deeply", lambda d: (d / "run.json").write_text("[" * 100000 + "]" * 100000),
     [], 1, "nested deeper than a run's settings can be"),
    ("objects nested deeply", lambda d: (d / "run.json").write_text(
        '{"a":' * 50000 + "1" + "}" * 50000), [], 1, "nested deeper"),
    ("settings cut short", lambda d: (d / "run.json").write_text('{"order_resolution": 0.5,'),
     [], 1, "cannot read"),
    ("settings not UTF-8", lambda d: (d / "run.json").write_bytes(
        b'{"order_resolution": 0.5, "unit": "\xff"}'), [], 1, "cannot read"),
]


@pytest.mark.parametrize("change,argv,status,words", [c[1:] for c in ABSURD_RUNS],
                         ids=[c[0] for c in ABSURD_RUNS])
def test_plot_refuses_or_warns_on_absurd_runs(change, argv, status, words, tmp_path, capsys):
    _write_run(tmp_path, "run")
    change(tmp_path)
    code, _, err = _plot(capsys, tmp_path / "run.npy", "-o", tmp_path / "map.png", *argv)
    assert code == status and words in err, err
    assert "Traceback" not in err
    if status:
        assert len(err.splitlines()) == 1 and not (tmp_path / "map.png").exists()
    else:
        assert (tmp_path / "map.png").exists()


@pytest.mark.parametrize("argv,words", [
    (["--channel", "1"], "channel 1 is not in the run: its records hold channels 0, 2"),
    (["--track", "3", "40"], "order 40 is outside the run's orders (0 to 12)"),
    (["--order-resolution", "0.25"], "disagrees with"),
])
def test_plot_refuses_unknown_channels_and_orders(argv, words, tmp_path, capsys):
    _write_run(tmp_path, "run")
    code, _, err = _plot(capsys, tmp_path / "run.npy", "-o", tmp_path / "map.png", *argv)
    assert code == 1 and words in err, err


def test_plot_draws_every_channel_with_labelled_tracks(tmp_path):
    _write_run(tmp_path, "run", channels=(0, 2, 5), unit="m/s^2")
    fig_path = tmp_path / "map.png"
    records, times, rpm, meta = cli.load_track_output(str(tmp_path))
    maps = [nr.order_map(records, 0.5, rpm=rpm, channel=i, unit="m/s^2",
                         label="channel %d" % c) for i, c in enumerate((0, 2, 5))]
    fig = nr.plot_order_map(maps, fig_path, orders=[3.0])
    titled = [a for a in fig.axes if a.get_title().startswith("channel")]
    assert len(titled) == 3
    tracks = [a for a in fig.axes if a.get_title().startswith("Order tracks")]
    assert len(tracks) == 3
    assert all(a.get_ylabel() == "Shaft speed (RPM)" and a.get_xlabel() == "Amplitude (m/s^2)"
               for a in tracks)
    _check_picture(fig_path)


def test_plot_maps_carry_the_calibration_and_mask_the_band(tmp_path):
    from naroresample.runfiles import load_run
    # 1000 to 2100 RPM sampled at 512 Hz: the band of 512 / 2.56 Hz holds order
    # 12 at 1000 RPM and only orders up to 5.7 at 2100 RPM
    rec = _write_run(tmp_path, "run", unit=["g", "mm/s"], calibration=[2.0, 0.5],
                     sample_rate=512.0)
    run = load_run(str(tmp_path / "run.json"))
    maps = cli.run_maps(run, 0.5, [0, 2])
    assert [m.unit for m in maps] == ["g", "mm/s"]
    plain = cli.run_maps(run, 0.5, [0, 2], band_limit=False, unit="V", scale=1.0)
    assert [m.unit for m in plain] == ["V", "V"]
    limit = nr.band_limit_orders(run.rpm, 512.0, 12.0)
    assert limit[0] == 12.0 and limit[-1] < 6.0
    for m, p, k, c in zip(maps, plain, (2.0, 0.5), (0, 1)):
        masked = np.isnan(m.amplitude)
        assert np.array_equal(masked, m.orders[np.newaxis, :] > limit[:, np.newaxis])
        assert not np.isnan(p.amplitude).any()
        np.testing.assert_allclose(m.amplitude[~masked], k * p.amplitude[~masked], rtol=1e-12)
        _, direct = nr.order_spectrum(rec[:, c, :], 0.5, "hann")
        np.testing.assert_allclose(p.amplitude, direct[:, :p.orders.size], rtol=1e-12)


# naro-track names each record's highest valid order (a column of its .csv and
# a list in its .json): the map masks above it rather than above the 2.56 rule,
# which at 8192 Hz and 1000 to 2100 RPM would mask nothing.
VALID = [12.0, 11.0, 10.5, 9.0, 8.0, 7.5, 7.0, 6.0, 5.5, 5.0, 4.0, 3.0]


@pytest.mark.parametrize("where", ["csv", "json", "both"])
def test_plot_masks_above_the_runs_own_highest_valid_order(where, tmp_path):
    from naroresample.runfiles import load_run
    extra = {"max_valid_order": VALID} if where != "csv" else {}
    _write_run(tmp_path, "run", **extra)
    if where != "json":
        lines = (tmp_path / "run.csv").read_text().splitlines()
        # "both": the table's column wins over the settings' list
        column = VALID if where == "csv" else [v + 0.5 for v in VALID]
        lines = [lines[0] + ",max_valid_order"] + ["%s,%r" % (l, v) for l, v in
                                                   zip(lines[1:], column)]
        (tmp_path / "run.csv").write_text("\n".join(lines) + "\n")
    run = load_run(str(tmp_path / "run.npy"))
    want = np.array(VALID) + (0.5 if where == "both" else 0.0)
    np.testing.assert_array_equal(run.max_valid_order, want)
    for m in cli.run_maps(run, 0.5, [0, 2]):
        limit = want[np.argsort(run.rpm, kind="stable")]
        assert np.array_equal(np.isnan(m.amplitude), m.orders[np.newaxis, :] > limit[:, np.newaxis])
    assert not np.isnan(cli.run_maps(run, 0.5, [0], band_limit=False)[0].amplitude).any()


def test_plot_refuses_a_highest_valid_order_list_of_the_wrong_length(tmp_path, capsys):
    _write_run(tmp_path, "run", max_valid_order=VALID[:5])
    code, _, err = _plot(capsys, tmp_path / "run.npy", "-o", tmp_path / "map.png")
    assert code == 1 and "max_valid_order is not one order above 0 for each of the 12" in err, err


@pytest.mark.parametrize("amplitude,factor,word", [("peak", 1.0, "Amplitude"),
                                                   ("rms", 2 ** -0.5, "RMS amplitude")])
def test_plot_carries_the_runs_units_and_amplitude_into_the_picture(amplitude, factor, word,
                                                                    tmp_path):
    from naroresample.runfiles import load_run
    rec = _write_run(tmp_path, "run", units=["g", "mm/s"], amplitude=amplitude)
    run = load_run(str(tmp_path / "run.json"))
    maps = cli.run_maps(run, 0.5, [0, 2], band_limit=False)
    for m, c in zip(maps, (0, 1)):
        _, direct = nr.order_spectrum(rec[:, c, :], 0.5, "hann")
        direct = direct[:, :m.orders.size]
        want = np.where(m.orders > 0, direct * factor, direct)
        np.testing.assert_allclose(m.amplitude, want, rtol=1e-12)
    fig = nr.plot_order_map(maps, tmp_path / "map.png", orders=[3.0])
    labels = {a.get_ylabel() for a in fig.axes} | {a.get_xlabel() for a in fig.axes}
    assert {"%s (dB re 1 g)" % word, "%s (dB re 1 mm/s)" % word, "%s (g)" % word,
            "%s (mm/s)" % word} <= labels, labels


@pytest.mark.parametrize("cells,depth", [
    (np.r_[np.full(90, 1e-3), np.full(10, 1.0)], 66.0),     # 60 dB to the floor + 6 dB
    (np.full(50, 0.3), 20.0),                              # flat: the shallowest scale
    (np.r_[np.full(90, 1e-9), 1.0], 140.0),                # 180 dB: the deepest scale
    (np.r_[np.zeros(20), np.nan], 60.0),                   # nothing to measure
])
def test_automatic_dynamic_range(cells, depth):
    assert nr.auto_dynamic_range([cells]) == pytest.approx(depth)


def test_bode_and_polar_plots_of_order_tracks(tmp_path):
    rpm = np.linspace(600.0, 3000.0, 40)
    value = np.exp(1j * np.linspace(0, -np.pi, 40)) / (1 + ((rpm - 1800) / 300) ** 2)
    tracks = [nr.OrderTrack(1.0, rpm, value, unit="mm/s"),
              nr.OrderTrack(2.0, rpm, value / 2, unit="mm/s")]
    fig = nr.plot_bode(tracks, tmp_path / "bode.png")
    amp_ax, ph_ax = fig.axes[:2]
    assert amp_ax.get_ylabel() == "Amplitude (mm/s)"
    assert ph_ax.get_ylabel() == "Phase (degrees)" and ph_ax.get_ylim() == (-180, 180)
    assert ph_ax.get_xlabel() == "Shaft speed (RPM)"
    np.testing.assert_allclose(ph_ax.lines[0].get_ydata(), np.degrees(np.angle(value)))
    _check_picture(tmp_path / "bode.png", min_bytes=10000)
    fig = nr.plot_polar(tracks, tmp_path / "polar.png")
    np.testing.assert_allclose(fig.axes[0].lines[0].get_ydata(), np.abs(value))
    assert "600 RPM" in fig.axes[0].get_title()
    _check_picture(tmp_path / "polar.png", min_bytes=10000)
    with pytest.raises(TypeError):
        nr.plot_bode(value)
