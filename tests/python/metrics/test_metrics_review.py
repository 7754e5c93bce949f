"""Metric inputs whose comparisons must follow NumPy's own rules."""
import numpy as np
import pytest

from ravo_core.metrics import (
    demographic_parity,
    individual_fairness_cf,
    metric_protected,
    predictions_changed,
    true_neg_rate,
    true_pos_rate,
)

POS, NEG = 0.1, 0.2  # outcome codes that a float32 column cannot hold exactly


def f32(values):
    return np.asarray(values, dtype=np.float32)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_narrow_float_labels_meet_python_float_outcomes_as_numpy_compares_them(dtype):
    # NumPy compares a narrow float column with a Python float in the column's precision.
    pred = np.asarray([POS, NEG, POS, POS], dtype=dtype)
    label = np.asarray([POS, POS, NEG, POS], dtype=dtype)
    assert np.count_nonzero(label == POS) == 3  # the premise: the codes do match
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=POS) == {"true_pos_rate": 2 / 3}
    assert true_neg_rate(pred=pred, label=label, negative_outcome_label=NEG) == {"true_neg_rate": 0.0}
    assert demographic_parity(pred=pred, positive_outcome_label=POS) == {"demographic_parity": 0.75}


def test_narrow_float_groups_and_prediction_changes():
    pred, label, prot = f32([POS, NEG, POS, NEG]), f32([POS, POS, POS, NEG]), f32([POS, POS, NEG, NEG])
    assert metric_protected(metric=true_pos_rate, pred=pred, label=label, protected=prot, privileged=POS,
                            unprivileged=NEG, positive_outcome_label=POS, negative_outcome_label=NEG) == {
        "true_pos_rate": ("privileged", 0.5, "unprivileged", 1.0)}

    changed = predictions_changed(predi=f32([POS, NEG, POS]), predf=f32([NEG, POS, POS]),
                                  positive_outcome_label=POS, negative_outcome_label=NEG)
    assert changed == {"pos_outcome_changed": 1, "neg_outcome_changed": 1, "all_outcome_changed": 2,
                       "count_all_pos_changed": 0, "count_all_neg_changed": 0}


def test_narrow_float_counterfactual_rows_are_found():
    # Ten rows on a line: unprivileged rows predicted unfavourably all see a privileged
    # favourable row among their ten nearest (every row).
    pred = f32([NEG] * 5 + [POS] * 5)
    prot = f32([NEG] * 5 + [POS] * 5)
    data = np.arange(10.0).reshape(-1, 1)
    got = individual_fairness_cf(pred=pred, data=data, protected=prot, privileged=POS, unprivileged=NEG,
                                 positive_outcome_label=POS, negative_outcome_label=NEG)
    assert got == {"individual_fairness_cf": 1.0}
