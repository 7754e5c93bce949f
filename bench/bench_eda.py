#!/usr/bin/env python3
"""The exploratory bias analysis on a synthetic table with a planted segment (women in the
south are approved far less often), at default settings: the whole BiasEDAPipeline, the
tree's growth (node p-values included), listing and summary, one node's split search
against the same search in plain NumPy, and a pandas group-by of every 1- and 2-feature cell.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_eda.py [rows,...] [features,...]

Defaults: rows 100000,300000,1000000; features 5,20 (3 categorical and 2 continuous, and
15 more of both kinds for 20); 2 gives the planted cell's two features alone.
"""
import itertools
import logging
import resource
import sys
import time

import numpy as np
import pandas as pd

from ravo_core import BiasEDAPipeline, RavoEDADecisionTree, SimpleDataset
from ravo_core.pipelines.eda_pipeline import hellinger_distance

ROWS = [int(r) for r in (sys.argv[1] if len(sys.argv) > 1 else "100000,300000,1000000").split(",")]
FEATURES = [int(f) for f in (sys.argv[2] if len(sys.argv) > 2 else "5,20").split(",")]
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


def numpy_node_search(x, y, categorical, continuous, min_samples=1):
    """One node's split search (the root), the plain NumPy way: a mask and counts per candidate."""
    pop = np.bincount(y, minlength=2)
    share = pop / pop.sum()
    best = (-np.inf, None, None)

    def side_score(mask):
        left = np.bincount(y[mask], minlength=2)
        right = pop - left
        nl, nr = left.sum(), right.sum()
        if nl < 2 or nr < 2:
            return 0.0
        return max(0.0, hellinger(share, left / nl), hellinger(share, right / nr))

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


def count_nodes(t):
    # Reading every node's children makes every node object: only worth it on smaller trees.
    return 1 + sum(count_nodes(c) for c in t.children)


def main():
    logging.getLogger().setLevel(logging.WARNING)
    print(f"{'rows':>9} {'feat':>4} {'pipeline s':>10} {'grow s':>8} {'nodes':>8} {'list s':>7} {'summary s':>9} "
          f"{'tree prep s':>11} {'node ravo s':>11} {'node numpy s':>12} {'ratio':>6} {'group-by s':>10} "
          f"{'planted rank':>12}")
    per_row = {}
    for features in FEATURES:
        for rows in ROWS:
            x, y, categorical, continuous = make_table(rows, features)
            ds = dataset(x, y, categorical, continuous)

            def run_pipeline():
                p = BiasEDAPipeline(ds, record_to_db=False)
                p.run()
                return p.get_EDA_summary()

            summary, t_pipe = timed(run_pipeline)
            ranks = [i for i, name in enumerate(summary.segment) if set(name.split(" and ")) == PLANTED]
            rank = ranks[0] + 1 if ranks else "absent"
            del summary  # every kept segment holds a full-length mask: free it before the next tree

            kw = dict(categorical=categorical, continuous=continuous, distance_metric=hellinger_distance,
                      min_samples=1)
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

            # The first search also converts the table for the whole tree; the node's own search
            # is the second.
            root = RavoEDADecisionTree(x=x, y=y, build=False, **kw)
            _, t_prep = timed(root.find_best_split)
            ours, t_node = timed(root.find_best_split)
            plain, t_numpy = timed(lambda: numpy_node_search(x, y, categorical, continuous))
            assert ours[1] == plain[1] and abs(ours[0] - plain[0]) < 1e-12, (ours, plain)
            _, t_group = timed(lambda: group_by_cells(x, y, continuous))
            per_row.setdefault(features, []).append((rows, t_pipe))
            nodes = count_nodes(tree) if rows <= 300_000 else "-"
            print(f"{rows:>9} {features:>4} {t_pipe:>10.2f} {t_grow:>8.2f} {nodes!s:>8} {t_list:>7.2f} "
                  f"{t_summary:>9.2f} {t_prep:>11.4f} {t_node:>11.4f} {t_numpy:>12.4f} {t_numpy / t_node:>6.1f} "
                  f"{t_group:>10.2f} {rank!s:>12}", flush=True)
    for features, runs in per_row.items():
        (r0, t0), (r1, t1) = runs[0], runs[-1]
        if r1 > r0:
            print(f"{features} features: {r1 / r0:.0f}x the rows cost {t1 / t0:.1f}x the time")
    print(f"peak memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
