"""The binding against the library called from C, and its error handling."""

import os
import sys
import struct
import subprocess

import numpy as np
import pytest

import naroresample as nr

# --------------------------------------------------------------------------
# Scripted sessions, run once through the binding and once through the C
# program tests/reference/naro_py_reference.c, which must agree bit for bit.


def _split(times, base):
    t = np.asarray(times, dtype=np.float64)
    whole = np.floor(t)
    return whole + base, t - whole


def _calls(run, base_seconds, blocks_per_call, num_tach, gap_after=None, second_tach=None):
    """Process calls of a driver: data blocks with their split start time and
    the edges that fall inside them, per tach channel record."""
    bs = run.block_size
    n = run.data.shape[1]
    step = blocks_per_call * bs
    tach = [run.edges] + ([second_tach] if second_tach is not None else [])
    taken = [0] * len(tach)
    calls = []
    shift = 0.0
    for k, a in enumerate(range(0, n, step)):
        b = min(n, a + step)
        if gap_after is not None and k == gap_after:
            shift = 7.0 / run.sample_rate          # the recorder lost seven samples
        start = a / run.sample_rate + shift
        t0 = (base_seconds + np.floor(start), start - np.floor(start))
        edges = None
        if num_tach > 0:
            edges = []
            for c, e in enumerate(tach):
                stop = int(np.searchsorted(e, b / run.sample_rate))
                edges.append(_split(e[taken[c]:stop], base_seconds))
                taken[c] = stop
        calls.append((run.data[:, a:b], t0, edges))
    # One last call without data collects what the kept triggers still need.
    calls.append((None, (base_seconds, 0.0), None))
    return calls


SCENARIOS = {
    # order mode, two data channels, one tach channel, RPM-step arming, a
    # small max_records (triggers kept for the next call) and a data gap
    "order_rpm_steps": dict(
        init=dict(num_channels=2, num_tach_channels=1, sample_rate=8192.0, oversample_rate=1,
                  block_size=512, pulses_per_rev=1, arm_source=1, trigger_source=0,
                  trigger_count=1),
        order=(0.25, 8.0), arm=(700.0, 100.0, 3500.0, 0), analog=None, max_records=2,
        run=dict(duration=3.0, rpm_start=600.0, rpm_stop=3600.0, channels=2,
                 pulses_per_rev=1),
        blocks_per_call=3, gap_after=9),
    # two tach channels (4 pulses per revolution, and a once-per-revolution
    # phase reference), immediate arming, triggers on phase edges
    "two_tach_phase_edges": dict(
        init=dict(num_channels=1, num_tach_channels=2, sample_rate=8192.0, oversample_rate=2,
                  block_size=256, pulses_per_rev=4, phase_ref_channel=1, arm_source=0,
                  trigger_source=1, trigger_count=0),
        order=(0.5, 12.0), arm=None, analog=None, max_records=3,
        run=dict(duration=2.0, rpm_start=900.0, rpm_stop=2400.0, channels=1,
                 pulses_per_rev=4),
        blocks_per_call=5, gap_after=None),
    # edge mode with 16 pulses per revolution, time-step arming
    "edge_mode_time_steps": dict(
        init=dict(num_channels=1, num_tach_channels=1, sample_rate=4096.0, oversample_rate=1,
                  block_size=100, pulses_per_rev=16, arm_source=2, trigger_source=0,
                  trigger_count=1),
        order=(1.0, 0.0), arm=(0.0, 0.1, 10.0, 0), analog=None, max_records=8,
        run=dict(duration=2.0, rpm_start=600.0, rpm_stop=1800.0, channels=1,
                 pulses_per_rev=16),
        blocks_per_call=7, gap_after=None),
    # analog tachometer: the pulse train is data channel 1
    "analog_tach": dict(
        init=dict(num_channels=2, num_tach_channels=0, sample_rate=8192.0, oversample_rate=1,
                  block_size=512, pulses_per_rev=1, freq_ref_channel=1, arm_source=0,
                  trigger_source=0, trigger_count=1),
        order=(0.5, 10.0), arm=None, analog=(0.5, 0.1, 0), max_records=16,
        run=dict(duration=3.0, rpm_start=600.0, rpm_stop=3000.0, channels=1,
                 pulses_per_rev=1, tach_channel=True),
        blocks_per_call=4, gap_after=None),
}


