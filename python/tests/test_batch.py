"""Batch order tracking of archives on a Dask cluster: results equal naro-track's
bit for bit, re-runs do no work, changes re-track, and a killed worker or an
interrupted batch leaves nothing half-written."""

import csv
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

from naroresample import batch

RATE = 8000
OPTIONS = {"tach_channel": 1, "max_order": 10, "order_resolution": 0.5}


def write_float_wav(path, frames, rate=RATE):
    """frames: samples x channels, written as 32-bit IEEE float WAV (the
    wave module writes integers only, and NaN needs floats)."""
    data = np.ascontiguousarray(frames, dtype="<f4")
    nch = data.shape[1]
    body = data.tobytes()
    fmt = (np.array([3, nch], "<u2").tobytes() + np.array([rate, rate * 4 * nch], "<u4").tobytes()
           + np.array([4 * nch, 32], "<u2").tobytes())
    fact = np.array([data.shape[0]], "<u4").tobytes()
    chunks = (b"WAVE" + b"fmt " + np.array([len(fmt)], "<u4").tobytes() + fmt
              + b"fact" + np.array([4], "<u4").tobytes() + fact
              + b"data" + np.array([len(body)], "<u4").tobytes() + body)
    with open(path, "wb") as f:
        f.write(b"RIFF" + np.array([len(chunks)], "<u4").tobytes() + chunks)


def run_up(seconds=3.0, rpm=(600.0, 2400.0), amplitude=1.0, seed=0):
    """A vibration channel (orders 1 and 2) and a once-per-revolution pulse
    channel of a linear run-up."""
    t = np.arange(int(seconds * RATE)) / RATE
    f = (rpm[0] + (rpm[1] - rpm[0]) * t / seconds) / 60
    revs = np.cumsum(f) / RATE
    vib = amplitude * (np.sin(2 * np.pi * revs) + 0.3 * np.sin(4 * np.pi * revs))
    vib += 0.01 * np.random.default_rng(seed).standard_normal(t.size)
    tach = (np.mod(revs, 1.0) < 0.25).astype(float)
    return np.stack([vib, tach], axis=1)


GOOD = {"engine-a": 1.0, "engine-b": 1.1, "engine-c": 0.9, "engine-d": 4.0}


