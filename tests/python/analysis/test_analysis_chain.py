"""The identify chain after labelling, on segments where figures are undefined by design."""
import warnings

import numpy as np
from sklearn.tree import DecisionTreeClassifier

from ravo_core.model import Model
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import FitSegmentStep, ProfilerStep, ProtectedStatsStep, RankBiasedSegmentsStep

from analysis_fixtures import BIAS, make_dataset, run


def test_undefined_figures_raise_no_runtime_warnings():
    rng = np.random.default_rng(5)
    n = 400
    prot = rng.integers(0, 2, n)
    y = (rng.random(n) < np.where(prot == 1, 0.6, 0.3)).astype(int)
    x = np.column_stack([rng.normal(size=n), np.zeros(n), prot, rng.integers(0, 3, n)])
    labels = {"all": np.ones(n, bool), "none": np.zeros(n, bool), "privileged": prot == 1,
              "constant": x[:, 3] == 1, "two": np.arange(n) < 2}
    steps = [FitSegmentStep(model=Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0))),
             RankBiasedSegmentsStep(), ProfilerStep(group_threshold=0), ProtectedStatsStep(group_threshold=0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        p = run(steps, dataset=make_dataset(x, y, prot), bias_params=BIAS, segment_labels=labels)
    assert p.state is PipelineState.COMPLETE
    st = p.store
    assert st.failed_fit_segment_labels == ["none", "two"]
    profile = st.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    assert profile.loc["none"].feature_segment_index.isna().all()
    assert profile.loc[("all", "f1"), "feature_segment_index"] == 100  # a zero mean divides by 0.1
    corr = st.corr_dataframe_clean.set_index(["segment", "feature_name"])
    assert set(corr.loc["privileged"].correlation_issue) == {"no_issue"}  # no unprivileged rows
    proxy = st.proxy_dataframe_clean.set_index(["segment", "feature_name"])
    assert np.isnan(proxy.loc[("all", "f1"), "correlation"]) and proxy.loc[("all", "f2"), "proxy_issue"] == "proxy_issue"
