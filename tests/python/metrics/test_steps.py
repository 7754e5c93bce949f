import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import ravo_core
from ravo_core import metrics as M
from ravo_core.pipeline import PipelineState, Step
from ravo_core.pipelines import steps as S

from steps_fixtures import (BIAS, BaselinePipeline, CountingTree, RepairPipeline, fitted_model, make_dataset,
                            records, run, training_rows)

# Validation cells (protected, label, prediction, count):
# privileged "m": 6 true positives, 2 false negatives, 4 true negatives -> TPR 0.75
# unprivileged "f": 3 true positives, 3 false negatives, 2 false positives -> TPR 0.5
CELLS = [("m", 1, 1, 6), ("m", 1, 0, 2), ("m", 0, 0, 4), ("f", 1, 1, 3), ("f", 1, 0, 3), ("f", 0, 1, 2)]


@pytest.fixture
def project():
    # The current project: its owner passes the run-permission check.
    return ravo_core.get_current_project()


def metrics_step(dataset, **kwargs):
    return S.CalculateMetricsStep(x=dataset.x_valid, label=dataset.y_valid, protected=dataset.protected_valid,
                                  bias_params=BIAS, **kwargs)


def stored(pipeline):
    s = pipeline.store
    return s.computed_metrics[pipeline.name], s.protected_metrics[pipeline.name], s.diff_metrics[pipeline.name]


def names(results):
    return [next(iter(r)) for r in results]


# --- declarations ---------------------------------------------------------------------

DEFAULTS = [
    (S.GetGroupLabelStep, {"nr_groups": None, "cluster_labels": None, "group_def": None}),
    (S.RankBiasedSegmentsStep, {"cutoff": 0.4}),
    (S.ResampleBiasedSegmentsStep, {"ratio_resample": 1, "feature_list": None}),
    (S.ResampleUnbiasedSegmentsStep, {"ratio_resample": 1, "feature_list": None}),
    (S.ResampleCustomSegmentsStep, {"ratio_resample": 1, "segment_masks": None}),
    (S.CalculateRepairedMetricsStep, {"step_metrics": None, "pred": None, "repaired_dataset_index": None,
                                      "repaired_dataset_id": None}),
    (S.NearestNeighborsStep, {"nr_neighbors": 10, "scale_data": True}),
    (S.ProfilerStep, {"descriptive_metric": np.mean, "index_threshold": 20, "limited_features_threshold": 0.2,
                      "group_threshold": 1000}),
    (S.ProtectedStatsStep, {"sampling_threshold": 80, "skew_threshold": 0.2, "limited_features_threshold": 0.2,
                            "correlation_threshold": 0.2, "proxy_threshold": 0.5, "group_threshold": 1000}),
    (S.DataPipelineKPIsStep, {"type": "data pipeline"}),
    (S.DebiasPipelineKPIsStep, {"type": "debias pipeline"}),
    (S.TargetLeakageStep, {"issue_metric": np.corrcoef, "issue_threshold": 0.9, "group_threshold": 1000}),
    (S.DemographicLeakageStep, {"issue_metric": np.corrcoef, "issue_threshold": 0.9, "group_threshold": 1000}),
    (S.GetTreeSegmentLabelStep, {"proxy_threshold": 0.5, "skew_threshold": 0.2, "correlation_threshold": 0.2,
                                 "group_threshold": 1000, "max_tree_depth": 5}),
]


@pytest.mark.parametrize("cls,expected", DEFAULTS, ids=[c.__name__ for c, _ in DEFAULTS])
def test_defaults_are_kept_as_attributes_with_their_kinds(cls, expected):
    step = cls()
    assert vars(step) == expected
    assert list(vars(step)) == list(expected)  # constructor order
    for key, value in expected.items():
        assert type(getattr(step, key)) is type(value)
        if callable(value):
            assert getattr(step, key) is value
    assert type(step).__bases__ == (Step,)
    assert type(step).__module__ == "ravo_core.pipelines.steps"
    assert repr(step) == f"<Step: {cls.__name__}>"


