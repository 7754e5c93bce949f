import logging

import numpy as np
import pytest

import ravo_core
from ravo_core.biasparams import BiasParams
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import (ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep,
                                      ResampleUnbiasedSegmentsStep, make_repaired_dataset, resample_group)
from ravo_core.store import Store

from segments_fixtures import SegmentPipeline, loans, small_dataset
from steps_fixtures import project, records, run

BIAS = BiasParams("sex", "m", "f", 1, 0)


def cells(up, pp, un, pn, extra=0):
    """Labels and protected values with the given cell counts, interleaved, plus rows of no cell."""
    prot = ["f"] * up + ["m"] * pp + ["f"] * un + ["m"] * pn + ["x"] * extra
    lab = [1] * (up + pp) + [0] * (un + pn) + [1] * extra
    order = np.random.default_rng(0).permutation(len(lab))
    return np.array(lab)[order], np.array(prot)[order]


@pytest.mark.parametrize("ratio, size", [(1, 10), (0, 3), (0.5, 6)])
def test_target_sizes_and_cell_order(ratio, size):
    lab, prot = cells(3, 10, 4, 4, extra=2)
    x = np.arange(len(lab), dtype=float).reshape(-1, 1)
    rows, labels, protected, pos = resample_group(x, lab, prot, 1, 0, "m", "f", ratio, 7)
    assert [len(p) for p in pos] == [size, size, 4, 4]
    assert list(protected) == ["f"] * size + ["m"] * size + ["f"] * 4 + ["m"] * 4
    assert list(labels) == [1] * 2 * size + [0] * 8
    np.testing.assert_array_equal(rows[:, 0], x[np.concatenate(pos), 0])
    assert set(pos[0]) <= set(np.flatnonzero((prot == "f") & (lab == 1)))
    again = resample_group(x, lab, prot, 1, 0, "m", "f", ratio, 7)
    for a, b in zip(pos, again[3]):
        np.testing.assert_array_equal(a, b)


def test_draws_follow_the_numpy_generator():
    lab, prot = cells(0, 5, 3, 6)  # no unprivileged favourable rows: that pair stays
    x = np.zeros((len(lab), 2))
    _, _, _, pos = resample_group(x, lab, prot, 1, 0, "m", "f", 1, 11)
    np.testing.assert_array_equal(pos[1], np.flatnonzero((prot == "m") & (lab == 1)))
    rng = np.random.default_rng(seed=11)
    np.testing.assert_array_equal(pos[2], rng.choice(np.flatnonzero((prot == "f") & (lab == 0)), size=6, replace=True))
    np.testing.assert_array_equal(pos[3], rng.choice(np.flatnonzero((prot == "m") & (lab == 0)), size=6, replace=True))


def test_empty_segment():
    rows, labels, protected, pos = resample_group(np.zeros((0, 3)), np.array([]), np.array([]), 1, 0, "m", "f", 1, 4)
    assert rows.shape == (0, 3) and len(labels) == 0 and len(protected) == 0
    assert [len(p) for p in pos] == [0, 0, 0, 0]


def test_repaired_dataset_history():
    parent = small_dataset([0.0, 1.0, 1.0], [1, 0, 1], ["m", "f", "m"])
    before = list(parent.history)
    d = make_repaired_dataset(parent_dataset=parent, x_train_r=parent.x_train, y_train_r=parent.y_train,
                              protected_train_r=parent.protected_train, x_valid_r=parent.x_valid,
                              y_valid_r=parent.y_valid, protected_valid_r=parent.protected_valid, col=parent.col,
                              name="r")
    assert parent.history == before
    assert d.history[:-1] == before and len(d.history) == len(before) + 1 and d.name == "r"


# ---- steps -------------------------------------------------------------------------------

def ranked_store(loans):
    ds, bp = loans
    region = ds.x_train[:, list(ds.col["features_col"]).index("region")]
    s = Store()
    s.dataset, s.bias_params = ds, bp
    s.segment_labels = {f"{v}__region": region == v for v in range(4)}
    s.all_segment_labels = list(s.segment_labels) + ["0__region"]
    s.biased_segment_labels = ["2__region"]
    return s


