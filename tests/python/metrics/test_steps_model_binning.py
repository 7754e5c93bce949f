import numpy as np
import pytest
from steps_model_fixtures import host, make_dataset

import ravo_core
from ravo_core.dataset import Dataset
from ravo_core.pipelines.steps import BinningStep, make_binned_dataset

DEFAULT_LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def dataset_of(x_train, x_valid, features, cont, cat=()):
    x_train, x_valid = np.asarray(x_train), np.asarray(x_valid)
    col = {"features_col": np.array(features), "cat_col": np.array(cat, dtype=str),
           "cont_col": cont if cont is None else np.array(cont, dtype=str)}
    return Dataset(x_train=x_train, y_train=np.arange(len(x_train)) % 2, protected_train=np.ones(len(x_train)),
                   x_valid=x_valid, y_valid=np.arange(len(x_valid)) % 2, protected_valid=np.zeros(len(x_valid)),
                   col=col)


def run_binning(ds, step=None):
    p = host(dataset=ds)
    (step or BinningStep()).execute(p.log, p)
    return p.store


def test_settings():
    a, b = BinningStep(), BinningStep(binning_quantiles=0)
    assert a.binning_quantiles == b.binning_quantiles == DEFAULT_LEVELS
    assert type(a.binning_quantiles[0]) is int and a.binning_quantiles is not b.binning_quantiles
    a.binning_quantiles.append(1.0)
    assert BinningStep().binning_quantiles == DEFAULT_LEVELS
    mine = [0.5]
    assert BinningStep(mine).binning_quantiles is mine
    assert BinningStep.__doc__.startswith("Bin the dataset")
    assert make_binned_dataset.__doc__.startswith(" create a binned dataset")
    assert ravo_core.make_binned_dataset is make_binned_dataset and ravo_core.BinningStep is BinningStep
    p = host(dataset=make_dataset())
    with pytest.raises(TypeError):
        BinningStep().execute(p.log, p, extra=1)


def test_one_to_eleven():
    column = np.arange(1, 12, dtype=float)
    ds = dataset_of(np.c_[column, column * 10], [[0.5, 1], [12, 1], [2, 1]], ["x", "copied"], ["x"])
    store = run_binning(ds)
    assert list(store.feature_thresholds) == ["x"]
    assert store.feature_thresholds["x"].tolist() == list(range(1, 11))
    binned = store.binned_dataset
    assert binned.x_train[:, 0].tolist() == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert binned.x_valid[:, 0].tolist() == [0, 10, 1]
    assert binned.x_train[:, 1].tolist() == (column * 10).tolist()
    assert binned.x_train.dtype == binned.x_valid.dtype == np.float64


def test_constant_column_and_repeated_edges():
    ds = dataset_of(np.full((6, 1), 3.0), [[3.0], [2.0], [3.5]], ["c"], ["c"])
    store = run_binning(ds)
    assert store.feature_thresholds["c"].tolist() == [3.0] * 10
    assert store.binned_dataset.x_train[:, 0].tolist() == [0] * 6
    assert store.binned_dataset.x_valid[:, 0].tolist() == [0, 0, 10]


@pytest.mark.parametrize("levels", [DEFAULT_LEVELS, [0.05, 0.33, 0.5, 0.97, 1.0], [0.25]])
def test_edges_and_bins_equal_numpys(levels):
    rng = np.random.default_rng(12)
    x_train = np.c_[rng.normal(size=501), rng.integers(0, 7, 501), rng.exponential(size=501)]
    x_valid = np.c_[rng.normal(size=77), rng.integers(-1, 9, 77), rng.exponential(size=77)]
    ds = dataset_of(x_train, x_valid, ["n", "i", "e"], ["e", "n", "i"])
    store = run_binning(ds, BinningStep(levels))
    assert list(store.feature_thresholds) == ["n", "i", "e"]  # column order
    for i, name in enumerate(["n", "i", "e"]):
        edges = np.quantile(x_train[:, i], levels)
        assert store.feature_thresholds[name].tobytes() == edges.tobytes()
        assert store.feature_thresholds[name].dtype == np.float64
        for src, out in ((x_train, store.binned_dataset.x_train), (x_valid, store.binned_dataset.x_valid)):
            assert (out[:, i] == np.searchsorted(edges, src[:, i], side="left")).all()


def test_only_listed_features_are_binned():
    x = np.arange(24, dtype=np.int32).reshape(12, 2)
    ds = dataset_of(x, x[:3], ["a", "b"], ["b", "not a feature"])
    store = run_binning(ds)
    assert list(store.feature_thresholds) == ["b"]
    assert store.binned_dataset.x_train[:, 0].tolist() == x[:, 0].astype(float).tolist()


def test_no_continuous_columns():
    ds = make_dataset(col={"features_col": np.array(["a", "b", "c"]), "cat_col": np.array(["a", "b", "c"]),
                           "cont_col": np.array([], dtype=str)})
    store = run_binning(ds)
    assert store.feature_thresholds == {}
    assert store.binned_dataset.x_train.tobytes() == ds.x_train.astype(float).tobytes()
    assert store.binned_dataset.x_train is not ds.x_train


def test_cont_col_none_stores_nothing():
    ds = dataset_of(np.ones((3, 1)), np.ones((2, 1)), ["a"], None)
    store = run_binning(ds)
    for key in ("binned_dataset", "feature_thresholds"):
        with pytest.raises(AttributeError):
            getattr(store, key)


def test_binned_dataset_continues_the_history():
    parent = make_dataset(name="parent")
    ds = make_dataset(seed=3, history=parent.history, name="initial")
    store = run_binning(ds)
    binned = store.binned_dataset
    for attr in ("y_train", "protected_train", "y_valid", "protected_valid", "col"):
        assert getattr(binned, attr) is getattr(ds, attr)
    assert binned.name is None
    assert binned.history[:-1] == ds.history and len(ds.history) == 2
    assert binned.history[-1] == (binned.id, None, binned.checksum)


def test_make_binned_dataset_uses_the_parents_history_and_the_name_given():
    parent = make_dataset()
    x = np.zeros((2, 3))
    built = make_binned_dataset(parent, x, np.zeros(2), np.zeros(2), x.copy(), np.zeros(2), np.zeros(2), parent.col,
                                "binned")
    assert built.name == "binned" and built.history[0] is parent.history[0] and len(parent.history) == 1
    with pytest.raises(TypeError):
        make_binned_dataset(parent, x)


def test_non_numeric_features_fail_and_store_nothing():
    x = np.array([["a", "1"], ["b", "2"]], dtype=object)
    ds = dataset_of(x, x, ["t", "n"], ["n"])
    p = host(dataset=ds)
    with pytest.raises(ValueError):
        BinningStep().execute(p.log, p)
    assert not hasattr(p.store, "binned_dataset") and not hasattr(p.store, "feature_thresholds")