def _scenario_calls(sc):
    run = nr.run_up(sample_rate=sc["init"]["sample_rate"], block_size=sc["init"]["block_size"],
                    noise=0.01, **sc["run"])
    second = None
    if sc["init"]["num_tach_channels"] == 2:
        # once-per-revolution phase edges at every fourth edge of channel 0
        second = run.edges[(np.round(run.angle(run.edges) * 4).astype(int) % 4) == 0]
    return _calls(run, 1000.0, sc["blocks_per_call"], sc["init"]["num_tach_channels"],
                  sc["gap_after"], second)


def _write_input(path, sc, calls):
    init = dict(phase_ref_channel=0 if sc["init"]["num_tach_channels"] else -1,
                freq_ref_channel=0, arm_count=0, trigger_spacing=0.0)
    init.update(sc["init"])
    arm = sc["arm"] or (0.0, 1.0, 10.0, 0)
    analog = sc["analog"] or (0.0, 0.01, 0)
    setup = 1 | (2 if sc["arm"] else 0) | (4 if sc["analog"] else 0)
    C, bs = init["num_channels"], init["block_size"]
    n_rec = max(init["num_tach_channels"], 1)
    with open(path, "wb") as f:
        f.write(struct.pack("<16i", C, init["num_tach_channels"], init["oversample_rate"], bs,
                            init["pulses_per_rev"], init["phase_ref_channel"],
                            init["freq_ref_channel"], init["arm_source"], init["arm_count"],
                            init["trigger_source"], init["trigger_count"], arm[3], analog[2],
                            sc["max_records"], len(calls), setup))
        f.write(struct.pack("<9d", init["sample_rate"], init["trigger_spacing"], sc["order"][0],
                            sc["order"][1], arm[0], arm[1], arm[2], analog[0], analog[1]))
        for data, t0, edges in calls:
            nb = 0 if data is None else data.shape[1] // bs
            counts = [0] * n_rec if edges is None else [e[0].size for e in edges]
            f.write(struct.pack("<2i", nb, 0 if edges is None else 1))
            f.write(struct.pack("<%di" % n_rec, *counts))
            f.write(struct.pack("<2d", *t0))
            # block b, channel c, sample i at (b * C + c) * bs + i
            for b in range(nb):
                for c in range(C):
                    f.write(np.asarray(data[c, b * bs:(b + 1) * bs], "<f8").tobytes())
            for e in edges or []:
                f.write(np.asarray(e[0], "<f8").tobytes())
                f.write(np.asarray(e[1], "<f8").tobytes())
    return init


class _Reader:
    def __init__(self, blob):
        self.blob, self.pos = blob, 0

    def ints(self, n):
        v = np.frombuffer(self.blob, "<i4", n, self.pos)
        self.pos += 4 * n
        return v

    def reals(self, n):
        v = np.frombuffer(self.blob, "<f8", n, self.pos)
        self.pos += 8 * n
        return v


def _same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64).reshape(-1)
    b = np.ascontiguousarray(b, dtype=np.float64).reshape(-1)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_records_equal_the_library_called_from_c(name, library, reference, tmp_path):
    sc = SCENARIOS[name]
    calls = _scenario_calls(sc)
    path = tmp_path / "input.bin"
    init = _write_input(path, sc, calls)
    out = subprocess.run([reference, str(path)], check=True, capture_output=True,
                         env=dict(os.environ)).stdout
    ref = _Reader(out)
    status, length = ref.ints(2)
    assert status == 0

    with nr.Session(library=library, **init) as s:
        assert s.order_setup(*sc["order"]) == length
        if sc["arm"]:
            s.arm_setup(*sc["arm"])
        if sc["analog"]:
            s.analog_trigger_setup(*sc["analog"])
        total = 0
        codes_seen = set()
        for k, (data, t0, edges) in enumerate(calls):
            r = s.process(data, t0, edges, max_records=sc["max_records"])
            rc, done, state, freq = ref.ints(4)
            rpm, ts, tf = ref.reals(3)
            where = "%s call %d" % (name, k)
            assert (r.code, r.records_done, r.state, r.freq_channel) == \
                (rc, done, state, freq), where
            assert _same_bits([r.current_rpm, r.time_seconds, r.time_fraction],
                              [rpm, ts, tf]), where
            L, C = length, init["num_channels"]
            for got, want in ((r.trigger_seconds, ref.reals(done)),
                              (r.trigger_fraction, ref.reals(done)),
                              (r.rpm, ref.reals(done)),
                              (r.point_seconds, ref.reals(done * L)),
                              (r.point_fraction, ref.reals(done * L)),
                              (r.records, ref.reals(done * C * L))):
                assert _same_bits(got, want), where
            assert r.records.shape == (done, C, L)
            n_codes = ref.ints(1)[0]
            assert r.error_codes() == list(ref.ints(n_codes)), where
            total += done
            codes_seen.update(r.error_codes())
    assert ref.pos == len(out)
    assert total >= 8, "the scenario must produce records to compare"
    if sc["max_records"] <= 3:
        assert -1021 in codes_seen        # triggers were kept between calls
    if sc["gap_after"] is not None:
        assert -1023 in codes_seen


