import json
import math

import numpy as np
import pandas as pd
import pytest

from ravo_core.dataset import Dataset
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import ProtectedStatsStep

from analysis_fixtures import BIAS, loans, make_dataset, run  # noqa: F401


def block(pp, pn, up, un):
    return [1] * (pp + pn) + [0] * (up + un), [1] * pp + [0] * pn + [1] * up + [0] * un


@pytest.fixture
def planted():
    # Segments: balanced, skewed against the unprivileged, one empty cell, too small; 1 = first two.
    blocks = [block(5, 5, 5, 5), block(5, 1, 1, 5), block(3, 0, 3, 4), block(1, 1, 1, 1)]
    prot = np.array(sum((b[0] for b in blocks), []))
    y = np.array(sum((b[1] for b in blocks), []))
    which = np.repeat(np.arange(4), [20, 12, 10, 4])
    # f0 is the protected value itself (a proxy), f1 follows the label for one group and
    # opposes it for the other, f2 is constant.
    x = np.column_stack([prot, np.where(prot == 1, y, 1 - y), np.full(len(y), 3.0)])
    labels = {"big": which == 0, "skew": which == 1, "missing": which == 2, "small": which == 3, 1: which <= 1}
    bias = {"big": 0.5, "skew": 0.2, "ghost": 0.9, "missing": 0.8}
    return dict(dataset=make_dataset(x, y, prot), bias_params=BIAS, segment_labels=labels,
                segment_bias_metrics=bias)


def test_issue_table_and_summary(planted):
    p = run([ProtectedStatsStep(group_threshold=10)], **planted)
    assert p.state is PipelineState.COMPLETE
    st = p.store
    table = st.issues_dataframe_final
    rows = [(s, i if isinstance(i, str) else None, f if isinstance(f, list) else None)
            for s, i, f in table.itertuples(index=False)]
    # f0 and f2 are constant within each group, so their correlation differences are NaN
    # and flag nothing; in "missing" the privileged labels are constant, so f1 is NaN too.
    assert rows == [
        (1, "correlation_issue", ["f1"]), (1, "no_volume_issue", None), (1, "proxy_issue", ["f0"]),
        (1, "skewed_unpriv_sample", None), (1, None, None),
        ("big", "correlation_issue", ["f1"]), ("big", "limited_features_issue", None),
        ("big", "no_volume_issue", None), ("big", "proxy_issue", ["f0"]), ("big", None, None),
        ("ghost", "limited_features_issue", None),
        ("missing", "limited_features_issue", None), ("missing", "missing_sample", None),
        ("missing", "no_volume_issue", None), ("missing", "proxy_issue", ["f0"]),
        ("skew", "correlation_issue", ["f1"]), ("skew", "no_volume_issue", None),
        ("skew", "proxy_issue", ["f0"]), ("skew", "skewed_unpriv_sample", None), ("skew", None, None),
        ("small", "correlation_issue", ["f1"]), ("small", "low_volume_group", None),
        ("small", "proxy_issue", ["f0"]), ("small", None, None)]
    split = json.loads(st.issues_json)
    assert split["columns"] == ["segment", "issue", "features"] and split["index"] == list(table.index)
    assert split["data"][0] == [1, "correlation_issue", ["f1"]] and split["data"][4] == [1, None, None]

    summary = json.loads(st.issues__summary_json)
    assert summary == [
        {"issue": "correlation_issue", "features": "f1", "segments": [1, "big", "skew"]},
        {"issue": "limited_features_issue", "features": "N/A", "segments": ["big", "ghost"]},
        {"issue": "proxy_issue", "features": "f0", "segments": [1, "big", "skew"]},
        {"issue": "skewed_unpriv_sample", "features": "N/A", "segments": [1, "skew"]},
        {"issue": "low_volume_group", "features": None, "segments": ["small"]},
        {"issue": "missing_sample", "features": None, "segments": ["missing"]}]
    assert list(st.issues_summary.index) == [0, 1, 3, 4, 0, 1]  # the dropped volume row keeps its label
    assert st.nr_issues_tested == 6


