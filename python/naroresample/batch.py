"""Order tracking of whole archives of recordings on a Dask cluster.

    python3 -m naroresample batch 'archive/**/*.wav' --out tracked \\
        --tach-channel 1 --max-order 10 --order-resolution 0.25

Recordings without a pulse channel are tracked from the speed estimated from
their vibration: --speed-from 1 --rpm-range 400:7000 instead of --tach-channel
(naro-track writes the speed curve beside each recording's records).

Every recording is one Dask task that runs the naro-track executable on it,
so each recording's records are those of naro-track bit for bit. A task
writes into a temporary folder inside the output folder and renames that
folder into place only when naro-track has finished: a crash, a killed worker
or an interrupt never leaves a half-written result under a final name.

The output folder holds one folder per recording (named after it, with
naro-track's .npy/.csv/.json inside), "manifest.json" (per recording: content
hash, options, outputs, outcome; rewritten whole after every recording, by
temporary file and rename), "batch-summary.csv" and the fleet overview figure
"fleet-overview.png". A re-run skips the recordings already done with the same
options and the same content, and retries the failed ones.

Without a scheduler address the batch starts a local cluster (one process
per core, one thread each); with one, the workers must see the recordings,
the output folder and the naro-track executable under the same paths, and
import this package.
"""

import argparse
import contextlib
import csv
import datetime
import fcntl
import glob
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings

import numpy as np

from . import _track_options

MANIFEST = "manifest.json"
SUMMARY = "batch-summary.csv"
FIGURE = "fleet-overview.png"
CLUSTER_LOG = "dask.log"
LOCK = ".batch.lock"
TMP_PREFIX = ".tmp-"
OLD_PREFIX = ".old-"
FORMAT_VERSION = 1

# naro-track's tracking options that the batch passes to every recording:
# name, kind. The name is the option without its leading dashes, with '-' as
# '_' in the Python API. They come from naro-track's own option table
# (_track_options.py, generated from `naro-track --options-json`); a file
# option is a pattern here, naming each recording's own file.
_BATCH_ROWS = [row for row in _track_options.OPTIONS if row["batch"]]
TRACK_OPTIONS = tuple((row["name"].replace("-", "_"),
                       "pattern" if row["kind"] == "file" else row["kind"]) for row in _BATCH_ROWS)
_CHOICES = {row["name"].replace("-", "_"): tuple(row["choices"])
            for row in _BATCH_ROWS if row["kind"] == "choice"}
_KINDS = dict(TRACK_OPTIONS)

def _libc_prctl():
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


_PRCTL = _libc_prctl() if sys.platform.startswith("linux") else None
_PR_SET_PDEATHSIG = 1


def _die_with_worker():
    """Runs in the forked child before naro-track starts: a worker that is
    killed or shut down takes its naro-track along, so that no orphan keeps
    writing into a temporary folder that is being cleaned up."""
    _PRCTL(_PR_SET_PDEATHSIG, signal.SIGKILL)


# naro-track's exit statuses: 0 every record good, 1 refused input, 2 bad
# command line; any other status after a completed run still leaves outputs.
FAILED_STATUSES = (1, 2)


class BatchError(Exception):
    """A batch that cannot start (bad options, no executable, busy folder)."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------- options

def canonical_options(options):
    """The tracking options as {name: canonical string}, flags as True, unset
    ones left out; numbers are written so that equal values compare equal
    (10, "10" and 10.0 are one max_order). Raises BatchError on a name or
    value that naro-track cannot take."""
    out = {}
    for name, value in (options or {}).items():
        key = name.replace("-", "_")
        kind = _KINDS.get(key)
        if kind is None:
            raise BatchError("unknown tracking option %r (one of %s)"
                             % (name, ", ".join(k for k, _ in TRACK_OPTIONS)))
        if value is None or value is False:
            continue
        try:
            if kind == "flag":
                out[key] = True
            elif kind == "float" or (kind == "auto" and str(value) != "auto"):
                v = float(value)
                if not np.isfinite(v):
                    raise ValueError
                out[key] = repr(v)
            elif kind == "int":
                if isinstance(value, float) and not value.is_integer():
                    raise ValueError
                out[key] = str(int(value))
            elif kind == "choice":
                if str(value) not in _CHOICES[key]:
                    raise ValueError
                out[key] = str(value)
            elif kind == "range":
                # "400:7000" or (400, 7000): the rough RPM range of --speed-from
                lo, hi = value.split(":") if isinstance(value, str) else value
                lo, hi = float(lo), float(hi)
                if not (np.isfinite(lo) and np.isfinite(hi)):
                    raise ValueError
                out[key] = "%r:%r" % (lo, hi)
            elif kind == "list":
                items = value if isinstance(value, (list, tuple)) else [value]
                out[key] = ",".join(str(v).replace(" ", "") for v in items)
            else:   # "auto", or a pattern
                out[key] = str(value)
        except (TypeError, ValueError):
            raise BatchError("tracking option %s cannot be %r" % (key, value)) from None
    return dict(sorted(out.items()))


def pulse_file_for(pattern, recording):
    """The pulse file of a recording from a pattern: {stem} is the file name
    without its extension, {name} the file name, {dir} its folder; a relative
    result is taken from the recording's folder."""
    folder = os.path.dirname(recording)
    name = os.path.basename(recording)
    stem = os.path.splitext(name)[0]
    path = pattern.replace("{stem}", stem).replace("{name}", name).replace("{dir}", folder)
    return os.path.normpath(os.path.join(folder, path))


