#!/usr/bin/env python3
"""The ready-made bias pipelines on a synthetic loans-like table: DataPipeline,
IdentifyBiasSourcesAuto and RepairResamplePipeline (and DebiasPipeline with both phases when
it is part of the build), recorded and unrecorded, against the plain pandas/scikit-learn way
of fitting the same model and measuring it per group.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_pipelines.py [rows ...]

Each configuration runs in its own process (so its peak memory is its own) with a private data
folder. Printed per pipeline: its time, and the time spent in the event handlers (the ones that
write records, snapshots and project KPIs); then the recorded/unrecorded ratio, the ratio against the
plain way, and peak memory against the table's in-memory size.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

SEED = 11
FEATURES = 30


def make_table(rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(SEED)
    cols = {}
    for i in range(24):
        cols[f"num{i:02d}"] = rng.normal(size=rows).round(3)
    for i, levels in enumerate([3, 4, 5, 3, 6]):
        cols[f"cat{i}"] = rng.choice([f"c{i}{j}" for j in range(levels)], rows)
    region = rng.choice(["north", "south", "east", "west"], rows)
    cols["region"] = region
    gender = rng.choice(["female", "male"], rows)
    cols["gender"] = gender
    merit = cols["num00"] + 0.5 * cols["num01"] - 0.3 * cols["num02"] + rng.normal(0, 0.7, rows)
    approved = merit > 0
    # The planted cell: women in the south lose a share of the approvals their merit earns.
    approved &= ~((region == "south") & (gender == "female") & (rng.random(rows) < 0.45))
    cols["decision"] = np.where(approved, "approved", "refused")
    table = pd.DataFrame(cols)
    assert table.shape[1] - 2 == FEATURES
    return table


def run_config(rows, recorded):
    """One process: build the table, run the pipelines, print a JSON line of figures."""
    from sklearn.ensemble import HistGradientBoostingClassifier

    import ravo_core
    from ravo_core.db.events import EVENT_HANDLERS, Events

    writing = [0.0]
    for event in Events:
        handlers = EVENT_HANDLERS[event]
        for i, handler in enumerate(handlers):
            def timed(*args, _h=handler):
                start = time.perf_counter()
                try:
                    return _h(*args)
                finally:
                    writing[0] += time.perf_counter() - start
            handlers[i] = timed

    rss_start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    table = make_table(rows)
    table_bytes = int(table.memory_usage(deep=True).sum())
    bias = ravo_core.BiasParams("gender", "male", "female", "approved", "refused")
    start = time.perf_counter()
    loader = ravo_core.dataset_loader_from_pandas(table, "decision", bias_params=bias,
                                                  transforms=[ravo_core.EncodeLabels])
    del table
    times = {"loader": time.perf_counter() - start}
    rss_loaded = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def model():
        return ravo_core.Model(model_architecture=HistGradientBoostingClassifier(random_state=0))

    def timed_run(name, pipeline):
        before = writing[0]
        start = time.perf_counter()
        pipeline.run()
        times[name] = time.perf_counter() - start
        times[name + " writing"] = writing[0] - before
        peaks[name] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert pipeline.state == ravo_core.PipelineState.COMPLETE, (name, pipeline.state)
        return pipeline

    peaks = {}
    kw = {"record_to_db": recorded}
    before = writing[0]
    start = time.perf_counter()
    data = ravo_core.DataPipeline(loader, model=model(), **kw)
    identify = ravo_core.IdentifyBiasSourcesAuto(pipeline=data, identify_model=model(), **kw)
    repair = ravo_core.RepairResamplePipeline(pipeline=identify, **kw)
    times["construction"] = time.perf_counter() - start
    times["construction writing"] = writing[0] - before
    timed_run("DataPipeline", data)
    timed_run("IdentifyBiasSourcesAuto", identify)
    timed_run("RepairResamplePipeline", repair)
    if hasattr(ravo_core, "DebiasPipeline"):
        debias = ravo_core.DebiasPipeline(
            data_pipeline=data, identify_pipeline=ravo_core.IdentifyBiasSourcesAuto(pipeline=data, identify_model=model(), **kw),
            repair_pipeline=ravo_core.RepairResamplePipeline(pipeline=data, **kw), **kw)
        timed_run("DebiasPipeline", debias)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"times": times, "table_bytes": table_bytes, "rss_start_kb": rss_start,
                      "rss_loaded_kb": rss_loaded, "peak_kb": peak, "peaks_kb": peaks,
                      "segments": len(identify.store.all_segment_labels)}))


def plain_way(rows):
    """Fit the same model on the same split and measure the true positive rate per group."""
    import numpy as np
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import train_test_split

    table = make_table(rows)
    x = table.drop(columns=["decision", "gender"])
    for c in x.select_dtypes(exclude="number").columns:
        x[c] = x[c].astype("category").cat.codes
    y = (table["decision"] == "approved").to_numpy()
    g = table["gender"].to_numpy()
    start = time.perf_counter()
    xt, xv, yt, yv, gt, gv = train_test_split(x.to_numpy(), y, g, test_size=0.2, random_state=2)
    pred = HistGradientBoostingClassifier(random_state=0).fit(xt, yt).predict(xv)
    rates = {grp: float(np.mean(pred[(gv == grp) & yv])) for grp in ("male", "female")}
    assert rates
    return time.perf_counter() - start


def child(rows, recorded):
    env = dict(os.environ, XDG_DATA_HOME=tempfile.mkdtemp(prefix="ravo-bench-"))
    out = subprocess.run([sys.executable, __file__, "--child", str(rows), str(int(recorded))], env=env,
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(sizes):
    for rows in sizes:
        plain = plain_way(rows)
        figures = {rec: child(rows, rec) for rec in (False, True)}
        un, rec = figures[False]["times"], figures[True]["times"]
        print(f"\n{rows:,} rows, {FEATURES} features, table {figures[True]['table_bytes'] / 2**20:.0f} MiB, "
              f"{figures[True]['segments']} segments found")
        print(f"  {'stage':28s} {'unrecorded s':>13s} {'recorded s':>11s} {'writing s':>10s} {'rec/unrec':>10s}")
        stages = [k for k in un if not k.endswith("writing")]
        for k in stages:
            w = rec.get(k + " writing", 0.0)
            print(f"  {k:28s} {un[k]:13.3f} {rec[k]:11.3f} {w:10.3f} {rec[k] / un[k] if un[k] else float('nan'):10.2f}")
        total_un = sum(un[k] for k in stages if k != "loader")
        total_rec = sum(rec[k] for k in stages if k != "loader")
        print(f"  pipelines total: unrecorded {total_un:.2f} s, recorded {total_rec:.2f} s, "
              f"ratio {total_rec / total_un:.2f} (target <= 1.25)")
        print(f"  plain fit + per-group rate: {plain:.2f} s; DataPipeline / plain = {un['DataPipeline'] / plain:.2f}")
        for name, f in (("unrecorded", figures[False]), ("recorded", figures[True])):
            table = f["table_bytes"]
            grown = (f["peak_kb"] - f["rss_start_kb"]) * 1024
            print(f"  peak memory {name}: {f['peak_kb'] / 1024:.0f} MiB, growth after import "
                  f"{grown / 2**20:.0f} MiB = {grown / table:.2f} x table (target <= 4); after loading "
                  f"{(f['rss_loaded_kb'] - f['rss_start_kb']) / 1024:.0f} MiB; peak after each pipeline (MiB): "
                  + ", ".join(f"{k} {v / 1024:.0f}" for k, v in f["peaks_kb"].items()))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run_config(int(sys.argv[2]), bool(int(sys.argv[3])))
    else:
        main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
