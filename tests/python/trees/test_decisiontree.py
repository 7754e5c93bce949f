"""Issue segment-search trees: classes, configuration, build, split search and listings."""
import logging
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

import ravo_core
from ravo_core.decisiontree import (BaseDecisionTree, CorrelationIssueDecisionTree, ProxyIssueDecisionTree,
                                    RavoBaseDecisionTree, SkewIssueDecisionTree)

TREES = [ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree]


@pytest.fixture(scope="module")
def planted():
    """600 rows: unprivileged rows (g=1) of region 2 are refused; inside region 1 the
    feature `tie` copies the protected value; `hours` relates to the outcome with
    opposite signs in the two groups."""
    rng = np.random.default_rng(7)
    n = 600
    g = rng.integers(0, 2, n)
    region = rng.integers(0, 3, n)
    y = rng.integers(0, 2, n)
    y[(g == 1) & (region == 2)] = 0
    tie = rng.normal(size=n).round(3)
    tie[region == 1] = g[region == 1]
    hours = rng.normal(40, 8, n).round(1)
    flip = np.where(g == 0, 1.0, -1.0)
    y_corr = ((hours - 40) * flip + rng.normal(0, 3, n) > 0).astype(int)
    x = pd.DataFrame({"g": g, "region": region, "tie": tie, "hours": hours})
    return x, y, y_corr


def skew_tree(x, y, **kw):
    cfg = dict(categorical=["region", "g"], continuous=["tie", "hours"], protected="g", privileged=0,
               unprivileged=1, positive_class=1, negative_class=0, threshold=0.3)
    cfg.update(kw)
    return SkewIssueDecisionTree(x=x, y=y, min_samples=cfg.pop("min_samples", 40), **cfg)


# ---- classes ------------------------------------------------------------------------

def test_package_exports_the_three_trees_only():
    for cls in TREES:
        assert getattr(ravo_core, cls.__name__) is cls
        assert cls.__module__ == "ravo_core.decisiontree"
    assert not hasattr(ravo_core, "BaseDecisionTree")
    assert RavoBaseDecisionTree.__doc__ == "Abstract decision tree for ravo segmentation"


def test_abstract_classes_refuse_construction(planted):
    x, y, _ = planted
    for cls in (BaseDecisionTree, RavoBaseDecisionTree):
        with pytest.raises(TypeError):
            cls(x, y)

    class NoScore(RavoBaseDecisionTree):
        def score_split_categorical(self, split_col_idx): return 0.0
        def score_split_continuous(self, split_value, split_col_idx): return 0.0
        def score_segment(self, acol, segment): return 0.0

    with pytest.raises(TypeError):
        NoScore(x, y)
    with pytest.raises(TypeError):
        SkewIssueDecisionTree(x=x)


def test_abstract_bodies_answer_when_called_explicitly(planted):
    x, y, _ = planted
    t = skew_tree(x, y, build=False)
    assert BaseDecisionTree.calculate_score(t) == 0.0
    assert BaseDecisionTree.find_best_split(t) is None
    assert RavoBaseDecisionTree.score_split_categorical(t, 1) == 0.0
    assert RavoBaseDecisionTree.score_split_continuous(t, 0.5, 2) == 0.0
    assert RavoBaseDecisionTree.score_segment(t, 0, t.mask) == 0.0


def test_omitted_empty_and_full_masks_give_the_same_tree(planted):
    x, y, _ = planted
    default = SkewIssueDecisionTree.__init__.__signature__.parameters["mask"].default
    given = np.ones(len(x), dtype=bool)
    trees = [skew_tree(x, y), skew_tree(x, y, mask=[]), skew_tree(x, y, mask=given)]
    segs = [t.get_segments() for t in trees]
    assert list(segs[0]) == list(segs[1]) == list(segs[2]) and segs[0]
    for a, b in zip(segs[0].values(), segs[2].values()):
        assert np.array_equal(a, b)
    assert len(default) == 0
    assert trees[2].mask is not given and trees[0].mask is not default


