"""The debias pipeline: its phases and steps, its own model, its threshold table and segment accessors."""
import json
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

import ravo_core
from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.metrics import predictions_changed, true_pos_rate
from ravo_core.pipeline import Pipeline, PipelineState, Step
from ravo_core.pipelines import steps as S
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.pipelines.debias_pipeline import DebiasPipeline
from ravo_core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyFeatureLeakPipeline
from ravo_core.pipelines.identify_pipeline_auto import IdentifyFeatureLeakPipelineAuto
from ravo_core.pipelines.repair_pipeline import RepairResamplePipeline
from ravo_core.store import Store

from pipelines_fixtures import RefusingProject, loader, messages, run_logged, tree_model  # noqa: F401

NEEDS_DATA = "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated"


@pytest.fixture
def data_pipeline(loader):
    p = DataPipeline(loader, model=tree_model(3))
    p.run()
    assert p.state == PipelineState.COMPLETE
    return p


def identify(data_pipeline, **kwargs):
    return IdentifyBiasSources(pipeline=data_pipeline, identify_model=tree_model(), group_def=["feature_level"],
                               **kwargs)


def debias(data_pipeline, identify_phase=True, repair_phase=True, **kwargs):
    return DebiasPipeline(data_pipeline,
                          identify_pipeline=identify(data_pipeline) if identify_phase else None,
                          repair_pipeline=RepairResamplePipeline(pipeline=data_pipeline) if repair_phase else None,
                          **kwargs)


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("identify broke")


# --- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("missing", [None, 0, False])
def test_a_data_pipeline_is_required(missing):
    with pytest.raises(ValueError) as e:
        DebiasPipeline(missing)
    assert str(e.value) == NEEDS_DATA


@pytest.mark.parametrize("leak_cls", [IdentifyFeatureLeakPipeline, IdentifyFeatureLeakPipelineAuto])
def test_a_feature_leak_identify_phase_is_refused_before_anything_is_recorded(data_pipeline, leak_cls):
    phase = leak_cls(pipeline=data_pipeline)
    created = []
    register_handler(Events.PIPELINE_CREATED, created.append)
    try:
        with pytest.raises(ValueError, match="feature-leak identify pipeline"):
            DebiasPipeline(data_pipeline, identify_pipeline=phase)
    finally:
        EVENT_HANDLERS[Events.PIPELINE_CREATED].remove(created.append)
    assert created == []


STEP_LISTS = [
    (True, True, [IdentifyBiasSources, RepairResamplePipeline, S.FitRepairedModelStep, S.CalculateRepairedMetricsStep,
                  S.CalculatePipelineChangeStatsStep, S.DebiasPipelineKPIsStep]),
    (True, False, [IdentifyBiasSources, S.FitModelStep, S.CalculateMetricsStep, S.DebiasPipelineKPIsStep]),
    (False, True, [RepairResamplePipeline, S.FitRepairedModelStep, S.CalculateRepairedMetricsStep,
                   S.CalculatePipelineChangeStatsStep]),
]


@pytest.mark.parametrize("with_identify, with_repair, kinds", STEP_LISTS)
def test_step_list_of_each_combination(data_pipeline, with_identify, with_repair, kinds):
    given = [S.BinningStep()]
    p = debias(data_pipeline, with_identify, with_repair, steps=given, refit=True)
    assert [type(s) for s in p.steps] == kinds  # the given steps are dropped
    phases = [x for x in (p.identify_pipeline, p.repair_pipeline) if x is not None]
    assert p.steps[:len(phases)] == phases
    if S.CalculatePipelineChangeStatsStep in kinds:
        assert p.steps[kinds.index(S.CalculatePipelineChangeStatsStep)].baseline_pipeline is data_pipeline
    if S.FitModelStep in kinds:
        fit, measure = p.steps[1], p.steps[2]
        ds = data_pipeline.store.dataset
        assert fit.x is ds.x_train and fit.y is ds.y_train and fit.refit is True
        assert measure.x is ds.x_valid and measure.protected is ds.protected_valid and measure.metrics is p.metrics
        assert measure.bias_params is data_pipeline.store.bias_params


