#!/usr/bin/env python3
"""Inferring a two-class protected attribute on a large table: ravo_core's
ProtectedInferenceStep (per key group, or per record) against the same naive-Bayes rule
written with plain pandas (value counts per group, log-likelihoods merged in, summed).

    PYTHONPATH=build/<name>/pkg python bench/bench_protected_inference.py [rows]
"""
import logging
import sys
import tracemalloc

import numpy as np
import pandas as pd

import ravo_core
from ravo_core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from ravo_core.store import Store

from bench_metrics import best_time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = 3
LINKED_VALUES = 40
KEYS = ROWS // 10


def make_dataset(rows):
    rng = np.random.default_rng(11)
    key = rng.integers(0, KEYS, rows).astype(float)
    linked = rng.integers(0, LINKED_VALUES, rows).astype(float)
    x = np.column_stack([key, linked, rng.normal(size=rows)])
    col = {"features_col": np.array(["key", "linked", "noise"]), "cat_col": np.array(["linked"]),
           "cont_col": np.array(["key", "noise"])}
    split = int(rows * 0.7)
    y = rng.integers(0, 2, rows)
    prot = rng.integers(0, 2, rows)
    return ravo_core.Dataset(x_train=x[:split], y_train=y[:split], protected_train=prot[:split].copy(),
                             x_valid=x[split:], y_valid=y[split:], protected_valid=prot[split:].copy(), col=col,
                             history=[])


def likelihoods():
    rng = np.random.default_rng(5)
    p0 = rng.dirichlet(np.ones(LINKED_VALUES))
    p1 = rng.dirichlet(np.ones(LINKED_VALUES))
    return {float(v): (p0[v], p1[v]) for v in range(LINKED_VALUES)}


class Host:
    def __init__(self, ds):
        self.store = Store()
        self.store.dataset = ds
        self.store.encoder = None
        self.store.bias_params = ravo_core.BiasParams("sex", 1, 0, 1, 0)
        self.steps = []


def with_ravo(ds, table, key):
    host = Host(ds)
    ProtectedInferenceStep("g", "linked", table, key).execute(logging.getLogger("bench"), host)
    return np.concatenate([ds.protected_train, ds.protected_valid])


def with_pandas(ds, table, key):
    x = np.concatenate([ds.x_train, ds.x_valid])
    frame = pd.DataFrame({"key": x[:, 0] if key else np.arange(len(x)), "linked": x[:, 1]})
    ll = pd.DataFrame({"linked": list(table), "l0": np.log([v[0] for v in table.values()]),
                       "l1": np.log([v[1] for v in table.values()])})
    counts = frame.groupby(["key", "linked"], sort=False).size().rename("n").reset_index()
    counts = counts.merge(ll, on="linked", how="left")
    counts["s0"], counts["s1"] = counts.n * counts.l0, counts.n * counts.l1
    scores = counts.groupby("key", sort=False)[["s0", "s1"]].sum() + np.log(0.5)
    cls = (scores.s0 < scores.s1).astype(int)
    return frame.key.map(cls).to_numpy()


def main():
    logging.getLogger("bench").setLevel(logging.WARNING)
    table = likelihoods()
    print(f"rows {ROWS:,}, key groups {KEYS:,}, linked values {LINKED_VALUES}")
    for key in ("key", None):
        ds = make_dataset(ROWS)
        t_ravo, ours = best_time(with_ravo, ds, table, key, repeat=REPEAT)
        tracemalloc.start()  # a separate run: tracing slows the allocations it counts
        with_ravo(ds, table, key)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        t_pd, theirs = best_time(with_pandas, ds, table, key, repeat=REPEAT)
        agree = np.mean(ours == theirs)
        label = "per key group" if key else "per record"
        print(f"{label:14s} ravo_core {t_ravo:7.3f} s  pandas {t_pd:7.3f} s  ratio {t_pd / t_ravo:5.2f}x  "
              f"agreement {agree:.6f}  peak traced {peak / 2**20:6.1f} MiB")


if __name__ == "__main__":
    main()