def test_settings_are_stored_unchanged_by_position_and_by_name():
    masks = {"a": np.array([True, False])}
    assert vars(S.ResampleCustomSegmentsStep(3, masks)) == {"ratio_resample": 3, "segment_masks": masks}
    assert S.ResampleCustomSegmentsStep(segment_masks=masks).segment_masks is masks
    step = S.NearestNeighborsStep(5)
    assert (step.nr_neighbors, step.scale_data, hasattr(step, "n_neighbors")) == (5, True, False)
    assert S.NearestNeighborsStep(n_neighbors="many").nr_neighbors == "many"  # checked by nobody
    assert S.RankBiasedSegmentsStep(7.5).cutoff == 7.5
    own = []
    step = S.CalculateMetricsStep(1, 2, 3, 4, BIAS, own)
    assert list(vars(step)) == ["metrics", "x", "pred", "label", "protected", "bias_params"]
    assert (step.x, step.pred, step.label, step.protected, step.bias_params) == (1, 2, 3, 4, BIAS)
    assert step.metrics is own
    assert S.CalculateMetricsStep(metrics=None).metrics is None


def test_default_metric_list_is_one_shared_list():
    first, second = S.CalculateMetricsStep(), S.CalculateMetricsStep()
    assert first.metrics is second.metrics
    assert first.metrics == [M.true_pos_rate] and first.metrics[0] is M.true_pos_rate
    first.metrics.append(M.accuracy)
    try:
        assert second.metrics[-1] is M.accuracy
        assert S.CalculateMetricsStep().metrics[-1] is M.accuracy
    finally:
        first.metrics.remove(M.accuracy)


def test_fit_segment_step_replaces_a_false_metric_list_with_a_fresh_one():
    model = object()
    a, b = S.FitSegmentStep(model), S.FitSegmentStep(model, [])
    assert a.fit_metrics == [M.accuracy] and b.fit_metrics == [M.accuracy]
    assert a.fit_metrics is not b.fit_metrics
    assert (a.model, a.bias_metric, a.train_model_segment) == (model, M.true_pos_rate, False)
    mine = [M.true_neg_rate]
    assert S.FitSegmentStep(model, mine).fit_metrics is mine
    with pytest.raises(ValueError, match="truth value"):
        S.FitSegmentStep(model, np.array([1, 2]))


@pytest.mark.parametrize("build", [
    lambda: S.FitSegmentStep(),
    lambda: S.DataPipelineKPIsStep(1),
    lambda: S.DebiasPipelineKPIsStep(type="x"),
    lambda: S.RankBiasedSegmentsStep(0.1, 0.2),
    lambda: S.ProfilerStep(threshold=1),
])
def test_wrong_arguments_are_refused(build):
    with pytest.raises(TypeError):
        build()


def test_documentation_texts():
    assert S.GetGroupLabelStep.__doc__ == "Step for generating cluster labels"
    assert S.GetTreeSegmentLabelStep.__doc__ == S.GetGroupLabelStep.__doc__
    for cls in (S.CalculateMetricsStep, S.RankBiasedSegmentsStep, S.CalculateRepairedMetricsStep,
                S.DataPipelineKPIsStep, S.DebiasPipelineKPIsStep):
        assert cls.__doc__ is None
    for cls in (S.FitSegmentStep, S.ResampleBiasedSegmentsStep, S.ProfilerStep, S.TargetLeakageStep):
        assert cls.__doc__ and "\n" in cls.__doc__


def test_execute_keyword_arguments(project):
    p = BaselinePipeline(make_dataset(CELLS), fitted_model(), [], project)
    S.RankBiasedSegmentsStep().execute(p.log, p, extra=1)  # accepted and ignored
    for step in (S.ProfilerStep(), S.DataPipelineKPIsStep(), S.GetTreeSegmentLabelStep()):
        with pytest.raises(TypeError):
            step.execute(p.log, p, extra=1)


def test_a_failing_step_ends_the_run_failed(project, caplog):
    # No segment labels in the store: the profiling step's read fails and ends the run.
    p = BaselinePipeline(make_dataset(CELLS), fitted_model(), [S.ProfilerStep()], project)
    assert run(p, caplog) is PipelineState.FAILED
    assert ("ERROR", "Execution failed.") in records(caplog, p)


