"""Sessions of the order-tracking resampler, driven through ctypes and numpy."""

import ctypes
import math
from dataclasses import dataclass, field
from typing import List, Tuple

import numpy as np

from . import _lib

# Acquisition states reported by a process call.
STATE_IDLE = 0
STATE_WF_START = 1
STATE_WF_ARM = 2
STATE_WF_TRIGGER = 3
STATE_PROCESS = 4
STATE_NAMES = {0: "idle", 1: "wf_start", 2: "wf_arm", 3: "wf_trigger", 4: "process"}

ARM_SOURCES = {"immediate": 0, "rpm": 1, "time": 2}
TRIGGER_SOURCES = {"arm": 0, "phase": 1}
ARM_MODES = {"rising": 0, "falling": 1, "both": 2}
SLOPES = {"rising": 0, "falling": 1}

_MESSAGE_LENGTH = 128
_MAX_ERROR_DRAIN = 64   # the library queues at most 20 codes per call
_INT32_MAX = 2**31 - 1
_DEFAULT_RECORDS = 256
_DEFAULT_OUTPUT_DOUBLES = 8 * 1024 * 1024   # 64 MB of records per call by default


def _choice(value, names, what):
    if isinstance(value, str):
        try:
            return names[value.lower()]
        except KeyError:
            raise ValueError("%s must be one of %s or its number, not %r"
                             % (what, ", ".join(sorted(names)), value)) from None
    return int(value)


def error_message(code, library=None):
    """The library's message for a status code (0 or -1000 to -1024)."""
    lib = _lib.load(library)
    buf = ctypes.create_string_buffer(_MESSAGE_LENGTH)
    rc = lib.NAROResample_error_message(int(code), _MESSAGE_LENGTH, buf)
    if rc != 0:
        return "Unknown status code %d." % code
    return buf.value.decode("ascii", "replace")


class NaroError(Exception):
    """A status code returned by a library call, with the library's message."""

    def __init__(self, code, message=None, call=None):
        self.code = int(code)
        self.message = message if message is not None else error_message(code)
        self.call = call
        super().__init__(self.code, self.message)

    def __str__(self):
        where = "%s: " % self.call if self.call else ""
        return "%s%s (%d)" % (where, self.message, self.code)


def split_time(t):
    """A time as (whole seconds, fraction): float seconds are split at their
    whole part (exactly: t - floor(t) is exact in binary floating point); a
    pair is taken as given."""
    if isinstance(t, (tuple, list)) and len(t) == 2:
        return float(t[0]), float(t[1])
    t = float(t)
    if not math.isfinite(t):
        return t, 0.0
    s = math.floor(t)
    return float(s), t - s


def split_times(times):
    """Edge times of one channel as two contiguous float64 arrays (seconds,
    fraction): a pair of arrays is taken as given, an array of float seconds is
    split at the whole seconds."""
    if isinstance(times, tuple) and len(times) == 2 and np.ndim(times[0]) == 1:
        s = np.ascontiguousarray(times[0], dtype=np.float64)
        f = np.ascontiguousarray(times[1], dtype=np.float64)
        if s.shape != f.shape:
            raise ValueError("edge seconds and fractions differ in length: %d and %d"
                             % (s.size, f.size))
        return s, f
    t = np.ascontiguousarray(times, dtype=np.float64).reshape(-1)
    s = np.floor(t)
    s[~np.isfinite(t)] = t[~np.isfinite(t)]
    f = np.where(np.isfinite(t), t - s, 0.0)
    return np.ascontiguousarray(s), np.ascontiguousarray(f)