# --------------------------------------------------------------------------
# Errors returned by calls raise NaroError with the library's own message.

INIT_ERRORS = [
    (dict(oversample_rate=3), -1014, "Invalid oversample rate specified."),
    (dict(num_channels=0), -1016, "Invalid parameter value specified."),
    (dict(pulses_per_rev=0), -1013,
     "Invalid tachometer pulses per revolution value specified."),
    (dict(num_tach_channels=2, phase_ref_channel=-1), -1012,
     "Invalid phase reference channel specified."),
    (dict(num_tach_channels=0, num_channels=2, freq_ref_channel=2), -1015,
     "Invalid frequency reference channel specified."),
    (dict(arm_source=3), -1019, "Invalid arm source specified."),
    (dict(trigger_source=2), -1020, "Invalid trigger source specified."),
]


@pytest.mark.parametrize("kwargs,code,message", INIT_ERRORS)
def test_init_errors_raise_code_and_message(kwargs, code, message, library):
    with pytest.raises(nr.NaroError) as info:
        nr.Session(library=library, **kwargs)
    assert (info.value.code, info.value.message) == (code, message)
    assert message in str(info.value) and str(code) in str(info.value)


SETUP_ERRORS = [
    ("order_setup", dict(order_resolution=2.0, max_order=1.0), -1016),
    ("order_setup", dict(order_resolution=0.0, max_order=10.0), -1016),
    ("arm_setup", dict(arm_start=500.0, arm_delta=10.0, arm_stop=500.0), -1016),
    ("arm_setup", dict(arm_start=0.0, arm_delta=0.0, arm_stop=100.0), -1016),
    ("analog_trigger_setup", dict(level=0.0, hysteresis=0.1, slope=2), -1016),
    ("analog_trigger_setup", dict(level=0.0, hysteresis=-1.0, slope=0), -1016),
]


@pytest.mark.parametrize("call,kwargs,code", SETUP_ERRORS)
def test_setup_errors_raise(call, kwargs, code, library):
    with nr.Session(library=library) as s:
        with pytest.raises(nr.NaroError) as info:
            getattr(s, call)(**kwargs)
        assert info.value.code == code
        assert info.value.message == nr.error_message(code)


def _running_session(library):
    run = nr.run_up(duration=1.0, sample_rate=4096.0, block_size=512, resonance=None)
    s = nr.Session(library=library, sample_rate=4096.0, block_size=512, arm_source="rpm")
    s.order_setup(0.5, 8.0)
    s.arm_setup(arm_start=100.0, arm_delta=1000.0, arm_stop=20000.0)
    r = s.process(run.data, 0.0, run.edges)
    assert r.state != nr.STATE_IDLE
    return s


def test_state_errors_and_closed_session(library):
    s = _running_session(library)
    with s:
        with pytest.raises(nr.NaroError) as info:
            s.order_setup(1.0, 10.0)
        assert (info.value.code, info.value.message) == \
            (-1009, "Invalid operation in current process state.")
        s.abort()
        assert s.order_setup(1.0, 10.0) == 64       # idle again after abort
    assert s.closed
    for call in (s.reset, s.abort, lambda: s.process()):
        with pytest.raises(nr.NaroError) as info:
            call()
        assert (info.value.code, info.value.message) == (-1017, "Invalid session handle.")


