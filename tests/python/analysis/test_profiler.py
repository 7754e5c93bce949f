import json
import math
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import ProfilerStep

from ravo_core.dataset import Dataset

from analysis_fixtures import loans, make_dataset, run  # noqa: F401


def first_or_last(v):
    # The one-row segment's value as its statistic, the last row's value as the whole part's.
    return float(v[0]) if len(v) == 1 else float(v[-1])


def profile_one(s, a):
    ds = make_dataset([[s], [a]])
    p = run([ProfilerStep(descriptive_metric=first_or_last, group_threshold=1)], dataset=ds,
            segment_labels={"seg": np.array([True, False])}, segment_bias_metrics={"seg": 0.0})
    assert p.state is PipelineState.COMPLETE
    return p.store.profiler_dataframe_clean.iloc[0]


@pytest.mark.parametrize("s, a, index, ranking, comparison", [
    (120, 100, 120, 20, "within_avg_interval"),
    (80, 100, 80, 20, "within_avg_interval"),
    (121, 100, 121, 21, "above_average"),
    (79, 100, 79, 21, "below_average"),
    (5.999, 5, 119, 19, "within_avg_interval"),
    (29.4, 19.6, 149, 49, "above_average"),  # 149.99999999999997 in this order of operations
    (-1, 1, -100, 200, "below_average"),
    (0.5, 0, 600, 500, "above_average"),
    (0, 0, 100, 0, "within_avg_interval"),
    (-12.7 / 100 * 19 - 19 + 19, 19, -12, 112, "below_average"),
])
def test_index_truncation_and_band(s, a, index, ranking, comparison):
    if a == 19:  # an index of -12.7 truncates toward zero
        s = (-12.7 / 100 - 1) * 19 + 19
    row = profile_one(s, a)
    assert (row.feature_segment_index, row.feature_index_ranking, row.comparison_with_average) == \
           (index, ranking, comparison)
    assert row.feature_segment_statistic == s and row.feature_all_statistic == a


def test_ranks_ties_sort_and_top_five():
    # Whole-part statistic 100 for every feature, so each index is the segment value itself.
    seg = [110, 150, 150, 60, 95, 105]
    ds = make_dataset([seg, [100] * 6])
    p = run([ProfilerStep(descriptive_metric=first_or_last, group_threshold=1)], dataset=ds,
            segment_labels={"s": [True, False]}, segment_bias_metrics={"s": 0.3})
    clean, top = p.store.profiler_dataframe_clean, p.store.profiler_dataframe_top5
    assert list(clean.columns) == ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                   "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                   "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    ranks = dict(zip(clean.feature_name, clean.rank_index))
    assert ranks == {"f1": 1.5, "f2": 1.5, "f3": 3.0, "f0": 4.0, "f4": 5.5, "f5": 5.5}
    assert list(clean.feature_name) == ["f4", "f5", "f0", "f3", "f1", "f2"]
    assert list(clean.index) == [4, 5, 0, 3, 1, 2]  # labels are production positions
    assert list(top.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                 "comparison_with_average", "group_volume"]
    assert list(top.feature_name) == ["f1", "f2", "f3", "f0", "f4"]  # the tie at fifth place cut in feature order
    assert set(clean.limited_features_issue) == {"limited_features_issue"}


def test_segments_order_volume_filter_and_bias_join():
    x = np.arange(10, dtype=float).reshape(-1, 1)
    labels = {10: np.arange(10) < 4, 2: np.arange(10) < 3, "b": np.arange(10) >= 6, "a": np.arange(10) >= 5,
              "small": np.arange(10) < 2}
    bias = {10: -0.5, 2: 0.2, "b": 0.2000001, "other": 1.0, "small": 1.0}  # "a" has no entry
    p = run([ProfilerStep(group_threshold=3)], dataset=make_dataset(x), segment_labels=labels,
            segment_bias_metrics=bias)
    clean, top = p.store.profiler_dataframe_clean, p.store.profiler_dataframe_top5
    assert list(clean.segment) == ["b", "a", 10, 2]  # texts first when descending; "small" has 2 rows < 3
    assert list(top.segment) == [2, 10, "a", "b"]
    issue = dict(zip(clean.segment, clean.limited_features_issue))
    assert issue == {10: "no_issue", 2: "no_issue", "b": "limited_features_issue", "a": "no_issue"}
    assert math.isnan(clean.set_index("segment").loc["a", "equal_opp_diff"])
    assert list(clean.group_volume) == [4, 5, 4, 3]  # the segment of exactly group_threshold rows stays
    split = json.loads(p.store.profiler_json)
    assert split["index"] == list(clean.index) and split["columns"] == list(clean.columns)
    assert split["data"][1][9] is None  # missing bias value written as null
    assert json.loads(p.store.profiler_json_top5) == json.loads(top.to_json(orient="records"))


