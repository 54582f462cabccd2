"""Command line of the naroresample package.

    python3 -m naroresample plot RUN -o order_map.png
        the order maps of a run naro-track wrote (RUN: its .npy, .csv or .json,
        or a folder holding one run)
    python3 -m naroresample demo -o order_map.png
        a synthetic run-up tracked through the library, and its order map

Each subcommand is one add_*_command function that builds its parser and names
the function that runs it; SUBCOMMANDS lists them.
"""

import argparse
import sys

from ._needs import hint_for

try:
    import numpy as np

    from .analysis import WINDOWS, band_limit_orders, order_axis, order_map
    from .plot import plot_order_map
    from .runfiles import InputError, load_run
    from .session import OVERSAMPLE_1, NaroError, Session, error_message
    from .synthetic import run_up
except ImportError as exc:
    # Said by main() instead of a traceback: what to install.
    _MISSING = hint_for(exc, "naroresample")
    if _MISSING is None:
        raise
else:
    _MISSING = None

# Codes of a library that waits for more data or keeps records for its next
# call: the normal course of a recording fed block by block, not faults.
WAITING_CODES = (-1000, -1001, -1021, -1022)


def load_track_output(path):
    """Records, trigger times, RPM and the settings of the run at path (see
    runfiles.load_run). Returns (records, times, rpm, meta); meta holds the
    settings by their names without punctuation ("orderresolution")."""
    run = load_run(path)
    meta = {k.replace("_", "").lower(): v for k, v in run.settings.items()}
    meta["_json"] = run.settings
    return np.asarray(run.records), run.times, run.rpm, meta


def _per_channel(value, index, what, source):
    """A setting given once or per channel."""
    if isinstance(value, list):
        if index >= len(value):
            raise InputError("%s has %d %s values, too few for the channels" % (
                source, len(value), what))
        return value[index]
    return value


def run_maps(run, order_resolution, channels, against="rpm", max_order=None,
             window_name="hann", band_limit=True, unit=None, scale=None):
    """Order maps of the chosen channels of a run (channel numbers as the run
    names them), in the units of the run's calibration: unit and scale given
    here, else "unit"/"units" and "calibration" of its settings (once or per
    channel), as peak or RMS amplitudes as its "amplitude" says. With
    band_limit, the cells above each record's band limit are blank: the
    run's own max_valid_order where it names one, else the highest order
    under the sample rate / 2.56 at the record's speed."""
    settings = run.settings
    source = next((f for f in run.files if f.endswith(".json")), "the settings")
    band = None
    rate = settings.get("sample_rate")
    if band_limit and run.max_valid_order is not None:
        band = run.max_valid_order          # naro-track's own, record by record
    elif rate and band_limit:
        band = band_limit_orders(run.rpm, rate, settings.get("max_order") or None)
    amplitude = settings.get("amplitude", "peak")
    if amplitude not in ("peak", "rms"):
        raise InputError("%s: amplitude is 'peak' or 'rms', not %r" % (source, amplitude))
    maps = []
    for c in channels:
        i = run.channels.index(c)
        k = scale if scale is not None else \
            _per_channel(settings.get("calibration", 1.0), i, "calibration", source)
        u = unit if unit is not None else \
            _per_channel(settings.get("unit", settings.get("units", "")), i, "unit", source)
        if not isinstance(k, (int, float)) or isinstance(k, bool) or not np.isfinite(k):
            raise InputError("%s: the calibration of channel %d is not a number: %r"
                             % (source, c, k))
        x = np.asarray(run.records[:, i, :], dtype=np.float64) * float(k)
        m = order_map(x, float(order_resolution), rpm=run.rpm, times=run.times,
                      against=against, max_order=max_order, window_name=window_name,
                      band_limit=band, unit=str(u or ""), label="channel %d" % c)
        if amplitude == "rms":
            # The run's outputs are labelled as RMS amplitudes: so is its map.
            m.amplitude = np.where(m.orders[np.newaxis, :] > 0, m.amplitude / np.sqrt(2.0),
                                   m.amplitude)
            m.scale = "rms"
        maps.append(m)
    return maps


