import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ravo_core
from ravo_core.biasparams import BiasParams
from ravo_core.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import GetTreeSegmentLabelStep
from ravo_core.store import Store

from segments_fixtures import SegmentPipeline
from steps_fixtures import project, records, run

BIAS = BiasParams("sex", 1, 0, 1, 0)
TAG = "IdentifyBiasSources - group by tree segmentation"


def tree_dataset(n=400, features=("a", "b", "c")):
    """a: levels 0..2; b: tracks the protected value; c: drives the label."""
    rng = np.random.default_rng(0)
    prot = rng.integers(0, 2, n)
    a = rng.integers(0, 3, n).astype(float)
    cols = {"a": a, "b": prot + rng.normal(0, 0.3, n), "c": rng.normal(0, 1, n)}
    y = ((cols["c"] > 0) | ((a == 2) & (prot == 1))).astype(int)
    x = np.column_stack([cols[f] for f in features]) if features else np.empty((n, 0))
    col = {"features_col": np.array(list(features), dtype=str),
           "cat_col": np.array([f for f in features if f == "a"], dtype=str),
           "cont_col": np.array([f for f in features if f != "a"], dtype=str)}
    return ravo_core.Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:5], y_valid=y[:5],
                             protected_valid=prot[:5], col=col, history=[], name="trees")


def tree_pipeline(project, ds, store=None, **settings):
    p = SegmentPipeline(ds, BIAS, [GetTreeSegmentLabelStep(**settings)], project, store=store)
    p.store.encoder = {}
    return p