def test_without_phases_the_given_steps_run(data_pipeline):
    given = []
    p = DebiasPipeline(data_pipeline, steps=given)
    assert p.steps is given
    p.run()
    assert p.state == PipelineState.COMPLETE
    p = DebiasPipeline(data_pipeline)
    p.run()
    assert p.state == PipelineState.FAILED


def test_metrics_store_tags_and_parent(data_pipeline):
    a, b = debias(data_pipeline), debias(data_pipeline)
    assert a.metrics == [true_pos_rate] and a.metrics is not b.metrics
    mine = [true_pos_rate]
    assert debias(data_pipeline, metrics=mine).metrics is mine

    # Only the two keys the data pipeline lacks are made in the chained store.
    assert a.store._db.keys() == {"thresholds", "compared_pred_metrics"}
    for key in ("dataset", "bias_params", "kpis", "repaired_datasets", "computed_metrics"):
        assert getattr(a.store, key) is getattr(data_pipeline.store, key)
    assert a.get_dataset() is data_pipeline.store.dataset
    assert a.get_debias_params_all() is data_pipeline.store.bias_params
    own = Store()
    c = debias(data_pipeline, store=own)
    assert c.store is own and {k for k in own._db if k not in ("tags",)} >= {
        "repaired_datasets", "thresholds", "computed_metrics", "protected_metrics", "diff_metrics",
        "compared_pred_metrics"}

    assert data_pipeline.store.tags[0] == "data pipeline" and data_pipeline.store.tags[-1] == "debias pipeline"
    assert a.parent_id == data_pipeline.id and a.identify_pipeline.parent_id == data_pipeline.id
    orphan = identify(data_pipeline)
    orphan.parent_id = None
    d = DebiasPipeline(data_pipeline, identify_pipeline=orphan)
    assert orphan.parent_id == d.id


def test_the_data_leak_warning_follows_the_data_pipelines_fit(caplog, loader):
    unfitted = DataPipeline(loader, model=tree_model(3))
    with caplog.at_level(logging.WARNING):
        p = debias(unfitted)
    assert not any("potential data leak" in m for m in messages(caplog, p))
    unfitted.run()
    with caplog.at_level(logging.WARNING):
        p = debias(unfitted)
    assert sum("potential data leak" in m for m in messages(caplog, p)) == 1


def test_a_repair_phase_refits_a_copy_of_the_data_pipelines_model(data_pipeline):
    shared = data_pipeline.get_model()
    p = debias(data_pipeline)
    model = p.get_model()
    assert model is not shared and type(model) is type(shared)
    assert model.model_architecture is not shared.model_architecture
    assert model.model_architecture.get_params() == shared.model_architecture.get_params()
    assert model.model_fitted is None
    # Without a repair phase the pipeline measures the data pipeline's own model.
    assert debias(data_pipeline, repair_phase=False).get_model() is shared


# --- runs -----------------------------------------------------------------------------------

