import os
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import ravo_core
import ravo_core.utils as utils
from ravo_core import (abscorrcoef, flag_biased_groups, guess_cont_cat_col, load_obj, load_sample, safecorrcoef,
                       save_obj, split_dataset)

# ---- row splitting ------------------------------------------------------------------


def test_split_matches_two_library_splits_with_the_seed():
    train, valid, test = split_dataset(np.zeros((100, 2)), [0.6, 0.2, 0.2], 11)
    rest, exp_test = train_test_split(np.arange(100), test_size=0.2, random_state=11)
    exp_train, exp_valid = train_test_split(rest, test_size=0.25, random_state=11)
    assert (train, valid, test) == (tuple(exp_train), tuple(exp_valid), tuple(exp_test))
    assert (len(train), len(valid), len(test)) == (60, 20, 20)
    assert sorted(train + valid + test) == list(range(100))
    assert all(type(i) is int for i in train)
    assert split_dataset(pd.DataFrame({"a": range(100)}), [0.6, 0.2, 0.2], 11) == (train, valid, test)
    # The training share is never read.
    assert split_dataset(list(range(100)), [0.0, 0.2, 0.2], 11) == (train, valid, test)


@pytest.mark.parametrize("test_share", [0, 0.0])
def test_zero_test_share_sets_the_last_row_aside(test_share):
    train, valid, test = split_dataset(list(range(10)), [0.7, 0.3, test_share], 2)
    assert test == (9,)
    assert (len(train), len(valid)) == (6, 3) and sorted(train + valid) == list(range(9))
    exp_train, exp_valid = train_test_split(np.arange(9), test_size=0.3, random_state=2)
    assert (train, valid) == (tuple(exp_train), tuple(exp_valid))


def test_split_refusals_come_from_lookup_or_library():
    with pytest.raises(IndexError):
        split_dataset(range(10), [0.5, 0.5], 1)
    with pytest.raises(ValueError):
        split_dataset(range(10), [0.0, 0.0, 1.0], 1)
    with pytest.raises(TypeError):
        split_dataset(range(10), [0.6, 0.2, None], 1)


# ---- column kinds -------------------------------------------------------------------


def kinds(data, names):
    cat, cont = guess_cont_cat_col(data=data, names_col=names)
    assert cat.ndim == cont.ndim == 1 and cat.dtype.kind == cont.dtype.kind == "U"
    return set(cat.tolist()), set(cont.tolist())


def test_distinct_ratio_threshold_is_strict():
    assert kinds(pd.DataFrame({"k": np.ones(1000, dtype=np.int64)}), ["k"]) == (set(), {"k"})
    assert kinds(pd.DataFrame({"k": np.ones(1001, dtype=np.int64)}), ["k"]) == ({"k"}, set())
    # A missing value counts as one more value: 2 distinct over 2001 rows is 0.000999...
    values = np.ones(2001)
    values[3] = np.nan
    assert kinds(pd.DataFrame({"k": values}), ["k"]) == ({"k"}, set())
    values[4] = 2.0
    assert kinds(pd.DataFrame({"k": values}), ["k"]) == (set(), {"k"})


def test_element_types_that_make_a_column_categorical():
    frame = pd.DataFrame({
        "text": ["a", "b"] * 25, "f64": np.linspace(0, 1, 50), "i8": np.arange(50, dtype=np.int8),
        "u32": np.arange(50, dtype=np.uint32), "flag": [True, False] * 25, "i16": np.arange(50, dtype=np.int16),
        "f32": np.arange(50, dtype=np.float32), "nullable": pd.array(range(50), dtype="Int64"),
    })
    cat, cont = kinds(frame, list(frame.columns))
    assert cat == {"text", "i8", "u32", "flag", "nullable"} and cont == {"f64", "i16", "f32"}


def test_arrays_and_other_tables():
    numeric = np.column_stack([np.zeros(2000), np.arange(2000)])
    assert kinds(numeric, ["z", "r"]) == ({"z"}, {"r"})
    objects = np.array([[1, "a"], [2, "b"]], dtype=object)
    assert kinds(objects, ["n", "t"]) == ({"n", "t"}, set())
    assert kinds(None, ["a", "b"]) == (set(), {"a", "b"})


def test_names_compare_as_they_stand_before_becoming_texts():
    frame = pd.DataFrame({0: ["x", "y"], 1: [1.5, 2.5]})
    cat, cont = guess_cont_cat_col(frame, np.array(["0", "1"]))
    assert cat.tolist() == ["0"] and sorted(cont.tolist()) == ["0", "1"]


