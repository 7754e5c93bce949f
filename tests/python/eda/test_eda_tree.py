import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.preprocessing import LabelEncoder

from ravo_core import RavoEDADecisionTree
from ravo_core.eda_decisiontree import BaseEDADecisionTree, RavoBaseEDADecisionTree
from ravo_core.pipelines.eda_pipeline import hellinger_distance


class Recorder:
    """A metric: KS statistic with a fixed p-value, recording the sample sizes it sees."""

    def __init__(self, pvalue=0.01):
        self.calls = []
        self.pvalue = pvalue

    def __call__(self, a, b):
        self.calls.append((len(a), len(b)))
        if len(b) == 0:
            return (0.0, 1.0)
        return (ks_2samp(a, b).statistic, self.pvalue)


@pytest.fixture
def planted():
    """Women in the south are approved far less often than everyone else."""
    rng = np.random.default_rng(3)
    n = 300
    x = pd.DataFrame({"gender": rng.choice(["f", "m"], n), "region": rng.choice(["n", "s", "e"], n),
                      "age": rng.integers(20, 70, n)})
    low = (x.gender == "f") & (x.region == "s")
    y = np.where(low, rng.random(n) < 0.1, rng.random(n) < 0.8).astype(int)
    return x, y


def leaf(x, y, **kw):
    return RavoEDADecisionTree(x, y, build=False, **kw)


# ---------------------------------------------------------------- classes and configuration

def test_abstract_classes_refuse_instantiation():
    x = pd.DataFrame({"a": [1, 2]})
    for cls in (BaseEDADecisionTree, RavoBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x, np.array([0, 1]))
    assert BaseEDADecisionTree.__doc__ == "Abstract decision tree"
    assert RavoBaseEDADecisionTree.__doc__ == "Abstract decision tree for ravo segmentation"
    assert RavoEDADecisionTree.__doc__ is None


def test_unbuilt_root_covers_every_row_and_logs_nothing(caplog):
    x = pd.DataFrame({"a": [1, 2, 3, 4], "b": ["p", "q", "p", "q"]})
    with caplog.at_level(logging.DEBUG):
        t = leaf(x, np.array([0, 1, 0, 1]), mask=[])
    assert not caplog.records
    assert t.number_of_samples == 4 and len(t.x_mask) == 4 and t.isleaf() and t.children == []
    # Population against itself.
    assert (t.score, t.significance) == (0.0, 1.0)
    assert t.distance_metric is ks_2samp and t.config["distance_metric"] is ks_2samp
    assert t.threshold == 0.05 and t.config["threshold"] == 0.05
    assert t.split_column is None and t.split_item is None and t.segment_name == ""


@pytest.mark.parametrize(
    "given, cat, cont",
    [
        (dict(categorical=["a"]), {"a"}, {"b", "c"}),
        (dict(continuous=["a"]), {"b", "c"}, {"a"}),
        (dict(categorical=["a", "b"], continuous=["b"]), {"a", "b"}, {"b"}),
        (dict(categorical=[""]), {"c"}, {"a", "b"}),  # an empty name counts as absent: guessed
        (dict(), {"c"}, {"a", "b"}),
    ],
)
def test_column_kinds_are_resolved(given, cat, cont):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6], "c": ["u", "v", "u"]})
    t = leaf(x, np.array([0, 1, 0]), **given)
    assert set(t.categorical) == cat and set(t.continuous) == cont
    assert set(t.config["categorical"]) == cat and set(t.config["continuous"]) == cont


def test_kind_predicates_are_independent():
    x = pd.DataFrame({"a": [1, 2], "b": [1, 2], "c": [1, 2]})
    t = leaf(x, np.array([0, 1]), categorical=["a", "b"], continuous=["b"])
    assert [(t.is_categorical(c), t.is_continuous(c)) for c in "abc"] == [(True, False), (True, True), (False, False)]


def test_category_sets_use_all_rows_and_decode_through_encoders():
    x_text = pd.Series(["red", "blue", "red", "green"])
    enc = LabelEncoder().fit(x_text)
    x = pd.DataFrame({"colour": enc.transform(x_text), "size": [3, 3, 1, 2]})
    t = leaf(x, np.array([0, 1, 0, 1]), mask=[True, False, False, False], categorical=["colour", "size"],
             encoders={"colour": enc})
    assert t.config["cat_sets"] == {"colour": {"red", "blue", "green"}, "size": {1, 2, 3}}
    given = {"colour": {"x"}}
    t2 = leaf(x, np.array([0, 1, 0, 1]), categorical=["colour", "size"], cat_sets=given)
    assert t2.config["cat_sets"] is given


