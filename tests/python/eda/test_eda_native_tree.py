"""A tree of the library's own class and metrics is grown and held natively, its node
objects made when read: everything a caller can see must be what node-by-node growth gives."""
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from ravo_core import RavoEDADecisionTree
from ravo_core.pipelines.eda_pipeline import hellinger_distance


class PythonPath(RavoEDADecisionTree):
    """No override: a subclass, so every node is made and grown through Python."""


def nodes(t):
    yield t
    for c in t.children:
        yield from nodes(c)


def fields(n):
    return (n.segment_name, n.split_column, n.split_item, n.score, n.significance, n.depth, n.number_of_samples,
            n.isleaf(), n.min_samples, n.max_depth, n.threshold, n.distance_metric, n.number_of_features)


@pytest.fixture
def awkward():
    # An integer label, a blank in a label, a quote in a value, a missing continuous value,
    # four categories so that exclusions meet the known values.
    rng = np.random.default_rng(11)
    n = 400
    x = pd.DataFrame({0: rng.choice(["f", "m"], n), "home region": rng.choice(['the "south"', "n", "e", "w"], n),
                      "age": rng.integers(20, 70, n), "score": rng.normal(size=n).round(1)})
    x["score"] = x.score.where(rng.random(n) > 0.05)
    low = (x[0] == "f") & (x["home region"] == 'the "south"')
    y = np.where(low, rng.normal(-1, 1, n), rng.normal(0, 1, n)).round(2)  # continuous: KS draws nothing
    return x, y, dict(categorical=[0, "home region"], continuous=["age", "score"], distance_metric=ks_2samp)


@pytest.mark.parametrize("min_samples, max_depth", [(2, -1), (12, 3), (40, -1)])
def test_nodes_fields_and_summaries_match_node_by_node_growth(awkward, min_samples, max_depth):
    x, y, kw = awkward
    fast = RavoEDADecisionTree(x, y, min_samples=min_samples, max_depth=max_depth, **kw)
    slow = PythonPath(x, y, min_samples=min_samples, max_depth=max_depth, **kw)
    # The summary before any node is read, then again once every node has been made.
    before = [fast.get_demographic_summary(m) for m in (False, True)]
    listings = [fast.get_segments(simplify) for simplify in (True, False)]
    a, b = list(nodes(fast)), list(nodes(slow))
    assert len(a) == len(b) > 5
    for m, n in zip(a, b):
        assert fields(m) == fields(n)
        assert type(m.split_item) is type(n.split_item) and type(m.score) is type(n.score)
        assert m.config == n.config and set(m.categorical) == set(n.categorical)
        np.testing.assert_array_equal(m.mask, n.mask)
        pd.testing.assert_frame_equal(m.x_mask, n.x_mask)
    for merge, early in zip((False, True), before):
        theirs = slow.get_demographic_summary(merge)
        assert (len(theirs) > 0 or merge) and "" not in set(theirs.segment)
        for ours in (early, fast.get_demographic_summary(merge)):
            pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"), theirs.drop(columns="segment_mask"))
            for m, n in zip(ours.segment_mask, theirs.segment_mask):
                np.testing.assert_array_equal(m, n)
    for simplify, early in zip((True, False), listings):
        theirs = slow.get_segments(simplify)
        assert list(early) == list(fast.get_segments(simplify)) == list(theirs)
        for name, (mask, score, sig) in early.items():
            np.testing.assert_array_equal(mask, theirs[name][0])
            assert (score, sig) == theirs[name][1:]


def test_summary_follows_nodes_changed_after_reading(awkward):
    x, y, kw = awkward
    trees = [cls(x, y, min_samples=20, **kw) for cls in (RavoEDADecisionTree, PythonPath)]
    grown = trees[0].get_demographic_summary(False)
    for t in trees:  # the smaller subtree below the root is cut away, a segment loses its significance
        min(t.children, key=lambda c: len(list(nodes(c)))).children = []
        next(n for n in list(nodes(t))[1:] if n.is_valid_segment()).significance = 1.0
    ours, theirs = (t.get_demographic_summary(False) for t in trees)
    assert 0 < len(ours) < len(grown)
    pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"), theirs.drop(columns="segment_mask"))


def test_unread_tree_pickles_whole_and_regrows(awkward):
    x, y, kw = awkward
    np.random.seed(3)
    t = RavoEDADecisionTree(x, y, min_samples=15, **kw)
    back = pickle.loads(pickle.dumps(t))
    assert [fields(n)[:5] for n in nodes(back)] == [fields(n)[:5] for n in nodes(t)]
    first = back.children[0]
    first.build_decision_tree()  # a restored node grows again, node by node
    assert [n.segment_name for n in nodes(first)] == [n.segment_name for n in nodes(t.children[0])]


