"""Pictures with matplotlib: order maps (one panel per channel, in a grid, with
optional order tracks beside each), Bode plots and polar plots of order
tracks. No display is needed: figures are drawn with the Agg canvas whatever
backend is configured."""

import math

import numpy as np

from .analysis import OrderMap, OrderTrack

_MIN_RANGE_DB = 20.0
_MAX_RANGE_DB = 140.0


def auto_dynamic_range(amplitudes, margin_db=6.0):
    """A dB depth for a map: from the largest amplitude down to a little
    (margin_db) below the typical floor (the 10th percentile of the nonzero
    cells), kept within 20 to 140 dB."""
    values = np.concatenate([np.asarray(a, dtype=np.float64).ravel() for a in amplitudes])
    values = values[np.isfinite(values) & (values > 0)]
    if values.size == 0:
        return 60.0
    peak = values.max()
    floor = np.percentile(values, 10.0)
    depth = 20.0 * math.log10(peak / floor) + margin_db if floor > 0 else _MAX_RANGE_DB
    return float(min(max(depth, _MIN_RANGE_DB), _MAX_RANGE_DB))


def _db(amplitude, peak, dynamic_range):
    floor = peak * 10.0 ** (-dynamic_range / 20.0) if peak > 0 else 1e-12
    with np.errstate(invalid="ignore"):
        out = 20.0 * np.log10(np.maximum(amplitude, floor))
    return np.where(np.isnan(amplitude), np.nan, out)      # masked cells stay blank


def _unit_text(unit):
    return (" (%s)" % unit) if unit else ""


