import logging

import numpy as np
import pytest

from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import NearestNeighborsStep
from ravo_core.store import Store

from segments_fixtures import SegmentPipeline, small_dataset
from steps_fixtures import BIAS, project, records, run

MESSAGE = "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"


def rows_dataset(x):
    x = np.asarray(x, dtype=float)
    n = len(x)
    return small_dataset(x, np.arange(n) % 2, np.arange(n) % 2, cat=(),
                         features=[f"f{i}" for i in range(x.shape[1])])


def nn_pipeline(project, ds, *steps):
    return SegmentPipeline(ds, BIAS, list(steps), project)


# Column 0 spreads far wider than column 1: raw, row 0's nearest other row is row 1;
# standardised, a step in column 1 weighs more and row 2 becomes the nearest.
SCALES = [[0.0, 0.0], [0.0, 1.0], [3.0, 0.0], [3.0, 1.0], [6.0, 0.0], [6.0, 1.0]]


@pytest.mark.parametrize("scale, nearest_of_first", [(False, 1), (True, 2)])
def test_neighbours_and_scaling(project, scale, nearest_of_first):
    p = nn_pipeline(project, rows_dataset(SCALES), NearestNeighborsStep(n_neighbors=2, scale_data=scale))
    assert run(p) is PipelineState.COMPLETE
    nn = p.store.nearest_neighbors
    assert sorted(nn) == ["distances", "indxs"]
    assert nn["indxs"][0, 1] == nearest_of_first
    x = np.array(SCALES)
    if scale:
        x = (x - x.mean(axis=0)) / x.std(axis=0)
    want = np.linalg.norm(x[:, None, :] - x[None, :, :], axis=2)
    np.fill_diagonal(want, np.inf)
    np.testing.assert_allclose(nn["distances"][:, 1], want.min(axis=1))
    np.testing.assert_array_equal(nn["indxs"][:, 0], np.arange(len(x)))
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]


@pytest.mark.parametrize("rows, k", [(100, 5), (7, 1), (6, 6)])
def test_shapes(project, rows, k):
    x = np.random.default_rng(1).normal(size=(rows, 3))
    p = nn_pipeline(project, rows_dataset(x), NearestNeighborsStep(n_neighbors=k))
    assert run(p) is PipelineState.COMPLETE
    nn = p.store.nearest_neighbors
    assert nn["indxs"].shape == nn["distances"].shape == (rows, k)
    np.testing.assert_array_equal(nn["indxs"][:, 0], np.arange(rows))
    assert (nn["distances"][:, 0] == 0).all()
    assert (np.diff(nn["distances"], axis=1) >= 0).all()
    if k == rows:  # every row lists every row
        assert (np.sort(nn["indxs"], axis=1) == np.arange(rows)).all()
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]


def test_without_dataset_logs_and_the_run_goes_on(project, caplog):
    parent = Store()
    parent.thresholds = [("Other", "x", 1)]
    p = SegmentPipeline(None, None, [NearestNeighborsStep(), NearestNeighborsStep(scale_data=False)], project,
                        store=Store(parent_store=parent))
    assert run(p, caplog) is PipelineState.COMPLETE
    errors = [r for r in caplog.records if r.name == p.log.name and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [MESSAGE, MESSAGE]
    assert all(isinstance(r.exc_info[1], AttributeError) for r in errors)
    # the parent's list is extended in place; both steps ran
    assert parent.thresholds == [("Other", "x", 1), ("NearestNeighborsStep", "scale_data", True),
                                 ("NearestNeighborsStep", "scale_data", False)]
    assert p.store.get("nearest_neighbors", None) is None


@pytest.mark.parametrize("x, k", [
    (np.zeros((3, 2)), 4),  # fewer rows than neighbours
    (np.array([["a", "b"], ["c", "d"]], dtype=object), 1),  # not numbers
])
def test_search_errors_fail_the_run(project, x, k):
    ds = rows_dataset(np.zeros((len(x), 2)))
    ds.x_train = x
    p = nn_pipeline(project, ds, NearestNeighborsStep(n_neighbors=k))
    assert run(p) is PipelineState.FAILED
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert p.store.get("nearest_neighbors", None) is None


def test_second_execution_replaces_the_result(project):
    ds = rows_dataset(SCALES)
    p = nn_pipeline(project, ds, NearestNeighborsStep(n_neighbors=1), NearestNeighborsStep(n_neighbors=3))
    assert run(p) is PipelineState.COMPLETE
    assert p.store.nearest_neighbors["indxs"].shape == (6, 3)
    assert len(p.store.thresholds) == 2