def test_identify_and_repair_run(caplog, data_pipeline):
    shared = data_pipeline.get_model()
    fit_before = shared.model_fitted
    ds = data_pipeline.store.dataset
    pred_before = shared.predict(ds.x_valid)
    p = debias(data_pipeline)
    assert run_logged(caplog, p) == PipelineState.COMPLETE

    # The data pipeline keeps its fit; the debias pipeline's model is fitted on the repair.
    assert data_pipeline.get_model() is shared and shared.model_fitted is fit_before
    np.testing.assert_array_equal(shared.predict(ds.x_valid), pred_before)
    [repaired] = data_pipeline.store.repaired_datasets
    assert p.get_repaired_dataset() is repaired
    assert p.get_model_fit() is p.get_model().model_fitted is not None
    assert p.get_model_fit().n_features_in_ == repaired.x_train.shape[1]

    # The comparison sets the two fits against each other.
    expected = predictions_changed(predi=pred_before, predf=p.get_model().predict(repaired.x_valid),
                                   positive_outcome_label=ds_bias(data_pipeline).positive_outcome_label,
                                   negative_outcome_label=ds_bias(data_pipeline).negative_outcome_label)
    assert p.store.compared_pred_metrics == expected
    assert expected["all_outcome_changed"] > 0

    assert set(p.get_metrics_for_pipeline()) == {data_pipeline.name, p.name}
    kpis = p.get_kpis()
    for key in ("decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                "percentage_capture_additional_good_customers", "nr_issues_found", "nr_issues_tested"):
        assert key in kpis
    assert isinstance(p.get_issues_summary(), pd.DataFrame) and isinstance(p.get_profiler(), pd.DataFrame)
    assert len(p.get_thresholds()) == 7


def ds_bias(data_pipeline):
    return data_pipeline.store.bias_params


def test_identify_only_run_measures_the_shared_model(data_pipeline):
    shared = data_pipeline.get_model()
    fit_before = shared.model_fitted
    p = debias(data_pipeline, repair_phase=False)
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert shared.model_fitted is fit_before  # fitted already, refit off
    assert p.get_metrics_for_pipeline()[p.name] == data_pipeline.get_metrics_for_pipeline()[data_pipeline.name]
    assert "decrease_in_diff_priv_unpriv_due_mislabel" in p.get_kpis()


@pytest.mark.parametrize("broken, error", [
    ({"steps": [Fail()]}, "did not complete"),
    ({"project": RefusingProject()}, "was not permitted to run"),
])
def test_a_failed_or_refused_phase_stops_the_run(caplog, data_pipeline, broken, error):
    phase = identify(data_pipeline, **broken)
    p = DebiasPipeline(data_pipeline, identify_pipeline=phase,
                       repair_pipeline=RepairResamplePipeline(pipeline=data_pipeline))
    assert run_logged(caplog, p) == PipelineState.FAILED
    errors = messages(caplog, p, logging.ERROR)
    assert errors == ["Execution failed.", f"Phase {phase.name} {error}"]
    # Nothing after the phase ran: no repair, no measurement.
    assert data_pipeline.store.repaired_datasets == [] and p.name not in p.get_metrics_for_pipeline()


def test_each_pipeline_answers_with_its_own_repair(data_pipeline):
    first, second = debias(data_pipeline), debias(data_pipeline)
    first.run()
    second.run()
    a, b = data_pipeline.store.repaired_datasets
    assert first.get_repaired_dataset() is a and second.get_repaired_dataset() is b
    # A pipeline that repaired nothing answers with the first repair on its data pipeline.
    assert debias(data_pipeline, repair_phase=False).get_repaired_dataset() is a


def test_pickles_by_module_path(data_pipeline):
    p = debias(data_pipeline)
    p.run()
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is DebiasPipeline and type(q).__module__ == "ravo_core.pipelines.debias_pipeline"
    assert (q.name, q.state, q.repaired_dataset_id) == (p.name, p.state, p.repaired_dataset_id)
    assert q.log.name == p.log.name


# --- threshold table ------------------------------------------------------------------------

def table_of(records):
    store = Store()
    store.thresholds = records
    return DebiasPipeline(FakeData(), store=store, record_to_db=False)


class FakeData:
    """Enough of a data pipeline for a pipeline whose store is given."""

    id = -1
    store = Store()

    def get_model(self):
        return None


def test_thresholds_table_keeps_distinct_settings_of_the_two_analysis_steps():
    records = [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
               ("ProfilerStep", "group_threshold", 1000), ("ProtectedStatsStep", "group_threshold", 1000),
               ("ProtectedStatsStep", "group_threshold", 500), ("ProtectedStatsStep", "proxy_threshold", 0.5),
               ("RankBiasedSegmentsStep", "cutoff", 0.4), ("TargetLeakageStep", "group_threshold", 7),
               ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1), ("ProfilerStep", "index_threshold", 20)]
    pd.set_option("display.max_colwidth", 50)
    table = table_of(records).get_thresholds()
    assert pd.get_option("display.max_colwidth") == 200
    assert list(table.columns) == ["threshold", "value", "definition"]
    assert list(table.index) == list(range(len(table)))
    assert sorted(zip(table.threshold, table.value)) == [("group_threshold", 500), ("group_threshold", 1000),
                                                         ("index_threshold", 20), ("proxy_threshold", 0.5)]
    groups = table[table.threshold == "group_threshold"].definition
    assert groups.nunique() == 1 and groups.iloc[0].startswith("integer, used in IdentifyBiasSources pipeline")
    assert table.definition.str.len().max() <= 197


