import logging

import numpy as np
import pytest
from steps_model_fixtures import (  # noqa: F401 (permitted is a fixture)
    RecordingTree,
    fitted_model,
    host,
    make_dataset,
    permitted,
    records,
    traced,
)

from ravo_core.model import Model
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import FitModelStep, FitRepairedModelStep

NO_REPAIRED_IN_STORE = ("No repaired datasets are available in the" + " " * 16
                        + "pipeline store for the FitRepairedModelStep")




def test_fit_model_step_settings():
    x, y = object(), object()
    step = FitModelStep(x, y)
    assert (step.x, step.y, step.refit) == (x, y, True)
    assert vars(FitModelStep(x=x, y=y, refit=False)) == {"x": x, "y": y, "refit": False}
    assert FitModelStep.__doc__ == "Step for training the model"
    assert FitRepairedModelStep.__doc__ == "Fit the model to a repaired dataset in the pipeline store."
    assert vars(FitRepairedModelStep()) == {"repaired_dataset_index": None, "repaired_dataset_id": None,
                                            "refit": True}
    assert repr(step) == "<Step: FitModelStep>"
    with pytest.raises(TypeError):
        FitModelStep()


@pytest.mark.parametrize(
    "fitted, refit, expected_records, trains",
    [
        (False, False, [("INFO", "Fitting model")], True),
        (False, True, [("INFO", "Fitting model")], True),
        (True, True, [("INFO", "Refitting model")], True),
        (True, False, [], False),
    ],
)
def test_fitting_rule(caplog, fitted, refit, expected_records, trains):
    ds = make_dataset()
    model = fitted_model() if fitted else Model(RecordingTree(random_state=0))
    before = model.model_fitted
    p = host(model)
    with caplog.at_level(logging.INFO):
        FitModelStep(ds.x_train, ds.y_train, refit=refit).execute(p.log, p, unused=1)
    assert records(caplog, p) == expected_records
    trained = getattr(model.model_architecture, "trained_on", [])
    assert (trained[-1] is ds.x_train) if trains else (model.model_fitted is before)
    assert model.has_model_fit_run is trains


def test_a_model_supplied_fitted_is_left_alone_without_refit(caplog):
    model = fitted_model()
    p = host(model)
    with caplog.at_level(logging.INFO):
        for _ in range(2):
            FitModelStep(np.zeros((2, 3)), np.array([0, 1]), refit=False).execute(p.log, p)
    assert len(model.model_fitted.trained_on) == 1 and not model.has_model_fit_run
    assert records(caplog, p) == []


def test_fit_model_step_failures_reach_the_run():
    p = host(Model(RecordingTree()))
    with pytest.raises(ValueError):
        FitModelStep(None, None).execute(p.log, p)  # the estimator's own error
    assert p.model.model_fitted is None
    with pytest.raises(AttributeError):  # a pipeline without get_model
        FitModelStep(1, 2).execute(p.log, object())


def test_fit_model_step_in_a_run(permitted, caplog):
    ds = make_dataset()
    model = Model(RecordingTree(random_state=0))
    p = host(model, steps=[FitModelStep(ds.x_train, ds.y_train)])
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state is PipelineState.COMPLETE
    assert ("INFO", "Fitting model") in records(caplog, p)
    assert model.model_fitted is model.model_architecture


# --- repaired-model step ------------------------------------------------------------------

def test_repaired_step_without_the_store_key_reports_and_trains_nothing(permitted, caplog):
    model = Model(RecordingTree(random_state=0))
    p = host(model, steps=[FitRepairedModelStep()])
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state is PipelineState.COMPLETE
    assert ("ERROR", NO_REPAIRED_IN_STORE) in records(caplog, p)
    assert traced(caplog, NO_REPAIRED_IN_STORE) is AttributeError
    assert model.model_fitted is None


def test_repaired_step_with_an_empty_list_reports_even_when_nothing_would_train(caplog):
    p = host(fitted_model(), repaired_datasets=[])
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep(refit=False).execute(p.log, p)
    assert records(caplog, p) == [("ERROR", "There were no repaired datasets available")]
    assert traced(caplog, "There were no repaired datasets available") is IndexError


def test_repaired_step_trains_on_the_dataset_appended_last(caplog):
    first, last = make_dataset(seed=1), make_dataset(seed=2)
    model = Model(RecordingTree(random_state=0))
    parent = host(repaired_datasets=[first, last]).store
    p = host(model, parent_store=parent)  # read through the parent store
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep().execute(p.log, p, unused=True)
    assert records(caplog, p) == [("INFO", "Fitting model")]
    assert model.model_architecture.trained_on == [last.x_train]


def test_repaired_step_retrains_a_model_shared_with_the_data_pipeline(caplog):
    ds, repaired = make_dataset(seed=1), make_dataset(seed=3)
    data_pipeline = host(fitted_model(), dataset=ds, repaired_datasets=[repaired])
    debias = host(data_pipeline.get_model(), parent_store=data_pipeline.store)
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep().execute(debias.log, debias)
    assert records(caplog, debias) == [("INFO", "Refitting model")]
    assert data_pipeline.get_model().model_fitted.trained_on[-1] is repaired.x_train


@pytest.mark.parametrize(
    "settings, chosen",
    [
        # Selectors count by their truth value: 0 and "" choose nothing, so the latest is taken.
        (dict(repaired_dataset_index=0), 2),
        (dict(repaired_dataset_index=0, repaired_dataset_id=""), 2),
        (dict(repaired_dataset_index=0, repaired_dataset_id="id of 1"), 1),
        (dict(repaired_dataset_index=1), 1),
        (dict(repaired_dataset_index=-2), 1),
        (dict(repaired_dataset_id="id of 1"), 1),
        (dict(repaired_dataset_index=2, repaired_dataset_id="id of 2"), 2),
        (dict(repaired_dataset_index=5), None),
        (dict(repaired_dataset_id="unknown"), None),
        (dict(repaired_dataset_index=1, repaired_dataset_id="id of 2"), None),
    ],
)
def test_repaired_step_choosing_a_dataset(caplog, settings, chosen):
    datasets = [make_dataset(seed=s) for s in range(3)]
    settings = {key: str(datasets[int(v[-1])].id) if str(v).startswith("id of") else v
                for key, v in settings.items()}
    model = Model(RecordingTree(random_state=0))
    p = host(model, repaired_datasets=datasets)
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep(**settings).execute(p.log, p)
    if chosen is None:
        assert [level for level, _ in records(caplog, p)] == ["ERROR"]
        assert model.model_fitted is None
    else:
        assert model.model_architecture.trained_on == [datasets[chosen].x_train]


def test_repaired_step_by_the_uuid_itself():
    datasets = [make_dataset(seed=s) for s in range(2)]
    model = Model(RecordingTree(random_state=0))
    p = host(model, repaired_datasets=datasets)
    FitRepairedModelStep(repaired_dataset_id=datasets[0].id).execute(p.log, p)
    assert model.model_architecture.trained_on == [datasets[0].x_train]