def test_thresholds_and_repeated_runs():
    labels = {"s": [True, True]}
    p = run([ProfilerStep(), ProfilerStep(index_threshold=5)], dataset=make_dataset([[1.0], [2.0]]),
            segment_labels=labels, segment_bias_metrics={"s": 0.0})
    assert p.state is PipelineState.COMPLETE
    th = p.store.thresholds
    assert th[:4] == [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                      ("ProfilerStep", "limited_features_threshold", 0.2), ("ProfilerStep", "group_threshold", 1000)]
    assert len(th) == 8 and th[5] == ("ProfilerStep", "index_threshold", 5)


def test_empty_segments_give_empty_tables():
    p = run([ProfilerStep()], segment_labels={}, segment_bias_metrics={"x": 1.0}, dataset=make_dataset([[1.0]]))
    st = p.store
    assert p.state is PipelineState.COMPLETE and len(st.profiler_dataframe_clean) == 0
    assert len(st.profiler_dataframe_clean.columns) == 11 and list(st.profiler_dataframe_top5.columns)[0] == "segment"
    assert json.loads(st.profiler_json)["index"] == [] and st.profiler_json_top5 == "[]"
    assert st.get("entropy_segment_failed", None) is None and st.get("relative_entropy_segment_failed", None) is None


@pytest.mark.parametrize("entries, missing", [
    ({"segment_labels": {"s": [True]}}, "segment_bias_metrics"),
    ({"segment_bias_metrics": {"s": 1.0}}, "segment_labels"),
    ({"segment_labels": {"s": [True, False]}, "segment_bias_metrics": {"s": 1.0}}, "boolean index"),
])
def test_failures_write_no_results(entries, missing, caplog):
    p = run([ProfilerStep()], dataset=make_dataset([[1.0]]), **entries)
    assert p.state is PipelineState.FAILED
    assert missing in caplog.text
    assert len(p.store.thresholds) == 4 and p.store.get("profiler_dataframe_clean", None) is None