def test_column_kind_failures():
    with pytest.raises(TypeError):
        guess_cont_cat_col(pd.DataFrame({"a": [1]}))
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"])


# ---- correlations -------------------------------------------------------------------


@pytest.mark.parametrize("x, y, signed", [
    ([1, 2, 3], [1, 2, 3], 1.0),
    ([1, 2, 3], [3, 2, 1], -1.0),
    ([4, 4, 4], [1, 2], 0.0),                 # x constant: y is not looked at
    ([1, 2, 3], [5.0, 5.0, 5.0], 0.0),
    ([1, 2, np.nan], [1, 2, 3], 0.0),         # the guard passes, the correlation is NaN
    ([1, 2, np.inf], [1, 2, 3], 0.0),
    ([np.nan, np.nan], [1, 2], 0.0),          # NaN is one value
    ([], [], 0.0),
    ([True, False, True, False], [2, 0, 2, 0], 1.0),
])
def test_guarded_correlations(x, y, signed):
    assert safecorrcoef(x, y) == signed
    assert abscorrcoef(x, y) == abs(signed)


def test_correlation_agrees_with_numpy_and_types():
    rng = np.random.default_rng(5)
    x = rng.normal(size=5000)
    y = 0.3 * x + rng.normal(size=5000)
    expected = np.corrcoef(x, y)[0, 1]
    got = safecorrcoef(pd.Series(x), y)
    assert type(got) is np.float64 and got == pytest.approx(expected, rel=1e-12)
    assert abscorrcoef(x, -y) == pytest.approx(abs(expected), rel=1e-12)
    ints = rng.integers(0, 50, 300)
    assert safecorrcoef(ints, ints * 2 + 1) == pytest.approx(1.0)
    assert type(safecorrcoef([1, 1], [1, 2])) is float
    with pytest.raises(ValueError):
        safecorrcoef([1, 2, 3], [1, 2])


# ---- biased groups ------------------------------------------------------------------


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({}, 0.5, []),
    ({"a": 5, "b": np.nan, "c": 3, "d": -1}, 0.5, ["a"]),
    ({"a": 2, "b": 2, "c": 1}, 1.0, ["a", "b", "c"]),
    ({"b": 2, "a": 2, "c": 1}, 1.0, ["b", "a", "c"]),
    ({"a": 4, "b": 0, "c": -2}, 1.0, ["a"]),
    ({"a": 1}, 0.4, []),
    ({"a": 1, "b": 2}, 0.4, []),
    ({k: v for k, v in zip("abcde", [5, 4, 3, 2, 1])}, 0.4, ["a", "b"]),
    ({str(i): float(i) for i in range(1, 101)}, 0.29, [str(i) for i in range(100, 72, -1)]),
    ({"a": 1, "b": 3, "c": -1}, 3, ["b", "a"]),
    ({"a": 1, "b": 4, "c": 3, "d": 2}, -0.5, ["b", "c"]),
])
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert list(groups) == list(before)


def test_flag_biased_groups_refusals():
    with pytest.raises(ValueError):
        flag_biased_groups({"a": 1}, float("nan"))
    with pytest.raises(OverflowError):
        flag_biased_groups({"a": 1}, float("inf"))
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "high"}, 1.0)


# ---- object files -------------------------------------------------------------------


def test_save_and_load_take_the_folder_in_their_own_forms(tmp_path, monkeypatch):
    obj = {"model": [1, 2.5, "x"], "arr": np.arange(3)}
    save_obj(obj, "model", f"{tmp_path}/")
    back = load_obj("model", tmp_path)
    assert back["model"] == obj["model"] and back["arr"].tolist() == [0, 1, 2]
    with open(tmp_path / "model.pkl", "rb") as f:
        assert f.read(2) == b"\x80\x04"  # protocol 4

    (tmp_path / "out").mkdir()
    save_obj(1, "model", str(tmp_path / "out"))  # no separator is inserted
    assert (tmp_path / "outmodel.pkl").exists()
    monkeypatch.chdir(tmp_path / "out")
    save_obj(2, "here", "")
    assert load_obj("here", Path(".")) == 2


