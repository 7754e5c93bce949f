import logging
import re

import numpy as np
import pandas as pd
import pytest

import ravo_core.dataset_loader as loader_module
from dataset_fixtures import BP, NUM_BP, numbered, people
from sklearn.preprocessing import LabelEncoder

from ravo_core import (BiasParams, ConvertUnknownToNaN, DatasetLoader, Dropna, EncodeLabels,
                       dataset_loader_from_pandas, load_sample, split_dataset)
from ravo_core.metrics import metric_protected, true_pos_rate

# ---- protected column, transforms and encoding ---------------------------------------


@pytest.mark.parametrize("transforms", [None, []])
def test_without_transforms_no_encoding(transforms):
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=transforms)
    assert loader.encoder is None and loader.bias_params is loader.natural_bias_params is BP


def test_label_encoding_last_gives_codes_in_bias_params():
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=[Dropna, EncodeLabels])
    assert loader.natural_bias_params is BP
    assert loader.bias_params == BiasParams("sex", 1, 0, 1, 0)  # f < m, no < yes
    assert list(loader.encoder) == ["city", "sex", "y"]  # the categorical columns, protected and label included
    assert set(loader.initial_dataset.y_train) <= {0, 1}



def test_encoder_map_survives_later_transforms_that_return_none():
    # Dropping rows after the encoding used to discard the map: text bias parameters then
    # met an encoded table and every group was empty.
    frame = people(40)
    frame.loc[3, "city"] = "?"
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BP,
                                        transforms=[ConvertUnknownToNaN, EncodeLabels, Dropna])
    assert list(loader.encoder) == ["city", "sex", "y"]
    assert loader.natural_bias_params is BP and loader.bias_params == BiasParams("sex", 1, 0, 1, 0)
    ds = loader.initial_dataset
    assert ds.x_train.dtype != object and set(ds.protected_train) == {0, 1}
    _, priv, _, unpriv = metric_protected(metric=true_pos_rate, pred=ds.y_valid, label=ds.y_valid,
                                          protected=ds.protected_valid, privileged=loader.bias_params.privileged,
                                          unprivileged=loader.bias_params.unprivileged,
                                          positive_outcome_label=loader.bias_params.positive_outcome_label)["true_pos_rate"]
    assert priv == unpriv == 1.0


def test_last_encoder_map_wins():
    class Recoded:
        """A second encoding step whose map differs from the first one's."""
        @staticmethod
        def encode(data, **kwargs):
            return data, {"sex": LabelEncoder().fit(["m", "f", "e"]), "y": LabelEncoder().fit(["yes", "no"])}

    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=[EncodeLabels, Recoded, Dropna])
    assert list(loader.encoder) == ["sex", "y"] and loader.bias_params == BiasParams("sex", 2, 1, 1, 0)


def test_numeric_label_and_protected_columns_encode_through_their_texts():
    frame = numbered(20)
    frame["s"] = np.array([10, 9] * 10)
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("s", 10, 9, 1, 0), cat_col=["s", "y"],
                                        cont_col=["a", "b"], transforms=[EncodeLabels])
    # Texts order "10" before "9".
    assert loader.bias_params == BiasParams("s", 0, 1, 1, 0)
    assert loader.natural_bias_params == BiasParams("s", 10, 9, 1, 0)


def test_kinds_are_guessed_unless_both_are_given():
    frame = people()
    guessed = dataset_loader_from_pandas(frame, "y", bias_params=BP, cat_col=["age", "score"])
    col = guessed.initial_dataset.col
    assert sorted(col["cat_col"].tolist()) == ["city"] and sorted(col["cont_col"].tolist()) == ["age", "score"]
    given = dataset_loader_from_pandas(frame, "y", bias_params=BP, cat_col=("city", "ghost", 7), cont_col=["age"])
    col = given.initial_dataset.col
    assert col["cat_col"].tolist() == ["city", "ghost", "7"] and col["cont_col"].tolist() == ["age"]
    assert col["cat_col"].dtype.kind == "U"
    assert list(col) == ["features_col", "cat_col", "cont_col"]