def test_returned_process_errors_raise_and_posted_ones_are_returned(library):
    with nr.Session(library=library, block_size=1000, sample_rate=1000.0) as s:
        # nothing to work on: -1000 is posted, not raised
        r = s.process()
        assert (r.code, r.errors, r.state, r.records_done) == \
            (-1000, [(-1000, "Not enough tachometer data available yet.")], 0, 0)
        # a time that is not a number is refused by the call itself
        with pytest.raises(nr.NaroError) as info:
            s.process(np.zeros(1000), float("nan"))
        assert (info.value.code, info.value.call) == (-1016, "NAROResample_process")
        # two blocks at 100.25 s: the next sample is expected at 102.25 s
        r = s.process(np.zeros(2000), (100.0, 0.25))
        assert (r.time_seconds, r.time_fraction) == (102.0, 0.25)
        # 0.4 samples late passes, 0.6 samples late is a gap, posted and returned
        assert s.process(np.zeros(1000), (102.0, 0.2504)).error_codes() == [-1000]
        r = s.process(np.zeros(1000), (103.0, 0.2506))
        assert r.code == -1023
        assert r.errors[0] == (-1023, "ADC data is not continous")
        assert r.time_seconds == 104.0
        assert r.time_fraction == pytest.approx(0.2506, abs=1e-9)


def test_twenty_sessions_at_most(library):
    sessions = []
    try:
        for _ in range(20):
            sessions.append(nr.Session(library=library))
        assert sorted(s.handle for s in sessions) == list(range(1000, 1020))
        with pytest.raises(nr.NaroError) as info:
            nr.Session(library=library)
        assert (info.value.code, info.value.message) == (-1018, "Too many sessions opened.")
    finally:
        for s in sessions:
            s.close()


def test_input_shapes_are_checked(library):
    with nr.Session(library=library, num_channels=2, block_size=64) as s:
        with pytest.raises(ValueError, match="whole number of blocks"):
            s.process(np.zeros((2, 100)), 0.0)
        with pytest.raises(ValueError, match="2 channels"):
            s.process(np.zeros((3, 128)), 0.0)
    with nr.Session(library=library, num_tach_channels=2, phase_ref_channel=1) as s:
        with pytest.raises(ValueError, match="one per tach channel"):
            s.process(None, 0.0, edges=np.arange(3.0))


def test_split_times_keep_the_time():
    t = np.array([0.0, 0.25, 1234567.875, 3.0 - 2.0**-40])
    s, f = nr.split_times(t)
    assert np.array_equal(s + f, t) and np.all((f >= 0) & (f < 1)) and np.all(s == np.floor(t))
    assert nr.split_time(12.5) == (12.0, 0.5)
    assert nr.split_time((7.0, 0.125)) == (7.0, 0.125)
    s2, f2 = nr.split_times((s, f))
    assert np.array_equal(s2, s) and np.array_equal(f2, f)


def test_revision(library):
    assert nr.revision(library) == (1, 0, 3)


# --------------------------------------------------------------------------
# Loading the library.

_CTYPES = {
    "int32_t": "c_int", "uint32_t": "c_uint", "double": "c_double",
    "int32_t*": "LP_c_int", "constint32_t*": "LP_c_int",
    "double*": "LP_c_double", "constdouble*": "LP_c_double",
    "constdouble*const*": "LP_LP_c_double", "char*": "c_char_p",
}


def test_signatures_match_the_public_header():
    import re
    from naroresample import _lib
    header = open(os.path.join(os.path.dirname(__file__), "..", "..", "include",
                               "naro_resample.h")).read()
    decls = re.findall(r"NARO_API\s+int32_t\s+(NAROResample_\w+)\s*\(([^)]*)\)", header)
    assert len(decls) == 11 and {d[0] for d in decls} == set(_lib.SIGNATURES)
    for name, params in decls:
        types = []
        for p in params.split(","):
            p = re.sub(r"\s+", " ", p).strip()
            m = re.fullmatch(r"(.*?)\s*(\w+)", p)       # drop the parameter name
            types.append(_CTYPES[m.group(1).replace(" ", "")])
        got = [t.__name__ for t in _lib.SIGNATURES[name]]
        assert got == types, name
    assert len(_lib.SIGNATURES["NAROResample_process"]) == 22


# The named values of the settings: the binding cannot include the header, so
# each of its constants (the macro's name without NARO_), each table of names
# the calls take, and the values each argument rule accepts are compared with
# the #define lines of naro_resample.h.
_INIT_ARGS = dict(num_channels=1, num_tach_channels=1, sample_rate=1000.0, oversample_rate=1,
                  block_size=1024, pulses_per_rev=1, phase_ref_channel=0, freq_ref_channel=0,
                  arm_source=0, arm_count=0, trigger_source=0, trigger_count=1,
                  trigger_spacing=0.0)
