"""The identify pipelines: bias sources and feature leakage, by clusters and levels or by trees."""
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ravo_core.db.events import Events
from ravo_core.metrics import accuracy, equal_opportunity, true_pos_rate
from ravo_core.model import DefaultRandomForestClassifier
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines import steps as S
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyFeatureLeakPipeline
from ravo_core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from ravo_core.store import Store

from pipelines_fixtures import (LEAKY_BIAS, FakeDebias, RefusingProject, fitted_tree, leaky_dataset,  # noqa: F401
                                loader, messages, modified_events, run_logged, training_subset, tree_model)

BIAS_SOURCE = [IdentifyBiasSources, IdentifyBiasSourcesAuto]
FEATURE_LEAK = [IdentifyFeatureLeakPipeline, IdentifyFeatureLeakPipelineAuto]
ALL = BIAS_SOURCE + FEATURE_LEAK


def thresholds_of_bias_sources(cutoff=0.4, group=1000):
    return [("RankBiasedSegmentsStep", "cutoff", cutoff), ("ProfilerStep", "descriptive_metric", np.mean),
            ("ProfilerStep", "index_threshold", 20), ("ProfilerStep", "limited_features_threshold", 0.2),
            ("ProfilerStep", "group_threshold", group), ("ProtectedStatsStep", "group_threshold", group),
            ("ProtectedStatsStep", "sampling_threshold", 80), ("ProtectedStatsStep", "skew_threshold", 0.2),
            ("ProtectedStatsStep", "correlation_threshold", 0.2),
            ("ProtectedStatsStep", "limited_features_threshold", 0.2),
            ("ProtectedStatsStep", "proxy_threshold", 0.5)]


@pytest.fixture
def data_pipeline(loader):
    """A recorded data pipeline on the loans sample with a small tree as its model."""
    return DataPipeline(loader, model=tree_model(3))


@pytest.fixture
def leaky_pipeline():
    return DataPipeline(dataset=leaky_dataset(), bias_params=LEAKY_BIAS, model=tree_model(3))


# ---- construction shared by the four classes ------------------------------------------

@pytest.mark.parametrize("cls", ALL)
def test_store_reads_through_to_the_data_pipeline(cls, data_pipeline, loader):
    p = cls(pipeline=data_pipeline)
    assert p.store._parent_store is data_pipeline.store and p.parent_id == data_pipeline.id
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert key not in p.store._db and getattr(p.store, key) is getattr(data_pipeline.store, key)
    assert p.get_dataset() is loader.initial_dataset
    assert p.get_debias_params_all() is loader.bias_params
    assert p.get_debias_params_by_key("protected") == "gender"
    assert p.get_debias_params_by_key("no_such_field") is None
    assert p.random_seed == 4 and p.state == PipelineState.IDLE
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        p.get_profile()


@pytest.mark.parametrize("cls", ALL)
def test_given_store_is_used_unchanged_and_the_pipeline_still_becomes_the_parent(cls, data_pipeline):
    store = Store()
    p = cls(pipeline=data_pipeline, store=store, record_to_db=False)
    assert p.store is store and store._parent_store is None and p.parent_id == data_pipeline.id
    assert store.computed_metrics == {} and store.protected_metrics == {} and store.diff_metrics == {}


@pytest.mark.parametrize("cls", ALL)
def test_without_pipeline_or_store_the_run_fails(cls):
    p = cls(record_to_db=False)
    assert p.parent_id is None and p.store._parent_store is None
    p.run()
    assert p.state == PipelineState.FAILED


@pytest.mark.parametrize("cls", ALL)
def test_parent_pipeline_among_further_keywords_is_refused(cls, data_pipeline):
    with pytest.raises(TypeError, match="parent_pipeline"):
        cls(pipeline=data_pipeline, parent_pipeline=data_pipeline, record_to_db=False)


