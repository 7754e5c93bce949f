#!/usr/bin/env python3
"""Loading a large table: ravo_core's dataset loader against the same guessing of column
kinds, label encoding and three-way split done with plain pandas and scikit-learn.

    PYTHONPATH=build/<name>/pkg python bench/bench_loader.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

import ravo_core
from ravo_core import BiasParams, EncodeLabels, dataset_loader_from_pandas

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
SEED = 2


def make_table(rows: int) -> pd.DataFrame:
    """30 mixed columns: floats, wide and narrow integers, texts, a text protected attribute
    and a text label."""
    rng = np.random.default_rng(7)
    cols = {}
    for i in range(12):
        cols[f"f{i}"] = rng.normal(size=rows)
    for i in range(8):
        cols[f"i{i}"] = rng.integers(0, 100_000, rows)
    for i in range(4):
        cols[f"level{i}"] = rng.integers(0, 20, rows)
    for i in range(4):
        words = np.array([f"w{i}_{k}" for k in range(5 + 15 * i)], dtype=object)
        cols[f"t{i}"] = words[rng.integers(0, len(words), rows)]
    cols["gender"] = np.array(["female", "male"], dtype=object)[rng.integers(0, 2, rows)]
    cols["label"] = np.array(["good", "bad"], dtype=object)[rng.integers(0, 2, rows)]
    return pd.DataFrame(cols)


def plain(df: pd.DataFrame, label: str, protected: str):
    n = len(df)
    numeric = {"int16", "int32", "int64", "float16", "float32", "float64"}
    cat = [c for c in df.columns
           if df[c].dtype.name not in numeric or df[c].nunique(dropna=False) / n < 0.001]
    encoded = df.copy()
    encoders = {}
    for c in cat:
        le = LabelEncoder()
        encoded[c] = le.fit_transform(df[c].astype(str))
        encoders[c] = le
    m = np.asarray(encoded)
    rest, test = train_test_split(np.arange(n), test_size=0.2, random_state=SEED)
    train, valid = train_test_split(rest, test_size=0.25, random_state=SEED)
    p, q = list(df.columns).index(protected), list(df.columns).index(label)
    keep = [j for j in range(m.shape[1]) if j not in (p, q)]
    parts = [(m[np.ix_(i, keep)], m[i, q], m[i, p]) for i in (train, valid, test)]
    return parts, encoders


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def main() -> None:
    df = make_table(ROWS)
    bp = BiasParams("gender", "male", "female", "good", "bad")
    t_plain, (parts, _) = timed(plain, df, "label", "gender")
    t_ravo, loader = timed(dataset_loader_from_pandas, df, "label", bias_params=bp, transforms=[EncodeLabels])
    ds = loader.get_initial_dataset()
    assert ds.x_train.shape == parts[0][0].shape and np.array_equal(ds.x_train, parts[0][0])
    print(f"ravo_core {ravo_core.__version__}: {ROWS} rows x {df.shape[1]} columns")
    print(f"plain pandas + scikit-learn: {t_plain:8.3f} s")
    print(f"dataset_loader_from_pandas:  {t_ravo:8.3f} s")
    print(f"ratio plain / ravo_core:     {t_plain / t_ravo:8.2f}")


if __name__ == "__main__":
    main()