def test_pickled_steps_restore_with_their_settings():
    metrics = [M.accuracy, M.true_pos_rate]
    for step in (S.CalculateMetricsStep(pred=np.array([1, 0]), bias_params=BIAS, metrics=metrics),
                 S.ProfilerStep(index_threshold=7), S.NearestNeighborsStep(3, False), S.DebiasPipelineKPIsStep()):
        back = pickle.loads(pickle.dumps(step))
        assert type(back) is type(step)
        assert list(vars(back)) == list(vars(step))
        for key, value in vars(step).items():
            if isinstance(value, np.ndarray):
                assert np.array_equal(getattr(back, key), value)
            else:
                assert getattr(back, key) == value
    back = pickle.loads(pickle.dumps(S.CalculateMetricsStep(metrics=metrics)))
    assert back.metrics[0] is M.accuracy and back.metrics[1] is M.true_pos_rate
    assert pickle.loads(pickle.dumps(S.ProfilerStep())).descriptive_metric is np.mean


def test_module_exports():
    assert not hasattr(S, "__all__")  # no export list: a star import takes every public name
    star = {}
    exec("from ravo_core.pipelines.steps import *", star)
    for name in ("CalculateMetricsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "np", "pd", "Step"):
        assert star[name] is getattr(S, name)
    assert ravo_core.pipelines.CalculateMetricsStep is S.CalculateMetricsStep
    assert ravo_core.DebiasPipelineKPIsStep is S.DebiasPipelineKPIsStep


# --- metrics step ---------------------------------------------------------------------

def loaded_table(n=600, seed=3):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], n)
    score = rng.normal(size=n) + (group == "a") * 0.8
    years = rng.integers(0, 30, n)
    outcome = np.where(score + rng.normal(scale=0.7, size=n) > 0.3, "yes", "no")
    frame = pd.DataFrame({"score": score, "years": years, "group": group, "outcome": outcome})
    bias = ravo_core.BiasParams("group", "a", "b", "yes", "no")
    return ravo_core.dataset_loader_from_pandas(data=frame, label="outcome", bias_params=bias), bias


def test_metrics_of_a_fitted_model_on_a_loaded_table(project, caplog):
    loader, bias = loaded_table()
    ds = loader.get_initial_dataset()
    model = ravo_core.DefaultLogisticRegression()
    chosen = [M.accuracy, M.true_pos_rate, M.demographic_parity, M.equal_opportunity]
    steps = [S.FitModelStep(ds.x_train, ds.y_train),
             S.CalculateMetricsStep(x=ds.x_valid, label=ds.y_valid, protected=ds.protected_valid,
                                    bias_params=bias, metrics=chosen)]
    p = BaselinePipeline(ds, model, steps, project, metrics=chosen, name="loans", bias_params=bias)
    assert run(p, caplog) is PipelineState.COMPLETE
    assert ("INFO", "Computed metrics for the initial dataset") in records(caplog, p)
    computed, protected, diff = stored(p)
    assert names(computed) == ["accuracy", "true_pos_rate", "demographic_parity"]
    assert names(protected) == ["accuracy", "true_pos_rate", "demographic_parity", "equal_opportunity"]
    assert names(diff) == ["demographic_parity", "equal_opportunity"]

    # Independent figures from the model's own predictions.
    pred = model.predict(ds.x_valid)
    assert np.array_equal(steps[1].pred, pred)
    y, g = ds.y_valid, ds.protected_valid
    pos = y == "yes"
    assert computed[1]["true_pos_rate"] == pytest.approx(np.mean(pred[pos] == "yes"))
    assert computed[0]["accuracy"] == pytest.approx(round(np.mean(pred == y), 2))
    tpr = {k: np.mean(pred[pos & (g == k)] == "yes") for k in ("a", "b")}
    assert protected[1]["true_pos_rate"] == pytest.approx(("privileged", tpr["a"], "unprivileged", tpr["b"]))
    assert diff[1]["equal_opportunity"] == pytest.approx(tpr["a"] - tpr["b"])
    # Entries are the group wrappers' own results.
    kw = dict(pred=pred, label=y, protected=g, data=ds.x_valid, positive_outcome_label="yes",
              negative_outcome_label="no", privileged="a", unprivileged="b")
    assert diff[0] == M.metric_diff(metric=M.demographic_parity, **kw)
    assert protected[2] == M.metric_protected(metric=M.demographic_parity, **kw)


