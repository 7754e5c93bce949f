"""Small pipelines, datasets and models for the measurement and KPI step tests."""
import logging

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from ravo_core.biasparams import BiasParams
from ravo_core.dataset import Dataset
from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.metrics import true_pos_rate
from ravo_core.model import Model
from ravo_core.pipeline import Pipeline
from ravo_core.store import Store

BIAS = BiasParams("sex", "m", "f", 1, 0)
COL = {"features_col": np.array(["hint"]), "cat_col": np.array([], dtype=str), "cont_col": np.array(["hint"])}


class CountingTree(DecisionTreeClassifier):
    """A decision tree that notes every prediction it makes."""

    calls = []

    def predict(self, X, check_input=True):
        CountingTree.calls.append(len(X))
        return super().predict(X, check_input=check_input)


def validation_rows(cells):
    """(protected, label, prediction, count) cells -> hint column, labels, protected values.

    A tree trained on `training_rows` predicts the hint, so the model's predictions are
    exactly the cells' predictions."""
    hint, label, prot = [], [], []
    for group, lab, pred, count in cells:
        hint += [pred] * count
        label += [lab] * count
        prot += [group] * count
    return np.array(hint, dtype=float).reshape(-1, 1), np.array(label), np.array(prot)


def training_rows(values=(0, 1, 2), flip=False):
    hint = np.repeat(np.array(values, dtype=float), 5)
    y = hint.astype(int)
    if flip:  # learns the opposite of the hint (for 0/1 hints)
        y = 1 - y
    prot = np.array(["m", "f"] * (len(hint) // 2) + ["m"] * (len(hint) % 2))
    return hint.reshape(-1, 1), y, prot


def make_dataset(cells, name="valid", flip=False):
    xv, yv, pv = validation_rows(cells)
    xt, yt, pt = training_rows(flip=flip)
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                   col=COL, history=[], name=name)


def fitted_model(flip=False):
    model = Model(model_architecture=CountingTree(random_state=0))
    xt, yt, _ = training_rows(flip=flip)
    model.fit(xt, yt)
    return model


class ReportingProject:
    """Project that keeps the KPI reports it is given."""

    id = None

    def __init__(self):
        self.run_validated = False
        self.reports = []

    def update_kpis(self, **kwargs):
        self.reports.append(kwargs)


@pytest.fixture
def project():
    proj = ReportingProject()

    def allow(p):
        if p is proj:
            p.run_validated = True

    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, allow)
    yield proj
    EVENT_HANDLERS[Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE].remove(allow)


class BaselinePipeline(Pipeline):
    """The data pipeline's store entries and accessors, around caller-given steps."""

    TYPE = "data"

    def __init__(self, dataset, model, steps, project, metrics=None, name="baseline", bias_params=BIAS,
                 record_to_db=False):
        store = Store()
        store.dataset = dataset
        store.bias_params = bias_params
        store.repaired_datasets = []
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        self.model = model
        self.metrics = [true_pos_rate] if metrics is None else metrics
        super().__init__(name=name, steps=steps, store=store, project=project, record_to_db=record_to_db)
        self.add_tag("data pipeline")

    def get_model(self):
        return self.model


class RepairPipeline(Pipeline):
    """The debias pipeline's store chain and accessors: reads through to its data pipeline."""

    TYPE = "debias"

    def __init__(self, data_pipeline, steps, name="debias", repaired=(), record_to_db=False):
        self.data_pipeline = data_pipeline
        self.metrics = data_pipeline.metrics
        super().__init__(name=name, steps=steps, inherit_store=data_pipeline.store,
                         project=data_pipeline.project, record_to_db=record_to_db)
        self.store.repaired_datasets = list(repaired)
        self.add_tag("debias pipeline")

    @property
    def model(self):
        return self.data_pipeline.model

    @model.setter
    def model(self, value):
        pass  # the data pipeline's model is the one used

    def get_model(self):
        return self.data_pipeline.model

    def get_identify_segment_all_labels(self):
        labels = self.store.get("all_segment_labels", None)
        if labels is None:
            raise AttributeError("there is no mask available for the segment")
        return labels


def records(caplog, pipeline, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == pipeline.log.name and (level is None or r.levelno == level)]


def run(pipeline, caplog=None):
    if caplog is not None:
        with caplog.at_level(logging.INFO):
            pipeline.run()
    else:
        pipeline.run()
    return pipeline.state