def test_generated_protected_column_when_none_is_named():
    frame = people(40)
    before = frame.copy()
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams(None, "x", "z", "yes", "no"),
                                        transforms=[EncodeLabels])
    natural = loader.natural_bias_params
    assert re.fullmatch(r"protected_feature\d{4}", natural.protected)
    assert natural[1:] == ("A", "B", "yes", "no")
    assert 1 <= int(natural.protected[-4:]) <= 1000
    assert loader.bias_params == BiasParams(natural.protected, 0, 1, 1, 0)
    ds = loader.initial_dataset
    assert natural.protected not in ds.col["features_col"].tolist() + ds.col["cat_col"].tolist()
    assert set(ds.protected_train) | set(ds.protected_valid) <= {0, 1}
    assert natural.protected in loader.encoder
    pd.testing.assert_frame_equal(frame, before)  # the column went to a copy

    plain = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("", "x", "z", "yes", "no"))
    values = set(plain.initial_dataset.protected_train) | set(plain.test_data[2])
    assert values <= {"A", "B"} and len(plain.initial_dataset.protected_train) == 24


def test_generated_protected_column_joins_an_array_table():
    frame = numbered(10)
    loader = DatasetLoader(frame.to_numpy(), "y", list(frame.columns), bias_params=BiasParams(None, 0, 0, 1, 0))
    ds = loader.initial_dataset
    assert ds.x_train.shape == (6, 3) and ds.col["features_col"].tolist() == ["a", "b", "s"]
    assert set(ds.protected_train) <= {"A", "B"} and ds.x_train.dtype == object


def test_transform_results_must_be_pairs():
    class Three:
        @staticmethod
        def encode(**kwargs):
            return kwargs["data"], None, None

    class One:
        def encode(self, **kwargs):
            return (kwargs["data"],)

    with pytest.raises(TypeError, match="cannot unpack non-iterable NoneType"):
        DatasetLoader([[1, 0], [0, 1]], "y", ["s", "y"], ["s", "y"], [], NUM_BP, transforms=[Dropna])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        dataset_loader_from_pandas(numbered(), "y", bias_params=NUM_BP, transforms=[Three])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        dataset_loader_from_pandas(numbered(), "y", bias_params=NUM_BP, transforms=[One()])


@pytest.mark.parametrize("transforms, got", [
    ("EncodeLabels", "the text 'EncodeLabels'"),
    (EncodeLabels, "EncodeLabels itself"),
    ([Dropna, "EncodeLabels"], "transforms[1], the text 'EncodeLabels'"),
    ((Dropna, 7), "transforms[1], 7, which has no encode operation"),
])
def test_transforms_that_are_not_a_list_of_transforms_are_refused(monkeypatch, transforms, got):
    ran = []
    monkeypatch.setattr(Dropna, "encode", staticmethod(lambda data, **kwargs: ran.append(True) or (data, None)))
    with pytest.raises(TypeError) as info:
        dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=transforms)
    assert str(info.value) == ("transforms must be a list of transforms, e.g. [ConvertUnknownToNaN, Dropna, "
                               "EncodeLabels] from ravo_core.transforms; got " + got)
    assert ran == []  # refused before any transform runs
    # A tuple of transforms is still a sequence of them.
    assert dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=(Dropna, EncodeLabels)).encoder
    assert ran == [True]


def gappy(rows, missing):
    frame = numbered(rows).astype({"b": float})
    frame.loc[list(range(missing)), "b"] = np.nan
    return frame


