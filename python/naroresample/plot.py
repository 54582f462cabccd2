"""Order map pictures with matplotlib (no display needed: figures are drawn with
the Agg canvas whatever backend is configured)."""

import numpy as np

from .analysis import OrderMap


def _db(amplitude, dynamic_range):
    peak = float(np.max(amplitude)) if amplitude.size else 0.0
    floor = peak * 10.0 ** (-dynamic_range / 20.0) if peak > 0 else 1e-12
    return 20.0 * np.log10(np.maximum(amplitude, floor))


def plot_order_map(omap, path=None, ax=None, db=True, dynamic_range=60.0, title=None,
                   orders=(), unit="", cmap="viridis", dpi=120):
    """Draw an OrderMap: order across, RPM (or time) up, colour the amplitude
    (in dB re 1 unit by default, dynamic_range dB deep). orders lists orders
    whose amplitude tracks go into a second panel beside the map. The figure is
    written to path when given; returns the matplotlib Figure."""
    if not isinstance(omap, OrderMap):
        raise TypeError("plot_order_map needs an OrderMap (see naroresample.order_map)")
    if omap.amplitude.shape[0] == 0:
        raise ValueError("the order map has no records to draw")
    from matplotlib.figure import Figure

    orders = tuple(orders)
    if ax is None:
        fig = Figure(figsize=(11, 6.5) if orders else (8, 6.5), dpi=dpi,
                     layout="constrained")
        if orders:
            ax, ax_tracks = fig.subplots(1, 2, sharey=True,
                                         gridspec_kw={"width_ratios": [3, 1.3]})
        else:
            ax, ax_tracks = fig.subplots(), None
    else:
        fig, ax_tracks = ax.figure, None

    values = _db(omap.amplitude, dynamic_range) if db else omap.amplitude
    label_unit = (" " + unit) if unit else ""
    clabel = ("Amplitude (dB re 1%s)" % (label_unit or " unit")) if db else \
        ("Amplitude%s" % ((" (%s)" % unit) if unit else ""))
    shading = "nearest" if omap.y.size > 1 else "auto"
    mesh = ax.pcolormesh(omap.orders, omap.y, values, shading=shading, cmap=cmap,
                         rasterized=True)
    fig.colorbar(mesh, ax=ax, label=clabel, pad=0.02)
    ax.set_xlabel("Order")
    ax.set_ylabel(omap.y_label)
    ax.set_xlim(omap.orders[0], omap.orders[-1])
    ax.set_title(title or "Order map, channel %d (%d records)"
                 % (omap.channel, omap.amplitude.shape[0]))

    if ax_tracks is not None:
        for k in orders:
            track = omap.track(k)
            ax_tracks.plot(track, omap.y, label="order %g" % k)
        ax_tracks.set_xlabel("Amplitude%s" % ((" (%s)" % unit) if unit else ""))
        ax_tracks.set_title("Order tracks")
        ax_tracks.grid(True, alpha=0.3)
        ax_tracks.legend(loc="best", fontsize="small")

    if path is not None:
        fig.savefig(path)
    return fig
