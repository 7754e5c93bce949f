"""The repair pipeline: its store chain, its one resampling step, and runs on identify results."""
import logging
import pickle

import numpy as np
import pytest

from ravo_core.pipeline import PipelineState
from ravo_core.pipelines import steps as S
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.pipelines.identify_pipeline import IdentifyBiasSources
from ravo_core.pipelines.repair_pipeline import RepairResamplePipeline
from ravo_core.store import Store

from pipelines_fixtures import loader, messages, run_logged, tree_model  # noqa: F401

NO_SEGMENT_LISTS = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
                    "list of biased segments from pipeline.store.biased_segment_labels during step "
                    "ResampleUnbiasedSegmentsStep")


@pytest.fixture
def data_pipeline(loader):
    return DataPipeline(loader, model=tree_model(3))


@pytest.fixture
def identified(data_pipeline):
    """An identify pipeline on the loans sample that has run, with segments by feature level."""
    p = IdentifyBiasSources(pipeline=data_pipeline, identify_model=tree_model(), group_def=["feature_level"])
    p.run()
    assert p.state == PipelineState.COMPLETE
    return p


def unbiased(store):
    return [s for s in store.all_segment_labels if s not in store.biased_segment_labels]


def test_without_arguments_the_run_fails_on_missing_bias_params():
    p = RepairResamplePipeline(record_to_db=False)
    assert p.store._db.keys() == {"computed_metrics", "protected_metrics", "diff_metrics"}
    assert [type(s) for s in p.steps] == [S.ResampleUnbiasedSegmentsStep]
    assert p.steps[0].ratio_resample == 1 and p.steps[0].feature_list is None
    assert p.model is None and p.parent_id is None and p.name.startswith("RepairPipeline")
    p.run()
    assert p.state == PipelineState.FAILED
    assert p.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert p.store.tags == ["Repair - Resample unbiased groups"]


def test_on_a_data_pipeline_alone_nothing_is_repaired(caplog, data_pipeline):
    p = RepairResamplePipeline(pipeline=data_pipeline)
    assert "computed_metrics" not in p.store._db and p.store.computed_metrics is data_pipeline.store.computed_metrics
    assert p.parent_id == data_pipeline.id and p.get_dataset() is data_pipeline.store.dataset
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert NO_SEGMENT_LISTS in messages(caplog, p, logging.ERROR)
    assert data_pipeline.store.repaired_datasets == []


def test_steps_and_store_arguments(data_pipeline):
    default = RepairResamplePipeline(pipeline=data_pipeline, steps=[], record_to_db=False)
    assert [type(s) for s in default.steps] == [S.ResampleUnbiasedSegmentsStep]
    given = [S.ResampleCustomSegmentsStep(segment_masks={})]
    p = RepairResamplePipeline(pipeline=data_pipeline, steps=given, record_to_db=False)
    assert p.steps is given and len(given) == 1
    store = Store()
    q = RepairResamplePipeline(pipeline=data_pipeline, store=store, debias_metrics=["m"], random_seed=7,
                               record_to_db=False)
    assert q.store is store and store._parent_store is None and q.parent_id == data_pipeline.id
    assert q.debias_metrics == ["m"] and q.random_seed == 7


def test_placeholders(data_pipeline):
    p = RepairResamplePipeline(pipeline=data_pipeline, record_to_db=False)
    first, second = p.get_debias_params_all(), p.get_debias_params_all()
    assert first == [] and second == [] and first is not second
    assert p.get_debias_params_by_key("protected") is None and p.auto_debias() is None


def test_parent_pipeline_among_further_keywords_is_refused(data_pipeline):
    with pytest.raises(TypeError, match="parent_pipeline"):
        RepairResamplePipeline(pipeline=data_pipeline, parent_pipeline=data_pipeline, record_to_db=False)


def test_run_on_identify_results_resamples_the_unbiased_segments(identified, data_pipeline):
    segments = unbiased(identified.store)
    assert segments and identified.store.biased_segment_labels
    p = RepairResamplePipeline(pipeline=identified)
    p.run()
    assert p.state == PipelineState.COMPLETE
    shared = data_pipeline.store.repaired_datasets
    assert len(shared) == 1 and p.store.repaired_datasets is shared
    assert list(p.store.resampling_indx) == segments and "resampling_indx" in p.store._db
    assert identified.store.thresholds[-1] == ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)
    assert data_pipeline.store.tags[-1] == "Repair - Resample unbiased groups"
    other = RepairResamplePipeline(pipeline=identified, record_to_db=False)
    other.run()
    assert len(shared) == 2 and shared[0] is not shared[1]


def test_the_seed_decides_the_resampled_rows(identified):
    def rows(seed):
        p = RepairResamplePipeline(pipeline=identified, random_seed=seed, record_to_db=False)
        p.run()
        return p.store.resampling_indx

    def same(x, y):
        return all(len(u) == len(v) and all(np.array_equal(i, j) for i, j in zip(u, v))
                   for u, v in zip(x.values(), y.values()))

    a, b, c = rows(4), rows(4), rows(5)
    assert a.keys() == b.keys() == c.keys()
    assert same(a, b) and not same(a, c)


def test_a_second_run_resamples_the_current_identify_results(identified):
    p = RepairResamplePipeline(pipeline=identified, record_to_db=False)
    p.run()
    first = list(p.store.resampling_indx)
    # The identify results change: one more segment counts as biased.
    identified.store.biased_segment_labels = list(identified.store.biased_segment_labels) + [first[0]]
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert list(p.store.resampling_indx) == unbiased(identified.store) == first[1:]


def test_pickles_by_module_path(identified):
    p = RepairResamplePipeline(pipeline=identified, record_to_db=False)
    p.run()
    data = pickle.dumps(p)
    assert b"ravo_core.pipelines.repair_pipeline" in data
    q = pickle.loads(data)
    assert type(q) is RepairResamplePipeline and q.name == p.name and q.state == PipelineState.COMPLETE
    assert q.store.get("repaired_datasets", None) is None  # repaired tables are not pickled with the store
