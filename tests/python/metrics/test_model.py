import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier
from xgboost import XGBClassifier

import ravo_core
from ravo_core import model as model_module
from ravo_core.model import (
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
)


@pytest.fixture(scope="module")
def xy():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 3))
    y = (x[:, 0] + 0.3 * rng.normal(size=120) > 0).astype(int)
    return x, y


class Broken:
    def fit(self, x, y):
        raise RuntimeError("cannot train")


class Falsy:
    def __bool__(self):
        return False


@pytest.mark.parametrize("args, kwargs", [((), {}), ((None, None), {}), ((Falsy(), 0), {}),
                                          ((), {"model_fitted": False, "other": 1})])
def test_model_needs_an_estimator(args, kwargs):
    with pytest.raises(ValueError) as err:
        Model(*args, **kwargs)
    assert str(err.value) == "model_architecture or model_fitted must be provided"


def test_model_from_a_fitted_estimator_alone_uses_it_as_architecture(xy):
    fitted = DecisionTreeClassifier(random_state=0).fit(*xy)
    m = Model(model_fitted=fitted)
    assert m.model_fitted is fitted and m.model_architecture is fitted
    assert m.has_model_fit_run is False
    assert (m.predict(xy[0]) == fitted.predict(xy[0])).all()


def test_model_from_an_architecture_trains_it_in_place(xy):
    arch = DecisionTreeClassifier(random_state=0)
    m = Model(arch, unknown_setting=3)
    assert m.model_fitted is None and m.has_model_fit_run is False
    with pytest.raises(AttributeError):
        m.predict(xy[0])
    assert m.fit(*xy) is None
    assert m.model_fitted is arch and m.has_model_fit_run is True
    assert m.predict(xy[0]).shape == (120,)


def test_model_with_both_keeps_them_until_the_next_fit(xy):
    arch, fitted = DecisionTreeClassifier(random_state=0), LogisticRegression().fit(*xy)
    m = Model(model_architecture=arch, model_fitted=fitted)
    assert (m.model_architecture, m.model_fitted) == (arch, fitted)
    m.fit(*xy)
    assert m.model_fitted is arch


def test_an_unfitted_ensemble_is_a_valid_architecture(xy):
    # Its truth test fails until it is fitted (it reports its size); it is still given.
    m = Model(RandomForestClassifier(n_estimators=3, random_state=0))
    m.fit(*xy)
    assert m.has_model_fit_run and m.model_fitted is m.model_architecture


def test_a_failed_fit_changes_nothing(xy):
    fitted = LogisticRegression().fit(*xy)
    m = Model(model_architecture=Broken(), model_fitted=fitted)
    with pytest.raises(RuntimeError, match="cannot train"):
        m.fit(*xy)
    assert m.model_fitted is fitted and m.has_model_fit_run is False
    with pytest.raises(AttributeError):
        m.has_model_fit_run = True  # read-only


DEFAULTS = [
    (DefaultRandomForestClassifier, "RandomForest", RandomForestClassifier,
     dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False,
          random_state=4)),
    (DefaultXGBoostClassifier, "XGBoost", XGBClassifier,
     dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True)),
    (DefaultLogisticRegression, "LogisticRegression", LogisticRegression, dict(random_state=4, max_iter=1000)),
]


@pytest.mark.parametrize("cls, name, estimator, settings", DEFAULTS, ids=lambda v: getattr(v, "__name__", None))
def test_default_models(cls, name, estimator, settings, xy):
    m = cls(n_estimators=5, random_state=99, max_iter=1)  # keywords cannot change a setting
    assert isinstance(m, Model) and type(m).__module__ == "ravo_core.model"
    assert cls.NAME == m.NAME == name
    assert type(m.model_architecture) is estimator
    params = m.model_architecture.get_params()
    for key, value in settings.items():
        assert params[key] == value and type(params[key]) is type(value), key
    assert m.model_fitted is None and m.has_model_fit_run is False
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # trains quietly
        m.fit(*xy)
    assert m.has_model_fit_run and m.model_fitted is m.model_architecture
    assert ((m.predict(xy[0]) == xy[1]).mean()) > 0.8
    restored = pickle.loads(pickle.dumps(m))
    assert type(restored) is cls and (restored.predict(xy[0]) == m.predict(xy[0])).all()
    with pytest.raises(TypeError):
        cls(RandomForestClassifier())


def test_model_names_and_exports():
    assert Model.NAME is None
    assert model_module.RandomForestClassifier is RandomForestClassifier
    assert model_module.XGBClassifier is XGBClassifier
    for name in ("Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression"):
        assert getattr(ravo_core, name) is getattr(model_module, name)


def test_a_missing_estimator_library_makes_every_default_unavailable():
    script = textwrap.dedent("""
        import sys
        sys.modules["xgboost"] = None  # import of xgboost fails
        import numpy as np
        import ravo_core
        from ravo_core import model
        assert (model.RandomForestClassifier, model.LogisticRegression, model.XGBClassifier) == (None,) * 3
        from sklearn.tree import DecisionTreeClassifier
        m = ravo_core.Model(DecisionTreeClassifier())
        m.fit(np.array([[0], [1]]), np.array([0, 1]))
        for cls in (model.DefaultRandomForestClassifier, model.DefaultXGBoostClassifier,
                    model.DefaultLogisticRegression):
            try:
                cls()
            except TypeError:
                pass
            else:
                raise SystemExit(cls.__name__ + " was built")
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("ok")