@pytest.mark.parametrize("cls", ALL)
def test_pickles_by_module_path(cls, request):
    # The tree pipelines run on the loans loader (with its label encoders), the others on the leaky table.
    base = request.getfixturevalue("data_pipeline" if "Auto" in cls.__name__ else "leaky_pipeline")
    p = cls(pipeline=base, record_to_db=False)
    p.run()
    data = pickle.dumps(p)
    assert cls.__module__.encode() in data
    q = pickle.loads(data)
    assert type(q) is cls and q.name == p.name and q.state == p.state
    assert q.get_issues() is not None


# ---- the bias-source pipelines ---------------------------------------------------------

@pytest.mark.parametrize("cls", BIAS_SOURCE)
def test_bias_source_defaults(cls, data_pipeline):
    a = cls(pipeline=data_pipeline, fit_metrics=[], bias_metric=None, steps=[], record_to_db=False)
    b = cls(pipeline=data_pipeline, identify_model=False, record_to_db=False)
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert a.fit_metrics == [accuracy] and a.fit_metrics is not b.fit_metrics
    assert a.bias_metric is true_pos_rate
    kinds = [type(s) for s in a.steps]
    assert kinds[1:] == [S.FitSegmentStep, S.RankBiasedSegmentsStep, S.ProfilerStep, S.ProtectedStatsStep]
    fit = a.steps[1]
    assert fit.model is a.model and fit.fit_metrics is a.fit_metrics and fit.bias_metric is true_pos_rate
    assert a.steps[2].cutoff == 0.4 and a.steps[3].descriptive_metric is np.mean


def test_given_arguments_reach_the_steps(data_pipeline):
    model = tree_model()
    p = IdentifyBiasSources(data_pipeline, model, True, 3, None, ["feature_level"], fit_metrics=[equal_opportunity],
                            bias_metric=accuracy, cutoff=0.1, random_seed=9, record_to_db=False)
    label, fit, rank = p.steps[:3]
    assert (label.nr_groups, label.group_def, label.cluster_labels) == (3, ["feature_level"], None)
    assert fit.model is model and fit.train_model_segment is True and fit.bias_metric is accuracy
    assert fit.fit_metrics == [equal_opportunity] and rank.cutoff == 0.1 and p.random_seed == 9


def test_group_definitions_default_to_one_shared_list(data_pipeline):
    a = IdentifyBiasSources(pipeline=data_pipeline, record_to_db=False)
    b = IdentifyBiasSources(pipeline=data_pipeline, record_to_db=False)
    assert a.steps[0].group_def == ["unsupervised", "feature_level"] and a.steps[0].group_def is b.steps[0].group_def
    c = IdentifyFeatureLeakPipeline(pipeline=data_pipeline, record_to_db=False)
    d = IdentifyFeatureLeakPipeline(pipeline=data_pipeline, record_to_db=False)
    assert c.steps[0].group_def == ["cluster_level", "feature_level"] and c.steps[0].group_def is d.steps[0].group_def


def test_auto_min_cluster_size_reaches_the_three_group_thresholds(data_pipeline):
    p = IdentifyBiasSourcesAuto(pipeline=data_pipeline, min_cluster_size=500, record_to_db=False)
    label, _, rank, profile, stats = p.steps
    assert type(label) is S.GetTreeSegmentLabelStep
    assert (label.group_threshold, profile.group_threshold, stats.group_threshold) == (500, 500, 500)
    assert (label.proxy_threshold, label.skew_threshold, label.correlation_threshold, label.max_tree_depth) == \
        (0.5, 0.2, 0.2, 5)
    assert rank.cutoff == 0.4 and stats.sampling_threshold == 80 and stats.proxy_threshold == 0.5


@pytest.mark.parametrize("cls", BIAS_SOURCE)
def test_given_steps_are_kept_and_the_model_still_made(cls, data_pipeline):
    given = [S.RankBiasedSegmentsStep(cutoff=0.3)]
    p = cls(pipeline=data_pipeline, steps=given, cutoff=0.9, record_to_db=False)
    assert p.steps is given and len(given) == 1
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.fit_metrics == [accuracy]


