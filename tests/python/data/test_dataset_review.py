"""Loader cases found in review: values that match a column by equality but not by text."""
import numpy as np
import pandas as pd
import pytest

from ravo_core import BiasParams, Dropna, EncodeLabels, dataset_loader_from_csv, dataset_loader_from_pandas


def _frame(protected, label):
    return pd.DataFrame({"a": np.arange(10), "s": protected, "y": label})


# Each column holds the values in one numeric type while the bias parameters give them in
# another; the outcome check matches them by equality, so encoding must find them too.
@pytest.mark.parametrize("protected, label, params, codes", [
    (["m", "f"] * 5, [1.0, 0.0] * 5, BiasParams("s", "m", "f", 1, 0), (1, 0, 1, 0)),
    ([1.0, 0.0] * 5, ["p", "n"] * 5, BiasParams("s", 1, 0, "p", "n"), (1, 0, 1, 0)),
    ([2, 10] * 5, [1, 0] * 5, BiasParams("s", 2.0, np.float64(10), np.int64(1), 0.0), (1, 0, 1, 0)),
    ([1, 0] * 5, [1, 0] * 5, BiasParams("s", True, False, 1, 0), (1, 0, 1, 0)),
])
def test_group_and_outcome_values_encode_across_numeric_types(protected, label, params, codes):
    loader = dataset_loader_from_pandas(_frame(protected, label), "y", cat_col=["s", "y"], cont_col=["a"],
                                        bias_params=params, transforms=[EncodeLabels])
    assert tuple(loader.bias_params)[1:] == codes
    assert loader.natural_bias_params is params


def test_label_read_as_floats_from_csv_encodes_integer_outcomes(tmp_path):
    # A missing label cell makes the reader give floats; the rows left hold 1.0 and 0.0.
    path = tmp_path / "t.csv"
    path.write_text("a,s,y\n" + "".join(f"{i},{'mf'[i % 2]},{i % 2}\n" for i in range(10)) + "10,m,\n")
    loader = dataset_loader_from_csv(str(path), "y", cat_col=["s", "y"], cont_col=["a"],
                                     bias_params=BiasParams("s", "m", "f", 1, 0), transforms=[EncodeLabels])
    assert loader.encoder["y"].classes_.tolist() == ["0.0", "1.0", "nan"]
    assert tuple(loader.bias_params)[1:] == (1, 0, 1, 0)


def test_a_value_the_column_lacks_is_named_with_its_field_and_column():
    with pytest.raises(ValueError, match="^'bias_params' unprivileged value x not found in s[.]"):
        dataset_loader_from_pandas(_frame(["m", "f"] * 5, [1.0, 0.0] * 5), "y", cat_col=["s", "y"], cont_col=["a"],
                                   bias_params=BiasParams("s", "m", "x", 1, 0), transforms=[EncodeLabels])


# Label columns of the table library's nullable types, each with one missing cell.
NULLABLE = [
    (pd.array([1, None, 0, 1] * 3, dtype="Int64"), 1, 0, 7),
    (pd.array([1.5, None, 0.5, 1.5] * 3, dtype="Float64"), 1.5, 0.5, 7.0),
    (pd.array([True, None, False, True] * 3, dtype="boolean"), True, False, "x"),
    (pd.array(["p", None, "n", "p"] * 3, dtype="string"), "p", "n", "x"),
]


@pytest.mark.parametrize("label, positive, negative, absent", NULLABLE)
def test_missing_cells_of_nullable_labels_match_no_outcome(label, positive, negative, absent):
    frame = pd.DataFrame({"a": np.arange(12), "s": ["m", "f"] * 6, "y": label})
    loader = dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("s", "m", "f", positive, negative),
                                        transforms=[Dropna])
    dataset = loader.initial_dataset
    # The three rows with a missing label are dropped.
    assert len(dataset.y_train) + len(dataset.y_valid) + len(loader.test_data[1]) == 9
    with pytest.raises(ValueError, match=f"^'bias_params' negative outcome label {absent} not found in y"):
        dataset_loader_from_pandas(frame, "y", bias_params=BiasParams("s", "m", "f", positive, absent))