def plot_order_map(omap, path=None, ax=None, db=True, dynamic_range=None, title=None,
                   orders=(), unit=None, cmap="viridis", dpi=120, columns=2):
    """Draw one OrderMap or a list of them (one per channel, in a grid of
    `columns` columns): order across, RPM (or time) up, colour the amplitude
    (in dB re 1 unit by default; dynamic_range dB deep, found from the data
    when None; cells above a record's band limit are left blank). orders
    lists orders whose amplitude tracks go into a panel beside each map. The
    figure is written to path when given; returns the matplotlib Figure."""
    maps = [omap] if isinstance(omap, OrderMap) else list(omap) if \
        isinstance(omap, (list, tuple)) else None
    if not maps or not all(isinstance(m, OrderMap) for m in maps):
        raise TypeError("plot_order_map needs an OrderMap or a list of them "
                        "(see naroresample.order_map)")
    if any(m.amplitude.shape[0] == 0 for m in maps):
        raise ValueError("the order map has no records to draw")
    if ax is not None and len(maps) > 1:
        raise ValueError("draw several maps into a figure of their own (ax=None)")
    from matplotlib.figure import Figure

    orders = tuple(orders)
    if dynamic_range is None:
        dynamic_range = auto_dynamic_range([m.amplitude for m in maps])
    finite = [np.nanmax(m.amplitude) for m in maps if np.any(np.isfinite(m.amplitude))]
    peak = max(finite) if finite else 0.0

    if ax is None:
        cols = min(columns, len(maps))
        rows = -(-len(maps) // cols)
        per = 2 if orders else 1
        fig = Figure(figsize=((11 if orders else 8) * cols, 6.5 * rows), dpi=dpi,
                     layout="constrained")
        ratios = ([3, 1.3] if orders else [1]) * cols
        grid = fig.subplots(rows, cols * per, squeeze=False,
                            gridspec_kw={"width_ratios": ratios})
        panels = []
        for i in range(len(maps)):
            r, c = divmod(i, cols)
            panels.append((grid[r, c * per], grid[r, c * per + 1] if orders else None))
        for i in range(len(maps), rows * cols):
            r, c = divmod(i, cols)
            for k in range(per):
                grid[r, c * per + k].set_visible(False)
    else:
        fig = ax.figure
        panels = [(ax, None)]

    for m, (a, a_tracks) in zip(maps, panels):
        u = m.unit if unit is None else unit
        values = _db(m.amplitude, peak, dynamic_range) if db else m.amplitude
        word = "RMS amplitude" if m.scale == "rms" else "Amplitude"
        clabel = ("%s (dB re 1 %s)" % (word, u or "unit")) if db else word + _unit_text(u)
        shading = "nearest" if m.y.size > 1 else "auto"
        kwargs = dict(vmin=20.0 * math.log10(peak) - dynamic_range,
                      vmax=20.0 * math.log10(peak)) if db and peak > 0 else {}
        mesh = a.pcolormesh(m.orders, m.y, np.ma.masked_invalid(values), shading=shading,
                            cmap=cmap, rasterized=True, **kwargs)
        fig.colorbar(mesh, ax=a, label=clabel, pad=0.02)
        a.set_xlabel("Order")
        a.set_ylabel(m.y_label)
        a.set_xlim(m.orders[0], m.orders[-1])
        name = m.label or "channel %d" % m.channel
        a.set_title(title if (title and len(maps) == 1) else
                    "%s%s (%d records, %s window)" % ((title + ": ") if title else "", name,
                                                      m.amplitude.shape[0], m.window))
        if a_tracks is not None:
            for k in orders:
                a_tracks.plot(m.track(k), m.y, label="order %g" % k)
            a_tracks.set_xlabel(word + _unit_text(u))
            a_tracks.set_ylabel(m.y_label)
            a_tracks.set_ylim(a.get_ylim())
            a_tracks.set_title("Order tracks, %s" % name)
            a_tracks.grid(True, alpha=0.3)
            a_tracks.legend(loc="best", fontsize="small")

    if path is not None:
        fig.savefig(path)
    return fig


def _tracks(tracks):
    tracks = [tracks] if isinstance(tracks, OrderTrack) else list(tracks)
    if not tracks or not all(isinstance(t, OrderTrack) for t in tracks):
        raise TypeError("needs an OrderTrack or a list of them (see naroresample.order_tracks)")
    return tracks


def plot_bode(tracks, path=None, unit=None, title=None, dpi=120):
    """Bode plot of order tracks: amplitude (top) and phase in degrees
    (bottom) against RPM. Returns the Figure; writes it to path when given."""
    from matplotlib.figure import Figure
    tracks = _tracks(tracks)
    fig = Figure(figsize=(9, 7), dpi=dpi, layout="constrained")
    amp_ax, ph_ax = fig.subplots(2, 1, sharex=True)
    for t in tracks:
        amp_ax.plot(t.rpm, t.amplitude, label="order %g" % t.order)
        ph_ax.plot(t.rpm, t.phase_degrees, ".", markersize=3, label="order %g" % t.order)
    u = tracks[0].unit if unit is None else unit
    amp_ax.set_ylabel("Amplitude" + _unit_text(u))
    ph_ax.set_ylabel("Phase (degrees)")
    ph_ax.set_ylim(-180, 180)
    ph_ax.set_yticks(range(-180, 181, 90))
    ph_ax.set_xlabel("Shaft speed (RPM)")
    for a in (amp_ax, ph_ax):
        a.grid(True, alpha=0.3)
    amp_ax.legend(loc="best", fontsize="small")
    amp_ax.set_title(title or "Bode plot, channel %d" % tracks[0].channel)
    if path is not None:
        fig.savefig(path)
    return fig


def plot_polar(tracks, path=None, unit=None, title=None, dpi=120):
    """Polar (Nyquist) plot of order tracks: the complex amplitude of each
    order as the speed changes, the first and last records marked."""
    from matplotlib.figure import Figure
    tracks = _tracks(tracks)
    fig = Figure(figsize=(7, 7), dpi=dpi, layout="constrained")
    ax = fig.add_subplot(projection="polar")
    for t in tracks:
        line, = ax.plot(t.phase, t.amplitude, label="order %g" % t.order)
        ax.plot(t.phase[:1], t.amplitude[:1], "o", color=line.get_color())
        ax.plot(t.phase[-1:], t.amplitude[-1:], "s", color=line.get_color())
    u = tracks[0].unit if unit is None else unit
    ax.set_title(title or "Polar plot, channel %d: amplitude%s, phase; "
                 "o %.0f RPM, square %.0f RPM" % (tracks[0].channel, _unit_text(u),
                                                  tracks[0].rpm[0], tracks[0].rpm[-1]))
    ax.legend(loc="lower left", fontsize="small")
    if path is not None:
        fig.savefig(path)
    return fig