NAMED_VALUES = [
    # argument, the binding's table of names (None: numbers only), macros, rule
    ("oversample_rate", None, ["NARO_OVERSAMPLE_1", "NARO_OVERSAMPLE_2"],
     lambda v: _rules_of().init_rules(**dict(_INIT_ARGS, oversample_rate=v))),
    ("arm_source", ("ARM_SOURCES", {"immediate": "NARO_ARM_IMMEDIATE", "rpm": "NARO_ARM_RPM_STEPS",
                                    "time": "NARO_ARM_TIME_STEPS"}),
     ["NARO_ARM_IMMEDIATE", "NARO_ARM_RPM_STEPS", "NARO_ARM_TIME_STEPS"],
     lambda v: _rules_of().init_rules(**dict(_INIT_ARGS, arm_source=v))),
    ("arm_mode", ("ARM_MODES", {"rising": "NARO_ARM_RISING", "falling": "NARO_ARM_FALLING",
                                "both": "NARO_ARM_BOTH"}),
     ["NARO_ARM_RISING", "NARO_ARM_FALLING", "NARO_ARM_BOTH"],
     lambda v: _rules_of().arm_setup_rules(0.0, 1.0, 2.0, v)),
    ("trigger_source", ("TRIGGER_SOURCES", {"arm": "NARO_TRIGGER_AT_ARM",
                                            "phase": "NARO_TRIGGER_PHASE_EDGE"}),
     ["NARO_TRIGGER_AT_ARM", "NARO_TRIGGER_PHASE_EDGE"],
     lambda v: _rules_of().init_rules(**dict(_INIT_ARGS, trigger_source=v))),
    ("slope", ("SLOPES", {"rising": "NARO_SLOPE_RISING", "falling": "NARO_SLOPE_FALLING"}),
     ["NARO_SLOPE_RISING", "NARO_SLOPE_FALLING"],
     lambda v: _rules_of().analog_trigger_rules(0.0, 0.0, v)),
]


def _rules_of():
    from naroresample import _rules
    return _rules


@pytest.mark.parametrize("argument,table,macros,rule", NAMED_VALUES, ids=[r[0] for r in NAMED_VALUES])
def test_named_values_match_the_public_header(argument, table, macros, rule):
    import re
    from naroresample import session
    path = os.path.join(os.path.dirname(__file__), "..", "..", "include", "naro_resample.h")
    with open(path) as f:
        defines = dict(re.findall(r"^#define\s+(NARO_(?:OVERSAMPLE|ARM|TRIGGER|SLOPE)_\w+)\s+(-?\d+)\b",
                                  f.read(), re.M))
    header = {name: int(value) for name, value in defines.items()}
    # Every setting macro of the header belongs to one argument of this table.
    assert sorted(header) == sorted(m for row in NAMED_VALUES for m in row[2])
    for macro in macros:
        short = macro[len("NARO_"):]
        assert getattr(nr, short) == getattr(session, short) == header[macro], macro
    if table is not None:
        name, names = table
        assert getattr(session, name) == {k: header[m] for k, m in names.items()}
    # The binding's own check accepts exactly the header's values.
    accepted = {header[m] for m in macros}
    for v in range(min(accepted) - 2, max(accepted) + 3):
        broken = rule(v)
        assert (broken is None) == (v in accepted), (argument, v, broken)
        if broken is not None:
            assert broken[1] == argument


# The speed estimator's library is searched for the same way, under its own
# name and environment variable.
@pytest.mark.parametrize("which, env, stem", [("RESAMPLER", "NARO_LIBRARY", "naroresample"),
                                              ("speed", "NARO_SPEED_LIBRARY", "narospeed")])
def test_library_search_order(tmp_path, monkeypatch, which, env, stem):
    from naroresample import _lib, speed
    search = speed.SEARCH if which == "speed" else _lib.RESAMPLER
    find = speed.find_library if which == "speed" else _lib.find_library
    monkeypatch.setenv(env, "/from/env/lib%s.so" % stem)
    assert find("/given/lib%s.so" % stem) == "/given/lib%s.so" % stem
    assert find() == "/from/env/lib%s.so" % stem
    monkeypatch.delenv(env)
    # a build with AddressSanitizer cannot be loaded here and is passed over
    for sub, blob in (("build-asan", b"\x7fELF...libasan.so.8..."),
                      ("build-rel/sub", b"\x7fELF...plain...")):
        (tmp_path / sub).mkdir(parents=True)
        (tmp_path / sub / ("lib%s.so" % stem)).write_bytes(blob)
        (tmp_path / sub / "libother.so").write_bytes(b"\x7fELF...plain...")
    assert _lib.tree_candidates(str(tmp_path), search) == \
        [os.path.realpath(tmp_path / ("build-rel/sub/lib%s.so" % stem))]
    with pytest.raises(OSError, match="lib%s from .*%s" % (stem, env)):
        _lib.load(str(tmp_path / "missing.so"), search)


