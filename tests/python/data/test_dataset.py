import pickle
import uuid

import numpy as np
import pytest

import ravo_core.dataset
from ravo_core import Dataset

ARRAYS = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")


def parts(rows_train=4, rows_valid=2, cols=3):
    """Fresh arrays for one dataset, by keyword."""
    rng = np.random.default_rng(0)
    return dict(
        x_train=rng.normal(size=(rows_train, cols)), y_train=rng.integers(0, 2, rows_train),
        protected_train=rng.integers(0, 2, rows_train), x_valid=rng.normal(size=(rows_valid, cols)),
        y_valid=rng.integers(0, 2, rows_valid), protected_valid=rng.integers(0, 2, rows_valid),
    )


def column_dict(names=("a", "b", "c")):
    return {"features_col": np.array(names), "cat_col": np.array(names[:1]), "cont_col": np.array(names[1:])}


def test_keeps_callers_objects_and_freezes_only_the_data_arrays():
    arrays = parts()
    col = column_dict()
    neighbours = np.zeros((4, 100))
    ds = Dataset(**arrays, col=col, distances_train=neighbours, name="base")
    for key in ARRAYS:
        assert getattr(ds, key) is arrays[key]
        assert not arrays[key].flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        arrays["x_train"][0, 0] = 1.0
    with pytest.raises(ValueError, match="read-only"):
        ds.get_dataset_x_valid()[0, 0] = 1.0
    neighbours[0, 0] = 5.0  # neighbour arrays stay writable
    assert ds.distances_train is neighbours and ds.indices_train is None
    assert ds.col is col and ds.name == "base" and isinstance(ds.id, uuid.UUID) and ds.id.version == 4
    # Getters hand out the stored objects themselves.
    assert ds.get_dataset_column_names() is col["features_col"]
    assert ds.get_dataset_cat_col() is col["cat_col"] and ds.get_dataset_cont_col() is col["cont_col"]
    assert ds.get_dataset_y_train() is arrays["y_train"] and ds.get_dataset_protected_valid() is arrays["protected_valid"]
    assert ds.get_dataset_history() is ds.history and ds.get_dataset_id() is ds.id
    assert ds.get_dataset_checksum() is ds.checksum


def test_history_chains_records_without_touching_the_parents():
    given = []
    root = Dataset(**parts(), col=column_dict(), history=given)
    assert given == [] and len(root.history) == 1
    assert Dataset(**parts(), col=column_dict()).history[0][1] is None  # no name, no history given
    record = root.history[-1]
    assert record == (root.id, None, root.checksum) and record[2] is root.checksum

    child = Dataset(**parts(), col=root.col, history=root.history, name="child")
    grandchild = Dataset(**parts(), col=child.col, history=child.history, name="grandchild")
    assert len(root.history) == 1 and len(child.history) == 2 and len(grandchild.history) == 3
    assert child.history is not root.history
    assert all(a is b for a, b in zip(grandchild.history, child.history))
    assert grandchild.history[-1] == (grandchild.id, "grandchild", grandchild.checksum)
    assert grandchild.col is root.col


def test_checksum_hashes_the_element_bytes_of_each_array():
    a, b = parts(), parts()
    one, two = Dataset(**a, col={}), Dataset(**b, col={})
    assert list(one.checksum) == list(ARRAYS)
    assert one.checksum == two.checksum and one.id != two.id
    for key in ARRAYS:
        assert one.checksum[key] == hash(a[key].tobytes())

    # Only the bytes count: layout, shape and width are what the bytes make of them.
    base = np.arange(12, dtype=np.int64).reshape(3, 4)
    cases = {
        "x_train": np.asfortranarray(base),           # column-major hashes as its row-major copy
        "y_train": base.reshape(12),                  # another shape, same bytes
        "protected_train": base.astype(np.int32),     # narrower type, other bytes
        "x_valid": np.empty((0, 3)),                  # no elements
        "y_valid": base[:, ::2],                      # a strided view
        "protected_valid": np.array(["x", None], dtype=object),  # the references themselves
    }
    ds = Dataset(**{k: v for k, v in cases.items()}, col={})
    for key, arr in cases.items():
        assert ds.checksum[key] == hash(arr.tobytes())
    assert ds.checksum["x_train"] == ds.checksum["y_train"] != ds.checksum["protected_train"]
    assert ds.checksum["x_valid"] == 0


@pytest.mark.parametrize("missing", ["col", "x_train", "x_valid"])
def test_required_arguments_fail_their_assertion(missing):
    arrays = parts()
    kwargs = dict(arrays, col=column_dict())
    kwargs[missing] = None
    with pytest.raises(AssertionError) as info:
        Dataset(**kwargs)
    assert str(info.value) == ""
    assert all(a.flags.writeable for a in arrays.values())  # nothing frozen before the checks


def test_col_is_checked_before_the_arrays():
    with pytest.raises(AssertionError):
        Dataset()
    with pytest.raises(AssertionError):
        Dataset(col={}, x_valid=np.zeros((1, 1)))


def test_a_missing_label_array_fails_after_freezing_what_comes_before():
    arrays = parts()
    arrays["y_train"] = None
    with pytest.raises(AttributeError):
        Dataset(**arrays, col={})
    assert not arrays["x_train"].flags.writeable
    assert arrays["x_valid"].flags.writeable and arrays["protected_train"].flags.writeable


def test_column_lookup_by_feature_name():
    arrays = parts(cols=3)
    ds = Dataset(**arrays, col=column_dict(("a", "b", "a")))
    train, valid = ds.get_dataset_column("a")
    np.testing.assert_array_equal(train, arrays["x_train"][:, 0])  # first of a repeated name
    np.testing.assert_array_equal(valid, arrays["x_valid"][:, 0])
    assert train.shape == (4,) and valid.shape == (2,) and not train.flags.writeable
    np.testing.assert_array_equal(ds.get_dataset_column("b")[0], arrays["x_train"][:, 1])
    for absent in ("z", 0):
        with pytest.raises(IndexError):
            ds.get_dataset_column(absent)
    with pytest.raises(KeyError):
        Dataset(**parts(), col={}).get_dataset_cat_col()


def test_texts_and_pickling():
    assert ravo_core.dataset.__doc__ == "Define Dataset class"
    assert Dataset.__doc__ == "A wrapper for numpy arrays for trainining and validation data"
    assert Dataset.__module__ == "ravo_core.dataset" and Dataset.__bases__ == (object,)
    ds = Dataset(**parts(), col=column_dict(), name="n")
    back = pickle.loads(pickle.dumps(ds))
    assert type(back) is Dataset and back.id == ds.id and back.checksum == ds.checksum
    np.testing.assert_array_equal(back.x_train, ds.x_train)