def test_clean_tables_and_their_order(planted):
    p = run([ProtectedStatsStep(group_threshold=10)], **planted)
    st = p.store
    sampling = st.sampling_dataframe_clean
    assert list(sampling.columns) == ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                      "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"]
    assert list(sampling.segment) == ["big", "skew", "missing", 1] and list(sampling.index) == [0, 1, 2, 4]
    assert sampling.set_index("segment").loc["missing"].tolist()[4:7] == ["missing_sample"] * 3
    assert sampling.set_index("segment").loc["missing", "group_volume"] == 10  # exactly the threshold stays
    proxy = st.proxy_dataframe_clean
    assert list(proxy.segment) == [1] * 3 + ["big"] * 3 + ["missing"] * 3 + ["skew"] * 3
    big = proxy[proxy.segment == "big"]
    assert list(big.feature_name) == ["f0", "f1", "f2"] and math.isnan(big.correlation.iloc[2])
    assert list(big.proxy_issue) == ["proxy_issue", "no_issue", "no_issue"] and math.isnan(big.rank_proxy.iloc[2])
    corr = st.corr_dataframe_clean
    assert list(corr.segment) == ["skew"] * 3 + ["missing"] * 3 + ["big"] * 3 + [1] * 3
    row = corr.set_index(["segment", "feature_name"]).loc[("big", "f1")]
    assert (row.corr_privileged, row.corr_unprivileged, row.correlation_difference) == (1.0, -1.0, 2.0)
    flags = corr.set_index(["segment", "feature_name"]).correlation_issue
    assert flags.loc["big"].to_dict() == {"f2": "no_issue", "f0": "no_issue", "f1": "correlation_issue"}
    assert set(flags.loc["missing"]) == {"no_issue"}  # NaN differences are no issue
    assert json.loads(st.proxy_json)["index"] == list(proxy.index)
    assert json.loads(st.sampling_json)["data"][0][0] == "big"


def test_proxy_rank_is_signed_and_sampling_thresholds():
    # 60 privileged and 40 unprivileged rows: index 80.0 is not below 80.
    prot = np.array([1] * 60 + [0] * 40)
    y = np.array(([1, 0] * 30) + ([1, 0] * 20))
    rng = np.random.default_rng(0)
    noise = rng.normal(size=100)
    x = np.column_stack([-prot + 0.01 * noise, noise])
    p = run([ProtectedStatsStep(group_threshold=1)], dataset=make_dataset(x, y, prot), bias_params=BIAS,
            segment_labels={"s": [True] * 100, "t": [True] * 99 + [False]}, segment_bias_metrics={"s": 0.0})
    st = p.store
    sampling = st.sampling_dataframe_clean.set_index("segment")
    assert sampling.loc["s", "sample_issue2"] == "no_issue"
    assert sampling.loc["t", "sample_issue2"] == "low_unpriv_sample"  # 39 against 60
    proxy = st.proxy_dataframe_clean[st.proxy_dataframe_clean.segment == "s"]
    assert list(proxy.feature_name) == ["f1", "f0"]  # -1 correlation ranks last though flagged
    assert list(proxy.proxy_issue) == ["no_issue", "proxy_issue"]
    assert proxy.correlation.iloc[1] == pytest.approx(np.corrcoef(x[:, 0], prot)[0, 1], abs=1e-12)


