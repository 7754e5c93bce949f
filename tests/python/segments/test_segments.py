import copy
import logging
import math
import threading

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import KFold
from sklearn.tree import DecisionTreeClassifier

from ravo_core.biasparams import BiasParams
from ravo_core.dataset import Dataset
from ravo_core.model import Model
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep, RankBiasedSegmentsStep,
                                      generate_cluster_labels)
from ravo_core.store import Store

from segments_fixtures import SegmentPipeline, loans, small_dataset, tree_model
from steps_fixtures import project, records, run

SMALL_BIAS = BiasParams("sex", 1, 0, 1, 0)


def small():
    # column sex with levels 0, 1 and a fractional 1.5 that shares the name 1__sex
    return small_dataset([0.0, 1.0, 1.0, 1.5, 0.0, -1.0], [1, 0, 1, 0, 1, 0], [1, 0, 1, 0, 1, 0])


def test_loans_clusters_and_levels(loans, project):
    ds, bp = loans
    p = SegmentPipeline(ds, bp, [GetGroupLabelStep(group_def=["unsupervised", "feature_level"])], project)
    assert run(p) is PipelineState.COMPLETE
    s = p.store
    levels = [f"{v}__{c}" for c in ds.col["cat_col"]
              for v in np.unique(ds.x_train[:, list(ds.col["features_col"]).index(c)]).astype(int)]
    assert s.all_segment_labels == list(range(10)) + levels
    assert list(s.segment_labels) == list(range(10)) + levels
    assert s.segmentation_function == "kmeans"
    assert s.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                      "IdentifyBiasSources - groups by feature levels"]
    want = generate_cluster_labels(ds.x_train, seed=4)
    for k in range(10):
        np.testing.assert_array_equal(s.segment_labels[k], want == k)
    region = ds.x_train[:, list(ds.col["features_col"]).index("region")]
    np.testing.assert_array_equal(s.segment_labels["2__region"], region == 2)
    # the labels depend on the seed and the count keyword only
    assert set(generate_cluster_labels(ds.x_train, nr_groups=3, other=1)) == {0, 1, 2}
    np.testing.assert_array_equal(generate_cluster_labels(ds.x_train[:200]),
                                  generate_cluster_labels(ds.x_train[:200], seed=2, unused=True))


@pytest.mark.parametrize("group_def, labels, keys, func, tags", [
    (["cluster_level", "feature_level"], None, ["-1__sex", "0__sex", "1__sex"], None,
     ["IdentifyBiasSources - groups by feature levels"]),
    (["unsupervised"], ["b", "a", "b", "a", "a", "a"], ["a", "b"], "user_provided",
     ["IdentifyBiasSources - groups by unsupervised labels"]),
])
def test_group_def_words(project, group_def, labels, keys, func, tags):
    p = SegmentPipeline(small(), SMALL_BIAS,
                        [GetGroupLabelStep(nr_groups=99, cluster_labels=labels, group_def=group_def)], project)
    assert run(p) is PipelineState.COMPLETE
    assert list(p.store.segment_labels) == keys
    assert p.store.get("segmentation_function", None) == func
    assert p.store.tags == tags


def test_level_masks_and_shared_names(project):
    p = SegmentPipeline(small(), SMALL_BIAS, [GetGroupLabelStep(group_def=["feature_level"])], project)
    run(p)
    s = p.store
    assert s.all_segment_labels == ["-1__sex", "0__sex", "1__sex", "1__sex"]
    np.testing.assert_array_equal(s.segment_labels["1__sex"], [False, False, False, True, False, False])
    np.testing.assert_array_equal(s.segment_labels["0__sex"], [True, False, False, False, True, False])


def test_user_labels_masks(project):
    ds = small_dataset([0.0, 1.0, 0.0], [1, 0, 1], [1, 0, 1])
    p = SegmentPipeline(ds, SMALL_BIAS, [GetGroupLabelStep(cluster_labels=["b", "a", "b"],
                                                           group_def=["unsupervised"])], project)
    run(p)
    np.testing.assert_array_equal(p.store.segment_labels["a"], [False, True, False])
    np.testing.assert_array_equal(p.store.segment_labels["b"], [True, False, True])


