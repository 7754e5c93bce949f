"""The evaluate-debias pipeline and its step: the identify method again, unrecorded, on a debias pipeline's repair."""
import copy
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

import ravo_core
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from ravo_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from ravo_core.pipelines.identify_pipeline import IdentifyBiasSources
from ravo_core.pipelines.repair_pipeline import RepairResamplePipeline
from ravo_core.pipelines.steps import BinningStep
from ravo_core.store import Store

from pipelines_fixtures import loader, training_subset, tree_model  # noqa: F401

LISTS = ["segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
         "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
         "issues_dataframe_final", "issues_summary"]
DICTS = ["computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"]
PAIRS = ["issues_list", "corr_summary", "proxy_summary", "profiler", "profiler_top5", "issues_summary"]
KEYS = {"issues_list": "issues_dataframe_final", "corr_summary": "corr_dataframe_clean",
        "proxy_summary": "proxy_dataframe_clean", "profiler": "profiler_dataframe_clean",
        "profiler_top5": "profiler_dataframe_top5", "issues_summary": "issues_summary"}


@pytest.fixture
def data_pipeline(loader):
    p = DataPipeline(loader, model=tree_model(3))
    p.run()
    return p


def debias(data_pipeline, run=True):
    identify = IdentifyBiasSources(pipeline=data_pipeline, identify_model=tree_model(), group_def=["feature_level"])
    p = DebiasPipeline(data_pipeline, identify_pipeline=identify,
                       repair_pipeline=RepairResamplePipeline(pipeline=data_pipeline))
    if run:
        p.run()
        assert p.state == PipelineState.COMPLETE
    return p


@pytest.mark.parametrize("missing", [None, False, 0])
def test_a_debias_pipeline_is_required(missing):
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(debias_pipeline=missing)


def test_construction_defaults(data_pipeline):
    d = debias(data_pipeline, run=False)
    p = EvaluateDebiasPipeline(debias_pipeline=d, steps=[])
    assert p.data_pipeline is data_pipeline and p.identify_pipeline is d.identify_pipeline
    assert [type(s) for s in p.steps] == [EvaluateSourcesBiasStep]
    assert p.TYPE == "evaluate-debias" and p.name.startswith("EvaluateDebiasPipeline")
    assert p.parent_id == d.id and p.model is None and p.random_seed == 4
    # A store of its own, without parent, with fourteen distinct empty entries.
    assert list(p.store._db) == LISTS + DICTS
    assert len({id(getattr(p.store, k)) for k in LISTS + DICTS}) == 14
    with pytest.raises(AttributeError):
        p.store.dataset
    for name in PAIRS:
        assert getattr(p, f"get_{name}_after_repair")() == []
    assert p.get_identify_segment_labels() == [] and p.get_identify_segment_all_labels() == []
    assert p.get_metrics_for_pipeline() == {} and p.get_diff_metrics() == {}
    with pytest.raises(ValueError, match="not in the segments definedby"):
        p.get_identify_segment_by_label("anything")
    other = EvaluateDebiasPipeline(debias_pipeline=d)
    other.store.issues_summary.append("x")
    assert p.get_issues_summary_after_repair() == []


def test_given_arguments_are_kept(data_pipeline):
    d = debias(data_pipeline, run=False)
    identify = IdentifyBiasSources(pipeline=data_pipeline)
    other_data = DataPipeline(dataset=data_pipeline.store.dataset, bias_params=data_pipeline.store.bias_params)
    steps = [BinningStep()]
    parent = Store()
    parent.issues_summary = "from the parent"
    store = Store(parent)
    p = EvaluateDebiasPipeline(other_data, d, identify, steps, store, 9, record_to_db=False)
    assert (p.data_pipeline, p.identify_pipeline, p.steps, p.store, p.random_seed) == (other_data, identify, steps,
                                                                                       store, 9)
    assert p.get_issues_summary_after_repair() == "from the parent" and p.id == -1
    with pytest.raises(TypeError, match="parent_pipeline"):
        EvaluateDebiasPipeline(debias_pipeline=d, parent_pipeline=data_pipeline)


