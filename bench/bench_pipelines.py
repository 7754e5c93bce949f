#!/usr/bin/env python3
"""The ready-made bias pipelines on a synthetic loans-like table: DataPipeline,
IdentifyBiasSourcesAuto and RepairResamplePipeline (and DebiasPipeline with both phases when
it is part of the build), recorded and unrecorded, against the plain pandas/scikit-learn way
of fitting the same model and measuring it per group.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_pipelines.py [rows ...]

Each configuration runs in its own process (so its peak memory is its own) with a private data
folder. Printed per pipeline: its time, and the time spent in the event handlers (the ones that
write records, snapshots and project KPIs); then the recorded/unrecorded ratio, the ratio against the
plain way, and peak memory against the table's in-memory size. The identify pipeline's steps are
timed one by one, its segment fitting split into the model's own fit on the training part and the
fits that score the segments on held-out rows; the same pipeline with its default model (the
package's random forest, scored by its out-of-bag votes) runs at the sizes up to DEFAULT_MODEL_ROWS.
In the same run, on the same cores: a pandas group-by scan of every 1- and 2-feature cell. A size
runs only when its estimated peak fits in the memory the machine has free.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier

from bench_identify import memory_free  # the same size check as the chain's benchmark
from process_memory import peak_bytes, reset_peak, rss_bytes

SEED = 11
FEATURES = 30
SIZES = [100_000, 1_000_000, 3_000_000]
DEFAULT_MODEL_ROWS = 100_000  # the default forest's fit grows fast with rows: 100k is its benchmark size
MEMORY_FACTOR = 8  # estimated peak of one size over its table (both children, the scan), for the size check
FITS = []  # (rows, seconds) of every fit of the identify model's estimator, in order


def timed_fit(cls):
    def fit(self, X, y, *args, **kwargs):
        start = time.perf_counter()
        try:
            return cls.fit(self, X, y, *args, **kwargs)
        finally:
            FITS.append((len(X), time.perf_counter() - start))
    return fit


class TimedHGB(HistGradientBoostingClassifier):
    fit = timed_fit(HistGradientBoostingClassifier)


class TimedForest(RandomForestClassifier):
    fit = timed_fit(RandomForestClassifier)


def timed_steps(pipeline, stages):
    """Wraps each step's execute to note its time and the identify model's fits within it."""
    for step in pipeline.steps:
        def execute(log, pl, _inner=step.execute, _name=type(step).__name__, **kwargs):
            first = len(FITS)
            start = time.perf_counter()
            try:
                return _inner(log, pl)
            finally:
                stages.append((_name, time.perf_counter() - start, FITS[first:]))
        step.execute = execute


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

    rss_start = rss_bytes() // 1024
    table = make_table(rows)
    table_bytes = int(table.memory_usage(deep=True).sum())
    bias = ravo_core.BiasParams("gender", "male", "female", "approved", "refused")
    start = time.perf_counter()
    loader = ravo_core.dataset_loader_from_pandas(table, "decision", bias_params=bias,
                                                  transforms=[ravo_core.EncodeLabels])
    del table
    times = {"loader": time.perf_counter() - start}
    rss_held = rss_bytes() // 1024  # the loaded data, without the making of the table
    seen = []

    def peak_since():
        """The peak since the last call (KiB); the whole run's peak is the largest of these."""
        kb = peak_bytes() // 1024
        reset_peak()
        seen.append(kb)
        return kb

    rss_loaded = peak_since()  # loading's own peak

    def model(cls=HistGradientBoostingClassifier):
        return ravo_core.Model(model_architecture=cls(random_state=0))

    def timed_run(name, pipeline):
        before = writing[0]
        peak_since()  # what came before it (constructions, their snapshots) counts for the run
        start = time.perf_counter()
        pipeline.run()
        times[name] = time.perf_counter() - start
        times[name + " writing"] = writing[0] - before
        peaks[name] = peak_since()
        assert pipeline.state == ravo_core.PipelineState.COMPLETE, (name, pipeline.state)
        return pipeline

    peaks = {}
    kw = {"record_to_db": recorded}
    before = writing[0]
    start = time.perf_counter()
    data = ravo_core.DataPipeline(loader, model=model(), **kw)
    identify = ravo_core.IdentifyBiasSourcesAuto(pipeline=data, identify_model=model(TimedHGB), **kw)
    repair = ravo_core.RepairResamplePipeline(pipeline=identify, **kw)
    times["construction"] = time.perf_counter() - start
    times["construction writing"] = writing[0] - before
    stages = []
    if not recorded:  # the wrappers are not for the recorded run's snapshots
        timed_steps(identify, stages)
    timed_run("DataPipeline", data)
    timed_run("IdentifyBiasSourcesAuto", identify)
    top = top_segments(identify)
    timed_run("RepairResamplePipeline", repair)
    if hasattr(ravo_core, "DebiasPipeline"):
        debias = ravo_core.DebiasPipeline(
            data_pipeline=data, identify_pipeline=ravo_core.IdentifyBiasSourcesAuto(pipeline=data, identify_model=model(), **kw),
            repair_pipeline=ravo_core.RepairResamplePipeline(pipeline=data, **kw), **kw)
        timed_run("DebiasPipeline", debias)
    peak_since()
    peak, pipelines_peak = max(seen), max(seen[1:])  # the first is loading's
    print(json.dumps({"times": times, "table_bytes": table_bytes, "rss_start_kb": rss_start,
                      "rss_loaded_kb": rss_loaded, "rss_held_kb": rss_held, "peak_kb": peak, "pipelines_peak_kb": pipelines_peak, "peaks_kb": peaks, "stages": stages,
                      "top": top, "segments": len(identify.store.all_segment_labels)}))


