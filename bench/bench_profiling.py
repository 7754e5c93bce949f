#!/usr/bin/env python3
"""Segment profiling and protected-group statistics on a large training part: ravo_core's
ProfilerStep and ProtectedStatsStep against the same tables built with pandas group-bys,
side by side, at each row count (default 100,000 and 1,000,000).

The table is loans-like: 30 features (20 continuous, 10 categorical), a binary protected
column and a binary label; the segments are every level of every categorical feature plus
the whole training part, as the level labelling gives them.

    PYTHONPATH=build/<name>/pkg taskset -c 0,1 python bench/bench_profiling.py [rows ...]
"""
import logging
import os
import resource
import sys
import tempfile
import timeit

os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="ravo-bench-"))  # no real database touched

import numpy as np
import pandas as pd

import ravo_core
from ravo_core.biasparams import BiasParams
from ravo_core.dataset import Dataset
from ravo_core.pipeline import Pipeline
from ravo_core.pipelines.steps import ProfilerStep, ProtectedStatsStep
from ravo_core.store import Store

SIZES = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
N_CONT, N_CAT = 20, 10
PROT, LABEL = "gender", "approved"
BIAS = BiasParams(PROT, 1, 0, 1, 0)
REPEAT = 3


def make_table(rows):
    rng = np.random.default_rng(11)
    cont = rng.normal(50, 15, size=(rows, N_CONT))
    cat = np.column_stack([rng.integers(0, 3 + i % 6, rows) for i in range(N_CAT)]).astype(float)
    prot = rng.integers(0, 2, rows)
    # A planted region x gender cell with fewer favourable outcomes, the rest at random.
    p = np.where((cat[:, 0] == 1) & (prot == 0), 0.25, 0.55) + 0.002 * (cont[:, 0] - 50)
    y = (rng.random(rows) < p).astype(int)
    x = np.column_stack([cont, cat])
    names = [f"c{i}" for i in range(N_CONT)] + [f"k{i}" for i in range(N_CAT)]
    return x, y, prot, names


def segments(x, names):
    labels = {"All": np.ones(len(x), dtype=bool)}
    for j in range(N_CONT, N_CONT + N_CAT):
        for v in np.unique(x[:, j]):
            labels[f"{int(v)}__{names[j]}"] = x[:, j] == v
    return labels


class BenchPipeline(Pipeline):
    TYPE = "identify"

    def __init__(self, steps, **entries):
        store = Store()
        for k, v in entries.items():
            setattr(store, k, v)
        super().__init__(name="bench", steps=steps, store=store, project=ravo_core.get_current_project(),
                         record_to_db=False)


def with_ravo(step, entries):
    p = BenchPipeline([step], **entries)
    p.run()
    assert p.state.name == "COMPLETE", p.state
    return p.store


# ---- the same tables with pandas ---------------------------------------------------------

def segment_frames(df, names):
    """(segment name, rows) in the order of segments(): the whole part, then each level."""
    yield "All", df
    for c in names[N_CONT:]:
        for v, part in df.groupby(c, sort=True):
            yield f"{int(v)}__{c}", part