# ---- configuration ------------------------------------------------------------------

def test_configuration_is_resolved_into_each_node_and_caller_dict_kept(planted):
    x, y, _ = planted
    cfg = {"continuous": ["tie", "hours"], "threshold": 0.3, "protected": "g", "privileged": 0, "unprivileged": 1,
           "positive_class": 1, "extra": "kept"}
    before = dict(cfg)
    t = SkewIssueDecisionTree(x=x, y=y, min_samples=40, **cfg)
    assert cfg == before
    assert set(t.config["categorical"]) == {"g", "region"}
    # 0 tests false: derived again from the column, as the only other value
    assert (t.privileged, t.unprivileged) == (0, 1)
    assert (t.positive_class, t.negative_class) == (1, 0)
    assert t.config["extra"] == "kept" and t.score_feature is None
    for child in t.children:
        assert child.config == t.config and child.config is not t.config


@pytest.mark.parametrize("given, expect", [
    ({"categorical": ["region"], "continuous": ["tie", "region"]}, (["region"], ["tie", "region"])),
    ({"categorical": [], "continuous": ["tie"]}, ({"g", "region", "hours"}, ["tie"])),
    ({"categorical": ["", ""], "continuous": ["hours"]}, ({"g", "region", "tie"}, ["hours"])),
])
def test_column_kinds(planted, given, expect):
    x, y, _ = planted
    t = SkewIssueDecisionTree(x=x, y=y, build=False, protected="g", **given)
    cat, cont = expect
    assert (set(t.categorical) if isinstance(cat, set) else t.categorical) == cat
    assert t.continuous == cont


def test_defaults_and_kept_falsy_entries(planted):
    x, y, _ = planted
    t = SkewIssueDecisionTree(x=x, y=y, build=False)
    assert t.threshold == 0.5 and t.protected == "g"
    assert {t.privileged, t.unprivileged} == {0, 1}
    assert {t.positive_class, t.negative_class} == {0, 1}
    t0 = SkewIssueDecisionTree(x=x, y=y, build=False, threshold=0, protected="g")
    assert t0.threshold == 0
    c = ProxyIssueDecisionTree(x=x, y=x["g"], build=False, protected=None, privileged=1, unprivileged=2)
    assert c.protected is None and c.config["protected"] is None


@pytest.mark.parametrize("kw, message", [
    (dict(x=pd.DataFrame({"g": [1, 1, 1], "a": [1.0, 2.0, 3.0]}), y=[0, 1, 0]),
     "no value left to choose for 'privileged' among the distinct values of 'g'"),
    (dict(x=pd.DataFrame({"g": [1, 1, 1], "a": [1.0, 2.0, 3.0]}), y=[0, 1, 0], privileged=1),
     "no value left to choose for 'unprivileged' among the distinct values of 'g'"),
    (dict(x=pd.DataFrame({"g": [0, 1, 0], "a": [1.0, 2.0, 3.0]}), y=[1, 1, 1]),
     "no value left to choose for 'positive_class' among the distinct values of 'the target'"),
])
def test_a_value_that_cannot_be_drawn_is_a_key_error_and_a_value_error(kw, message):
    import pickle
    with pytest.raises(KeyError) as caught:
        SkewIssueDecisionTree(build=False, **kw)
    e = caught.value
    assert isinstance(e, ValueError) and str(e) == message  # read as written, not quoted as a key
    assert type(e).__module__ == "ravo_core.decisiontree"
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is type(e) and str(again) == message
    with pytest.raises(ValueError, match="no value left"):
        ProxyIssueDecisionTree(build=False, **kw)


def test_group_values_that_cannot_be_drawn_fail():
    with pytest.raises(IndexError):
        SkewIssueDecisionTree(x=pd.DataFrame(index=range(3)), y=[0, 1, 0], protected="g")