def test_construction_errors():
    x = pd.DataFrame({"a": [1, 2, 3]})
    with pytest.raises(KeyError):
        leaf(x, np.array([0, 1, 0]), categorical=["nope"])
    with pytest.raises(Exception):
        leaf(x, np.array([0, 1, 0]), mask=[True, False])


@pytest.mark.parametrize(
    "min_samples, max_depth, depth, n, score, stops",
    [
        (0, -1, 5, 1, 0.1, False),
        (5, -1, 0, 4, 0.1, True),
        (5, -1, 0, 5, 0.1, False),
        (1, 1, 1, 10, 0.1, True),
        (1, 1, 0, 10, 0.1, False),
        (1, -1, 9, 10, math.inf, True),
        (1, -1, 9, 10, -math.inf, False),
        (1, -1, 9, 10, math.nan, False),
    ],
)
def test_stop_split(min_samples, max_depth, depth, n, score, stops):
    t = leaf(pd.DataFrame({"a": [1, 2]}), np.array([0, 1]))
    t.min_samples, t.max_depth, t.depth, t.number_of_samples, t.score = min_samples, max_depth, depth, n, score
    assert t.stop_split() is stops


@pytest.mark.parametrize(
    "significance, n, valid",
    [(0.04, 2, True), (0.05, 10, False), (0.01, 1, False), (0.01, 2, True), (math.nan, 10, False)],
)
def test_is_valid_segment(significance, n, valid):
    t = leaf(pd.DataFrame({"a": [1, 2]}), np.array([0, 1]))
    t.significance, t.number_of_samples = significance, n
    assert bool(t.is_valid_segment()) is valid


# ---------------------------------------------------------------- scoring