def test_thresholds_records_and_failures(planted, caplog):
    # No bias metrics at all (every segment failed its fit): no limited-features rows.
    planted["segment_bias_metrics"] = {}
    p = run([ProtectedStatsStep(group_threshold=10)], **planted)
    assert p.state is PipelineState.COMPLETE
    assert "limited_features_issue" not in set(p.store.issues_dataframe_final.issue.dropna())
    planted["segment_bias_metrics"] = {"big": 0.5}
    planted["dataset"] = make_dataset(np.zeros((3, 3)), [1, 0, 1], [1, 0, 1])  # masks longer than the rows
    p = run([ProtectedStatsStep(), ProtectedStatsStep()], **planted)
    assert p.state is PipelineState.FAILED and "boolean index" in caplog.text
    assert p.store.thresholds == [
        ("ProtectedStatsStep", "group_threshold", 1000), ("ProtectedStatsStep", "sampling_threshold", 80),
        ("ProtectedStatsStep", "skew_threshold", 0.2), ("ProtectedStatsStep", "correlation_threshold", 0.2),
        ("ProtectedStatsStep", "limited_features_threshold", 0.2), ("ProtectedStatsStep", "proxy_threshold", 0.5)]
    assert p.store.get("sampling_dataframe_clean", None) is None
    del planted["segment_bias_metrics"]
    p = run([ProtectedStatsStep()], **planted)
    assert p.state is PipelineState.FAILED and p.store.get("nr_issues_tested", None) is None


def test_loans_end_to_end(loans):
    ds, bp, labels = loans
    bias = {name: 0.05 for name in labels}
    p = run([ProtectedStatsStep(group_threshold=500)], dataset=ds, bias_params=bp, segment_labels=labels,
            segment_bias_metrics=bias)
    assert p.state is PipelineState.COMPLETE
    st = p.store
    summary = {(r["issue"], r["features"]): r["segments"] for r in json.loads(st.issues__summary_json)}
    south = f"{int(np.flatnonzero(np.sort(np.unique(['north', 'south', 'east', 'west'])) == 'south')[0])}__region"
    assert south in summary[("skewed_unpriv_sample", "N/A")]
    names = list(ds.col["features_col"])
    for row in st.proxy_dataframe_clean.itertuples():
        m = np.asarray(labels[row.segment], dtype=bool)
        col = ds.x_train[m, names.index(row.feature_name)]
        if np.ptp(col) > 0:
            assert row.correlation == pytest.approx(np.corrcoef(col, ds.protected_train[m])[0, 1], abs=1e-12)
    cells = st.sampling_dataframe_clean.set_index("segment").loc["All"]
    priv = ds.protected_train == bp.privileged
    assert cells.vol_priv_pos == np.sum(priv & (ds.y_train == bp.positive_outcome_label))


def test_feature_matrix_layouts_give_the_same_tables():
    # The matrix is read in place when held column by column and copied otherwise: row
    # order, column order, a strided view and a cast all give the tables of the plain matrix.
    rng = np.random.default_rng(3)
    n = 300
    wide = rng.normal(size=(n, 8)).round(3)
    prot = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    labels = {"all": np.ones(n, bool), "half": np.arange(n) % 2 == 0, "few": np.arange(n) < 40}
    names = np.array([f"f{i}" for i in range(4)])
    col = {"features_col": names, "cat_col": np.array([], dtype=str), "cont_col": names}

    def tables(x):
        ds = Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:1], y_valid=y[:1],
                     protected_valid=prot[:1], col=col, history=[], name="layout")
        st = run([ProtectedStatsStep(group_threshold=1)], dataset=ds, bias_params=BIAS, segment_labels=labels,
                 segment_bias_metrics={}).store
        return st.proxy_dataframe_clean, st.corr_dataframe_clean

    plain = np.ascontiguousarray(wide[:, ::2])
    want = tables(plain)
    for x in (np.asfortranarray(plain), wide[:, ::2]):
        for got, expected in zip(tables(x), want):
            pd.testing.assert_frame_equal(got, expected)
    proxy = want[0].set_index(["segment", "feature_name"]).correlation
    m = labels["half"]
    assert proxy[("half", "f2")] == np.corrcoef(plain[m, 2], prot[m])[0, 1]
    cast = plain.astype(np.float32)
    for got, expected in zip(tables(cast), tables(np.ascontiguousarray(cast, dtype=float))):
        pd.testing.assert_frame_equal(got, expected)
