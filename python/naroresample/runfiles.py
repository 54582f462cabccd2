"""Reading one run that naro-track wrote: BASE.npy (records x channels x
points, float64), BASE.csv (a row per record: record, trigger time, RPM) and
BASE.json (the settings), or BASE.csv alone with the records in its rows
(columns c<channel>_p<point>).

A live run's files (naro-track --live -, --follow, --live-demo) are read at
any moment: while its .json says "complete": false, the records are those the
.npy header counts and as many .csv rows (a one-CSV run: its whole rows).

The files of a run are found by their common base name, never by what else
lies in the folder. Every size is checked against the settings and against
the files themselves before anything large is read; a .npy file is
memory-mapped, so a large run costs memory only for the channel being mapped.
"""

import csv
import json
import os
import re
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

# Most doubles built in memory from one run (records of one channel for a map,
# or the records of a one-CSV run): 2^27, 1 GiB.
MAX_CELLS = 2 ** 27
MAX_JSON_BYTES = 1 << 20


class InputError(Exception):
    """A run that cannot be read as it is: the message says which file and why."""


def _norm(name):
    return re.sub(r"[^a-z0-9]", "", name.strip().lower())


@dataclass
class RunFiles:
    base: str
    records: Optional[str]      # the .npy, or None for the one-CSV layout
    table: str                  # the .csv
    settings: Optional[str]     # the .json, or None

    @property
    def used(self):
        return [p for p in (self.records, self.table, self.settings) if p]


def _one_csv_header(path):
    """True when the CSV's header names record cells (the one-CSV layout)."""
    try:
        with open(path, newline="") as f:
            head = f.readline(1 << 16)
    except OSError:
        return False
    return re.search(r"(^|,)\s*c\d+_p\d+\s*(,|$)", head) is not None


def find_run(path):
    """The files of the run named by path: a .npy, .csv or .json of the run
    (the others are found by the base name) or a folder holding exactly one
    run. Refuses a folder with none or several runs, naming them."""
    if os.path.isdir(path):
        names = sorted(os.listdir(path))
        bases = []
        for name in names:
            stem, ext = os.path.splitext(name)
            full = os.path.join(path, stem)
            if ext == ".npy" and os.path.isfile(full + ".npy"):
                bases.append(full)
            elif ext == ".csv" and not os.path.exists(full + ".npy") and \
                    _one_csv_header(full + ".csv"):
                bases.append(full)
        if not bases:
            raise InputError("no run in %s: no .npy records file and no CSV with record "
                             "columns (c0_p0, ...)" % path)
        if len(bases) > 1:
            raise InputError("%s holds %d runs (%s): give the file of the one to draw"
                             % (path, len(bases),
                                ", ".join(os.path.basename(b) for b in bases)))
        base = bases[0]
    elif os.path.isfile(path):
        base, ext = os.path.splitext(path)
        if ext not in (".npy", ".csv", ".json"):
            raise InputError("%s is not a run's .npy, .csv or .json file" % path)
    else:
        raise InputError("%s does not exist" % path)
    records = base + ".npy" if os.path.isfile(base + ".npy") else None
    if not os.path.isfile(base + ".csv"):
        raise InputError("%s has no %s beside it (record, trigger time and RPM of each record)"
                         % (records or path, os.path.basename(base + ".csv")))
    settings = base + ".json" if os.path.isfile(base + ".json") else None
    return RunFiles(base, records, base + ".csv", settings)


def read_settings(path):
    """The run's JSON object ({} without a file)."""
    if path is None:
        return {}
    if os.path.getsize(path) > MAX_JSON_BYTES:
        raise InputError("%s is larger than a run's settings can be (%d bytes)"
                         % (path, os.path.getsize(path)))
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as exc:
        raise InputError("cannot read %s: %s" % (path, exc)) from None
    except RecursionError:
        raise InputError("cannot read %s: nested deeper than a run's settings can be"
                         % path) from None
    if not isinstance(data, dict):
        raise InputError("%s is not a JSON object of settings" % path)
    # Settings nested in objects count too; an outer key wins over an inner one.
    merged, todo = {}, [data]
    while todo:
        obj = todo.pop(0)
        for key, value in obj.items():
            if isinstance(value, dict):
                todo.append(value)
            merged.setdefault(key, value)
    return merged


def _setting(settings, key, kind, path):
    """A setting of the given kind, None when absent; refuses a wrong type."""
    if key not in settings:
        return None
    value = settings[key]
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool) and value >= 0
    elif kind is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool) and \
            np.isfinite(value) and value >= 0
    else:
        ok = isinstance(value, list) and all(isinstance(v, int) and not isinstance(v, bool)
                                             for v in value)
    if not ok:
        raise InputError("%s: %r is not a valid %s" % (path, value, key))
    return value