def test_split_scores_compare_each_side_with_the_population():
    x = pd.DataFrame({"g": ["a", "a", "b", "b", "b", "c"], "v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    y = np.array([0, 0, 1, 1, 1, 0])
    rec = Recorder()
    t = leaf(x, y, categorical=["g"], continuous=["v"], distance_metric=rec)
    rec.calls.clear()
    expected = max(ks_2samp(y, y[:2]).statistic, ks_2samp(y, y[2:]).statistic)
    assert t.score_split_categorical("a", 0) == pytest.approx(expected)
    assert rec.calls == [(6, 2), (6, 4)]
    rec.calls.clear()
    # A value on one row only, or on all rows but one, is refused without calling the metric.
    assert t.score_split_categorical("c", 0) == 0.0
    assert t.score_split_continuous(5.0, 1) == 0.0
    assert t.score_split_categorical(np.nan, 0) == 0.0
    assert rec.calls == []


def test_split_score_is_never_below_zero():
    x = pd.DataFrame({"g": ["a", "a", "b", "b"]})
    t = leaf(x, np.array([0, 1, 0, 1]), categorical=["g"], distance_metric=lambda a, b: (-3.0, 0.5))
    assert t.score_split_categorical("a", 0) == 0.0


def test_subclass_scoring_overrides_are_honoured():
    class Doubled(RavoEDADecisionTree):
        def _score_masked_segment(self, masked_segment):
            return (0.25, 0.5)

        def score_segment(self, segment):
            return (0.125, 0.01)

    x = pd.DataFrame({"g": ["a", "a", "b", "b"]})
    t = Doubled(x, np.array([0, 1, 0, 1]), build=False, categorical=["g"])
    assert (t.score, t.significance) == (0.125, 0.01)
    assert t.score_split_categorical("a", 0) == 0.25


# ---------------------------------------------------------------- split search

class Tried(RavoEDADecisionTree):
    def score_split_continuous(self, split_value, split_col_idx):
        self.tried.append(split_value)
        return 0.0


def tried_values(values, min_samples):
    x = pd.DataFrame({"v": values})
    t = Tried(x, np.zeros(len(values)), build=False, continuous=["v"], min_samples=min_samples)
    t.tried = []
    t.find_best_split()
    return t.tried


@pytest.mark.parametrize(
    "n, min_samples, levels",
    [
        (10, 2, [0.2, 0.4, 0.6000000000000001, 0.8]),
        (10, 3, [0.3, 0.6]),
        (1000, 1, [i * 0.01 for i in range(1, 100)]),
        (99, 1, [i * (1 / 99) for i in range(1, 98)]),
        (50, 0, [i * 0.01 for i in range(1, 100)]),
    ],
)
def test_continuous_grid_is_numpy_quantiles(n, min_samples, levels):
    values = np.random.default_rng(n).normal(size=n) * 10
    expected = np.unique(np.quantile(values, levels)).tolist()
    assert tried_values(values, min_samples) == expected


@pytest.mark.parametrize("min_samples", [5, 6])
def test_collapsed_grid_tries_every_distinct_value(min_samples):
    values = np.array([3, 1, 2, 2, 7, 5, 4, 9, 8, 6])
    tried = tried_values(values, min_samples)
    assert tried == list(range(1, 10)) and all(type(v) is int for v in tried)


def test_missing_values_do_not_void_the_grid():
    values = np.append(np.random.default_rng(1).normal(size=99), np.nan)
    present = values[~np.isnan(values)]
    expected = np.unique(np.quantile(present, [i * 0.01 for i in range(1, 100)])).tolist()
    assert tried_values(values, 1) == expected


def test_dominant_value_tries_every_distinct_value():
    assert tried_values(np.array([5.0] * 200 + [9.0, 1.0]), 1) == [1.0, 5.0, 9.0]


def test_no_candidates_gives_the_empty_result(caplog):
    x = pd.DataFrame({"a": [1, 1, 1], "b": ["u", "u", "u"], "c": [1, 2, 3]})
    t = leaf(x, np.array([0, 1, 0]), categorical=["b"], continuous=["a"])
    with caplog.at_level(logging.DEBUG):
        assert t.find_best_split() == (-math.inf, None, None)
    assert [r.getMessage() for r in caplog.records].count("No split") == 2


def test_first_candidate_wins_ties_even_when_refused():
    x = pd.DataFrame({"a": ["p", "q", "r"], "b": ["p", "q", "r"]})
    t = leaf(x, np.array([0, 1, 0]), categorical=["a", "b"], distance_metric=Recorder())
    assert t.find_best_split() == (0.0, 0, "p")
    x2 = pd.DataFrame({"a": ["q", "p", "q", "p"], "b": ["q", "p", "q", "p"]})
    t2 = leaf(x2, np.array([0, 1, 0, 1]), categorical=["a", "b"], distance_metric=Recorder())
    score, col, item = t2.find_best_split()
    assert (col, item) == (0, "q") and score == 0.5


def test_empty_node_searches_nothing(caplog):
    x = pd.DataFrame({"a": [1.0, 2.0], "b": ["u", "v"]})
    t = leaf(x, np.array([0, 1]), mask=[False, False], categorical=["b"], continuous=["a"],
             distance_metric=lambda a, b: (0.0, 1.0))
    with caplog.at_level(logging.DEBUG):
        assert t.find_best_split() == (-math.inf, None, None)
    assert [r.getMessage() for r in caplog.records].count("No split") == 2


# ---------------------------------------------------------------- growth

def test_tree_finds_the_planted_segment(planted):
    x, y = planted
    t = RavoEDADecisionTree(x[["gender", "region"]], y, categorical=["gender", "region"], distance_metric=Recorder(),
                            max_depth=2)
    first, second = t.children
    assert {first.segment_name, second.segment_name} <= {'gender == "f"', 'gender != "f"', 'region == "s"',
                                                         'region != "s"'}
    names = [g.segment_name for c in t.children for g in c.children]
    assert any("f" in n and "s" in n and " and " in n for n in names)
    for child in t.children:
        assert child.depth == 1 and (child.mask <= t.mask).all()
        for grandchild in child.children:
            assert grandchild.segment_name.startswith(child.segment_name + " and ")
            assert grandchild.children == []
        assert child.distance_metric is t.distance_metric and child.config["cat_sets"] is t.config["cat_sets"]
        assert set(child.categorical) == set(t.categorical)
    # At the depth limit a node with candidates is searched, keeps its best one, and is not split.
    assert any(g.split_column is not None for c in t.children for g in c.children)


def test_children_are_of_the_node_class_and_grown_depth_first(planted, caplog):
    class Mine(RavoEDADecisionTree):
        pass

    x, y = planted
    with caplog.at_level(logging.DEBUG):
        t = Mine(x, y, categorical=["gender", "region"], continuous=[], distance_metric=Recorder(), max_depth=2)
    assert all(type(c) is Mine for c in t.children)
    created = [r.getMessage()[len("Creating split "):] for r in caplog.records
               if r.getMessage().startswith("Creating split ")]
    first, second = t.children
    # The first child's children are created before the second child.
    assert created.index(first.children[0].segment_name) < created.index(second.segment_name)


def test_names_decode_through_encoders_but_masks_use_codes():
    text = pd.Series(["red", "red", "blue", "blue", "red", "blue"])
    enc = LabelEncoder().fit(text)
    x = pd.DataFrame({"colour": enc.transform(text)})
    y = np.array([1, 1, 0, 0, 1, 0])
    t = RavoEDADecisionTree(x, y, categorical=["colour"], encoders={"colour": enc}, distance_metric=Recorder())
    assert [c.segment_name for c in t.children] == ['colour == "red"', 'colour != "red"']
    np.testing.assert_array_equal(t.children[0].mask, x.colour.to_numpy() == t.split_item)
    plain = RavoEDADecisionTree(x, y, categorical=["colour"], distance_metric=Recorder())
    assert plain.children[0].segment_name == 'colour == "1"'


@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array([30.0, 35.5, 35.5, 40.0, 41.0, 50.0]), "v <= 35.5"),
        (np.array([30.0, 30.0, 35.0, 35.0, 40.0, 40.0]), "v <= 30.0"),
        (np.array([30, 30, 35, 35, 40, 40]), "v <= 30"),
    ],
)
def test_continuous_value_text(values, expected):
    x = pd.DataFrame({"v": values})
    y = (values <= values[1]).astype(int)
    t = RavoEDADecisionTree(x, y, continuous=["v"], categorical=["unused"] if False else [], min_samples=3,
                            distance_metric=Recorder())
    assert t.children[0].segment_name == expected
    assert t.children[1].segment_name == expected.replace("<=", ">")