def track_arguments(options, pulse_file=None):
    """naro-track's arguments for the canonical options (argument list, the
    pulse file pattern replaced by the recording's pulse file)."""
    args = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if key == "pulses":
            args += [flag, pulse_file if pulse_file is not None else value]
        elif value is True:
            args.append(flag)
        else:
            args += [flag, value]
    return args


def find_naro_track(path=None):
    """The naro-track executable: the given path, NARO_TRACK, the newest one
    built in a build*/ folder of this source tree, or the one on PATH."""
    candidates = []
    if path:
        candidates.append(path)
    elif os.environ.get("NARO_TRACK"):
        candidates.append(os.environ["NARO_TRACK"])
    else:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        built = glob.glob(os.path.join(root, "build*", "bin", "naro-track")) + \
            glob.glob(os.path.join(root, "build*", "*", "bin", "naro-track"))
        built = [p for p in built if os.access(p, os.X_OK)]
        candidates += sorted(built, key=os.path.getmtime, reverse=True)
        on_path = shutil.which("naro-track")
        if on_path:
            candidates.append(on_path)
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    raise BatchError("naro-track not found%s: build it (target naro-track), put it on PATH, "
                     "or name it with --naro-track or NARO_TRACK"
                     % (" at %s" % candidates[0] if candidates else ""), status=1)


def _tool_version(exe):
    r = subprocess.run([exe, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, check=False)
    if r.returncode != 0:
        raise BatchError("%s --version failed: %s" % (exe, r.stderr.strip()), status=1)
    return r.stdout.strip()


def check_options(exe, options):
    """Lets naro-track judge the options once, on an empty recording, before
    any work: a command line it refuses (status 2) would fail every
    recording alike."""
    with tempfile.TemporaryDirectory(prefix="naro-batch-check-") as tmp:
        args = [exe] + track_arguments(options, os.devnull) + \
            ["-o", os.path.join(tmp, "check"), "--quiet", "--no-progress", os.devnull]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           check=False)
    if r.returncode == 2:
        raise BatchError("naro-track refuses the tracking options: " + r.stderr.strip())


# ---------------------------------------------------------------- recordings

def expand_recordings(items, list_files=()):
    """Recording paths from paths, glob patterns ('**' for subfolders) and
    list files (one path or pattern a line, '#' starts a comment, relative to
    the list file's folder). Returns (absolute paths in order, duplicates
    dropped; patterns that matched nothing)."""
    entries = [(item, os.getcwd()) for item in items]
    for lf in list_files:
        with open(lf) as f:
            base = os.path.dirname(os.path.abspath(lf))
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    entries.append((line, base))
    out, seen, unmatched = [], set(), []
    for item, base in entries:
        path = os.path.join(base, os.path.expanduser(item))
        if glob.has_magic(item):
            matches = sorted(p for p in glob.glob(path, recursive=True) if os.path.isfile(p))
            if not matches:
                unmatched.append(item)
        else:
            matches = [path]
        for m in matches:
            m = os.path.abspath(m)
            real = os.path.realpath(m)
            if real not in seen:
                seen.add(real)
                out.append(m)
    return out, unmatched


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _stat_key(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [st.st_size, st.st_mtime_ns]


# ---------------------------------------------------------------- one task

def _read_index(csv_path):
    """Record count and RPM range from naro-track's CSV (record, trigger
    time, RPM first in either format)."""
    n, lo, hi = 0, None, None
    with open(csv_path, newline="") as f:
        reader = csv.reader(f)
        next(reader, None)
        for row in reader:
            if len(row) < 3:
                continue
            rpm = float(row[2])
            n += 1
            lo = rpm if lo is None or rpm < lo else lo
            hi = rpm if hi is None or rpm > hi else hi
    return n, lo, hi


def track_one(job):
    """Tracks one recording with naro-track (runs on a worker). The outputs
    go to a fresh temporary folder inside the output folder, which replaces
    the recording's folder by rename only after naro-track has finished with
    a status that leaves outputs. Returns the recording's manifest entry."""
    started = time.monotonic()
    rec = job["recording"]
    entry = {"outcome": "failed", "status": None, "message": "", "outputs": [],
             "records": 0, "rpm_min": None, "rpm_max": None}
    pulses = job.get("pulse_file")
    for path, prefix, what in ((rec, "", ""), (pulses, "pulses_", "pulse file ")):
        if not path:
            continue
        try:
            _hash_into(entry, path, prefix)
        except OSError as exc:
            entry["message"] = "cannot read %s%s: %s" % (what, path, exc.strerror or exc)
            entry["seconds"] = time.monotonic() - started
            return entry

    out_dir, name = job["out"], job["name"]
    tmp = os.path.join(out_dir, "%s%s-%s" % (TMP_PREFIX, name, uuid.uuid4().hex[:12]))
    os.mkdir(tmp)
    try:
        args = [job["naro_track"]] + track_arguments(job["options"], pulses) + \
            ["-o", os.path.join(tmp, job["base"]), "--quiet", "--no-progress", rec]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=False,
                           preexec_fn=_die_with_worker if _PRCTL is not None else None)
        message = r.stderr.decode("utf-8", "replace").strip()
        entry["status"] = r.returncode
        if r.returncode < 0:
            entry["message"] = "naro-track was killed by signal %d" % -r.returncode
            return entry
        entry["message"] = message
        if r.returncode in FAILED_STATUSES or r.returncode == 130:
            return entry
        files = sorted(os.listdir(tmp))
        if not files:
            entry["message"] = message or "naro-track wrote nothing (status %d)" % r.returncode
            return entry
        index = [f for f in files if f == job["base"] + ".csv"]
        if index:
            entry["records"], entry["rpm_min"], entry["rpm_max"] = \
                _read_index(os.path.join(tmp, index[0]))
        final = os.path.join(out_dir, name)
        if os.path.lexists(final):
            old = os.path.join(out_dir, "%s%s-%s" % (OLD_PREFIX, name, uuid.uuid4().hex[:12]))
            os.rename(final, old)
            os.rename(tmp, final)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(tmp, final)
        entry["outputs"] = [os.path.join(name, f) for f in files]
        entry["outcome"] = "done"
        return entry
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp, ignore_errors=True)
        entry["seconds"] = time.monotonic() - started