def test_leaf_and_validity_at_the_threshold():
    x = pd.DataFrame({"g": [0, 0, 1, 1], "a": [1.0, 2.0, 3.0, 4.0]})
    y = np.array([1, 0, 0, 0])
    kw = dict(protected="g", privileged=1, unprivileged=0, positive_class=1, negative_class=0, build=False)
    at = SkewIssueDecisionTree(x=x, y=y, min_samples=4, threshold=0.5, **kw)
    assert at.score == 0.5 and not at.isleaf() and not at.is_valid_segment()
    above = SkewIssueDecisionTree(x=x, y=y, min_samples=4, threshold=0.4, **kw)
    assert above.isleaf() and above.is_valid_segment()
    small = SkewIssueDecisionTree(x=x, y=y, min_samples=5, threshold=0.4, **kw)
    assert small.isleaf() and not small.is_valid_segment()


# ---- build and split search -----------------------------------------------------------

def test_planted_skew_is_found(planted):
    x, y, _ = planted
    segs = skew_tree(x, y).get_segments()
    assert "'region' = 2" in segs
    assert np.array_equal(segs["'region' = 2"], (x["region"] == 2).to_numpy())


def test_planted_proxy_is_found(planted):
    x, y, _ = planted
    t = ProxyIssueDecisionTree(x=x, y=x["g"].to_numpy(), min_samples=40, max_depth=3, score_feature="tie",
                               categorical=["region"], continuous=["hours", "tie"], threshold=0.9)
    segs = t.get_segments()
    assert list(segs) == ["'region' = 1"]
    inside = segs["'region' = 1"]
    assert t.score_segment(2, inside) == pytest.approx(1.0)


def test_planted_correlation_difference_is_found(planted):
    x, _, y_corr = planted
    t = CorrelationIssueDecisionTree(x=x, y=y_corr, min_samples=40, max_depth=2, protected="g", privileged=1,
                                     unprivileged=0, positive_class=1, negative_class=0, score_feature="hours",
                                     categorical=["region"], continuous=["hours", "tie"], threshold=0.8)
    assert t.is_valid_segment() and list(t.get_segments()) == ["all"]
    g = x["g"].to_numpy() == 0
    r = [np.corrcoef(x["hours"][m], y_corr[m])[0, 1] for m in (g, ~g)]
    assert t.score == pytest.approx(abs(r[1] - r[0]), abs=1e-12)


class Recorder:
    """Mixin: a subclass of a library tree takes the generic dispatch; it records cuts."""
    def score_split_continuous(self, *args):
        self.config.setdefault("_cuts", []).append((args[1], args[0]))
        return super().score_split_continuous(*args)


@pytest.mark.parametrize("min_samples", [2, 30, 250])
def test_cut_candidates_are_numpys_distinct_quantiles(planted, min_samples):
    x, y, _ = planted
    cls = type("RecSkew", (Recorder, SkewIssueDecisionTree), {})
    t = cls(x=x, y=y, min_samples=min_samples, build=False, categorical=["region"], continuous=["tie", "hours"],
            protected="g", privileged=0, unprivileged=1, positive_class=1)
    t.find_best_split()
    step = max(min_samples / len(x), 0.01)
    levels = [i * step for i in range(1, int(np.floor(1 / step)))]
    for col in (2, 3):
        got = [v for c, v in t.config["_cuts"] if c == col]
        values = x.iloc[:, col].to_numpy()
        want = np.unique(np.quantile(values, levels)) if levels else [np.median(values)]
        assert got == list(want)


@pytest.mark.parametrize("cls, target", [(SkewIssueDecisionTree, "y"), (ProxyIssueDecisionTree, "g"),
                                         (CorrelationIssueDecisionTree, "y_corr")])