def _npy_header(path):
    """Shape and dtype of a .npy file from its header, with the byte count the
    file must have."""
    try:
        with open(path, "rb") as f:
            version = np.lib.format.read_magic(f)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
            elif version in ((2, 0), (3, 0)):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
            else:
                raise ValueError("unknown .npy version %r" % (version,))
            offset = f.tell()
    except (OSError, ValueError) as exc:
        raise InputError("cannot read %s: %s" % (path, exc)) from exc
    if dtype.kind != "f" or dtype.hasobject:
        raise InputError("%s holds %s values, not floating point" % (path, dtype))
    if fortran:
        raise InputError("%s is stored in Fortran order; records are written in C order"
                         % path)
    count = int(np.prod(shape, dtype=object))
    return tuple(int(n) for n in shape), dtype, offset, offset + count * dtype.itemsize


def _read_rows(path, expect_rows, columns_of, running=False):
    """Rows of a CSV with a header, streamed; columns_of(header) returns which
    columns to keep. Refuses more rows than expect_rows (when known). For a
    run still being written (running), the rows after expect_rows and a last
    line without its newline are a batch being written: left aside."""
    try:
        f = open(path, newline="")
    except OSError as exc:
        raise InputError("cannot read %s: %s" % (path, exc)) from exc
    with f:
        lines = (ln for ln in f if ln.strip() and not ln.lstrip().startswith("#")
                 and not (running and not ln.endswith("\n")))
        first = next(lines, None)
        if first is None:
            raise InputError("%s is empty" % path)
        delimiter = next((d for d in ",;\t" if d in first), ",")
        header = [h.strip() for h in next(csv.reader([first], delimiter=delimiter))]
        if all(re.fullmatch(r"[-+0-9.eE]+", h or "x") for h in header):
            raise InputError("%s has no header line" % path)
        keep = columns_of(header)
        rows = []
        for values in csv.reader(lines, delimiter=delimiter):
            if running and expect_rows is not None and len(rows) >= expect_rows:
                break
            if expect_rows is not None and len(rows) >= expect_rows:
                raise InputError("%s has more rows than the run's %d records"
                                 % (path, expect_rows))
            if len(values) != len(header):
                raise InputError("%s: row %d has %d fields, the header %d"
                                 % (path, len(rows) + 1, len(values), len(header)))
            row = np.empty(len(keep))
            for i, c in enumerate(keep):
                try:
                    row[i] = float(values[c])
                except ValueError:
                    row[i] = np.nan
            rows.append(row)
            if len(rows) * max(len(keep), 1) > MAX_CELLS:
                raise InputError("%s holds more values than can be read from text (%d)"
                                 % (path, MAX_CELLS))
        return header, np.array(rows).reshape(len(rows), len(keep))


def _meta_columns(header, path):
    names = [_norm(h) for h in header]

    def find(*keys, exclude=()):
        for key in keys:
            for i, n in enumerate(names):
                if key in n and not any(x in n for x in exclude):
                    return i
        return None
    rpm = find("rpm", "speed")
    if rpm is None:
        raise InputError("%s has no RPM column" % path)
    # naro-track names each record's highest valid order; it comes last.
    valid = [i for i, n in enumerate(names) if n == "maxvalidorder"]
    sec = find("second", exclude=("frac",))
    frac = find("fraction", "frac")
    if sec is not None and frac is not None:
        return [rpm, sec, frac] + valid, ("split", bool(valid))
    t = find("triggertime", "time", "trigger", exclude=("frac",))
    return ([rpm, t] + valid, ("one", bool(valid))) if t is not None else \
        ([rpm] + valid, ("none", bool(valid)))


def _times(values, how):
    if how[0] == "split":
        return values[:, 1] + values[:, 2]
    if how[0] == "one":
        return values[:, 1]
    return None


def _max_valid_order(values, how, settings, n, where):
    """Each record's highest valid order: the table's max_valid_order column,
    else the settings' max_valid_order list, else None."""
    if how[1]:
        return values[:, -1].copy()
    listed = settings.get("max_valid_order")
    if listed is None:
        return None
    ok = isinstance(listed, list) and len(listed) == n and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0 for v in listed)
    if not ok:
        raise InputError("%s: max_valid_order is not one order above 0 for each of the %d "
                         "records" % (where, n))
    return np.array(listed, dtype=np.float64)


@dataclass
class Run:
    """One run: records (records x channels x points, memory-mapped from a
    .npy), the trigger time and RPM of each record, the settings and the
    files read."""
    records: np.ndarray
    times: Optional[np.ndarray]
    rpm: np.ndarray
    settings: dict
    files: List[str]
    channels: List[int] = field(default_factory=list)
    max_valid_order: Optional[np.ndarray] = None  # per record, when the run names it

    @property
    def order_resolution(self):
        return self.settings.get("order_resolution")

    @property
    def max_order(self):
        return self.settings.get("max_order")


