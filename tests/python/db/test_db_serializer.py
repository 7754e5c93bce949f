import copy
import datetime
import json
import math

import numpy as np
import pytest

from ravo_core.db import models
from ravo_core.db.serializer import (NumpyJsonEncoder, _walk_object_for_floats, json_serializer,
                                     substitute_named_floats)
from db_fixtures import db  # noqa: F401

nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("value, text", [
    ([1.5, nan, -inf, (2, inf)], '[1.5, "nan", "-inf", [2, "inf"]]'),
    ({"a": nan}, '{"a": "nan"}'),
    ({"b": 1, "a": {"c": []}}, '{"b": 1, "a": {"c": []}}'),
    ({2: "x", 2.5: "y", True: "t", None: "n"}, '{"2": "x", "2.5": "y", "true": "t", "null": "n"}'),
    (None, "null"),
    ([True, False], "[true, false]"),
    ("caf\u00e9 \u20ac \U0001f600", '"caf\\u00e9 \\u20ac \\ud83d\\ude00"'),
    (0.1, "0.1"),
    (1e16, "1e+16"),
    (100.0, "100.0"),
    (2 ** 70, str(2 ** 70)),
    (np.int64(7), "7"),
    (np.uint8(255), "255"),
    (np.float32(0.25), "0.25"),
    (np.float64(nan), '"nan"'),
    ([np.float64(-inf)], '["-inf"]'),
])
def test_values_are_written_as_standard_json(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize("value, text", [
    # NumPy floats of other widths and NumPy booleans and arrays have plain JSON forms, so
    # a record holding them is stored rather than refused when committed.
    (np.float32(nan), '"nan"'),
    ({"x": np.float16(-inf)}, '{"x": "-inf"}'),
    (np.bool_(True), "true"),
    (np.array([1.0, nan]), '[1.0, "nan"]'),
    (np.array([[1, 2], [3, 4]], dtype=np.int32), "[[1, 2], [3, 4]]"),
])
def test_numpy_values_without_standard_form_are_converted(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize("value, error", [
    ({1, 2}, TypeError),
    (datetime.datetime(2020, 1, 1), TypeError),
    (object(), TypeError),
    ({np.int64(1): "x"}, TypeError),
    ({(1, 2): "x"}, TypeError),
    ({nan: "x"}, ValueError),
])
def test_values_without_json_form_are_refused(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_refused_type_is_named():
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        json_serializer([{1}])


def test_circular_value_is_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular"):
        json_serializer(loop)


def test_given_value_is_left_unchanged():
    value = {"a": [1.5, nan, (2, inf)], "b": (nan,)}
    before = copy.deepcopy(value)
    json_serializer(value)
    assert repr(value) == repr(before)
    assert isinstance(value["a"][2], tuple) and math.isnan(value["b"][0])


def test_substitute_named_floats_makes_a_copy():
    value = [nan, {"x": (inf, 1)}]
    out = substitute_named_floats(value)
    assert out == ["nan", {"x": ["inf", 1]}]
    assert math.isnan(value[0]) and value[1]["x"] == (inf, 1)
    assert _walk_object_for_floats({1, 2}) == {1, 2}  # other containers are not entered


def test_numpy_encoder_writes_numpy_numbers():
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert json.dumps([np.int32(3), np.float64(0.5), np.bool_(False)], cls=NumpyJsonEncoder) == "[3, 0.5, false]"
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=NumpyJsonEncoder)


def test_json_columns_read_back_as_plain_values(db):
    with db.session() as s:
        row = models.Config(key="k", value={1: nan, "t": ("nan", np.int64(2)), "f": np.float32(inf)})
        s.add(row)
        s.commit()
        assert row.value == {"1": "nan", "t": ["nan", 2], "f": "inf"}
    assert db.sql("SELECT value FROM config WHERE key = 'k'") == [('{"1": "nan", "t": ["nan", 2], "f": "inf"}',)]


def test_refused_value_fails_the_commit_and_writes_nothing(db):
    with db.session() as s:
        s.add(models.Config(key="ok", value=1))
        s.add(models.Config(key="bad", value={1, 2}))
        with pytest.raises(TypeError):
            s.commit()
    assert db.sql("SELECT key FROM config WHERE key IN ('ok', 'bad')") == []
