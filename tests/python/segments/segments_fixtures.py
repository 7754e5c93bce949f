"""Pipelines over the bundled loans table for the segment and resampling step tests."""
import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import ravo_core
from ravo_core.model import Model
from ravo_core.pipeline import Pipeline
from ravo_core.store import Store


class SegmentPipeline(Pipeline):
    """The identify pipeline's store entries and seed around caller-given steps."""

    TYPE = "identify"

    def __init__(self, dataset, bias_params, steps, project, store=None, random_seed=4, name="identify"):
        if store is None:
            store = Store()
            store.dataset = dataset
            store.bias_params = bias_params
        self.random_seed = random_seed
        super().__init__(name=name, steps=steps, store=store, project=project, record_to_db=False)

    def get_model(self):
        return self.model


@pytest.fixture(scope="module")
def loans():
    loader = ravo_core.dataset_loader_from_pandas(
        ravo_core.load_sample("loans"), "decision",
        bias_params=ravo_core.BiasParams("gender", "male", "female", "approved", "refused"),
        transforms=[ravo_core.ConvertUnknownToNaN, ravo_core.Dropna, ravo_core.EncodeLabels])
    return loader.get_initial_dataset(), loader.bias_params


def tree_model():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=0))


def small_dataset(x, y, prot, cat=("sex",), features=None):
    features = np.array(features if features is not None else list(cat))
    col = {"features_col": features, "cat_col": np.array(list(cat), dtype=str),
           "cont_col": np.array([f for f in features if f not in cat], dtype=str)}
    x = np.asarray(x, dtype=float).reshape(len(y), -1)
    return ravo_core.Dataset(x_train=x, y_train=np.asarray(y), protected_train=np.asarray(prot), x_valid=x[:2],
                             y_valid=np.asarray(y)[:2], protected_valid=np.asarray(prot)[:2], col=col, history=[],
                             name="small")