def test_native_search_matches_method_by_method_search(planted, cls, target):
    x, y, y_corr = planted
    t_y = {"y": y, "g": x["g"].to_numpy(), "y_corr": y_corr}[target]
    kw = dict(x=x, y=t_y, min_samples=30, max_depth=4, categorical=["region"], continuous=["tie", "hours"],
              threshold=0.45)
    if cls is not ProxyIssueDecisionTree:
        kw.update(protected="g", privileged=0, unprivileged=1, positive_class=1, negative_class=0)
    fast = cls(**kw)
    slow = type("Plain", (cls,), {})(**kw)
    a, b = fast.get_segments(), slow.get_segments()
    assert list(a) == list(b) and a
    for name in a:
        assert np.array_equal(a[name], b[name])
    assert fast.find_best_split() == slow.find_best_split()


def test_override_of_a_node_scorer_is_honoured(planted):
    x, y, _ = planted

    class Flat(SkewIssueDecisionTree):
        def _score_masked_segment(self, masked_segment):
            return 0.0

    t = Flat(x=x, y=y, min_samples=40, categorical=["region"], continuous=["tie"], protected="g", privileged=0,
             unprivileged=1, positive_class=1)
    assert t.children == [] and t.split_column == 1
    assert t.score == pytest.approx(skew_tree(x, y).score)


def test_stop_rules_and_children():
    x = pd.DataFrame({"g": [0, 1] * 6, "a": np.arange(12.0), "c": ["p", "q", "r"] * 4})
    y = np.array([1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1])
    kw = dict(protected="g", privileged=0, unprivileged=1, positive_class=1, threshold=0.99)
    one = SkewIssueDecisionTree(x=x, y=y, min_samples=2, max_depth=1, categorical=["c"], continuous=["g"], **kw)
    assert [c.segment_name for c in one.children] == ["'c' = p", "'c' = q", "'c' = r"]
    assert all(c.children == [] and c.depth == 1 for c in one.children)
    cont = SkewIssueDecisionTree(x=x, y=y, min_samples=5, continuous=["a"], categorical=["g"], **kw)
    names = [c.segment_name for c in cont.children]
    assert len(names) == 2 and names[0].startswith("'a' <= ") and names[1].startswith("'a' > ")
    small = [c for c in cont.children if c.number_of_samples < 5]
    assert all(c.split_column is None for c in small)


def test_nan_split_value_and_encoded_names():
    from sklearn.preprocessing import LabelEncoder
    enc = LabelEncoder().fit(["north", "south"])
    x = pd.DataFrame({"g": [0, 1, 0, 1, 0, 1], "region": [0.0, 0.0, np.nan, 1.0, 1.0, 1.0]})
    y = np.array([1, 0, 1, 1, 1, 0])
    t = SkewIssueDecisionTree(x=x, y=y, min_samples=1, max_depth=1, categorical=["region"], protected="g",
                              privileged=0, unprivileged=1, positive_class=1, threshold=0.99,
                              encoders={"g": enc})
    assert [c.segment_name for c in t.children] == ["'region' = 0.0", "'region' = nan", "'region' = 1.0"]
    assert t.children[1].number_of_samples == 0
    t2 = SkewIssueDecisionTree(x=x, y=y, min_samples=1, max_depth=1, categorical=["region"], protected="g",
                               privileged=0, unprivileged=1, positive_class=1, threshold=0.99,
                               encoders={"region": enc}, mask=~x["region"].isna().to_numpy())
    assert [c.segment_name for c in t2.children] == ["'region' = north", "'region' = south"]


# ---- listings ---------------------------------------------------------------------------

