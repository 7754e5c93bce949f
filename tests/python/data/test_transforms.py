import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from ravo_core import ConvertUnknownToNaN, Dropna, EncodeLabels

CAT_MSG = ("'cat_col' must not be empty. Please pass in the" + " " * 30
           + "list of columns with categorical data ")
CONT_MSG = ("'cont_col' must not be empty. Please pass in the" + " " * 29
            + "list of columns with continuous data ")


def encode_one(values, dtype=None):
    frame = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    encoded, encoders = EncodeLabels.encode(data=frame, cont_col=[], cat_col=["c"])
    return encoded["c"].tolist(), encoders["c"]


def test_encode_keeps_column_order_and_decode_puts_continuous_first():
    frame = pd.DataFrame({"b": ["y", "x", "y"], "a": [0.5, 1.5, 2.5], "c": [9, 10, 9]}, index=[5, 7, 9])
    before = frame.copy()
    encoded, encoders = EncodeLabels.encode(data=frame, cont_col=["a"], cat_col=["c", "b"])
    assert list(encoded.columns) == ["b", "a", "c"] and list(encoded.index) == [5, 7, 9]
    assert list(encoders) == ["c", "b"] and all(type(e) is LabelEncoder for e in encoders.values())
    assert encoded["c"].tolist() == [1, 0, 1] and encoded["b"].tolist() == [1, 0, 1]
    assert encoded["a"].tolist() == [0.5, 1.5, 2.5]
    pd.testing.assert_frame_equal(frame, before)

    decoded = EncodeLabels.decode(encoders, encoded, ["a"], ["c", "b"])
    assert list(decoded.columns) == ["a", "c", "b"] and list(decoded.index) == [5, 7, 9]
    assert decoded["c"].tolist() == ["9", "10", "9"] and decoded["b"].tolist() == ["y", "x", "y"]


@pytest.mark.parametrize("values, dtype, classes, codes", [
    ([9, 10, 9], None, ["10", "9"], [1, 0, 1]),                       # whole numbers order as texts
    ([True, False, True], None, ["False", "True"], [1, 0, 1]),
    ([200, 3], "uint8", ["200", "3"], [0, 1]),
    ([0.1, np.nan, 1e20, -0.0, 0.0], None, ["-0.0", "0.0", "0.1", "1e+20", "nan"], [2, 4, 3, 0, 1]),
    ([1.1, 2.5], "float32", ["1.1", "2.5"], [0, 1]),
    (["x", np.nan, "nan"], None, ["nan", "x"], [1, 0, 0]),             # a missing text is "nan"
    (["b", None, np.nan, 1, 1.0, True], object, ["1", "1.0", "None", "True", "b", "nan"], [4, 2, 5, 0, 1, 3]),
    (["b", "a", "b"], "category", ["a", "b"], [1, 0, 1]),
    (["é", "z", "a"], None, ["a", "z", "é"], [2, 1, 0]),                # code-point order
])
def test_codes_are_positions_of_text_forms(values, dtype, classes, codes):
    got_codes, encoder = encode_one(values, dtype)
    assert encoder.classes_.tolist() == classes
    assert got_codes == codes
    # The encoder is a fitted LabelEncoder over those texts.
    assert encoder.transform(classes).tolist() == list(range(len(classes)))
    assert encoder.inverse_transform(codes).tolist() == [classes[c] for c in codes]


def test_encoding_agrees_with_label_encoder_on_text_forms():
    rng = np.random.default_rng(3)
    values = rng.choice(["red", "green", "blue", "amber"], 500)
    codes, encoder = encode_one(values)
    reference = LabelEncoder().fit(values.astype(str))
    assert encoder.classes_.tolist() == reference.classes_.tolist()
    assert codes == reference.transform(values.astype(str)).tolist()
    assert encoder.classes_.dtype == object


def test_missing_value_decodes_to_its_text():
    frame = pd.DataFrame({"c": ["a", np.nan, "a"], "n": [1, 2, 3]})
    encoded, encoders = EncodeLabels.encode(data=frame, cont_col=["n"], cat_col=["c"])
    decoded = EncodeLabels.decode(encoder=encoders, data=encoded, cont_col=["n"], cat_col=["c"])
    assert decoded["c"].tolist() == ["a", "nan", "a"]


def test_encode_refusals():
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    with pytest.raises(TypeError, match="^'data' must be a Pandas DataFrame object$"):
        EncodeLabels.encode(data=np.zeros((2, 2)))  # the kind of data is tested first
    for kwargs, msg in (({"cont_col": ["a"]}, CAT_MSG), ({"cat_col": ["b"]}, CONT_MSG)):
        with pytest.raises(ValueError) as info:
            EncodeLabels.encode(data=frame, **kwargs)
        assert str(info.value) == msg
        with pytest.raises(ValueError) as info:
            EncodeLabels.decode(encoder={}, data=frame, **kwargs)
        assert str(info.value) == msg
    with pytest.raises(KeyError):
        EncodeLabels.encode(data=frame, cont_col=["a"], cat_col=["zz"])
    with pytest.raises(KeyError):
        EncodeLabels.encode(data=frame, cont_col=["zz"], cat_col=["b"])
    with pytest.raises(KeyError, match="'a'"):
        EncodeLabels.encode(data=frame, cont_col=[], cat_col=["b"])  # a column in neither list


def test_empty_categorical_list_leaves_the_continuous_columns():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]})
    encoded, encoders = EncodeLabels().encode(data=frame, cont_col=["a", "b"], cat_col=[], bias_params=None)
    pd.testing.assert_frame_equal(encoded, frame)
    assert encoders == {}
    pd.testing.assert_frame_equal(EncodeLabels.decode({}, frame, ["a", "b"], []), frame)


def test_unknown_marker_replaced_only_in_whole_cells():
    frame = pd.DataFrame({"t": ["?", " ?", "x?", "y"], "n": [1, 2, 3, 4]}, index=[3, 1, 2, 0])
    before = frame.copy()
    out, enc = ConvertUnknownToNaN.encode(data=frame, cat_col=["t"], cont_col=["n"], bias_params=None)
    assert enc is None and out is not frame
    assert out["t"].isna().tolist() == [True, False, False, False]
    assert out["t"].tolist()[1:] == [" ?", "x?", "y"] and list(out.index) == [3, 1, 2, 0]
    pd.testing.assert_frame_equal(frame, before)
    out, _ = ConvertUnknownToNaN().encode(data=frame, unknown_symbol="y")
    assert out["t"].isna().tolist() == [False, False, False, True]

    arr = np.array([["?", "a"]], dtype=object)
    result = ConvertUnknownToNaN.encode(data=arr)
    assert result[0] is arr and result[1] is None and arr[0, 0] == "?"


def test_dropna_drops_rows_only():
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", "y", None]}, index=[0, 1, 2])
    frame.loc[2, "b"] = "z"
    out, enc = Dropna.encode(data=frame, cat_col=["b"])
    assert enc is None and list(out.index) == [0, 2] and list(out.columns) == ["a", "b"]
    assert len(frame) == 3

    arr = np.array([[1.0, 2.0], [np.nan, 1.0], [3.0, 4.0]])
    out, enc = Dropna().encode(data=arr)
    np.testing.assert_array_equal(out, [[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(TypeError):
        Dropna.encode(data=np.array([["a", None]], dtype=object))


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
def test_unsupported_data_gives_none(transform):
    assert transform.encode(data=[[1, 2]]) is None
    assert transform.encode() is None
