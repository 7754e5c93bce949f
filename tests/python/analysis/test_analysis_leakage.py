import math

import numpy as np
import pytest

from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

from analysis_fixtures import loans, make_dataset, run  # noqa: F401


def fixed(value):
    # A metric whose association is the given value whatever the arrays.
    return lambda a, b: np.array([[1.0, value], [value, 1.0]])


@pytest.mark.parametrize("value, issue", [(0.9, "no_issue"), (-0.9, "no_issue"), (-0.95, "target_leakage_issue"),
                                          (0.91, "target_leakage_issue"), (float("nan"), "no_issue")])
def test_threshold_is_strict_and_signed(value, issue):
    ds = make_dataset([[1.0], [2.0]], y=[0, 1])
    p = run([TargetLeakageStep(issue_metric=fixed(value), group_threshold=1)], dataset=ds,
            segment_labels={"s": [True, True]})
    (rec,) = p.store.target_leakage_data
    assert rec[:2] == ("s", "f0") and rec[3:] == (issue, 2, "no_issue")
    assert rec[2] == value or (math.isnan(value) and math.isnan(rec[2]))


def test_records_volume_flags_and_summary():
    x = np.column_stack([np.arange(6.0), np.full(6, 2.0), [0, 0, 0, 1, 1, 1]])
    y = np.array([0, 1, 2, 3, 4, 5])
    prot = np.array([0, 0, 0, 1, 1, 1])
    labels = {"three": np.arange(6) < 3, "four": np.arange(6) < 4}
    p = run([TargetLeakageStep(group_threshold=3), DemographicLeakageStep(group_threshold=3)],
            dataset=make_dataset(x, y, prot), segment_labels=labels)
    assert p.state is PipelineState.COMPLETE
    st = p.store
    target = st.target_leakage_data
    assert [(r[0], r[1], r[3], r[4], r[5]) for r in target] == [
        ("three", "f0", "target_leakage_issue", 3, "low_volume_group"), ("three", "f1", "no_issue", 3, "low_volume_group"),
        ("three", "f2", "no_issue", 3, "low_volume_group"),
        ("four", "f0", "target_leakage_issue", 4, "no_issue"), ("four", "f1", "no_issue", 4, "no_issue"),
        ("four", "f2", "no_issue", 4, "no_issue")]
    assert math.isnan(target[1][2]) and math.isnan(target[2][2])  # constant within the segment
    assert target[3][2] == pytest.approx(1.0) and target[5][2] == pytest.approx(np.corrcoef(x[:4, 2], y[:4])[0, 1])
    assert st.target_leakage_issues == [target[0], target[3]]
    demo = st.demographic_leakage_data
    assert [r[3] for r in demo] == ["no_issue", "no_issue", "no_issue",
                                    "no_issue", "no_issue", "demograhic_leakage_issue"]
    assert st.demographic_leakage_issues == [demo[5]]
    assert st.issues_summary == [target[0], target[3], demo[5]]
    assert st.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    assert st.thresholds[3:] == [("DemographicLeakageStep", "group_threshold", 3),
                                 ("DemographicLeakageStep", "issue_threshold", 0.9),
                                 ("DemographicLeakageStep", "issue_metric", np.corrcoef)]


def test_custom_metric_sees_the_segment_rows():
    seen = []

    def metric(a, b):
        seen.append((a.tolist(), b.tolist()))
        return np.corrcoef(a, b)

    ds = make_dataset([[1.0], [5.0], [2.0]], y=[0, 1, 1])
    run([TargetLeakageStep(issue_metric=metric)], dataset=ds, segment_labels={"s": [True, False, True]})
    assert seen == [([1.0, 2.0], [0, 1])]


def test_repeated_runs_and_failures(caplog):
    ds = make_dataset([[1.0], [2.0]], y=[0, 1])
    p = run([TargetLeakageStep(), TargetLeakageStep()], dataset=ds, segment_labels={"s": [True, True]})
    assert len(p.store.thresholds) == 6 and len(p.store.tags) == 2 and len(p.store.target_leakage_data) == 1
    # Without a target step first, the target list counts as empty.
    p = run([DemographicLeakageStep(issue_threshold=0.5)], dataset=make_dataset([[1.0], [2.0]], prot=[0, 1]),
            segment_labels={"s": [True, True]})
    assert p.state is PipelineState.COMPLETE
    assert p.store.issues_summary == p.store.demographic_leakage_issues and len(p.store.issues_summary) == 1
    p = run([TargetLeakageStep(issue_metric=lambda a, b: 0.5)], dataset=ds, segment_labels={"s": [True, True]})
    assert p.state is PipelineState.FAILED and p.store.get("target_leakage_data", None) is None


def test_loans_native_correlation_matches_numpy(loans):
    ds, bp, labels = loans
    p = run([TargetLeakageStep(), DemographicLeakageStep()], dataset=ds, segment_labels=labels)
    names = list(ds.col["features_col"])
    for seg, feature, value, issue, volume, flag in p.store.demographic_leakage_data:
        m = np.asarray(labels[seg], dtype=bool)
        col = ds.x_train[m, names.index(feature)]
        expected = np.corrcoef(col, ds.protected_train[m])[0, 1] if np.ptp(col) > 0 else float("nan")
        assert value == pytest.approx(expected, abs=1e-12, nan_ok=True)
        assert volume == m.sum() and flag == ("no_issue" if volume > 1000 else "low_volume_group")