def test_small_children_are_scored_but_not_grown():
    x = pd.DataFrame({"g": list("aaaabbb"), "h": list("ppqqpqp")})
    y = np.array([0, 0, 1, 1, 1, 1, 1])
    t = RavoEDADecisionTree(x, y, categorical=["g", "h"], min_samples=4, distance_metric=Recorder())
    big, small = t.children
    assert (big.number_of_samples, small.number_of_samples) == (4, 3)
    assert small.children == [] and small.split_column is None and not math.isnan(small.score)
    assert len(big.children) == 2  # exactly min_samples rows: grown


def test_missing_values_go_to_the_not_equal_side():
    x = pd.DataFrame({"g": ["a", "a", None, "b", "b", np.nan]})
    y = np.array([0, 0, 1, 1, 1, 1])
    t = RavoEDADecisionTree(x, y, categorical=["g"], distance_metric=Recorder(), max_depth=1)
    eq, ne = t.children
    assert eq.segment_name == 'g == "a"' and eq.number_of_samples == 2 and ne.number_of_samples == 4


def test_split_that_divides_nothing_ends_growth():
    # Every candidate is refused (0.0) and the first is the missing value: its "==" side is
    # empty and its "!=" side the whole node, which would repeat the node's search forever.
    x = pd.DataFrame({"g": [np.nan, "a", "b", "c"]})
    t = RavoEDADecisionTree(x, np.array([0, 1, 0, 1]), categorical=["g"], min_samples=1, distance_metric=Recorder())
    assert t.children == [] and t.split_column == 0 and isinstance(t.split_item, float)


def test_root_with_too_few_rows_is_not_searched():
    x = pd.DataFrame({"g": ["a", "b"]})
    t = RavoEDADecisionTree(x, np.array([0, 1]), categorical=["g"], min_samples=5, distance_metric=Recorder())
    assert t.children == [] and t.split_column is None


class PythonPath(RavoEDADecisionTree):
    """No override at all, but a subclass: every step goes through Python."""


def nodes(t):
    yield t
    for c in t.children:
        yield from nodes(c)


