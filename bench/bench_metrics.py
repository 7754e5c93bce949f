#!/usr/bin/env python3
"""Group metrics on a large validation part: ravo_core's metric_protected and metric_diff
over the seven rate metrics, against the same figures computed with plain NumPy and, when
it is installed, with fairlearn's MetricFrame; then the same metrics with the protected
column given as NumPy text and as Python objects (as the loader hands it over when no
encoding runs), and with predictions and labels as NumPy text too, against their time on
integers.

    PYTHONPATH=build/<name>/pkg python bench/bench_metrics.py [rows]
"""
import sys
import time

import numpy as np

from ravo_core.metrics import (
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    metric_diff,
    metric_protected,
    true_neg_rate,
    true_pos_rate,
)

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = 5
METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
           equal_opportunity]
POS, NEG, PRIV, UNPRIV = 1, 0, 1, 0


def make_data(rows):
    rng = np.random.default_rng(7)
    label = rng.integers(0, 2, rows)
    protected = rng.integers(0, 2, rows)
    # predictions agree with the label 80% of the time, a little less for the unprivileged group
    flip = rng.random(rows) < np.where(protected == PRIV, 0.15, 0.25)
    pred = np.where(flip, 1 - label, label)
    return pred, label, protected


def with_ravo(pred, label, protected):
    kw = dict(pred=pred, label=label, protected=protected, data=None, privileged=PRIV, unprivileged=UNPRIV,
              positive_outcome_label=POS, negative_outcome_label=NEG)
    out = {}
    for m in METRICS:
        _, p, _, u = metric_protected(metric=m, **kw)[m.__name__]
        out[m.__name__] = (p, u, metric_diff(metric=m, **kw)[m.__name__])
    return out


def numpy_group(pred, label):
    eq = pred == label
    lpos, lneg = label == POS, label == NEG
    npos, nneg = np.count_nonzero(lpos), np.count_nonzero(lneg)
    tpr = np.count_nonzero(eq & lpos) / npos if npos else np.nan
    tnr = np.count_nonzero(eq & lneg) / nneg if nneg else np.nan
    return {"accuracy": float(np.round(np.mean(eq), 2)), "true_pos_rate": tpr, "true_neg_rate": tnr,
            "demographic_parity": np.count_nonzero(pred == POS) / len(pred), "equal_odds_tpr": tpr,
            "equal_odds_tnr": tnr, "equal_opportunity": tpr}


def with_numpy(pred, label, protected):
    # What a caller writes without the library: mask each group, then the rates per group.
    groups = []
    for value in (PRIV, UNPRIV):
        mask = protected == value
        groups.append(numpy_group(pred[mask], label[mask]))
    return {k: (groups[0][k], groups[1][k], groups[0][k] - groups[1][k]) for k in groups[0]}


def fairlearn_frame():
    try:
        from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate
        from sklearn.metrics import accuracy_score
    except ImportError:
        return None

    def accuracy2(y_true, y_pred):
        return float(np.round(accuracy_score(y_true, y_pred), 2))

    functions = {"accuracy": accuracy2, "true_pos_rate": true_positive_rate, "true_neg_rate": true_negative_rate,
                 "demographic_parity": selection_rate, "equal_odds_tpr": true_positive_rate,
                 "equal_odds_tnr": true_negative_rate, "equal_opportunity": true_positive_rate}

    def with_fairlearn(pred, label, protected):
        frame = MetricFrame(metrics=functions, y_true=label, y_pred=pred, sensitive_features=protected)
        by_group = frame.by_group
        return {k: (by_group.loc[PRIV, k], by_group.loc[UNPRIV, k], by_group.loc[PRIV, k] - by_group.loc[UNPRIV, k])
                for k in functions}

    return with_fairlearn


def best_time(fn, *args, repeat=REPEAT):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


GROUP_TEXTS = np.array(["female", "male"])  # index = integer group value


def as_text_groups(data, kind):
    pred, label, protected = data
    texts = GROUP_TEXTS[protected]
    return pred, label, texts if kind == "text" else texts.astype(object)