# ---------------------------------------------------------------- the batch

def _umask():
    """The process's file creation mask, read without changing it."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _write_atomic(path, text):
    """Replaces path with text whole (temporary file, then rename), with the
    permissions of any other file created here (0666 less the umask; the
    temporary file alone would leave it 0600)."""
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=TMP_PREFIX + os.path.basename(path) + "-", dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~_umask())
        with os.fdopen(fd, "w", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def load_manifest(out_dir, log=None):
    """The manifest of an output folder, checked (check_manifest); an empty
    one where there is none. Raises BatchError (status 1) for a manifest
    that cannot be trusted; log(message) hears of entries repaired."""
    path = os.path.join(out_dir, MANIFEST)
    if not os.path.exists(path):
        return {"version": FORMAT_VERSION, "recordings": {}}
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except (ValueError, RecursionError) as exc:
        raise BatchError("%s is not a batch manifest: %s" % (path, exc), status=1) from None
    return check_manifest(data, path, log)


OUTCOMES = ("done", "failed", "pending")
# Fields of an entry and what each may hold; a field outside these kinds
# makes the entry tracked again.
_NUMBER = (int, float)
_ENTRY_FIELDS = {
    "outcome": lambda v: v in OUTCOMES,
    "options": lambda v: isinstance(v, dict) and all(
        isinstance(k, str) and (v[k] is True or isinstance(v[k], str)) for k in v),
    "tool": lambda v: isinstance(v, str),
    "pulse_file": lambda v: v is None or isinstance(v, str),
    "status": lambda v: v is None or (isinstance(v, int) and not isinstance(v, bool)),
    "message": lambda v: isinstance(v, str),
    "records": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
    "rpm_min": lambda v: v is None or (isinstance(v, _NUMBER) and not isinstance(v, bool)),
    "rpm_max": lambda v: v is None or (isinstance(v, _NUMBER) and not isinstance(v, bool)),
    "seconds": lambda v: isinstance(v, _NUMBER) and not isinstance(v, bool),
    "finished": lambda v: isinstance(v, str),
    "sha256": lambda v: isinstance(v, str) and re.fullmatch(r"[0-9a-f]{64}", v) is not None,
    "pulses_sha256": lambda v: isinstance(v, str) and re.fullmatch(r"[0-9a-f]{64}", v) is not None,
    "stat": lambda v: v is None or (isinstance(v, list) and len(v) == 2 and all(
        isinstance(x, int) and not isinstance(x, bool) for x in v)),
    "pulses_stat": lambda v: v is None or (isinstance(v, list) and len(v) == 2 and all(
        isinstance(x, int) and not isinstance(x, bool) for x in v)),
    "hashed_ns": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "pulses_hashed_ns": lambda v: isinstance(v, int) and not isinstance(v, bool),
}


def _name_problem(name):
    """Why a folder name cannot be a recording's output folder, or None."""
    if not isinstance(name, str) or not name:
        return "has no output folder name"
    if name in (".", "..") or "/" in name or "\0" in name or \
            name.startswith((TMP_PREFIX, OLD_PREFIX)) or \
            name in (MANIFEST, SUMMARY, FIGURE, LOCK, CLUSTER_LOG):
        return "names %r as its output folder, which is not a folder of its own in the " \
               "output folder" % (name,)
    return None


