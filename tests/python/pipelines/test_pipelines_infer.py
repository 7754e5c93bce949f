"""Inferring a missing two-class protected attribute: the step's decision rule and writes, and the pipeline."""
import logging
import math
import pickle

import numpy as np
import pytest
from sklearn.preprocessing import LabelEncoder

import ravo_core
from ravo_core.metrics import metric_protected, true_pos_rate
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines import steps as S
from ravo_core.pipelines.data_pipeline import DataPipeline
from ravo_core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline, ProtectedInferenceStep
from ravo_core.store import Store

from pipelines_fixtures import loader, messages, run_logged, tree_model  # noqa: F401

BIAS = ravo_core.BiasParams("sex", "m", "f", 1, 0)
COL = {"features_col": np.array(["key", "linked", "num"]), "cat_col": np.array(["linked"]),
       "cont_col": np.array(["key", "num"])}
LIKELY = {0: (0.6, 0.4), 1: (0.2, 0.8), 2: (0.5, 0.5)}


def dataset(keys_train, linked_train, keys_valid, linked_valid, protected=("m", "f")):
    def x(keys, linked):
        return np.column_stack([np.asarray(keys, float), np.asarray(linked, float), np.zeros(len(keys))])

    def prot(n):
        return np.array([protected[i % 2] for i in range(n)])

    return ravo_core.Dataset(x_train=x(keys_train, linked_train), y_train=np.arange(len(keys_train)) % 2,
                             protected_train=prot(len(keys_train)), x_valid=x(keys_valid, linked_valid),
                             y_valid=np.arange(len(keys_valid)) % 2, protected_valid=prot(len(keys_valid)), col=COL,
                             history=[])


class Host:
    """What the step reads of a pipeline: its store and steps."""

    def __init__(self, ds, encoder=None, steps=(), **entries):
        self.store = Store()
        self.store.dataset = ds
        self.store.encoder = encoder
        self.store.bias_params = BIAS
        for k, v in entries.items():
            setattr(self.store, k, v)
        self.steps = list(steps)


def infer(ds, table=LIKELY, key=None, host=None, **kwargs):
    host = host or Host(ds)
    ProtectedInferenceStep("gender", "linked", table, key, **kwargs).execute(logging.getLogger("infer"), host)
    return host


def classes(ds):
    return list(ds.protected_train) + list(ds.protected_valid)


# --- the decision rule ---------------------------------------------------------------------

@pytest.mark.parametrize("priors, expected", [
    ({}, ["0", "1", "0"]),                                   # per record: ln .6 > ln .4, ln .2 < ln .8, a tie
    ({"class0_prior": 0.2, "class1_prior": 0.8}, ["1", "1", "1"]),
    ({"class0_prior": 0.9, "class1_prior": 0.1}, ["0", "0", "0"]),
])
def test_without_key_every_record_is_decided_alone(priors, expected):
    ds = dataset([0, 0], [0, 1], [0], [2])
    infer(ds, **priors)
    assert classes(ds) == expected


def test_a_key_pools_the_counts_of_both_parts():
    # Key 1: value 0 three times (twice in training, once in validation) and value 1 once:
    # 3 ln .6 + ln .2 < 3 ln .4 + ln .8, so class 1 for all four. Key 2: value 0 alone, class 0.
    ds = dataset([1, 1, 2, 1], [0, 0, 0, 1], [1, 2], [0, 0])
    infer(ds, key="key")
    assert classes(ds) == ["1", "1", "0", "1", "1", "0"]
    s0 = math.log(0.5) + 3 * math.log(0.6) + math.log(0.2)
    s1 = math.log(0.5) + 3 * math.log(0.4) + math.log(0.8)
    assert s0 < s1


def test_impossible_values_and_missing_keys():
    table = {0: (0.0, 0.5), 1: (0.0, 0.0), 2: (0.9, 0.1)}
    ds = dataset([1, 1, 2, np.nan], [2, 0, 1, 2], [np.nan], [0])
    infer(ds, table=table, key="key")
    # Key 1: a likelihood 0 under class 0 decides; key 2: 0 under both is a tie; NaN keys form no group.
    assert classes(ds) == ["1", "1", "0", "f", "m"]


