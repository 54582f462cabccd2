"""Command line: order maps of tracked records.

    python3 -m naroresample plot DIR -o order_map.png
        the order map of the records naro-track wrote into DIR
        (a .npy of records x channels x points and a CSV of record, trigger
        time, RPM)
    python3 -m naroresample demo -o order_map.png
        a synthetic run-up tracked through the library, and its order map
"""

import argparse
import csv
import glob
import json
import os
import re
import sys

import numpy as np

from .analysis import WINDOWS, order_map
from .plot import plot_order_map
from .session import NaroError, Session
from .synthetic import run_up


class InputError(Exception):
    pass


def _norm(name):
    return re.sub(r"[^a-z0-9]", "", name.strip().lower())


def _read_table(path):
    """Rows of a CSV with a header, as {normalised column name: [floats]}."""
    with open(path, newline="") as f:
        text = f.read()
    lines = [ln for ln in text.splitlines() if ln.strip() and not ln.lstrip().startswith("#")]
    if not lines:
        raise InputError("%s is empty" % path)
    delimiter = next((d for d in ",;\t" if d in lines[0]), None)
    if delimiter is None:
        rows = [ln.split() for ln in lines]
    else:
        rows = [[v.strip() for v in r] for r in csv.reader(lines, delimiter=delimiter)]
    header = [_norm(h) for h in rows[0]]
    if all(re.fullmatch(r"[-+0-9.eE]+", h or "x") for h in rows[0]):
        raise InputError("%s has no header line" % path)
    cols = {h: [] for h in header}
    for r in rows[1:]:
        for h, v in zip(header, r):
            try:
                cols[h].append(float(v))
            except ValueError:
                cols[h].append(np.nan)
    return {h: np.asarray(v) for h, v in cols.items()}


def _column(cols, *keys, exclude=()):
    """The first column whose normalised name contains one of keys."""
    for key in keys:
        for name, values in cols.items():
            if key in name and not any(x in name for x in exclude):
                return name, values
    return None, None


def _trigger_times(cols):
    """Trigger time per record: one time column, or whole seconds + fraction."""
    _, frac = _column(cols, "fraction", "frac")
    name, sec = _column(cols, "second", "sec", exclude=("frac",))
    if sec is not None and frac is not None:
        return sec + frac
    name, t = _column(cols, "triggertime", "time", "trigger", "seconds", exclude=("frac",))
    return t


def _flatten(data, meta):
    """Numbers of a JSON document by normalised key, nested objects included
    (the outermost occurrence of a key wins)."""
    if isinstance(data, dict):
        for k, v in data.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                meta.setdefault(_norm(k), float(v))
        for v in data.values():
            if isinstance(v, (dict, list)):
                _flatten(v, meta)
    elif isinstance(data, list):
        for v in data:
            _flatten(v, meta)


def _metadata(directory):
    """Settings next to the records, when the writer left any (JSON, or
    key = value / key: value lines)."""
    meta = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        try:
            with open(path) as f:
                data = json.load(f)
            _flatten(data, meta)
            if isinstance(data, dict):
                meta.setdefault("_json", data)
        except (OSError, ValueError):
            pass
    for path in sorted(glob.glob(os.path.join(directory, "*.txt"))):
        try:
            with open(path) as f:
                for line in f:
                    m = re.match(r"\s*#?\s*([A-Za-z_ \-]+?)\s*[:=]\s*([-+0-9.eE]+)\s*$", line)
                    if m:
                        meta.setdefault(_norm(m.group(1)), float(m.group(2)))
        except OSError:
            pass
    return meta


def _find_records(directory):
    files = sorted(glob.glob(os.path.join(directory, "*.npy")))
    if not files:
        raise InputError("no .npy records file in %s" % directory)
    preferred = [f for f in files if "record" in os.path.basename(f).lower()]
    return (preferred or files)[0]