# --------------------------------------------------------------------------
# Every record delivered: Session.track against a driver that feeds one block
# per call and keeps calling without data while a call fills max_records.

_DELIVERY_TIME_STEPS = (0.0, 0.01, 1.0, 0)


def _delivery_setup(analog):
    init = dict(num_channels=2, num_tach_channels=0 if analog else 1, sample_rate=8192.0,
                oversample_rate=1, block_size=512, pulses_per_rev=4,
                freq_ref_channel=1, arm_source=2 if analog else 0,
                trigger_source=0 if analog else 1, trigger_count=1 if analog else 0)
    run = nr.run_up(duration=4.0, rpm_start=600.0, rpm_stop=3600.0, sample_rate=8192.0,
                    block_size=512, pulses_per_rev=4, channels=1, tach_channel=analog,
                    noise=0.01) if analog else \
        nr.run_up(duration=4.0, rpm_start=600.0, rpm_stop=3600.0, sample_rate=8192.0,
                  block_size=512, pulses_per_rev=4, channels=2, noise=0.01)
    return init, run


def _drained_reference(reference, tmp_path, kind, blocks_per_call, max_records):
    """Records of the draining C driver: the same calls as Session.track makes
    with data, each followed by calls without data while it fills max_records.
    Returns (arrays by result field, calls made without data, record length)."""
    init, run = _delivery_setup(kind == "analog")
    calls = _calls(run, 1000.0, blocks_per_call, init["num_tach_channels"])[:-1]
    # analog: a record every 10 ms; supplied: a record at every tachometer edge
    sc = dict(init=init, order=(1.0, 8.0), max_records=max_records,
              arm=_DELIVERY_TIME_STEPS if kind == "analog" else None,
              analog=(0.5, 0.1, 0) if kind == "analog" else None)
    path = tmp_path / "input.bin"
    _write_input(path, sc, calls)
    with open(path, "r+b") as f:                      # setup bit 8: drain
        f.seek(15 * 4)
        bits = struct.unpack("<i", f.read(4))[0]
        f.seek(15 * 4)
        f.write(struct.pack("<i", bits | 8))
    blob = subprocess.run([reference, str(path)], check=True, capture_output=True).stdout
    ref = _Reader(blob)
    status, L = ref.ints(2)
    assert status == 0
    C = init["num_channels"]
    parts = {k: [] for k in _RESULT_FIELDS}
    reports = 0
    while ref.ints(1)[0] == 1:
        rc, done, state, freq = ref.ints(4)
        ref.reals(3)
        for key in _RESULT_FIELDS:
            parts[key].append(ref.reals(done * {"records": C * L, "point_seconds": L,
                                                "point_fraction": L}.get(key, 1)))
        ref.ints(ref.ints(1)[0])
        reports += 1
    assert ref.pos == len(blob)
    return {k: np.concatenate(v) for k, v in parts.items()}, reports - len(calls), L


_RESULT_FIELDS = ("trigger_seconds", "trigger_fraction", "rpm", "point_seconds",
                  "point_fraction", "records")