@pytest.mark.parametrize("cls", BIAS_SOURCE)
def test_a_fitted_identify_model_warns_once_at_construction(cls, caplog, loader, data_pipeline):
    with caplog.at_level(logging.INFO):
        fitted = cls(pipeline=data_pipeline, identify_model=fitted_tree(loader.initial_dataset), record_to_db=False)
        fresh = cls(pipeline=data_pipeline, record_to_db=False)
    assert [m[:28] for m in messages(caplog, fitted, logging.WARNING)] == ["Warning: potential data leak"]
    assert messages(caplog, fresh, logging.WARNING) == []


def test_run_adopts_the_parent_model_and_records_the_change(caplog, data_pipeline, modified_events):
    identify_model = tree_model()
    p = IdentifyBiasSources(pipeline=data_pipeline, identify_model=identify_model)
    assert p.get_algorithm_class_name() == data_pipeline.get_algorithm_class_name()
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert messages(caplog, p).count("Using parent model") == 1
    assert p.model is data_pipeline.model and p.steps[1].model is identify_model
    assert modified_events.calls == [(p,)]
    assert identify_model.model_fitted is not None and data_pipeline.model.model_fitted is None
    assert p.store.thresholds == thresholds_of_bias_sources()
    assert p.get_issues() is p.store.issues_summary and p.get_profile() is p.store.profiler_dataframe_top5
    p.run()
    assert p.store.thresholds == thresholds_of_bias_sources() * 2 and len(modified_events.calls) == 2


def test_a_refused_run_adopts_nothing_and_records_no_change(data_pipeline, modified_events):
    identify_model = tree_model()
    p = IdentifyBiasSources(pipeline=data_pipeline, identify_model=identify_model, project=RefusingProject(),
                            record_to_db=False)
    p.run()
    assert p.model is identify_model and modified_events.calls == [] and p.state == PipelineState.IDLE


def test_without_parent_the_identify_model_is_kept(caplog, modified_events, loader):
    store = Store(DataPipeline(loader, record_to_db=False).store)
    identify_model = tree_model()
    p = IdentifyBiasSources(store=store, identify_model=identify_model, group_def=["feature_level"])
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert p.model is identify_model and modified_events.calls == [] and "Using parent model" not in messages(caplog, p)
    assert p.get_algorithm_class_name() is None


def test_a_parent_without_model_still_counts_as_parent(caplog, modified_events, data_pipeline):
    leak = IdentifyFeatureLeakPipeline(pipeline=data_pipeline)
    identify_model = tree_model()
    p = IdentifyBiasSources(pipeline=leak, identify_model=identify_model, group_def=["feature_level"])
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert p.model is None and p.steps[1].model is identify_model and modified_events.calls == [(p,)]


def test_a_parent_chain_that_leads_back_ends_the_algorithm_name_question():
    a = IdentifyBiasSources()
    b = IdentifyBiasSources(pipeline=a)
    a.parent_id = b.id
    assert a.parent is b and b.parent is a
    assert a.get_algorithm_class_name() is None and b.get_algorithm_class_name() is None


def test_feature_level_groups_only(data_pipeline):
    p = IdentifyBiasSources(pipeline=data_pipeline, identify_model=tree_model(), group_def=["feature_level"])
    p.run()
    tags = data_pipeline.store.tags
    assert "IdentifyBiasSources - groups by feature levels" in tags
    assert "IdentifyBiasSources - groups by unsupervised labels" not in tags
    assert all("__" in name for name in p.store.all_segment_labels)