def check_manifest(data, path=MANIFEST, log=None):
    """Checks a manifest as read from its JSON. Refused (BatchError, status
    1, naming the entry): another format version, a wrong structure, an
    entry that is not an object or names no recording path, an output
    folder name that is not a plain folder inside the output folder, two
    entries owning one folder, outputs outside their entry's folder. An
    entry with a field of the wrong kind is repaired: it keeps its folder
    and is tracked again (log says so). Returns the manifest."""
    def refuse(message):
        raise BatchError("%s: %s; move it aside to start the batch afresh" % (path, message),
                         status=1)

    if not isinstance(data, dict):
        refuse("not a batch manifest (a JSON object with version and recordings)")
    version = data.get("version")
    if version != FORMAT_VERSION or isinstance(version, bool):
        refuse("format version %s is not the one this batch writes (%d)"
               % (json.dumps(version), FORMAT_VERSION))
    entries = data.get("recordings")
    if not isinstance(entries, dict):
        refuse("\"recordings\" is not an object of entries by recording path")
    owners = {}
    for rec, entry in entries.items():
        if not os.path.isabs(rec):
            refuse("entry %r is not an absolute recording path" % rec)
        if not isinstance(entry, dict):
            refuse("the entry of %s is not an object" % rec)
        problem = _name_problem(entry.get("name"))
        if problem:
            refuse("the entry of %s %s" % (rec, problem))
        name = entry["name"]
        if name in owners:
            refuse("the entries of %s and %s own the same output folder %r"
                   % (owners[name], rec, name))
        owners[name] = rec
        outputs = entry.get("outputs", [])
        if isinstance(outputs, list):
            for p in outputs:
                if not isinstance(p, str) or os.path.isabs(p) or \
                        os.path.normpath(p).split(os.sep)[0] != name or \
                        os.path.normpath(p) == name or ".." in p.split("/"):
                    refuse("the entry of %s lists the output %s outside its folder %r"
                           % (rec, json.dumps(p), name))
        bad = sorted(k for k, ok in _ENTRY_FIELDS.items() if k in entry and not ok(entry[k]))
        if not isinstance(outputs, list):
            bad.append("outputs")
        if bad and entry.get("outcome") != "pending":
            entries[rec] = {"name": name, "outcome": "pending", "outputs": []}
            if log:
                log("naroresample batch: %s: the entry of %s has %s of the wrong kind: "
                    "reset, the recording is tracked again into %s"
                    % (path, rec, ", ".join(bad), name))
        elif bad:
            entries[rec] = {"name": name, "outcome": "pending", "outputs": []}
    return data


def _save_manifest(out_dir, manifest):
    _write_atomic(os.path.join(out_dir, MANIFEST),
                  json.dumps(manifest, indent=1, sort_keys=True) + "\n")


def _clean_leftovers(out_dir):
    """Temporary folders and files of an earlier batch that was killed."""
    for n in os.listdir(out_dir):
        if n.startswith(TMP_PREFIX) or n.startswith(OLD_PREFIX):
            p = os.path.join(out_dir, n)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.unlink(p)


def _outputs_present(out_dir, entry):
    return bool(entry.get("outputs")) and all(
        os.path.isfile(os.path.join(out_dir, p)) for p in entry["outputs"])


def _is_current(out_dir, entry, options, tool, pulse_file):
    """Whether a manifest entry stands for the recording as it is now."""
    return (entry.get("outcome") == "done" and entry.get("options") == options
            and entry.get("tool") == tool and entry.get("pulse_file") == pulse_file
            and _outputs_present(out_dir, entry))


# A file whose size and modification time match the entry's is taken as
# unchanged without reading it, unless it was modified less than this long
# before it was hashed: a change within the file system's timestamp
# granularity could otherwise keep the same time.
RACY_NS = 2_000_000_000


def _hash_into(entry, path, prefix):
    """Hashes a file into entry[prefix + "sha256"], with its size and time
    as they were before reading and the time of hashing."""
    entry[prefix + "hashed_ns"] = time.time_ns()
    entry[prefix + "stat"] = _stat_key(path)
    entry[prefix + "sha256"] = file_sha256(path)


def _same_content(path, entry, prefix):
    """Whether the file still holds what the entry hashed: by its size and
    time when they are unchanged and not racy, else by hashing it again (the
    entry then takes the new size and time)."""
    st = _stat_key(path)
    if st is None:
        return False
    if st == entry.get(prefix + "stat") and \
            st[1] < entry.get(prefix + "hashed_ns", 0) - RACY_NS:
        return True
    fresh = {}
    try:
        _hash_into(fresh, path, prefix)
    except OSError:
        return False
    if fresh[prefix + "sha256"] != entry.get(prefix + "sha256"):
        return False
    entry.update(fresh)
    return True


def _output_name(recording, taken):
    """Folder name of a recording's outputs: its file name without the
    extension, made unique within the output folder."""
    stem = os.path.splitext(os.path.basename(recording))[0] or "recording"
    stem = stem.lstrip(".") or "recording"
    name, k = stem, 2
    while name in taken or name in (MANIFEST, SUMMARY, FIGURE, LOCK, CLUSTER_LOG):
        name = "%s-%d" % (stem, k)
        k += 1
    taken.add(name)
    return name