def top_segments(identify, count=2):
    """The segments ranked first by their bias metric, each with the share of its rows in the
    planted region."""
    import numpy as np

    store = identify.store
    ds = store.dataset
    region = ds.x_train[:, list(ds.col["features_col"]).index("region")]
    south = region == store.encoder["region"].transform(["south"])[0]
    ranked = sorted(((v, n) for n, v in store.segment_bias_metrics.items() if np.isfinite(v)), reverse=True)
    out = []
    for value, name in ranked[:count]:
        mask = np.asarray(store.segment_labels[name], dtype=bool)
        out.append((str(name), float(value), float(south[mask].mean())))
    return out


def run_default_model(rows):
    """One process: the identify pipeline with its default model (unrecorded), its steps timed."""
    import ravo_core

    table = make_table(rows)
    bias = ravo_core.BiasParams("gender", "male", "female", "approved", "refused")
    loader = ravo_core.dataset_loader_from_pandas(table, "decision", bias_params=bias,
                                                  transforms=[ravo_core.EncodeLabels])
    del table
    data = ravo_core.DataPipeline(
        loader, model=ravo_core.Model(model_architecture=HistGradientBoostingClassifier(random_state=0)),
        record_to_db=False)
    data.run()
    identify = ravo_core.IdentifyBiasSourcesAuto(pipeline=data, record_to_db=False)
    forest = identify.model.model_architecture  # same settings, its fits timed
    identify.model.model_architecture = TimedForest(**forest.get_params())
    stages = []
    timed_steps(identify, stages)
    start = time.perf_counter()
    identify.run()
    total = time.perf_counter() - start
    assert identify.state == ravo_core.PipelineState.COMPLETE, identify.state
    print(json.dumps({"total": total, "stages": stages, "top": top_segments(identify),
                      "name": identify.get_algorithm_class_name()}))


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


def groupby_scan(rows, min_rows=1000):
    """The plain pandas way to look for the planted cell: every 1- and 2-feature cell
    (numeric features in deciles), rated by the gap in approval rate between the genders."""
    import itertools

    import pandas as pd

    table = make_table(rows)
    start = time.perf_counter()
    y = (table.pop("decision") == "approved").to_numpy()
    g = (table.pop("gender") == "male").to_numpy()
    df = table
    for c in df.columns:
        if c.startswith("num"):
            df[c] = pd.qcut(df[c], 10, labels=False, duplicates="drop")
    df["_y"], df["_g"] = y, g
    feats = [c for c in df.columns if not c.startswith("_")]
    best = (-1.0, None)
    for combo in itertools.chain(((f,) for f in feats), itertools.combinations(feats, 2)):
        keys = list(combo)
        t = df.groupby(keys + ["_g"], observed=True)["_y"].agg(["mean", "size"]).unstack("_g")
        ok = (t["size"][False] >= 1) & (t["size"][True] >= 1) & (t["size"].sum(axis=1) >= min_rows)
        gap = (t["mean"][True] - t["mean"][False]).abs()[ok]
        if len(gap) and gap.max() > best[0]:
            best = (gap.max(), (keys, gap.idxmax()))
    keys, cell = best[1]
    cell = cell if isinstance(cell, tuple) else (cell,)
    found = "region" in keys and cell[keys.index("region")] == "south"
    return time.perf_counter() - start, found