def test_auto_keeps_its_own_model_and_names_it(caplog, data_pipeline, modified_events):
    p = IdentifyBiasSourcesAuto(pipeline=data_pipeline, min_cluster_size=300)
    own = p.model
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert p.model is own and modified_events.calls == [] and "Using parent model" not in messages(caplog, p)
    assert p.get_algorithm_class_name() == "RandomForest" and data_pipeline.get_algorithm_class_name() is None
    assert p.store.thresholds == thresholds_of_bias_sources(group=300)
    assert "IdentifyBiasSources - group by tree segmentation" in data_pipeline.store.tags


def test_auto_finds_the_planted_segment_of_the_loans_sample(caplog, loader):
    dp = DataPipeline(loader)
    dp.run()
    p = IdentifyBiasSourcesAuto(pipeline=dp, min_cluster_size=300)
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert not any("No segment" in m for m in messages(caplog, p, logging.WARNING))
    assert "'region' = south" in p.store.all_segment_labels
    issues = p.get_issues()
    assert list(issues.columns) == ["issue", "features", "segments"]
    assert any("'region' = south" in str(segments) for segments in issues["segments"])


def test_auto_with_default_settings_says_why_it_found_only_all(caplog, loader):
    dp = DataPipeline(loader, model=tree_model(3))
    dp.run()
    rows = len(dp.store.dataset.y_train)
    p = IdentifyBiasSourcesAuto(pipeline=dp)
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    assert p.store.all_segment_labels == ["All"]
    [warning] = [m for m in messages(caplog, p, logging.WARNING) if "No segment" in m]
    assert warning == (f"No segment of at least 1000 training rows (group_threshold; min_cluster_size of "
                       f"IdentifyBiasSourcesAuto) was found among the {rows} training rows, so only the segment "
                       "\"All\" is reported; lower that setting to look at smaller segments")


# ---- from_debias_pipeline ------------------------------------------------------------

@pytest.mark.parametrize("cls", BIAS_SOURCE)
def test_from_debias_pipeline_examines_the_last_repaired_dataset_with_its_own_segment_lists(cls, data_pipeline,
                                                                                          loader):
    ds = loader.initial_dataset
    first, last = training_subset(ds, 1500, "first"), training_subset(ds, 1800, "last")
    debias = FakeDebias(data_pipeline, [first, last])
    phase = IdentifyBiasSources(pipeline=data_pipeline, identify_model=tree_model(), store=debias.store,
                                group_def=["feature_level"])
    phase.run()
    labels, names, thresholds = (debias.store.segment_labels, debias.store.all_segment_labels,
                                 debias.store.thresholds)
    kept = (dict(labels), list(names), list(thresholds))

    p = cls.from_debias_pipeline(debias, identify_model=tree_model(), min_cluster_size=300) \
        if cls is IdentifyBiasSourcesAuto else cls.from_debias_pipeline(debias, identify_model=tree_model(),
                                                                        group_def=["feature_level"])
    assert p.get_dataset() is last and p.parent_id == data_pipeline.id
    assert p.store._parent_store is debias.store
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert debias.store.segment_labels is labels and debias.store.all_segment_labels is names
    assert (dict(labels), list(names), list(thresholds)) == kept
    assert all(len(mask) == 1800 for mask in p.store.segment_labels.values())
    assert p.store.all_segment_labels and p.store.thresholds


@pytest.mark.parametrize("cls", BIAS_SOURCE)
def test_from_debias_pipeline_shares_one_default_model_and_checks_its_input(cls, data_pipeline, loader):
    debias = FakeDebias(data_pipeline, [loader.initial_dataset])
    a = cls.from_debias_pipeline(debias, record_to_db=False)
    b = cls.from_debias_pipeline(debias, record_to_db=False)
    assert a.model is b.model and isinstance(a.model, DefaultRandomForestClassifier)
    with pytest.raises(IndexError):
        cls.from_debias_pipeline(FakeDebias(data_pipeline, []))
    with pytest.raises(TypeError, match="store"):
        cls.from_debias_pipeline(debias, store=Store())


# ---- the feature-leak pipelines ----------------------------------------------------------