@pytest.fixture
def mixed():
    rng = np.random.default_rng(8)
    n = 400
    x = pd.DataFrame({"gender": rng.choice(["f", "m"], n), "region": rng.choice(["n", "s", "e"], n),
                      "age": rng.integers(20, 70, n), "score": rng.normal(size=n).round(1)})
    x["score"] = x.score.where(rng.random(n) > 0.05)
    low = (x.gender == "f") & (x.region == "s")
    y = np.where(low, rng.random(n) < 0.15, rng.random(n) < 0.7).astype(int)
    return x, y


@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_native_growth_matches_the_python_path(mixed, metric):
    x, y = mixed
    kw = dict(categorical=["gender", "region"], continuous=["age", "score"], distance_metric=metric, min_samples=15)
    fast, slow = RavoEDADecisionTree(x, y, **kw), PythonPath(x, y, **kw)
    a, b = list(nodes(fast)), list(nodes(slow))
    assert len(a) == len(b) > 20
    for m, n in zip(a, b):
        assert (m.segment_name, m.split_column, m.split_item, m.score) == \
               (n.segment_name, n.split_column, n.split_item, n.score)
        assert type(m.split_item) is type(n.split_item)
        np.testing.assert_array_equal(m.mask, n.mask)
        pd.testing.assert_frame_equal(m.x_mask, n.x_mask)
        np.testing.assert_array_equal(m.y_mask, n.y_mask)
    if metric is ks_2samp:  # the Python path draws nothing for KS, so p-values agree too
        assert [m.significance for m in a] == [n.significance for n in b]
        for merge in (False, True):
            ours, theirs = fast.get_demographic_summary(merge), slow.get_demographic_summary(merge)
            assert len(ours) >= 3
            pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"), theirs.drop(columns="segment_mask"))
            for m, n in zip(ours.segment_mask, theirs.segment_mask):
                np.testing.assert_array_equal(m, n)


def test_native_growth_writes_the_python_paths_debug_records(mixed, caplog):
    x, y = mixed
    kw = dict(categorical=["gender", "region"], continuous=["age", "score"], distance_metric=ks_2samp, min_samples=60)
    logs = []
    for cls in (RavoEDADecisionTree, PythonPath):
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            cls(x, y, **kw)
        logs.append([r.getMessage() for r in caplog.records])
    assert len(logs[0]) > 100 and logs[0] == logs[1]


def test_grown_tree_pickles_and_searches_again(mixed):
    x, y = mixed
    t = RavoEDADecisionTree(x, y, categorical=["gender", "region"], continuous=["age"], distance_metric=ks_2samp,
                            min_samples=40)
    back = pickle.loads(pickle.dumps(t))
    child = back.children[0]
    np.testing.assert_array_equal(child.mask, t.children[0].mask)
    assert child.find_best_split() == t.children[0].find_best_split()
    pd.testing.assert_frame_equal(back.get_demographic_summary(False).drop(columns="segment_mask"),
                                  t.get_demographic_summary(False).drop(columns="segment_mask"))


def test_native_node_pvalue_is_the_metric_on_its_rows(mixed):
    x, y = mixed
    rows = (x.region == "s").to_numpy()
    np.random.seed(21)
    node = RavoEDADecisionTree(x, y, mask=rows, build=False, categorical=["region"], distance_metric=hellinger_distance)
    after = np.random.random()
    np.random.seed(21)
    assert (node.score, node.significance) == hellinger_distance(y, y[rows])
    assert np.random.random() == after


@pytest.mark.parametrize("n", [3000, 12000])
def test_native_ks_node_scores_are_scipys(n):
    # Above 10000 values SciPy's test is asymptotic: its p-value comes from the statistic.
    rng = np.random.default_rng(n)
    x = pd.DataFrame({"g": rng.choice(list("abc"), n)})
    y = rng.normal(size=n).round(2) + (x.g == "b")
    for rows in ((x.g == "b").to_numpy(), (x.g != "c").to_numpy(), np.arange(n) < 7):
        node = RavoEDADecisionTree(x, y, mask=rows, build=False, categorical=["g"], distance_metric=ks_2samp)
        expected = ks_2samp(y, y[rows])
        assert (node.score, node.significance) == (expected.statistic, expected.pvalue)
        assert type(node.score) is type(expected.statistic)