def fits_of(stages, step="FitSegmentStep"):
    """A step's time, the model's own fit (the first, on the whole training part) and the
    scoring fits after it."""
    for name, wall, fits in stages:
        if name == step:
            own = fits[0][1] if fits else 0.0
            return wall, own, sum(f[1] for f in fits[1:]), len(fits) - 1
    return None


def print_stages(stages):
    for name, wall, fits in stages:
        print(f"    {name:26s} {wall:9.2f} s")
    f = fits_of(stages)
    if f:
        wall, own, scoring, count = f
        print(f"    segment fitting {wall:.2f} s = the model's own fit {own:.2f} s + {count} scoring fits "
              f"{scoring:.2f} s + predictions and metrics {wall - own - scoring:.2f} s; step / own fit "
              f"{wall / own if own else float('nan'):.2f}, scoring fits / own fit "
              f"{scoring / own if own else float('nan'):.2f}")


def print_top(top):
    print("    top segments by bias metric: " + "; ".join(
        f"{name!r} {value:.3f} ({share:.0%} of its rows in the planted region)" for name, value, share in top))


def child(rows, recorded):
    env = dict(os.environ, XDG_DATA_HOME=tempfile.mkdtemp(prefix="ravo-bench-"))
    mode = "--default-model" if recorded is None else "--child"
    args = [str(rows)] if recorded is None else [str(rows), str(int(recorded))]
    out = subprocess.run([sys.executable, __file__, mode, *args], env=env,
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(sizes):
    for rows in sizes:
        need = MEMORY_FACTOR * 620 * rows  # the table takes about 620 bytes a row
        if need > memory_free():
            print(f"\n{rows:,} rows: skipped, an estimated {need / 2**30:.1f} GiB would not fit in the "
                  f"{memory_free() / 2**30:.1f} GiB free")
            continue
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
        path = sum(un[k] for k in ("DataPipeline", "IdentifyBiasSourcesAuto", "RepairResamplePipeline",
                                   "DebiasPipeline") if k in un)
        print(f"  whole path unrecorded (data, identify, repair, debias): {path:.2f} s")
        print(f"  IdentifyBiasSourcesAuto with HistGradientBoostingClassifier, unrecorded: "
              f"{un['IdentifyBiasSourcesAuto']:.2f} s")
        print_stages(figures[False]["stages"])
        print_top(figures[False]["top"])
        if rows <= DEFAULT_MODEL_ROWS:
            d = child(rows, None)
            print(f"  IdentifyBiasSourcesAuto with its default model ({d['name']}), unrecorded: {d['total']:.2f} s")
            print_stages(d["stages"])
            print_top(d["top"])
        scan, found = groupby_scan(rows)
        print(f"  pandas group-by scan of 1- and 2-feature cells: {scan:.2f} s "
              f"({scan / un['IdentifyBiasSourcesAuto']:.2f}x the identify pipeline), finds the planted cell: {found}")
        for name, f in (("unrecorded", figures[False]), ("recorded", figures[True])):
            table = f["table_bytes"]
            grown = (f["peak_kb"] - f["rss_start_kb"]) * 1024
            print(f"  peak memory {name}: {f['peak_kb'] / 1024:.0f} MiB, growth after import "
                  f"{grown / 2**20:.0f} MiB = {grown / table:.2f} x table (target <= 4); after loading "
                  f"{(f['rss_loaded_kb'] - f['rss_start_kb']) / 1024:.0f} MiB at its peak; peak within each pipeline (MiB): "
                  + ", ".join(f"{k} {v / 1024:.0f}" for k, v in f["peaks_kb"].items()))
            above = (f["pipelines_peak_kb"] - f["rss_held_kb"]) * 1024
            print(f"    the pipelines' peak above the loaded data: {above / 2**20:.0f} MiB = {above / table:.2f} x table")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run_config(int(sys.argv[2]), bool(int(sys.argv[3])))
    elif len(sys.argv) > 1 and sys.argv[1] == "--default-model":
        run_default_model(int(sys.argv[2]))
    else:
        main([int(a) for a in sys.argv[1:]] or SIZES)