@pytest.mark.parametrize("cls, tag", [(IdentifyFeatureLeakPipeline, "IdentifyDataLeakage"),
                                      (IdentifyFeatureLeakPipelineAuto, "IdentifyDataLeakageAuto")])
def test_feature_leak_construction(cls, tag, data_pipeline):
    a = cls(pipeline=data_pipeline, issue_metric=None, steps=[])
    b = cls(pipeline=data_pipeline, issue_metric=np.cov, record_to_db=False)
    assert data_pipeline.store.tags[-2:] == [tag, tag]
    assert a.model is None and a.issue_metric is np.corrcoef
    assert [type(s) for s in a.steps[1:]] == [S.TargetLeakageStep, S.DemographicLeakageStep]
    for s in a.steps[1:]:
        assert s.issue_metric is np.corrcoef and s.issue_threshold == 0.9 and s.group_threshold == 1000
    assert all(s.issue_metric is np.cov for s in b.steps[1:])
    assert a.get_algorithm_class_name() == data_pipeline.get_algorithm_class_name()


def test_feature_leak_auto_labels_with_a_stricter_proxy_threshold(data_pipeline):
    p = IdentifyFeatureLeakPipelineAuto(pipeline=data_pipeline, name="leaks", record_to_db=False)
    label = p.steps[0]
    assert type(label) is S.GetTreeSegmentLabelStep and p.name == "leaks" and p.store.leaks is p.store
    assert (label.proxy_threshold, label.group_threshold, label.max_tree_depth) == (0.6, 1000, 5)
    given = [S.TargetLeakageStep()]
    q = IdentifyFeatureLeakPipelineAuto(pipeline=data_pipeline, steps=given, record_to_db=False)
    assert q.steps is given and data_pipeline.store.tags[-1] == "IdentifyDataLeakageAuto"


def test_feature_leak_run_flags_the_copied_columns(leaky_pipeline):
    p = IdentifyFeatureLeakPipeline(pipeline=leaky_pipeline)
    p.run()
    assert p.state == PipelineState.COMPLETE
    target, demographic = p.get_issues_all()
    assert len(target) == len(demographic) == 2 * 4  # two levels of "c", four features
    flagged = [r for r in target if r[3] != "no_issue"] + [r for r in demographic if r[3] != "no_issue"]
    assert p.get_issues() == flagged
    assert {r[1] for r in flagged if r[3] == "target_leakage_issue"} == {"label_copy"}
    assert {r[1] for r in flagged if r[3] == "demograhic_leakage_issue"} == {"protected_copy"}
    th = p.store.thresholds
    assert [(s, k) for s, k, _ in th] == [(s, k) for s in ("TargetLeakageStep", "DemographicLeakageStep")
                                           for k in ("group_threshold", "issue_threshold", "issue_metric")]
    assert th[2][2] is np.corrcoef
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        p.get_profile()


def test_feature_leak_getters_fail_before_a_run(leaky_pipeline):
    p = IdentifyFeatureLeakPipelineAuto(pipeline=leaky_pipeline, record_to_db=False)
    with pytest.raises(AttributeError, match="target_leakage_data"):
        p.get_issues_all()
    with pytest.raises(AttributeError, match="issues_summary"):
        p.get_issues()


def test_without_an_estimator_library_only_the_identify_modules_are_missing():
    script = textwrap.dedent("""
        import sys
        sys.modules["xgboost"] = None  # import of xgboost fails, and the default models with it
        import ravo_core
        from ravo_core.pipelines.data_pipeline import DataPipeline
        from ravo_core.pipelines.repair_pipeline import RepairResamplePipeline
        for module in ("identify_pipeline", "identify_pipeline_auto"):
            try:
                __import__("ravo_core.pipelines." + module)
            except ImportError:
                pass
            else:
                raise SystemExit(module + " loaded")
        assert "IdentifyBiasSources" not in ravo_core.__all__ and "DataPipeline" in ravo_core.__all__
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("ok")