def _find_table(directory, records_path):
    files = sorted(glob.glob(os.path.join(directory, "*.csv")))
    stem = os.path.splitext(records_path)[0]
    for f in files:
        if os.path.splitext(f)[0] == stem:
            return f
    for f in files:
        cols = _read_table(f)
        if _column(cols, "rpm", "speed")[1] is not None:
            return f
    raise InputError("no CSV with an RPM column in %s" % directory)


def _records_from_table(cols):
    """Records of the one-CSV layout: a column per channel and point, named
    c<channel>_p<point>. None when the table has no such columns."""
    cells = {}
    for name, values in cols.items():
        m = re.fullmatch(r"c(\d+)p(\d+)", name)
        if m:
            cells[(int(m.group(1)), int(m.group(2)))] = values
    if not cells:
        return None
    channels = sorted({c for c, _ in cells})
    points = max(p for _, p in cells) + 1
    n = next(iter(cells.values())).size
    records = np.full((n, len(channels), points), np.nan)
    for (c, p), values in cells.items():
        records[:, channels.index(c), p] = values
    return records


def load_track_output(directory):
    """Records, trigger times, RPM and the settings found in a directory
    written by naro-track (a .npy of records with a CSV of record, trigger
    time and RPM, or one CSV with a row per record). Returns (records, times,
    rpm, meta)."""
    if not os.path.isdir(directory):
        raise InputError("%s is not a directory" % directory)
    try:
        rec_path = _find_records(directory)
    except InputError:
        tables = sorted(glob.glob(os.path.join(directory, "*.csv")))
        for path in tables:
            cols = _read_table(path)
            records = _records_from_table(cols)
            if records is not None:
                break
        else:
            raise
    else:
        try:
            records = np.load(rec_path, allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise InputError("cannot read %s: %s" % (rec_path, exc)) from exc
        if records.ndim == 2:
            records = records[:, np.newaxis, :]
        if records.ndim != 3:
            raise InputError("%s holds shape %s, expected records x channels x points"
                             % (rec_path, records.shape))
        cols = _read_table(_find_table(directory, rec_path))
    _, rpm = _column(cols, "rpm", "speed")
    times = _trigger_times(cols)
    _, index = _column(cols, "record", "index", exclude=("time",))
    n = records.shape[0]
    if rpm is None:
        raise InputError("the CSV in %s has no RPM column" % directory)
    if rpm.size != n:
        # Rows per record and channel: keep the first row of each record.
        if index is not None and np.unique(index).size == n:
            _, first = np.unique(index, return_index=True)
            rpm = rpm[first]
            times = times[first] if times is not None else None
        else:
            raise InputError("%d records but %d rows in the CSV" % (n, rpm.size))
    return records, times, rpm, _metadata(directory)


def _title(directory, channel, meta):
    """Names the recording and its channel when the settings file tells them."""
    info = meta.get("_json", {})
    source = info.get("input") if isinstance(info.get("input"), str) else None
    name = os.path.basename(source) if source else \
        os.path.basename(os.path.normpath(directory))
    channels = info.get("channels")
    if isinstance(channels, list) and 0 <= channel < len(channels):
        return "Order map of %s, channel %s" % (name, channels[channel])
    return "Order map of %s, record channel %d" % (name, channel)


def _cmd_plot(args):
    records, times, rpm, meta = load_track_output(args.dir)
    res = args.order_resolution or meta.get("orderresolution")
    if res is None:
        res = 1.0
        print("naroresample: no order resolution given or found in %s; assuming 1.0 "
              "(use --order-resolution)" % args.dir, file=sys.stderr)
    max_order = args.max_order if args.max_order is not None else meta.get("maxorder")
    if args.against == "time" and times is None:
        raise InputError("the CSV has no trigger time column")
    omap = order_map(records, float(res), rpm=rpm, times=times, against=args.against,
                     channel=args.channel, max_order=max_order, window_name=args.window)
    plot_order_map(omap, args.output, db=not args.linear, orders=args.track or (),
                   title=args.title or _title(args.dir, args.channel, meta))
    print("wrote %s (%d records, orders 0 to %g)" % (args.output, records.shape[0],
                                                     omap.orders[-1]))
    return 0


def run_demo(duration=12.0, sample_rate=12800.0, library=None, blocks_per_call=4):
    """Track the synthetic run-up of run_up() through the library: one record of
    4 revolutions (order resolution 0.25, orders up to 10) at every 25 RPM step
    of the rise. Returns (run, result, order_resolution, max_order)."""
    res, max_order = 0.25, 10.0
    run = run_up(duration=duration, sample_rate=sample_rate, block_size=1024)
    with Session(num_channels=1, num_tach_channels=1, sample_rate=sample_rate,
                 oversample_rate=1, block_size=1024, pulses_per_rev=1, arm_source="rpm",
                 trigger_source="arm", trigger_count=1, library=library) as s:
        s.order_setup(order_resolution=res, max_order=max_order)
        s.arm_setup(arm_start=run.rpm_start + 50.0, arm_delta=25.0,
                    arm_stop=run.rpm_stop - 50.0, arm_mode="rising")
        result = s.track(run.data, (1000.0, 0.0), edges=run.edges + 1000.0,
                         blocks_per_call=blocks_per_call)
    return run, result, res, max_order


def _cmd_demo(args):
    run, result, res, max_order = run_demo(duration=args.duration, library=args.library)
    if result.records_done == 0:
        raise InputError("the demo produced no records: %s" % result.errors)
    omap = order_map(result.records, res, rpm=result.rpm, times=result.trigger_times,
                     against=args.against, max_order=max_order, window_name=args.window)
    plot_order_map(omap, args.output, db=not args.linear, orders=sorted(run.orders),
                   title="Synthetic run-up %g to %g RPM: orders %s, resonance at %g Hz"
                   % (run.rpm_start, run.rpm_stop,
                      ", ".join("%g" % k for k in sorted(run.orders)), run.resonance[0]))
    codes = sorted(set(result.error_codes()))
    print("wrote %s (%d records, %.0f to %.0f RPM%s)"
          % (args.output, result.records_done, result.rpm.min(), result.rpm.max(),
             "; library reported %s" % codes if codes else ""))
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m naroresample",
                                description="Order maps of order-tracked records.")
    sub = p.add_subparsers(dest="command", required=True)

    def common(q):
        q.add_argument("-o", "--output", default="order_map.png", help="picture to write")
        q.add_argument("--against", choices=("rpm", "time"), default="rpm",
                       help="y axis of the map (default rpm)")
        q.add_argument("--window", choices=WINDOWS, default="uniform",
                       help="window of the order spectra (default uniform)")
        q.add_argument("--linear", action="store_true", help="linear amplitude, not dB")

    q = sub.add_parser("plot", help="order map of the records naro-track wrote into DIR")
    q.add_argument("dir", metavar="DIR")
    common(q)
    q.add_argument("--channel", type=int, default=0, help="channel of the records (default 0)")
    q.add_argument("--order-resolution", type=float,
                   help="order resolution the records were made with")
    q.add_argument("--max-order", type=float, help="highest order to show")
    q.add_argument("--track", type=float, nargs="*", metavar="ORDER",
                   help="orders to draw as amplitude tracks beside the map")
    q.add_argument("--title")

    q = sub.add_parser("demo", help="track a synthetic run-up and draw its order map")
    common(q)
    q.add_argument("--duration", type=float, default=12.0, help="seconds of run-up")
    q.add_argument("--library", help="path of libnaroresample")

    from . import batch
    batch.register(sub)

    args = p.parse_args(argv)
    if getattr(args, "func", None):
        return args.func(args)
    try:
        return _cmd_plot(args) if args.command == "plot" else _cmd_demo(args)
    except (InputError, NaroError, OSError, ValueError) as exc:
        print("naroresample: %s" % exc, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
