import dataclasses
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from ravo_core import SimpleDataset, SimpleDatasetBuilder
from ravo_core.utils import split_dataset


def parts(cols=3, rows=(4, 2, 1)):
    arrays = []
    start = 0
    for r in rows:
        x = np.arange(start * cols, (start + r) * cols).reshape(r, cols)
        arrays += [x, np.arange(start, start + r) * 10]
        start += r
    return arrays


def make(names=("a", "b", "c"), **kw):
    return SimpleDataset(*parts(), list(names), **kw)


# ---------------------------------------------------------------- SimpleDataset

@pytest.mark.parametrize(
    "train_cols, valid_cols, test_cols, names, message",
    [
        (3, 3, 3, ["a", "b"], "Expecting 3 feature names but you provided 2."),
        (3, 4, 3, ["a", "b", "c"], "Expecting 3 features in validation array but you provided 4."),
        (3, 3, 5, ["a", "b", "c"], None),
        (3, 3, 5, ["a", "b"], "Expecting 3 feature names but you provided 2."),
    ],
)
def test_construction_checks_column_counts(train_cols, valid_cols, test_cols, names, message):
    xs = [np.zeros((2, c)) for c in (train_cols, valid_cols, test_cols)]
    with pytest.raises(ValueError) as err:
        SimpleDataset(xs[0], [0, 1], xs[1], [0, 1], xs[2], [0, 1], names)
    if message:
        assert str(err.value) == message


def test_one_dimensional_feature_array_is_refused():
    with pytest.raises(IndexError):
        SimpleDataset(np.zeros(3), [1], np.zeros(3), [1], np.zeros(3), [1], ["a"])


def test_joined_results_follow_train_valid_test_order():
    ds = make()
    xtr, ytr, xva, yva, xte, yte = ds.x_train, ds.y_train, ds.x_valid, ds.y_valid, ds.x_test, ds.y_test
    np.testing.assert_array_equal(ds.get_feature_column("b"), np.concatenate([xtr[:, 1], xva[:, 1], xte[:, 1]]))
    np.testing.assert_array_equal(ds.get_target_column(), np.concatenate([ytr, yva, yte]))
    np.testing.assert_array_equal(ds.get_feature_data(), np.vstack([xtr, xva, xte]))
    # New arrays each call: changing one leaves the record alone.
    ds.get_feature_column("a")[:] = -1
    ds.get_target_column()[:] = -1
    ds.get_feature_data()[:] = -1
    assert (ds.x_train >= 0).all() and (ds.y_train >= 0).all()


def test_empty_parts_and_unrelated_target_lengths_are_accepted():
    x = np.arange(6).reshape(2, 3)
    ds = SimpleDataset(x, [1, 2, 3, 4, 5], x[:0], [], x[:0], [9], ["a", "b", "c"])
    assert len(ds.get_feature_column("a")) == 2
    np.testing.assert_array_equal(ds.get_target_column(), [1, 2, 3, 4, 5, 9])


def test_feature_lookup_first_occurrence_and_exact_case():
    ds = make(names=("a", "b", "a"))
    np.testing.assert_array_equal(ds.get_feature_column("a")[:4], ds.x_train[:, 0])
    with pytest.raises(ValueError, match=r"^Unknown feature A in dataset\.$"):
        ds.get_feature_column("A")