def _check_order_axis(settings, res, points, json_name):
    """Refuses an order resolution that disagrees with the run's other
    settings (revolutions per record, highest order) and warns of one whose
    orders end below order 1."""
    where = json_name or "the run"
    highest = (points // 2) * res
    if not np.isfinite(highest) or not np.isfinite(1.0 / res):
        raise InputError("the order resolution %g is not one records can have" % res)
    revs = settings.get("revolutions_per_record")
    if isinstance(revs, (int, float)) and not isinstance(revs, bool) and revs > 0 and \
            not np.isclose(revs * res, 1.0, rtol=1e-9, atol=0.0):
        raise InputError("order resolution %g disagrees with %s's revolutions_per_record "
                         "(%g, so %g)" % (res, where, revs, 1.0 / revs))
    top = settings.get("max_order")
    if isinstance(top, (int, float)) and not isinstance(top, bool) and top > 0 and \
            highest < top * (1 - 1e-9):
        raise InputError("order resolution %g gives records of %d points orders up to %g "
                         "only, below the max_order %g of %s" % (res, points, highest, top, where))
    if highest < 1.0:
        print("naroresample: warning: with order resolution %g the records' orders end at "
              "%g, below order 1" % (res, highest), file=sys.stderr)


def _check_values(run, channels, against):
    """Refuses channels whose records hold no finite value and a speed axis
    without a finite speed; warns of records that are wholly non-finite."""
    for c in channels:
        i = run.channels.index(c)
        finite = np.isfinite(np.asarray(run.records[:, i, :])).all(axis=1)
        if not finite.any():
            raise InputError("every record of channel %d holds NaN or infinite values: "
                             "nothing to draw" % c)
        if not finite.all():
            print("naroresample: warning: %d of the %d records of channel %d hold NaN or "
                  "infinite values; their rows stay blank"
                  % (np.count_nonzero(~finite), finite.size, c), file=sys.stderr)
    axis = run.rpm if against == "rpm" else run.times
    if axis is not None and not np.isfinite(axis).any():
        raise InputError("no record has a finite %s: nothing to draw against it"
                         % ("RPM" if against == "rpm" else "trigger time"))


def _cmd_plot(args):
    run = load_run(args.run)
    print("naroresample: read %s" % ", ".join(run.files))
    settings = run.settings
    json_name = next((f for f in run.files if f.endswith(".json")), None)
    res = settings.get("order_resolution")
    if args.order_resolution is not None:
        if res is not None and args.order_resolution != res:
            raise InputError("--order-resolution %g disagrees with %s (%g)"
                             % (args.order_resolution, json_name, res))
        res = args.order_resolution
    if res is None:
        raise InputError("the run has no settings file beside its records: give "
                         "--order-resolution (the order axis depends on it)")
    if not res > 0:
        raise InputError("the order resolution must be > 0, not %g" % res)
    top = settings.get("max_order") or None
    points = run.records.shape[2]
    _check_order_axis(settings, res, points, json_name)
    highest = top if top else order_axis(points, res)[-1]
    max_order = args.max_order if args.max_order is not None else top
    if max_order is not None and not 0 < max_order < float("inf"):
        raise InputError("--max-order must be > 0")
    for name in ("dynamic_range", "scale"):
        value = getattr(args, name)
        if value is not None and not 0 < value < float("inf"):
            raise InputError("--%s must be > 0 and finite, not %g"
                             % (name.replace("_", "-"), value))

    if args.channel:
        unknown = [c for c in args.channel if c not in run.channels]
        if unknown:
            raise InputError("channel %s is not in the run: its records hold channel%s %s"
                             % (", ".join(map(str, unknown)),
                                "" if len(run.channels) == 1 else "s",
                                ", ".join(map(str, run.channels))))
        chosen = list(dict.fromkeys(args.channel))
    else:
        chosen = list(run.channels)
    orders = args.track or []
    bad = [k for k in orders if not 0 < k <= highest]
    if bad:
        raise InputError("order %s is outside the run's orders (0 to %g)"
                         % (", ".join("%g" % k for k in bad), highest))
    if args.against == "time" and run.times is None:
        raise InputError("the CSV has no trigger time column")

    _check_values(run, chosen, args.against)
    maps = run_maps(run, res, chosen, against=args.against, max_order=max_order,
                    window_name=args.window, band_limit=not args.no_band_limit,
                    unit=args.unit, scale=args.scale)
    for m in maps:
        if not np.isfinite(m.amplitude[:, m.orders > 0]).any():
            raise InputError("no cell of the %s map has an amplitude (every order above the "
                             "records' band limit?): nothing to draw; --no-band-limit draws "
                             "them anyway" % m.label)
    source = settings.get("input")
    title = args.title or ("Order map of %s" % source if isinstance(source, str) else None)
    plot_order_map(maps if len(maps) > 1 else maps[0], args.output, db=not args.linear,
                   orders=orders, title=title, dynamic_range=args.dynamic_range)
    print("wrote %s (%d records, channel%s %s, orders 0 to %g)"
          % (args.output, run.records.shape[0], "" if len(chosen) == 1 else "s",
             ", ".join(map(str, chosen)), maps[0].orders[-1]))
    return 0


def run_demo(duration=12.0, sample_rate=12800.0, library=None, blocks_per_call=4):
    """Track the synthetic run-up of run_up() through the library: one record of
    4 revolutions (order resolution 0.25, orders up to 10) at every 25 RPM step
    of the rise. Returns (run, result, order_resolution, max_order)."""
    res, max_order = 0.25, 10.0
    run = run_up(duration=duration, sample_rate=sample_rate, block_size=1024)
    with Session(num_channels=1, num_tach_channels=1, sample_rate=sample_rate,
                 oversample_rate=OVERSAMPLE_1, block_size=1024, pulses_per_rev=1, arm_source="rpm",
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
                   dynamic_range=args.dynamic_range,
                   title="Synthetic run-up %g to %g RPM: orders %s, resonance at %g Hz"
                   % (run.rpm_start, run.rpm_stop,
                      ", ".join("%g" % k for k in sorted(run.orders)), run.resonance[0]))
    # Waiting for data and records held for the next call are how the library
    # takes a recording block by block: only other codes are worth a word.
    codes = sorted(set(c for c in result.error_codes() if c not in WAITING_CODES))
    print("wrote %s (%d records, %.0f to %.0f RPM)"
          % (args.output, result.records_done, result.rpm.min(), result.rpm.max()))
    for c in codes:
        print("the library reported: %s (%d)" % (error_message(c, args.library), c))
    return 0


def _map_options(q):
    q.add_argument("-o", "--output", default="order_map.png", help="picture to write")
    q.add_argument("--against", choices=("rpm", "time"), default="rpm",
                   help="y axis of the map (default rpm)")
    q.add_argument("--window", choices=WINDOWS, default="hann",
                   help="window of the order spectra (default hann)")
    q.add_argument("--linear", action="store_true", help="linear amplitude, not dB")
    q.add_argument("--dynamic-range", type=float, metavar="DB",
                   help="depth of the colour scale in dB (default: from the data)")


def add_plot_command(sub):
    q = sub.add_parser("plot", help="order maps of a run naro-track wrote",
                       description="Order maps of a run naro-track wrote: RUN is its .npy, "
                       ".csv or .json (the others are found by the same base name), or a "
                       "folder holding one run. Every channel of the run gets a map "
                       "unless --channel chooses.")
    q.add_argument("run", metavar="RUN")
    _map_options(q)
    q.add_argument("--channel", type=int, nargs="+", metavar="C",
                   help="channels to draw, as the run numbers them (default: all)")
    q.add_argument("--order-resolution", type=float,
                   help="order resolution of the records, for a run without settings")
    q.add_argument("--max-order", type=float, help="highest order to show")
    q.add_argument("--track", type=float, nargs="+", metavar="ORDER",
                   help="orders to draw as amplitude tracks beside each map")
    q.add_argument("--unit", help="unit of the samples (default: the run's settings)")
    q.add_argument("--scale", type=float,
                   help="calibration factor applied to the records (default: the run's)")
    q.add_argument("--no-band-limit", action="store_true",
                   help="draw orders above each record's band limit too")
    q.add_argument("--title")
    q.set_defaults(run_command=_cmd_plot)


def add_demo_command(sub):
    q = sub.add_parser("demo", help="track a synthetic run-up and draw its order map")
    _map_options(q)
    q.add_argument("--duration", type=float, default=12.0, help="seconds of run-up")
    q.add_argument("--library", help="path of libnaroresample")
    q.set_defaults(run_command=_cmd_demo)


def add_batch_command(sub):
    from . import batch
    batch.register(sub)


def add_speed_command(sub):
    from . import speed
    speed.register(sub)


SUBCOMMANDS = [
    add_plot_command,
    add_demo_command,
    add_speed_command,
    add_batch_command,
]


def main(argv=None):
    if _MISSING:
        print("naroresample: %s" % _MISSING, file=sys.stderr)
        return 1
    p = argparse.ArgumentParser(prog="python3 -m naroresample",
                                description="Order tracking with libnaroresample: order "
                                "maps of tracked runs.")
    sub = p.add_subparsers(dest="command", required=True)
    for add in SUBCOMMANDS:
        add(sub)
    args = p.parse_args(argv)
    if getattr(args, "func", None):
        return args.func(args)
    try:
        return args.run_command(args)
    except MemoryError:
        print("naroresample: not enough memory for %s" % args.command, file=sys.stderr)
        return 1
    except (InputError, NaroError, OSError, ValueError) as exc:
        print("naroresample: %s" % exc, file=sys.stderr)
        return 1
    except ImportError as exc:
        hint = hint_for(exc, "naroresample %s" % args.command)
        if hint is None:
            raise
        print("naroresample: %s" % hint, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