def expected_segments(ds, min_samples, depth=5):
    """The trees built by hand, merged feature by feature, proxy before correlation, skew last."""
    import pandas as pd
    data = pd.DataFrame(ds.x_train, columns=ds.col["features_col"])
    data["sex"] = ds.protected_train
    base = dict(categorical=ds.col["cat_col"], continuous=ds.col["cont_col"], encoders={})
    groups = dict(base, protected="sex", privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    merged = {}
    for f in ds.col["features_col"]:
        merged.update(ProxyIssueDecisionTree(x=data, y=ds.protected_train, max_depth=depth, min_samples=min_samples,
                                             threshold=0.5, score_feature=f, **groups).get_segments())
        merged.update(CorrelationIssueDecisionTree(x=data, y=ds.y_train, max_depth=depth, min_samples=min_samples,
                                                   threshold=0.2, score_feature=f, **groups).get_segments())
    merged.update(SkewIssueDecisionTree(x=data, y=ds.y_train, min_samples=min_samples, threshold=0.2,
                                        **groups).get_segments())
    return merged


def test_segments_of_the_trees(project, caplog):
    ds = tree_dataset()
    p = tree_pipeline(project, ds, group_threshold=50)
    assert run(p, caplog) is PipelineState.COMPLETE
    s = p.store
    want = expected_segments(ds, 50)
    assert len(want) > 1
    assert list(s.segment_labels) == list(want)
    for name, mask in want.items():
        np.testing.assert_array_equal(s.segment_labels[name], mask)
    assert s.all_segment_labels == sorted(want)
    assert s.segmentation_function == "tree_segmentation"
    assert s.tags == [TAG]
    # b tracks the protected value over all rows: its proxy tree reports the root
    assert "all" in s.segment_labels and s.segment_labels["all"].all()
    info = [m for _, m in records(caplog, p, logging.INFO) if m.startswith("Checking")]
    assert info == [f"Checking {kind} for feature {f}" for f in "abc" for kind in ("proxy", "correlation")] + [
        "Checking Skew"]
    # nothing of the run stays on the step
    assert sorted(vars(p.steps[0])) == sorted(
        ["proxy_threshold", "skew_threshold", "correlation_threshold", "group_threshold", "max_tree_depth"])


def test_no_tree_reports_gives_all(project, caplog):
    # 400 rows under the default 1000-row threshold; without features only the skew tree runs
    for ds in (tree_dataset(), tree_dataset(features=())):
        p = tree_pipeline(project, ds)
        caplog.clear()
        assert run(p, caplog) is PipelineState.COMPLETE
        assert list(p.store.segment_labels) == ["All"]
        assert p.store.segment_labels["All"] == [True] * 400
        assert p.store.all_segment_labels == ["All"]
    assert [m for _, m in records(caplog, p, logging.INFO) if m.startswith("Checking")] == ["Checking Skew"]


def test_merge_with_parent_store_and_second_run(project):
    ds = tree_dataset()
    parent = Store()
    parent.dataset = ds
    parent.bias_params = BIAS
    parent.segment_labels = {"old": np.zeros(400, bool), "All": np.zeros(400, bool)}
    parent.all_segment_labels = ["old", "All"]
    p = tree_pipeline(project, None, store=Store(parent_store=parent))
    assert run(p) is PipelineState.COMPLETE
    own = p.store
    assert list(own.segment_labels) == ["old", "All"]
    assert own.segment_labels["All"] == [True] * 400
    assert not parent.segment_labels["All"].any()
    assert own.all_segment_labels is parent.all_segment_labels == ["old", "All", "All"]
    assert run(p) is PipelineState.COMPLETE
    assert own.all_segment_labels == ["old", "All", "All", "All"]
    assert own.tags == [TAG, TAG]


@pytest.mark.parametrize("missing", ["bias_params", "dataset"])
def test_missing_input_fails_without_segments(project, caplog, missing):
    store = Store()
    inputs = {"dataset": tree_dataset(), "bias_params": BIAS, "encoder": {}}
    for key, value in inputs.items():
        if key != missing:
            setattr(store, key, value)
    p = SegmentPipeline(None, None, [GetTreeSegmentLabelStep(group_threshold=50)], project, store=store)
    assert run(p, caplog) is PipelineState.FAILED
    for key in ("segment_labels", "all_segment_labels", "segmentation_function"):
        assert p.store.get(key, None) is None
    assert p.store.get("tags", []) == []
    assert any(missing in str(r.exc_info[1]) for r in caplog.records if r.exc_info)
    assert not any(m.startswith("Checking") for _, m in records(caplog, p, logging.INFO))


def test_missing_encoder_is_an_empty_map(project):
    ds = tree_dataset()
    runs = []
    for encoder in ({}, None):
        p = SegmentPipeline(ds, BIAS, [GetTreeSegmentLabelStep(group_threshold=50)], project)
        if encoder is not None:
            p.store.encoder = encoder
        assert run(p) is PipelineState.COMPLETE
        runs.append(p.store.segment_labels)
    assert list(runs[0]) == list(runs[1]) and len(runs[0]) > 1


def test_proxy_trees_split_the_first_feature(project):
    """Inside a = 2 the feature c copies the protected value: only a proxy tree that may
    split a (the first feature) finds that segment."""
    n = 3000
    rng = np.random.default_rng(3)
    prot = rng.integers(0, 2, n)
    a = rng.integers(0, 3, n).astype(float)
    c = rng.normal(0, 1, n)
    c[a == 2] = prot[a == 2] + rng.normal(0, 0.05, int(np.sum(a == 2)))
    y = (rng.random(n) < 0.5).astype(int)
    col = {"features_col": np.array(["a", "c"]), "cat_col": np.array(["a"]), "cont_col": np.array(["c"])}
    x = np.column_stack([a, c])
    ds = ravo_core.Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:5], y_valid=y[:5],
                           protected_valid=prot[:5], col=col, history=[], name="proxy")
    p = tree_pipeline(project, ds, group_threshold=300)
    assert run(p) is PipelineState.COMPLETE
    inside = p.store.segment_labels["'a' = 2.0"]
    np.testing.assert_array_equal(inside, a == 2)