def load_run(path):
    """Read the run named by path (see find_run), checking every size against
    the settings before reading: records, channels and points of the .npy
    against the JSON and against the file's length, the CSV's rows against the
    records. Returns a Run."""
    files = find_run(path)
    settings = read_settings(files.settings)
    # A live run still being written (or stopped before its end): the .npy
    # header counts the records flushed; the bytes and rows after them are a
    # batch being written.
    running = settings.get("live") is True and settings.get("complete") is False
    where = files.settings or ""
    n_expected = _setting(settings, "records", int, where)
    length = _setting(settings, "record_length", int, where)
    channels = _setting(settings, "channels", list, where)
    for key in ("order_resolution", "max_order", "sample_rate"):
        _setting(settings, key, float, where)
    if files.records is not None:
        shape, dtype, offset, size = _npy_header(files.records)
        if len(shape) == 2:
            shape = (shape[0], 1, shape[1])
        if len(shape) != 3:
            raise InputError("%s holds shape %s, expected records x channels x points"
                             % (files.records, shape))
        for what, want, got in (("records", n_expected, shape[0]),
                                ("channels", None if channels is None else len(channels),
                                 shape[1]),
                                ("points per record", length, shape[2])):
            if want is not None and want != got:
                raise InputError("%s holds %d %s but %s says %d"
                                 % (files.records, got, what, files.settings, want))
        actual = os.path.getsize(files.records)
        if actual < size or (actual != size and not running):
            raise InputError("%s is %d bytes, but its header (%s of %s) needs %d"
                             % (files.records, actual, shape, dtype, size))
        if shape[0] * shape[2] > MAX_CELLS:
            raise InputError("%s: %d records of %d points are more than one channel's map "
                             "can take (%d values)" % (files.records, shape[0], shape[2],
                                                       MAX_CELLS))
        try:
            records = np.load(files.records, mmap_mode="r", allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise InputError("cannot read %s: %s" % (files.records, exc)) from exc
        records = records.reshape(shape)
        header, values = _read_rows(files.table, shape[0],
                                    lambda h: _meta_columns(h, files.table)[0], running)
        _, how = _meta_columns(header, files.table)
        if values.shape[0] != shape[0]:
            raise InputError("%s has %d rows for the %d records of %s"
                             % (files.table, values.shape[0], shape[0], files.records))
    else:
        records, values, how = _records_from_table(files.table, n_expected, length, channels,
                                                   running)
    if channels is None:
        channels = list(range(records.shape[1]))
    return Run(records=records, times=_times(values, how), rpm=values[:, 0],
               settings=settings, files=files.used, channels=channels,
               max_valid_order=_max_valid_order(values, how, settings, records.shape[0],
                                                files.settings or files.table))


def _records_from_table(path, n_expected, length, channels, running=False):
    """Records of the one-CSV layout; the header must name every channel and
    point exactly once, matching the settings when there are any."""
    layout = {}

    def columns(header):
        cells = {}
        for i, h in enumerate(header):
            m = re.fullmatch(r"c(\d+)_p(\d+)", h.strip())
            if m:
                key = (int(m.group(1)), int(m.group(2)))
                if key in cells:
                    raise InputError("%s names %s twice" % (path, h.strip()))
                cells[key] = i
        if not cells:
            raise InputError("%s has no record columns (c0_p0, ...)" % path)
        chans = sorted({c for c, _ in cells})
        points = max(p for _, p in cells) + 1
        if len(chans) * points != len(cells):
            raise InputError("%s: its record columns name %d channels and %d points but "
                             "hold %d cells, not every point of every channel"
                             % (path, len(chans), points, len(cells)))
        if length is not None and points != length:
            raise InputError("%s has %d points per record but its settings say %d"
                             % (path, points, length))
        if channels is not None and chans != sorted(channels):
            raise InputError("%s has channels %s but its settings say %s"
                             % (path, chans, channels))
        if n_expected is not None and n_expected * len(cells) > MAX_CELLS:
            raise InputError("%s: %d records of %d values are more than can be read "
                             "from text (%d values)" % (path, n_expected, len(cells),
                                                        MAX_CELLS))
        meta, how = _meta_columns(header, path)
        layout.update(chans=chans, points=points, how=how, n_meta=len(meta))
        order = [cells[(c, p)] for c in chans for p in range(points)]
        return meta + order

    limit = n_expected
    header, values = _read_rows(path, limit, columns, running)
    n_meta, chans, points = layout["n_meta"], layout["chans"], layout["points"]
    if values.size > MAX_CELLS:
        raise InputError("%s holds more values than can be read from text (%d)"
                         % (path, MAX_CELLS))
    records = values[:, n_meta:].reshape(values.shape[0], len(chans), points)
    return records, values[:, :n_meta], layout["how"]
