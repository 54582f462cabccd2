"""The argument rules of the library's calls, checked in the library's own order.

Each function returns None when the arguments pass, or the first broken rule as
(code, parameter, value, rule): the code is the one the library returns for it,
so the binding can refuse the call before making it and still report what the
library would have said, naming the argument and the rule.
"""

import math

MAX_CHANNELS = 10000
MAX_BLOCK_SIZE = 65536
ORDER_MODE_MAX_BLOCK = 32768
MAX_ORDER_POINTS = 1073741824.0     # 2^30 points per record and channel
INT32_MAX = 2**31 - 1

# Named values of the settings, the same numbers as the NARO_* macros of
# naro_resample.h without the prefix (a test compares them with the header).
OVERSAMPLE_1 = 1          # input low-pass filtered to a quarter of the rate
OVERSAMPLE_2 = 2          # input taken as it comes
ARM_IMMEDIATE = 0         # arm sources
ARM_RPM_STEPS = 1
ARM_TIME_STEPS = 2
ARM_RISING = 0            # arm modes
ARM_FALLING = 1
ARM_BOTH = 2
TRIGGER_AT_ARM = 0        # trigger sources
TRIGGER_PHASE_EDGE = 1
SLOPE_RISING = 0          # analog trigger slopes
SLOPE_FALLING = 1

# The values each argument accepts, with the names the binding takes for them.
ARM_SOURCES = {"immediate": ARM_IMMEDIATE, "rpm": ARM_RPM_STEPS, "time": ARM_TIME_STEPS}
TRIGGER_SOURCES = {"arm": TRIGGER_AT_ARM, "phase": TRIGGER_PHASE_EDGE}
ARM_MODES = {"rising": ARM_RISING, "falling": ARM_FALLING, "both": ARM_BOTH}
SLOPES = {"rising": SLOPE_RISING, "falling": SLOPE_FALLING}

E_PHASE_REF_CHANNEL = -1012
E_PULSES_PER_REV = -1013
E_OVERSAMPLE_RATE = -1014
E_FREQ_REF_CHANNEL = -1015
E_INVALID_PARAMETER = -1016
E_ARM_SOURCE = -1019
E_TRIGGER_SOURCE = -1020


def _named(table):
    """"0/'rising', 1/'falling' or 2/'both'": the values of a table in order."""
    items = ["%d/%r" % (v, k) for k, v in sorted(table.items(), key=lambda kv: kv[1])]
    return ", ".join(items[:-1]) + " or " + items[-1]


def _is_nan(x):
    return isinstance(x, float) and math.isnan(x)


def _int32(name, value):
    """Integer arguments must be integers within int32 (ctypes would wrap them)."""
    if isinstance(value, bool) or not isinstance(value, (int,)) and \
            not (hasattr(value, "__index__")):
        return (E_INVALID_PARAMETER, name, value, "must be an integer")
    if not -2**31 <= int(value) <= INT32_MAX:
        return (E_INVALID_PARAMETER, name, value, "must fit a 32-bit signed integer")
    return None


def init_rules(num_channels, num_tach_channels, sample_rate, oversample_rate, block_size,
               pulses_per_rev, phase_ref_channel, freq_ref_channel, arm_source, arm_count,
               trigger_source, trigger_count, trigger_spacing):
    for name, value in (("num_channels", num_channels), ("num_tach_channels", num_tach_channels),
                        ("oversample_rate", oversample_rate), ("block_size", block_size),
                        ("pulses_per_rev", pulses_per_rev),
                        ("phase_ref_channel", phase_ref_channel),
                        ("freq_ref_channel", freq_ref_channel), ("arm_source", arm_source),
                        ("arm_count", arm_count), ("trigger_source", trigger_source),
                        ("trigger_count", trigger_count)):
        bad = _int32(name, value)
        if bad:
            return bad
    if not 1 <= num_channels <= MAX_CHANNELS:
        return (E_INVALID_PARAMETER, "num_channels", num_channels,
                "must be 1 to %d" % MAX_CHANNELS)
    if not 0 <= num_tach_channels <= 2:
        return (E_INVALID_PARAMETER, "num_tach_channels", num_tach_channels,
                "must be 0 (analog tachometer), 1 or 2")
    if not (sample_rate > 0.0 and math.isfinite(sample_rate)):
        return (E_INVALID_PARAMETER, "sample_rate", sample_rate, "must be finite and > 0 Hz")
    if oversample_rate not in (OVERSAMPLE_1, OVERSAMPLE_2):
        return (E_OVERSAMPLE_RATE, "oversample_rate", oversample_rate,
                "must be %d or %d" % (OVERSAMPLE_1, OVERSAMPLE_2))
    if not 1 <= block_size <= MAX_BLOCK_SIZE:
        return (E_INVALID_PARAMETER, "block_size", block_size,
                "must be 1 to %d samples" % MAX_BLOCK_SIZE)
    if pulses_per_rev <= 0:
        return (E_PULSES_PER_REV, "pulses_per_rev", pulses_per_rev, "must be > 0")
    if phase_ref_channel < -1 or (num_tach_channels > 0 and
                                  phase_ref_channel >= num_tach_channels):
        return (E_PHASE_REF_CHANNEL, "phase_ref_channel", phase_ref_channel,
                "must be -1 (none) or a tachometer channel below num_tach_channels=%d"
                % num_tach_channels)
    if phase_ref_channel == -1 and num_tach_channels == 2:
        return (E_PHASE_REF_CHANNEL, "phase_ref_channel", phase_ref_channel,
                "must be 0 or 1 with two tachometer channels")
    if num_tach_channels == 0 and not 0 <= freq_ref_channel < num_channels:
        return (E_FREQ_REF_CHANNEL, "freq_ref_channel", freq_ref_channel,
                "must be a data channel, 0 to %d, for the analog tachometer"
                % (num_channels - 1))
    if arm_source not in ARM_SOURCES.values():
        return (E_ARM_SOURCE, "arm_source", arm_source, "must be " + _named(ARM_SOURCES))
    if arm_count < 0:
        return (E_INVALID_PARAMETER, "arm_count", arm_count, "must be >= 0 (0: no limit)")
    if trigger_source not in TRIGGER_SOURCES.values():
        return (E_TRIGGER_SOURCE, "trigger_source", trigger_source,
                "must be " + _named(TRIGGER_SOURCES))
    if trigger_count < 0:
        return (E_INVALID_PARAMETER, "trigger_count", trigger_count,
                "must be >= 0 (0: no limit)")
    if trigger_spacing < 0.0:
        return (E_INVALID_PARAMETER, "trigger_spacing", trigger_spacing, "must be >= 0")
    return None


