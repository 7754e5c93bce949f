#!/usr/bin/env python3
"""Finding bias sources in a large table: the chain of steps of the automatic identify
pipeline (tree-segment labelling, segment fitting, ranking, profiling, protected-group
statistics) on a synthetic loans-like table with one planted biased region x gender cell,
each stage timed, with peak memory; the identify model (scikit-learn's
HistGradientBoostingClassifier in a Model) timed apart, the segment fitting split into the
model's own fit on the training part and the fits that score the segments on held-out rows.
In the same run: a pandas group-by scan of every 1- and 2-feature cell, SliceLine and
aif360's MDSS scan when installed (MDSS, on a leading sample, asked whether a group's
approvals fall below what the legitimate features predict, the expectations from a logistic
regression on them), and one node's split search of each issue tree against the same search in plain NumPy. A size, and
the peers at a size, run only when their estimated peak fits in the memory free.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_identify.py [rows ...]

Each table size runs in its own process, so peak memory is that of one size.
"""
import itertools
import json
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from process_memory import peak_bytes

SIZES = [100_000, 1_000_000, 3_000_000]
MEMORY_FACTOR = 6  # estimated peak of the chain over its table, for the size check
PEER_FACTOR = 16  # the peers' one-hot and subset tables, over the table
MDSS_ROWS = 20_000
SEED = 11
N_CONT, N_CAT = 20, 10
PLANTED_REGION = 2  # unprivileged applicants of this region are mostly refused


def make_table(rows):
    """20 continuous and 10 categorical features (one mostly following gender), a binary
    protected column (1 = privileged) and a label (1 = approved) that depends on a few
    features, plus the planted cell."""
    rng = np.random.default_rng(SEED)
    cols = {}
    for i in range(N_CONT):
        kind = i % 4
        if kind == 0:
            cols[f"amount{i}"] = rng.lognormal(8, 1, rows).round(2)
        elif kind == 1:
            cols[f"score{i}"] = rng.normal(600, 80, rows).round(0)
        elif kind == 2:
            cols[f"ratio{i}"] = rng.random(rows)
        else:
            cols[f"years{i}"] = rng.integers(0, 40, rows).astype(float)
    cols["region"] = rng.integers(0, 5, rows).astype(float)
    for i in range(1, N_CAT):
        cols[f"level{i}"] = rng.integers(0, 3 + i % 5, rows).astype(float)
    gender = rng.integers(0, 2, rows)
    # a household feature that mostly follows gender, through which a model can learn the cell
    cols[f"level{N_CAT - 1}"] = np.where(rng.random(rows) < 0.9, gender, 1 - gender).astype(float)
    logit = (cols["score1"] - 600) / 80 + 0.8 * (cols["ratio2"] - 0.5) - 0.3 * cols["level1"] + 0.2
    label = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(int)
    planted = (cols["region"] == PLANTED_REGION) & (gender == 0)
    label[planted & (rng.random(rows) < 0.85)] = 0
    x = pd.DataFrame(cols)
    return x, label, gender


def dataset_of(x, label, gender):
    import ravo_core
    names = np.array(list(x.columns))
    cat = names[N_CONT:]
    col = {"features_col": names, "cat_col": cat, "cont_col": names[:N_CONT]}
    xv = x.to_numpy()
    return ravo_core.Dataset(x_train=xv, y_train=label, protected_train=gender, x_valid=xv[:1000],
                             y_valid=label[:1000], protected_valid=gender[:1000], col=col, history=[],
                             name="bench")


def peak_mib():
    return peak_bytes() / 2**20


# ---- the chain of steps -----------------------------------------------------------------