def test_undefined_index_and_no_bias_metrics_complete_quietly():
    # A segment without rows has no mean: its index is NaN, counted as average, unranked.
    x = [[1.0, 5.0], [2.0, 0.0], [3.0, 7.0]]
    labels = {"none": [False, False, False], "some": [True, True, False]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = run([ProfilerStep(group_threshold=0)], dataset=make_dataset(x), segment_labels=labels,
                segment_bias_metrics={})
    assert p.state is PipelineState.COMPLETE
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []
    clean = p.store.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    empty = clean.loc["none"]
    assert empty.feature_segment_index.isna().all() and empty.feature_index_ranking.isna().all()
    assert empty.rank_index.isna().all() and set(empty.comparison_with_average) == {"within_avg_interval"}
    assert list(clean.loc["some"].feature_segment_index) == [75, 62]  # 1.5 / 2 and 2.5 / 4
    assert clean.equal_opp_diff.isna().all() and set(clean.limited_features_issue) == {"no_issue"}


def _float_c(rng, n):
    return rng.normal(1e3, 1.0, size=(n, 3)) + rng.random((n, 3)) * 1e-9


@pytest.mark.parametrize("make", [
    _float_c,
    lambda rng, n: np.asfortranarray(_float_c(rng, n)),
    lambda rng, n: rng.integers(-2 ** 60, 2 ** 60, size=(n, 3)),  # rounded sums: NumPy casts in chunks
    lambda rng, n: rng.integers(0, 2, size=(n, 3)).astype(bool),
    lambda rng, n: rng.integers(0, 2 ** 63, size=(n, 3), dtype=np.uint64),
], ids=["float", "float-fortran", "int64-large", "bool", "uint64"])
def test_native_mean_equals_numpy_bit_for_bit(make):
    rng = np.random.default_rng(7)
    n = 30_000
    x = make(rng, n)
    labels = {"half": rng.random(n) < 0.5, "small": np.arange(n) < 9, "all": np.ones(n, dtype=bool),
              "big": rng.random(n) < 0.9}
    col = {"features_col": np.array(["a", "b", "c"]), "cat_col": np.array([], dtype=str),
           "cont_col": np.array(["a", "b", "c"])}
    y = np.zeros(n, dtype=int)
    ds = Dataset(x_train=x, y_train=y, protected_train=y, x_valid=x[:1], y_valid=y[:1], protected_valid=y[:1],
                 col=col, history=[], name="means")
    p = run([ProfilerStep(group_threshold=0)], dataset=ds, segment_labels=labels, segment_bias_metrics={"all": 0})
    assert p.state is PipelineState.COMPLETE
    for row in p.store.profiler_dataframe_clean.itertuples():
        v = x[:, "abc".index(row.feature_name)]
        assert row.feature_segment_statistic == np.mean(v[labels[row.segment]])
        assert row.feature_all_statistic == np.mean(v)


def test_a_given_statistic_is_called_on_each_segment():
    seen = []

    def median(v):
        seen.append(len(v))
        return np.median(v)

    x = [[1.0], [2.0], [10.0], [4.0]]
    p = run([ProfilerStep(descriptive_metric=median, group_threshold=0)], dataset=make_dataset(x),
            segment_labels={"s": [True, True, True, False]}, segment_bias_metrics={"s": 0.0})
    row = p.store.profiler_dataframe_clean.iloc[0]
    assert (row.feature_segment_statistic, row.feature_all_statistic, row.feature_segment_index) == (2.0, 3.0, 66)
    assert sorted(seen) == [3, 4]


@pytest.fixture
def picky_entropy(monkeypatch):
    # scipy's entropy, failing on negative values and on short arrays holding a 7.
    real = scipy.stats.entropy

    def entropy(v, *args, **kwargs):
        v = np.asarray(v)
        if (v < 0).any() or (len(v) < 3 and (v == 7).any()):
            raise ValueError("refused")
        return real(v, *args, **kwargs)

    monkeypatch.setattr(scipy.stats, "entropy", entropy)


def test_entropy_failures_are_listed_and_the_step_goes_on(picky_entropy):
    x = [[1, -1, 2, 7], [2, 3, 5, 1], [3, 4, -1, 1]]
    labels = {"first": [True, True, False], "second": [True, False, True]}
    p = run([ProfilerStep(group_threshold=1)], dataset=make_dataset(x), segment_labels=labels,
            segment_bias_metrics={"first": 0.0})
    assert p.state is PipelineState.COMPLETE
    st = p.store
    assert st.entropy_segment_failed == [("first", "f1"), ("first", "f3"), ("second", "f1"), ("second", "f2"),
                                         ("second", "f3")]
    # A failed segment entropy borrows the latest successful one; only whole-part failures remain.
    assert st.relative_entropy_segment_failed == [("first", "f1"), ("first", "f2"), ("second", "f1"),
                                                  ("second", "f2")]
    assert len(st.profiler_dataframe_clean) == 8


def test_first_pair_failing_is_in_both_lists(picky_entropy):
    p = run([ProfilerStep(group_threshold=1)], dataset=make_dataset([[7, 1], [1, 2], [1, 3]]),
            segment_labels={"s": [True, True, False]}, segment_bias_metrics={"s": 0.0})
    assert p.store.entropy_segment_failed == [("s", "f0")]
    assert p.store.relative_entropy_segment_failed == [("s", "f0")]


def test_relative_failures_alone_leave_the_other_list_unwritten(picky_entropy):
    st_entries = dict(segment_labels={"s": [True, True, False]}, segment_bias_metrics={"s": 0.0})
    p = run([ProfilerStep(group_threshold=1)], dataset=make_dataset([[1], [2], [-1]]), **st_entries)
    assert p.store.relative_entropy_segment_failed == [("s", "f0")]
    assert p.store.get("entropy_segment_failed", None) is None


def test_loans_profile_against_pandas(loans):
    ds, bp, labels = loans
    bias = {name: 0.1 * i for i, name in enumerate(labels)}
    p = run([ProfilerStep(group_threshold=500)], dataset=ds, segment_labels=labels, segment_bias_metrics=bias)
    assert p.state is PipelineState.COMPLETE
    clean = p.store.profiler_dataframe_clean
    names = list(ds.col["features_col"])
    assert len(clean) == len(labels) * len(names)
    for row in clean.itertuples():
        mask = np.asarray(labels[row.segment], dtype=bool)
        col = ds.x_train[:, names.index(row.feature_name)]
        assert row.feature_segment_statistic == np.mean(col[mask]) and row.feature_all_statistic == np.mean(col)
        assert row.feature_segment_index == int(100 * (1 + (np.mean(col[mask]) - np.mean(col)) / np.mean(col)))
        assert row.group_volume == mask.sum() and row.equal_opp_diff == bias[row.segment]
    expected = clean.groupby("segment", sort=False).feature_index_ranking.rank(method="average", ascending=False)
    pd.testing.assert_series_equal(clean.rank_index, expected, check_names=False)
    top = p.store.profiler_dataframe_top5
    assert top.groupby("segment").size().tolist() == [5] * len(labels)
    # The south region's gender-skewed rows are the step's own business only through its index.
    assert set(clean.comparison_with_average) <= {"above_average", "below_average", "within_avg_interval"}