def test_encoded_linked_values_are_looked_up_by_their_text():
    encoder = LabelEncoder().fit(np.array(["1", "2", "own"]))  # codes: "1" 0, "2" 1, "own" 2
    ds = dataset([0, 1], [2.0, 1.0], [2], [0.0])
    table = {"own": (0.9, 0.1), "2": (0.1, 0.9), "1": (0.9, 0.1)}
    infer(ds, table=table, host=Host(ds, encoder={"linked": encoder}))
    assert classes(ds) == ["0", "1", "0"]
    # Without an encoder for the column, the raw values are the keys.
    for enc in (None, {}, {"other": encoder}):
        ds = dataset([0], [2.0], [1], [1.0])
        infer(ds, table={2: (0.1, 0.9), 1: (0.9, 0.1)}, host=Host(ds, encoder=enc))
        assert classes(ds) == ["1", "0"]


# --- what is written -----------------------------------------------------------------------

@pytest.mark.parametrize("protected, privileged_class, expected", [
    (("m", "f"), 0, ("0", "1")),
    (("m", "f"), 1, ("1", "0")),
    ((5, 7), 0, (0, 1)),
    ((5.0, 7.0), 1, (1.0, 0.0)),
])
def test_classes_and_bias_parameters_agree_in_type(caplog, protected, privileged_class, expected):
    ds = dataset([0, 0], [0, 1], [1], [0], protected=protected)
    train, valid = ds.protected_train, ds.protected_valid
    old_step = S.CalculateMetricsStep(bias_params=BIAS)
    host = Host(ds, steps=[old_step, S.BinningStep()])
    with caplog.at_level(logging.INFO):
        infer(ds, host=host, privileged_class=privileged_class)
    assert caplog.messages[-1] == 'Infering protected feature "gender" using feature "linked"'
    params = host.store.bias_params
    assert params == ravo_core.BiasParams("gender", expected[0], expected[1], 1, 0)
    assert type(params.privileged) is type(train[0].item())
    assert classes(ds) == [train.dtype.type(c).item() for c in (0, 1, 0)]
    assert ds.protected_train is train and ds.protected_valid is valid and train.dtype.kind == valid.dtype.kind
    assert not train.flags.writeable and not valid.flags.writeable
    # The measuring step built before the run measures with the inferred groups.
    assert old_step.bias_params is params


@pytest.mark.parametrize("breaks", ["missing value", "no encoder", "no bias params", "table none"])
def test_a_failure_leaves_the_arrays_as_they_were(breaks):
    ds = dataset([0, 1], [0, 1], [2], [2])
    host = Host(ds)
    table = dict(LIKELY)
    if breaks == "missing value":
        del table[2]
    elif breaks == "no encoder":
        del host.store.encoder
    elif breaks == "no bias params":
        del host.store.bias_params
    else:
        table = None
    with pytest.raises((KeyError, AttributeError, TypeError)):
        infer(ds, table=table, host=host)
    assert classes(ds) == ["m", "f", "m"]
    assert not ds.protected_train.flags.writeable and not ds.protected_valid.flags.writeable
    assert getattr(host.store, "bias_params", BIAS) is BIAS


def test_unknown_columns_fail_before_anything_is_touched():
    ds = dataset([0], [0], [0], [0])
    for kwargs in ({"key": "nope"}, {}):
        step = ProtectedInferenceStep("gender", "nope" if not kwargs else "linked", LIKELY, kwargs.get("key"))
        with pytest.raises(IndexError):
            step.execute(logging.getLogger("infer"), Host(ds))
    assert classes(ds) == ["m", "m"]


def test_step_attributes():
    step = ProtectedInferenceStep("g", "l", LIKELY, "k", 0.3, 0.7, 5)
    assert (step.inferred_feature, step.linked_feature, step.feature_prob_lookup, step.key_feature,
            step.class0_prior, step.class1_prior, step.privileged_class, step.unprivileged_class) == \
        ("g", "l", LIKELY, "k", 0.3, 0.7, 5, 0)
    assert ProtectedInferenceStep(privileged_class=0).unprivileged_class == 1
    assert type(pickle.loads(pickle.dumps(step))) is ProtectedInferenceStep


# --- the pipeline --------------------------------------------------------------------------

HOUSING = {"own": (0.8, 0.2), "rent": (0.2, 0.8), "free": (0.5, 0.5), "mortgage": (0.6, 0.4)}


@pytest.mark.parametrize("kwargs, message", [
    ({}, "infer_feature must be specified."),
    ({"infer_feature": "g"}, "linked_feature must be specified."),
    ({"infer_feature": "g", "linked_feature": "housing"}, "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"infer_feature": "g", "linked_feature": "housing", "feature_prob_lookup": {}},
     "feature_prob_lookup (linked likelihoods) must be specified."),
])
def test_constructor_checks(loader, kwargs, message):
    with pytest.raises(ValueError) as e:
        InferProtectedDataPipeline(loader, **kwargs)
    assert str(e.value) == message


