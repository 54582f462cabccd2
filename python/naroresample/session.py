"""Sessions of the order-tracking resampler, driven through ctypes and numpy."""

import ctypes
import functools
import math
import os
import sys
import threading
import warnings
from dataclasses import dataclass, field
from typing import List, Tuple

import numpy as np

from . import _lib, _rules
# Named values of the settings (NARO_* in naro_resample.h without the prefix)
# and the names the calls take for them.
from ._rules import (ARM_BOTH, ARM_FALLING, ARM_IMMEDIATE, ARM_MODES,  # noqa: F401
                     ARM_RISING, ARM_RPM_STEPS, ARM_SOURCES, ARM_TIME_STEPS, OVERSAMPLE_1,
                     OVERSAMPLE_2, SLOPE_FALLING, SLOPE_RISING, SLOPES, TRIGGER_AT_ARM,
                     TRIGGER_PHASE_EDGE, TRIGGER_SOURCES)

# Acquisition states reported by a process call.
STATE_IDLE = 0
STATE_WF_START = 1
STATE_WF_ARM = 2
STATE_WF_TRIGGER = 3
STATE_PROCESS = 4
STATE_NAMES = {0: "idle", 1: "wf_start", 2: "wf_arm", 3: "wf_trigger", 4: "process"}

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


def _one_call_at_a_time(method):
    """Runs a Session method under the session's own lock: the library takes
    calls on different sessions at the same time, but those on one session
    must not overlap, and the session's output buffers are shared by its
    calls."""
    @functools.wraps(method)
    def locked(self, *args, **kwargs):
        with self._call_lock:
            return method(self, *args, **kwargs)
    return locked


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _warn(message):
    """warnings.warn, pointing at the first caller outside this package (the
    line of the user's code that called into it, through any wrapper)."""
    frame, level = sys._getframe(1), 2
    while frame is not None and \
            os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, stacklevel=level)


def error_message(code, library=None):
    """The library's message for a status code (0 or -1000 to -1024)."""
    lib = _lib.load(library)
    buf = ctypes.create_string_buffer(_MESSAGE_LENGTH)
    rc = lib.NAROResample_error_message(int(code), _MESSAGE_LENGTH, buf)
    if rc != 0:
        return "Unknown status code %d." % code
    return buf.value.decode("ascii", "replace")


class NaroError(Exception):
    """A status code returned by a library call, with the library's message,
    the call that returned it (`call`) and the arguments it was given
    (`arguments`, a short text)."""

    def __init__(self, code, message=None, call=None, arguments=None):
        self.code = int(code)
        self.message = message if message is not None else error_message(code)
        self.call = call
        self.arguments = arguments
        super().__init__(self.code, self.message)

    def __str__(self):
        where = ""
        if self.call:
            where = "%s(%s): " % (self.call, self.arguments) if self.arguments else \
                "%s: " % self.call
        return "%s%s (%d)" % (where, self.message, self.code)


class ParameterError(NaroError, ValueError):
    """An argument the binding refuses before calling the library, because the
    library would refuse it: names the argument, its value and the rule, and
    carries the code and message the library gives for it."""

    def __init__(self, code, call, parameter, value, rule, message=None):
        self.parameter = parameter
        self.value = value
        self.rule = rule
        super().__init__(code, message, call)

    def __str__(self):
        value = self.value
        shown = value if isinstance(value, str) and value.startswith("<") else repr(value)
        return "%s: %s=%s %s (the library refuses it with: %s (%d))" % (
            self.call, self.parameter, shown, self.rule, self.message, self.code)


def _format_arguments(**kwargs):
    return ", ".join("%s=%r" % kv for kv in kwargs.items())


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
    calls            process calls made (Session.track makes several)
    unprocessed_samples  samples per channel at the end of a recording that
                     were not fed, because they make less than one block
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
    calls: int = 1
    unprocessed_samples: int = 0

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
            state=last.state, calls=sum(r.calls for r in results),
            unprocessed_samples=sum(r.unprocessed_samples for r in results))


_P_DOUBLE = ctypes.POINTER(ctypes.c_double)
_cast = ctypes.cast


def _ptr(array):
    """A double pointer to a contiguous float64 array (the array must outlive
    the call that uses the pointer)."""
    if array is None:
        return None
    return _cast(array.__array_interface__["data"][0], _P_DOUBLE)


