#!/usr/bin/env python3
"""The exploratory bias analysis on a synthetic table with a planted segment (women in the
south are approved far less often), at default settings: the whole BiasEDAPipeline, the
tree's growth (node p-values included), listing and summary, one node's split search
against the same search in plain NumPy, and a pandas group-by of every 1- and 2-feature cell.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_eda.py [rows,...] [features,...] [text rows]

Defaults: rows 100000,300000,1000000; features 5,20 (3 categorical and 2 continuous, and
15 more of both kinds for 20); 2 gives the planted cell's two features alone. Then a table
of 200,000 rows (the third argument; 0 skips it) with 10 text columns held as Python
objects and 10 numeric ones, shown as "10t".

Node searches against plain NumPy/pandas: "tree prep" is a fresh root's first search (cold),
"node" the same root's second search, "root" the root's construction before them, where the
table is converted (text columns factorised) once for its whole tree; "avg" is the tree's growth time per node against the NumPy search of 40 of its
nodes drawn at random (up to 300,000 rows: the nodes must be read). The pipeline runs in a
child process of its own, whose peak memory above what it held before the pipeline is
shown as a multiple of the table (the DataFrame of its features, deep size).
"""
import itertools
import json
import logging
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from ravo_core import BiasEDAPipeline, RavoEDADecisionTree, SimpleDataset
from ravo_core.pipelines.eda_pipeline import hellinger_distance

from process_memory import peak_bytes, reset_peak, rss_bytes

ARGS = [] if sys.argv[1:2] == ["--pipeline"] else sys.argv[1:]
ROWS = [int(r) for r in (ARGS[0] if len(ARGS) > 0 else "100000,300000,1000000").split(",")]
FEATURES = [int(f) for f in (ARGS[1] if len(ARGS) > 1 else "5,20").split(",")]
TEXT_ROWS = int(ARGS[2]) if len(ARGS) > 2 else 200_000
PLANTED = {'region == "south"', 'gender == "female"'}


