"""The data pipeline: construction from a loader or a dataset, its store, its run, pickling."""
import logging
import pickle

import pytest

import ravo_core
from ravo_core.metrics import accuracy, true_pos_rate
from ravo_core.model import DefaultRandomForestClassifier
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines import steps as S
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.store import Store

from pipelines_fixtures import SMALL_BIAS, fitted_tree, loader, messages, small_dataset, tree_model  # noqa: F401

NEEDS_SOURCE = "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"
NEEDS_BIAS = "A DataPipeline object needs bias parameters passed in the bias_params variable"
REMOVED_COLUMN = "Ravo removed the column encoding the protected attribute values"
DATA_LEAK = "Warning: potential data leak."


@pytest.mark.parametrize("kwargs, message", [
    ({}, NEEDS_SOURCE),
    ({"dataset_loader": None, "dataset": None, "bias_params": SMALL_BIAS}, NEEDS_SOURCE),
    ({"dataset": "DATASET"}, NEEDS_BIAS),
    ({"dataset": "DATASET", "dataset_loader": "LOADER"}, NEEDS_BIAS),
])
def test_refuses_missing_source_or_bias_params_before_touching_the_store(kwargs, message):
    store = Store()
    kwargs = {k: (small_dataset() if v == "DATASET" else v) for k, v in kwargs.items()}
    if kwargs.get("dataset_loader") == "LOADER":
        kwargs["dataset_loader"] = object()
    with pytest.raises(ValueError, match=message):
        DataPipeline(store=store, record_to_db=False, **kwargs)
    assert store.get("dataset", None) is None and store.get("repaired_datasets", None) is None


def test_loader_fills_the_store_and_ignores_a_bias_params_argument(loader):
    p = DataPipeline(loader, bias_params=SMALL_BIAS, record_to_db=False)
    store = p.store
    assert store.dataset is loader.initial_dataset
    assert store.bias_params is loader.bias_params
    assert store.encoder is loader.encoder
    assert store.model is None
    assert p.dataset_loader is loader and p.refit is False
    assert isinstance(p.model, DefaultRandomForestClassifier)
    assert p.get_algorithm_class_name() == "RandomForest"
    assert p.get_model() is p.model and p.get_model_fit() is None
    assert p.get_model_architecture() is p.model.model_architecture
    assert p.get_dataset() is loader.initial_dataset and p.get_debias_params_all() is loader.bias_params
    assert store.tags == ["data pipeline"]
    containers = [store.repaired_datasets, store.computed_metrics, store.protected_metrics, store.diff_metrics,
                  store.kpis]
    assert containers == [[], {}, {}, {}, {}] and len({id(c) for c in containers}) == 5
    assert p.state == PipelineState.IDLE and p.steps is None and p.name.startswith("DataPipeline")
    assert p.get_debias_params_by_key("protected") is None and p.auto_debias() is None


def test_dataset_beside_a_loader_wins_and_writes_no_encoder(loader):
    ds = small_dataset()
    p = DataPipeline(dataset_loader=loader, dataset=ds, bias_params=SMALL_BIAS, record_to_db=False)
    assert p.store.dataset is ds and p.store.bias_params is SMALL_BIAS
    assert p.store.get("encoder", "absent") == "absent"
    assert p.dataset_loader is loader


def test_defaults_are_made_afresh_for_every_pipeline():
    ds = small_dataset()
    a = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, metrics=[], record_to_db=False)
    b = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, record_to_db=False)
    assert a.metrics == [true_pos_rate] and b.metrics == [true_pos_rate] and a.metrics is not b.metrics
    assert a.model is not b.model
    given = [accuracy]
    c = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, metrics=given, record_to_db=False)
    assert c.metrics is given


def test_a_given_store_keeps_the_containers_its_chain_holds_and_gets_its_inputs_overwritten():
    parent = Store()
    shared = {"kpis": {"k": 1}, "tags": ["earlier"], "repaired_datasets": ["r"], "computed_metrics": {"x": []}}
    for key, value in shared.items():
        setattr(parent, key, value)
    store = Store(parent)
    store.dataset = "old"
    store.model = "old"
    ds = small_dataset()
    model = tree_model()
    p = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, model=model, store=store, record_to_db=False)
    assert p.store is store
    for key, value in shared.items():
        assert getattr(store, key) is value
    assert parent.tags == ["earlier", "data pipeline"]
    assert store.dataset is ds and store.model is model and p.model is model
    assert store.protected_metrics == {} and "protected_metrics" not in parent._db