@pytest.mark.parametrize("max_records", [1, 4, 64])
@pytest.mark.parametrize("blocks_per_call", [1, 16])
@pytest.mark.parametrize("kind", ["supplied", "analog"])
def test_track_delivers_every_record_of_a_draining_driver(kind, blocks_per_call, max_records,
                                                          library, reference, tmp_path):
    want, drain_calls, L = _drained_reference(reference, tmp_path, kind, blocks_per_call,
                                              max_records)
    init, run = _delivery_setup(kind == "analog")
    with nr.Session(library=library, **init) as s:
        assert s.order_setup(1.0, 8.0) == L
        if kind == "analog":
            s.analog_trigger_setup(0.5, 0.1, "rising")
            s.arm_setup(*_DELIVERY_TIME_STEPS)
            edges = None
        else:
            edges = _split(run.edges, 1000.0)
        r = s.track(run.data, (1000.0, 0.0), edges=edges, blocks_per_call=blocks_per_call,
                    max_records=max_records)
    # the scenario holds records back: both drivers fetched some without data
    data_calls = -(-run.data.shape[1] // (blocks_per_call * init["block_size"]))
    assert r.records_done > 300
    if max_records < 64 or blocks_per_call > 1:
        assert drain_calls > 0 and r.calls == data_calls + drain_calls
    for key in _RESULT_FIELDS:
        assert _same_bits(getattr(r, key), want[key]), key
    assert r.unprocessed_samples == 0


def _delivery_run(kind, library, opened=None):
    """One session of _delivery_setup opened, fed a block per call and closed;
    `opened` (a barrier) is waited at once the session is open."""
    init, run = _delivery_setup(kind == "analog")
    with nr.Session(library=library, **init) as s:
        s.order_setup(1.0, 8.0)
        if kind == "analog":
            s.analog_trigger_setup(0.5, 0.1, "rising")
            s.arm_setup(*_DELIVERY_TIME_STEPS)
        if opened is not None:
            opened.wait(timeout=60)
        r = s.track(run.data, (1000.0, 0.0),
                    edges=None if kind == "analog" else _split(run.edges, 1000.0),
                    blocks_per_call=1, max_records=4)
    return r


def test_sessions_on_two_threads_give_the_records_of_a_sequential_run(library):
    # The binding serialises calls per session only: two sessions of different
    # settings run on two threads at the same time (a barrier holds each
    # thread until both sessions are open), three rounds of open, run, close
    # each, and every round must give the records the same session gives alone.
    import threading
    kinds = ("supplied", "analog")
    want = {kind: _delivery_run(kind, library) for kind in kinds}
    rounds = 3
    opened = threading.Barrier(len(kinds))
    got = {kind: [] for kind in kinds}
    failures = []

    def worker(kind):
        try:
            for _ in range(rounds):
                got[kind].append(_delivery_run(kind, library, opened))
        except Exception as exc:            # reported by the main thread
            opened.abort()
            failures.append((kind, exc))

    threads = [threading.Thread(target=worker, args=(kind,)) for kind in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    for kind in kinds:
        assert want[kind].records_done > 100, kind
        assert len(got[kind]) == rounds
        for r in got[kind]:
            assert r.records_done == want[kind].records_done, kind
            for key in _RESULT_FIELDS:
                assert _same_bits(getattr(r, key), getattr(want[kind], key)), (kind, key)


def test_an_installed_library_comes_before_one_built_in_the_tree(tmp_path, monkeypatch):
    from naroresample import _lib
    monkeypatch.delenv("NARO_LIBRARY", raising=False)
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "naro_resample.h").write_text("")
    (tmp_path / "build-rel").mkdir()
    (tmp_path / "build-rel" / "libnaroresample.so").write_bytes(b"\x7fELF...plain...")
    built = os.path.realpath(tmp_path / "build-rel" / "libnaroresample.so")
    monkeypatch.setattr(_lib, "_source_root", lambda: str(tmp_path))
    found = {"_installed_beside": None, "_from_pkg_config": None, "_from_loader": None}
    for name in found:
        monkeypatch.setattr(_lib, name, lambda which, name=name: found[name])
    assert _lib.find_library() == built
    for name, where in (("_from_loader", "libnaroresample.so.1"),
                        ("_from_pkg_config", "/pc/lib/libnaroresample.so.1"),
                        ("_installed_beside", "/prefix/lib/libnaroresample.so.1")):
        found[name] = where                  # each comes before the ones above it
        assert _lib.find_library() == where


# --------------------------------------------------------------------------
# Refusals name the argument and the rule before the library is called.

NAMED_REFUSALS = [
    # (what is called, code, argument, words of the rule)
    (lambda lib: nr.Session(library=lib, num_channels=0), -1016, "num_channels",
     "must be 1 to 10000"),
    (lambda lib: nr.Session(library=lib, block_size=70000), -1016, "block_size",
     "must be 1 to 65536"),
    (lambda lib: nr.Session(library=lib, sample_rate=float("inf")), -1016, "sample_rate",
     "finite and > 0"),
    (lambda lib: nr.Session(library=lib, num_tach_channels=0, num_channels=2,
                            freq_ref_channel=5), -1015, "freq_ref_channel", "0 to 1"),
    (lambda lib: nr.Session(library=lib, trigger_count=-1), -1016, "trigger_count", ">= 0"),
    (lambda lib: nr.Session(library=lib, num_channels=2.5), -1016, "num_channels",
     "must be an integer"),
    (lambda lib: nr.Session(library=lib, block_size=1000).order_setup(0.5, 8.0), -1016,
     "max_order", "multiple of 64"),
    (lambda lib: nr.Session(library=lib).order_setup(0.25, 1e9), -1016, "max_order",
     "at most 2^30"),
    (lambda lib: nr.Session(library=lib).order_setup(float("nan"), 8.0), -1016,
     "order_resolution", "must be > 0"),
    (lambda lib: nr.Session(library=lib).arm_setup(500.0, 10.0, 400.0), -1016, "arm_start",
     "below arm_stop=400.0"),
    (lambda lib: nr.Session(library=lib).analog_trigger_setup(0.0, -1.0), -1016,
     "hysteresis", ">= 0"),
    (lambda lib: nr.Session(library=lib, num_channels=3, block_size=64).process(
        np.zeros((640, 3)), 0.0), -1016, "data", "looks transposed"),
    (lambda lib: nr.Session(library=lib, block_size=64).process(np.zeros(64), 0.0,
                                                              max_records=-1),
     -1016, "max_records", "0 to 2^31 - 1"),
]


@pytest.mark.parametrize("make,code,parameter,rule", NAMED_REFUSALS)
def test_refusals_name_the_argument_and_the_rule(make, code, parameter, rule, library):
    with pytest.raises(nr.ParameterError) as info:
        make(library)
    e = info.value
    assert (e.code, e.parameter) == (code, parameter)
    assert isinstance(e, ValueError)
    text = str(e)
    assert rule in text and "%s=" % parameter in text
    assert e.message == nr.error_message(code) and e.message in text


def test_library_refusals_show_the_call_its_arguments_and_the_message(library):
    s = _running_session(library)
    with s:
        with pytest.raises(nr.NaroError) as info:
            s.arm_setup(100.0, 50.0, 900.0, "both")
    assert str(info.value) == ("NAROResample_arm_setup(arm_start=100.0, arm_delta=50.0, "
                               "arm_stop=900.0, arm_mode=2): Invalid operation in current "
                               "process state. (-1009)")


def test_track_reports_a_tail_shorter_than_a_block(library):
    run = nr.run_up(duration=1.0, sample_rate=4096.0, block_size=512, resonance=None)
    data = run.data[:, :-100]
    with nr.Session(library=library, sample_rate=4096.0, block_size=512) as s:
        s.order_setup(0.5, 8.0)
        line = sys._getframe().f_lineno + 2
        with pytest.warns(UserWarning, match="last 412 samples") as caught:
            r = s.track(data, 0.0, edges=run.edges)
        assert r.unprocessed_samples == 412 and r.records_done > 0
        # the warning points at the caller's line, not into the package
        assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]
        s.abort()
        with pytest.raises(nr.ParameterError, match="ends with 412 samples"):
            s.track(data, 0.0, edges=run.edges, partial="error")