def test_same_seed_grows_the_same_tree(mixed):
    x, y = mixed
    kw = dict(categorical=["gender", "region"], continuous=["age"], distance_metric=hellinger_distance)
    grown = []
    for _ in range(2):
        np.random.seed(5)
        grown.append([(n.segment_name, n.score, n.significance) for n in nodes(RavoEDADecisionTree(x, y, **kw))])
    assert grown[0] == grown[1]


def test_split_that_separates_nothing_is_not_made():
    # Both sides of every candidate have the population's shares: the best score is 0.
    x = pd.DataFrame({"g": list("aabb")})
    t = RavoEDADecisionTree(x, np.array([0, 1, 0, 1]), categorical=["g"], distance_metric=hellinger_distance)
    assert t.children == [] and t.split_column == 0 and t.split_item == "a"


# ---------------------------------------------------------------- names and listing

def awkward_names(x):
    """The same table with an integer label, a label with a blank, and a quote in a value."""
    out = x.rename(columns={"gender": 0, "region": "home region"})
    out["home region"] = out["home region"].replace({"s": 'the "south"'})
    return out


def test_names_survive_any_label_and_value(mixed):
    x, y = mixed
    kw = dict(continuous=["age"], distance_metric=ks_2samp, min_samples=15)
    plain = RavoEDADecisionTree(x[["gender", "region", "age"]], y, categorical=["gender", "region"], **kw)
    odd = RavoEDADecisionTree(awkward_names(x[["gender", "region", "age"]]), y, categorical=[0, "home region"], **kw)
    a, b = plain.get_demographic_summary(False), odd.get_demographic_summary(False)
    assert len(a) == len(b) > 0 and "" not in set(b.segment)
    for m, n in zip(a.segment_mask, b.segment_mask):
        np.testing.assert_array_equal(m, n)
    renamed = {s.replace("gender", "0").replace("region", '"home region"').replace('"s"', '"the \\"south\\""')
               for s in a.segment}
    assert set(b.segment) == renamed
    assert '0 == "f" and "home region" == "the \\"south\\""' in renamed or \
           '"home region" == "the \\"south\\"" and 0 == "f"' in renamed


def test_names_compare_values_not_their_text():
    # Exclusions of numbers meet the known numbers; an apostrophe stays what it is.
    x = pd.DataFrame({"n": [1, 1, 2, 2, 2, 2], "t": ["o'k", "o'k", "b", "b", "o'k", "b"]})
    y = np.array([1, 1, 0, 0, 0, 0])
    t = RavoEDADecisionTree(x, y, categorical=["n", "t"], distance_metric=Recorder(), max_depth=1)
    listing = t.get_segments()
    assert set(listing) == {"all", 'n == "1"', 'n == "2"'}
    u = RavoEDADecisionTree(x[["t"]], y, categorical=["t"], distance_metric=Recorder(), max_depth=1)
    assert set(u.get_segments()) == {"all", 't == "o\'k"', 't == "b"'}


@pytest.fixture
def namer():
    x = pd.DataFrame({c: [0, 1] for c in ("age", "sex", "race", "job", "n")})
    sets = {"sex": {"Male", "Female"}, "race": {"White", "Black"}, "job": set("ABCDE"), "n": {1, 2}}
    return leaf(x, np.array([0, 1]), categorical=["sex", "race", "job", "n"], continuous=["age"], cat_sets=sets)


@pytest.mark.parametrize(
    "raw, sets, expected",
    [
        ("age > 30 and age <= 50.5 and age > 40", None, ["40.0 < age <= 50.5"]),
        ("age <= 60 and age <= 45", None, ["age <= 45.0"]),
        ("age > 0.00001", None, ["age > 1e-05"]),
        ("age <= 1e16", None, ["age <= 1e+16"]),
        ('sex != "Male" and sex == "Female"', None, ['sex == "Female"']),
        ('sex == "Female" and sex == "Male"', None, ['sex == "Female"']),
        ('race != "White"', None, ['race == "Black"']),
        ('race != "White"', {"White", "Black", "Asian"}, ['race != "White"']),
        ('race != "White" and race != "Black"', {"White", "Black", "Asian", "Other"},
         ['not race in ["White", "Black"]', 'not race in ["Black", "White"]']),
        ('race != "White" and race != "Black" and race != "Asian"', {"White", "Black", "Asian", "Other"},
         ['race == "Other"']),
        ('job != "A" and job != "B" and job != "C"', None, ['job in ["D", "E"]', 'job in ["E", "D"]']),
        ('race != "White"', {"White"}, ["race in []"]),
        ('n != "1"', None, ['n != "1"']),  # known values that are not texts never match
    ],
)
def test_simplify_segment_name(namer, raw, sets, expected):
    if sets is not None:
        namer.config["cat_sets"]["race"] = sets
    assert namer.simplify_segment_name(raw) in expected