def test_save_replaces_and_a_failed_pickle_keeps_the_old_file(tmp_path):
    folder = f"{tmp_path}/"
    save_obj("first", "obj", folder)
    save_obj("second", "obj", folder)
    assert load_obj("obj", tmp_path) == "second"
    with pytest.raises((pickle.PicklingError, TypeError, AttributeError)):
        save_obj(lambda: 0, "obj", folder)
    assert load_obj("obj", tmp_path) == "second"
    assert sorted(os.listdir(tmp_path)) == ["obj.pkl"]  # no temporary file left behind


def test_object_file_errors(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "x", tmp_path)  # a path object does not concatenate
    with pytest.raises(FileNotFoundError):
        save_obj(1, "x", f"{tmp_path}/missing/")
    with pytest.raises(TypeError):
        load_obj("x", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        load_obj("absent", tmp_path)
    (tmp_path / "junk.pkl").write_bytes(b"not a pickle")
    with pytest.raises(pickle.UnpicklingError):
        load_obj("junk", tmp_path)
    assert "trusted" in load_obj.__doc__


# ---- sample data --------------------------------------------------------------------


@pytest.fixture
def package_at(tmp_path, monkeypatch):
    """The package front moved to a temporary package folder with its own samples."""
    folder = tmp_path / "ravo_core" / "sample_data"
    folder.mkdir(parents=True)
    monkeypatch.setattr(ravo_core, "__file__", str(tmp_path / "ravo_core" / "__init__.py"))
    return folder


def test_sample_folder_follows_the_package_front(tmp_path, monkeypatch):
    installed = utils._get_sample_data_path()
    assert installed == Path(ravo_core.__file__).parent / "sample_data" and installed.is_dir()
    for front in ("ravo_core/__init__.py", "ravo_core/__init__.cpython-311-x86_64-linux-gnu.so"):
        monkeypatch.setattr(ravo_core, "__file__", str(tmp_path / front))
        assert utils._get_sample_data_path() == tmp_path / "ravo_core" / "sample_data"
    # A lone module file lies beside the package folder.
    monkeypatch.setattr(ravo_core, "__file__", str(tmp_path / "ravo_core.cpython-311-x86_64-linux-gnu.so"))
    assert utils._get_sample_data_path("other") == tmp_path / "ravo_core" / "other"


def test_load_sample_prefers_the_object_file(package_at):
    table = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    table.to_csv(package_at / "both.csv", index=False)
    with open(package_at / "both.pkl", "wb") as f:
        pickle.dump({"from": "pickle"}, f)
    table.to_csv(package_at / "table.csv", index=False)
    assert load_sample("both") == {"from": "pickle"}
    pd.testing.assert_frame_equal(load_sample("both.csv"), table)
    pd.testing.assert_frame_equal(load_sample("table"), table)


@pytest.mark.parametrize("name", ["../secrets", "sub/loans", "..", "a\\b", "", "x..y"])
def test_load_sample_takes_plain_names_only(package_at, name):
    with pytest.raises(ValueError, match="not a sample name"):
        load_sample(name)


def test_load_sample_refuses_what_it_cannot_read(package_at):
    with pytest.raises(FileNotFoundError, match="No sample named 'nothing'"):
        load_sample("nothing")
    (package_at / "notes.txt").write_text("hello")
    with pytest.raises(ValueError, match="neither"):
        load_sample("notes.txt")
    (package_at / "broken.pkl").write_bytes(b"\x80\x04garbage")
    with pytest.raises(Exception):
        load_sample("broken")


def test_loans_sample():
    loans = load_sample("loans")
    # Text columns may differ in storage only (the table library picks one when reading).
    from_csv = load_sample("loans.csv")
    assert [str(t) for t in loans.dtypes] == [str(t) for t in from_csv.dtypes]
    pd.testing.assert_frame_equal(loans, from_csv, check_dtype=False, check_column_type=False)
    assert loans.shape == (4000, 11)
    assert loans["gender"].isin(["female", "male"]).all()
    assert set(loans["decision"]) == {"approved", "refused"}
    assert {loans[c].dtype.kind for c in ("age", "credit_score")} == {"i"} and loans["income"].dtype.kind == "f"
    assert (loans == "?").to_numpy().sum() > 0
    # The planted bias: women in the south are approved far less often than anyone else.
    approved = (loans["decision"] == "approved").groupby([loans["region"], loans["gender"]]).mean()
    others = approved.drop(("south", "female"))
    assert approved[("south", "female")] < others.min() - 0.15
    for name in ("loans.csv", "loans.pkl"):
        assert (Path(utils._get_sample_data_path()) / name).stat().st_size < 1_000_000