def pandas_profile(df, names, bias):
    feats = names
    overall = df[feats].mean()
    means = [df[feats].mean().rename("All")]
    volume = {"All": len(df)}
    for c in names[N_CONT:]:
        g = df.groupby(c, sort=True)
        m = g[feats].mean()
        m.index = [f"{int(v)}__{c}" for v in m.index]
        means.append(m)
        volume.update({f"{int(v)}__{c}": n for v, n in g.size().items()})
    seg = pd.concat([means[0].to_frame().T] + means[1:])
    long = seg.stack().rename("feature_segment_statistic").reset_index()
    long.columns = ["segment", "feature_name", "feature_segment_statistic"]
    long["feature_all_statistic"] = long.feature_name.map(overall)
    a = long.feature_all_statistic.where(long.feature_all_statistic != 0, 0.1)
    index = (100 * (1 + (long.feature_segment_statistic - long.feature_all_statistic) / a)).astype(int)
    long["feature_segment_index"] = index
    long["feature_index_ranking"] = (index - 100).abs()
    long["comparison_with_average"] = np.select([index > 120, index < 80], ["above_average", "below_average"],
                                                "within_avg_interval")
    long["group_volume"] = long.segment.map(volume)
    long["rank_index"] = long.groupby("segment").feature_index_ranking.rank(method="average", ascending=False)
    long = long.merge(pd.DataFrame({"segment": list(bias), "equal_opp_diff": list(bias.values())}), on="segment",
                      how="outer")
    long["limited_features_issue"] = np.where(long.equal_opp_diff > 0.2, "limited_features_issue", "no_issue")
    long = long.sort_values(["segment", "rank_index"], ascending=False, kind="stable")
    clean = long[long.group_volume >= 1000]
    top = clean.sort_values(["segment", "rank_index"], kind="stable").groupby("segment").head(5)
    return clean, top, clean.to_json(orient="split"), top.to_json(orient="records")