ROUTES = [
    # metrics, computed, protected, diff
    (None, ["true_pos_rate"], ["true_pos_rate"], []),
    ([], [], [], []),
    (["individual_fairness_cf"], ["individual_fairness_cf"], [], []),
    (["equal_opportunity"], [], ["equal_opportunity"], ["equal_opportunity"]),
    (["equal_odds_tpr", "equal_odds_tnr"], [], ["equal_odds_tpr", "equal_odds_tnr"],
     ["equal_odds_tpr", "equal_odds_tnr"]),
    (["accuracy", "true_neg_rate", "demographic_parity"], ["accuracy", "true_neg_rate", "demographic_parity"],
     ["accuracy", "true_neg_rate", "demographic_parity"], ["demographic_parity"]),
    (["accuracy", "accuracy"], ["accuracy", "accuracy"], ["accuracy", "accuracy"], []),
]


@pytest.mark.parametrize("chosen,computed,protected,diff", ROUTES)
def test_which_lists_a_metric_enters(project, caplog, chosen, computed, protected, diff):
    ds = make_dataset(CELLS)
    kwargs = {} if chosen is None else {"metrics": [getattr(M, n) for n in chosen]}
    step = metrics_step(ds, **kwargs)
    p = BaselinePipeline(ds, fitted_model(), [step], project)
    assert run(p, caplog) is PipelineState.COMPLETE
    got = stored(p)
    assert [names(r) for r in got] == [computed, protected, diff]
    assert ("INFO", "Computed metrics for the initial dataset") in records(caplog, p)
    assert step.pred is not None  # predicted even with nothing to measure
    if len(chosen or ()) == 2 and chosen[0] == chosen[1]:
        assert got[0][0] == got[0][1] and got[1][0] == got[1][1]


def test_default_metric_values_follow_the_rows(project):
    ds = make_dataset(CELLS)
    p = BaselinePipeline(ds, fitted_model(), [metrics_step(ds)], project)
    run(p)
    computed, protected, diff = stored(p)
    assert computed == [{"true_pos_rate": pytest.approx(9 / 14)}]
    assert protected == [{"true_pos_rate": ("privileged", 0.75, "unprivileged", 0.5)}]
    assert diff == []


def test_given_predictions_need_no_model(project):
    ds = make_dataset(CELLS)
    hint = ds.x_valid[:, 0].astype(int)
    p = BaselinePipeline(ds, None, [metrics_step(ds, pred=hint)], project)
    assert run(p) is PipelineState.COMPLETE
    assert stored(p)[0] == [{"true_pos_rate": pytest.approx(9 / 14)}]


def test_missing_model_ends_the_run_failed(project):
    ds = make_dataset(CELLS)
    p = BaselinePipeline(ds, None, [metrics_step(ds)], project)
    assert run(p) is PipelineState.FAILED
    assert p.store.computed_metrics == {}


def test_predictions_are_reused_until_the_model_is_refitted(project):
    ds = make_dataset(CELLS)
    model = fitted_model()
    xt, yt, _ = training_rows()
    fit = S.FitModelStep(xt, yt, refit=False)
    step = metrics_step(ds)
    p = BaselinePipeline(ds, model, [fit, step], project)
    CountingTree.calls.clear()
    run(p)
    first = step.pred
    run(p)  # no refit: the cached predictions are measured again
    assert CountingTree.calls == [len(ds.x_valid)]
    assert step.pred is first

    # A refit on the opposite labels changes every prediction: they are made again.
    fit.refit = True
    fit.x, fit.y = training_rows(values=(0, 1), flip=True)[:2]
    run(p)
    assert len(CountingTree.calls) == 2
    assert np.array_equal(step.pred, 1 - first)
    computed, protected, _ = stored(p)
    assert computed == [{"true_pos_rate": pytest.approx(5 / 14)}]
    assert protected == [{"true_pos_rate": ("privileged", 0.25, "unprivileged", 0.5)}]


@pytest.mark.parametrize("cls", [ravo_core.DefaultRandomForestClassifier, ravo_core.DefaultXGBoostClassifier,
                                 ravo_core.DefaultLogisticRegression])
def test_a_default_model_refitted_in_place_is_predicted_afresh(project, cls):
    ds = make_dataset(CELLS)
    x, y, _ = training_rows(values=(0, 1))
    fit = S.FitModelStep(x, y)
    step = metrics_step(ds)
    p = BaselinePipeline(ds, cls(), [fit, step], project)
    run(p)
    first = step.pred.copy()
    assert np.array_equal(first, ds.x_valid[:, 0])
    fit.y = 1 - y
    assert run(p) is PipelineState.COMPLETE
    assert p.model.model_fitted is p.model.model_architecture  # the same estimator, retrained
    assert np.array_equal(step.pred, 1 - first)