def _as_int(value, name):
    """An integer argument (numpy integers and exact floats pass); anything else
    is left as it is for the rules to refuse by name."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return int(value)
    return value


def _as_float(value, name, call):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ParameterError(_rules.E_INVALID_PARAMETER, call, name, value,
                             "must be a number") from None


class _OutputBuffers:
    """Output arrays of the process call, kept by the session and reused from
    call to call: they grow when a call needs more and are never zero-filled
    (the library writes every element a caller reads back)."""

    __slots__ = ("records", "rec_s", "rec_f", "rec_rpm", "pt_s", "pt_f",
                 "p_records", "p_rec_s", "p_rec_f", "p_rec_rpm", "p_pt_s", "p_pt_f")

    def __init__(self):
        for name in self.__slots__:
            setattr(self, name, None)

    def ensure(self, capacity, max_records, length, point_times):
        if self.records is None or self.records.size < capacity:
            self.records = np.empty(max(capacity, 1))
            self.p_records = _ptr(self.records)
        if self.rec_s is None or self.rec_s.size < max_records:
            n = max(max_records, 1)
            self.rec_s, self.rec_f, self.rec_rpm = np.empty(n), np.empty(n), np.empty(n)
            self.p_rec_s, self.p_rec_f, self.p_rec_rpm = (
                _ptr(self.rec_s), _ptr(self.rec_f), _ptr(self.rec_rpm))
        if point_times and (self.pt_s is None or self.pt_s.size < max_records * length):
            n = max(max_records * length, 1)
            self.pt_s, self.pt_f = np.empty(n), np.empty(n)
            self.p_pt_s, self.p_pt_f = _ptr(self.pt_s), _ptr(self.pt_f)


class Session:
    """One open session of the resampler; a context manager that closes it.

    The keywords are the arguments of NAROResample_init:
      num_channels       data channels (1 to 10000)
      num_tach_channels  tachometer channels whose edge times are passed (0 to 2);
                         0 finds the edges on data channel freq_ref_channel
                         (the analog tachometer: set its level with
                         analog_trigger_setup)
      sample_rate        Hz
      oversample_rate    1 (OVERSAMPLE_1): the library low-passes the input to a
                         quarter of the rate; 2 (OVERSAMPLE_2): the input is already
                         band-limited and taken as is
      block_size         samples per channel in one block (order mode: a multiple
                         of 64 up to 32768)
      pulses_per_rev     tachometer pulses per shaft revolution
      phase_ref_channel  tach channel with one pulse per revolution, -1 for none
                         (default: 0 with tach channels, -1 without)
      freq_ref_channel   data channel of the analog tachometer
      arm_source         0/"immediate" (ARM_IMMEDIATE), 1/"rpm" (ARM_RPM_STEPS: RPM
                         steps), 2/"time" (ARM_TIME_STEPS: time steps)
      arm_count          arm points per run, 0 for no limit
      trigger_source     0/"arm" (TRIGGER_AT_ARM: at the arm point), 1/"phase"
                         (TRIGGER_PHASE_EDGE: phase-reference edges)
      trigger_count      triggers per arm point, 0 for no limit
      trigger_spacing    checked only (>= 0)
      debug_flags        NARO_DEBUG_* bits
      library            path of libnaroresample to use (see _lib.find_library)

    Arguments the library would refuse raise ParameterError (a NaroError and a
    ValueError) naming the argument and the rule, before the library is called.
    The session's settings (order_resolution, max_order, record_length) change
    only when the library has accepted them.
    """

    def __init__(self, num_channels=1, num_tach_channels=1, sample_rate=25600.0,
                 oversample_rate=OVERSAMPLE_1, block_size=1024, pulses_per_rev=1,
                 phase_ref_channel=None, freq_ref_channel=0, arm_source=ARM_IMMEDIATE,
                 arm_count=0, trigger_source=TRIGGER_AT_ARM, trigger_count=1,
                 trigger_spacing=0.0, debug_flags=0, library=None):
        self.handle = None
        self._call_lock = threading.RLock()
        self._lib = _lib.load(library)
        self._library = library
        call = "NAROResample_init"
        if phase_ref_channel is None:
            phase_ref_channel = 0 if num_tach_channels > 0 else -1
        args = dict(
            num_channels=_as_int(num_channels, "num_channels"),
            num_tach_channels=_as_int(num_tach_channels, "num_tach_channels"),
            sample_rate=_as_float(sample_rate, "sample_rate", call),
            oversample_rate=_as_int(oversample_rate, "oversample_rate"),
            block_size=_as_int(block_size, "block_size"),
            pulses_per_rev=_as_int(pulses_per_rev, "pulses_per_rev"),
            phase_ref_channel=_as_int(phase_ref_channel, "phase_ref_channel"),
            freq_ref_channel=_as_int(freq_ref_channel, "freq_ref_channel"),
            arm_source=_as_int(_choice(arm_source, ARM_SOURCES, "arm_source"), "arm_source"),
            arm_count=_as_int(arm_count, "arm_count"),
            trigger_source=_as_int(_choice(trigger_source, TRIGGER_SOURCES, "trigger_source"),
                                   "trigger_source"),
            trigger_count=_as_int(trigger_count, "trigger_count"),
            trigger_spacing=_as_float(trigger_spacing, "trigger_spacing", call))
        self._refuse(_rules.init_rules(**args), call)
        self.num_channels = args["num_channels"]
        self.num_tach_channels = args["num_tach_channels"]
        self.sample_rate = args["sample_rate"]
        self.block_size = args["block_size"]
        self.pulses_per_rev = args["pulses_per_rev"]
        self.arm_source = args["arm_source"]
        self.trigger_source = args["trigger_source"]
        self.trigger_count = args["trigger_count"]
        handle = ctypes.c_int32(0)
        rc = self._lib.NAROResample_init(*args.values(), int(debug_flags) & 0xFFFFFFFF,
                                         ctypes.byref(handle))
        self._check(rc, call, _format_arguments(**args))
        self.handle = handle.value
        self._set_defaults()
        self._out = _OutputBuffers()
        # Scalar outputs of the process call, passed by reference every call.
        self._freq, self._done, self._state = (ctypes.c_int32(), ctypes.c_int32(),
                                               ctypes.c_int32())
        self._rpm, self._ts, self._tf = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
        self._refs = tuple(ctypes.byref(v) for v in (self._freq, self._done, self._rpm,
                                                      self._ts, self._tf, self._state))
        # Edge counts and pointers of the process call, filled in every call.
        n = self.tach_records
        self._edge_arrays = ((ctypes.c_int32 * n)(), (_P_DOUBLE * n)(), (_P_DOUBLE * n)())
        self._err_code = ctypes.c_int32(0)
        self._err_buf = ctypes.create_string_buffer(_MESSAGE_LENGTH)

    # -- bookkeeping ----------------------------------------------------------
    def _set_defaults(self):
        self.order_resolution = 1.0
        self.max_order = 0.0
        self.record_length = self.pulses_per_rev

    @staticmethod
    def _refuse(broken, call):
        if broken is not None:
            code, name, value, rule = broken
            raise ParameterError(code, call, name, value, rule, error_message(code))

    def _check(self, rc, call, arguments=None):
        if rc != 0:
            raise NaroError(rc, self.error_message(rc), call, arguments)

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
    @_one_call_at_a_time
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

    @_one_call_at_a_time
    def reset(self):
        """Back to idle and the default settings (edge mode, default arm sweep and
        analog trigger); pending samples, edges, triggers and errors are dropped."""
        self._check(self._lib.NAROResample_reset(self._require_open()), "NAROResample_reset")
        self._set_defaults()

    @_one_call_at_a_time
    def abort(self):
        """Return the acquisition machine to idle, dropping buffered samples and edges."""
        self._check(self._lib.NAROResample_abort(self._require_open()), "NAROResample_abort")

    # -- setup ------------------------------------------------------------------
    @_one_call_at_a_time
    def order_setup(self, order_resolution=1.0, max_order=0.0):
        """Order mode (max_order > 0) or edge mode (max_order 0); a record spans
        1/order_resolution revolutions. Returns the record length.

        Only while idle. When the library refuses (a bad argument, not idle, or
        no memory for the new buffers) its previous settings stay in force, and
        so do the session's."""
        call = "NAROResample_order_setup"
        handle = self._require_open()
        res = _as_float(order_resolution, "order_resolution", call)
        top = _as_float(max_order, "max_order", call)
        self._refuse(_rules.order_setup_rules(res, top, self.pulses_per_rev,
                                              self.block_size), call)
        length = ctypes.c_int32(self.record_length)
        rc = self._lib.NAROResample_order_setup(handle, res, top, ctypes.byref(length))
        self._check(rc, call, _format_arguments(order_resolution=res, max_order=top))
        self.order_resolution, self.max_order, self.record_length = res, top, length.value
        return self.record_length

    @_one_call_at_a_time
    def arm_setup(self, arm_start=0.0, arm_delta=1.0, arm_stop=10.0, arm_mode=ARM_RISING):
        """Arm sweep: RPM ladder arm_start..arm_stop spaced arm_delta (RPM steps),
        or arm_delta seconds (time steps); arm_mode 0/"rising" (ARM_RISING),
        1/"falling" (ARM_FALLING), 2/"both" (ARM_BOTH)."""
        call = "NAROResample_arm_setup"
        handle = self._require_open()
        args = dict(arm_start=_as_float(arm_start, "arm_start", call),
                    arm_delta=_as_float(arm_delta, "arm_delta", call),
                    arm_stop=_as_float(arm_stop, "arm_stop", call),
                    arm_mode=_as_int(_choice(arm_mode, ARM_MODES, "arm_mode"), "arm_mode"))
        self._refuse(_rules.arm_setup_rules(**args), call)
        rc = self._lib.NAROResample_arm_setup(handle, *args.values())
        self._check(rc, call, _format_arguments(**args))

    @_one_call_at_a_time
    def analog_trigger_setup(self, level=0.0, hysteresis=0.01, slope=SLOPE_RISING):
        """Level crossing of the analog tachometer (sample units): an edge where
        the tachometer channel crosses `level` in the direction of `slope`
        (0/"rising", SLOPE_RISING, or 1/"falling", SLOPE_FALLING), the next one
        only after it has gone back past level -/+ hysteresis."""
        call = "NAROResample_analog_trigger_setup"
        handle = self._require_open()
        args = dict(level=_as_float(level, "level", call),
                    hysteresis=_as_float(hysteresis, "hysteresis", call),
                    slope=_as_int(_choice(slope, SLOPES, "slope"), "slope"))
        self._refuse(_rules.analog_trigger_rules(**args), call)
        rc = self._lib.NAROResample_analog_trigger_setup(handle, *args.values())
        self._check(rc, call, _format_arguments(**args))

    # -- processing -----------------------------------------------------------
    def _samples(self, data, call="NAROResample_process"):
        """Samples as a channels x samples float64 array; names the argument and
        the rule when the shape is wrong, and recognises the transposed layout."""
        x = np.asarray(data, dtype=np.float64)
        C = self.num_channels
        if x.ndim == 1 and C == 1:
            x = x.reshape(1, -1)
        if x.ndim != 2 or x.shape[0] != C:
            if x.ndim == 2 and x.shape[1] == C:
                rule = ("looks transposed: %s is samples x channels, the session takes "
                        "channels x samples (pass data.T)" % (x.shape,))
            else:
                rule = "must be channels x samples with %d channel%s, not shape %s" % (
                    C, "" if C == 1 else "s", x.shape)
            raise ParameterError(_rules.E_INVALID_PARAMETER, call, "data",
                                 "<array of shape %s>" % (x.shape,), rule)
        return x

    def _blocks(self, data):
        """Samples (channels x samples) as the library's block layout."""
        x = self._samples(data)
        n = x.shape[1]
        if n % self.block_size:
            raise ParameterError(
                _rules.E_INVALID_PARAMETER, "NAROResample_process", "data",
                "<array of shape %s>" % (x.shape,), "holds %d samples per channel, not a whole number of blocks of "
                "block_size=%d (Session.track reports a shorter tail)" % (n, self.block_size))
        nb = n // self.block_size
        if nb > _INT32_MAX:
            raise ParameterError(_rules.E_INVALID_PARAMETER, "NAROResample_process", "data",
                                 "<array>", "holds more than 2^31 - 1 blocks")
        if self.num_channels == 1 or nb == 1:
            blocks = np.ascontiguousarray(x)        # already the block layout
        else:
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
            raise ParameterError(_rules.E_INVALID_PARAMETER, "NAROResample_process", "edges",
                                 "<%s>" % type(edges).__name__,
                                 "must be a list of %d entries (one per tach channel)" % n)
        return [split_times(e) for e in entries]

    def _drain_errors(self):
        errors = []
        code, buf = self._err_code, self._err_buf
        get_error = self._lib.NAROResample_get_error
        for _ in range(_MAX_ERROR_DRAIN):
            rc = get_error(self.handle, ctypes.byref(code), _MESSAGE_LENGTH, buf)
            self._check(rc, "NAROResample_get_error")
            if code.value == 0:
                break
            errors.append((code.value, buf.value.decode("ascii", "replace")))
        return errors

    def default_max_records(self):
        """Records one process call takes by default: 256, fewer when 256 records
        would take more than 64 MB."""
        per_record = self.num_channels * self.record_length
        return max(1, min(_DEFAULT_RECORDS, _DEFAULT_OUTPUT_DOUBLES // max(per_record, 1),
                          _INT32_MAX // max(per_record, 1)))

    @_one_call_at_a_time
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
                    queued (-1021 is posted) and a later call writes it (see
                    track, which makes those calls). By default 256, fewer when
                    records are so large that 256 of them would take more than
                    64 MB
        output_capacity  doubles for the records (default: max_records records)
        point_times whether to collect the time of every point

        Returns a ProcessResult. Codes the call itself returns (a bad handle, a
        bad pointer, a non-finite data time) raise NaroError; errors posted while
        processing are in result.errors. The output buffers belong to the
        session and are reused by the next call; the result holds copies of
        what this call wrote.
        """
        call = "NAROResample_process"
        handle = self._require_open()
        L = self.record_length
        C = self.num_channels
        per_record = C * L
        if max_records is None:
            max_records = self.default_max_records()
        max_records = _as_int(max_records, "max_records")
        if not isinstance(max_records, int) or not 0 <= max_records <= _INT32_MAX:
            raise ParameterError(_rules.E_INVALID_PARAMETER, call, "max_records", max_records,
                                 "must be an integer from 0 to 2^31 - 1")
        if output_capacity is None:
            # records beyond what an int32 count of doubles holds stay queued
            max_records = min(max_records, _INT32_MAX // per_record)
            output_capacity = max_records * per_record
        output_capacity = _as_int(output_capacity, "output_capacity")
        if not isinstance(output_capacity, int) or not 0 <= output_capacity <= _INT32_MAX:
            raise ParameterError(_rules.E_INVALID_PARAMETER, call, "output_capacity",
                                 output_capacity, "must be an integer from 0 to 2^31 - 1 "
                                 "doubles")

        if data is None:
            nb, blocks, seconds, fraction = 0, None, 0.0, 0.0
        else:
            nb, blocks = self._blocks(data)
            seconds, fraction = split_time(t0)
            if not (math.isfinite(seconds) and math.isfinite(fraction)):
                raise ParameterError(_rules.E_INVALID_PARAMETER, call, "t0", t0,
                                     "must be a finite time", error_message(-1016))

        counts = seconds_pp = fraction_pp = None
        keep = None
        if edges is not None:
            pairs = self._edges(edges)
            counts, seconds_pp, fraction_pp = self._edge_arrays
            for c, (s, f) in enumerate(pairs):
                counts[c] = s.size
                seconds_pp[c] = _ptr(s) if s.size else None
                fraction_pp[c] = _ptr(f) if s.size else None
            keep = pairs

        out = self._out
        out.ensure(output_capacity, max_records, L, point_times)
        refs = self._refs
        rc = self._lib.NAROResample_process(
            handle, nb, _ptr(blocks), seconds, fraction,
            counts, seconds_pp, fraction_pp,
            max_records, output_capacity,
            refs[0], refs[1], out.p_rec_s, out.p_rec_f, out.p_rec_rpm,
            out.p_pt_s if point_times else None, out.p_pt_f if point_times else None,
            out.p_records, refs[2], refs[3], refs[4], refs[5])
        del keep
        errors = self._drain_errors() if rc != -1017 else []
        if rc != 0 and (not errors or errors[0][0] != rc):
            # Returned by the call's own checks, before anything changed.
            raise NaroError(rc, self.error_message(rc), call)

        n = self._done.value
        if point_times:
            pts = out.pt_s[:n * L].reshape(n, L).copy()
            ptf = out.pt_f[:n * L].reshape(n, L).copy()
        else:
            pts = np.full((n, L), np.nan)
            ptf = np.full((n, L), np.nan)
        return ProcessResult(
            records=out.records[:n * per_record].reshape(n, C, L).copy(),
            trigger_seconds=out.rec_s[:n].copy(), trigger_fraction=out.rec_f[:n].copy(),
            rpm=out.rec_rpm[:n].copy(), point_seconds=pts, point_fraction=ptf,
            code=rc, errors=errors, freq_channel=self._freq.value,
            current_rpm=self._rpm.value, time_seconds=self._ts.value,
            time_fraction=self._tf.value, state=self._state.value)

    @_one_call_at_a_time
    def drain(self, max_records=None, point_times=True, max_calls=100000, after=None):
        """Call the library without new data until the records it held back
        (because a call's max_records or output buffer was full) are out.
        Returns the joined ProcessResult of those calls (at least one).

        With an unlimited trigger_count the library can repeat one trigger for
        ever (triggers at the arm point all fall on the arm time); draining
        stops, with a warning, at a call that fills max_records without a
        trigger later than `after` (default: the latest before this drain)."""
        results = []
        max_records = self.default_max_records() if max_records is None else max_records
        latest = -math.inf if after is None else after
        for _ in range(max_calls):
            r = self.process(None, max_records=max_records, point_times=point_times)
            results.append(r)
            if not _held_back(r, max_records):
                break
            newest = float(np.max(r.trigger_times)) if r.records_done else -math.inf
            if self.trigger_count == 0 and not newest > latest:
                _warn("the library repeats the trigger at %.9g s without end "
                      "(trigger_count=0, the unlimited count); stopped fetching "
                      "its records" % newest)
                break
            latest = max(latest, newest)
        return ProcessResult.concatenate(results, points=self.record_length,
                                         channels=self.num_channels)

    @_one_call_at_a_time
    def track(self, data, t0=0.0, edges=None, blocks_per_call=8, max_records=None,
              point_times=True, partial="report"):
        """Feed a whole recording as a driver would and return every record.

        blocks_per_call blocks go to each process call, each call with the
        edges that fall before the end of its samples (the last call takes the
        rest). Whenever a call fills max_records (or its output buffer), the
        library holds the next records back: track keeps calling without new
        data until they are out, before it feeds more samples, so no record is
        lost however small max_records is.

        A tail of fewer than block_size samples per channel at the end cannot be
        fed: partial="report" (default) leaves it out, warns, and counts it in
        result.unprocessed_samples; partial="error" refuses the recording.

        Returns the joined ProcessResult (records and errors of all calls in
        order; result.calls says how many calls were made)."""
        x = self._samples(data, "track")
        n = x.shape[1]
        bpc = _as_int(blocks_per_call, "blocks_per_call")
        if not isinstance(bpc, int) or bpc < 1:
            raise ParameterError(_rules.E_INVALID_PARAMETER, "track", "blocks_per_call",
                                 blocks_per_call, "must be an integer >= 1")
        if max_records is None:
            max_records = self.default_max_records()
        max_records = _as_int(max_records, "max_records")
        if not isinstance(max_records, int) or max_records < 1:
            raise ParameterError(_rules.E_INVALID_PARAMETER, "track", "max_records",
                                 max_records, "must be an integer >= 1 (records per call)")
        if partial not in ("report", "error"):
            raise ValueError("partial must be 'report' or 'error', not %r" % (partial,))
        tail = n % self.block_size
        if tail and partial == "error":
            raise ParameterError(
                _rules.E_INVALID_PARAMETER, "track", "data", "<array>",
                "ends with %d samples per channel, less than one block of %d"
                % (tail, self.block_size))
        n -= tail
        s0, f0 = split_time(t0)
        step = bpc * self.block_size
        calls = max(1, -(-n // step))
        pairs = None if edges is None else self._edges(edges)
        # Edge times relative to t0, to share them out among the calls.
        rel = None if pairs is None else [(s - s0) + (f - f0) for s, f in pairs]
        start = [0] * len(pairs) if pairs is not None else None
        results = []
        latest = -math.inf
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
            r = self.process(x[:, a:b] if b > a else None, t, call_edges,
                             max_records=max_records, point_times=point_times)
            results.append(r)
            if r.records_done:
                latest = max(latest, float(np.max(r.trigger_times)))
            if _held_back(r, max_records):
                d = self.drain(max_records, point_times, after=latest)
                results.append(d)
                if d.records_done:
                    latest = max(latest, float(np.max(d.trigger_times)))
        result = ProcessResult.concatenate(results, points=self.record_length,
                                           channels=self.num_channels)
        if tail:
            result.unprocessed_samples = tail
            _warn("the last %d samples per channel make less than one block of %d "
                  "and were not processed" % (tail, self.block_size))
        return result


def _held_back(result, max_records):
    """True when the library kept records for a later call: the call filled
    max_records, or posted -1021 (max_records reached) or -1022 (out_data full)."""
    return result.records_done >= max_records > 0 or any(
        c in (-1021, -1022) for c in result.error_codes())
