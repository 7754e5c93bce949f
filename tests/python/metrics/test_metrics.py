import inspect
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import ravo_core
from ravo_core import metrics
from ravo_core.metrics import (
    METRIC_LABELS,
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    metric_diff,
    metric_protected,
    predictions_changed,
    true_neg_rate,
    true_pos_rate,
)

RATE_METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
                equal_opportunity]
NAN = float("nan")


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def full_set(**overrides):
    kw = dict(pred=np.array([1, 0, 1, 1]), label=np.array([1, 1, 1, 0]), protected=np.array([1, 1, 0, 0]),
              data=np.zeros((4, 2)), positive_outcome_label=1, negative_outcome_label=0, privileged=1,
              unprivileged=0)
    kw.update(overrides)
    return kw


# Reference values through NumPy, for any input kind NumPy compares element-wise.
def reference(metric, pred, label, pos, neg):
    pred_a, label_a = np.asarray(pred), np.asarray(label)
    if metric is accuracy:
        return float(np.round(np.mean(pred_a == label_a), 2)) if len(pred_a) else NAN
    if metric is demographic_parity:
        return np.count_nonzero(pred_a == pos) / len(pred_a) if len(pred_a) else NAN
    outcome = pos if metric in (true_pos_rate, equal_odds_tpr, equal_opportunity) else neg
    den = np.count_nonzero(label_a == outcome)
    return np.count_nonzero((pred_a == label_a) & (label_a == outcome)) / den if den else NAN


@pytest.mark.parametrize(
    "metric, kwargs, expected",
    [
        (true_pos_rate, dict(pred=np.array([1, 0]), label=np.array([0, 0]), positive_outcome_label=1), NAN),
        (true_pos_rate, dict(pred=np.array([1, 0]), label=np.array([1, 0]), positive_outcome_label=1), 1.0),
        (true_pos_rate, dict(pred=np.array([1, 0, 0]), label=np.array([1, 1, 1]), positive_outcome_label=1), 1 / 3),
        (true_neg_rate, dict(pred=np.array([0, 1, 0]), label=np.array([0, 0, 1]), negative_outcome_label=0), 0.5),
        (true_neg_rate, dict(pred=np.array([0]), label=np.array([1]), negative_outcome_label=0), NAN),
        (accuracy, dict(pred=np.array([1, 0, 1]), label=np.array([1, 0, 0])), 0.67),
        (accuracy, dict(pred=np.array([]), label=np.array([])), NAN),
        (accuracy, dict(pred=[1, 2, 3, 4, 5, 6, 7, 8], label=[1, 2, 3, 4, 5, 0, 0, 0]), 0.62),  # 0.625: half to even
        (demographic_parity, dict(pred=np.array([1, 1, 0, 1]), positive_outcome_label=1), 0.75),
        (demographic_parity, dict(pred=np.array([]), positive_outcome_label=1), NAN),
    ],
)
def test_rate_metric_values(metric, kwargs, expected):
    result = metric(**kwargs)
    assert list(result) == [metric.__name__]
    assert same(result[metric.__name__], expected)


def test_aliases_return_the_rate_they_stand_for_under_their_own_name():
    rng = np.random.default_rng(3)
    pred, label = rng.integers(0, 2, 500), rng.integers(0, 2, 500)
    tpr = true_pos_rate(pred=pred, label=label, positive_outcome_label=1)["true_pos_rate"]
    tnr = true_neg_rate(pred=pred, label=label, negative_outcome_label=0)["true_neg_rate"]
    assert equal_opportunity(pred=pred, label=label, positive_outcome_label=1) == {"equal_opportunity": tpr}
    assert equal_odds_tpr(pred=pred, label=label, positive_outcome_label=1) == {"equal_odds_tpr": tpr}
    assert equal_odds_tnr(pred=pred, label=label, negative_outcome_label=0) == {"equal_odds_tnr": tnr}


def read_only(v):
    a = np.asarray(v).copy()
    a.setflags(write=False)
    return a