@pytest.mark.parametrize("missing, level", [(1, "INFO"), (2, "INFO"), (3, "WARNING"), (20, None)])
def test_rows_removed_by_each_transform_are_logged(caplog, missing, level):
    # A tenth of the rows a transform receives is the line between INFO and WARNING.
    caplog.set_level(logging.INFO, logger="ravo_core.dataset_loader")

    class TrimLast:
        def encode(self, data, **kwargs):
            return data.iloc[:-1], None

    transforms = [ConvertUnknownToNaN, Dropna, TrimLast(), EncodeLabels]
    if level is None:
        with pytest.raises(ValueError, match="empty after the transforms"):
            dataset_loader_from_pandas(gappy(20, missing), "y", bias_params=NUM_BP, transforms=transforms,
                                       cat_col=["s", "y"], cont_col=["a", "b"])
    else:
        dataset_loader_from_pandas(gappy(20, missing), "y", bias_params=NUM_BP, transforms=transforms,
                                   cat_col=["s", "y"], cont_col=["a", "b"])
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    kept = 20 - missing
    share = f"{100 * missing / 20:.1f}%"
    dropna = ("ravo_core.dataset_loader", level or "WARNING", f"Dropna removed {missing} of 20 rows ({share})")
    if level is None:
        assert records == [dropna]  # the trim gets no rows, so removes none
    else:
        trim = ("ravo_core.dataset_loader", "INFO", f"TrimLast removed 1 of {kept} rows ({100 / kept:.1f}%)")
        assert records == [dropna, trim]


def test_transforms_that_remove_nothing_log_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger="ravo_core.dataset_loader")
    dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    dataset_loader_from_pandas(people(), "y", bias_params=BP)
    assert caplog.records == []


def test_sample_rows_removed_are_logged(caplog):
    caplog.set_level(logging.INFO, logger="ravo_core.dataset_loader")
    loans = load_sample("loans")
    dataset_loader_from_pandas(loans, "decision", bias_params=BiasParams("gender", "male", "female", "approved",
                                                                         "refused"),
                               transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    removed = len(loans) - len(loans.replace("?", np.nan).dropna())
    assert [r.getMessage() for r in caplog.records] == [
        f"Dropna removed {removed} of {len(loans)} rows ({100 * removed / len(loans):.1f}%)"]


def test_every_transform_gets_the_same_arguments():
    seen = []

    class Spy:
        @staticmethod
        def encode(data, cat_col, cont_col, bias_params):
            seen.append((cat_col.tolist(), cont_col.tolist(), bias_params))
            return data.iloc[:-1], None

    loader = dataset_loader_from_pandas(numbered(20), "y", bias_params=NUM_BP, cat_col=["s", "y"],
                                        cont_col=["a", "b"], transforms=[Spy, Spy])
    assert seen == [(["s", "y"], ["a", "b"], NUM_BP)] * 2
    ds = loader.initial_dataset
    assert len(ds.y_train) + len(ds.y_valid) + len(loader.test_data[1]) == 18


def test_encoder_map_without_the_protected_column_fails_with_its_key():
    class Partial:
        @staticmethod
        def encode(data, **kwargs):
            return data, {"y": None}

    with pytest.raises(KeyError, match="'s'"):
        dataset_loader_from_pandas(numbered(), "y", bias_params=NUM_BP, transforms=[Partial])


def test_encoder_without_the_label_fails_with_its_key():
    with pytest.raises(KeyError, match="'y'"):
        dataset_loader_from_pandas(people(), "y", bias_params=BP, cat_col=["city", "sex"],
                                   cont_col=["age", "score", "y"], transforms=[EncodeLabels])


# ---- split, column removal, initial dataset -------------------------------------------


def test_default_split_is_the_seeded_row_splitter():
    frame = numbered(50)
    loader = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, random_seed=7)
    assert loader.splits == [0.6, 0.2, 0.2]
    train, valid, test = split_dataset(np.asarray(frame), [0.6, 0.2, 0.2], 7)
    ds = loader.initial_dataset
    assert ds.x_train[:, 0].tolist() == list(train) and ds.x_valid[:, 0].tolist() == list(valid)
    assert loader.test_data[0][:, 0].tolist() == list(test)
    explicit = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, random_seed=7,
                                          train_valid_test_splits=[0.6, 0.2, 0.2])
    np.testing.assert_array_equal(explicit.initial_dataset.x_train, ds.x_train)
    np.testing.assert_array_equal(dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP).initial_dataset.x_train,
                                  split_rows(frame, split_dataset(frame, [0.6, 0.2, 0.2], 2)[0]))