def test_simplify_joins_columns(namer):
    out = namer.simplify_segment_name('age > 30 and sex == "Male" and age <= 50.5')
    assert out in ('30.0 < age <= 50.5 and sex == "Male"', 'sex == "Male" and 30.0 < age <= 50.5')


def test_simplify_errors(namer):
    with pytest.raises(ValueError):
        namer.simplify_segment_name('sex == "Male')
    with pytest.raises(ValueError):
        namer.simplify_segment_name("age <= abc")


def node(x, y, name, mask, score, sig, children=()):
    n = leaf(x, y, categorical=["g"], continuous=[], segment_name=name, mask=mask)
    n.score, n.significance, n.children = score, sig, list(children)
    return n


def test_listing_order_and_shared_names():
    x = pd.DataFrame({"g": list("abcd")})
    y = np.array([0, 1, 0, 1])
    m = lambda *v: np.array(v, dtype=bool)  # noqa: E731
    dup_a = node(x, y, 'g != "a" and g != "b"', m(0, 0, 1, 1), 0.3, 0.01)
    dup_b = node(x, y, 'g != "b" and g != "a"', m(0, 0, 1, 1), 0.4, 0.02)
    invalid = node(x, y, 'g == "a"', m(1, 0, 0, 0), 0.9, 0.5, [dup_b])
    root = node(x, y, "", m(1, 1, 1, 1), 0.0, 0.01, [dup_a, invalid])
    listing = root.get_segments()
    # Both exclusion orders name the same segment: one entry, where the first stood, the last's triple.
    assert list(listing) == ["all", 'not g in ["a", "b"]']
    assert listing['not g in ["a", "b"]'][1:] == (0.4, 0.02)
    raw = root.get_segments(simplify=False)
    assert list(raw) == ["all", 'g != "a" and g != "b"', 'g != "b" and g != "a"']
    root.significance = 0.5
    assert "all" not in root.get_segments()


def test_tree_traversal(capsys):
    x = pd.DataFrame({"g": ["a", "a", "b", "b"]})
    t = RavoEDADecisionTree(x, np.array([0, 0, 1, 1]), categorical=["g"], distance_metric=Recorder(0.01))
    capsys.readouterr()
    t.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == " Node with split at feature g (a) and 4 samples, with score = 0.0 , significance = 0.01"
    assert lines[1] == '\t Leaf g == "a" with score = 0.5, significance = 0.01 and 2 samples'
    assert len(lines) == 3 and lines[2].startswith('\t Leaf g != "a"')
    single = leaf(x, np.array([0, 0, 1, 1]))
    single.tree_traversal(indent=2)
    assert capsys.readouterr().out == "\t\t Leaf  with score = 0.0, significance = 1.0 and 4 samples\n"


# ---------------------------------------------------------------- demographic summary

class Listed(RavoEDADecisionTree):
    """A tree whose listing is given, to drive the summary directly."""

    def get_segments(self, simplify=True):
        return self.listing


def summary_tree(listing, pvalues):
    """pvalues: (superset size, subset size) -> p-value of their merge test."""
    y = np.arange(8) % 2
    calls = []

    def metric(a, b):
        calls.append((len(a), len(b)))
        return (0.1, pvalues.get((len(a), len(b)), 0.0))

    t = Listed(pd.DataFrame({"g": list("abcdefgh")}), y, build=False, categorical=["g"], distance_metric=metric)
    t.listing = listing
    calls.clear()
    t.calls = calls
    return t


def mask(*rows):
    out = np.zeros(8, dtype=bool)
    out[list(rows)] = True
    return out


