import logging
import pickle

import numpy as np
import pytest
from steps_model_fixtures import BIAS, RecordingTree, fitted_model, host, make_dataset, permitted, records, traced  # noqa: F401

from ravo_core.metrics import predictions_changed
from ravo_core.model import Model
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import (
    BinningStep,
    CalculatePipelineChangeStatsStep,
    FitModelStep,
    FitRepairedModelStep,
)

LENGTH_MESSAGE = (
    "The length of the array with model predictions for the baseline pipeline validation dataset is different "
    "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
    "with predictions cannot be compared")




def pair(repaired_model=None, baseline_model=None, repaired=None, baseline_ds=None):
    """A baseline pipeline with its dataset and a running pipeline with repaired datasets."""
    baseline = host(baseline_model if baseline_model is not None else fitted_model(1),
                    dataset=baseline_ds if baseline_ds is not None else make_dataset(seed=5))
    running = host(repaired_model if repaired_model is not None else fitted_model(2), bias_params=BIAS,
                   repaired_datasets=repaired if repaired is not None else [make_dataset(seed=6)])
    return baseline, running


def test_settings():
    a, b = CalculatePipelineChangeStatsStep(), CalculatePipelineChangeStatsStep(metrics=[])
    assert a.metrics == b.metrics == [predictions_changed] and a.metrics is not b.metrics
    mine = [predictions_changed]
    step = CalculatePipelineChangeStatsStep("baseline", mine)
    assert step.metrics is mine and step.baseline_pipeline == "baseline"
    assert CalculatePipelineChangeStatsStep.__doc__.startswith(
        "Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline "
        "with a repaired dataset.")
    with pytest.raises(ValueError):
        CalculatePipelineChangeStatsStep(metrics=np.array([1, 2]))  # no single truth value


def test_both_models_fitted_compare_without_fitting(caplog):
    baseline, running = pair()
    step = CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)
    with caplog.at_level(logging.INFO):
        step.execute(running.log, running, unused=1)
    assert records(caplog, running) == [("INFO", "Compare pipeline predictions")]
    predi = baseline.model.predict(baseline.store.dataset.x_valid)
    predf = running.model.predict(running.store.repaired_datasets[-1].x_valid)
    assert running.store.compared_pred_metrics == predictions_changed(
        predi=predi, predf=predf, positive_outcome_label=1, negative_outcome_label=0)
    assert len(running.model.model_fitted.trained_on) == len(baseline.model.model_fitted.trained_on) == 1
    assert not hasattr(baseline.store, "compared_pred_metrics")


def test_unfitted_models_are_fitted_once_on_their_own_training_parts(caplog):
    older, latest = make_dataset(seed=7), make_dataset(seed=8)
    base_ds = make_dataset(seed=9)
    baseline, running = pair(Model(RecordingTree(random_state=0)), Model(RecordingTree(random_state=0)),
                             [older, latest], base_ds)
    with caplog.at_level(logging.INFO):
        CalculatePipelineChangeStatsStep(baseline).execute(running.log, running)
    assert records(caplog, running) == [("INFO", "Fitting model on the repaired dataset"),
                                        ("INFO", "Fitting model on the baseline pipeline dataset"),
                                        ("INFO", "Compare pipeline predictions")]
    assert running.model.model_architecture.trained_on == [latest.x_train]
    assert baseline.model.model_architecture.trained_on == [base_ds.x_train]


def test_one_model_on_both_sides_is_fitted_once(caplog):
    shared = Model(RecordingTree(random_state=0))
    baseline, running = pair(shared, shared)
    with caplog.at_level(logging.INFO):
        CalculatePipelineChangeStatsStep(baseline).execute(running.log, running)
    assert [m for _, m in records(caplog, running)] == ["Fitting model on the repaired dataset",
                                                       "Compare pipeline predictions"]
    assert len(shared.model_architecture.trained_on) == 1


def test_several_metrics_keep_every_result(caplog):
    calls = []

    def flips(predi, predf, positive_outcome_label, negative_outcome_label):
        calls.append(positive_outcome_label)
        return {"flips": int(np.sum(predi != predf))}

    baseline, running = pair()
    step = CalculatePipelineChangeStatsStep(baseline, [predictions_changed, flips])
    with caplog.at_level(logging.INFO):
        step.execute(running.log, running)
    result = running.store.compared_pred_metrics
    assert list(result) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                            "count_all_pos_changed", "count_all_neg_changed", "flips"]
    assert result["flips"] >= result["all_outcome_changed"]
    assert calls == [1]
    assert records(caplog, running) == [("INFO", "Compare pipeline predictions")] * 2


@pytest.mark.parametrize(
    "case, message",
    [
        ("no repaired dataset", "There are no repaired datasets to compare to the initial dataset"),
        ("model none", "The pipeline does not have an available model"),
        ("no baseline", "There is no dataset available for the baseline pipeline"),
        ("baseline store without dataset", "There is no dataset available for the baseline pipeline"),
        ("baseline without get_model", "There is no model available for the baseline pipeline"),
    ],
)
def test_missing_inputs_are_reported_and_end_the_step(caplog, case, message):
    baseline, running = pair(repaired=[] if case == "no repaired dataset" else None)
    if case == "model none":
        running.model = None
    if case == "baseline store without dataset":
        del baseline.store.dataset
    if case == "baseline without get_model":
        baseline = type("Bare", (), {"store": baseline.store})()
    step = CalculatePipelineChangeStatsStep(None if case == "no baseline" else baseline)
    with caplog.at_level(logging.INFO):
        step.execute(running.log, running)
    assert records(caplog, running)[-1] == ("ERROR", message)
    assert traced(caplog, message) is (IndexError if case == "no repaired dataset" else AttributeError)
    assert not hasattr(running.store, "compared_pred_metrics")


def test_without_baseline_the_running_model_is_still_fitted(caplog):
    model = Model(RecordingTree(random_state=0))
    _, running = pair(repaired_model=model)
    with caplog.at_level(logging.INFO):
        CalculatePipelineChangeStatsStep().execute(running.log, running)
    assert [m for _, m in records(caplog, running)] == ["Fitting model on the repaired dataset",
                                                       "There is no dataset available for the baseline pipeline"]
    assert model.model_fitted is not None


def test_different_validation_lengths_end_the_run_failed(permitted, caplog):
    baseline, running = pair(baseline_ds=make_dataset(n_valid=7))
    running.store.compared_pred_metrics = {"before": 1}
    running.steps = [CalculatePipelineChangeStatsStep(baseline)]
    with caplog.at_level(logging.INFO):
        running.run()
    assert running.state is PipelineState.FAILED
    assert ("ERROR", LENGTH_MESSAGE) in records(caplog, running)
    assert running.store.compared_pred_metrics == {"before": 1}


def test_a_store_without_repaired_datasets_is_an_error():
    baseline, _ = pair()
    running = host(fitted_model(), bias_params=BIAS)
    with pytest.raises(AttributeError):
        CalculatePipelineChangeStatsStep(baseline).execute(running.log, running)


def test_steps_pickle_by_module_and_class_with_their_metric_functions():
    for step in (CalculatePipelineChangeStatsStep(), BinningStep([0, 0.5]), FitModelStep(np.zeros(2), None, False),
                 FitRepairedModelStep(repaired_dataset_index=1)):
        restored = pickle.loads(pickle.dumps(step))
        assert type(restored) is type(step) and type(step).__module__ == "ravo_core.pipelines.steps"
        assert restored.__dict__.keys() == step.__dict__.keys()
    assert pickle.loads(pickle.dumps(CalculatePipelineChangeStatsStep())).metrics[0] is predictions_changed