@dataclass
class ProcessResult:
    """What one process call (or a run of them, see Session.track) gave back.

    records          (records, channels, points) resampled values
    trigger_seconds, trigger_fraction   split trigger time of each record
    rpm              shaft speed at each record's trigger, RPM
    point_seconds, point_fraction       (records, points) split time of every point
    code             the call's status: 0 or the first error posted
    errors           every posted error as (code, message), oldest first
    freq_channel, current_rpm, time_seconds, time_fraction, state
                     where the session stands after the call
    """
    records: np.ndarray
    trigger_seconds: np.ndarray
    trigger_fraction: np.ndarray
    rpm: np.ndarray
    point_seconds: np.ndarray
    point_fraction: np.ndarray
    code: int = 0
    errors: List[Tuple[int, str]] = field(default_factory=list)
    freq_channel: int = 0
    current_rpm: float = 0.0
    time_seconds: float = 0.0
    time_fraction: float = 0.0
    state: int = 0

    @property
    def records_done(self):
        return self.records.shape[0]

    @property
    def trigger_times(self):
        """Trigger times as float seconds (whole part + fraction)."""
        return self.trigger_seconds + self.trigger_fraction

    @property
    def point_times(self):
        """Point times as float seconds, (records, points)."""
        return self.point_seconds + self.point_fraction

    @property
    def time(self):
        """Time of the next sample the session expects, float seconds."""
        return self.time_seconds + self.time_fraction

    @property
    def state_name(self):
        return STATE_NAMES.get(self.state, str(self.state))

    def error_codes(self):
        return [code for code, _ in self.errors]

    @classmethod
    def concatenate(cls, results, points=None, channels=None):
        """Join the results of consecutive calls: records in order, errors in
        order, the session's standing from the last call."""
        results = list(results)
        if not results:
            empty = np.empty(0)
            return cls(np.empty((0, channels or 0, points or 0)), empty, empty, empty,
                       np.empty((0, points or 0)), np.empty((0, points or 0)))
        last = results[-1]
        cat = np.concatenate
        return cls(
            records=cat([r.records for r in results]),
            trigger_seconds=cat([r.trigger_seconds for r in results]),
            trigger_fraction=cat([r.trigger_fraction for r in results]),
            rpm=cat([r.rpm for r in results]),
            point_seconds=cat([r.point_seconds for r in results]),
            point_fraction=cat([r.point_fraction for r in results]),
            code=next((r.code for r in results if r.code), 0),
            errors=[e for r in results for e in r.errors],
            freq_channel=last.freq_channel, current_rpm=last.current_rpm,
            time_seconds=last.time_seconds, time_fraction=last.time_fraction,
            state=last.state)


def _ptr(array, ctype=ctypes.c_double):
    if array is None:
        return None
    return array.ctypes.data_as(ctypes.POINTER(ctype))