def test_another_model_or_other_rows_are_predicted_afresh(project):
    ds = make_dataset(CELLS)
    step = metrics_step(ds)
    p = BaselinePipeline(ds, fitted_model(), [step], project)
    run(p)
    p.model = fitted_model(flip=True)
    run(p)
    assert stored(p)[0] == [{"true_pos_rate": pytest.approx(5 / 14)}]
    # Predictions set by the caller after a run are theirs: the model is not consulted.
    step.pred = np.ones(len(ds.y_valid), dtype=int)
    p.model = None
    assert run(p) is PipelineState.COMPLETE
    assert stored(p)[0] == [{"true_pos_rate": 1.0}]


def test_a_restored_step_predicts_again(project):
    ds = make_dataset(CELLS)
    step = metrics_step(ds)
    p = BaselinePipeline(ds, fitted_model(), [step], project)
    run(p)
    back = pickle.loads(pickle.dumps(step))
    assert np.array_equal(back.pred, step.pred)
    p.steps = [back]
    p.model = fitted_model(flip=True)
    run(p)
    assert stored(p)[0] == [{"true_pos_rate": pytest.approx(5 / 14)}]


def test_second_execution_replaces_only_its_own_entry(project):
    ds = make_dataset(CELLS)
    p = BaselinePipeline(ds, fitted_model(), [metrics_step(ds)], project)
    p.store.computed_metrics["other"] = ["kept"]
    run(p)
    run(p)
    assert p.store.computed_metrics["other"] == ["kept"]
    assert len(p.store.computed_metrics[p.name]) == 1
    assert len(p.store.protected_metrics[p.name]) == 1


def test_entries_land_in_the_dictionaries_of_the_store_chain(project):
    base = BaselinePipeline(make_dataset(CELLS), fitted_model(), [], project)
    ds = base.store.dataset
    child = RepairPipeline(base, [metrics_step(ds)], name="child")
    assert run(child) is PipelineState.COMPLETE
    assert set(base.store.computed_metrics) == {"child"}
    assert set(base.store.diff_metrics) == {"child"}


def failing_metric(pred, label):  # lacks the other keywords
    return {"failing_metric": 0}


def test_a_failing_metric_stores_nothing_and_keeps_the_predictions(project, caplog):
    ds = make_dataset(CELLS)
    step = metrics_step(ds, metrics=[M.accuracy, failing_metric])
    p = BaselinePipeline(ds, fitted_model(), [step], project)
    assert run(p, caplog) is PipelineState.FAILED
    assert p.store.computed_metrics == {}
    assert step.pred is not None
    assert ("INFO", "Computed metrics for the initial dataset") not in records(caplog, p)


def test_a_missing_result_dictionary_fails_after_the_earlier_ones_are_written(project):
    ds = make_dataset(CELLS)
    p = BaselinePipeline(ds, fitted_model(), [metrics_step(ds)], project)
    del p.store.diff_metrics
    assert run(p) is PipelineState.FAILED
    assert p.name in p.store.computed_metrics and p.name in p.store.protected_metrics


# --- repaired-metrics step ------------------------------------------------------------

# The repaired dataset's labels differ from the initial ones, so the label source shows:
# every "f" row becomes a positive -> unprivileged TPR 5/8.
REPAIRED_CELLS = [("m", 1, 1, 6), ("m", 1, 0, 2), ("m", 0, 0, 4), ("f", 1, 1, 3), ("f", 1, 0, 3), ("f", 1, 1, 2)]


def repaired_setup(project, step, repaired=None, metrics=None):
    base = BaselinePipeline(make_dataset(CELLS), fitted_model(), [], project, metrics=metrics)
    if repaired is None:
        repaired = [make_dataset(CELLS, name="first"), make_dataset(REPAIRED_CELLS, name="second")]
    return RepairPipeline(base, [step], repaired=repaired)


