import itertools
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import ravo_core
from ravo_core import BiasEDAPipeline, SimpleDataset, SimpleDatasetBuilder
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines import eda_pipeline
from ravo_core.pipelines.eda_pipeline import (
    GetEDASegmentsStep,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)
from ravo_core.store import Store


# ---------------------------------------------------------------- distances

@pytest.mark.parametrize(
    "a, b, expected",
    [
        ("aabb", "aa", 0.5412),
        ("aaab", "abbb", 0.3660),
        ("ab", "cd", 1.0),
        ("abab", "ab", 0.0),
        ("", "", 0.0),
    ],
)
def test_hellinger_distance_values(a, b, expected):
    assert round(calculate_hellinger_distance(list(a), list(b)), 4) == expected


def test_hellinger_matches_its_formula_on_mixed_values():
    a = np.array([1, 2, 2, 3, 3, 3, 4])
    b = np.array([2, 3, 3, 5])
    cats = sorted(set(a) | set(b))
    p = np.array([np.mean(a == c) for c in cats])
    q = np.array([np.mean(b == c) for c in cats])
    expected = np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / eda_pipeline._SQRT2
    assert calculate_hellinger_distance(a, b) == pytest.approx(expected, abs=1e-15)
    assert eda_pipeline._SQRT2 == 1.4142135623730951
    # Values compare by equality: 1 and 1.0 are one category, "1" another.
    assert calculate_hellinger_distance([1, 1.0], [1.0]) == 0.0
    assert calculate_hellinger_distance(np.array(["1"], dtype=object), np.array([1])) == pytest.approx(1.0)


def test_empty_sample_beside_a_filled_one_is_a_division_by_zero():
    for a, b in (([], ["a"]), (["a"], [])):
        with pytest.raises(ZeroDivisionError):
            calculate_hellinger_distance(a, b)
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(np.array(["a", "b"]), np.array([], dtype=str))


def exact_null(y, k):
    """Every subset of k of y's positions, equally likely: distance -> probability."""
    out = {}
    subsets = list(itertools.combinations(range(len(y)), k))
    for rows in subsets:
        d = round(calculate_hellinger_distance(y, y[list(rows)]), 12)
        out[d] = out.get(d, 0) + 1 / len(subsets)
    return out


@pytest.mark.parametrize("statistic", ["native", "python"])
def test_subset_draws_are_uniform_and_repeat_from_the_seed(statistic):
    # The library's statistic draws category counts, any other statistic shuffles a mask:
    # both give every subset the same chance.
    y = np.array(list("aabbbcccc"))
    stat = calculate_hellinger_distance if statistic == "native" else (lambda a, b: calculate_hellinger_distance(a, b))
    draws = 4000 if statistic == "native" else 1500
    np.random.seed(4)
    got = calculate_subset_distance_dist(y, y[:4], stat, num_samples=draws)
    after = np.random.random()
    np.random.seed(4)
    again = calculate_subset_distance_dist(y, y[:4], stat, num_samples=draws)
    assert np.random.random() == after
    np.testing.assert_array_equal(got, again)
    assert got.dtype == np.float64 and len(got) == draws
    exact = exact_null(y, 4)
    seen = pd.Series(np.round(got, 12)).value_counts(normalize=True)
    assert set(seen.index) <= set(exact)
    for d, p in exact.items():
        assert abs(seen.get(d, 0.0) - p) < 4 * np.sqrt(p * (1 - p) / draws) + 1e-9


def test_python_statistic_sees_the_population_and_shuffled_subsets():
    y = np.array(list("aabbbcccc"))
    seen = []

    def statistic(parent, subset):
        seen.append((parent is y, len(subset)))
        return calculate_hellinger_distance(parent, subset)

    np.random.seed(4)
    got = calculate_subset_distance_dist(y, y[:4], statistic, num_samples=5)
    np.random.seed(4)
    mask = [True] * 4 + [False] * 5
    expected = []
    for _ in range(5):
        np.random.shuffle(mask)
        expected.append(calculate_hellinger_distance(y, y[np.array(mask)]))
    np.testing.assert_array_equal(got, expected)
    assert seen == [(True, 4)] * 5


def test_counts_draws_cost_does_not_grow_with_the_population():
    # A million-row population: 1000 draws of counts, not 1000 shuffles of a million flags.
    y = np.random.default_rng(1).integers(0, 3, 1_000_000)
    np.random.seed(3)
    null = calculate_subset_distance_dist(y, y[:400_000], calculate_hellinger_distance)
    assert len(null) == 1000 and (null >= 0).all() and null.max() < 0.01