def test_merge_with_parent_store_and_second_run(project):
    parent = Store()
    parent.dataset = small()
    parent.bias_params = SMALL_BIAS
    old = {"1__sex": np.zeros(6, bool), "0__age": np.ones(6, bool)}
    parent.segment_labels = old
    parent.all_segment_labels = ["1__sex", "0__age"]
    p = SegmentPipeline(None, None, [GetGroupLabelStep(group_def=["feature_level"])], project,
                        store=Store(parent_store=parent))
    run(p)
    own = p.store
    assert list(own.segment_labels) == ["1__sex", "0__age", "-1__sex", "0__sex"]
    assert own.segment_labels["1__sex"].any()
    assert list(parent.segment_labels) == ["1__sex", "0__age"] and not parent.segment_labels["1__sex"].any()
    assert own.all_segment_labels is parent.all_segment_labels
    run(p)
    assert own.all_segment_labels.count("0__sex") == 2
    assert list(own.segment_labels).count("0__sex") == 1


@pytest.mark.parametrize("step, column, written", [
    (GetGroupLabelStep(), [0.0, 1.0], []),  # group_def none: type error before any tag
    (GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), [0.0, 1.0], []),
    (GetGroupLabelStep(group_def=["feature_level"]), [0.0, float("nan")], []),
])
def test_labelling_failures_write_no_segments(project, step, column, written):
    p = SegmentPipeline(small_dataset(column, [1, 0], [1, 0]), SMALL_BIAS, [step], project)
    assert run(p) is PipelineState.FAILED
    assert p.store.get("segment_labels", None) is None
    assert [k for k in ("segmentation_function",) if p.store.get(k, None) is not None] == written


@pytest.mark.parametrize("step, message", [
    (GetGroupLabelStep(nr_groups=0, group_def=["unsupervised", "feature_level"]), "nr_groups must be a positive"),
    (GetGroupLabelStep(nr_groups=-3, group_def=["unsupervised"]), "got -3"),
    (GetGroupLabelStep(cluster_labels=[1, 2], group_def=["unsupervised"]), "one label per training row"),
    (GetGroupLabelStep(cluster_labels=[[1, 2]] * 6, group_def=["unsupervised"]), "shape (6, 2)"),
])
def test_cluster_settings_refused_before_anything_is_written(project, caplog, step, message):
    p = SegmentPipeline(small(), SMALL_BIAS, [step], project)
    assert run(p) is PipelineState.FAILED
    assert "ValueError" in caplog.text and message in caplog.text
    assert [k for k in ("segmentation_function", "segment_labels", "all_segment_labels")
            if p.store.get(k, None) is not None] == []


@pytest.mark.parametrize("values, dtype, names, masks", [
    # Whole numbers beyond 2^53 stay apart; a float beyond the 64-bit range is written in full.
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 1], np.int64, ["9007199254740992__g", "9007199254740993__g"],
     [[1, 0, 0], [0, 1, 1]]),
    ([2 ** 64 - 1, 2 ** 63, 2 ** 63], np.uint64, ["9223372036854775808__g", "18446744073709551615__g"],
     [[0, 1, 1], [1, 0, 0]]),
    ([1e19, -1.5, 1e19], np.float64, ["-1__g", "10000000000000000000__g"], [[0, 1, 0], [1, 0, 1]]),
])
def test_levels_found_on_the_values_as_they_are(project, values, dtype, names, masks):
    x = np.array(values, dtype=dtype).reshape(-1, 1)
    col = {"features_col": np.array(["g"]), "cat_col": np.array(["g"]), "cont_col": np.array([], dtype=str)}
    y = np.array([1, 0, 1])
    ds = Dataset(x_train=x, y_train=y, protected_train=y, x_valid=x[:1], y_valid=y[:1], protected_valid=y[:1],
                 col=col, history=[], name="big")
    p = SegmentPipeline(ds, SMALL_BIAS, [GetGroupLabelStep(group_def=["feature_level"])], project)
    assert run(p) is PipelineState.COMPLETE
    assert list(p.store.segment_labels) == names
    assert [list(m) for m in p.store.segment_labels.values()] == [[bool(v) for v in m] for m in masks]