INPUT_KINDS = {
    "int64": lambda v: np.asarray(v, dtype=np.int64),
    "int8": lambda v: np.asarray(v, dtype=np.int8),
    "float": lambda v: np.asarray(v, dtype=float),
    "strided": lambda v: np.repeat(np.asarray(v), 2)[::2],
    "read-only": read_only,
    "series": lambda v: pd.Series(v, index=np.arange(len(v)) * 3 + 7),
    "text": lambda v: np.array(["yes" if x == 1 else "no" for x in v], dtype=object),
    "text series": lambda v: pd.Series(["yes" if x == 1 else "no" for x in v]),
}


@pytest.mark.parametrize("kind", list(INPUT_KINDS))
@pytest.mark.parametrize("metric", RATE_METRICS, ids=lambda m: m.__name__)
def test_rate_metrics_agree_with_numpy_on_every_input_kind(kind, metric):
    rng = np.random.default_rng(11)
    raw_pred, raw_label = rng.integers(0, 2, 301), rng.integers(0, 2, 301)
    pred, label = INPUT_KINDS[kind](raw_pred), INPUT_KINDS[kind](raw_label)
    pos, neg = ("yes", "no") if "text" in kind else (1, 0)
    got = metric(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg)
    assert same(got[metric.__name__], reference(metric, pred, label, pos, neg))


def test_float_outcome_labels_compare_by_value():
    pred, label = np.array([1, 0, 1]), np.array([1, 1, 0])
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=1.0) == {"true_pos_rate": 0.5}
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=1.5)["true_pos_rate"] != 0.5
    assert demographic_parity(pred=pred, positive_outcome_label=np.float32(1)) == {"demographic_parity": 2 / 3}


def test_metric_protocol():
    for f in RATE_METRICS + [individual_fairness, individual_fairness_cf, metric_diff, metric_protected]:
        assert f.__module__ == "ravo_core.metrics"
        assert inspect.signature(f).return_annotation is dict
        assert pickle.loads(pickle.dumps(f)) is f
        assert getattr(ravo_core, f.__name__) is f
    assert list(inspect.signature(true_pos_rate).parameters) == ["pred", "label", "positive_outcome_label", "kwargs"]
    assert list(inspect.signature(individual_fairness).parameters)[:2] == ["data", "pred"]
    assert list(inspect.signature(individual_fairness_cf).parameters)[:3] == ["pred", "data", "protected"]
    params = inspect.signature(metric_protected).parameters
    assert params["metric"].default is inspect.Parameter.empty and params["pred"].default is None
    assert inspect.signature(metric_diff).parameters["metric"].default is None
    assert list(METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"), ("true_pos_rate", "True Positive Rate"), ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"), ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"), ("equal_opportunity", "Equal Opportunity")]
    assert "METRIC_LABELS" not in ravo_core.__all__


def test_every_metric_accepts_the_whole_keyword_set_and_refuses_extra_positions():
    for f in RATE_METRICS:
        assert list(f(**full_set(), unknown_keyword=1)) == [f.__name__]
    with pytest.raises(TypeError):
        accuracy(np.array([1]), np.array([1]), np.array([1]))
    with pytest.raises(TypeError, match="multiple values"):
        accuracy(np.array([1]), pred=np.array([1]))
    assert accuracy(np.array([1, 0]), np.array([1, 1])) == {"accuracy": 0.5}  # by position too


def test_lists_fail_except_where_the_metric_converts():
    assert accuracy(pred=[1, 0], label=[1, 1]) == {"accuracy": 0.5}
    with pytest.raises(TypeError):
        true_pos_rate(pred=[1, 0], label=[1, 1], positive_outcome_label=1)
    with pytest.raises(TypeError):
        demographic_parity(pred=[1, 0], positive_outcome_label=1)


# --- group wrappers -------------------------------------------------------------------

def masked_reference(metric, kw, group):
    mask = np.asarray(kw["protected"] == kw[group])
    return reference(metric, np.asarray(kw["pred"])[mask], np.asarray(kw["label"])[mask],
                     kw["positive_outcome_label"], kw["negative_outcome_label"])


