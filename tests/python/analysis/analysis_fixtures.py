"""Pipelines over hand-made stores for the profiling, protected-statistics and leakage steps."""
import numpy as np
import pytest

import ravo_core
from ravo_core.biasparams import BiasParams
from ravo_core.dataset import Dataset
from ravo_core.dataset_loader import dataset_loader_from_pandas
from ravo_core.pipeline import Pipeline
from ravo_core.store import Store
from ravo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

BIAS = BiasParams("sex", 1, 0, 1, 0)  # privileged 1, unprivileged 0, favourable label 1


def make_dataset(x, y=None, prot=None, names=None):
    x = np.asarray(x) if np.asarray(x).dtype == object else np.asarray(x, dtype=float)
    if x.ndim == 1:
        x = x.reshape(-1, 1)
    n, p = x.shape
    names = np.array(names if names is not None else [f"f{i}" for i in range(p)])
    y = np.zeros(n, dtype=int) if y is None else np.asarray(y)
    prot = np.zeros(n, dtype=int) if prot is None else np.asarray(prot)
    col = {"features_col": names, "cat_col": np.array([], dtype=str), "cont_col": names}
    return Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:1], y_valid=y[:1],
                   protected_valid=prot[:1], col=col, history=[], name="fixture")


class StorePipeline(Pipeline):
    """Runs the given steps over a store filled with the given entries."""

    TYPE = "identify"

    def __init__(self, steps, **entries):
        store = Store()
        for key, value in entries.items():
            setattr(store, key, value)
        super().__init__(name="analysis", steps=steps, store=store, project=ravo_core.get_current_project(),
                         record_to_db=False)


def run(steps, **entries):
    p = StorePipeline(steps, **entries)
    p.run()
    return p


@pytest.fixture(scope="session")
def loans():
    """The bundled loans sample, encoded, with the whole training part and its regions as segments."""
    bp = BiasParams("gender", "male", "female", "approved", "refused")
    loader = dataset_loader_from_pandas(ravo_core.load_sample("loans"), "decision", bias_params=bp,
                                        transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
    ds = loader.get_initial_dataset()
    region = ds.x_train[:, list(ds.col["features_col"]).index("region")]
    labels = {"All": [True] * len(ds.y_train)}
    for code in np.unique(region):
        labels[f"{int(code)}__region"] = region == code
    return ds, loader.bias_params, labels