def test_large_whole_cluster_labels_stay_apart(project):
    labels = np.array([2 ** 53, 2 ** 53 + 1, 2 ** 53, 5, 5, 2 ** 53 + 1], dtype=np.int64)
    p = SegmentPipeline(small(), SMALL_BIAS, [GetGroupLabelStep(cluster_labels=labels, group_def=["unsupervised"])],
                        project)
    assert run(p) is PipelineState.COMPLETE
    assert list(p.store.segment_labels) == [5, 2 ** 53, 2 ** 53 + 1]
    for key, mask in p.store.segment_labels.items():
        np.testing.assert_array_equal(mask, labels == key)


def test_no_categorical_columns_writes_nothing(project):
    ds = small_dataset([0.0, 1.0], [1, 0], [1, 0], cat=(), features=["x"])
    p = SegmentPipeline(ds, SMALL_BIAS, [GetGroupLabelStep(group_def=["feature_level"])], project)
    assert run(p) is PipelineState.COMPLETE
    assert p.store.get("segment_labels", None) is None
    assert p.store.tags == ["IdentifyBiasSources - groups by feature levels"]


# ---- fitting ---------------------------------------------------------------------------

def fit_pipeline(loans, project, labels, **kw):
    ds, bp = loans
    p = SegmentPipeline(ds, bp, [FitSegmentStep(model=kw.pop("model", tree_model()), **kw)], project)
    p.store.segment_labels = labels
    return p


def test_fit_segments_on_loans(loans, project):
    ds, bp = loans
    south = ds.x_train[:, list(ds.col["features_col"]).index("region")] == 2
    labels = {"south": south, "all": [True] * len(ds.y_train), "tiny": south & False}
    model = tree_model()
    p = fit_pipeline(loans, project, labels, model=model)
    assert run(p) is PipelineState.COMPLETE
    s = p.store
    assert s.failed_fit_segment_labels == ["tiny"]
    assert list(s.segment_bias_metrics) == ["south", "all"]
    train_indx, valid_indx, pred = s.segment_data["south"]
    assert len(train_indx) + len(valid_indx) == south.sum() - 1  # the last row is the unused test part
    # figures recomputed from the stored split
    from ravo_core.metrics import metric_diff, true_pos_rate
    vi = np.asarray(valid_indx)
    kw = dict(pred=pred, label=ds.y_train[south][vi], protected=ds.protected_train[south][vi],
              data=ds.x_train[south][vi], positive_outcome_label=bp.positive_outcome_label,
              negative_outcome_label=bp.negative_outcome_label, privileged=bp.privileged,
              unprivileged=bp.unprivileged)
    # Scored out of fold: each validation row is predicted by a clone that did not train on it.
    oof = np.empty(len(ds.y_train), dtype=ds.y_train.dtype)
    for tr, te in KFold(3, shuffle=True, random_state=4).split(ds.x_train):
        oof[te] = clone(model.model_architecture).fit(ds.x_train[tr], ds.y_train[tr]).predict(ds.x_train[te])
    np.testing.assert_array_equal(pred, oof[np.flatnonzero(south)[vi]])
    # ... while the model keeps its own fit on the whole training part.
    whole = clone(model.model_architecture).fit(ds.x_train, ds.y_train)
    np.testing.assert_array_equal(model.predict(ds.x_train), whole.predict(ds.x_train))
    assert s.segment_bias_metrics["south"] == metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"]
    assert s.segment_bias_metrics_segment["south"] == true_pos_rate(**kw)["true_pos_rate"]
    assert s.segment_bias_metrics_protected["south"][0::2] == ("privileged", "unprivileged")
    assert list(s.segment_fit_metrics["all"]) == ["accuracy"]
    # planted bias: approvals of women in the south are rarer
    assert s.segment_bias_metrics["south"] > s.segment_bias_metrics["all"]
    first = s.segment_data["south"][1]
    run(p)
    assert s.segment_data["south"][1] == first


def test_fit_failures_per_segment(loans, project, caplog):
    ds, bp = loans
    p = fit_pipeline(loans, project, {"all": np.ones(len(ds.y_train), bool)})
    p.store.bias_params = None  # every metric call fails
    with caplog.at_level(logging.ERROR):
        assert run(p) is PipelineState.COMPLETE
    assert p.store.failed_fit_segment_labels == ["all"]
    assert p.store.segment_fit_metrics == {"all": {}}
    assert p.store.segment_bias_metrics == {}
    assert ("ERROR", "Failed to calculate failed_fit_segment_labels") in records(caplog, p)