@pytest.mark.parametrize("kind", ["int64", "float", "series", "text", "text series"])
@pytest.mark.parametrize("metric", RATE_METRICS, ids=lambda m: m.__name__)
def test_wrappers_agree_with_masking_by_hand(kind, metric):
    rng = np.random.default_rng(5)
    make = INPUT_KINDS[kind]
    text = "text" in kind
    kw = full_set(pred=make(rng.integers(0, 2, 400)), label=make(rng.integers(0, 2, 400)),
                  protected=make(rng.integers(0, 2, 400)), data=rng.random((400, 3)))
    if text:
        kw.update(positive_outcome_label="yes", negative_outcome_label="no", privileged="yes", unprivileged="no")
    priv, unpriv = masked_reference(metric, kw, "privileged"), masked_reference(metric, kw, "unprivileged")
    name = metric.__name__
    assert same(metric_diff(metric=metric, **kw)[name], priv - unpriv)
    tag_p, got_p, tag_u, got_u = metric_protected(metric=metric, **kw)[name]
    assert (tag_p, tag_u) == ("privileged", "unprivileged")
    assert same(got_p, priv) and same(got_u, unpriv)


@pytest.mark.parametrize(
    "pred, label, protected, expected",
    [
        # privileged tpr 0.5, unprivileged tpr 0: a zero rate is the most biased, not unknown
        ([1, 0, 0, 0], [1, 1, 1, 1], [1, 1, 0, 0], 0.5),
        # both rates 0
        ([0, 0, 0, 0], [1, 1, 1, 1], [1, 1, 0, 0], 0.0),
        # no unprivileged row at all
        ([1, 0, 1, 1], [1, 1, 1, 1], [1, 1, 1, 1], NAN),
        # unprivileged group without favourable labels
        ([1, 0, 1, 1], [1, 1, 0, 0], [1, 1, 0, 0], NAN),
        # plain difference, not a ratio or percentage
        ([1, 1, 1, 1, 0, 1, 1, 1, 0, 0], [1] * 10, [1, 1, 1, 1, 1, 0, 0, 0, 0, 0], 0.8 - 0.6),
    ],
)
def test_metric_diff_is_a_plain_difference(pred, label, protected, expected):
    kw = full_set(pred=np.array(pred), label=np.array(label), protected=np.array(protected), data=None)
    got = metric_diff(metric=true_pos_rate, **kw)
    assert same(got["true_pos_rate"], expected)


def test_metric_protected_with_an_empty_group_keeps_nan_in_place():
    kw = full_set(protected=np.array([1, 1, 1, 1]), data=None)
    (value,) = metric_protected(metric=accuracy, **kw).values()
    assert value[:3] == ("privileged", 0.5, "unprivileged") and math.isnan(value[3])


class Recorder:
    """A user metric: follows the protocol and records what the wrapper hands it."""

    __name__ = "recorded"

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return {"recorded": float(len(kwargs["pred"]))}


@pytest.mark.parametrize("data", [None, np.arange(8).reshape(4, 2), pd.DataFrame({"a": [0, 1, 2, 3]})])
def test_wrappers_hand_a_user_metric_the_masked_rows(data):
    rec = Recorder()
    kw = full_set(pred=np.array([10, 11, 12, 13]), label=np.array([20, 21, 22, 23]),
                  protected=np.array(["p", "u", "u", "x"]), privileged="p", unprivileged="u", data=data)
    assert metric_diff(rec, **kw) == {"recorded": 1.0 - 2.0}
    first, second = rec.calls
    expected_keys = ["pred", "label"] + (["data"] if data is not None else []) + [
        "positive_outcome_label", "negative_outcome_label"]
    assert list(first) == expected_keys
    assert first["pred"].tolist() == [10] and first["label"].tolist() == [20]  # privileged first
    assert second["pred"].tolist() == [11, 12] and second["label"].tolist() == [21, 22]
    if data is not None:
        assert len(first["data"]) == 1 and len(second["data"]) == 2
        assert np.asarray(second["data"]).tolist() == np.asarray(data)[1:3].tolist()
    assert metric_protected(rec, **kw) == {"recorded": ("privileged", 1.0, "unprivileged", 2.0)}