def hand_built_until_failure(ds, min_samples, encoders):
    """The step's messages, tree by tree in its order, up to the first tree that raises."""
    import pandas as pd
    data = pd.DataFrame(ds.x_train, columns=ds.col["features_col"])
    data["sex"] = ds.protected_train
    groups = dict(categorical=ds.col["cat_col"], continuous=ds.col["cont_col"], encoders=encoders, protected="sex",
                  privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    said = []
    for f in ds.col["features_col"]:
        for kind, cls, y, thr in (("proxy", ProxyIssueDecisionTree, ds.protected_train, 0.5),
                                  ("correlation", CorrelationIssueDecisionTree, ds.y_train, 0.2)):
            said.append(f"Checking {kind} for feature {f}")
            try:
                cls(x=data, y=y, max_depth=5, min_samples=min_samples, threshold=thr, score_feature=f, **groups)
            except ValueError as e:
                return said, e
    raise AssertionError("no tree failed")


def test_a_failing_tree_ends_the_run_after_its_own_message(project, caplog):
    from sklearn.preprocessing import LabelEncoder
    ds = tree_dataset()
    # the encoder of a knows only the codes 0 and 1: a tree that splits a at 2 cannot name it
    encoders = {"a": LabelEncoder().fit([0, 1])}
    said, error = hand_built_until_failure(ds, 50, encoders)
    assert len(said) > 1
    p = tree_pipeline(project, ds, group_threshold=50)
    p.store.encoder = encoders
    assert run(p, caplog) is PipelineState.FAILED
    assert [m for _, m in records(caplog, p, logging.INFO) if m.startswith("Checking")] == said
    assert any(type(r.exc_info[1]) is type(error) and str(r.exc_info[1]) == str(error)
               for r in caplog.records if r.exc_info)
    for key in ("segment_labels", "all_segment_labels", "segmentation_function"):
        assert p.store.get(key, None) is None


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two CPUs of its own to choose from")
def test_many_trees_on_two_cpus_merge_in_the_step_order():
    """With two CPUs, trees are built two at a time and only a few ahead of the merging; the
    segments and messages still come in feature order, skew last."""
    script = textwrap.dedent("""
        import logging, os
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import numpy as np
        import ravo_core
        from test_segments_tree import BIAS, expected_segments
        from segments_fixtures import SegmentPipeline
        from ravo_core.pipelines.steps import GetTreeSegmentLabelStep
        rng = np.random.default_rng(5)
        n = 3000
        prot = rng.integers(0, 2, n)
        cols = [rng.integers(0, 3, n).astype(float), prot + rng.normal(0, 0.8, n)]
        cols += [rng.normal(0, 1, n) + (i % 3) * prot for i in range(7)]
        x = np.column_stack(cols)
        y = ((x[:, 2] > 0) | ((x[:, 0] == 2) & (prot == 1))).astype(int)
        names = np.array(["a"] + [f"f{i}" for i in range(1, 9)])
        col = {"features_col": names, "cat_col": names[:1], "cont_col": names[1:]}
        ds = ravo_core.Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:5], y_valid=y[:5],
                               protected_valid=prot[:5], col=col, history=[], name="many")
        p = SegmentPipeline(ds, BIAS, [], ravo_core.get_current_project())
        p.store.encoder = {}
        said = []
        log = logging.getLogger("many")
        log.setLevel(logging.INFO)
        log.addHandler(type("H", (logging.Handler,), {"emit": lambda h, r: said.append(r.getMessage())})())
        GetTreeSegmentLabelStep(group_threshold=100).execute(log, p)
        want = expected_segments(ds, 100)
        assert len(want) > 3, list(want)
        assert list(p.store.segment_labels) == list(want)
        for name, mask in want.items():
            assert np.array_equal(p.store.segment_labels[name], mask), name
        assert said == [f"Checking {k} for feature {f}" for f in names for k in ("proxy", "correlation")] + [
            "Checking Skew"]
        print("ok")
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.dirname(here)] + sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300,
                         cwd=here)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("ok")