def test_tree_traversal_prints_leaves_and_nodes(capsys):
    x = pd.DataFrame({"g": [0, 1, 0, 1], "c": ["a", "a", "b", "b"]})
    y = np.array(["yes", "no", "yes", "yes"])
    kw = dict(protected="g", privileged=0, unprivileged=1, positive_class="yes", negative_class="no")
    root = SkewIssueDecisionTree(x=x, y=y, min_samples=1, categorical=["c"], threshold=0.9, **kw)
    root.tree_traversal()
    assert capsys.readouterr().out == (
        " Node with split at feature c (['a', 'b']) and 4 samples\n"
        "\t Leaf 'c' = a with score = 1.0 and 2 samples - decision set Counter({'yes': 1, 'no': 1})\n"
        "\t Node with split at feature None ([]) and 2 samples\n")
    leaf = SkewIssueDecisionTree(x=x, y=y, min_samples=1, categorical=["c"], threshold=0.1, **kw)
    leaf.tree_traversal(2)
    assert capsys.readouterr().out.startswith("\t\t Leaf  with score = 0.5 and 4 samples")
    empty = SkewIssueDecisionTree(x=x, y=y, mask=[False] * 4, build=False, categorical=["c"], **kw)
    empty.tree_traversal()
    assert capsys.readouterr().out.endswith("decision set Counter()\n")


def test_issue_segments_by_feature(planted):
    x, y, _ = planted
    t = skew_tree(x, y)
    by = t.get_issue_segments_by_feature()
    assert isinstance(by, defaultdict)
    lists = list(by.values())
    assert lists and all(v == list(t.get_segments()) for v in lists)
    assert set(by) == set(x.columns)
    none = skew_tree(x, y, threshold=1.0).get_issue_segments_by_feature()
    assert dict(none) == {} and none["g"] == []


def test_debug_records_come_in_build_order(caplog):
    x = pd.DataFrame({"g": [0, 1, 0, 1], "c": ["a", "a", "b", "b"]})
    y = np.array([1, 0, 1, 1])
    with caplog.at_level(logging.DEBUG):
        SkewIssueDecisionTree(x=x, y=y, min_samples=1, categorical=["c"], continuous=[], threshold=0.9,
                              protected="g", privileged=0, unprivileged=1, positive_class=1)
    msgs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert msgs[:6] == [
        "Expanding root with 4 samples and score = 0.5",
        "Testing split on categorical colummn c",
        "Scoring for split at feature c at value a is 1.0",
        "Scoring for split at feature c at value b is 0.0",
        "Split Score = 1.0",
        "Best split is for feature c for values ['a', 'b'] with score 1.0",
    ]
    assert msgs[6] == "Creating split 'c' = a"