def test_wrappers_accept_extra_arguments_and_report_missing_pieces():
    kw = full_set()
    assert metric_diff(true_pos_rate, *[kw[k] for k in ["pred", "label", "protected", "data", "privileged",
                                                        "unprivileged", "positive_outcome_label",
                                                        "negative_outcome_label"]], "extra", another=1)
    with pytest.raises(AttributeError):
        metric_diff(**kw)  # no metric: its name cannot be read
    with pytest.raises(TypeError):
        metric_protected(pred=kw["pred"])  # metric is required
    with pytest.raises(TypeError):
        metric_diff(metric=demographic_parity, **full_set(label=None))


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError("touched")

    def __getitem__(self, key):
        raise AssertionError("touched")

    def __eq__(self, other):
        raise AssertionError("touched")

    def __len__(self):
        raise AssertionError("touched")


def test_counterfactual_metric_is_never_evaluated_by_the_wrappers():
    def individual_fairness_cf(**kwargs):  # any function of that name
        raise AssertionError("evaluated")

    for metric in (metrics.individual_fairness_cf, individual_fairness_cf):
        u = Untouchable()
        d = metric_diff(metric=metric, pred=u, label=u, protected=u, data=u)
        p = metric_protected(metric=metric, pred=u, label=u, protected=u, data=u)
        assert list(d) == list(p) == ["individual_fairness_cf"]
        assert math.isnan(d["individual_fairness_cf"])
        t = p["individual_fairness_cf"]
        assert t[0] == "privileged" and t[2] == "unprivileged" and math.isnan(t[1]) and math.isnan(t[3])


# --- individual fairness ----------------------------------------------------------------

def neighbour_lists(data):
    scaled = StandardScaler().fit(data).transform(data)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]


def consistency_reference(data, pred):
    idx = neighbour_lists(data)
    pred = np.asarray(pred)
    gaps = [abs(pred[i] - np.mean(pred[idx[i][:5]])) for i in range(len(idx))]
    return float(np.round(1 - np.mean(gaps), 2))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_individual_fairness_matches_a_direct_computation(seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(200, 4)), columns=list("abcd"))
    pred = (data["a"] + rng.normal(scale=0.8, size=200) > 0).astype(int).to_numpy()
    assert individual_fairness(data=data, pred=pred) == {"individual_fairness": consistency_reference(data, pred)}


def test_individual_fairness_edges():
    rng = np.random.default_rng(4)
    data = rng.random((30, 3))
    assert individual_fairness(data=data, pred=np.ones(30)) == {"individual_fairness": 1.0}
    # two far-apart clusters with one prediction each
    clusters = np.vstack([rng.random((12, 2)), rng.random((12, 2)) + 100])
    assert individual_fairness(data=clusters, pred=np.repeat([0, 1], 12)) == {"individual_fairness": 1.0}
    with pytest.raises(ValueError):
        individual_fairness(data=rng.random((9, 2)), pred=np.zeros(9))
    ten = rng.random((10, 2))
    assert sorted(neighbour_lists(ten)[0]) == list(range(10))
    assert individual_fairness(data=ten, pred=np.arange(10) % 2)["individual_fairness"] >= 0
    with pytest.raises(ValueError, match=r"got 10 rows for 5 predictions$"):
        individual_fairness(data=ten, pred=np.zeros(5))


def test_individual_fairness_inside_the_wrappers_sees_one_group():
    rng = np.random.default_rng(8)
    data = rng.random((60, 3))
    pred = rng.integers(0, 2, 60)
    prot = np.repeat([1, 0], 30)
    kw = full_set(pred=pred, label=pred, protected=prot, data=data)
    priv = consistency_reference(data[:30], pred[:30])
    unpriv = consistency_reference(data[30:], pred[30:])
    assert metric_protected(metric=individual_fairness, **kw) == {
        "individual_fairness": ("privileged", priv, "unprivileged", unpriv)}
    with pytest.raises(ValueError):  # a group of fewer than ten rows
        metric_diff(metric=individual_fairness, **full_set(pred=pred, label=pred, protected=np.r_[np.ones(55), np.zeros(5)],
                                                           data=data))


