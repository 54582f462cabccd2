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