def test_every_segment_failing_replaces_earlier_results(loans, project):
    ds, bp = loans
    p = fit_pipeline(loans, project, {"all": np.ones(len(ds.y_train), bool)})
    assert run(p) is PipelineState.COMPLETE and list(p.store.segment_bias_metrics) == ["all"]
    p.store.segment_labels = {"one": np.arange(len(ds.y_train)) == 0}  # too few rows to split
    assert run(p) is PipelineState.COMPLETE
    s = p.store
    assert s.failed_fit_segment_labels == ["one"]
    assert [s.segment_data, s.segment_fit_metrics, s.segment_bias_metrics, s.segment_bias_metrics_segment,
            s.segment_bias_metrics_protected] == [{}] * 5


class Fussy(DecisionTreeClassifier):
    """A tree that refuses small training sets."""

    def fit(self, X, y, **kw):
        if len(X) < 500:
            raise ValueError("too few rows")
        return super().fit(X, y, **kw)


def test_per_segment_fits_use_clones(loans, project):
    ds, bp = loans
    south = ds.x_train[:, list(ds.col["features_col"]).index("region")] == 2
    labels = {"south": south, "all": np.ones(len(ds.y_train), bool)}
    model = Model(model_architecture=Fussy(max_depth=3, random_state=0))
    p = fit_pipeline(loans, project, labels, model=model, train_model_segment=True)
    assert south.sum() * 0.7 < 500 <= len(ds.y_train) * 0.7
    assert run(p) is PipelineState.COMPLETE
    s = p.store
    assert s.failed_fit_segment_labels == ["south"]  # its clone refused; scored with the model's own fit
    whole = clone(model.model_architecture).fit(ds.x_train, ds.y_train)
    np.testing.assert_array_equal(model.predict(ds.x_train), whole.predict(ds.x_train))
    ti, vi, pred = s.segment_data["south"]
    np.testing.assert_array_equal(pred, whole.predict(ds.x_train[south][np.asarray(vi)]))
    ti, vi, pred = s.segment_data["all"]
    own = clone(model.model_architecture).fit(ds.x_train[np.asarray(ti)], ds.y_train[np.asarray(ti)])
    np.testing.assert_array_equal(pred, own.predict(ds.x_train[np.asarray(vi)]))


# ---- held-out scoring ------------------------------------------------------------------

def planted_table(n, seed):
    """Labels follow f0, but unprivileged rows of region 2 are mostly refused at random: a
    model that memorises its rows looks fair there in-sample and is not out-of-sample."""
    rng = np.random.default_rng(seed)
    f0, f1 = rng.normal(size=n), rng.normal(size=n)
    region, gender = rng.integers(0, 4, n), rng.integers(0, 2, n)
    y = (f0 > 0).astype(int)
    cell = (region == 2) & (gender == 0)
    y[cell] = (rng.random(cell.sum()) < 0.2).astype(int)
    return np.column_stack([f0, f1, region, gender]), y, gender


PLANTED_BIAS = BiasParams("gender", 1, 0, 1, 0)


@pytest.fixture(scope="module")
def planted():
    x, y, g = planted_table(4000, 1)
    return small_dataset(x, y, g, cat=("region", "gender"), features=["f0", "f1", "region", "gender"])


def planted_pipeline(ds, project, model, labels=None):
    p = SegmentPipeline(ds, PLANTED_BIAS, [FitSegmentStep(model=model)], project)
    p.store.segment_labels = labels or {"south": ds.x_train[:, 2] == 2}
    return p


def tpr_gap(pred, y, g):
    from ravo_core.metrics import metric_diff, true_pos_rate
    return metric_diff(metric=true_pos_rate, pred=pred, label=y, protected=g, data=None, positive_outcome_label=1,
                       negative_outcome_label=0, privileged=1, unprivileged=0)["true_pos_rate"]