def make_table(rows, features, seed=7):
    rng = np.random.default_rng(seed)
    cols = {
        "region": rng.choice(["north", "south", "east", "west", "centre"], rows),
        "gender": rng.choice(["female", "male"], rows),
        "education": rng.choice(["basic", "school", "college", "degree"], rows),
        "age": rng.integers(18, 81, rows),
        "income": rng.integers(20, 201, rows) * 1000.0,
    }
    categorical, continuous = ["region", "gender", "education"], ["age", "income"]
    extra = features - 5
    for i in range(extra * 2 // 3):
        name = f"cat{i}"
        cols[name] = rng.choice([f"v{k}" for k in range(2 + i % 5)], rows)
        categorical.append(name)
    for i in range(extra - extra * 2 // 3):
        name = f"num{i}"
        cols[name] = rng.integers(0, 100, rows)
        continuous.append(name)
    if features < 5:  # the two features of the planted cell alone
        cols = {k: cols[k] for k in ("region", "gender")}
        categorical, continuous = ["region", "gender"], []
    x = pd.DataFrame(cols)
    low = (x.region == "south") & (x.gender == "female")
    y = np.where(low, rng.random(rows) < 0.15, rng.random(rows) < 0.6).astype(int)
    return x, y, categorical, continuous


def make_text_table(rows, seed=7):
    """10 text columns (objects) and 10 numeric ones, the planted cell among the texts."""
    rng = np.random.default_rng(seed)
    cols, categorical, continuous = {}, [], []
    cols["region"] = rng.choice(["north", "south", "east", "west", "centre"], rows).astype(object)
    cols["gender"] = rng.choice(["female", "male"], rows).astype(object)
    for i in range(8):
        cols[f"text{i}"] = rng.choice([f"label {k}" for k in range(3 + 2 * i)], rows).astype(object)
    categorical = list(cols)
    for i in range(10):
        name = f"num{i}"
        cols[name] = rng.integers(0, 100, rows) if i % 2 else rng.normal(50, 10, rows).round(1)
        continuous.append(name)
    x = pd.DataFrame(cols)
    low = (x.region == "south") & (x.gender == "female")
    y = np.where(low, rng.random(rows) < 0.15, rng.random(rows) < 0.6).astype(int)
    return x, y, categorical, continuous


def dataset(x, y, categorical, continuous):
    values = x.to_numpy(dtype=object)
    a, b = int(len(x) * 0.6), int(len(x) * 0.8)
    return SimpleDataset(values[:a], y[:a], values[a:b], y[a:b], values[b:], y[b:], list(x.columns),
                         categorical_features=categorical, continuous_features=continuous)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def hellinger(p, q):
    return np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / np.sqrt(2)


def numpy_node_search(x, y, categorical, continuous, min_samples=1, pop=None):
    """One node's split search, the plain NumPy way: a mask and counts per candidate. `pop`
    holds the population's target counts (those of `y` at the root)."""
    pop = np.bincount(y, minlength=2) if pop is None else pop
    share = pop / pop.sum()
    best = (-np.inf, None, None)

    def side_score(mask):
        left = np.bincount(y[mask], minlength=2)
        right = node - left
        nl, nr = left.sum(), right.sum()
        if nl < 2 or nr < 2:
            return 0.0
        return max(0.0, hellinger(share, left / nl), hellinger(share, right / nr))

    node = np.bincount(y, minlength=2)
    step = max(min_samples / len(y), 0.01)
    levels = [i * step for i in range(1, int(np.floor(1 / step)))]
    for j, name in enumerate(x.columns):
        col = x[name].to_numpy()
        if name in categorical:
            for v in pd.unique(col):
                s = side_score(col == v)
                if s > best[0]:
                    best = (s, j, v)
        elif name in continuous:
            grid = np.unique(np.quantile(col, levels))
            for t in grid:
                s = side_score(col <= t)
                if s > best[0]:
                    best = (s, j, t)
    return best


def group_by_cells(x, y, continuous):
    frame = x.copy()
    for name in continuous:
        frame[name] = pd.qcut(frame[name], 10, duplicates="drop")
    frame["y"] = y
    features = [c for c in x.columns]
    out = []
    for k in (1, 2):
        for cols in itertools.combinations(features, k):
            out.append(frame.groupby(list(cols), observed=True)["y"].agg(["mean", "size"]))
    return out


def table_for(rows, features):
    return make_text_table(rows) if features == "10t" else make_table(rows, features)


def pipeline_child(rows, features):
    """The whole pipeline, timed in this process, with its peak memory above what it held."""
    x, y, categorical, continuous = table_for(rows, features)
    ds = dataset(x, y, categorical, continuous)
    table = int(x.memory_usage(deep=True).sum())
    before = rss_bytes()
    reset_peak()  # the table's making is not the pipeline's
    t0 = time.perf_counter()
    p = BiasEDAPipeline(ds, record_to_db=False)
    p.run()
    summary = p.get_EDA_summary()
    seconds = time.perf_counter() - t0
    peak = peak_bytes()
    ranks = [i for i, name in enumerate(summary.segment) if set(name.split(" and ")) == PLANTED]
    print(json.dumps({"seconds": seconds, "rank": ranks[0] + 1 if ranks else "absent",
                      "peak_over_table": (peak - before) / table}))


def run_pipeline(rows, features):
    out = subprocess.run([sys.executable, __file__, "--pipeline", str(rows), str(features)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def tree_nodes(t):
    out, stack = [], [t]
    while stack:
        n = stack.pop()
        out.append(n)
        stack.extend(n.children)
    return out


def tree_average(tree, t_grow, x, y, categorical, continuous):
    """Growth time per node, and the plain search's average over 40 of the tree's nodes."""
    nodes = tree_nodes(tree)
    pick = np.random.default_rng(1).choice(len(nodes), min(40, len(nodes)), replace=False)
    pop = np.bincount(y, minlength=2)
    t0 = time.perf_counter()
    for i in pick:
        rows = np.flatnonzero(nodes[i].mask)
        numpy_node_search(x.iloc[rows], y[rows], categorical, continuous, pop=pop)
    return len(nodes), t_grow / len(nodes), (time.perf_counter() - t0) / len(pick)


def measure(rows, features):
    x, y, categorical, continuous = table_for(rows, features)
    piped = run_pipeline(rows, features)
    kw = dict(categorical=categorical, continuous=continuous, distance_metric=hellinger_distance, min_samples=1)
    np.random.seed(13)
    tree, t_grow = timed(lambda: RavoEDADecisionTree(x=x, y=y, **kw))
    # The listing hands out a full-length mask for each of its many segments: past
    # 300,000 rows that is more memory than a shared machine has.
    t_list = float("nan")
    if rows <= 300_000:
        listing, t_list = timed(tree.get_segments)
        del listing  # free the masks before the summary is timed
    summary, t_summary = timed(tree.get_demographic_summary)
    del summary

    # A fresh root converts the table for its tree; its first search is cold, the second warm.
    root, t_root = timed(lambda: RavoEDADecisionTree(x=x, y=y, build=False, **kw))
    _, t_prep = timed(root.find_best_split)
    ours, t_node = timed(root.find_best_split)
    plain, t_numpy = timed(lambda: numpy_node_search(x, y, categorical, continuous))
    assert ours[1] == plain[1] and abs(ours[0] - plain[0]) < 1e-12, (ours, plain)
    _, t_group = timed(lambda: group_by_cells(x, y, continuous))
    nodes, avg_ours, avg_numpy = "-", float("nan"), float("nan")
    if rows <= 300_000:
        nodes, avg_ours, avg_numpy = tree_average(tree, t_grow, x, y, categorical, continuous)
    print(f"{rows:>9} {features!s:>4} {piped['seconds']:>10.2f} {t_grow:>8.2f} {nodes!s:>8} {t_list:>7.2f} "
          f"{t_summary:>9.2f} {t_prep:>11.4f} {t_node:>11.4f} {t_numpy:>12.4f} {t_numpy / t_node:>6.1f} "
          f"{t_group:>10.2f} {piped['rank']!s:>12} {t_numpy / t_prep:>10.1f} {t_root:>7.3f} "
          f"{avg_ours * 1e6:>9.1f} {avg_numpy * 1e6:>10.1f} {avg_numpy / avg_ours:>6.1f} "
          f"{piped['peak_over_table']:>6.2f}", flush=True)
    return piped["seconds"]


def main():
    if sys.argv[1:2] == ["--pipeline"]:
        features = sys.argv[3] if sys.argv[3] == "10t" else int(sys.argv[3])
        return pipeline_child(int(sys.argv[2]), features)
    logging.getLogger().setLevel(logging.WARNING)
    print(f"{'rows':>9} {'feat':>4} {'pipeline s':>10} {'grow s':>8} {'nodes':>8} {'list s':>7} {'summary s':>9} "
          f"{'tree prep s':>11} {'node ravo s':>11} {'node numpy s':>12} {'ratio':>6} {'group-by s':>10} "
          f"{'planted rank':>12} {'cold ratio':>10} {'root s':>7} {'avg ravo us':>9} {'avg numpy us':>10} {'ratio':>6} "
          f"{'peak/table':>6}")
    per_row = {}
    for features in FEATURES:
        for rows in ROWS:
            per_row.setdefault(features, []).append((rows, measure(rows, features)))
    if TEXT_ROWS:
        measure(TEXT_ROWS, "10t")
    for features, runs in per_row.items():
        (r0, t0), (r1, t1) = runs[0], runs[-1]
        if r1 > r0:
            print(f"{features} features: {r1 / r0:.0f}x the rows ({r0} to {r1}) cost {t1 / t0:.1f}x the pipeline's time")
    print(f"peak memory: {peak_bytes() / 2**20:.0f} MiB (this process; "
          f"the pipelines' own is the last column)")


if __name__ == "__main__":
    main()
