import pickle
import re

import numpy as np
import pandas as pd
import pytest

from dataset_fixtures import BP, NUM_BP, numbered, people
from ravo_core import (BiasParams, ConvertUnknownToNaN, Dataset, DatasetLoader, Dropna, EncodeLabels,
                       dataset_loader_from_csv, dataset_loader_from_pandas, load_sample)

ATTRIBUTES = ["label", "random_seed", "encoder", "natural_bias_params", "bias_params", "splits", "initial_dataset",
              "history", "test_data", "repaired_datasets"]

MSG = {
    "data": "'data' must not be empty. Please pass in the" + " " * 30 + "dataset to be analyzed",
    "label": "'label' must not be empty. Please pass in the" + " " * 30 + "label to be predicted",
    "names_col": "'names_col' must not be empty. Please pass in" + " " * 30 + "the list of column names",
    "label_missing": "'label' column name is not found in the dataset",
    "bias_params": "'bias_params' must not be empty. Please pass in" + " " * 30
                   + "the parameters for the debiasing analysis",
    "protected": "'protected' column name from bias_params is not" + " " * 32 + "found in the dataset",
}
TAIL = "." + " " * 35 + "Please pass in a valid value for the debiasing analysis."


def derived(loader, name):
    base = loader.get_initial_dataset()
    return Dataset(x_train=base.x_train.copy(), y_train=base.y_train.copy(), protected_train=base.protected_train.copy(),
                   x_valid=base.x_valid.copy(), y_valid=base.y_valid.copy(), protected_valid=base.protected_valid.copy(),
                   col=base.col, history=base.history, name=name)


# ---- declaration, accessors, pickled state --------------------------------------------


def test_a_new_loader_holds_its_ten_attributes():
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP, name="first")
    assert list(vars(loader)) == ATTRIBUTES
    ds = loader.get_initial_dataset()
    assert isinstance(ds, Dataset) and ds.name == "first" and ds.history[0][1] == "first"
    assert loader.history == [ds.history] and loader.history[0] is ds.history
    assert loader.repaired_datasets == [] and list(loader.get_all_repaired_dataset()) == []
    with pytest.raises(IndexError, match="list index out of range"):
        loader.get_latest_repaired_dataset()
    assert loader.get_test_data() is loader.test_data and len(loader.test_data) == 3
    assert loader.encoder is None and loader.bias_params is loader.natural_bias_params is BP
    assert DatasetLoader.__module__ == "ravo_core.dataset_loader" and DatasetLoader.__doc__.startswith("Dataset manager")
    assert dataset_loader_from_pandas(people(), "y", bias_params=BP).initial_dataset.name is None


def test_repaired_datasets_record_their_history():
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP)
    a, b = derived(loader, "A"), derived(loader, "B")
    loader.insert_repaired_dataset(a)
    loader.insert_repaired_dataset(dataset=b)
    assert loader.get_latest_repaired_dataset() is b
    first_pass = loader.get_all_repaired_dataset()
    assert list(first_pass) == [a, b] and list(first_pass) == []  # used up after one pass
    assert list(loader.get_all_repaired_dataset()) == [a, b]
    assert [h is d.history for h, d in zip(loader.history, [loader.initial_dataset, a, b])] == [True] * 3
    loader.repaired_datasets.append(a)  # by hand: no history
    assert len(loader.history) == 3
    with pytest.raises(AttributeError):
        loader.insert_repaired_dataset(object())


def test_pickled_loader_keeps_settings_without_data():
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BP, transforms=[EncodeLabels], random_seed=9)
    back = pickle.loads(pickle.dumps(loader))
    assert type(back) is DatasetLoader and list(vars(back)) == ATTRIBUTES
    for key in ("label", "random_seed", "natural_bias_params", "bias_params", "splits"):
        assert getattr(back, key) == getattr(loader, key)
    assert list(back.encoder) == list(loader.encoder)
    for key in ("initial_dataset", "test_data", "repaired_datasets", "history"):
        assert getattr(back, key) is None
    assert loader.get_initial_dataset() is not None and loader.__getstate__()["history"] is None
    assert back.get_initial_dataset() is None and back.get_test_data() is None
    with pytest.raises(TypeError):
        back.get_all_repaired_dataset()
    with pytest.raises(TypeError):
        back.get_latest_repaired_dataset()
    with pytest.raises(AttributeError):
        back.insert_repaired_dataset(loader.initial_dataset)


# ---- builders and input checks ------------------------------------------------------


@pytest.mark.parametrize("data", [np.zeros((2, 2)), [[1, 2]], None])
def test_pandas_builder_takes_frames_only(data):
    with pytest.raises(TypeError, match="^'data' must be a Pandas DataFrame object$"):
        dataset_loader_from_pandas(data, None, bias_params=None)