def test_hellinger_tree_repeats_from_its_seed_and_leaves_the_generator_alike():
    rng = np.random.default_rng(4)
    n = 3000
    x = pd.DataFrame({"g": rng.choice(list("abc"), n), "v": rng.integers(0, 50, n)})
    y = ((x.g == "a") & (x.v < 10) | (rng.random(n) < 0.3)).astype(int).to_numpy()
    kw = dict(categorical=["g"], continuous=["v"], distance_metric=hellinger_distance, min_samples=1)
    runs = []
    for cls in (RavoEDADecisionTree, RavoEDADecisionTree):
        np.random.seed(9)
        t = cls(x, y, **kw)
        summary = t.get_demographic_summary()
        runs.append((summary.drop(columns="segment_mask"), [n.significance for n in nodes(t)], np.random.random()))
    pd.testing.assert_frame_equal(runs[0][0], runs[1][0])
    assert runs[0][1:] == runs[1][1:]


def test_long_summary_masks_are_ordinary_arrays():
    # Masks of a table this long are made page by page; they must read and write like any.
    rng = np.random.default_rng(5)
    n = 300_000
    x = pd.DataFrame({"g": rng.choice(list("abcd"), n)})
    y = np.where(x.g == "a", rng.random(n) < 0.2, rng.random(n) < 0.6).astype(int)
    t = RavoEDADecisionTree(x, y, categorical=["g"], distance_metric=hellinger_distance, min_samples=1000)
    s = t.get_demographic_summary(False)
    assert len(s) > 0
    for size, mask in zip(s.sample_size, s.segment_mask):
        assert mask.dtype == bool and mask.shape == (n,) and mask.flags.writeable and mask.sum() == size
    m = s.segment_mask[0]
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(m)), m)
    m[:] = True
    assert m.all() and s.segment_mask[0] is m


@pytest.fixture
def coded():
    # Text columns held as objects (one with a missing value), whole numbers with a missing
    # value, a float column and a categorical target: the packed Hellinger search.
    rng = np.random.default_rng(21)
    n = 300
    x = pd.DataFrame({"sex": rng.choice(["f", "m"], n).astype(object),
                      "town": pd.Series(rng.choice(["a", "b", "c", "d", "e"], n), dtype=object),
                      "age": rng.integers(18, 80, n).astype(float), "rate": rng.normal(size=n).round(2)})
    x.loc[rng.random(n) < 0.04, "town"] = np.nan
    x.loc[rng.random(n) < 0.05, "age"] = np.nan
    low = (x.sex == "f") & (x.town == "b") | (x.age < 30)
    y = np.where(low, rng.random(n) < 0.2, rng.random(n) < 0.6).astype(int)
    return x, y, dict(categorical=["sex", "town"], continuous=["age", "rate"], distance_metric=hellinger_distance)


@pytest.mark.parametrize("negative_zero", [False, True])
@pytest.mark.parametrize("min_samples", [2, 8])
def test_hellinger_tree_on_text_and_missing_values_matches_node_by_node(coded, min_samples, negative_zero, caplog):
    x, y, kw = coded
    if negative_zero:  # a -0.0 keeps the column's own order path: its sign may reach a name
        x = x.assign(rate=x.rate.where(x.rate != 0, -0.0))
        assert np.signbit(x.rate[x.rate == 0]).any()
    runs = []
    for debug in (False, True):  # held natively, then node by node (debug records on)
        caplog.set_level(logging.DEBUG if debug else logging.WARNING)
        np.random.seed(17)
        t = RavoEDADecisionTree(x, y, min_samples=min_samples, **kw)
        runs.append((t, t.get_demographic_summary()))
    caplog.set_level(logging.WARNING)
    (fast, ours), (stepped, theirs) = runs
    pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"), theirs.drop(columns="segment_mask"))
    assert len(ours) >= 3
    for m, n in zip(ours.segment_mask, theirs.segment_mask):
        np.testing.assert_array_equal(m, n)
    # The searches themselves against the subclass's, made in Python from the table.
    slow = PythonPath(x, y, min_samples=min_samples, **kw)
    a, b, c = list(nodes(fast)), list(nodes(stepped)), list(nodes(slow))
    assert len(a) == len(b) == len(c) > 20
    for m, n, o in zip(a, b, c):
        # A missing value as split item is a NaN of each tree's own.
        f, g, h = (list(fields(k)) for k in (m, n, o))
        assert f[2] == g[2] == h[2] or all(isinstance(v, float) and np.isnan(v) for v in (f[2], g[2], h[2])), (f, h)
        f[2] = g[2] = h[2] = None
        assert f == g
        assert f[:4] == h[:4] and f[5:] == h[5:]
        assert type(m.split_item) is type(o.split_item)