def test_construction_and_steps(loader):
    p = InferProtectedDataPipeline(loader, model=tree_model(3), infer_feature="g", linked_feature="housing",
                                   feature_prob_lookup=HOUSING, privileged_class=1, record_to_db=False)
    assert isinstance(p, DataPipeline) and p.name.startswith("InferProtectedPipeline")
    assert (p.store.infer_feature, p.store.linked_feature, p.store.data_key_column) == ("g", "housing", None)
    assert p.store.feature_lookup_probs is HOUSING and "feature_prob_lookup" not in p.store._db
    assert p.privileged_class == 1
    p.init_steps()
    kinds = [type(s) for s in p.steps]
    assert kinds == [ProtectedInferenceStep, S.FitModelStep, S.CalculateMetricsStep, S.DataPipelineKPIsStep,
                     S.BinningStep]
    first = list(p.steps)
    p.init_steps()
    assert p.steps == first
    step = p.steps[0]
    assert (step.inferred_feature, step.linked_feature, step.key_feature, step.privileged_class) == \
        ("g", "housing", None, 1)

    only = [S.BinningStep()]
    q = InferProtectedDataPipeline(loader, steps=only, infer_feature="g", linked_feature="housing",
                                   feature_prob_lookup=HOUSING, record_to_db=False)
    q.init_steps()
    assert q.steps is only and len(only) == 1


def test_infers_and_measures_with_the_inferred_groups(caplog, loader):
    p = InferProtectedDataPipeline(loader, model=tree_model(3), infer_feature="g", linked_feature="housing",
                                   feature_prob_lookup=HOUSING, record_to_db=False)
    ds = p.get_dataset()
    assert run_logged(caplog, p) == PipelineState.COMPLETE
    params = p.get_debias_params_all()
    assert params.protected == "g" and (params.privileged, params.unprivileged) == (0.0, 1.0)
    assert params.positive_outcome_label == loader.bias_params.positive_outcome_label
    values = set(ds.protected_train) | set(ds.protected_valid)
    assert values == {0.0, 1.0}
    # Inferred by housing: every "rent" row is class 1.
    housing = ds.get_dataset_column("housing")[0]
    rent = list(loader.encoder["housing"].classes_).index("rent")
    assert set(ds.protected_train[housing == rent]) == {1.0}

    # The metrics are per inferred group, with the inferred parameters.
    assert p.steps[2].bias_params is params
    pred = p.get_model().predict(ds.x_valid)
    expected = metric_protected(metric=true_pos_rate, pred=pred, label=ds.y_valid, protected=ds.protected_valid,
                                data=ds.x_valid, positive_outcome_label=params.positive_outcome_label,
                                negative_outcome_label=params.negative_outcome_label, privileged=0.0, unprivileged=1.0)
    [got] = p.get_protected_metrics()[p.name]
    assert got == expected
    assert not any(isinstance(v, float) and math.isnan(v) for v in got["true_pos_rate"] if not isinstance(v, str))


def test_built_from_a_dataset_without_encoder_the_run_fails_and_nothing_is_written(caplog):
    ds = dataset([0, 1], [0, 1], [2], [2])
    p = InferProtectedDataPipeline(dataset=ds, bias_params=BIAS, model=tree_model(), infer_feature="g",
                                   linked_feature="linked", feature_prob_lookup=LIKELY, record_to_db=False)
    assert run_logged(caplog, p) == PipelineState.FAILED
    assert "encoder" in messages(caplog, p, logging.ERROR)[-1]
    assert classes(ds) == ["m", "f", "m"] and p.get_debias_params_all() is BIAS


def test_pickles_by_module_path(loader):
    p = InferProtectedDataPipeline(loader, infer_feature="g", linked_feature="housing", feature_prob_lookup=HOUSING,
                                   record_to_db=False)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is InferProtectedDataPipeline
    assert type(q).__module__ == "ravo_core.pipelines.infer_protected_pipeline"
    assert q.privileged_class == 0 and q.store.feature_lookup_probs == HOUSING
    # Restored, it holds no data: running it again says so and how to build a new one.
    with pytest.raises(RuntimeError, match=f"^InferProtectedDataPipeline {q.name} holds no data, so it cannot run.*"
                                           "Build a new InferProtectedDataPipeline from a loader of the data"):
        q.run()