@pytest.mark.parametrize("kwargs, key", [
    ({}, "data"),
    ({"data": people()}, "label"),
    ({"data": people(), "label": "y"}, "names_col"),
    ({"data": people(), "label": "zz", "names_col": list(people().columns)}, "label_missing"),
    ({"data": people(), "label": "y", "names_col": list(people().columns)}, "bias_params"),
    ({"data": people(), "label": "y", "names_col": list(people().columns),
      "bias_params": BiasParams("race", "a", "b", "yes", "no")}, "protected"),
])
def test_constructor_checks_in_order(kwargs, key):
    with pytest.raises(ValueError) as info:
        DatasetLoader(**kwargs)
    assert str(info.value) == MSG[key]


def test_missing_label_is_refused_before_kinds_are_guessed(monkeypatch):
    import ravo_core.dataset_loader as module

    def must_not_run(**kwargs):
        raise AssertionError("guessed too early")

    monkeypatch.setattr(module, "guess_cont_cat_col", must_not_run)
    with pytest.raises(ValueError, match="'label' column name is not found"):
        dataset_loader_from_pandas(people(), "nope", bias_params=None)


@pytest.mark.parametrize("table", ["frame", "array"])
def test_outcome_labels_must_occur_in_the_label_column(table):
    frame = numbered()
    data = frame if table == "frame" else frame.to_numpy()
    build = lambda bp: DatasetLoader(data, "y", list(frame.columns), bias_params=bp)  # noqa: E731
    with pytest.raises(ValueError) as info:
        build(BiasParams("s", 1, 0, 7, 8))  # both missing: positive first
    assert str(info.value) == "'bias_params' positive outcome label 7 not found in y" + TAIL
    with pytest.raises(ValueError) as info:
        build(BiasParams("s", 1, 0, 1, 2))
    opening = "negative" if table == "frame" else "negaive"
    assert str(info.value) == f"'bias_params' {opening} outcome label 2 not found in y" + TAIL
    assert build(NUM_BP).label == "y"


def test_outcome_labels_are_checked_before_transforms_drop_rows():
    frame = people()
    frame["score"] = frame["score"].astype(object)
    frame.loc[frame["y"] == "yes", "score"] = "?"  # every favourable row will be dropped
    frame.loc[0, "y"] = "maybe"
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("sex", "m", "f", "maybe", "no"),
                                        transforms=[ConvertUnknownToNaN, Dropna])
    assert "maybe" not in set(loader.initial_dataset.y_train) | set(loader.test_data[1])


def test_csv_builder_passes_reader_options(tmp_path):
    frame = people()
    path = tmp_path / "people.csv"
    frame.to_csv(path, sep=";", index=False)
    from_csv = dataset_loader_from_csv(str(path), "y", bias_params=BP, sep=";")
    from_frame = dataset_loader_from_pandas(frame, "y", bias_params=BP, unused_option=True)
    a, b = from_csv.initial_dataset, from_frame.initial_dataset
    assert a.col["features_col"].tolist() == b.col["features_col"].tolist()
    np.testing.assert_array_equal(a.x_train, b.x_train)
    np.testing.assert_array_equal(a.y_valid, b.y_valid)
    with pytest.raises(ValueError, match="^'filepath' must be a valid file path to a csv file$"):
        dataset_loader_from_csv("", "y", bias_params=BP)
    with pytest.raises(ValueError, match="Invalid file path"):
        dataset_loader_from_csv(None, "y", bias_params=BP)
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "absent.csv"), "y", bias_params=BP)


def test_label_given_as_a_number_is_kept_as_text():
    frame = numbered().rename(columns={"y": 5})
    loader = dataset_loader_from_pandas(frame, 5, bias_params=NUM_BP)
    assert loader.label == "5"
    assert "5" not in loader.initial_dataset.col["features_col"].tolist()