def run_chain(x, label, gender):
    from sklearn.ensemble import HistGradientBoostingClassifier

    import ravo_core
    from ravo_core import BiasParams
    from ravo_core.model import Model
    from ravo_core.pipeline import Pipeline, Step
    from ravo_core.pipelines.steps import (FitSegmentStep, GetTreeSegmentLabelStep, ProfilerStep,
                                           ProtectedStatsStep, RankBiasedSegmentsStep)
    from ravo_core.store import Store

    model_time = [0.0]
    fits = []  # (rows, seconds) of every fit, in order

    def timed(method, log=None):
        def run(self, *args, **kwargs):
            t = time.perf_counter()
            try:
                return method(self, *args, **kwargs)
            finally:
                model_time[0] += time.perf_counter() - t
                if log is not None:
                    log.append((len(args[0]), time.perf_counter() - t))
        return run

    class TimedHGB(HistGradientBoostingClassifier):
        fit = timed(HistGradientBoostingClassifier.fit, fits)
        predict = timed(HistGradientBoostingClassifier.predict)
        predict_proba = timed(HistGradientBoostingClassifier.predict_proba)

    stages = []

    class Timed(Step):
        def __init__(self, inner):
            self.inner = inner

        def execute(self, log, pipeline, **kwargs):
            before, first = model_time[0], len(fits)
            t = time.perf_counter()
            self.inner.execute(log, pipeline)
            wall = time.perf_counter() - t
            stages.append((type(self.inner).__name__, wall, model_time[0] - before, peak_mib(), fits[first:]))

    class IdentifyChain(Pipeline):
        TYPE = "identify"

        def __init__(self, store, steps, model):
            self.random_seed = 4
            self.model = model
            super().__init__(name="bench-identify", steps=steps, store=store,
                             project=ravo_core.get_current_project(), record_to_db=False)

        def get_model(self):
            return self.model

    bp = BiasParams("gender", 1, 0, 1, 0)
    store = Store()
    store.dataset = dataset_of(x, label, gender)
    store.bias_params = bp
    store.encoder = {}
    model = Model(model_architecture=TimedHGB(max_iter=50, random_state=0))
    steps = [GetTreeSegmentLabelStep(group_threshold=1000), FitSegmentStep(model=model), RankBiasedSegmentsStep(),
             ProfilerStep(group_threshold=1000), ProtectedStatsStep(group_threshold=1000)]
    p = IdentifyChain(store, [Timed(s) for s in steps], model)
    p.run()
    state = str(p.state)
    planted = (x["region"] == PLANTED_REGION).to_numpy()
    ranking = []
    metrics = store.get("segment_bias_metrics", {}) or {}
    for name, value in metrics.items():
        if value is not None and np.isfinite(value):
            ranking.append((value, name))
    ranking.sort(key=lambda t: -t[0])
    first = ranking[0][1] if ranking else None
    found = first is not None and overlap(store.segment_labels[first], planted) >= 0.9
    near = [(overlap(m, planted), name) for name, m in store.segment_labels.items()]
    best = max(near)[1] if near else None
    rank = [name for _, name in ranking].index(best) + 1 if best in [nm for _, nm in ranking] else None
    return dict(state=state, stages=stages, segments=len(store.segment_labels), first=first, found=found,
                planted=(best, metrics.get(best), rank, ranking[0][0] if ranking else None))


def overlap(mask, planted):
    m = np.asarray(mask, dtype=bool)
    return np.sum(m & planted) / max(np.sum(m | planted), 1)


# ---- the plain pandas way -----------------------------------------------------------------

def groupby_scan(x, label, gender, min_rows=1000):
    """Every 1- and 2-feature cell (continuous features in deciles), rated by the gap in
    approval rate between the two groups; the widest gap wins."""
    df = x.copy()
    for c in df.columns[:N_CONT]:
        df[c] = pd.qcut(df[c], 10, labels=False, duplicates="drop")
    df["_y"] = label
    df["_g"] = gender
    best = (-1.0, None)
    feats = list(x.columns)
    for combo in itertools.chain(((f,) for f in feats), itertools.combinations(feats, 2)):
        keys = list(combo)
        t = df.groupby(keys + ["_g"], observed=True)["_y"].agg(["mean", "size"]).unstack("_g")
        ok = (t["size"][0] >= 1) & (t["size"][1] >= 1) & (t["size"].sum(axis=1) >= min_rows)
        gap = (t["mean"][1] - t["mean"][0]).abs()[ok]
        if len(gap) and gap.max() > best[0]:
            best = (gap.max(), (keys, gap.idxmax()))
    keys, cell = best[1]
    cell = cell if isinstance(cell, tuple) else (cell,)
    found = "region" in keys and cell[keys.index("region")] == PLANTED_REGION
    return best, found