def test_loans_sample_skew_in_south():
    from ravo_core import (BiasParams, ConvertUnknownToNaN, Dropna, EncodeLabels, dataset_loader_from_pandas,
                           load_sample)
    loader = dataset_loader_from_pandas(load_sample("loans"), "decision",
                                        bias_params=BiasParams("gender", "male", "female", "approved", "refused"),
                                        transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    ds, bp, enc = loader.get_initial_dataset(), loader.bias_params, loader.encoder
    x = pd.DataFrame(ds.x_train, columns=ds.col["features_col"])
    x[bp.protected] = ds.protected_train
    # label codes 0 count as missing and are derived again from the data
    t = SkewIssueDecisionTree(x=x, y=ds.y_train, min_samples=100, categorical=list(ds.col["cat_col"]),
                              continuous=list(ds.col["cont_col"]), threshold=0.2, encoders=enc,
                              protected=bp.protected, privileged=bp.privileged, unprivileged=bp.unprivileged,
                              positive_class=bp.positive_outcome_label, negative_class=bp.negative_outcome_label)
    assert (t.privileged, t.unprivileged, t.positive_class) == (bp.privileged, bp.unprivileged, 0)
    assert any("'region' = south" in name for name in t.get_segments())


# ---- edges: splits that repeat their parent, empty groups, NumPy's correlations -------------

def plain(cls):
    """A subclass takes the node-by-node path that calls each method through Python."""
    return type("Plain" + cls.__name__, (cls,), {})


@pytest.mark.parametrize("cls", [SkewIssueDecisionTree, plain(SkewIssueDecisionTree)])
def test_cut_at_the_largest_value_ends_the_node(cls):
    # the median 2.0 is the largest value: every row is at or below it
    t = cls(x=pd.DataFrame({"g": [0, 0, 1], "u": [1., 2., 2.]}), y=np.array([1, 0, 1]), min_samples=2,
            threshold=0.6, categorical=["g"], continuous=["u"], protected="g", privileged=1, unprivileged=0,
            positive_class=1, negative_class=0)
    assert t.children == [] and (t.split_column, t.split_items) == (1, [2.0])
    assert t.get_segments() == {}


@pytest.mark.parametrize("cls", [SkewIssueDecisionTree, plain(SkewIssueDecisionTree)])
def test_a_segment_without_one_group_has_no_skew(cls):
    """`solo` = 1 holds privileged, approved rows only; `region` 2 refuses the unprivileged.
    A one-group slice must not pass for a skewed segment."""
    rng = np.random.default_rng(1)
    n = 2000
    g = rng.integers(0, 2, n)
    region = rng.integers(0, 3, n)
    solo = ((g == 0) & (rng.random(n) < 0.3)).astype(int)
    y = rng.integers(0, 2, n)
    y[solo == 1] = 1
    y[(g == 1) & (region == 2)] = 0
    x = pd.DataFrame({"g": g, "solo": solo, "region": region})
    t = cls(x=x, y=y, min_samples=100, categorical=["solo", "region"], continuous=[], protected="g", privileged=0,
            unprivileged=1, positive_class=1, negative_class=0, threshold=0.4)
    segs = t.get_segments()
    assert segs and all(np.any(m & (g == 0)) and np.any(m & (g == 1)) for m in segs.values())
    assert any(np.array_equal(m, (region == 2) & (solo == 0)) or np.array_equal(m, region == 2)
               for m in segs.values())
    only_priv = (solo == 1)
    assert np.isnan(t.score_segment(0, only_priv))
    assert t.score_segment(0, np.zeros(n, bool)) != t.score_segment(0, np.zeros(n, bool))  # NaN


def test_correlations_decide_as_numpys():
    # exactly 0.5 in NumPy: a proxy threshold of 0.5 is not exceeded
    x = pd.DataFrame({"f": [3, 3, 2, 5, 3, 4], "p": [1, 0, 0, 1, 0, 0]})
    t = ProxyIssueDecisionTree(x=x, y=x["p"].to_numpy(), min_samples=2, build=False, score_feature="f",
                               protected="p", threshold=0.5)
    assert t.score == np.corrcoef(x["f"], x["p"])[0, 1] == 0.5
    assert not t.is_valid_segment()
    a = np.array([0, 0, 4, 5])
    assert ravo_core.abscorrcoef(a, a) == 1.0
    rng = np.random.default_rng(4)
    for n in [3, 7, 40, 129, 256, 257, 700, 5000]:
        for _ in range(3):
            g = rng.integers(1, 3, n)
            f = rng.normal(3, 2, n).round(1)
            y = (rng.random(n) < 0.4).astype(int)
            df = pd.DataFrame({"f": f, "g": g})
            c = CorrelationIssueDecisionTree(x=df, y=y, build=False, protected="g", privileged=2, unprivileged=1,
                                             positive_class=1, negative_class=0, score_feature="f")
            with np.errstate(all="ignore"):
                r = [np.corrcoef(f[g == v], y[g == v])[0, 1] if np.sum(g == v) > 1 else np.nan for v in (2, 1)]
            r = [0.0 if np.isnan(v) else v for v in r]
            assert c.score == abs(r[0] - r[1])
            with np.errstate(all="ignore"):
                assert ravo_core.safecorrcoef(f, y) == np.nan_to_num(np.corrcoef(f, y)[0, 1])


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


@pytest.mark.parametrize("cls", TREES)
def test_whole_tree_growth_matches_node_by_node(cls):
    """Integer, float-with-NaN and categorical-with-NaN columns: every node of the natively
    grown tree equals the one built method by method."""
    rng = np.random.default_rng(9)
    n = 1500
    g = rng.integers(0, 2, n)
    k = rng.integers(0, 40, n)
    v = rng.normal(size=n).round(2)
    c = rng.integers(0, 4, n).astype(float)
    c[rng.random(n) < 0.05] = np.nan
    y = ((v + 0.1 * k + np.where(g == 1, 0.5, -0.5) * (c == 2) + rng.normal(size=n)) > 2).astype(int)
    x = pd.DataFrame({"g": g, "k": k, "v": v, "c": c})
    kw = dict(x=x, y=g if cls is ProxyIssueDecisionTree else y, min_samples=60, categorical=["c"],
              continuous=["k", "v"], protected="g", privileged=1, unprivileged=0, positive_class=1,
              negative_class=0, threshold=0.3)
    if cls is not SkewIssueDecisionTree:
        kw.update(score_feature="v" if cls is CorrelationIssueDecisionTree else "k", max_depth=4)
    fast, slow = cls(**kw), plain(cls)(**kw)
    a, b = list(walk(fast)), list(walk(slow))
    assert len(a) == len(b) > 3
    for p, q in zip(a, b):
        assert (p.segment_name, p.number_of_samples, p.depth) == (q.segment_name, q.number_of_samples, q.depth)
        assert p.score == q.score or (np.isnan(p.score) and np.isnan(q.score))
        assert p.split_column == q.split_column
        assert pd.Series(p.split_items, dtype=float).equals(pd.Series(q.split_items, dtype=float))
        assert np.array_equal(p.mask, q.mask)
    a, b = fast.find_best_split(), slow.find_best_split()
    assert a[:2] == b[:2] and pd.Series(a[2], dtype=float).equals(pd.Series(b[2], dtype=float))


def node_facts(root):
    return [(nd.segment_name, nd.number_of_samples, nd.depth, repr(nd.score), nd.split_column,
             repr([float(v) for v in nd.split_items]), np.flatnonzero(nd.mask).tobytes()) for nd in walk(root)]


@pytest.mark.parametrize("values", ["two", "wide"])
@pytest.mark.parametrize("cls", TREES)
def test_categorical_splits_with_searched_children_match_node_by_node(cls, values):
    """A categorical split whose children split again: two values (the two sides of a
    split that is not a cut), and 299 values (more children than a byte tells apart)."""
    rng = np.random.default_rng(3)
    n = 3000
    g = rng.integers(0, 2, n)
    v = rng.normal(size=n).round(2)
    if values == "two":
        b = rng.integers(0, 2, n).astype(float)
    else:
        b = np.where(rng.random(n) < 0.5, 0, rng.integers(1, 300, n)).astype(float)
    y = ((v + np.where(g == 1, 1.5, -1.5) * (b == 0) + rng.normal(size=n)) > 0.5).astype(int)
    x = pd.DataFrame({"g": g, "v": v, "b": b, "w": rng.normal(size=n).round(1)})
    kw = dict(x=x, y=g if cls is ProxyIssueDecisionTree else y, min_samples=100, categorical=["b"],
              continuous=["v", "w"], protected="g", privileged=1, unprivileged=0, positive_class=1,
              negative_class=0, threshold=0.9)
    if cls is not SkewIssueDecisionTree:
        kw.update(score_feature="v" if cls is CorrelationIssueDecisionTree else "w", max_depth=4)
    fast = cls(**kw)
    if values == "wide" or cls is SkewIssueDecisionTree:
        assert fast.split_column == 2 and any(c.children for c in fast.children)
    assert node_facts(fast) == node_facts(plain(cls)(**kw))


@pytest.mark.parametrize("cls", TREES)
@pytest.mark.parametrize("case", ["offset", "ties", "neither_group"])
def test_growth_from_sums_of_bins_matches_node_by_node(cls, case):
    """Tables on which sums read from bins, and a child's sums taken as its parent's less
    its siblings', could drift from the exact scores: a score column far from zero (and
    constant inside one category), long runs of tied values crossing many bins, NaN rows
    that go to no child, rows in neither group."""
    rng = np.random.default_rng(11)
    n = 6000
    g = rng.integers(0, 3 if case == "neither_group" else 2, n)
    c = rng.integers(0, 3, n).astype(float)
    k = rng.integers(0, 6 if case == "ties" else 500, n)
    w = rng.normal(size=n).round(2)
    w[rng.random(n) < 0.1] = np.nan
    off = 1e6 + rng.normal(size=n) * (1e-3 if case == "offset" else 1.0)
    off[c == 1] = 1e6 + 0.5
    y = ((np.nan_to_num(w) + 0.3 * (k % 3) + np.where(g == 1, 0.8, -0.8) * (c == 2)
          + rng.normal(size=n)) > 0.5).astype(int)
    x = pd.DataFrame({"g": g, "c": c, "k": k, "w": w, "off": off})
    kw = dict(x=x, y=g if cls is ProxyIssueDecisionTree else y, min_samples=100, categorical=["c"],
              continuous=["k", "w", "off"], protected="g", privileged=1, unprivileged=0, positive_class=1,
              negative_class=0, threshold=0.9)
    if cls is not SkewIssueDecisionTree:
        kw.update(score_feature="off", max_depth=5)
    fast = cls(**kw)
    facts = node_facts(fast)
    assert len(facts) > 5
    assert facts == node_facts(plain(cls)(**kw))


@pytest.mark.parametrize("cls", TREES)
def test_large_and_small_nodes_of_one_tree_match_node_by_node(cls):
    """A node with much of the table sums a column at a time, a small one a row at a time
    (the largest child takes its parent's sums less its siblings'): a categorical root split
    into two large and three small children, with NaN rows, rows of neither group and runs
    of tied values longer than a bin."""
    rng = np.random.default_rng(5)
    n = 8000
    g = rng.integers(0, 3, n)
    c = rng.choice(5, n, p=[0.45, 0.3, 0.09, 0.08, 0.08]).astype(float)
    k = rng.integers(0, 8, n)
    w = rng.normal(size=n).round(2)
    w[rng.random(n) < 0.08] = np.nan
    y = ((np.nan_to_num(w) + 0.4 * (k % 3) + np.where(g == 1, 1.2, -1.2) * (c == 0) + rng.normal(size=n))
         > 0.5).astype(int)
    x = pd.DataFrame({"g": g, "c": c, "k": k, "w": w})
    kw = dict(x=x, y=g if cls is ProxyIssueDecisionTree else y, min_samples=150, categorical=["c"],
              continuous=["k", "w"], protected="g", privileged=1, unprivileged=0, positive_class=1,
              negative_class=0, threshold=0.95)
    if cls is not SkewIssueDecisionTree:
        kw.update(score_feature="k", max_depth=4)
    fast = cls(**kw)
    sizes = sorted(child.number_of_samples for child in fast.children if child.split_column is not None)
    assert fast.split_column == 1 and len(sizes) == 5 and sizes[-2] * 8 >= n > sizes[0] * 8
    assert node_facts(fast) == node_facts(plain(cls)(**kw))


def test_children_keep_rows_not_copies(planted):
    import pickle
    x, y, _ = planted
    t = skew_tree(x, y)
    child = t.children[0]
    assert "x_mask" not in vars(child) and "y_mask" not in vars(child)
    pd.testing.assert_frame_equal(child.x_mask, x.iloc[child.mask])
    np.testing.assert_array_equal(child.y_mask, y[child.mask])
    again = pickle.loads(pickle.dumps(t))
    assert list(again.get_segments()) == list(t.get_segments())
    for m1, m2 in zip(again.get_segments().values(), t.get_segments().values()):
        np.testing.assert_array_equal(m1, m2)


def test_outcome_values_that_cannot_be_drawn_fail():
    x = pd.DataFrame({"g": [0, 1, 0], "a": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match="positive_class"):
        SkewIssueDecisionTree(x=x, y=[1, 1, 1], build=False)