def make_archive(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for i, (name, amp) in enumerate(GOOD.items()):
        write_float_wav(folder / (name + ".wav"), run_up(amplitude=amp, seed=i))
    (folder / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEnot a recording")
    flat = run_up()
    flat[:, 1] = 0.5
    write_float_wav(folder / "no-pulses.wav", flat)
    spoiled = run_up(seed=9)
    spoiled[8000:8100, 0] = np.nan
    write_float_wav(folder / "nan-samples.wav", spoiled)
    return sorted(str(p) for p in folder.glob("*.wav"))


@pytest.fixture(scope="module")
def naro_track():
    try:
        return batch.find_naro_track()
    except batch.BatchError as exc:
        pytest.skip(str(exc))


@pytest.fixture(scope="module")
def client(naro_track):
    distributed = pytest.importorskip("distributed")
    import dask.config
    # A task is given up after two lost workers (not four): the tests that
    # kill workers stay short.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return make_archive(tmp_path_factory.mktemp("archive"))


def direct_run(naro_track, recording, folder, options=OPTIONS, pulse_file=None):
    """naro-track run on its own: (status, stderr, {file name: bytes})."""
    os.makedirs(folder, exist_ok=True)
    stem = os.path.splitext(os.path.basename(recording))[0]
    args = [naro_track] + batch.track_arguments(batch.canonical_options(options), pulse_file) + \
        ["-o", os.path.join(folder, stem + "-orders"), "--quiet", "--no-progress", recording]
    r = subprocess.run(args, capture_output=True, text=True, check=False)
    files = {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}
    return r.returncode, r.stderr.strip(), files


@pytest.fixture(scope="module")
def references(naro_track, archive, tmp_path_factory):
    ref = tmp_path_factory.mktemp("reference")
    return {rec: direct_run(naro_track, rec, str(ref / os.path.basename(rec))) for rec in archive}


def outputs_of(out, entry):
    return {os.path.basename(p): open(os.path.join(out, p), "rb").read() for p in entry["outputs"]}


def leftovers(out):
    return [n for n in os.listdir(out) if n.startswith((batch.TMP_PREFIX, batch.OLD_PREFIX))]


def assert_matches_reference(out, manifest, references, recordings):
    """Every recording's outcome, message and outputs are naro-track's own."""
    for rec in recordings:
        status, stderr, files = references[rec]
        entry = manifest["recordings"][rec]
        assert entry["status"] == status, rec
        if status in (1, 2):
            assert entry["outcome"] == "failed" and entry["outputs"] == [], rec
            assert entry["message"] == stderr and stderr, rec
            assert not os.path.exists(os.path.join(out, entry["name"])), rec
        else:
            assert entry["outcome"] == "done", rec
            assert outputs_of(out, entry) == files, rec


@pytest.fixture(scope="module")
def first(client, archive, tmp_path_factory):
    out = str(tmp_path_factory.mktemp("out"))
    summary = batch.track_all(archive, out, OPTIONS, scheduler=client, figure_orders=(1, 2),
                              log=lambda m: None)
    return summary, out


def test_archive_tracked_like_naro_track(first, archive, references):
    summary, out = first
    manifest = batch.load_manifest(out)
    assert sorted(manifest["recordings"]) == archive
    assert_matches_reference(out, manifest, references, archive)
    # The faults fail on their own; the good recordings are done regardless.
    failed = {os.path.basename(r["recording"]) for r in summary.rows if r["outcome"] == "failed"}
    assert {"broken.wav", "no-pulses.wav"} <= failed
    assert not failed & {n + ".wav" for n in GOOD}
    assert not summary.ok and not leftovers(out)
    for rec in archive:
        entry = manifest["recordings"][rec]
        if entry["outcome"] == "done":
            assert entry["sha256"] == batch.file_sha256(rec)
            assert entry["options"] == batch.canonical_options(OPTIONS)

    # The summary CSV holds the rows of the summary, records and RPM from the outputs.
    with open(os.path.join(out, batch.SUMMARY), newline="") as f:
        rows = {r["recording"]: r for r in csv.DictReader(f)}
    assert sorted(rows) == archive
    for rec in GOOD:
        path = [a for a in archive if a.endswith("/" + rec + ".wav")][0]
        entry = manifest["recordings"][path]
        table = np.loadtxt(os.path.join(out, entry["name"], rec + "-orders.csv"),
                           delimiter=",", skiprows=1, ndmin=2)
        assert table.shape[0] > 10
        assert int(rows[path]["records"]) == table.shape[0]
        assert float(rows[path]["rpm_min"]) == table[:, 2].min()
        assert float(rows[path]["rpm_max"]) == table[:, 2].max()
        assert rows[path]["outcome"] == "done"
    assert summary.figure and os.path.getsize(summary.figure) > 0


def test_fleet_overview_singles_out_the_outlier(first):
    _, out = first
    curves, outlier = batch.fleet_curves(out, (1, 2), options=batch.canonical_options(OPTIONS))
    names = [c[0] for c in curves]
    assert sorted(names) == sorted([n + ".wav" for n in GOOD] + ["nan-samples.wav"])
    assert names[outlier] == "engine-d.wav"
    for name, rpm, amp in curves:
        assert np.all(np.diff(rpm) >= 0) and amp.shape == (rpm.size, 2)
        if name[:-4] in GOOD:
            # Orders 1 and 2 of amplitudes A and 0.3 A; 1 % noise and the
            # speed change within a record leave them within 3 %.
            expected = GOOD[name[:-4]] * np.array([1.0, 0.3])
            assert np.allclose(np.median(amp, axis=0), expected, rtol=0.03), name


def test_rerun_does_no_work_and_retries_failures(first, client, archive, tmp_path):
    _, first_out = first
    out = str(tmp_path / "out")
    shutil.copytree(first_out, out)
    before = batch.load_manifest(out)["recordings"]
    mtimes = {p: os.stat(os.path.join(out, p)).st_mtime_ns
              for e in before.values() for p in e["outputs"]}
    summary = batch.track_all(archive, out, OPTIONS, scheduler=client, figure_orders=(),
                              log=lambda m: None)
    outcome = {r["recording"]: r["outcome"] for r in summary.rows}
    for rec, entry in before.items():
        assert outcome[rec] == ("skipped" if entry["outcome"] == "done" else "failed"), rec
    after = batch.load_manifest(out)["recordings"]
    for rec, entry in before.items():
        if entry["outcome"] == "done":
            # The same entry; only a recent file's hash time may move on.
            assert {k: v for k, v in after[rec].items() if k != "hashed_ns"} == \
                {k: v for k, v in entry.items() if k != "hashed_ns"}, rec
        else:
            assert after[rec]["finished"] >= entry["finished"], rec
    assert mtimes and all(os.stat(os.path.join(out, p)).st_mtime_ns == m
                          for p, m in mtimes.items())


def test_changed_file_or_options_retrack(client, naro_track, tmp_path):
    src = tmp_path / "rec"
    src.mkdir()
    a, b = str(src / "a.wav"), str(src / "b.wav")
    write_float_wav(a, run_up(seed=1))
    write_float_wav(b, run_up(seed=2))
    out = str(tmp_path / "out")
    # A folder the batch did not write is never replaced.
    os.makedirs(os.path.join(out, "a"))
    open(os.path.join(out, "a", "notes.txt"), "w").close()
    quiet = {"scheduler": client, "figure_orders": (), "log": lambda m: None}
    assert batch.track_all([str(src / "*.wav")], out, OPTIONS, **quiet).done == 2
    assert os.listdir(os.path.join(out, "a")) == ["notes.txt"]
    assert batch.load_manifest(out)["recordings"][a]["name"] == "a-2"

    # A changed recording (same size) is tracked again, the other skipped.
    write_float_wav(b, run_up(seed=3))
    s = batch.track_all([a, b], out, OPTIONS, **quiet)
    assert {r["recording"]: r["outcome"] for r in s.rows} == {a: "skipped", b: "done"}
    # A touched but unchanged file is recognised by its hash.
    os.utime(a, ns=(1, 1))
    s = batch.track_all([a, b], out, OPTIONS, **quiet)
    assert (s.skipped, s.done) == (2, 0)

    # Changed options track everything again, into the same folders.
    changed = dict(OPTIONS, max_order=8.0, order_resolution="0.25")
    s = batch.track_all([a, b], out, changed, **quiet)
    assert (s.done, s.skipped) == (2, 0) and s.ok
    manifest = batch.load_manifest(out)
    for rec in (a, b):
        status, _, files = direct_run(naro_track, rec, str(tmp_path / "ref" / os.path.basename(rec)),
                                      changed)
        entry = manifest["recordings"][rec]
        assert status == 0 and outputs_of(out, entry) == files
        assert sorted(os.listdir(os.path.join(out, entry["name"]))) == sorted(files)
    assert not leftovers(out)


def test_pulse_files_follow_their_recordings(client, naro_track, tmp_path):
    src = tmp_path / "rec"
    src.mkdir()
    recs = []
    for k in (1, 2):
        data = run_up(seed=k)
        rec, pulses = src / ("p%d.wav" % k), src / ("p%d.pulses" % k)
        write_float_wav(rec, data[:, :1])
        rising = np.flatnonzero(np.diff(data[:, 1]) > 0) + 1
        pulses.write_text("".join("%.9f\n" % (i / RATE) for i in rising))
        recs.append((str(rec), str(pulses)))
    options = {"pulses": "{stem}.pulses", "max_order": 10, "order_resolution": 0.5,
               "format": "csv"}
    out = str(tmp_path / "out")
    quiet = {"scheduler": client, "figure_orders": (), "log": lambda m: None}

    def check(recordings):
        manifest = batch.load_manifest(out)
        for rec, pulses in recordings:
            status, _, files = direct_run(naro_track, rec, str(tmp_path / "ref" / rec[-6:]),
                                          options, pulses)
            entry = manifest["recordings"][rec]
            assert status == 0 and outputs_of(out, entry) == files, rec
            assert entry["pulse_file"] == pulses
            assert entry["pulses_sha256"] == batch.file_sha256(pulses)
            shutil.rmtree(tmp_path / "ref")

    # Submitted to a running cluster by its scheduler's address.
    assert batch.track_all([r for r, _ in recs], out, options, figure_orders=(),
                           scheduler=client.scheduler.address, log=lambda m: None).done == 2
    check(recs)
    # A changed pulse file tracks its recording again.
    lines = open(recs[1][1]).readlines()
    open(recs[1][1], "w").writelines(lines[:-3])
    s = batch.track_all([r for r, _ in recs], out, options, **quiet)
    assert [r["outcome"] for r in s.rows] == ["skipped", "done"]
    check(recs[1:])
    # The fleet view reads the one-CSV format too: order 1 of amplitude 1.
    curves, _ = batch.fleet_curves(out, (1,))
    assert [c[0] for c in curves] == ["p1.wav", "p2.wav"]
    assert all(np.allclose(np.median(a[:, 0]), 1.0, rtol=0.03) for _, _, a in curves)


def test_recordings_without_pulses_tracked_from_the_estimated_speed(client, naro_track, tmp_path):
    src = tmp_path / "rec"
    src.mkdir()
    recs = []
    for k in (1, 2):
        recs.append(str(src / ("v%d.wav" % k)))
        write_float_wav(recs[-1], run_up(seed=k)[:, :1])     # the vibration only
    options = {"speed_from": 1, "rpm_range": (400, 3000), "speed_orders": [2],
               "max_order": 10, "order_resolution": 0.5}
    out = str(tmp_path / "out")
    summary = batch.track_all(recs, out, options, scheduler=client, figure_orders=(),
                              log=lambda m: None)
    assert summary.done == 2
    manifest = batch.load_manifest(out)
    for rec in recs:
        entry = manifest["recordings"][rec]
        status, _, files = direct_run(naro_track, rec, str(tmp_path / "ref" / rec[-6:]), options)
        assert status == 0 and entry["status"] == 0 and outputs_of(out, entry) == files, rec
        curve = [n for n in files if n.endswith("-orders-speed.csv")]
        assert len(curve) == 1, sorted(files)
        t, rpm, _ = np.loadtxt(os.path.join(tmp_path, "ref", rec[-6:], curve[0]), delimiter=",",
                               skiprows=1, unpack=True)
        # run_up: 600 RPM rising to 2400 RPM over 3 s
        err = np.abs(rpm / (600.0 + 600.0 * t) - 1)
        assert np.median(err) < 0.003 and err.max() < 0.02, (np.median(err), err.max())
    # The fleet view reads the records' table, not the speed curve beside it:
    # order 1 of amplitude 1 over the run's speeds.
    curves, _ = batch.fleet_curves(out, (1,))
    assert [c[0] for c in curves] == ["v1.wav", "v2.wav"]
    assert all(np.allclose(np.median(a[:, 0]), 1.0, rtol=0.03) for _, _, a in curves)
    assert all(600 <= r.min() and 1800 < r.max() <= 2400 for _, r, _ in curves)


def wrapper(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_killed_worker_leaves_no_partial_output(client, naro_track, archive, references, tmp_path):
    victim = [a for a in archive if a.endswith("engine-b.wav")][0]
    out = tmp_path / "out"
    mark = tmp_path / "killed"
    # Once, for the victim: naro-track completes into the temporary folder,
    # then the worker that runs it is killed before it can rename anything.
    tool = wrapper(tmp_path / "killer", """
"%s" "$@"; s=$?
case "$*" in *engine-b.wav*)
  if mkdir "%s" 2>/dev/null; then ls -a "%s" > "%s/listing"; kill -9 $PPID; sleep 30; fi ;;
esac
exit $s
""" % (naro_track, mark, out, mark))
    recordings = [a for a in archive if os.path.basename(a)[:-4] in GOOD]
    summary = batch.track_all(recordings, str(out), OPTIONS, scheduler=client, naro_track=tool,
                              figure_orders=(), log=lambda m: None)
    listing = (mark / "listing").read_text().split()
    assert "engine-b" not in listing
    assert any(n.startswith(batch.TMP_PREFIX + "engine-b-") for n in listing)
    assert summary.ok and summary.done == len(recordings)
    assert not leftovers(str(out))
    assert_matches_reference(str(out), batch.load_manifest(str(out)), references, recordings)
    assert victim in batch.load_manifest(str(out))["recordings"]


def test_recording_that_keeps_killing_workers_fails_alone(naro_track, archive, tmp_path, capfd):
    # One worker running two tasks at once: every death of the worker takes
    # the innocent task down with the culprit, so both are given up by the
    # scheduler; run alone, the innocent one must still get done.
    distributed = pytest.importorskip("distributed")
    import dask.config
    tool = wrapper(tmp_path / "killer", """
case "$*" in *engine-c.wav*) kill -9 $PPID; sleep 30 ;; *) sleep 0.5 ;; esac
exec "%s" "$@"
""" % naro_track)
    recordings = [a for a in archive if os.path.basename(a) in ("engine-a.wav", "engine-c.wav")]
    out = str(tmp_path / "out")
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                           dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        capfd.readouterr()
        summary = batch.track_all(recordings, out, OPTIONS, scheduler=client, naro_track=tool,
                                  figure_orders=(), log=lambda m: None)
        # The cluster's complaints about the killed worker go to dask.log.
        assert capfd.readouterr().err == ""
        assert summary.cluster["messages"] > 0 and \
            "Restarting worker" in open(os.path.join(out, batch.CLUSTER_LOG)).read()
    outcome = {os.path.basename(r["recording"]): r for r in summary.rows}
    lost = outcome["engine-c.wav"]
    assert lost["outcome"] == "failed" and "KilledWorker" in lost["message"], lost
    assert outcome["engine-a.wav"]["outcome"] == "done"
    assert not summary.ok and not leftovers(out)


def test_interrupted_batch_leaves_consistent_manifest(client, naro_track, archive, references,
                                                      tmp_path):
    out = str(tmp_path / "out")
    slow = wrapper(tmp_path / "slow", 'sleep 0.4\nexec "%s" "$@"\n' % naro_track)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "naroresample", "batch", *archive,
                             "--out", out, "--workers", "1", "--naro-track", slow,
                             "--no-progress", "--tach-channel", "1", "--max-order", "10",
                             "--order-resolution", "0.5"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    manifest_path = os.path.join(out, batch.MANIFEST)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(manifest_path) and any(
                e["outcome"] == "done" for e in batch.load_manifest(out)["recordings"].values()):
            break
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    manifest = batch.load_manifest(out)
    entries = manifest["recordings"]
    recorded = sorted(r for r in entries if entries[r]["outcome"] != "pending")
    assert proc.returncode == 130, err
    assert 1 <= len(recorded) < len(archive)
    assert_matches_reference(out, manifest, references, recorded)
    # What the batch did not finish is pending and owns its folder name.
    names = [e["name"] for e in entries.values()]
    assert sorted(entries) == archive and len(set(names)) == len(names)
    assert all(entries[r]["outputs"] == [] for r in entries if r not in recorded)
    assert not leftovers(out)

    # The next run tracks exactly what the interrupted one did not finish.
    done = [r for r in recorded if manifest["recordings"][r]["outcome"] == "done"]
    assert done
    summary = batch.track_all(archive, out, OPTIONS, scheduler=client, figure_orders=(),
                              log=lambda m: None)
    assert sorted(r["recording"] for r in summary.rows if r["outcome"] == "skipped") == done
    assert_matches_reference(out, batch.load_manifest(out), references, archive)


@pytest.mark.parametrize("options, message", [
    ({"tach_channel": 1, "edge": True, "max_order": 10}, "exclude each other"),
    ({"pulses": "{stem}.txt", "tach_channel": 1}, "either"),
    ({"tach_channel": 1, "arm": "rpm"}, "--rpm-start"),
    ({"tach_channel": 1, "speed_from": 1, "rpm_range": "400:3000"}, "excludes --tach-channel"),
])
def test_refused_options_stop_before_any_work(naro_track, archive, tmp_path, options, message):
    out = tmp_path / "out"
    with pytest.raises(batch.BatchError, match=message) as err:
        batch.track_all(archive, str(out), options, scheduler="tcp://0.0.0.0:1")
    assert err.value.status == 2 and not out.exists()


@pytest.mark.parametrize("a, b, same", [
    ({"max_order": 10}, {"max_order": "10.0"}, True),
    ({"max-order": 10.0}, {"max_order": 10}, True),
    ({"tach_channel": "1", "edge": False}, {"tach_channel": 1}, True),
    ({"level": "auto"}, {"level": "0.5"}, False),
    ({"max_order": 10}, {"max_order": 10.000000001}, False),
    ({"track": [0, 2]}, {"track": "0,2"}, True),
    ({"rpm_range": "400:3000"}, {"rpm_range": (400, 3000.0)}, True),
    ({"rpm_range": "400:3000"}, {"rpm_range": "400:3001"}, False),
])
def test_equal_options_compare_equal(a, b, same):
    assert (batch.canonical_options(a) == batch.canonical_options(b)) is same


@pytest.mark.parametrize("options", [{"max_order": "ten"}, {"orders": 3}, {"slope": "up"},
                                     {"block_size": 1.5}, {"rate": float("nan")},
                                     {"rpm_range": "fast"}, {"rpm_range": (400, float("inf"))}])
def test_bad_option_values_are_refused(options):
    with pytest.raises(batch.BatchError):
        batch.canonical_options(options)


def test_recordings_from_paths_globs_and_lists(tmp_path):
    for n in ("a.wav", "b.wav", "sub/c.wav", "sub/d.flac"):
        (tmp_path / n).parent.mkdir(exist_ok=True)
        (tmp_path / n).write_bytes(b"x")
    lst = tmp_path / "sub" / "list.txt"
    lst.write_text("# archive\nc.wav\n*.flac  # a pattern\n../a.wav\n")
    paths, unmatched = batch.expand_recordings(
        [str(tmp_path / "*.wav"), str(tmp_path / "missing*.wav"), str(tmp_path / "none.wav")],
        [str(lst)])
    names = [os.path.relpath(p, tmp_path) for p in paths]
    assert names == ["a.wav", "b.wav", "none.wav", "sub/c.wav", "sub/d.flac"]
    assert unmatched == [str(tmp_path / "missing*.wav")]
    assert batch.pulse_file_for("{stem}.pulses", "/d/run1.wav") == "/d/run1.pulses"
    assert batch.pulse_file_for("../tach/{name}.txt", "/d/x/run1.wav") == "/d/tach/run1.wav.txt"
    assert batch.pulse_file_for("/p/{stem}", "/d/run1.wav") == "/p/run1"


def test_batch_files_have_the_permissions_of_the_outputs(first):
    _, out = first
    entry = next(e for e in batch.load_manifest(out)["recordings"].values()
                 if e["outcome"] == "done")
    mode = stat.S_IMODE(os.stat(os.path.join(out, entry["outputs"][0])).st_mode)
    assert mode & 0o044     # readable by others, as the umask leaves files
    for name in (batch.MANIFEST, batch.SUMMARY, batch.FIGURE):
        assert stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode) == mode, name


def test_fleet_overview_marks_no_outlier_in_a_fleet_alike(first, tmp_path):
    # Five recordings of the same data (every score 0): none stands out.
    _, first_out = first
    manifest = batch.load_manifest(first_out)
    rec, entry = next((r, e) for r, e in sorted(manifest["recordings"].items())
                      if r.endswith("engine-a.wav"))
    entries = {}
    for k in range(5):
        name = "copy-%d" % k
        shutil.copytree(os.path.join(first_out, entry["name"]), tmp_path / name)
        entries["/fleet/%s.wav" % name] = dict(
            entry, name=name, outputs=[name + "/" + os.path.basename(p) for p in entry["outputs"]])
    # and one done entry whose outputs do not make a run: left out, no traceback
    (tmp_path / "odd").mkdir()
    (tmp_path / "odd" / "odd.npy").write_bytes(b"not an array")
    entries["/fleet/odd.wav"] = dict(entry, name="odd", outputs=["odd/odd.npy"])
    (tmp_path / batch.MANIFEST).write_text(json.dumps({"version": batch.FORMAT_VERSION,
                                                       "recordings": entries}))
    curves, outlier = batch.fleet_curves(str(tmp_path), (1, 2))
    assert len(curves) == 5 and outlier is None


def test_batch_without_dask_says_what_to_install(naro_track, archive, tmp_path):
    out = tmp_path / "out"
    code = ("import sys; sys.modules['distributed'] = None; "
            "from naroresample.__main__ import main; sys.exit(main(sys.argv[1:]))")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    r = subprocess.run([sys.executable, "-c", code, "batch", archive[0], "--out", str(out),
                        "--tach-channel", "1", "--naro-track", naro_track],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert "python3-dask python3-distributed" in r.stderr and "Traceback" not in r.stderr
    assert not out.exists()     # no stray manifest


@pytest.fixture(scope="module")
def small_batch(client, archive, tmp_path_factory):
    """A finished batch of two recordings, to corrupt copies of."""
    out = str(tmp_path_factory.mktemp("small"))
    recordings = [a for a in archive if os.path.basename(a) in ("engine-a.wav", "engine-b.wav")]
    summary = batch.track_all(recordings, out, OPTIONS, scheduler=client, figure_orders=(),
                              log=lambda m: None)
    assert summary.ok
    return out, recordings


def _set(field, value, which=0):
    def edit(m, recs):
        m["recordings"][recs[which]][field] = value
    return edit


def _steal_name(m, recs):
    m["recordings"][recs[1]]["name"] = m["recordings"][recs[0]]["name"]


def _escape_outputs(m, recs):
    e = m["recordings"][recs[0]]
    e["outputs"] = [e["name"] + "/../" + m["recordings"][recs[1]]["name"] + "/x.npy"]


def _relative_key(m, recs):
    m["recordings"]["engine-a.wav"] = m["recordings"].pop(recs[0])


# Edits of a finished batch's manifest: what the next run must say (refused,
# status 1, with these words) or do (None: the entry is repaired by tracking
# its recording again).
CORRUPTIONS = [
    ("unknown version", lambda m, r: m.update(version=99), "format version 99"),
    ("no version", lambda m, r: m.pop("version"), "format version null"),
    ("version true", lambda m, r: m.update(version=True), "format version true"),
    ("recordings a list", lambda m, r: m.update(recordings=[]), "\"recordings\""),
    ("entry a string", lambda m, r: m["recordings"].update({r[0]: "done"}), "is not an object"),
    ("same name twice", _steal_name, "own the same output folder"),
    ("name leaves the folder", _set("name", "../elsewhere"), "not a folder of its own"),
    ("name of the manifest", _set("name", batch.MANIFEST), "not a folder of its own"),
    ("name a number", _set("name", 7), "has no output folder name"),
    ("output leaves its folder", _escape_outputs, "outside its folder"),
    ("absolute output", _set("outputs", ["/etc/passwd"]), "outside its folder"),
    ("relative recording", _relative_key, "not an absolute recording path"),
    ("records a word", _set("records", "many"), None),
    ("outputs not a list", _set("outputs", "engine-a/engine-a-orders.npy"), None),
    ("unknown outcome", _set("outcome", "finished"), None),
    ("hash a number", _set("sha256", 42), None),
    ("stat a word", _set("stat", "x"), None),
    ("options a list", _set("options", []), None),
    ("hash time a word", _set("hashed_ns", "soon"), None),
]
RAW_CORRUPTIONS = [
    ("truncated", lambda text: text[:len(text) // 2]),
    ("deeply nested", lambda text: "[" * 100000 + "]" * 100000),
    ("not UTF-8", lambda text: text.replace("engine", "\udcff").encode("utf-8", "surrogateescape")),
    ("a list", lambda text: "[%s]" % text),
]


@pytest.mark.parametrize("edit, expected", [c[1:] for c in CORRUPTIONS] +
                         [(c[1], "not a batch manifest") for c in RAW_CORRUPTIONS],
                         ids=[c[0] for c in CORRUPTIONS] + [c[0] for c in RAW_CORRUPTIONS])
def test_edited_manifest_is_refused_or_repaired(small_batch, client, references, tmp_path,
                                                edit, expected):
    base, recordings = small_batch
    out = str(tmp_path / "out")
    shutil.copytree(base, out)
    path = os.path.join(out, batch.MANIFEST)
    with open(path) as f:
        text = f.read()
    if any(edit is c[1] for c in RAW_CORRUPTIONS):
        changed = edit(text)
    else:
        manifest = json.loads(text)
        edit(manifest, recordings)
        changed = json.dumps(manifest)
    with open(path, "wb") as f:
        f.write(changed if isinstance(changed, bytes) else changed.encode())
    before = open(path, "rb").read()
    outputs = {n: sorted(os.listdir(os.path.join(out, n))) for n in os.listdir(out)
               if os.path.isdir(os.path.join(out, n))}
    logs = []
    if expected is not None:
        with pytest.raises(batch.BatchError, match=re.escape(expected)) as err:
            batch.track_all(recordings, out, OPTIONS, scheduler=client, figure_orders=(),
                            log=logs.append)
        assert err.value.status == 1 and batch.MANIFEST in str(err.value)
        # Nothing was touched: the manifest as edited, every output in place.
        assert open(path, "rb").read() == before
        assert outputs == {n: sorted(os.listdir(os.path.join(out, n))) for n in outputs}
        return
    summary = batch.track_all(recordings, out, OPTIONS, scheduler=client, figure_orders=(),
                              log=logs.append)
    outcome = {r["recording"]: r["outcome"] for r in summary.rows}
    assert outcome == {recordings[0]: "done", recordings[1]: "skipped"}, logs
    assert any("tracked again" in m and recordings[0] in m for m in logs), logs
    assert summary.ok
    assert_matches_reference(out, batch.load_manifest(out), references, recordings)


def test_edited_manifest_on_the_command_line_is_one_line(small_batch, naro_track, tmp_path):
    base, recordings = small_batch
    out = tmp_path / "out"
    shutil.copytree(base, out)
    (out / batch.MANIFEST).write_text("[" * 100000)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    r = subprocess.run([sys.executable, "-m", "naroresample", "batch", *recordings, "--out",
                        str(out), "--tach-channel", "1", "--naro-track", naro_track,
                        "--no-progress"], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "not a batch manifest" in r.stderr


def test_local_and_remote_batches_end_quietly(naro_track, archive, tmp_path):
    # The command on a local cluster and on a remote one (a scheduler and a
    # worker of their own): the summary on stdout, nothing on stderr.
    pytest.importorskip("distributed")
    recordings = [a for a in archive if os.path.basename(a)[:-4] in GOOD]
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    base = [sys.executable, "-m", "naroresample", "batch", *recordings, "--no-progress",
            "--naro-track", naro_track, "--tach-channel", "1", "--max-order", "10",
            "--order-resolution", "0.5"]
    address = tmp_path / "scheduler.json"
    cli = [sys.executable, "-m"]
    servers = [subprocess.Popen(cli + ["distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                       "--port", "0", "--no-dashboard", "--scheduler-file",
                                       str(address)], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not address.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        servers.append(subprocess.Popen(cli + ["distributed.cli.dask_worker", "--scheduler-file",
                                               str(address), "--nworkers", "2", "--nthreads", "1",
                                               "--no-dashboard"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        scheduler = json.loads(address.read_text())["address"]
        for where in (["--workers", "2"], ["--scheduler", scheduler]):
            out = tmp_path / ("out-%s" % where[0].strip("-"))
            r = subprocess.run(base + ["--out", str(out)] + where, env=env, capture_output=True,
                               text=True, timeout=300)
            assert r.returncode == 0 and r.stderr == "", (where, r.stderr)
            assert "4 recordings: 4 done" in r.stdout
            assert not (out / batch.CLUSTER_LOG).exists() or "Dask's messages" in r.stdout
    finally:
        for p in reversed(servers):
            p.terminate()
            p.wait(timeout=60)