class Session:
    """One open session of the resampler; a context manager that closes it.

    The keywords are the arguments of NAROResample_init:
      num_channels       data channels (1 to 10000)
      num_tach_channels  tachometer channels whose edge times are passed (0 to 2);
                         0 finds the edges on data channel freq_ref_channel
      sample_rate        Hz
      oversample_rate    1: the library low-passes the input to a quarter of the
                         rate; 2: the input is already band-limited and taken as is
      block_size         samples per channel in one block (order mode: a multiple
                         of 64 up to 32768)
      pulses_per_rev     tachometer pulses per revolution
      phase_ref_channel  tach channel with one pulse per revolution; by default 0
                         when there are tach channels, else -1
      freq_ref_channel   data channel of the analog tachometer
      arm_source         0/"immediate", 1/"rpm" (RPM steps), 2/"time" (time steps)
      arm_count          arm points per run, 0 for no limit
      trigger_source     0/"arm" (at the arm point), 1/"phase" (phase-reference edges)
      trigger_count      triggers per arm point, 0 for no limit
      trigger_spacing    checked only (>= 0)
      debug_flags        NARO_DEBUG_* bits
      library            path of libnaroresample to use (see _lib.find_library)
    """

    def __init__(self, num_channels=1, num_tach_channels=1, sample_rate=25600.0,
                 oversample_rate=1, block_size=1024, pulses_per_rev=1,
                 phase_ref_channel=None, freq_ref_channel=0, arm_source=0, arm_count=0,
                 trigger_source=0, trigger_count=1, trigger_spacing=0.0, debug_flags=0,
                 library=None):
        self._lib = _lib.load(library)
        self._library = library
        self.handle = None
        if phase_ref_channel is None:
            phase_ref_channel = 0 if num_tach_channels > 0 else -1
        self.num_channels = int(num_channels)
        self.num_tach_channels = int(num_tach_channels)
        self.sample_rate = float(sample_rate)
        self.block_size = int(block_size)
        self.pulses_per_rev = int(pulses_per_rev)
        handle = ctypes.c_int32(0)
        rc = self._lib.NAROResample_init(
            self.num_channels, self.num_tach_channels, self.sample_rate, int(oversample_rate),
            self.block_size, self.pulses_per_rev, int(phase_ref_channel), int(freq_ref_channel),
            _choice(arm_source, ARM_SOURCES, "arm_source"), int(arm_count),
            _choice(trigger_source, TRIGGER_SOURCES, "trigger_source"), int(trigger_count),
            float(trigger_spacing), int(debug_flags) & 0xFFFFFFFF, ctypes.byref(handle))
        self._check(rc, "NAROResample_init")
        self.handle = handle.value
        self._set_defaults()

    # -- bookkeeping ----------------------------------------------------------
    def _set_defaults(self):
        self.order_resolution = 1.0
        self.max_order = 0.0
        self.record_length = self.pulses_per_rev

    def _check(self, rc, call):
        if rc != 0:
            raise NaroError(rc, self.error_message(rc), call)

    def _require_open(self):
        if self.handle is None:
            raise NaroError(-1017, self.error_message(-1017), "closed session")
        return self.handle

    def error_message(self, code):
        buf = ctypes.create_string_buffer(_MESSAGE_LENGTH)
        if self._lib.NAROResample_error_message(int(code), _MESSAGE_LENGTH, buf) != 0:
            return "Unknown status code %d." % code
        return buf.value.decode("ascii", "replace")

    @property
    def tach_records(self):
        """Number of edge arrays a process call takes: max(num_tach_channels, 1)."""
        return max(self.num_tach_channels, 1)

    @property
    def closed(self):
        return self.handle is None

    # -- lifecycle --------------------------------------------------------------
    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            self._check(self._lib.NAROResample_close(handle), "NAROResample_close")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            if self.handle is not None:
                self._lib.NAROResample_close(self.handle)
                self.handle = None
        except Exception:
            pass

    def __repr__(self):
        return ("Session(handle=%s, channels=%d, tach=%d, rate=%g, record_length=%d)"
                % (self.handle, self.num_channels, self.num_tach_channels, self.sample_rate,
                   self.record_length))

    def reset(self):
        """Back to idle and the default settings (edge mode, default arm sweep and
        analog trigger); pending samples, edges, triggers and errors are dropped."""
        self._check(self._lib.NAROResample_reset(self._require_open()), "NAROResample_reset")
        self._set_defaults()

    def abort(self):
        """Return the acquisition machine to idle, dropping buffered samples and edges."""
        self._check(self._lib.NAROResample_abort(self._require_open()), "NAROResample_abort")

    # -- setup ------------------------------------------------------------------
    def order_setup(self, order_resolution=1.0, max_order=0.0):
        """Order mode (max_order > 0) or edge mode (max_order 0); a record spans
        1/order_resolution revolutions. Returns the record length."""
        length = ctypes.c_int32(self.record_length)
        rc = self._lib.NAROResample_order_setup(self._require_open(), float(order_resolution),
                                                float(max_order), ctypes.byref(length))
        if rc == 0 or rc in (-1010, -1024):
            # A failed rebuild still leaves the new settings in force.
            self.order_resolution = float(order_resolution)
            self.max_order = float(max_order)
            self.record_length = length.value
        self._check(rc, "NAROResample_order_setup")
        return self.record_length

    def arm_setup(self, arm_start=0.0, arm_delta=1.0, arm_stop=10.0, arm_mode=0):
        """Arm sweep: RPM ladder arm_start..arm_stop spaced arm_delta (RPM steps),
        or arm_delta seconds (time steps); arm_mode 0/"rising", 1/"falling", 2/"both"."""
        rc = self._lib.NAROResample_arm_setup(self._require_open(), float(arm_start),
                                              float(arm_delta), float(arm_stop),
                                              _choice(arm_mode, ARM_MODES, "arm_mode"))
        self._check(rc, "NAROResample_arm_setup")

    def analog_trigger_setup(self, level=0.0, hysteresis=0.01, slope=0):
        """Level crossing of the analog tachometer (sample units); slope
        0/"rising" or 1/"falling"."""
        rc = self._lib.NAROResample_analog_trigger_setup(self._require_open(), float(level),
                                                         float(hysteresis),
                                                         _choice(slope, SLOPES, "slope"))
        self._check(rc, "NAROResample_analog_trigger_setup")

    # -- processing -----------------------------------------------------------
    def _blocks(self, data):
        """Samples (channels x samples) as the library's block layout."""
        x = np.asarray(data, dtype=np.float64)
        if x.ndim == 1 and self.num_channels == 1:
            x = x.reshape(1, -1)
        if x.ndim != 2 or x.shape[0] != self.num_channels:
            raise ValueError("data must be channels x samples with %d channels, got shape %s"
                             % (self.num_channels, x.shape))
        n = x.shape[1]
        if n % self.block_size:
            raise ValueError("%d samples per channel is not a whole number of blocks of %d"
                             % (n, self.block_size))
        nb = n // self.block_size
        blocks = np.ascontiguousarray(
            x.reshape(self.num_channels, nb, self.block_size).transpose(1, 0, 2))
        return nb, blocks

    def _edges(self, edges):
        """Edge arrays per tach channel record, as lists of split arrays."""
        n = self.tach_records
        if isinstance(edges, list) and len(edges) == n:
            entries = edges
        elif n == 1:
            entries = [edges]
        else:
            raise ValueError("edges must be a list of %d entries (one per tach channel)" % n)
        return [split_times(e) for e in entries]

    def _drain_errors(self):
        errors = []
        code = ctypes.c_int32(0)
        buf = ctypes.create_string_buffer(_MESSAGE_LENGTH)
        for _ in range(_MAX_ERROR_DRAIN):
            rc = self._lib.NAROResample_get_error(self.handle, ctypes.byref(code),
                                                  _MESSAGE_LENGTH, buf)
            self._check(rc, "NAROResample_get_error")
            if code.value == 0:
                break
            errors.append((code.value, buf.value.decode("ascii", "replace")))
        return errors

    def process(self, data=None, t0=0.0, edges=None, max_records=None, output_capacity=None,
                point_times=True):
        """Feed samples and edges, run the acquisition and collect the records.

        data        channels x samples (a 1-D array for one channel), any whole
                    number of blocks; None for none
        t0          time of the first sample: float seconds or (seconds, fraction)
        edges       new tachometer edges: for one tach channel an array of float
                    seconds or a (seconds, fraction) pair of arrays; for two, a
                    list with one such entry per channel; None for none
        max_records most records this call may write; a trigger beyond it stays
                    queued (-1021 is posted) and a later call writes it. By
                    default 256, fewer when records are so large that 256 of
                    them would take more than 64 MB
        output_capacity  doubles for the records (default: max_records records)
        point_times whether to collect the time of every point

        Returns a ProcessResult. Codes the call itself returns (a bad handle, a
        bad pointer, a non-finite data time) raise NaroError; errors posted while
        processing are in result.errors.
        """
        handle = self._require_open()
        L = self.record_length
        C = self.num_channels
        per_record = C * L
        if max_records is None:
            max_records = max(1, min(_DEFAULT_RECORDS,
                                     _DEFAULT_OUTPUT_DOUBLES // max(per_record, 1)))
        max_records = max(0, int(max_records))
        if output_capacity is None:
            output_capacity = max_records * per_record
            if output_capacity > _INT32_MAX:
                max_records = _INT32_MAX // per_record
                output_capacity = max_records * per_record
        output_capacity = int(output_capacity)

        nb, blocks = (0, None) if data is None else self._blocks(data)
        seconds, fraction = split_time(t0)

        counts = seconds_pp = fraction_pp = None
        keep = []
        if edges is not None:
            pairs = self._edges(edges)
            n = len(pairs)
            counts = (ctypes.c_int32 * n)(*[p[0].size for p in pairs])
            seconds_pp = (ctypes.POINTER(ctypes.c_double) * n)()
            fraction_pp = (ctypes.POINTER(ctypes.c_double) * n)()
            for c, (s, f) in enumerate(pairs):
                keep.append((s, f))
                if s.size:
                    seconds_pp[c] = _ptr(s)
                    fraction_pp[c] = _ptr(f)

        out_data = np.zeros(max(output_capacity, 1))
        rec_s = np.zeros(max(max_records, 1))
        rec_f = np.zeros_like(rec_s)
        rec_rpm = np.zeros_like(rec_s)
        pt_s = np.zeros(max(max_records * L, 1)) if point_times else None
        pt_f = np.zeros_like(pt_s) if point_times else None
        freq = ctypes.c_int32(0)
        done = ctypes.c_int32(0)
        rpm = ctypes.c_double(0.0)
        ts = ctypes.c_double(0.0)
        tf = ctypes.c_double(0.0)
        state = ctypes.c_int32(0)

        rc = self._lib.NAROResample_process(
            handle, nb, _ptr(blocks), seconds, fraction,
            counts, seconds_pp, fraction_pp,
            max_records, output_capacity,
            ctypes.byref(freq), ctypes.byref(done),
            _ptr(rec_s), _ptr(rec_f), _ptr(rec_rpm), _ptr(pt_s), _ptr(pt_f),
            _ptr(out_data), ctypes.byref(rpm), ctypes.byref(ts), ctypes.byref(tf),
            ctypes.byref(state))
        del keep
        errors = self._drain_errors() if rc != -1017 else []
        if rc != 0 and (not errors or errors[0][0] != rc):
            # Returned by the call's own checks, before anything changed.
            raise NaroError(rc, self.error_message(rc), "NAROResample_process")

        n = done.value
        if pt_s is None:
            pts = np.full((n, L), np.nan)
            ptf = np.full((n, L), np.nan)
        else:
            pts = pt_s[:n * L].reshape(n, L).copy()
            ptf = pt_f[:n * L].reshape(n, L).copy()
        return ProcessResult(
            records=out_data[:n * per_record].reshape(n, C, L).copy(),
            trigger_seconds=rec_s[:n].copy(), trigger_fraction=rec_f[:n].copy(),
            rpm=rec_rpm[:n].copy(), point_seconds=pts, point_fraction=ptf,
            code=rc, errors=errors, freq_channel=freq.value, current_rpm=rpm.value,
            time_seconds=ts.value, time_fraction=tf.value, state=state.value)

    def track(self, data, t0=0.0, edges=None, blocks_per_call=8, max_records=None,
              point_times=True):
        """Feed a whole recording as a driver would: blocks_per_call blocks per
        process call, each call with the edges that fall before the end of its
        samples (the last call takes the rest). Returns the joined ProcessResult
        (records of all calls, errors of all calls in order)."""
        x = np.asarray(data, dtype=np.float64)
        if x.ndim == 1:
            x = x.reshape(1, -1)
        n = x.shape[1]
        if n % self.block_size:
            raise ValueError("%d samples per channel is not a whole number of blocks of %d"
                             % (n, self.block_size))
        s0, f0 = split_time(t0)
        step = int(blocks_per_call) * self.block_size
        if step <= 0:
            raise ValueError("blocks_per_call must be at least 1")
        calls = max(1, -(-n // step))
        pairs = None if edges is None else self._edges(edges)
        # Edge times relative to t0, to share them out among the calls.
        rel = None if pairs is None else [(s - s0) + (f - f0) for s, f in pairs]
        start = [0] * len(pairs) if pairs is not None else None
        results = []
        for k in range(calls):
            a, b = k * step, min(n, (k + 1) * step)
            call_edges = None
            if pairs is not None:
                call_edges = []
                end_time = b / self.sample_rate
                for c, (s, f) in enumerate(pairs):
                    stop = s.size if k == calls - 1 else \
                        int(np.searchsorted(rel[c], end_time, side="left"))
                    stop = max(stop, start[c])
                    call_edges.append((s[start[c]:stop], f[start[c]:stop]))
                    start[c] = stop
            # Block times as whole seconds of t0 plus an offset in the fraction.
            t = (s0, f0 + a / self.sample_rate)
            results.append(self.process(x[:, a:b] if b > a else None, t, call_edges,
                                        max_records=max_records, point_times=point_times))
        return ProcessResult.concatenate(results, points=self.record_length,
                                         channels=self.num_channels)