class CountedForest(RandomForestClassifier):
    fits = 0

    def fit(self, X, y, sample_weight=None):
        CountedForest.fits += 1
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("estimator, fits", [
    (DecisionTreeClassifier(random_state=0), None),  # scored by fold clones
    (CountedForest(n_estimators=40, max_features=None, random_state=0), 1),  # by its out-of-bag votes alone
])
def test_memorising_model_is_scored_out_of_sample(planted, project, estimator, fits):
    CountedForest.fits = 0
    model = Model(model_architecture=estimator)
    p = planted_pipeline(planted, project, model)
    assert run(p) is PipelineState.COMPLETE
    south = planted.x_train[:, 2] == 2
    vi = np.asarray(p.store.segment_data["south"][1])
    y, g = planted.y_train[south][vi], planted.protected_train[south][vi]
    assert tpr_gap(model.predict(planted.x_train[south][vi]), y, g) < 0.05  # in-sample it looks fair
    x2, y2, g2 = planted_table(4000, 2)
    fresh = tpr_gap(model.predict(x2[x2[:, 2] == 2]), y2[x2[:, 2] == 2], g2[x2[:, 2] == 2])
    assert fresh > 0.6
    assert abs(p.store.segment_bias_metrics["south"] - fresh) < 0.15
    if fits is not None:
        assert CountedForest.fits == fits


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_out_of_bag_votes_are_the_forests_own(planted, project, n_jobs):
    # The same trees with sklearn's own out-of-bag bookkeeping; labels other than 0/1 show
    # the votes are mapped through the classes. Any thread count gives the same votes.
    y = np.where(planted.y_train == 1, 7, 3)
    ds = small_dataset(planted.x_train, y, planted.protected_train, cat=("region", "gender"),
                       features=["f0", "f1", "region", "gender"])
    forest = RandomForestClassifier(n_estimators=30, min_samples_leaf=3, max_features=0.5, oob_score=True,
                                    random_state=4, n_jobs=n_jobs)
    p = SegmentPipeline(ds, BiasParams("gender", 1, 0, 7, 3), [FitSegmentStep(model=Model(forest))], project)
    p.store.segment_labels = {"all": np.ones(len(y), bool), "south": ds.x_train[:, 2] == 2}
    assert run(p) is PipelineState.COMPLETE
    votes = forest.classes_.take(np.argmax(forest.oob_decision_function_, axis=1))
    for name, mask in p.store.segment_labels.items():
        _, vi, pred = p.store.segment_data[name]
        np.testing.assert_array_equal(pred, votes[np.flatnonzero(mask)[np.asarray(vi)]])


def fold_votes(model, x, y, folds=3):
    out = np.empty(len(y), dtype=y.dtype)
    for tr, te in KFold(folds, shuffle=True, random_state=4).split(x):
        m = copy.copy(model)
        m.model_architecture = clone(model.model_architecture)
        m.fit(x[tr], y[tr])
        out[te] = m.predict(x[te])
    return out


class Cautious(Model):
    """Approves only above a probability threshold of its own."""

    def predict(self, x):
        return (self.model_fitted.predict_proba(x)[:, 1] > 0.7).astype(int)


def forest(**kw):
    return RandomForestClassifier(**dict(dict(n_estimators=20, random_state=0), **kw))


@pytest.mark.parametrize("make", [
    lambda ds: Model(forest(n_estimators=2)),  # some row drawn by every tree: folds for all rows
    lambda ds: Model(forest(bootstrap=False)),  # no row left out
    lambda ds: Cautious(forest()),  # the wrapper's own rule is not the forest's vote
    lambda ds: Model(model_fitted=forest().fit(ds.x_train, ds.y_train)),  # fitted before the step
])
def test_forests_scored_by_folds_where_votes_would_differ(planted, project, make):
    model = make(planted)
    given = model.model_fitted is not None
    want = fold_votes(model, planted.x_train, planted.y_train)
    p = planted_pipeline(planted, project, model)
    assert run(p) is PipelineState.COMPLETE
    _, vi, pred = p.store.segment_data["south"]
    np.testing.assert_array_equal(pred, want[np.flatnonzero(planted.x_train[:, 2] == 2)[np.asarray(vi)]])
    assert given or model.has_model_fit_run


@pytest.mark.parametrize("rows, folds", [(49_999, 3), (50_000, 2)])
def test_large_training_parts_are_scored_by_two_folds(project, rows, folds):
    x, y, g = planted_table(rows, 3)
    ds = small_dataset(x, y, g, cat=("region", "gender"), features=["f0", "f1", "region", "gender"])
    model = Model(DecisionTreeClassifier(random_state=0))  # deep: its votes differ by fold count
    want = fold_votes(model, x, y, folds)
    p = planted_pipeline(ds, project, model)
    assert run(p) is PipelineState.COMPLETE
    _, vi, pred = p.store.segment_data["south"]
    np.testing.assert_array_equal(pred, want[np.flatnonzero(x[:, 2] == 2)[np.asarray(vi)]])