def test_output_buffers_are_reused_and_results_do_not_alias_them(library):
    run = nr.run_up(duration=2.0, sample_rate=4096.0, block_size=512, resonance=None)
    with nr.Session(library=library, sample_rate=4096.0, block_size=512) as s:
        s.order_setup(0.5, 8.0)
        first = s.process(run.data[:, :4096], 0.0, run.edges[run.edges < 1.0], max_records=4)
        buffer = s._out.records
        kept = first.records.copy()
        second = s.process(None, max_records=4)
        assert s._out.records is buffer                 # no new buffer per call
        assert first.records_done == second.records_done == 4
        assert np.array_equal(first.records, kept)      # the result owns its values
        assert not np.array_equal(first.records, second.records)
        assert not np.shares_memory(first.records, buffer)


def test_track_ends_with_triggers_at_the_arm_point_and_no_limit(library):
    # triggers at the arm point with no limit: one record per arm point, each
    # later than the one before, and draining ends by itself (no warning)
    import warnings as _w
    run = nr.run_up(duration=1.0, sample_rate=4096.0, block_size=512, resonance=None)
    with nr.Session(library=library, sample_rate=4096.0, block_size=512, trigger_source="arm",
                    trigger_count=0) as s:
        s.order_setup(0.5, 8.0)
        with _w.catch_warnings():
            _w.simplefilter("error")
            r = s.track(run.data, 0.0, edges=run.edges, blocks_per_call=2, max_records=16)
    assert r.records_done > 1
    assert np.all(np.diff(r.trigger_times) > 0)