def test_biased_and_unbiased_steps_on_loans(loans, project):
    ds, bp = loans
    parent = ranked_store(loans)
    biased, unbiased = ResampleBiasedSegmentsStep(), ResampleUnbiasedSegmentsStep(ratio_resample=0)
    p = SegmentPipeline(None, None, [biased, unbiased], project, store=Store(parent_store=parent))
    assert run(p) is PipelineState.COMPLETE
    s = p.store
    assert [d.name for d in s.repaired_datasets] == ["ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep"]
    assert list(s.resampling_indx) == ["0__region", "1__region", "3__region"]
    assert unbiased.feature_list is None and biased.feature_list is None  # read afresh on every run
    assert s.tags == ["Repair - Resample biased groups", "Repair - Resample unbiased groups"]
    assert s.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1),
                            ("ResampleUnbiasedSegmentsStep", "ratio_resample", 0)]
    south = s.repaired_datasets[0]
    mask = parent.segment_labels["2__region"]
    want = resample_group(ds.x_train[mask], ds.y_train[mask], ds.protected_train[mask], bp.positive_outcome_label,
                          bp.negative_outcome_label, bp.privileged, bp.unprivileged, 1, 4)
    np.testing.assert_array_equal(south.x_train, want[0])
    np.testing.assert_array_equal(south.y_train, want[1])
    np.testing.assert_array_equal(south.x_valid, ds.x_valid)
    # groups balanced per outcome in the repaired south
    for outcome in (bp.positive_outcome_label, bp.negative_outcome_label):
        sel = south.y_train == outcome
        assert (south.protected_train[sel] == bp.privileged).sum() == (south.protected_train[sel] == bp.unprivileged).sum()


def test_each_run_takes_the_current_segments(loans, project):
    # After the identify results change, the same step objects resample the current segments,
    # in the order of all_segment_labels; a caller-given list is kept.
    parent = ranked_store(loans)
    parent.all_segment_labels = ["3__region", "1__region", "0__region", "2__region", "1__region"]
    unbiased, biased = ResampleUnbiasedSegmentsStep(), ResampleBiasedSegmentsStep()
    named = ResampleBiasedSegmentsStep(feature_list=["1__region"])
    seen = []
    for flagged in (["2__region"], ["3__region", "0__region", "1__region"]):
        parent.biased_segment_labels = flagged
        for step in (unbiased, biased, named):
            p = SegmentPipeline(None, None, [step], project, store=Store(parent_store=parent))
            assert run(p) is PipelineState.COMPLETE
            seen.append(list(p.store.resampling_indx))
    assert seen == [["3__region", "1__region", "0__region"], ["2__region"], ["1__region"],
                    ["2__region"], ["3__region", "0__region", "1__region"], ["1__region"]]


def test_missing_inputs_are_logged(loans, project, caplog):
    parent = ranked_store(loans)
    del parent.biased_segment_labels
    step = ResampleUnbiasedSegmentsStep()
    named = ResampleBiasedSegmentsStep(feature_list=["nowhere", "1__region"])
    p = SegmentPipeline(None, None, [step, named], project, store=Store(parent_store=parent))
    assert run(p, caplog) is PipelineState.COMPLETE
    assert step.feature_list is None
    errors = [m for _, m in records(caplog, p, logging.ERROR)]
    assert errors == [
        "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
        "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep",
        "Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because there is no mask"
        + " " * 20 + "to define it in pipeline.store.segment_labels[seg]"]
    assert list(p.store.resampling_indx) == ["1__region"]
    assert len(p.store.repaired_datasets) == 1  # made in the own store: none in the chain


def test_nothing_to_resample_writes_no_dataset(loans, project):
    parent = ranked_store(loans)
    parent.repaired_datasets = []
    p = SegmentPipeline(None, None, [ResampleBiasedSegmentsStep(feature_list=[])], project,
                        store=Store(parent_store=parent))
    assert run(p) is PipelineState.COMPLETE
    assert parent.repaired_datasets == [] and p.store.get("resampling_indx", None) is None
    assert p.store.tags == ["Repair - Resample biased groups"]


def test_custom_segments(loans, project, caplog):
    ds, bp = loans
    n = len(ds.y_train)
    one = np.arange(n) % 3 == 0
    masks = {"thirds": one, "long": np.ones(n + 1, bool), "none": np.zeros(n, bool)}
    p = SegmentPipeline(ds, bp, [ResampleCustomSegmentsStep(segment_masks=masks)], project)
    assert run(p, caplog) is PipelineState.COMPLETE
    assert records(caplog, p, logging.WARNING) == [
        ("WARNING", "Length of mask for segment is shorter than the length of the training dataset")]
    s = p.store
    assert list(s.resampling_indx) == ["thirds", "none"]
    assert [len(a) for a in s.resampling_indx["none"]] == [0, 0, 0, 0]
    want = resample_group(ds.x_train[one], ds.y_train[one], ds.protected_train[one], bp.positive_outcome_label,
                          bp.negative_outcome_label, bp.privileged, bp.unprivileged, 1, 4)
    np.testing.assert_array_equal(s.repaired_datasets[0].x_train, want[0])
    assert s.repaired_datasets[0].name == "ResampleCustomSegmentsStep"


def test_custom_without_masks_fails_after_tag(loans, project):
    ds, bp = loans
    p = SegmentPipeline(ds, bp, [ResampleCustomSegmentsStep()], project)
    assert run(p) is PipelineState.FAILED
    assert p.store.tags == ["Repair - Resample user-defined groups"]
    assert p.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]


def test_package_exports():
    assert ravo_core.resample_group is resample_group
    assert ravo_core.make_repaired_dataset is make_repaired_dataset
