"""Loaders, small datasets and event recorders for the ready-made pipeline tests."""
import logging

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import ravo_core
from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.model import Model

LOANS_BIAS = ravo_core.BiasParams(protected="gender", privileged="male", unprivileged="female",
                                  positive_outcome_label="approved", negative_outcome_label="refused")


def loans_loader():
    return ravo_core.dataset_loader_from_pandas(
        ravo_core.load_sample("loans"), "decision", bias_params=LOANS_BIAS,
        transforms=[ravo_core.ConvertUnknownToNaN, ravo_core.Dropna, ravo_core.EncodeLabels])


@pytest.fixture(scope="module")
def loader():
    return loans_loader()


def tree_model(depth=4):
    return Model(model_architecture=DecisionTreeClassifier(max_depth=depth, random_state=0))


def fitted_tree(dataset):
    model = tree_model()
    model.fit(dataset.x_train, dataset.y_train)
    return model


def small_dataset(rows=400, seed=0, name="small"):
    """Two numeric features and a text protected column; the label follows the first feature."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 2))
    y = (x[:, 0] > 0).astype(int)
    prot = np.where(rng.random(rows) < 0.5, "m", "f")
    half = rows // 2
    col = {"features_col": np.array(["a", "b"]), "cat_col": np.array([], dtype=str),
           "cont_col": np.array(["a", "b"])}
    return ravo_core.Dataset(x_train=x[:half], y_train=y[:half], protected_train=prot[:half], x_valid=x[half:],
                             y_valid=y[half:], protected_valid=prot[half:], col=col, history=[], name=name)


SMALL_BIAS = ravo_core.BiasParams("sex", "m", "f", 1, 0)


class EventLog:
    """Registers a recording handler for one event while a test runs."""

    def __init__(self, event):
        self.event = event
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


@pytest.fixture
def modified_events():
    log = EventLog(Events.PIPELINE_MODIFIED)
    register_handler(Events.PIPELINE_MODIFIED, log)
    yield log
    EVENT_HANDLERS[Events.PIPELINE_MODIFIED].remove(log)


class RefusingProject:
    """A project whose permission check never passes."""

    id = None
    run_validated = False


def messages(caplog, pipeline, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == pipeline.log.name and (level is None or r.levelno == level)]


def run_logged(caplog, pipeline):
    with caplog.at_level(logging.INFO):
        pipeline.run()
    return pipeline.state


def leaky_dataset(rows=800, seed=3):
    """A categorical feature, noise, a copy of the label and a copy of the protected value."""
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 2, rows).astype(float)
    prot = rng.integers(0, 2, rows)
    y = (rng.random(rows) < 0.3 + 0.4 * c).astype(int)
    x = np.column_stack([c, rng.normal(size=rows), y + rng.normal(0, 0.01, rows), prot + rng.normal(0, 0.01, rows)])
    names = np.array(["c", "noise", "label_copy", "protected_copy"])
    col = {"features_col": names, "cat_col": np.array(["c"]), "cont_col": names[1:]}
    half = rows // 2
    return ravo_core.Dataset(x_train=x[:half], y_train=y[:half], protected_train=prot[:half], x_valid=x[half:],
                             y_valid=y[half:], protected_valid=prot[half:], col=col, history=[], name="leaky")


LEAKY_BIAS = ravo_core.BiasParams("sex", 1, 0, 1, 0)


class FakeDebias:
    """What `from_debias_pipeline` reads of a debias pipeline: its store and data pipeline."""

    def __init__(self, data_pipeline, repaired):
        self.data_pipeline = data_pipeline
        self.store = ravo_core.Store(data_pipeline.store)
        self.store.repaired_datasets = list(repaired)


def training_subset(dataset, rows, name="repaired"):
    """A dataset like `dataset` with only its first `rows` training rows."""
    return ravo_core.Dataset(x_train=dataset.x_train[:rows], y_train=dataset.y_train[:rows],
                             protected_train=dataset.protected_train[:rows], x_valid=dataset.x_valid,
                             y_valid=dataset.y_valid, protected_valid=dataset.protected_valid, col=dataset.col,
                             history=[], name=name)
