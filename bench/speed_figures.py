"""Figures of the speed estimate on synthetic run-ups and coast-downs with a
tachometer channel hidden from it: estimated against pulse-derived RPM, and
order amplitudes of records resampled from the estimate against those from
the true pulses (with a deliberately 0.3 % fast speed beside, to show the
scale). Run from the top of the tree after building libnarospeed and
libnaroresample:  /usr/bin/python3 bench/speed_figures.py"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import naroresample as nr
from naroresample import speed
RATE=8192.0
ORDERS = {1.0: 0.5, 2.0: 1.0, 3.5: 0.3}
for name,(a,b) in {"run-up":(600.,6000.),"coast-down":(5000.,800.)}.items():
    kw = dict(duration=10.0, rpm_start=a, rpm_stop=b, sample_rate=RATE, block_size=512, orders=ORDERS, tach_channel=True)
    run = nr.run_up(resonance=(110.0, 2.0), noise=1.0/np.sqrt(2)/10.0, **kw)
    clean = nr.run_up(resonance=None, noise=0.0, **kw)
    est = speed.estimate_speed(run.data, RATE, order=2.0, rpm_range=(300.0, 7000.0), channels=[0])
    t, meas = speed.rpm_from_pulses(run.edges); k = t >= 1.0
    e = np.abs(est.rpm_at(t[k]) - meas[k]) / meas[k]; e = e[np.isfinite(e)]
    print("%s: estimated RPM vs pulse-derived RPM after 1 s: median %.4f %%, worst %.4f %%" % (name, 100*np.median(e), 100*e.max()))
    p = est.pulses()
    true_edges = clean.edges[(clean.edges >= p[0]) & (clean.edges <= p[-1])]
    for label, edges in (("estimate", p), ("estimate with its speed 0.3 % high (sanity)", p/1.003)):
        res=[]
        for ed in (true_edges, edges):
            with nr.Session(num_channels=1, sample_rate=RATE, block_size=512, arm_source="rpm", trigger_source="arm", trigger_count=1) as s:
                s.order_setup(order_resolution=0.25, max_order=10.0)
                s.arm_setup(arm_start=1200.0, arm_delta=300.0, arm_stop=5400.0, arm_mode="both")
                res.append(s.track(clean.data[:1], 0.0, edges=ed, blocks_per_call=8))
        maps=[nr.order_map(r.records, 0.25, rpm=r.rpm, max_order=10.0) for r in res]
        print("    %s: %d records; order amplitude vs true pulses, worst: %s" % (label, res[0].records_done, ", ".join("order %g %.3f %%" % (kk, 100*np.max(np.abs(maps[1].track(kk)/maps[0].track(kk)-1))) for kk in ORDERS)))