def test_thresholds_without_records_or_without_the_list():
    p = table_of([])
    assert len(p.get_thresholds()) == 0
    assert json.loads(p.get_thresholds_json()) == {"columns": ["threshold", "value", "definition"], "index": [],
                                                   "data": []}
    del p.store.thresholds
    pd.set_option("display.max_colwidth", 50)
    with pytest.raises(AttributeError, match="thresholds"):
        p.get_thresholds()
    assert pd.get_option("display.max_colwidth") == 50


def test_thresholds_json_is_the_split_form_of_the_table():
    p = table_of([("ProfilerStep", "index_threshold", 20)])
    doc = json.loads(p.get_thresholds_json())
    assert doc["index"] == [0] and doc["data"][0][:2] == ["index_threshold", 20]
    assert doc["data"][0][2].startswith("%, used in profiler method")


def test_default_analysis_settings_give_the_seven_thresholds(data_pipeline):
    p = debias(data_pipeline, repair_phase=False)
    p.run()
    p.run()  # records again: the table stays the same
    table = p.get_thresholds()
    assert dict(zip(table.threshold, table.value)) == {
        "index_threshold": 20, "limited_features_threshold": 0.2, "group_threshold": 1000,
        "sampling_threshold": 80, "skew_threshold": 0.2, "correlation_threshold": 0.2, "proxy_threshold": 0.5}
    assert len(table) == 7


# --- segment accessors ----------------------------------------------------------------------

def accessor_pipeline(**entries):
    store = Store()
    for k, v in entries.items():
        setattr(store, k, v)
    return DebiasPipeline(FakeData(), store=store, record_to_db=False)


def small_training():
    rng = np.random.default_rng(0)
    x_valid = rng.normal(size=(3, 2))
    return ravo_core.Dataset(x_train=np.arange(10.0).reshape(5, 2), y_train=np.array([0, 1, 0, 1, 1]),
                             protected_train=np.array(["a", "b", "a", "b", "a"]), x_valid=x_valid,
                             y_valid=np.array([0, 1, 0]), protected_valid=np.array(["a", "b", "a"]),
                             col={"features_col": np.array(["u", "v"]), "cat_col": np.array([], dtype=str),
                                  "cont_col": np.array(["u", "v"])}, history=[])


def test_segment_rows_by_label():
    ds = small_training()
    mask = np.array([True, False, True, False, False])
    p = accessor_pipeline(all_segment_labels=["seg", "All", 3], segment_labels={"seg": mask, "All": [True] * 5, 3: mask},
                          dataset=ds)
    assert p.get_identify_segment_all_labels() is p.store.all_segment_labels
    x, y, prot = p.get_identify_segment_by_label("seg")
    np.testing.assert_array_equal(x, ds.x_train[[0, 2]])
    assert list(y) == [0, 0] and list(prot) == ["a", "a"]
    assert len(p.get_identify_segment_by_label("All")[0]) == 5
    assert len(p.get_identify_segment_by_label(3)[1]) == 2


@pytest.mark.parametrize("entries, name, error, message", [
    ({}, "seg", AttributeError, "all_segment_labels"),
    ({"all_segment_labels": ["seg"], "segment_labels": {"other": [True]}}, "other", ValueError,
     "other not in the segments definedby the identify method"),
    ({"all_segment_labels": [1], "segment_labels": {}}, 3, ValueError, "3 not in the segments definedby"),
    ({"all_segment_labels": ["seg"], "segment_labels": {}}, "seg", KeyError, "seg"),
    ({"all_segment_labels": ["seg"]}, "seg", AttributeError, "There is no mask available for the segment"),
    ({"all_segment_labels": ["seg"], "segment_labels": {"seg": [True]}}, "seg", AttributeError,
     "There is no mask available for the segment"),
])
def test_segment_accessor_errors(entries, name, error, message):
    p = accessor_pipeline(**entries)
    with pytest.raises(error, match=message):
        p.get_identify_segment_by_label(name)


def test_all_labels_before_any_identify_run(data_pipeline):
    p = debias(data_pipeline)
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        p.get_identify_segment_all_labels()
    with pytest.raises(IndexError):
        p.get_repaired_dataset()