def peers(x, label, gender):
    out = {}
    try:
        from sliceline.slicefinder import Slicefinder
        df = x.copy()
        for c in df.columns[:N_CONT]:
            df[c] = pd.qcut(df[c], 10, labels=False, duplicates="drop")
        err = ((label == 0) & (gender == 0)).astype(float)
        t = time.perf_counter()
        sf = Slicefinder(alpha=0.95, k=1, max_l=2, min_sup=1000).fit(df.to_numpy(), err)
        dt = time.perf_counter() - t
        top = sf.top_slices_[0] if len(sf.top_slices_) else None
        found = top is not None and top[list(x.columns).index("region")] == PLANTED_REGION
        out["sliceline"] = (dt, found)
    except ImportError:
        out["sliceline"] = None
    except MemoryError:  # its slice matrices grow with rows times candidate slices
        out["sliceline"] = "memory"
    try:
        from aif360.detectors.mdss_detector import bias_scan
        from sklearn.linear_model import LogisticRegression
        from sklearn.preprocessing import StandardScaler
        df = x.copy()
        for c in df.columns[:N_CONT]:
            df[c] = pd.qcut(df[c], 10, labels=False, duplicates="drop")
        df["gender"] = gender
        t = time.perf_counter()
        # Expected approvals from the legitimate features alone; a group approved less often
        # than they predict is over-predicted.
        legit = StandardScaler().fit_transform(x.to_numpy())
        expected = LogisticRegression(max_iter=1000).fit(legit, label).predict_proba(legit)[:, 1]
        rows = min(len(df), MDSS_ROWS)  # its scan takes minutes per 20,000 rows: it scans a leading sample
        subset, score = bias_scan(data=df.iloc[:rows].reset_index(drop=True), observations=pd.Series(label[:rows]),
                                  expectations=pd.Series(expected[:rows]), scoring="Bernoulli", overpredicted=True)
        dt = time.perf_counter() - t
        found = PLANTED_REGION in subset.get("region", []) and list(subset.get("gender", [])) == [0]
        # A feature listed with all its values is not constrained: only the others name the subset.
        named = {k: [float(v) for v in vals] for k, vals in subset.items() if len(vals) < df[k].nunique()}
        out["mdss"] = (dt, found, named, float(score), rows)
    except ImportError:
        out["mdss"] = None
    except MemoryError:
        out["mdss"] = "memory"
    return out


# ---- one node's split search ----------------------------------------------------------------

def numpy_node_search(kind, x, y, prot, sf, min_samples):
    """The same search in plain NumPy: per candidate column, the quantile cuts, one argsort
    and cumulative sums of the side statistics, every cut's two sides from them."""
    n = len(y)
    levels = [i * max(min_samples / n, 0.01) for i in range(1, int(np.floor(1 / max(min_samples / n, 0.01))))]
    best = (-np.inf, None, None)
    fx = x[sf].to_numpy() if sf is not None else None
    groups = [np.ones(n, bool)] if kind == "proxy" else [prot == 1, prot == 0]
    for col in x.columns:
        if col in (sf, "gender"):
            continue
        v = x[col].to_numpy()
        if col in x.columns[N_CONT:]:
            scores = []
            for val in pd.unique(v):
                m = v == val
                if kind == "skew":
                    scores.append(skew_np(y[m], prot[m]))
                else:
                    scores.append(max_diff([np.corrcoef(fx[m & g], y[m & g])[0, 1] for g in groups]))
            s = np.nanmax(scores)
            if s > best[0]:
                best = (s, col, None)
            continue
        cuts = np.unique(np.quantile(v, levels))
        order = np.argsort(v, kind="stable")
        vs = v[order]
        pos = np.searchsorted(vs, cuts, side="right")
        if kind == "skew":
            pp = np.cumsum(((prot == 1) & (y == 1))[order]); pn = np.cumsum((prot == 1)[order])
            up = np.cumsum(((prot == 0) & (y == 1))[order]); un = np.cumsum((prot == 0)[order])
            with np.errstate(all="ignore"):
                lhs = np.abs(up[pos - 1] / un[pos - 1] - pp[pos - 1] / pn[pos - 1])
                rhs = np.abs((up[-1] - up[pos - 1]) / (un[-1] - un[pos - 1]) -
                             (pp[-1] - pp[pos - 1]) / (pn[-1] - pn[pos - 1]))
            s = np.fmax(lhs, rhs)
        else:
            sides = []
            for g in groups:
                gs = g[order]
                a, b = fx[order] * gs, y[order] * gs
                c = [np.cumsum(t) for t in (gs.astype(float), a, b, a * a, b * b, a * b)]
                sides.append(c)
            s = np.zeros(len(cuts))
            for side in ("l", "r"):
                rs = []
                for c in sides:
                    k, sx, sy, sxx, syy, sxy = (t[pos - 1] if side == "l" else t[-1] - t[pos - 1] for t in c)
                    with np.errstate(all="ignore"):
                        r = (sxy - sx * sy / k) / np.sqrt((sxx - sx * sx / k) * (syy - sy * sy / k))
                    rs.append(np.nan_to_num(r))
                s = np.fmax(s, np.abs(rs[0]) if len(rs) == 1 else np.abs(rs[0] - rs[1]))
        k = int(np.nanargmax(s))
        if s[k] > best[0]:
            best = (s[k], col, cuts[k])
    return best