class Summary:
    """What a batch did: one row per recording (recording, outcome 'done',
    'skipped' or 'failed', status, message, records, rpm_min, rpm_max,
    seconds, outputs) and the totals."""

    COLUMNS = ("recording", "outcome", "status", "records", "rpm_min", "rpm_max",
               "seconds", "outputs", "message")

    def __init__(self, rows, seconds, out_dir, interrupted=False):
        self.rows = rows
        self.seconds = seconds
        self.out_dir = out_dir
        self.interrupted = interrupted
        self.figure = None
        # Dask's own messages during the batch, written to dask.log.
        self.cluster = {"messages": 0}

    def count(self, outcome):
        return sum(1 for r in self.rows if r["outcome"] == outcome)

    @property
    def done(self):
        return self.count("done")

    @property
    def skipped(self):
        return self.count("skipped")

    @property
    def failed(self):
        return self.count("failed")

    @property
    def ok(self):
        """Every recording tracked (now or before) and every record good."""
        return not self.interrupted and all(
            r["outcome"] in ("done", "skipped") and r["status"] == 0 for r in self.rows)

    @property
    def records(self):
        return sum(r["records"] or 0 for r in self.rows)

    def csv_text(self):
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(self.COLUMNS)
        for r in self.rows:
            w.writerow(["" if r.get(c) is None else
                         (";".join(r[c]) if c == "outputs" else
                          ("%.3f" % r[c] if c == "seconds" else r[c]))
                         for c in self.COLUMNS])
        return buf.getvalue()

    def text(self):
        lines = []
        for r in self.rows:
            if r["outcome"] == "failed" or (r["status"] not in (None, 0)):
                lines.append("%s: %s (status %s): %s" % (r["outcome"], r["recording"], r["status"],
                                                         r["message"] or "no message"))
        lines.append("%d recordings: %d done, %d skipped, %d failed%s; %d records; %.1f s"
                     % (len(self.rows), self.done, self.skipped, self.failed,
                        ", %d not done (interrupted)" % self.count("pending")
                        if self.interrupted else "", self.records, self.seconds))
        rpm = [(r["rpm_min"], r["rpm_max"]) for r in self.rows if r["rpm_min"] is not None]
        if rpm:
            lines.append("RPM range: %.1f to %.1f" % (min(a for a, _ in rpm), max(b for _, b in rpm)))
        return "\n".join(lines)


class _ProgressBar:
    def __init__(self, total, stream=sys.stderr, enabled=None):
        self.total = total
        self.stream = stream
        self.on = (stream.isatty() if enabled is None else enabled) and total > 0
        self.last = 0.0

    def show(self, done, failed, force=False):
        if not self.on:
            return
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        width = 30
        fill = int(width * done / self.total)
        self.stream.write("\r[%s%s] %d/%d recordings, %d failed " % (
            "#" * fill, "." * (width - fill), done, self.total, failed))
        self.stream.flush()

    def finish(self):
        if self.on:
            self.stream.write("\r\033[K")
            self.stream.flush()


@contextlib.contextmanager
def _cluster_messages(out_dir, counts):
    """Dask's own messages while the batch runs (a worker slow to stop being
    killed at shutdown, a connection timing out as a remote client closes,
    asyncio's "exception was never retrieved") go to out_dir/dask.log instead
    of the terminal; counts["messages"] says how many. The batch's outcome is
    in its summary either way."""
    import logging
    path = os.path.join(out_dir, CLUSTER_LOG)
    handler = logging.FileHandler(path, mode="a", delay=True)
    handler.setLevel(logging.WARNING)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s: %(message)s"))

    def count(record):
        counts["messages"] += 1
        return True
    handler.addFilter(count)
    saved = []
    for name in ("distributed", "asyncio", "tornado"):
        logger = logging.getLogger(name)
        saved.append((logger, logger.handlers[:], logger.propagate))
        logger.handlers[:] = [handler]
        logger.propagate = False
    try:
        yield
    finally:
        # A future that failed as the client closed (a connection timing out
        # on a loaded machine) reports itself only when it is collected:
        # collected here, its message still goes to the log.
        import gc
        gc.collect()
        for logger, handlers, propagate in saved:
            logger.handlers[:] = handlers
            logger.propagate = propagate
        handler.close()


def _require_dask():
    """Refuses a batch, before it writes anything, where Dask is missing."""
    from ._needs import hint_for
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError as exc:
        hint = hint_for(exc, "naroresample batch")
        if hint is None:
            raise
        raise BatchError(hint, status=1) from None


@contextlib.contextmanager
def _client_for(scheduler, workers):
    """A Client on the given scheduler (address or Client), or on a local
    cluster of `workers` processes with one thread each."""
    import dask.config
    from distributed import Client, LocalCluster
    if scheduler is not None and not isinstance(scheduler, str):
        yield scheduler
        return
    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    n = workers or os.cpu_count() or 1
    # The worker processes inherit an ignored interrupt: a Ctrl-C on the
    # terminal reaches the whole process group, and only this process should
    # act on it (cancel, shut the cluster down, clean up). The start-up of
    # the cluster itself is not interruptible.
    main_thread = threading.current_thread() is threading.main_thread()
    old = signal.signal(signal.SIGINT, signal.SIG_IGN) if main_thread else None
    try:
        # A worker holds only the task it runs: a dying worker then takes no
        # other recording's task down with it.
        # Its web server on a free port (on the default one it would warn
        # whenever another cluster holds that).
        with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}):
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=":0")
    finally:
        if main_thread:
            signal.signal(signal.SIGINT, old)
    with cluster, Client(cluster) as client:
        yield client


@contextlib.contextmanager
def _locked(out_dir):
    with open(os.path.join(out_dir, LOCK), "w") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise BatchError("another batch is writing into %s" % out_dir, status=1) from None
        yield


def _failed_task(exc):
    return {"outcome": "failed", "status": None, "message": "%s: %s" % (type(exc).__name__, exc),
            "outputs": [], "records": 0, "rpm_min": None, "rpm_max": None, "seconds": 0.0}