def test_refusals_and_loads_leave_the_callers_objects_alone():
    frame = people()
    before = frame.copy()
    names = list(frame.columns)
    for bp in (BiasParams("sex", "m", "f", "yes", "absent"), BiasParams(None, "m", "f", "yes", "no"), BP):
        try:
            dataset_loader_from_pandas(frame, "y", names_col=names, bias_params=bp,
                                       transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
        except ValueError:
            pass
    pd.testing.assert_frame_equal(frame, before)
    assert names == list(before.columns)


# ---- end to end on the sample data --------------------------------------------------


def test_sample_loans_load_end_to_end():
    loans = load_sample("loans")
    bp = BiasParams("gender", "male", "female", "approved", "refused")
    loader = dataset_loader_from_pandas(loans, "decision", bias_params=bp,
                                        transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    ds = loader.get_initial_dataset()
    kept = len(loans.replace("?", np.nan).dropna())
    assert kept < len(loans)
    n_train, n_valid, n_test = len(ds.y_train), len(ds.y_valid), len(loader.test_data[1])
    assert n_train + n_valid + n_test == kept and n_valid == n_test
    assert ds.x_train.shape == (n_train, 9) and ds.x_train.dtype == np.float64
    assert ds.col["features_col"].tolist() == ["age", "income", "loan_amount", "credit_score", "years_employed",
                                               "existing_loans", "purpose", "housing", "region"]
    assert sorted(ds.col["cat_col"].tolist()) == ["housing", "purpose", "region"]
    assert loader.bias_params == BiasParams("gender", 1, 0, 0, 1)  # codes of the sorted texts
    assert set(np.unique(ds.protected_train)) == {0, 1} and not ds.x_train.flags.writeable
    assert loader.test_data[0].flags.writeable

    raw = dataset_loader_from_pandas(loans, "decision", bias_params=bp).get_initial_dataset()
    assert raw.x_train.dtype == object and set(raw.y_train) == {"approved", "refused"}


# ---- tables and bias parameters that cannot give right answers ------------------------


@pytest.mark.parametrize("table, message", [
    (pd.DataFrame([[1, 2, "m", "yes"]] * 4, columns=["a", "a", "sex", "y"]), r"repeated: \['a'\]"),
    (pd.DataFrame([[1, 2, "m", "yes"]] * 4, columns=[1, "1", "sex", "y"]), r"repeated: \['1'\]"),
    (np.array([[1, 2, "m", "yes"]] * 4, dtype=object), r"repeated: \['b'\]"),
])
def test_repeated_column_names_are_refused(table, message):
    # Positions stand for names: a repeated name used to shift every later column.
    names = ["a", "b", "sex", "y"] if isinstance(table, pd.DataFrame) else ["b", "b", "sex", "y"]
    for transforms in (None, [EncodeLabels]):
        with pytest.raises(ValueError, match="^column names must be unique; " + message):
            DatasetLoader(table, "y", names, bias_params=BP, transforms=transforms)


@pytest.mark.parametrize("data, names, message", [
    (np.arange(6), ["y"], "^'data' must be a two-dimensional table: got an array of 1 dimension$"),
    (np.zeros((2, 3, 2)), ["s", "y", "a"], "got an array of 3 dimensions$"),
    (np.zeros((4, 3)), ["s", "y"], "^'names_col' names 2 columns but the table has 3$"),
    (numbered(), ["a", "b", "s", "y", "z"], "^'names_col' names 5 columns but the table has 4$"),
    (numbered().iloc[:0], ["a", "b", "s", "y"], "^the table is empty: it has no rows$"),
    (np.zeros((0, 4)), ["a", "b", "s", "y"], "^the table is empty: it has no rows$"),
])
@pytest.mark.parametrize("protected", ["s", None])
def test_tables_of_the_wrong_shape_are_refused(data, names, message, protected):
    bp = BiasParams(protected, 1, 0, 1, 0)
    with pytest.raises(ValueError, match=message):
        DatasetLoader(data, "y", names, bias_params=bp)


def test_header_only_csv_and_tables_emptied_by_transforms(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("a,s,y\n")
    with pytest.raises(ValueError, match="^the table is empty: it has no rows$"):
        dataset_loader_from_csv(str(path), "y", bias_params=NUM_BP)
    frame = numbered()
    frame["b"] = np.nan
    with pytest.raises(ValueError, match="^the table is empty after the transforms: it has no rows$"):
        dataset_loader_from_pandas(frame, "y", bias_params=NUM_BP, transforms=[Dropna])


def test_transforms_must_keep_one_column_per_name():
    class Widen:
        @staticmethod
        def encode(data, **kwargs):
            return data.assign(extra=1), None

    class Reorder:
        @staticmethod
        def encode(data, **kwargs):
            return data[data.columns[::-1]], None

    with pytest.raises(ValueError, match="^'names_col' names 4 columns but the table after the transforms has 5$"):
        dataset_loader_from_pandas(numbered(), "y", bias_params=NUM_BP, transforms=[Widen])
    with pytest.raises(ValueError, match="^the transforms must keep the table's columns in order"):
        dataset_loader_from_pandas(numbered(), "y", bias_params=NUM_BP, transforms=[Reorder])


@pytest.mark.parametrize("bp, text", [
    (BiasParams("sex", "male", "f", "yes", "no"), "'bias_params' privileged value male not found in sex"),
    (BiasParams("sex", "m", "female", "yes", "no"), "'bias_params' unprivileged value female not found in sex"),
])
@pytest.mark.parametrize("transforms", [None, [EncodeLabels], [ConvertUnknownToNaN, EncodeLabels, Dropna]])
def test_group_values_the_protected_column_lacks_are_refused(bp, text, transforms):
    with pytest.raises(ValueError) as info:
        dataset_loader_from_pandas(people(), "y", bias_params=bp, transforms=transforms)
    assert str(info.value) == text + TAIL
    with pytest.raises(ValueError, match="^" + text):
        DatasetLoader(people().to_numpy(), "y", list(people().columns), bias_params=bp, transforms=transforms)


def test_values_lost_to_a_transform_are_named_after_the_transforms():
    frame = people()
    frame.loc[frame["sex"] == "f", "score"] = np.nan  # dropping incomplete rows drops every "f"
    with pytest.raises(ValueError) as info:
        dataset_loader_from_pandas(frame, "y", bias_params=BP, transforms=[Dropna, EncodeLabels])
    assert str(info.value) == "'bias_params' unprivileged value f not found in sex after the transforms" + TAIL


def test_integer_column_labels_encode():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({0: rng.normal(size=30), 1: rng.choice(["m", "f"], 30), 2: rng.choice(["yes", "no"], 30),
                          3: rng.choice(["u", "v", "w"], 30)})
    for kinds in ({}, {"cat_col": [1, 2, 3], "cont_col": [0]}):
        loader = dataset_loader_from_pandas(frame, 2, bias_params=BiasParams(1, "m", "f", "yes", "no"),
                                            transforms=[EncodeLabels], **kinds)
        ds = loader.initial_dataset
        assert loader.bias_params == BiasParams(1, 1, 0, 1, 0)
        assert ds.col["features_col"].tolist() == ["0", "3"] and ds.col["cat_col"].tolist() == ["3"]
        assert ds.col["cont_col"].tolist() == ["0"]
        assert set(ds.protected_train) <= {0, 1} and set(ds.x_train[:, 1]) <= {0, 1, 2}


@pytest.mark.parametrize("bp, message", [
    (BiasParams("sex", "m", "m", "yes", "no"), "privileged and unprivileged are both 'm'"),
    (BiasParams("sex", "m", "f", "yes", "yes"), "positive_outcome_label and negative_outcome_label are both 'yes'"),
    (BiasParams("s", 1, 1.0, 1, 0), "privileged and unprivileged are both 1"),
    (BiasParams("s", 1, 0, 0, 0), "positive_outcome_label and negative_outcome_label are both 0"),
])
@pytest.mark.parametrize("transforms", [None, [EncodeLabels]])
def test_bias_params_that_name_one_value_twice_are_refused(bp, message, transforms):
    # One value for both groups (or both outcomes) measured every gap as 0.0: "no bias".
    frame = people() if bp.protected == "sex" else numbered()
    with pytest.raises(ValueError, match="^" + re.escape(message) + ": "):
        dataset_loader_from_pandas(frame, "y", bias_params=bp, transforms=transforms)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        DatasetLoader(frame.to_numpy(), "y", list(frame.columns), bias_params=bp, transforms=transforms)


def test_values_that_encode_to_one_code_are_refused():
    frame = numbered().astype({"s": object})
    frame.loc[0, "s"] = "1"  # the number 1 and the text "1" share the encoder's text "1"
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("s", 1, "1", 1, 0))
    assert loader.bias_params.privileged != loader.bias_params.unprivileged  # unencoded they are two groups
    with pytest.raises(ValueError, match=r"^privileged 1 and unprivileged '1' are both code 1 of s once encoded"):
        dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("s", 1, "1", 1, 0), cat_col=["s", "y"],
                                   cont_col=["a", "b"], transforms=[EncodeLabels])


def test_generated_protected_column_ignores_the_callers_group_values():
    loader = dataset_loader_from_pandas(people(), "y", bias_params=BiasParams(None, "x", "x", "yes", "no"))
    assert loader.natural_bias_params[1:3] == ("A", "B")
    with pytest.raises(ValueError, match="^positive_outcome_label and negative_outcome_label are both 'no'"):
        dataset_loader_from_pandas(people(), "y", bias_params=BiasParams(None, "A", "B", "no", "no"))


@pytest.mark.parametrize("frame, label, bp", [
    (people(), "y", BiasParams("y", "yes", "no", "yes", "no")),
    (people().set_axis([0, 1, 2, 3, 4], axis=1), 4, BiasParams("4", "yes", "no", "yes", "no")),
])
def test_label_named_as_the_protected_column_is_refused(frame, label, bp):
    with pytest.raises(ValueError) as info:
        dataset_loader_from_pandas(frame, label, bias_params=bp, transforms=[EncodeLabels])
    assert str(info.value) == (f"bias_params names the label column '{label}' as the protected column: "
                               "the protected column must be another column of the table")