def skew_np(y, prot):
    p, u = prot == 1, prot == 0
    if not p.any() or not u.any():
        return np.nan
    return abs(y[u].mean() - y[p].mean())


def max_diff(rs):
    rs = [0.0 if np.isnan(r) else r for r in rs]
    return abs(rs[0]) if len(rs) == 1 else abs(rs[0] - rs[1])


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def node_searches(x, label, gender):
    """Inside a tree build the table's conversions and orders are made once and every node
    reads them; a node's search is timed as the build's time per searched row (the build's
    one-off conversions and node scoring included), scaled to the whole table. Plain NumPy
    has no shared order: it sorts within the node."""
    from ravo_core.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
    data = x.copy()
    data["gender"] = gender
    n = len(data)
    cat, cont = list(x.columns[N_CONT:]), list(x.columns[:N_CONT])
    groups = dict(protected="gender", privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    out = {}
    for kind, cls, y, sf in (("proxy", ProxyIssueDecisionTree, gender, "score1"),
                             ("correlation", CorrelationIssueDecisionTree, label, "score1"),
                             ("skew", SkewIssueDecisionTree, label, None)):
        kw = dict(x=data, y=y, min_samples=1000, max_depth=3, categorical=cat, continuous=cont, threshold=0.99,
                  **groups)
        if sf:
            kw["score_feature"] = sf
        t = time.perf_counter()
        root = cls(**kw)
        t_tree = time.perf_counter() - t
        searched = sum(nd.number_of_samples for nd in walk(root) if nd.split_items)
        t = time.perf_counter()
        cold = root.find_best_split()
        t_cold = time.perf_counter() - t
        t = time.perf_counter()
        plain = numpy_node_search(kind, data, y, gender, sf, 1000)
        t_np = time.perf_counter() - t
        out[kind] = (t_tree * n / searched, t_np, cold[1] == list(data.columns).index(plain[1]), t_cold)
    return out


def correlation_speed(x, label):
    """One guarded correlation of a column with the label, as the trees and the statistics
    steps compute it, against NumPy's corrcoef (the same value, bit for bit)."""
    import ravo_core
    a, b = x["score1"].to_numpy(), label.astype(float)
    reps = 20
    t = time.perf_counter()
    for _ in range(reps):
        ours = ravo_core.safecorrcoef(a, b)
    t_ours = (time.perf_counter() - t) / reps
    t = time.perf_counter()
    for _ in range(reps):
        plain = np.corrcoef(a, b)[0, 1]
    t_np = (time.perf_counter() - t) / reps
    return t_ours, t_np, ours == plain


def one_size(rows):
    x, label, gender = make_table(rows)
    table_mib = (x.memory_usage(index=False).sum() + label.nbytes + gender.nbytes) / 2**20
    before = peak_mib()
    t = time.perf_counter()
    chain = run_chain(x, label, gender)
    total = time.perf_counter() - t
    res = dict(rows=rows, table_mib=table_mib, base_mib=before, total=total, chain=chain)
    res["nodes"] = node_searches(x, label, gender)
    res["corr"] = correlation_speed(x, label)
    t = time.perf_counter()
    best, found = groupby_scan(x, label, gender)
    res["groupby"] = (time.perf_counter() - t, found)
    need = PEER_FACTOR * table_mib * 2**20
    res["peers"] = peers(x, label, gender) if need < memory_free() else {"skipped": need}
    return res


def memory_free():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def report(r):
    c = r["chain"]
    model = sum(s[2] for s in c["stages"])
    print(f"\n== {r['rows']:,} rows x {N_CONT + N_CAT} features (table {r['table_mib']:.0f} MiB) ==")
    print(f"  run state {c['state']}, {c['segments']} segments, first ranked {c['first']!r}, "
          f"planted cell first: {c['found']}")
    best, metric, rank, top = c["planted"]
    print(f"  segment nearest the planted cell {best!r}: bias metric {metric}, rank {rank} (top metric {top})")
    for name, wall, m, peak, fits in c["stages"]:
        print(f"  {name:<26} {wall:8.2f} s  (model {m:6.2f} s)  peak {peak:7.0f} MiB")
        if name == "FitSegmentStep" and fits:
            own, scoring = fits[0][1], sum(f[1] for f in fits[1:])
            print(f"    the model's own fit {own:.2f} s, {len(fits) - 1} scoring fits {scoring:.2f} s "
                  f"(scoring / own {scoring / own:.2f}, step / own {wall / own:.2f})")
    print(f"  pipeline whole (the chain's steps, model included): {sum(s[1] for s in c['stages']):.2f} s")
    chain = sum(s[1] for s in c["stages"]) - model
    print(f"  chain without the model's fit and predictions: {chain:.2f} s; model {model:.2f} s")
    grow = max(s[3] for s in c["stages"]) - r["base_mib"]
    print(f"  peak memory over the table's: {grow:.0f} MiB = {grow / r['table_mib']:.2f} x the table")
    for kind, (ours, plain, same, cold) in r["nodes"].items():
        print(f"  one node's search, {kind:<11} ravo {ours * 1e3:8.1f} ms in a build ({cold * 1e3:7.1f} ms alone, "
              f"table work included)  numpy {plain * 1e3:8.1f} ms  ratio {plain / ours:6.1f}x  "
              f"same column: {same}")
    ours, plain, same = r["corr"]
    print(f"  one correlation of {r['rows']:,} values: ravo {ours * 1e9 / r['rows']:.2f} ns per value  numpy "
          f"{plain * 1e9 / r['rows']:.2f} ns per value  ratio {plain / ours:5.1f}x  same value: {same}")
    g, found = r["groupby"]
    print(f"  pandas group-by scan of 1- and 2-feature cells: {g:.2f} s ({g / chain:.1f}x the chain), "
          f"finds the planted cell: {found}")
    for name, v in r["peers"].items():
        if name == "skipped":
            print(f"  peers skipped: an estimated {v / 2**30:.1f} GiB would not fit in the memory free")
        elif v is None:
            print(f"  {name}: not installed")
        elif v == "memory":
            print(f"  {name}: does not fit in the machine's memory at this size")
        else:
            print(f"  {name}: {v[0]:.2f} s ({v[0] / chain:.1f}x the chain), finds the planted cell: {v[1]}")
            if name == "mdss":
                print(f"    on the first {v[4]:,} rows (the expectations fitted on all); its most over-predicted "
                      f"subset (score {v[3]:.1f}), the features it constrains: {v[2]}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--one":
        print(json.dumps(one_size(int(sys.argv[2])), default=str))
        return
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    results = []
    for rows in sizes:
        need = MEMORY_FACTOR * rows * (N_CONT + N_CAT + 2) * 8
        if need > memory_free():
            print(f"\n{rows:,} rows: skipped, an estimated {need / 2**30:.1f} GiB would not fit in the "
                  f"{memory_free() / 2**30:.1f} GiB free")
            continue
        out = subprocess.run([sys.executable, __file__, "--one", str(rows)], capture_output=True, text=True)
        if out.returncode:
            print(out.stderr, file=sys.stderr)
            sys.exit(out.returncode)
        results.append(json.loads(out.stdout.strip().splitlines()[-1]))
        report(results[-1])
    if len(results) > 1:
        print("\nscaling of each stage (time per row relative to the smallest table):")
        base = results[0]
        for i, (name, *_rest) in enumerate(base["chain"]["stages"]):
            per = [r["chain"]["stages"][i][1] / r["rows"] for r in results]
            print(f"  {name:<26} " + "  ".join(f"{p / per[0]:5.2f}" for p in per))


if __name__ == "__main__":
    main()