class Locked:
    """An estimator holding a lock: it fits and predicts but cannot be copied."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tree = DecisionTreeClassifier(max_depth=2, random_state=0)

    def fit(self, x, y):
        self.tree.fit(x, y)
        return self

    def predict(self, x):
        return self.tree.predict(x)


def test_unclonable_model_ends_the_step(planted, project, caplog):
    model = Model(model_architecture=Locked())
    p = planted_pipeline(planted, project, model)
    assert run(p, caplog) is PipelineState.FAILED
    assert "cannot pickle" in caplog.text
    assert model.has_model_fit_run  # its own fit ran; the scoring clones could not be made
    assert [k for k in ("segment_data", "segment_bias_metrics", "failed_fit_segment_labels")
            if p.store.get(k, None) is not None] == []


def test_replaced_split_sees_the_segment_rows(loans, project, monkeypatch):
    # The step's own split needs only the row count; a replacement is handed the segment's
    # rows themselves, and both give the same results.
    import ravo_core.pipelines.steps as steps_module
    ds, bp = loans
    south = ds.x_train[:, list(ds.col["features_col"]).index("region")] == 2
    labels = {"south": south, "listed": list(south)}
    p = fit_pipeline(loans, project, dict(labels))
    assert run(p) is PipelineState.COMPLETE
    plain = p.store
    seen = []
    original = steps_module.split_dataset

    def spy(df, shares, seed):
        seen.append(np.array(df, copy=True))
        return original(df, shares, seed)

    monkeypatch.setattr(steps_module, "split_dataset", spy)
    q = fit_pipeline(loans, project, dict(labels))
    assert run(q) is PipelineState.COMPLETE
    assert len(seen) == 2
    for rows in seen:
        np.testing.assert_array_equal(rows, ds.x_train[south])
    for name in labels:
        a, b = plain.segment_data[name], q.store.segment_data[name]
        assert a[0] == b[0] and a[1] == b[1]
        np.testing.assert_array_equal(a[2], b[2])
        assert plain.segment_bias_metrics[name] == q.store.segment_bias_metrics[name]
        assert plain.segment_fit_metrics[name] == q.store.segment_fit_metrics[name]


def test_fit_wrong_mask_length_writes_nothing(loans, project):
    p = fit_pipeline(loans, project, {"a": np.ones(5, bool)})
    assert run(p) is PipelineState.FAILED
    assert p.store.get("failed_fit_segment_labels", None) is None


# ---- ranking ---------------------------------------------------------------------------

@pytest.mark.parametrize("values, cutoff, flagged", [
    ({"a": 0.30, "b": math.nan, "c": 0.10, "d": -0.20, "e": 0.25}, 0.4, ["a"]),
    ({"a": 0.3, "b": 0.2}, 0.4, []),
    ({"a": 0.1, "b": 0.0, "c": 0.3}, 1, ["c", "a"]),
    ({"a": 0.1, "b": 0.0, "c": 0.3}, 5, ["c", "a"]),
    ({"a": 0.2, "b": 0.2, "c": -1.0, "d": -1.0}, 0.25, ["a"]),
    ({}, 0.4, []),
])
def test_rank(project, values, cutoff, flagged):
    p = SegmentPipeline(None, None, [RankBiasedSegmentsStep(cutoff=cutoff)], project)
    p.store.segment_bias_metrics = values
    assert run(p) is PipelineState.COMPLETE
    assert p.store.biased_segment_labels == flagged
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_rank_without_metrics_logs_and_continues(project, caplog):
    parent = Store()
    parent.thresholds = []
    p = SegmentPipeline(None, None, [RankBiasedSegmentsStep()], project, store=Store(parent_store=parent))
    assert run(p, caplog) is PipelineState.COMPLETE
    assert records(caplog, p, logging.ERROR) == [
        ("ERROR", "There is no segment_bias_metrics in pipeline.store during the execution of the "
                  "RankBiasedSegmentsStep")]
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    assert p.store.get("biased_segment_labels", None) is None