def test_record_is_frozen_and_keeps_given_objects():
    x = parts()
    names = ["a", "b", "c"]
    ds = SimpleDataset(*x, names, target_name="t", name="n", target_categorical=False)
    assert ds.x_train is x[0] and ds.feature_names is names
    assert ds.target_name == "t" and ds.name == "n" and ds.is_target_categorical() is False
    for field in ("id", "x_train", "name"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(ds, field, 1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        del ds.name
    with pytest.raises(dataclasses.FrozenInstanceError):
        ds.other = 1
    with pytest.raises(TypeError):
        hash(ds)


def test_identity_equality_and_text_form():
    args = parts()
    a, b = SimpleDataset(*args, ["a", "b", "c"]), SimpleDataset(*args, ["a", "b", "c"])
    assert a.id != b.id and a.id.version == 4
    assert a == a and a != b
    text = repr(a)
    assert text.startswith("SimpleDataset(x_train=array(")
    assert text.endswith(f"target_categorical=True, id={a.id!r})")
    assert "feature_names=['a', 'b', 'c'], categorical_features=[], continuous_features=[], target_name=''" in text


def test_default_kind_lists_are_per_record_and_handed_out_live():
    a, b = make(), make()
    a.get_categorical_features().append("a")
    assert a.categorical_features == ["a"] and b.categorical_features == []
    a.get_continuous_features().append("b")
    assert a.continuous_features == ["b"]


def test_pickles_with_its_identifier():
    ds = make()
    back = pickle.loads(pickle.dumps(ds))
    assert back.id == ds.id
    np.testing.assert_array_equal(back.x_train, ds.x_train)


# ---------------------------------------------------------------- builder

RESET = dict(feature_data=None, target_data=None, name="", feature_names=[], categorical_features=[],
             continuous_features=[], target_name="", target_categorical=True)


def state(b):
    return {k: getattr(b, k) for k in RESET}


def test_new_and_reset_builders_hold_initial_values_and_calls_chain():
    b = SimpleDatasetBuilder()
    assert state(b) == RESET and list(b.train_indx) == list(b.valid_indx) == list(b.test_indx) == []
    same = (b.add_name("n").add_target_name("t").add_feature_names(["a"]).add_feature_data(np.ones((5, 1)))
            .add_target_data(np.ones(5)).add_categorical_features(["a"]).set_continuous_target()
            .set_categorical_target())
    assert same is b
    assert b.reset() is b and state(b) == RESET


def test_builder_copies_what_it_is_given():
    names, x, y = ["a", "b"], np.zeros((3, 2)), np.zeros(3)
    b = SimpleDatasetBuilder().add_feature_names(names).add_feature_data(x).add_target_data(y)
    names.append("c")
    x[:] = 1
    y[:] = 1
    assert b.feature_names == ["a", "b"] and (b.feature_data == 0).all() and (b.target_data == 0).all()


def test_feature_kinds_complement_each_other():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    b.add_continuous_features(["b"])
    assert b.continuous_features == ["b"] and sorted(b.categorical_features) == ["a", "c"]
    b.add_categorical_features(["a", "b"])
    assert b.categorical_features == ["a", "b"] and b.continuous_features == ["c"]
    b.add_categorical_features([])
    assert b.categorical_features == [] and sorted(b.continuous_features) == ["a", "b", "c"]
    with pytest.raises(ValueError) as err:
        b.add_continuous_features(["d", "b"])
    assert str(err.value) == "The features {'d'} are not in the set"
    assert sorted(b.continuous_features) == ["a", "b", "c"]


def test_kinds_before_names():
    b = SimpleDatasetBuilder()
    with pytest.raises(ValueError):
        b.add_categorical_features(["a"])
    b.add_continuous_features([])
    assert b.continuous_features == [] and b.categorical_features == []


def test_split_uses_split_dataset_with_normalised_proportions():
    x = np.arange(40).reshape(20, 2)
    b = SimpleDatasetBuilder().add_feature_data(x)
    b.add_train_test_valid_splits()
    expected = split_dataset(x, [0.6, 0.2, 0.2], 2)
    assert (tuple(b.train_indx), tuple(b.valid_indx), tuple(b.test_indx)) == tuple(map(tuple, expected))
    # Test part drawn first with scikit-learn's seeded split, as the splitter does.
    rest, test = train_test_split(list(range(20)), test_size=0.2, random_state=2)
    assert list(b.test_indx) == test
    b.add_train_test_valid_splits((60, 20, 20))
    assert list(b.test_indx) == test
    b.add_train_test_valid_splits((0.7, 0.2, 0.1), random_seed=5)
    norm = [p / 0.9999999999999999 for p in (0.7, 0.2, 0.1)]
    assert norm == [0.7000000000000001, 0.20000000000000004, 0.10000000000000002]
    assert list(b.test_indx) == list(split_dataset(x, norm, 5)[2])
    before = list(b.test_indx)
    with pytest.raises(ZeroDivisionError):
        b.add_train_test_valid_splits((0, 0, 0))
    assert list(b.test_indx) == before


def test_split_without_feature_data_is_a_type_error():
    with pytest.raises(TypeError):
        SimpleDatasetBuilder().add_train_test_valid_splits()


def test_build_selects_rows_in_drawn_order_and_stays_independent():
    x = np.arange(20).reshape(10, 2)
    y = np.arange(10) * 100
    b = (SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_feature_data(x).add_target_data(y)
         .add_continuous_features(["a"]).add_name("demo"))
    empty = b.build()
    assert empty.x_train.shape == (0, 2) and len(empty.get_target_column()) == 0
    b.add_train_test_valid_splits((0.6, 0.2, 0.2))
    ds = b.build()
    np.testing.assert_array_equal(ds.x_train, x[list(b.train_indx)])
    np.testing.assert_array_equal(ds.y_test, y[list(b.test_indx)])
    assert ds.name == "demo" and ds.continuous_features == ["a"] and ds.categorical_features == ["b"]
    assert b.build().id != ds.id
    b.add_feature_names(["p", "q"]).add_categorical_features(["p"])
    b.feature_data[:] = -1
    b.reset()
    assert ds.feature_names == ["a", "b"] and ds.continuous_features == ["a"] and (ds.x_train >= 0).all()


def test_build_failures():
    with pytest.raises(TypeError):
        SimpleDatasetBuilder().add_target_data([1]).build()
    with pytest.raises(TypeError):
        SimpleDatasetBuilder().add_feature_data(np.ones((2, 1))).build()
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_feature_data(np.ones((10, 1))).add_target_data(
        np.ones(10)).add_train_test_valid_splits()
    with pytest.raises(ValueError, match="Expecting 1 feature names but you provided 2."):
        b.build()
    short = SimpleDatasetBuilder().add_feature_names(["a"]).add_feature_data(np.ones((10, 1))).add_target_data(
        np.ones(3)).add_train_test_valid_splits()
    with pytest.raises(IndexError):
        short.build()


def test_from_dataframe_kinds_target_and_seed():
    rng = np.random.default_rng(1)
    df = pd.DataFrame({
        "num": rng.integers(0, 100, 50),
        "flag": rng.choice([True, False], 50),
        "colour": rng.choice(["red", "blue"], 50),
        "textnum": [str(v) for v in rng.integers(0, 100, 50)],
        "label": rng.integers(0, 2, 50),
    })
    original = df.copy()
    b = SimpleDatasetBuilder.from_dataframe(df)
    assert b.target_name == "label" and b.feature_names == ["num", "flag", "colour", "textnum"]
    assert sorted(b.categorical_features) == ["colour", "flag"]
    assert sorted(b.continuous_features) == ["num", "textnum"]
    assert b.target_categorical is False and b.name == ""
    pd.testing.assert_frame_equal(df, original)
    again = SimpleDatasetBuilder.from_dataframe(df)
    assert list(again.train_indx) == list(b.train_indx)
    first = SimpleDatasetBuilder.from_dataframe(df, target_feature="colour")
    assert first.target_name == "colour" and first.feature_names == ["num", "flag", "textnum", "label"]
    assert first.target_categorical is True
    with pytest.raises(KeyError):
        SimpleDatasetBuilder.from_dataframe(df, target_feature="missing")


@pytest.mark.parametrize("label, target, features", [(0, 0, [1, 2]), (1, 1, [0, 2]), (None, 2, [0, 1])])
def test_from_dataframe_integer_labels(label, target, features):
    # Only a missing label means the last column: column 0 is a target like any other.
    df = pd.DataFrame({0: ["a", "b"] * 5, 1: np.arange(10) % 2, 2: np.arange(10.0)})
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature=label)
    assert b.target_name == target and b.feature_names == features
    np.testing.assert_array_equal(b.target_data, df[target].to_numpy())


def test_from_dataframe_distinct_ratio_on_many_rows():
    n = 10_000
    df = pd.DataFrame({"nine": np.arange(n) % 9, "ten": np.arange(n) % 10, "y": np.arange(n) % 2})
    b = SimpleDatasetBuilder.from_dataframe(df)
    assert b.categorical_features == ["nine"] and b.continuous_features == ["ten"]
    assert b.target_categorical is True


def test_from_dataframe_without_rows_fails():
    with pytest.raises(ZeroDivisionError):
        SimpleDatasetBuilder.from_dataframe(pd.DataFrame({"a": [], "y": []}))