def _run_jobs(client, jobs, retries, record):
    """Submits one task per job and hands every result to record(row, job,
    entry) as it arrives. A worker that dies takes the blame for every task
    the scheduler had given it, so a task failed for lost workers is run
    once more on its own afterwards: only the recording that kills its
    workers fails."""
    from distributed import KilledWorker, as_completed

    def submit(job):
        return client.submit(track_one, job, pure=False, retries=retries,
                             key="naro-track-%s" % uuid.uuid4().hex)

    futures = {submit(job): (row, job) for row, job in jobs}
    suspects = []
    try:
        for fut in as_completed(list(futures)):
            row, job = futures.pop(fut)
            try:
                entry = fut.result()
            except KilledWorker:
                suspects.append((row, job))
                continue
            except Exception as exc:
                entry = _failed_task(exc)
            finally:
                # Released at once: a result held by a worker that dies later
                # would otherwise be computed again, tracking the recording a
                # second time.
                fut.release()
            record(row, job, entry)
        for row, job in suspects:
            fut = submit(job)
            futures[fut] = (row, job)
            try:
                entry = fut.result()
            except Exception as exc:
                entry = _failed_task(exc)
            finally:
                futures.pop(fut)
                fut.release()
            record(row, job, entry)
    except BaseException:
        client.cancel(list(futures))
        raise


def track_all(recordings, out, options=None, scheduler=None, workers=None, naro_track=None,
              list_files=(), progress=None, figure_orders=(1.0,), figure_channel=0,
              retries=2, log=None):
    """Order-tracks every recording into the folder `out` on a Dask cluster.

    recordings: paths and glob patterns; list_files: files listing more.
    options: naro-track's tracking options by name, e.g. {"tach_channel": 1,
    "max_order": 10, "order_resolution": 0.25} or {"pulses": "{stem}.txt"}.
    scheduler: None for a local cluster of `workers` processes (default one
    per core), a scheduler address, or a distributed.Client to use.
    figure_orders: orders drawn in the fleet overview (none: no figure).
    Returns a Summary; its csv is written to out/batch-summary.csv.
    """
    started = time.monotonic()
    log = log if log is not None else (lambda msg: print(msg, file=sys.stderr))
    options = canonical_options(options)
    if scheduler is None or isinstance(scheduler, str):
        _require_dask()
    exe = find_naro_track(naro_track)
    tool = _tool_version(exe)
    check_options(exe, options)
    paths, unmatched = expand_recordings(recordings, list_files)
    for pattern in unmatched:
        log("naroresample batch: no recording matches %s" % pattern)
    if not paths:
        raise BatchError("no recordings given (paths, glob patterns or --list FILE)")
    if workers is not None and workers < 1:
        raise BatchError("--workers needs 1 or more, not %d" % workers)
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)

    with _locked(out):
        _clean_leftovers(out)
        manifest = load_manifest(out, log)
        entries = manifest["recordings"]
        manifest["version"] = FORMAT_VERSION
        # Output folder names: each recording keeps the one its entry owns;
        # a new one takes a name that neither an entry owns nor anything in
        # the folder holds, so the batch never replaces what it did not write.
        taken = {e.get("name") for e in entries.values() if e.get("name")}
        taken |= set(os.listdir(out))
        rows, jobs = [], []
        for path in paths:
            pulse_file = pulse_file_for(options["pulses"], path) if "pulses" in options else None
            old = entries.get(path)
            row = {"recording": path, "outcome": "pending", "status": None, "message": "",
                   "records": 0, "rpm_min": None, "rpm_max": None, "seconds": 0.0,
                   "outputs": []}
            rows.append(row)
            if old and _is_current(out, old, options, tool, pulse_file) and \
                    _same_content(path, old, "") and \
                    (pulse_file is None or _same_content(pulse_file, old, "pulses_")):
                row.update({k: old.get(k) for k in ("status", "message", "records", "rpm_min",
                                                      "rpm_max", "outputs")})
                row["outcome"] = "skipped"
                continue
            if old and old.get("name"):
                name = old["name"]
            else:
                name = _output_name(path, taken)
                # Reserved before any task runs: an interrupted batch leaves
                # a pending entry that owns the name, never an unowned folder.
                entries[path] = {"name": name, "outcome": "pending", "options": options,
                                 "tool": tool, "pulse_file": pulse_file, "outputs": []}
            base = os.path.splitext(os.path.basename(path))[0] + \
                ("-edges" if options.get("edge") else "-orders")
            jobs.append((row, {"recording": path, "pulse_file": pulse_file, "out": out,
                               "name": name, "base": base, "naro_track": exe,
                               "options": options}))
        _save_manifest(out, manifest)

        summary = Summary(rows, 0.0, out)
        bar = _ProgressBar(len(rows), enabled=progress)
        bar.show(summary.skipped, 0, force=True)
        interrupted = False
        state = {"finished": summary.skipped}

        def record(row, job, entry):
            entry.update({"name": job["name"], "options": options, "tool": tool,
                          "pulse_file": job["pulse_file"],
                          "finished": datetime.datetime.now(
                              datetime.timezone.utc).isoformat(timespec="seconds")})
            entries[job["recording"]] = entry
            _save_manifest(out, manifest)
            for k in ("outcome", "status", "message", "records", "rpm_min", "rpm_max",
                      "seconds", "outputs"):
                row[k] = entry.get(k)
            state["finished"] += 1
            bar.show(state["finished"], summary.failed)

        if jobs:
            try:
                with _cluster_messages(out, summary.cluster), \
                        _client_for(scheduler, workers) as client:
                    _run_jobs(client, jobs, retries, record)
            except KeyboardInterrupt:
                interrupted = True
        bar.finish()
        _clean_leftovers(out)
        summary.interrupted = interrupted
        summary.seconds = time.monotonic() - started
        _write_atomic(os.path.join(out, SUMMARY), summary.csv_text())
        if figure_orders and not interrupted and not options.get("edge"):
            try:
                summary.figure = fleet_overview(out, figure_orders, channel=figure_channel,
                                                options=options, recordings=set(paths))
            except (OSError, ValueError) as exc:
                log("naroresample batch: no fleet overview: %s" % exc)
        return summary