def split_rows(frame, positions):
    return np.asarray(frame)[list(positions)][:, [0, 1]]


def test_index_lists_pick_rows_without_the_splitter(monkeypatch):
    def must_not_run(*args):
        raise AssertionError("splitter called")

    monkeypatch.setattr(loader_module, "split_dataset", must_not_run)
    frame = numbered(10)
    loader = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP,
                                        train_valid_test_splits=[[0, 1, 2, 3, 4, 5], [6, 7], [8, 9]])
    assert loader.splits == [0.6, 0.2, 0.2]
    assert loader.initial_dataset.x_train[:, 0].tolist() == [0, 1, 2, 3, 4, 5]
    loader = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, train_valid_test_splits=[[5, 1], [0], [2]])
    assert loader.splits == [0.5, 0.25, 0.25]
    ds = loader.initial_dataset
    assert ds.x_train[:, 0].tolist() == [5, 1] and ds.y_train.tolist() == [1, 1] and ds.protected_train.tolist() == [0, 0]
    assert loader.test_data[0].tolist() == [[2, 20]]
    repeated = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, train_valid_test_splits=[[3, 3, -1], [], [0]])
    assert repeated.initial_dataset.x_train[:, 0].tolist() == [3, 3, 9]
    assert repeated.initial_dataset.x_valid.shape == (0, 2)


@pytest.mark.parametrize("splits", [(0.5, 0.3, 0.2), np.array([0.5, 0.3, 0.2])])
def test_proportions_are_kept_as_a_list_of_floats(splits):
    received = []

    def spy(matrix, shares, seed):
        received.append(shares)
        return split_dataset(matrix, shares, seed)

    original = loader_module.split_dataset
    loader_module.split_dataset = spy
    try:
        loader = dataset_loader_from_pandas(numbered(20), "y", bias_params=NUM_BP, train_valid_test_splits=splits)
    finally:
        loader_module.split_dataset = original
    assert received[0] is splits
    assert loader.splits == [0.5, 0.3, 0.2] and type(loader.splits) is list
    assert all(type(s) is float for s in loader.splits)
    if isinstance(splits, np.ndarray):
        splits[0] = 0.9
        assert loader.splits[0] == 0.5


def test_zero_test_share_keeps_one_test_row():
    loader = dataset_loader_from_pandas(numbered(10), "y", bias_params=NUM_BP, train_valid_test_splits=[0.7, 0.3, 0])
    assert loader.test_data[0].shape == (1, 2) and loader.test_data[0][0, 0] == 9


@pytest.mark.parametrize("splits, error", [
    ([], IndexError),
    ([[1], [2], [3], [4]], ValueError),
    ([[1], [2]], ValueError),
    ([[], [], []], ZeroDivisionError),
    ([[0], [1], [100]], IndexError),
    ([[0], [1], ["x"]], IndexError),
    ([[0], [1], [None]], IndexError),
])
def test_bad_splits_fail(splits, error):
    with pytest.raises(error):
        dataset_loader_from_pandas(numbered(10), "y", bias_params=NUM_BP, train_valid_test_splits=splits)