def with_ravo_text(pred, label, protected, pos=POS, neg=NEG):
    kw = dict(pred=pred, label=label, protected=protected, data=None, privileged=GROUP_TEXTS[PRIV],
              unprivileged=GROUP_TEXTS[UNPRIV], positive_outcome_label=pos, negative_outcome_label=neg)
    out = {}
    for m in METRICS:
        _, p, _, u = metric_protected(metric=m, **kw)[m.__name__]
        out[m.__name__] = (p, u, metric_diff(metric=m, **kw)[m.__name__])
    return out


def with_numpy_text(pred, label, protected):
    groups = []
    for value in (GROUP_TEXTS[PRIV], GROUP_TEXTS[UNPRIV]):
        mask = protected == value
        groups.append(numpy_group(pred[mask], label[mask]))
    return {k: (groups[0][k], groups[1][k], groups[0][k] - groups[1][k]) for k in groups[0]}


LABEL_TEXTS = np.array(["refused", "approved"])  # index = integer label value


def with_ravo_text_labels(pred, label, protected):
    return with_ravo_text(pred, label, protected, LABEL_TEXTS[POS], LABEL_TEXTS[NEG])


def text_labels(data, ours, t_ravo):
    """Predictions, labels and the protected column all as NumPy text."""
    pred, label, protected = data
    cols = LABEL_TEXTS[pred], LABEL_TEXTS[label], GROUP_TEXTS[protected]
    t_text, got = best_time(with_ravo_text_labels, *cols)
    for k, v in got.items():
        assert np.allclose(v, ours[k], rtol=0, atol=1e-12, equal_nan=True), (k, v, ours[k])
    print(f"  ravo_core text labels, predictions and groups {t_text * 1e3:9.2f} ms   "
          f"{t_text / t_ravo:5.2f}x its time on integers")


def text_columns(data, ours, t_ravo):
    print("protected column as text (the integer column's figures above are the reference)")
    for kind in ("text", "object"):
        cols = as_text_groups(data, kind)
        t_text, got = best_time(with_ravo_text, *cols)
        t_np, theirs = best_time(with_numpy_text, *cols)
        for k, v in got.items():
            assert np.allclose(v, ours[k], rtol=0, atol=1e-12), (kind, k, v, ours[k])
            assert np.allclose(v, theirs[k], rtol=0, atol=1e-12), (kind, k, v, theirs[k])
        print(f"  ravo_core {kind:7s}  {t_text * 1e3:9.2f} ms   {t_text / t_ravo:5.2f}x its time on integers;"
              f" numpy {t_np * 1e3:8.2f} ms, ravo_core is {t_np / t_text:5.1f}x faster")


def main():
    data = make_data(ROWS)
    t_ravo, ours = best_time(with_ravo, *data)
    t_numpy, theirs = best_time(with_numpy, *data)
    for k, v in ours.items():
        assert np.allclose(v, theirs[k], rtol=0, atol=1e-12), (k, v, theirs[k])
    print(f"group metrics, {ROWS:,} rows, 7 rate metrics, per group and as differences (best of {REPEAT}; fairlearn: one run)")
    print(f"  ravo_core          {t_ravo * 1e3:9.2f} ms")
    print(f"  numpy              {t_numpy * 1e3:9.2f} ms   ravo_core is {t_numpy / t_ravo:5.1f}x faster")
    text_columns(data, ours, t_ravo)
    text_labels(data, ours, t_ravo)
    fairlearn = fairlearn_frame()
    if fairlearn is None:
        print("  fairlearn          not installed")
        return
    t_fair, frame = best_time(fairlearn, *data, repeat=1)  # seconds per run
    for k, v in ours.items():
        assert np.allclose(v, frame[k], rtol=0, atol=1e-12), (k, v, frame[k])
    print(f"  fairlearn          {t_fair * 1e3:9.2f} ms   ravo_core is {t_fair / t_ravo:5.1f}x faster")


if __name__ == "__main__":
    main()