def test_before_and_after_the_same_repair(caplog, data_pipeline):
    first, second = debias(data_pipeline), debias(data_pipeline)
    # The first repair on the data pipeline differs from the second's in its row count.
    shared = data_pipeline.store.repaired_datasets
    shared[0] = training_subset(shared[0], 100)
    repaired = second.get_repaired_dataset()
    assert repaired is shared[1]

    project = ravo_core.get_current_project()
    kpis = copy.deepcopy(project.kpis)
    p = EvaluateDebiasPipeline(debias_pipeline=second)
    with caplog.at_level(logging.WARNING):
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert project.kpis == kpis  # the inner pipelines are unrecorded and report nothing
    # The inner data and debias pipelines measure a fit made on the repaired rows, which never saw the
    # validation rows.
    assert not [r for r in caplog.records if "potential data leak" in r.getMessage()]

    masks = p.get_identify_segment_labels()
    assert masks and all(len(m) == len(repaired.x_train) for m in masks.values())
    assert set(p.get_identify_segment_all_labels()) == set(masks)
    for name in PAIRS:
        before = getattr(p, f"get_{name}_before_repair")()
        after = getattr(p, f"get_{name}_after_repair")()
        assert before is getattr(second.store, KEYS[name])
        assert isinstance(after, pd.DataFrame) and after is not before
    assert p.store.compared_pred_metrics == {}

    # After: the debias pipeline's refit measured again; the inner debias entry is filed under this name.
    for getter in (p.get_metrics_for_pipeline, p.get_diff_metrics, p.get_protected_metrics):
        entries = getter()
        assert p.name in entries and len(entries) == 2
        assert not any(k.startswith("DebiasPipeline") for k in entries)
    [inner_data] = [k for k in p.get_metrics_for_pipeline() if k != p.name]
    assert p.get_metrics_for_pipeline()[inner_data] == second.get_metrics_for_pipeline()[second.name]

    x, y, prot = p.get_identify_segment_by_label(next(iter(masks)))
    assert len(x) == len(y) == len(prot) == int(np.sum(next(iter(masks.values()))))
    assert p.get_dataset() is repaired
    assert p.get_debias_params_all() is data_pipeline.store.bias_params


def test_a_debias_pipeline_that_has_not_run_ends_the_run_failed_and_says_so(caplog, data_pipeline):
    debias(data_pipeline)  # another pipeline's repair on the same data is not taken instead
    d = debias(data_pipeline, run=False)
    p = EvaluateDebiasPipeline(debias_pipeline=d)
    with caplog.at_level(logging.ERROR):
        p.run()
    assert p.state == PipelineState.FAILED
    assert p.get_identify_segment_labels() == []
    errors = [r.getMessage() for r in caplog.records if r.name == p.log.name]
    assert errors == ["Execution failed.", f"{d.name} has no repaired dataset: it has not run yet: call its run() first"]


def test_pickles_by_module_path(data_pipeline):
    p = EvaluateDebiasPipeline(debias_pipeline=debias(data_pipeline))
    p.run()
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is EvaluateDebiasPipeline and type(q).__module__ == "ravo_core.pipelines.evaluate_debias_pipeline"
    assert q.name == p.name and list(q.get_identify_segment_labels()) == list(p.get_identify_segment_labels())
    step = pickle.loads(pickle.dumps(EvaluateSourcesBiasStep()))
    assert type(step).__module__ == "ravo_core.pipelines.debias_pipeline"


@pytest.mark.parametrize("from_loader", [True, False])
def test_the_label_encoders_reach_the_evaluation_only_when_there_are_some(loader, from_loader):
    if from_loader:
        data = DataPipeline(loader, model=tree_model(3))
    else:
        data = DataPipeline(dataset=loader.initial_dataset, bias_params=loader.bias_params, model=tree_model(3))
    data.run()
    p = EvaluateDebiasPipeline(debias_pipeline=debias(data))
    p.run()
    assert p.state == PipelineState.COMPLETE
    # The identify pipeline keeps the store of the inner debias pipeline it ran in.
    inner = p.identify_pipeline.store
    assert inner is not p.debias_pipeline.store
    assert ("encoder" in inner._db) is from_loader
    if from_loader:
        assert inner.encoder is loader.encoder
