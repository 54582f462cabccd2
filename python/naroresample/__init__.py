"""Order-tracking resampler for rotating-machinery measurements, from Python.

    import naroresample as nr
    with nr.Session(num_channels=2, sample_rate=25600.0, block_size=1024,
                    arm_source="rpm") as s:
        s.order_setup(order_resolution=0.25, max_order=10.0)
        s.arm_setup(arm_start=600.0, arm_delta=50.0, arm_stop=6000.0)
        result = s.process(samples, t0, edges=tach_times)
    omap = nr.order_map(result.records, 0.25, rpm=result.rpm, max_order=10.0)
    nr.plot_order_map(omap, "order_map.png")

The library is found in a build directory of this source tree, installed on
the system, at a path given with Session(library=...), or through the
environment variable NARO_LIBRARY; a package installed with pip carries its
own libraries.
"""

try:
    from ._lib import find_library, load as load_library, revision
    from .analysis import (AveragedSpectrum, OrderMap, OrderTrack, averaged_order_spectrum,
                           band_limit_orders, complex_order_spectrum, order_axis, order_map,
                           order_spectrum, order_tracks, revolutions_since_pulse, window)
    from .plot import auto_dynamic_range, plot_bode, plot_order_map, plot_polar
    from .session import (STATE_IDLE, STATE_NAMES, STATE_PROCESS, STATE_WF_ARM, STATE_WF_START,
                          STATE_WF_TRIGGER, NaroError, ParameterError, ProcessResult, Session, error_message,
                          split_time, split_times)
    from .session import (ARM_BOTH, ARM_FALLING, ARM_IMMEDIATE, ARM_RISING, ARM_RPM_STEPS,
                          ARM_TIME_STEPS, OVERSAMPLE_1, OVERSAMPLE_2, SLOPE_FALLING, SLOPE_RISING,
                          TRIGGER_AT_ARM, TRIGGER_PHASE_EDGE)
    from .synthetic import RunUp, run_up
except ImportError as _exc:
    # Without NumPy the package still imports, so that its commands can say
    # what to install; every name of it then raises ImportError saying so.
    from ._needs import hint_for as _hint_for
    _HINT = _hint_for(_exc)
    if _HINT is None:
        raise

    def __getattr__(name):
        if name not in __all__:
            raise AttributeError("module 'naroresample' has no attribute %r" % name)
        raise ImportError(_HINT)
    del _exc

__all__ = [
    "Session", "ProcessResult", "NaroError", "ParameterError", "error_message", "split_time", "split_times",
    "revision", "find_library", "load_library",
    "order_spectrum", "order_axis", "order_map", "OrderMap", "window", "plot_order_map",
    "complex_order_spectrum", "averaged_order_spectrum", "AveragedSpectrum", "order_tracks",
    "OrderTrack", "revolutions_since_pulse", "band_limit_orders", "auto_dynamic_range",
    "plot_bode", "plot_polar",
    "run_up", "RunUp",
    "STATE_IDLE", "STATE_WF_START", "STATE_WF_ARM", "STATE_WF_TRIGGER", "STATE_PROCESS",
    "STATE_NAMES",
    "OVERSAMPLE_1", "OVERSAMPLE_2", "ARM_IMMEDIATE", "ARM_RPM_STEPS", "ARM_TIME_STEPS",
    "ARM_RISING", "ARM_FALLING", "ARM_BOTH", "TRIGGER_AT_ARM", "TRIGGER_PHASE_EDGE",
    "SLOPE_RISING", "SLOPE_FALLING",
]