def test_repaired_metrics_measure_the_latest_repaired_dataset(project, caplog):
    p = repaired_setup(project, S.CalculateRepairedMetricsStep())
    assert run(p, caplog) is PipelineState.COMPLETE
    computed, protected, diff = stored(p)
    assert computed == [{"true_pos_rate": pytest.approx(11 / 16)}]
    assert protected == [{"true_pos_rate": ("privileged", 0.75, "unprivileged", 0.625)}]
    assert diff == []
    assert ("INFO", "Computed metrics for the repaired dataset") in records(caplog, p)
    # Filed in the data pipeline's dictionaries, beside its own entries.
    assert p.data_pipeline.store.computed_metrics is p.store.computed_metrics


@pytest.mark.parametrize("repaired,error", [(None, AttributeError), ([], IndexError)])
def test_without_a_repaired_dataset_the_run_goes_on(project, caplog, repaired, error):
    p = repaired_setup(project, S.CalculateRepairedMetricsStep(), repaired=[])
    if repaired is None:
        del p.store.repaired_datasets
        del p.data_pipeline.store.repaired_datasets
    assert run(p, caplog) is PipelineState.COMPLETE
    rec = [r for r in caplog.records if r.name == p.log.name and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in rec] == [" There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert rec[0].exc_info[0] is error
    assert p.store.computed_metrics == {}


@pytest.mark.parametrize("kwargs,expected_tpr_f", [
    ({"repaired_dataset_index": 0}, 0.625),   # 0 counts as unset: the latest
    ({"repaired_dataset_index": -2}, 0.5),    # by position in the list
    ({"repaired_dataset_index": 1}, 0.625),
])
def test_selection_by_index(project, kwargs, expected_tpr_f):
    p = repaired_setup(project, S.CalculateRepairedMetricsStep(**kwargs))
    run(p)
    assert stored(p)[1][0]["true_pos_rate"][3] == pytest.approx(expected_tpr_f)


def test_selection_by_id_and_unmatched_selections(project, caplog):
    first, second = make_dataset(CELLS, name="first"), make_dataset(REPAIRED_CELLS, name="second")
    p = repaired_setup(project, S.CalculateRepairedMetricsStep(repaired_dataset_id=first.id), [first, second])
    run(p)
    assert stored(p)[1][0]["true_pos_rate"][3] == pytest.approx(0.5)
    for kwargs in ({"repaired_dataset_id": "no such id"}, {"repaired_dataset_index": 5}):
        p = repaired_setup(project, S.CalculateRepairedMetricsStep(**kwargs), [first, second])
        assert run(p, caplog) is PipelineState.COMPLETE
        assert p.name not in p.store.computed_metrics
        assert ("ERROR", " There is no repaired dataset available for CalculateRepairedMetricsStep") in \
            records(caplog, p)


def test_step_metrics_are_united_with_the_pipeline_metrics(project):
    pipeline_metrics = [M.accuracy, M.true_pos_rate, M.accuracy]
    p = repaired_setup(project, S.CalculateRepairedMetricsStep(step_metrics=[M.true_pos_rate, M.demographic_parity]),
                       metrics=pipeline_metrics)
    run(p)
    computed, protected, diff = stored(p)
    assert sorted(names(computed)) == ["accuracy", "demographic_parity", "true_pos_rate"]
    assert sorted(names(protected)) == ["accuracy", "demographic_parity", "true_pos_rate"]
    assert names(diff) == ["demographic_parity"]

    p = repaired_setup(project, S.CalculateRepairedMetricsStep(step_metrics=[]), metrics=pipeline_metrics)
    run(p)
    assert names(stored(p)[0]) == ["accuracy", "true_pos_rate", "accuracy"]


def test_repaired_predictions_are_reused_until_a_refit(project):
    step = S.CalculateRepairedMetricsStep()
    # The latest repaired training part teaches the opposite of the initial one.
    p = repaired_setup(project, step, [make_dataset(CELLS), make_dataset(REPAIRED_CELLS, flip=True)])
    CountingTree.calls.clear()
    run(p)
    run(p)
    assert len(CountingTree.calls) == 1
    first = step.pred
    p.steps.insert(0, S.FitRepairedModelStep())  # refits on the latest repaired training part
    assert run(p) is PipelineState.COMPLETE
    assert len(CountingTree.calls) == 2
    assert np.array_equal(step.pred, 1 - first)


def test_repaired_metrics_without_a_model_end_the_run_failed(project):
    p = repaired_setup(project, S.CalculateRepairedMetricsStep())
    p.data_pipeline.model = None
    assert run(p) is PipelineState.FAILED