@pytest.mark.parametrize("splits, problem", [
    ([0, 0, 1], "leave no rows for training: the validation and test shares must add up to less than 1"),
    ([0.0, 0.3, 0.7], "leave no rows for training: the validation and test shares must add up to less than 1"),
    ([0.3, 0.7, 0.3], "leave no rows for training: the validation and test shares must add up to less than 1"),
    ([0.0, 1.0, 0.0], "leave no rows for training: the validation and test shares must add up to less than 1"),
    ((0.5, 0.5, 1.5), "leave no rows for training: the validation and test shares must add up to less than 1"),
    ([0, 0, 0], "are all 0: give the shares of training, validation and test rows, e.g. [0.6, 0.2, 0.2]"),
    ([0.8, 0, 0.2], "give no validation rows: the validation share must be above 0"),
    ([0.6, -0.2, 0.2], "hold a negative share"),
    ([-0.2, 0.2, 0.2], "hold a negative share"),
    ([0.6, 0.2, float("nan")], "hold a share that is not a number"),
    ([0.8, 0.2], "must give three shares (training, validation, test)"),
    (np.array([0.8, 0.2]), "must give three shares (training, validation, test)"),
])
def test_shares_that_give_no_training_or_validation_rows_are_refused(splits, problem):
    with pytest.raises(ValueError) as info:
        dataset_loader_from_pandas(numbered(20), "y", bias_params=NUM_BP, train_valid_test_splits=splits)
    shown = repr(splits.tolist()) if isinstance(splits, np.ndarray) else repr(splits)
    assert str(info.value) == f"train_valid_test_splits {shown} {problem}"


@pytest.mark.parametrize("splits", [[0.0, 0.2, 0.2], [0.9, 0.2, 0.2], [0.5, 0.5, 0.0], [0, 1, 0], [0, 5, 0],
                                    [0.6, 0.2, 0.2, 0.5], (np.float32(0.5), np.int64(3), 0)])
def test_accepted_shares_keep_the_splitters_rows(splits):
    # The training share is what the other two leave, and whole numbers count rows.
    frame = numbered(20)
    loader = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, train_valid_test_splits=splits, random_seed=4)
    train, valid, test = split_dataset(frame, splits, 4)
    ds = loader.initial_dataset
    assert ds.x_train[:, 0].tolist() == list(train) and ds.x_valid[:, 0].tolist() == list(valid)
    assert loader.test_data[0][:, 0].tolist() == list(test) and len(train) > 0


def test_protected_and_label_leave_features_and_kinds():
    frame = people()
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BP, cat_col=["city", "y", "age"],
                                        cont_col=["sex", "score"])
    col = loader.initial_dataset.col
    assert col["features_col"].tolist() == ["age", "score", "city"]
    assert col["cat_col"].tolist() == ["city", "age"] and col["cont_col"].tolist() == ["score"]
    ds = loader.initial_dataset
    assert ds.x_train.shape == (12, 3) and ds.x_valid.shape == (4, 3) and loader.test_data[0].shape == (4, 3)
    assert set(ds.protected_train) <= {"m", "f"} and set(ds.y_train) <= {"yes", "no"}
    assert ds.x_train.dtype == ds.y_train.dtype == ds.protected_train.dtype == object


def test_initial_arrays_are_frozen_copies_and_test_arrays_writable():
    frame = numbered(20)
    loader = dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, name="base")
    ds = loader.initial_dataset
    matrix = np.asarray(frame)
    for arr in (ds.x_train, ds.y_train, ds.protected_train, ds.x_valid, ds.y_valid, ds.protected_valid):
        assert not arr.flags.writeable and not np.shares_memory(arr, matrix)
    for arr in loader.test_data:
        assert arr.flags.writeable
    loader.test_data[0][0, 0] = -1
    assert frame["a"].min() == 0
    assert ds.x_train.dtype == np.int64 and ds.history[0][1] == "base"
    # The rows are the table's rows at the split positions, without the protected and label columns.
    train = split_dataset(matrix, [0.6, 0.2, 0.2], 2)[0]
    np.testing.assert_array_equal(ds.x_train, matrix[np.ix_(train, [0, 1])])
    np.testing.assert_array_equal(ds.protected_train, matrix[list(train), 2])