def order_setup_rules(order_resolution, max_order, pulses_per_rev, block_size):
    if not order_resolution > 0.0:
        return (E_INVALID_PARAMETER, "order_resolution", order_resolution,
                "must be > 0 (a record spans 1/order_resolution revolutions)")
    if not max_order >= 0.0:
        return (E_INVALID_PARAMETER, "max_order", max_order,
                "must be >= 0 (0: edge mode)")
    if max_order != 0.0 and order_resolution > max_order:
        return (E_INVALID_PARAMETER, "order_resolution", order_resolution,
                "must not exceed max_order=%r" % max_order)
    if max_order == 0.0:
        edges = pulses_per_rev / order_resolution + 0.5
        if not 1.0 <= edges < 2147483648.0:
            return (E_INVALID_PARAMETER, "order_resolution", order_resolution,
                    "gives %.6g edges per record in edge mode (pulses_per_rev=%d / "
                    "order_resolution); it must be 1 to 2^31 - 1"
                    % (edges - 0.5, pulses_per_rev))
    else:
        x = max_order / order_resolution * 5.12
        if not x <= MAX_ORDER_POINTS:
            return (E_INVALID_PARAMETER, "max_order", max_order,
                    "needs %.6g points per record (5.12 x max_order / order_resolution); "
                    "at most 2^30 are possible" % x)
        if block_size % 64 or block_size > ORDER_MODE_MAX_BLOCK:
            return (E_INVALID_PARAMETER, "max_order", max_order,
                    "chooses order mode, which needs a block_size that is a multiple of 64 "
                    "up to %d (this session has %d; 0 chooses edge mode)"
                    % (ORDER_MODE_MAX_BLOCK, block_size))
    return None


def arm_setup_rules(arm_start, arm_delta, arm_stop, arm_mode):
    if arm_start < 0.0:
        return (E_INVALID_PARAMETER, "arm_start", arm_start, "must be >= 0 RPM")
    if arm_stop < 0.0:
        return (E_INVALID_PARAMETER, "arm_stop", arm_stop, "must be >= 0 RPM")
    if arm_start >= arm_stop:
        return (E_INVALID_PARAMETER, "arm_start", arm_start,
                "must be below arm_stop=%r" % arm_stop)
    if arm_delta <= 0.0:
        return (E_INVALID_PARAMETER, "arm_delta", arm_delta,
                "must be > 0 (RPM for RPM steps, seconds for time steps)")
    bad = _int32("arm_mode", arm_mode)
    if bad:
        return bad
    if arm_mode not in ARM_MODES.values():
        return (E_INVALID_PARAMETER, "arm_mode", arm_mode, "must be " + _named(ARM_MODES))
    return None


def analog_trigger_rules(level, hysteresis, slope):
    if hysteresis < 0.0:
        return (E_INVALID_PARAMETER, "hysteresis", hysteresis,
                "must be >= 0 (in the units of the samples)")
    bad = _int32("slope", slope)
    if bad:
        return bad
    if slope not in SLOPES.values():
        return (E_INVALID_PARAMETER, "slope", slope, "must be " + _named(SLOPES))
    return None
