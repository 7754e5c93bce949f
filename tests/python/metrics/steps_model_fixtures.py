"""Pipelines, datasets and estimators shared by the model-step tests."""
import logging

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from ravo_core.biasparams import BiasParams
from ravo_core.dataset import Dataset
from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.model import Model
from ravo_core.pipeline import Pipeline, Step
from ravo_core.store import Store

BIAS = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
COLUMNS = np.array(["a", "b", "c"])


class Project:
    """A project of these tests: unrecorded; the `permitted` fixture lets it run."""

    id = None
    run_validated = False


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


class ModelPipeline(Pipeline):
    """A pipeline that offers its model through get_model, as the data pipeline does."""

    def __init__(self, model=None, steps=None, store=None, name=None):
        self.model = model
        super().__init__(name=name, steps=steps or [Noop()], store=store, project=Project(), record_to_db=False)

    def get_model(self):
        return self.model


class RecordingTree(DecisionTreeClassifier):
    """A user's estimator: a decision tree that remembers the features of every fit."""

    def fit(self, X, y, **kwargs):
        self.trained_on = getattr(self, "trained_on", []) + [X]
        return super().fit(X, y, **kwargs)


def make_dataset(n_train=40, n_valid=20, seed=0, history=None, name=None, col=None):
    rng = np.random.default_rng(seed)
    x_train, x_valid = rng.normal(size=(n_train, 3)), rng.normal(size=(n_valid, 3))
    col = col if col is not None else {"features_col": COLUMNS, "cat_col": np.array(["c"]),
                                       "cont_col": np.array(["a", "b"])}
    return Dataset(x_train=x_train, y_train=(x_train[:, 0] > 0).astype(int),
                   protected_train=rng.integers(0, 2, n_train), x_valid=x_valid,
                   y_valid=(x_valid[:, 0] > 0).astype(int), protected_valid=rng.integers(0, 2, n_valid), col=col,
                   history=history, name=name)


def host(model=None, steps=None, parent_store=None, **store_items):
    store = Store(parent_store)
    for key, value in store_items.items():
        setattr(store, key, value)
    return ModelPipeline(model=model, steps=steps, store=store)


def records(caplog, pipeline):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == pipeline.log.name]


def traced(caplog, message):
    """The exception type carried by the record of `message`."""
    (record,) = [r for r in caplog.records if r.getMessage() == message]
    assert record.levelno == logging.ERROR and record.exc_info
    return record.exc_info[0]


def fitted_model(seed=0):
    ds = make_dataset(seed=seed)
    return Model(model_fitted=RecordingTree(random_state=0).fit(ds.x_train, ds.y_train))


@pytest.fixture
def permitted():
    """Lets the projects of these tests pass the run-permission check, for one test."""
    def validate(project):
        if isinstance(project, Project):
            project.run_validated = True

    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate)
    yield
    EVENT_HANDLERS[Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE].remove(validate)
