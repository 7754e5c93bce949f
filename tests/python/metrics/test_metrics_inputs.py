"""Metric inputs: shapes that used to broadcast into numbers, and text columns, which are
counted natively as codes and must give the figures of the same rows coded as integers."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from ravo_core import metrics
from ravo_core.metrics import (METRIC_LABELS, accuracy, demographic_parity, individual_fairness,
                               individual_fairness_cf, metric_diff, metric_protected, predictions_changed,
                               true_neg_rate, true_pos_rate)

RATES = [getattr(metrics, name) for name in METRIC_LABELS]  # the seven rate metrics
FIVE = np.array([1, 0, 1, 1, 0])


@pytest.mark.parametrize("fn, kwargs, message", [
    (accuracy, dict(pred=[1], label=list(FIVE)), r"^accuracy\(\): pred and label must have one value per row: "
                                                 r"got lengths 1 and 5$"),
    (true_pos_rate, dict(pred=np.ones(1), label=FIVE, positive_outcome_label=1), "got lengths 1 and 5$"),
    (true_neg_rate, dict(pred=pd.Series(FIVE), label=FIVE[:4], negative_outcome_label=0), "got lengths 5 and 4$"),
    (demographic_parity, dict(pred=np.ones((3, 3)), positive_outcome_label=1),
     r"^demographic_parity\(\): pred must be one-dimensional: got shape \(3, 3\)$"),
    (true_pos_rate, dict(pred=1, label=FIVE, positive_outcome_label=1), r"pred must be one-dimensional: got shape \(\)$"),
    (true_pos_rate, dict(pred=FIVE, label=FIVE.reshape(5, 1), positive_outcome_label=1),
     r"label must be one-dimensional: got shape \(5, 1\)$"),
    (metric_diff, dict(metric=true_pos_rate, pred=FIVE, label=FIVE, protected=FIVE[:1], privileged=1, unprivileged=0,
                       positive_outcome_label=1),
     r"^metric_diff\(\): pred, label and protected must have one value per row: got lengths 5, 5 and 1$"),
    (metric_protected, dict(metric=accuracy, pred=FIVE, label=FIVE, protected=FIVE, data=np.zeros((4, 2)),
                            privileged=1, unprivileged=0), "data must have one row per prediction: got 4 rows for 5"),
    (individual_fairness, dict(data=np.random.default_rng(0).random((12, 2)), pred=np.zeros(40)),
     r"^individual_fairness\(\): data must have one row per prediction: got 12 rows for 40 predictions$"),
    (individual_fairness, dict(data=np.zeros(12), pred=np.zeros(12)), r"data must be a two-dimensional table"),
    (individual_fairness_cf, dict(pred=np.zeros(12), data=np.zeros((12, 2)), protected=np.zeros(11), privileged=1,
                                  unprivileged=0, positive_outcome_label=1, negative_outcome_label=0),
     "pred and protected must have one value per row: got lengths 12 and 11$"),
    (predictions_changed, dict(predi=FIVE, predf=FIVE[:1], positive_outcome_label=1, negative_outcome_label=0),
     r"^predictions_changed\(\): predi and predf must have one value per row: got lengths 5 and 1$"),
])
def test_inputs_of_other_shapes_or_lengths_are_refused(fn, kwargs, message):
    with pytest.raises(ValueError, match=message):
        fn(**kwargs)


@pytest.mark.parametrize("fn, missing", [(m, name) for m in RATES for name in ("pred", "label")
                                         if name in inspect.signature(m).parameters] + [
    (individual_fairness, "pred"), (individual_fairness_cf, "pred"), (individual_fairness_cf, "protected"),
    (predictions_changed, "predi"), (predictions_changed, "predf")])
def test_a_missing_input_the_metric_reads_is_refused(fn, missing):
    # Compared element-wise, None would count as a column that equals nothing.
    kw = dict(pred=FIVE, label=FIVE, protected=FIVE, data=np.arange(10.0).reshape(5, 2), predi=FIVE, predf=FIVE,
              privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    kw = {k: (None if k == missing else v) for k, v in kw.items() if k in inspect.signature(fn).parameters}
    with pytest.raises(ValueError, match=rf"^{fn.__name__}\(\): {missing} is required: got None$"):
        fn(**kw)


def test_demographic_parity_reads_no_label():
    assert demographic_parity(pred=FIVE, label=None, positive_outcome_label=1) == {"demographic_parity": 0.6}


def test_the_counterfactual_wrapper_short_cut_still_reads_nothing():
    out = metric_diff(metric=individual_fairness_cf, pred=FIVE, label=FIVE[:2], protected=None)
    assert math.isnan(out["individual_fairness_cf"])


# ---- text columns ---------------------------------------------------------------------


def rows(n=600, seed=3):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.8, label, 1 - label)
    group = rng.integers(0, 3, n)  # 2: rows of neither group
    return pred, label, group


GROUPS = np.array(["male", "female", "other"])
OUTCOMES = np.array(["no", "yes"])


def text_forms(codes, texts):
    """The same values as NumPy text, as distinct Python objects per row, and as Series."""
    u = texts[codes]
    return {"unicode": u, "objects": np.array([str(v) + "" for v in u.tolist()], dtype=object),
            "series": pd.Series(u.astype(object)), "string series": pd.Series(u, dtype="string")}


def results(pred, label, prot, priv, unpriv, pos, neg):
    kw = dict(pred=pred, label=label, protected=prot, privileged=priv, unprivileged=unpriv,
              positive_outcome_label=pos, negative_outcome_label=neg)
    out = []
    for m in RATES:
        out.append(metric_protected(metric=m, **kw)[m.__name__])
        out.append(metric_diff(metric=m, **kw)[m.__name__])
    return out


def same(a, b):
    """Equal results, NaN equal to NaN; a result is a number or a group tuple."""
    a, b = (list(x) if isinstance(x, tuple) else [x] for x in (a, b))
    return len(a) == len(b) and all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


@pytest.mark.parametrize("form", ["unicode", "objects", "series", "string series"])
@pytest.mark.parametrize("priv, unpriv", [(0, 1), (1, 0), (0, 0), (0, 7)])  # 7: a value no row holds
def test_text_protected_columns_give_the_integer_figures(form, priv, unpriv):
    pred, label, group = rows()
    expected = results(pred, label, group, priv, unpriv, 1, 0)
    prot = text_forms(group, GROUPS)[form]
    names = lambda v: GROUPS[v] if v < 3 else "absent"  # noqa: E731
    got = results(pred, label, prot, names(priv), names(unpriv), 1, 0)
    assert all(same(a, b) for a, b in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("form", ["unicode", "objects", "series"])
def test_text_predictions_and_labels_give_the_integer_figures(form):
    pred, label, group = rows(seed=5)
    expected = results(pred, label, group, 0, 1, 1, 0)
    p, l = text_forms(pred, OUTCOMES)[form], text_forms(label, OUTCOMES)[form]
    got = results(p, l, text_forms(group, GROUPS)[form], "male", "female", "yes", "no")
    assert all(same(a, b) for a, b in zip(got, expected))
    for m in RATES:
        assert same(m(pred=p, label=l, positive_outcome_label="yes", negative_outcome_label="no")[m.__name__],
                    m(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)[m.__name__])


def test_values_of_other_types_compare_as_python_does():
    # A number never equals a text; objects that are not texts keep their own equality.
    pred, label, group = rows(40)
    prot = GROUPS[group].astype(object)
    out = metric_protected(metric=accuracy, pred=pred, label=label, protected=prot, privileged=0, unprivileged=1)
    assert all(math.isnan(v) for v in out["accuracy"][1::2])
    prot[:5] = None
    prot[5:10] = np.nan
    mixed = metric_protected(metric=accuracy, pred=pred, label=label, protected=prot, privileged="male",
                             unprivileged=np.nan)["accuracy"]
    keep = np.arange(40) >= 10
    assert mixed[1] == accuracy(pred=pred[keep & (group == 0)], label=label[keep & (group == 0)])["accuracy"]
    assert math.isnan(mixed[3])  # NaN equals nothing, not even itself
    assert metric_protected(metric=accuracy, pred=pred, label=label, protected=np.array(["a\0"] * 40),
                            privileged=np.str_("a"), unprivileged="b")["accuracy"][1] == accuracy(
        pred=pred, label=label)["accuracy"]  # NumPy text drops trailing NULs, as NumPy compares it


def test_a_large_object_column_changed_in_place_is_counted_afresh():
    # Codes of large object columns are kept between calls; a change of any element shows.
    n = 1 << 16
    pred, label, group = rows(n, seed=9)
    prot = GROUPS[group].astype(object)
    kw = dict(metric=true_pos_rate, pred=pred, label=label, positive_outcome_label=1)
    first = metric_protected(protected=prot, privileged="male", unprivileged="female", **kw)
    assert metric_protected(protected=prot, privileged="male", unprivileged="female", **kw) == first
    prot[group == 0] = "female"
    moved = metric_protected(protected=prot, privileged="male", unprivileged="female", **kw)["true_pos_rate"]
    assert math.isnan(moved[1]) and moved[3] == true_pos_rate(pred=pred[group < 2], label=label[group < 2],
                                                              positive_outcome_label=1)["true_pos_rate"]
    swapped = metric_protected(protected=prot, privileged="other", unprivileged="female", **kw)["true_pos_rate"]
    assert swapped[1] == true_pos_rate(pred=pred[group == 2], label=label[group == 2],
                                       positive_outcome_label=1)["true_pos_rate"]


def test_long_text_columns_give_the_integer_figures():
    # Long enough for the coding and counting to split among threads; a label value first
    # seen late, texts of unequal width for predictions and labels, a group value of a
    # width no element holds.
    pred, label, group = rows(n=300_000, seed=9)
    label[-5:] = 2  # a third label value, first seen near the end
    outcomes = np.array(["no", "yes", "maybe"])
    expected = results(pred, label, group, 0, 1, 1, 0)
    p, l = outcomes[pred].astype("<U5"), outcomes[label]
    got = results(p, l, GROUPS[group], "male", "female", "yes", "no")
    assert all(same(a, b) for a, b in zip(got, expected)), (got, expected)
    absent = results(pred, label, group, 0, 9, 1, 0)
    got = results(p, l, GROUPS[group], "male", "a value wider than any element", "yes", "no")
    assert all(same(a, b) for a, b in zip(got, absent))


# ---- pandas nullable columns ----------------------------------------------------------

# Each kind with the values standing for codes 0 and 1 of outcomes and of groups. A missing
# value passes no element-wise test: the figures are those of the same rows where the
# missing value is a code that equals nothing.
NULLABLE = [
    ("Int64", None, [0, 1], [0, 1]),
    ("Float64", None, [0.0, 1.0], [0.0, 1.0]),
    ("boolean", None, [False, True], [False, True]),
    ("string", None, ["no", "yes"], ["male", "female"]),
    ("bool[pyarrow]", "pyarrow", [False, True], [False, True]),
    ("string[pyarrow]", "pyarrow", ["no", "yes"], ["male", "female"]),
    ("int64[pyarrow]", "pyarrow", [0, 1], [0, 1]),
    ("str", None, ["no", "yes"], ["male", "female"]),  # texts with NaN for a missing value
    ("object", None, ["no", "yes"], ["male", "female"]),
]
MISSING_AT = {"pred": [0, 5, 9], "label": [2, 5, 11], "protected": [1, 7]}  # row 5: pred and label both missing


def nullable_rows():
    rng = np.random.default_rng(21)
    n = 40
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.7, label, 1 - label)
    group = rng.integers(0, 2, n)
    return pred, label, group


def rows_seen(**kw):  # a user metric: sees the rows the wrapper's masks select
    return {"rows_seen": float(len(kw["pred"]))}


def all_figures(pred, label, prot, priv, unpriv, pos, neg):
    kw = dict(positive_outcome_label=pos, negative_outcome_label=neg)
    out = [m(pred=pred, label=label, **kw)[m.__name__] for m in RATES]
    out += results(pred, label, prot, priv, unpriv, pos, neg)
    out.append(metric_protected(metric=rows_seen, pred=pred, label=label, protected=prot, privileged=priv,
                                unprivileged=unpriv, **kw)["rows_seen"])
    out.append(predictions_changed(predi=pred, predf=label, **kw))
    data = np.arange(len(pred), dtype=float).reshape(-1, 1)
    out.append(individual_fairness_cf(pred=pred, data=data, protected=prot, privileged=priv, unprivileged=unpriv,
                                      **kw))
    return out


@pytest.mark.parametrize("missing", ["pred", "label", "protected", "all"])
@pytest.mark.parametrize("dtype, needs, outcomes, groups", NULLABLE, ids=[k[0] for k in NULLABLE])
def test_missing_values_of_nullable_columns_pass_no_test(dtype, needs, outcomes, groups, missing):
    if needs:
        pytest.importorskip(needs)
    pred, label, group = nullable_rows()
    columns = {"pred": pred, "label": label, "protected": group}
    sentinel = {"pred": -1, "label": -2, "protected": 9}  # codes no other column or key holds
    values = {"pred": outcomes, "label": outcomes, "protected": groups}
    codes, inputs = {}, {}
    for role, col in columns.items():
        holes = MISSING_AT[role] if missing in (role, "all") else []
        codes[role] = col.copy()
        codes[role][holes] = sentinel[role]
        as_list = [values[role][v] for v in col]
        for i in holes:
            as_list[i] = np.nan if dtype in ("str", "object") else None
        inputs[role] = pd.Series(as_list, dtype=dtype)
        assert inputs[role].isna().sum() == len(holes)  # the premise: the holes are missing values
    expected = all_figures(codes["pred"], codes["label"], codes["protected"], 0, 1, 1, 0)
    got = all_figures(inputs["pred"], inputs["label"], inputs["protected"], groups[0], groups[1], outcomes[1],
                      outcomes[0])
    assert all(same(a, b) for a, b in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("dtype", ["boolean", "string", "Int64"])
def test_a_missing_prediction_is_not_favourable(dtype):
    pred = pd.Series([True, False, True, None], dtype="boolean")
    if dtype != "boolean":
        pred = pred.astype(dtype)  # 1/0 or "True"/"False"; the missing value stays missing
    pos = pred[0]
    assert demographic_parity(pred=pred, positive_outcome_label=pos) == {"demographic_parity": 0.5}


def test_nullable_texts_with_many_values_give_the_same_figures():
    # Past the few values counted natively, the array library's comparisons decide; a
    # missing value must still pass none of them.
    pred, label, group = rows(400, seed=11)
    group = np.where(np.arange(400) % 5 == 0, 3 + np.arange(400) % 97, group)  # many other groups
    names = np.array(["male", "female", "other"] + [f"g{i}" for i in range(100)], dtype=object)
    prot = pd.Series(names[group], dtype="string")
    prot[[4, 8, 15]] = None
    outcomes = np.array(["no", "yes"] + [f"o{i}" for i in range(80)], dtype=object)
    many = np.where(np.arange(400) % 4 == 0, 2 + np.arange(400) % 80, pred)
    p = pd.Series(outcomes[many], dtype="string")
    p[[1, 2]] = None
    ref_group, ref_pred = group.copy(), many.copy()
    ref_group[[4, 8, 15]] = 999
    ref_pred[[1, 2]] = -1
    expected = all_figures(ref_pred, label, ref_group, 0, 1, 1, 0)
    got = all_figures(p, pd.Series(outcomes[label], dtype="string"), prot, "male", "female", "yes", "no")
    assert all(same(a, b) for a, b in zip(got, expected)), (got, expected)
