"""The numbers the live page held at the end against the map `plot` draws
from the files the run wrote: the same records, the same cells masked, equal
at rounding level.

    compare_map.py OUTPUT_DIR   (page-map.json and run/orders.* inside)
"""
import json
import os
import sys

import numpy as np

from naroresample.__main__ import run_maps
from naroresample.runfiles import load_run

out = sys.argv[1]
page = json.load(open(os.path.join(out, "page-map.json")))
run = load_run(os.path.join(out, "run", "orders.npy"))
s = run.settings
m = run_maps(run, s["order_resolution"], [page["channel"]], max_order=s["max_order"])[0]
rows = page["rows"]
failures = []
if [r["i"] for r in rows] != list(range(run.records.shape[0])):
    failures.append("the page holds records %s..., the files %d" % ([r["i"] for r in rows][:5], run.records.shape[0]))
else:
    amp = np.array([[np.nan if a is None else a for a in r["a"]] for r in rows])
    amp = amp[np.argsort(run.rpm, kind="stable")]
    if not np.allclose(page["orders"], m.orders, rtol=0, atol=1e-12):
        failures.append("orders differ")
    elif not np.array_equal(np.isnan(amp), np.isnan(m.amplitude)):
        failures.append("masked cells differ")
    else:
        ok = ~np.isnan(amp)
        err = np.max(np.abs(amp[ok] - m.amplitude[ok])) / np.nanmax(m.amplitude)
        if err >= 1e-12:
            failures.append("the page's map differs from plot's by %.3g of the peak" % err)
lat = np.array(page["latency"])
if lat.size:
    print("figure: latency from record to page over %d rows: median %.1f ms, worst %.1f ms"
          % (lat.size, np.median(lat), lat.max()))
draws = np.array(page.get("drawMs", []))
if draws.size:
    print("figure: the page drew the map and tracks %d times: median %.1f ms, longest %.1f ms"
          % (draws.size, np.median(draws), draws.max()))
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("ok: the page's map of %d records equals plot's" % len(rows))