def test_hellinger_pvalue():
    same = np.array(list("aabb" * 10))
    assert hellinger_distance(same, same) == (0.0, 1.0)
    # A segment as long as the population: every draw is the population itself.
    a, b = np.array(list("aabb")), np.array(list("aaab"))
    assert hellinger_distance(a, b) == (calculate_hellinger_distance(a, b), 0.0)
    population = np.array([0] * 500 + [1] * 500)
    np.random.seed(2)
    d, p = hellinger_distance(population, np.array([0] * 60 + [1] * 40))
    np.random.seed(2)
    null = calculate_subset_distance_dist(population, np.zeros(100), calculate_hellinger_distance)
    assert d == calculate_hellinger_distance(population, [0] * 60 + [1] * 40)
    assert p == np.sum(null >= d) / 1000 and 0 < p < 1
    strong = hellinger_distance(population, np.zeros(100, dtype=int))
    assert strong[1] == 0.0


def test_segment_longer_than_population_is_refused():
    with pytest.raises(ValueError):
        calculate_subset_distance_dist([1, 2], [1, 2, 3], calculate_hellinger_distance)


# ---------------------------------------------------------------- pipeline

def planted_dataset(n=600, categorical_target=True, seed=5):
    rng = np.random.default_rng(seed)
    gender = rng.choice(["female", "male"], n)
    region = rng.choice(["north", "south", "east"], n)
    age = rng.integers(20, 70, n)
    low = (gender == "female") & (region == "south")
    y = np.where(low, rng.random(n) < 0.15, rng.random(n) < 0.75)
    df = pd.DataFrame({"gender": gender, "region": region, "age": age,
                       "decision": np.where(y, "approved", "refused")})
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="decision")
    if not categorical_target:
        b.add_target_data(y.astype(float) + rng.normal(0, 0.1, n)).set_continuous_target()
    return b.build()


def pipeline(ds, **kw):
    kw.setdefault("record_to_db", False)
    return BiasEDAPipeline(ds, **kw)


def test_no_dataset_is_refused_before_anything_happens():
    store = Store()
    np.random.seed(1)
    before = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match=r"^A BiasEDAPipeline object needs a Dataset\.$"):
        BiasEDAPipeline(None, store=store)
    assert not hasattr(store, "dataset")
    np.testing.assert_array_equal(np.random.get_state()[1], before)


def test_construction_settings_store_and_tag():
    ds = planted_dataset()
    features = ["gender"]
    store = Store()
    p = pipeline(ds, store=store, sensitive_features=features, steps=["ignored"], inherit_store=Store())
    features.append("region")
    assert p.sensitive_features == ["gender"]
    assert p.store is store and store.dataset is ds and store.tags == ["Bias EDA pipeline"]
    assert p.distance_metric is hellinger_distance
    assert (p.significance_threshold, p.min_samples, p.simplify_segments) == (0.05, 1, True)
    assert p.TYPE == "EDA" and p.name.startswith("EdaPipeline") and len(p.name) == len("EdaPipeline") + 4
    assert p.steps == ["ignored"]
    assert BiasEDAPipeline.__doc__ == "The Bias Exploratory Data Analysis (EDA) Pipeline"
    all_features = pipeline(ds, sensitive_features=[])
    assert all_features.sensitive_features == ds.feature_names
    assert all_features.sensitive_features is not ds.feature_names
    assert pipeline(planted_dataset(categorical_target=False)).distance_metric is ks_2samp
    custom = lambda a, b: (0.0, 1.0)  # noqa: E731
    assert pipeline(planted_dataset(categorical_target=False), distance_metric=custom).distance_metric is custom


def test_init_steps_makes_one_fresh_step_with_current_settings():
    p = pipeline(planted_dataset(), sensitive_features=["gender"], min_samples=4, steps=["x"])
    p.init_steps()
    (step,) = p.steps
    assert isinstance(step, GetEDASegmentsStep)
    assert step.sensitive_features is p.sensitive_features and step.min_samples == 4
    assert step.distance_metric is hellinger_distance and step.simplify_segments is True
    p.init_steps()
    assert p.steps[0] is not step
    default = GetEDASegmentsStep()
    assert (default.sensitive_features, default.distance_metric, default.significance_threshold,
            default.min_samples, default.simplify_segments) == (None, ks_2samp, 0.05, 1, True)
    assert repr(default) == "<Step: GetEDASegmentsStep>"


def test_run_reports_the_planted_segment_first():
    p = pipeline(planted_dataset(), sensitive_features=["gender", "region"])
    with pytest.raises(AttributeError, match="eda_summary"):
        p.get_EDA_summary()
    p.run()
    assert p.state == PipelineState.COMPLETE
    summary = p.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert set(summary.segment[0].split(" and ")) == {'gender == "female"', 'region == "south"'}
    assert summary.distance.is_monotonic_decreasing and (summary.pvalue < 0.05).all()
    again = p.get_EDA_summary()
    again.loc[0, "segment"] = "changed"
    assert p.get_EDA_summary().segment[0] != "changed"