# ---------------------------------------------------------------- fleet view

def _load_records(out_dir, entry):
    """Records (records x channels x points) and RPM of one recording's
    outputs, from either of naro-track's formats."""
    files = [os.path.join(out_dir, p) for p in entry.get("outputs", [])]
    meta_path = next((f for f in files if f.endswith(".json")), None)
    # The records' table shares the .json's base name (a speed curve
    # "BASE-speed.csv" may lie beside it).
    csv_path = meta_path[:-len(".json")] + ".csv"
    npy_path = next((f for f in files if f.endswith(".npy")), None)
    with open(meta_path) as f:
        meta = json.load(f)
    with open(csv_path) as f:
        header = f.readline().strip().split(",")
    table = np.loadtxt(csv_path, delimiter=",", skiprows=1, ndmin=2)
    rpm = table[:, header.index("rpm")] if table.size else np.zeros(0)
    if npy_path:
        records = np.load(npy_path, mmap_mode="r")
    else:
        # One CSV: the record's cells follow the per-record columns.
        first = next(i for i, h in enumerate(header) if re.fullmatch(r"c\d+_p\d+", h))
        records = table[:, first:].reshape(table.shape[0], len(meta["channels"]),
                                           int(meta["record_length"]))
    return records, rpm, meta


# The fleet overview's outlier: the recording whose amplitudes lie furthest
# from the fleet's median, when they typically differ from it by more than
# this factor (6 dB) and at least three recordings make the median.
OUTLIER_FACTOR = 2.0
OUTLIER_RULE = "outlier: amplitudes typically over %gx or under 1/%gx the fleet's median" \
    % (OUTLIER_FACTOR, OUTLIER_FACTOR)


def fleet_curves(out_dir, orders, channel=0, options=None, recordings=None):
    """The amplitude of each chosen order against RPM for every recording
    done in out_dir (those of `recordings` tracked with `options`, when
    given): a list of (recording name, RPM ascending, amplitudes: records x
    orders), and the index of the outlier or None. A recording's score is
    the size of the median, over the speeds it shares with others and the
    orders, of the log ratio of its amplitudes to the fleet's median at the
    same speed; the one with the largest score is the outlier when that
    score exceeds log(OUTLIER_FACTOR) (needs three recordings)."""
    from .analysis import order_spectrum

    manifest = load_manifest(out_dir)
    curves = []
    for rec, entry in sorted(manifest["recordings"].items()):
        if entry.get("outcome") != "done" or (options is not None and
                                                entry.get("options") != options) or \
                (recordings is not None and rec not in recordings):
            continue
        try:
            records, rpm, meta = _load_records(out_dir, entry)
        except (OSError, ValueError, KeyError, TypeError, IndexError, StopIteration):
            continue    # outputs that do not make a run: not drawn
        if records.shape[0] == 0 or meta.get("mode") != "order" or \
                not 0 <= channel < records.shape[1]:
            continue
        axis, amp = order_spectrum(np.asarray(records[:, channel, :]),
                                   float(meta["order_resolution"]))
        cols = [int(np.argmin(np.abs(axis - k))) for k in orders]
        order = np.argsort(rpm, kind="stable")
        curves.append((os.path.basename(rec), rpm[order], amp[order][:, cols]))
    if len(curves) < 3:
        return curves, None
    # Each recording against the median of all at the same speeds: the
    # median over speeds and orders of the log ratio, largest in size wins.
    grid = np.linspace(min(c[1].min() for c in curves), max(c[1].max() for c in curves), 200)
    on_grid = np.array([[np.interp(grid, r, a[:, j], left=np.nan, right=np.nan)
                         for j in range(len(orders))] for _, r, a in curves])
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # speeds only some recordings reach
        median = np.nanmedian(on_grid, axis=0)
        score = np.abs(np.nanmedian(np.log(on_grid / median), axis=(1, 2)))
    if not np.isfinite(score).any():
        return curves, None
    worst = int(np.nanargmax(score))
    return curves, worst if score[worst] > np.log(OUTLIER_FACTOR) else None