def pandas_protected(df, names):
    rows, proxy, corr = [], [], []
    for name, part in segment_frames(df, names):
        cells = part.groupby([PROT, LABEL]).size()
        rows.append((name, cells.get((1, 1), 0), cells.get((1, 0), 0), cells.get((0, 1), 0), cells.get((0, 0), 0),
                     len(part)))
        r = part[names].corrwith(part[PROT])
        by_group = {g: sub[names].corrwith(sub[LABEL]) for g, sub in part.groupby(PROT)}
        proxy.append(pd.DataFrame({"segment": name, "feature_name": names, "correlation": r.values,
                                   "group_volume": len(part)}))
        corr.append(pd.DataFrame({"segment": name, "feature_name": names, "corr_privileged": by_group[1].values,
                                  "corr_unprivileged": by_group[0].values, "group_volume": len(part)}))
    sampling = pd.DataFrame(rows, columns=["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                           "vol_unpriv_neg", "group_volume"])
    priv = sampling.vol_priv_pos + sampling.vol_priv_neg
    unpriv = sampling.vol_unpriv_pos + sampling.vol_unpriv_neg
    empty = (sampling[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]] == 0).any(axis=1)
    sampling["sample_issue1"] = np.where(empty, "missing_sample", "no_issue")
    ui = 100 * (1 + (unpriv - priv) / (unpriv + priv))
    pi = 100 * (1 + (priv - unpriv) / (unpriv + priv))
    sampling["sample_issue2"] = np.select([empty, ui < 80, pi < 80], ["missing_sample", "low_unpriv_sample",
                                                                     "low_priv_sample"], "no_issue")
    us, ps = sampling.vol_unpriv_pos / unpriv, sampling.vol_priv_pos / priv
    sampling["sample_issue3"] = np.select([empty, us - ps > 0.2, ps - us > 0.2],
                                          ["missing_sample", "skewed_priv_sample", "skewed_unpriv_sample"], "no_issue")
    proxy = pd.concat(proxy, ignore_index=True)
    proxy["proxy_issue"] = np.where(proxy.correlation.abs() > 0.5, "proxy_issue", "no_issue")
    proxy["rank_proxy"] = proxy.groupby("segment").correlation.rank(method="average", ascending=False)
    proxy = proxy.sort_values(["segment", "rank_proxy"], kind="stable")
    corr = pd.concat(corr, ignore_index=True)
    corr["correlation_difference"] = (corr.corr_unprivileged - corr.corr_privileged).abs()
    corr["correlation_issue"] = np.where(corr.correlation_difference >= 0.2, "correlation_issue", "no_issue")
    corr["rank_corr_diff"] = corr.groupby("segment").correlation_difference.rank(method="average", ascending=False)
    corr = corr.sort_values(["segment", "rank_corr_diff"], ascending=False, kind="stable")
    out = [t[t.group_volume >= 1000] for t in (sampling, proxy, corr)]
    return out + [t.to_json(orient="split") for t in out]


# ---- comparison ----------------------------------------------------------------------------

def best_time(fn, *args, repeat):
    result = fn(*args)  # also warms caches and imports
    return min(timeit.repeat(lambda: fn(*args), number=1, repeat=repeat)), result


def check_profile(store, clean):
    ours = store.profiler_dataframe_clean.set_index(["segment", "feature_name"]).sort_index()
    theirs = clean.set_index(["segment", "feature_name"]).sort_index()
    assert ours.index.equals(theirs.index)
    np.testing.assert_allclose(ours.feature_segment_statistic, theirs.feature_segment_statistic, rtol=1e-9)
    # Indexes may differ by one where pandas' sum and NumPy's differ in the last bit at a cut.
    assert (ours.feature_segment_index - theirs.feature_segment_index).abs().max() <= 1
    assert (ours.feature_segment_index == theirs.feature_segment_index).mean() > 0.99


def check_protected(store, tables):
    sampling, proxy, corr = tables[:3]
    ours = store.sampling_dataframe_clean.set_index("segment")
    theirs = sampling.set_index("segment")
    for c in ("vol_priv_pos", "vol_unpriv_neg", "sample_issue2", "sample_issue3"):
        assert (ours[c] == theirs.loc[ours.index, c]).all(), c
    a = store.proxy_dataframe_clean.set_index(["segment", "feature_name"]).sort_index()
    b = proxy.set_index(["segment", "feature_name"]).sort_index()
    np.testing.assert_allclose(a.correlation, b.correlation, rtol=0, atol=1e-9)
    a = store.corr_dataframe_clean.set_index(["segment", "feature_name"]).sort_index()
    b = corr.set_index(["segment", "feature_name"]).sort_index()
    np.testing.assert_allclose(a.correlation_difference, b.correlation_difference, rtol=0, atol=1e-9)


def main():
    logging.getLogger("ravo_core").setLevel(logging.WARNING)
    print(f"segment profiling and protected-group statistics, {N_CONT + N_CAT} features, "
          f"best of {REPEAT} (2 at a million rows and more)")
    per_row = {}
    for rows in SIZES:
        x, y, prot, names = make_table(rows)
        labels = segments(x, names)
        col = {"features_col": np.array(names), "cat_col": np.array(names[N_CONT:]),
               "cont_col": np.array(names[:N_CONT])}
        ds = Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:10], y_valid=y[:10],
                     protected_valid=prot[:10], col=col, history=[], name="bench")
        bias = {name: 0.01 * (i % 30) for i, name in enumerate(labels)}
        entries = dict(dataset=ds, bias_params=BIAS, segment_labels=labels, segment_bias_metrics=bias)
        df = pd.DataFrame(x, columns=names)
        df[PROT], df[LABEL] = prot, y
        repeat = 2 if rows >= 1_000_000 else REPEAT

        print(f"\n{rows:,} rows, {len(labels)} segments")
        t_prof, st = best_time(with_ravo, ProfilerStep(), entries, repeat=repeat)
        t_prof_pd, prof_pd = best_time(pandas_profile, df, names, bias, repeat=repeat)
        check_profile(st, prof_pd[0])
        t_prot, st = best_time(with_ravo, ProtectedStatsStep(), entries, repeat=repeat)
        t_prot_pd, prot_pd = best_time(pandas_protected, df, names, repeat=repeat)
        check_protected(st, prot_pd)
        for label, ours, theirs in (("ProfilerStep", t_prof, t_prof_pd), ("ProtectedStatsStep", t_prot, t_prot_pd)):
            print(f"  {label:20s} ravo_core {ours:8.3f} s   pandas group-bys {theirs:8.3f} s   "
                  f"ravo_core is {theirs / ours:5.1f}x faster")
            per_row.setdefault(label, []).append((rows, ours))
        print(f"  peak memory so far  {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2 ** 20:.2f} GiB")
    if len(SIZES) > 1:
        print("\nscaling (time per million rows):")
        for label, runs in per_row.items():
            print(f"  {label:20s} " + "   ".join(f"{r:,} rows: {t / r * 1e6:6.3f} s" for r, t in runs))


if __name__ == "__main__":
    main()