@pytest.mark.parametrize("fitted, expected", [(True, [DATA_LEAK, REMOVED_COLUMN]), (False, [REMOVED_COLUMN])])
def test_warnings_at_construction(caplog, fitted, expected):
    ds = small_dataset()
    model = fitted_tree(ds) if fitted else tree_model()
    with caplog.at_level(logging.INFO):
        p = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, model=model, record_to_db=False)
    warned = messages(caplog, p, logging.WARNING)
    assert [w[:len(e)] for w, e in zip(warned, expected)] == expected and len(warned) == len(expected)


def test_a_keyword_the_base_does_not_take_is_a_type_error():
    with pytest.raises(TypeError):
        DataPipeline(dataset=small_dataset(), bias_params=SMALL_BIAS, record_to_db=False, colour="red")


def test_default_run_fits_measures_and_reuses_its_steps():
    ds = small_dataset()
    p = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, model=tree_model(), record_to_db=False)
    p.run()
    assert p.state == PipelineState.COMPLETE
    kinds = [type(s) for s in p.steps]
    assert kinds == [S.FitModelStep, S.CalculateMetricsStep, S.DataPipelineKPIsStep, S.BinningStep]
    assert p.steps[0].refit is False and p.steps[1].metrics is p.metrics
    assert p.get_model_fit() is not None
    assert len(p.get_metrics_for_pipeline()[p.name]) == 1
    assert len(p.get_protected_metrics()[p.name]) == 1
    assert p.get_diff_metrics()[p.name] == []
    assert p.store.binned_dataset is not None
    first = list(p.steps)
    fit = p.get_model_fit()
    p.run()
    assert p.state == PipelineState.COMPLETE and p.steps == first
    assert all(a is b for a, b in zip(p.steps, first))
    assert p.get_model_fit() is fit


def test_steps_are_built_from_the_store_at_the_first_run():
    p = DataPipeline(dataset=small_dataset(), bias_params=SMALL_BIAS, model=tree_model(), steps=[],
                     record_to_db=False)
    replacement = small_dataset(seed=1, name="replacement")
    p.store.dataset = replacement
    p.init_steps()
    assert p.steps[0].x is replacement.x_train and p.steps[1].label is replacement.y_valid


def test_given_steps_are_kept_unchanged():
    ds = small_dataset()
    given = [S.BinningStep()]
    p = DataPipeline(dataset=ds, bias_params=SMALL_BIAS, steps=given, record_to_db=False)
    p.run()
    assert p.steps is given and len(given) == 1 and p.state == PipelineState.COMPLETE


def test_an_error_while_building_steps_reaches_the_caller():
    p = DataPipeline(dataset=small_dataset(), bias_params=SMALL_BIAS, record_to_db=False)
    p.store.dataset = object()
    with pytest.raises(AttributeError):
        p.run()
    assert p.state == PipelineState.IDLE


def test_pickles_by_module_path_and_restores_without_the_constructor(loader):
    p = DataPipeline(loader, model=tree_model(), record_to_db=False)
    p.run()
    data = pickle.dumps(p)
    assert b"ravo_core.pipelines.data_pipeline" in data
    q = pickle.loads(data)
    assert type(q) is DataPipeline and q.name == p.name and q.state == PipelineState.COMPLETE
    assert q.log.name == p.log.name
    assert q.get_metrics_for_pipeline() == p.get_metrics_for_pipeline()
    assert q.store.get("dataset", None) is None  # the table is not pickled with the store


def test_recorded_pipeline_gets_a_record_id(loader):
    p = DataPipeline(loader, model=tree_model())
    assert isinstance(p.id, int) and p.id > 0


# The full export lists appear once every pipeline module of the package is built.
def test_package_fronts_export_every_pipeline_name():
    assert len(ravo_core.__all__) == 85 and len(set(ravo_core.__all__)) == 82
    assert len(ravo_core.pipelines.__all__) == 33
    scope = {}
    exec("from ravo_core import *", scope)
    assert set(ravo_core.__all__) <= set(scope)
    for name in ("DataPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipeline",
                 "IdentifyFeatureLeakPipelineAuto", "RepairResamplePipeline", "DebiasPipeline",
                 "EvaluateDebiasPipeline", "InferProtectedDataPipeline", "EvaluateSourcesBiasStep"):
        assert scope[name] is getattr(ravo_core.pipelines, name)