def fleet_overview(out_dir, orders, channel=0, options=None, recordings=None, path=None):
    """Draws fleet_curves(): one panel per order, amplitude against RPM, one
    line per recording, the outlier bold in red and named. Writes the picture
    (out_dir/fleet-overview.png unless path is given) and returns its path,
    None when no recording has order records."""
    from matplotlib.figure import Figure

    curves, outlier = fleet_curves(out_dir, orders, channel, options, recordings)
    if not curves:
        return None
    palette = ["tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:pink",
               "tab:gray", "tab:olive", "tab:cyan"]
    fig = Figure(figsize=(8, 2.8 * len(orders) + 0.8), dpi=110, layout="constrained")
    axes = fig.subplots(len(orders), 1, squeeze=False)[:, 0]
    for j, (ax, k) in enumerate(zip(axes, orders)):
        for i, (name, r, a) in enumerate(curves):
            bold = i == outlier
            ax.plot(r, a[:, j], lw=2.2 if bold else 0.8, alpha=1.0 if bold else 0.6,
                    color="tab:red" if bold else palette[i % len(palette)],
                    zorder=3 if bold else 2,
                    label=(name + " (outlier)" if bold else name)
                    if bold or len(curves) <= 10 else None)
        if j == 0:
            # The rule, in the legend, whether or not a recording meets it.
            ax.plot([], [], " ", label=OUTLIER_RULE if outlier is not None else
                    "no " + OUTLIER_RULE)
        ax.set_title("Order %g, channel %d: %d recordings" % (k, channel, len(curves)))
        ax.set_xlabel("Shaft speed (RPM)")
        ax.set_ylabel("Amplitude")
        ax.grid(True, alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small", loc="best")
    path = path or os.path.join(out_dir, FIGURE)
    tmp = path + ".tmp.png"
    fig.savefig(tmp)
    os.replace(tmp, path)
    return path


# ---------------------------------------------------------------- command

def _add_tracking_option(group, row):
    """One of naro-track's options on the batch's command line, taking what
    naro-track takes."""
    flag = "--" + row["name"]
    kind = row["kind"]
    if kind == "flag":
        group.add_argument(flag, action="store_true", help=row["summary"])
    elif kind == "file":
        group.add_argument(flag, metavar="PATTERN",
                           help="%s, one per recording: {stem}, {name} and {dir} name the "
                                "recording; relative to its folder, e.g. {stem}.pulses" % row["summary"])
    elif kind == "choice":
        group.add_argument(flag, choices=row["choices"], help=row["summary"])
    else:
        group.add_argument(flag, type={"int": int, "float": float}.get(kind, str),
                           metavar=row["metavar"], help=row["summary"])


def register(subparsers):
    """Adds the batch command to the package's command line."""
    q = subparsers.add_parser(
        "batch", help="order-track whole archives of recordings on a Dask cluster",
        description="Order-tracks every recording with naro-track, one Dask task each, into "
                    "OUT/<recording name>/; a manifest in OUT makes a re-run skip what is "
                    "done. Tracking options are naro-track's and apply to every recording.")
    q.add_argument("recordings", nargs="*", metavar="RECORDING",
                   help="recording paths or glob patterns ('**' spans subfolders)")
    q.add_argument("--list", action="append", default=[], metavar="FILE",
                   help="file listing recordings, one path or pattern a line")
    q.add_argument("--out", required=True, metavar="DIR", help="output folder")
    q.add_argument("--scheduler", metavar="ADDRESS",
                   help="Dask scheduler to submit to [a local cluster]")
    q.add_argument("--workers", type=int, metavar="N",
                   help="worker processes of the local cluster [one per core]")
    q.add_argument("--naro-track", metavar="PATH", help="naro-track executable")
    q.add_argument("--figure-orders", default="1", metavar="LIST",
                   help="orders of the fleet overview, e.g. 1,2 ('none': no figure) [1]")
    q.add_argument("--figure-channel", type=int, default=0, metavar="C",
                   help="record channel of the fleet overview [0]")
    q.add_argument("--no-progress", action="store_true", help="no progress bar")
    g = q.add_argument_group("tracking options (naro-track's, for every recording)")
    for row in _BATCH_ROWS:
        _add_tracking_option(g, row)
    q.set_defaults(func=run_command)
    return q


def _figure_orders(text):
    if text.strip().lower() in ("", "none"):
        return ()
    try:
        return tuple(float(v) for v in text.split(","))
    except ValueError:
        raise BatchError("--figure-orders needs orders such as 1,2, not %r" % text) from None


def run_command(args):
    """Runs the batch command; returns the exit status: 0 every recording
    tracked, 1 some failed, 2 a command line refused, 130 interrupted."""
    options = {k: getattr(args, k) for k, _ in TRACK_OPTIONS}
    # An interrupt or a termination stops the batch the same way.
    old = signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        summary = track_all(args.recordings, args.out, options=options,
                            scheduler=args.scheduler, workers=args.workers,
                            naro_track=args.naro_track, list_files=args.list,
                            progress=False if args.no_progress else None,
                            figure_orders=_figure_orders(args.figure_orders),
                            figure_channel=args.figure_channel)
    except BatchError as exc:
        print("naroresample batch: %s" % exc, file=sys.stderr)
        return exc.status
    except OSError as exc:
        print("naroresample batch: %s" % exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("naroresample batch: interrupted before any recording was tracked", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGTERM, old)
    print(summary.text())
    print("summary: %s" % os.path.join(summary.out_dir, SUMMARY))
    if summary.figure:
        print("fleet overview: %s" % summary.figure)
    if summary.cluster["messages"]:
        print("Dask's messages (%d): %s" % (summary.cluster["messages"],
                                             os.path.join(summary.out_dir, CLUSTER_LOG)))
    if summary.interrupted:
        return 130
    return 0 if summary.ok else 1


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m naroresample.batch")
    sub = p.add_subparsers(dest="command", required=True)
    register(sub)
    args = p.parse_args(["batch"] + list(sys.argv[1:] if argv is None else argv))
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
