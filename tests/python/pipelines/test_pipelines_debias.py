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
from ravo_core.db.models import PipelineRecord, get_session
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


@pytest.mark.parametrize("given_fitted, data_refit, repair_phase, refit, warned", [
    (False, False, True, False, False),  # the data pipeline's own fit, a repair refits a copy
    (False, False, False, False, False),  # its own fit, measured on rows it did not see
    (True, False, True, False, False),  # a repair phase measures its own copy
    (True, False, False, False, True),  # a fit from elsewhere, measured as it stands
    (True, False, False, True, False),  # refitted by this pipeline
    (True, True, False, False, False),  # refitted by the data pipeline's run
])
def test_the_data_leak_warning_only_where_a_fit_may_have_seen_the_rows(caplog, loader, given_fitted, data_refit,
                                                                        repair_phase, refit, warned):
    model = tree_model(3)
    if given_fitted:
        model.fit(loader.initial_dataset.x_train, loader.initial_dataset.y_train)
    dp = DataPipeline(loader, model=model, refit=data_refit)
    dp.run()
    with caplog.at_level(logging.WARNING):
        p = debias(dp, repair_phase=repair_phase, refit=refit)
    assert sum("potential data leak" in m for m in messages(caplog, p)) == warned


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


def resampling_nothing(data_pipeline):
    return RepairResamplePipeline(pipeline=data_pipeline, steps=[S.ResampleBiasedSegmentsStep(feature_list=[])])


def debias_kpi_records(name):
    return [r for r in ravo_core.get_current_project().kpis.get("debias_pipeline_kpis", [])
            if r["pipeline_name"] == name]


def test_a_repair_that_resampled_nothing_reports_nothing_of_another_repair(caplog, data_pipeline):
    first = debias(data_pipeline, name="first repair")
    assert first.run() is None and first.state == PipelineState.COMPLETE
    kpis_after_first = dict(data_pipeline.store.kpis)
    metrics_after_first = dict(data_pipeline.store.computed_metrics)
    [repaired] = data_pipeline.store.repaired_datasets
    assert len(debias_kpi_records("first repair")) == 1

    repair = resampling_nothing(data_pipeline)
    second = DebiasPipeline(data_pipeline, identify_pipeline=identify(data_pipeline), repair_pipeline=repair,
                            name="second repair")
    assert run_logged(caplog, second) == PipelineState.COMPLETE

    # Nothing of the first repair is taken as the second's: no fit, no measure, no KPIs.
    assert data_pipeline.store.repaired_datasets == [repaired]
    assert second.get_model().model_fitted is None
    assert second.store.compared_pred_metrics == {}
    assert second.name not in data_pipeline.store.computed_metrics
    assert data_pipeline.store.computed_metrics == metrics_after_first
    assert data_pipeline.store.kpis == kpis_after_first
    assert debias_kpi_records("second repair") == []
    assert second.get_kpis() is None
    assert first.get_repaired_dataset() is repaired
    assert IdentifyBiasSources.from_debias_pipeline(first, record_to_db=False).get_dataset() is repaired
    no_repair = f"{second.name} has no repaired dataset: its repair phase {repair.name} resampled no segment"
    for ask in (second.get_repaired_dataset, lambda: IdentifyBiasSources.from_debias_pipeline(second)):
        with pytest.raises(IndexError) as e:
            ask()
        assert str(e.value) == no_repair
    warnings = messages(caplog, second, logging.WARNING)
    assert [m for m in warnings if "resampled no segment" in m] == [
        f"Phase {repair.name} resampled no segment, so there is no repaired dataset: no model is fitted and no "
        "debias KPIs are reported"]
    assert "Completed pipeline" in messages(caplog, second)


def test_a_repair_only_pipeline_that_resampled_nothing_stops_after_its_phase(caplog, data_pipeline):
    debias(data_pipeline).run()
    p = DebiasPipeline(data_pipeline, repair_pipeline=resampling_nothing(data_pipeline))
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert p.get_model().model_fitted is None and p.name not in data_pipeline.store.computed_metrics
    assert not any("Fitting model" in m for m in messages(caplog, p))


@pytest.mark.parametrize("case, why", [
    ("not run", "it has not run yet: call its run() first"),
    ("identify only", "its run repaired nothing (it has no repair phase)"),
    ("failed", "its last run did not complete (state FAILED)"),
])
def test_without_a_repair_of_its_own_the_repaired_dataset_getter_says_why(data_pipeline, case, why):
    debias(data_pipeline).run()  # another pipeline's repair is on the data pipeline
    if case == "failed":
        p = DebiasPipeline(data_pipeline, identify_pipeline=identify(data_pipeline, steps=[Fail()]),
                           repair_pipeline=RepairResamplePipeline(pipeline=data_pipeline))
    else:
        p = debias(data_pipeline, repair_phase=case != "identify only")
    if case != "not run":
        p.run()
    with pytest.raises(IndexError) as e:
        p.get_repaired_dataset()
    assert str(e.value) == f"{p.name} has no repaired dataset: {why}"


@pytest.mark.parametrize("repair_phase", [True, False])
def test_a_data_pipeline_that_has_not_run_is_named_before_anything_runs(loader, repair_phase):
    dp = DataPipeline(loader, model=tree_model(3))
    p = debias(dp, repair_phase=repair_phase)
    with pytest.raises(RuntimeError) as e:
        p.run()
    assert str(e.value) == (f"The data pipeline {dp.name} has not run yet: call its run() before running {p.name}, "
                            "whose figures are measured against it")
    assert p.state == PipelineState.IDLE and p.start_date is None and dp.store.repaired_datasets == []


def restored(pipeline):
    """The pipeline as the database hands it back: from its stored snapshot."""
    with get_session() as s:
        return s.get(PipelineRecord, pipeline.id).pipeline_object


def test_a_restored_pipeline_says_it_holds_no_data(data_pipeline):
    p = debias(data_pipeline)
    p.run()
    for original in (data_pipeline, p):
        again = restored(original)
        assert again.name == original.name
        with pytest.raises(RuntimeError) as e:
            again.run()
        text = str(e.value)
        assert text.startswith(f"{type(original).__name__} {original.name} holds no data, so it cannot run: a "
                               "pipeline restored from the database keeps its results but not its dataset or model")
        assert "DataPipeline(dataset_loader_from_pandas(" in text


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