def test_summary_sorted_by_distance_with_stable_ties():
    listing = {"A": (mask(0, 1, 2, 3, 4, 5), 0.2, 0.01), "B": (mask(0, 1), 0.5, 0.01), "C": (mask(6, 7), 0.2, 0.0)}
    t = summary_tree(listing, {})
    table = t.get_demographic_summary(merge_subsegments=False)
    assert list(table.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert table.segment.tolist() == ["B", "A", "C"] and table.sample_size.tolist() == [2, 6, 2]
    assert table.index.tolist() == [0, 1, 2] and table.pvalue.tolist() == [0.01, 0.01, 0.0]
    np.testing.assert_array_equal(table.segment_mask[0], mask(0, 1))
    assert t.calls == []


def test_empty_summary_has_the_five_columns():
    t = summary_tree({}, {})
    for merge in (True, False):
        table = t.get_demographic_summary(merge)
        assert list(table.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
        assert len(table) == 0


def test_merging_drops_subsegments_that_do_not_differ():
    listing = {
        "A": (mask(*range(6)), 0.1, 0.01),
        "B": (mask(0, 1, 2, 3), 0.3, 0.01),
        "C": (mask(0, 1), 0.5, 0.01),
        "D": (mask(6, 7), 0.4, 0.01),
    }
    # B does not differ from A, C not from B, although C differs from A.
    t = summary_tree(listing, {(6, 4): 0.5, (4, 2): 0.5, (6, 2): 0.0})
    table = t.get_demographic_summary()
    assert table.segment.tolist() == ["D", "A"] and table.index.tolist() == [0, 1]
    # The metric is called with the containing segment's targets first.
    assert sorted(t.calls) == [(4, 2), (6, 2), (6, 4)]


def test_equal_threshold_keeps_and_of_equal_masks_only_the_later_goes():
    keep = summary_tree({"A": (mask(*range(6)), 0.1, 0.01), "B": (mask(0, 1), 0.3, 0.01)}, {(6, 2): 0.05})
    assert keep.get_demographic_summary().segment.tolist() == ["B", "A"]
    twins = summary_tree({"A": (mask(0, 1, 2), 0.1, 0.01), "B": (mask(0, 1, 2), 0.3, 0.01),
                          "C": (mask(5, 6), 0.2, 0.01)}, {(3, 3): 0.9})
    # Sorted B, C, A: A has B's rows and does not differ from it, so A goes and B stays.
    assert twins.get_demographic_summary().segment.tolist() == ["B", "C"]


def test_summary_of_a_grown_tree(planted):
    x, y = planted
    t = RavoEDADecisionTree(x[["gender", "region"]], y, categorical=["gender", "region"], distance_metric=ks_2samp,
                            min_samples=1)
    table = t.get_demographic_summary(False)
    listing = t.get_segments()
    assert set(table.segment) == set(listing)
    assert table.distance.is_monotonic_decreasing
    assert (table.pvalue < 0.05).all()
    for _, row in table.iterrows():
        assert row.sample_size == row.segment_mask.sum()
    top = table.iloc[0]
    assert set(top.segment.split(" and ")) == {'gender == "f"', 'region == "s"'}
    merged = t.get_demographic_summary()
    assert len(merged) <= len(table) and merged.index.tolist() == list(range(len(merged)))


def test_merged_summary_does_not_depend_on_debug_records(planted, caplog):
    # Without debug records the library's own test stops at a segment's first dropping
    # superset; the kept segments must be those of the full pass.
    x, y = planted
    kept = []
    for level in (logging.WARNING, logging.DEBUG):
        np.random.seed(5)
        t = RavoEDADecisionTree(x[["gender", "region"]], y, categorical=["gender", "region"],
                                distance_metric=hellinger_distance, min_samples=1)
        with caplog.at_level(level):
            kept.append(t.get_demographic_summary().segment.tolist())
    full = t.get_demographic_summary(False).segment.tolist()
    assert kept[0] == kept[1] and len(kept[0]) < len(full)


def test_reused_node_nulls_repeat_from_the_seed_and_end_with_growth(planted):
    x, y = planted
    tables = []
    for _ in range(2):
        np.random.seed(9)
        t = RavoEDADecisionTree(x, y, categorical=["gender", "region"], continuous=["age"],
                                distance_metric=hellinger_distance, min_samples=1)
        tables.append(t.get_demographic_summary(False)[["segment", "pvalue"]])
    pd.testing.assert_frame_equal(tables[0], tables[1])
    # Once grown, scoring a node draws from the generator again.
    state = np.random.get_state()[1].copy()
    t.children[0].calculate_score()
    assert not np.array_equal(state, np.random.get_state()[1])