def test_same_seed_gives_the_same_summary_and_merging_drops_rows():
    ds = planted_dataset()
    runs = []
    for simplify in (True, True, False):
        p = pipeline(ds, sensitive_features=["gender", "region"], simplify_segments=simplify)
        p.run()
        runs.append(p.get_EDA_summary())
    pd.testing.assert_frame_equal(runs[0].drop(columns="segment_mask"), runs[1].drop(columns="segment_mask"))
    assert len(runs[2]) > len(runs[0])
    assert set(runs[0].segment) <= set(runs[2].segment)


def test_unknown_sensitive_feature_fails_the_run():
    p = pipeline(planted_dataset(), sensitive_features=["nope"])
    p.run()
    assert p.state == PipelineState.FAILED
    with pytest.raises(AttributeError):
        p.get_EDA_summary()


def test_step_converts_numeric_text_and_reads_kinds_from_the_dataset():
    n = 200
    rng = np.random.default_rng(8)
    age = rng.integers(20, 70, n)
    city = rng.choice(["a", "b"], n)
    y = np.where(age > 50, rng.random(n) < 0.1, rng.random(n) < 0.9).astype(int)
    x = np.column_stack([age.astype(str), city]).astype(object)
    ds = SimpleDataset(x[:120], y[:120], x[120:160], y[120:160], x[160:], y[160:], ["age", "city"],
                       categorical_features=["city"], continuous_features=["age"])
    p = pipeline(ds, min_samples=20)  # a coarse grid keeps the permutation tests few
    p.run()
    assert p.state == PipelineState.COMPLETE
    summary = p.get_EDA_summary()
    # Text ages were read as numbers: continuous conditions, no quotes.
    assert any(s.startswith("age > ") or " < age <= " in s for s in summary.segment)
    assert len(summary.segment_mask[0]) == n


def test_recorded_pipeline_runs_on_the_loans_sample():
    df = ravo_core.load_sample("loans")
    ds = SimpleDatasetBuilder.from_dataframe(df, target_feature="decision").build()
    p = BiasEDAPipeline(ds, sensitive_features=["gender", "region"])
    p.run()
    assert p.state == PipelineState.COMPLETE and p.id != -1
    top = p.get_EDA_summary().segment[0]
    assert set(top.split(" and ")) == {'gender == "female"', 'region == "south"'}


def test_metric_that_cannot_be_pickled_is_recorded_by_name(monkeypatch):
    # Outside a test run an unpicklable snapshot is an error; the pipeline must not make one.
    monkeypatch.delenv("PYTEST_CURRENT_TEST", raising=False)
    ds = planted_dataset(n=300)
    metric = lambda a, b: hellinger_distance(a, b)  # noqa: E731
    store = Store()
    p = BiasEDAPipeline(ds, store=store, sensitive_features=["gender", "region"], distance_metric=metric)
    assert p.id != -1 and p.distance_metric is metric
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert set(p.get_EDA_summary().segment[0].split(" and ")) == {'gender == "female"', 'region == "south"'}
    restored = pickle.loads(pickle.dumps(p))
    assert restored.distance_metric.endswith("<lambda>") and restored.steps[0].distance_metric == restored.distance_metric
    assert p.steps[0].distance_metric is metric
    plain = pickle.loads(pickle.dumps(pipeline(ds)))
    assert plain.distance_metric is hellinger_distance


def test_awkward_labels_and_values_give_the_same_segments():
    # Integer and blank-holding feature names, a quote inside a value: same segments, and
    # names that say them.
    n, rng = 600, np.random.default_rng(5)
    gender = rng.choice(["female", "male"], n)
    region = rng.choice(["north", 'the "south"', "east"], n)
    low = (gender == "female") & (region == 'the "south"')
    y = np.where(low, rng.random(n) < 0.15, rng.random(n) < 0.75).astype(int)
    x = np.column_stack([gender, region]).astype(object)

    def summary(names):
        ds = SimpleDataset(x[:360], y[:360], x[360:480], y[360:480], x[480:], y[480:], names,
                           categorical_features=list(names))
        p = pipeline(ds)
        p.run()
        return p.get_EDA_summary()

    plain, odd = summary(["gender", "region"]), summary([0, "home region"])
    assert len(plain) == len(odd) > 0
    pd.testing.assert_frame_equal(plain.drop(columns=["segment", "segment_mask"]),
                                  odd.drop(columns=["segment", "segment_mask"]))
    top = set(odd.segment[0].split(" and "))
    assert top == {'0 == "female"', '"home region" == "the \\"south\\""'}