def counterfactual_reference(pred, data, protected, priv, unpriv, pos, neg):
    idx = neighbour_lists(data)
    pred, protected = np.asarray(pred), np.asarray(protected)
    examined = np.flatnonzero((pred == neg) & (protected == unpriv))
    if not len(examined):
        return NAN
    hits = sum(any(protected[j] == priv and pred[j] == pos for j in idx[i]) for i in examined)
    return float(np.round(hits / len(examined), 2))


@pytest.mark.parametrize("seed", [0, 1])
def test_individual_fairness_cf_matches_a_direct_computation(seed):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(150, 3))
    pred = rng.integers(0, 2, 150)
    prot = pd.Series(rng.choice(["m", "f"], 150))
    args = dict(pred=pred, data=data, protected=prot, privileged="m", unprivileged="f", positive_outcome_label=1,
                negative_outcome_label=0)
    expected = counterfactual_reference(pred, data, prot, "m", "f", 1, 0)
    assert individual_fairness_cf(**args) == {"individual_fairness_cf": expected}


def test_individual_fairness_cf_without_examined_rows_is_nan():
    rng = np.random.default_rng(2)
    prot = np.repeat([1, 0], 10)
    pred = np.where(prot == 0, 1, rng.integers(0, 2, 20))  # every unprivileged row predicted favourably
    got = individual_fairness_cf(pred=pred, data=rng.random((20, 2)), protected=prot, privileged=1, unprivileged=0,
                                 positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(got["individual_fairness_cf"])


# --- prediction changes -----------------------------------------------------------------

@pytest.mark.parametrize(
    "predi, predf, expected",
    [
        ([1, 0, 1, 0], [1, 0, 1, 0], [0, 0, 0, 0, 0]),
        ([1, 1, 0, 0, 1], [0, 1, 1, 1, 1], [1, 2, 3, 1, -1]),
        ([1, 2, 0, 2], [2, 1, 2, 0], [0, 0, 0, 0, 0]),  # 2 is neither outcome label
        ([1, 1, 1], [0, 0, 2], [2, 0, 2, -3, 2]),
    ],
)
def test_predictions_changed(predi, predf, expected):
    got = predictions_changed(predi=np.array(predi), predf=np.array(predf), positive_outcome_label=1,
                              negative_outcome_label=0)
    assert list(got) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                         "count_all_pos_changed", "count_all_neg_changed"]
    assert list(got.values()) == expected and all(type(v) is int for v in got.values())
    swapped = predictions_changed(predi=np.array(predf), predf=np.array(predi), positive_outcome_label=1,
                                  negative_outcome_label=0)
    assert swapped["pos_outcome_changed"] == got["neg_outcome_changed"]
    assert swapped["count_all_pos_changed"] == -got["count_all_pos_changed"]
    assert swapped["count_all_neg_changed"] == -got["count_all_neg_changed"]


def test_predictions_changed_takes_exactly_its_four_arguments():
    a = np.array([1, 0])
    assert predictions_changed(a, a, 1, 0)["all_outcome_changed"] == 0
    with pytest.raises(TypeError):
        predictions_changed(predi=a, predf=a, positive_outcome_label=1)
    with pytest.raises(TypeError):
        predictions_changed(predi=a, predf=a, positive_outcome_label=1, negative_outcome_label=0, extra=1)
    with pytest.raises(ValueError):
        predictions_changed(predi=np.array([1, 0, 1]), predf=a, positive_outcome_label=1, negative_outcome_label=0)
    texts = predictions_changed(predi=pd.Series(["y", "n"]), predf=np.array(["n", "n"], dtype=object),
                                positive_outcome_label="y", negative_outcome_label="n")
    assert texts["pos_outcome_changed"] == 1 and texts["count_all_neg_changed"] == 1
