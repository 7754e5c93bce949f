import gc
import logging
import pickle
import random
import re

import pytest

from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.pipeline import Pipeline, PipelineState, Step, _pipelines_by_id, logger
from ravo_core.store import Store


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


class UnrecordedProject:
    """A project object that the permission check never validates."""
    id = None
    run_validated = False


def make(**kwargs):
    kwargs.setdefault("steps", [Noop()])
    kwargs.setdefault("project", UnrecordedProject())
    kwargs.setdefault("record_to_db", False)
    return Pipeline(**kwargs)


@pytest.fixture
def events_seen():
    seen = []
    handler = lambda p: seen.append(p)
    register_handler(Events.PIPELINE_CREATED, handler)
    yield seen
    EVENT_HANDLERS[Events.PIPELINE_CREATED].remove(handler)


def test_fields_after_construction(events_seen):
    steps = [Noop()]
    p = make(name="Mine", steps=steps)
    assert p.name == "Mine" and p.steps is steps
    assert (p.state, p.deleted, p.child_pipelines, p.id, p.parent_id, p.start_date, p.model) == (
        PipelineState.IDLE, False, [], -1, None, None, None)
    assert p.log.name == "ravo_core.pipeline.Mine"
    assert p.project_id is None and p.record_to_db is False
    assert p.store._pipeline_name == "mine"
    assert events_seen == [p]  # raised even when the pipeline stays out of the database
    assert repr(p) == "<Mine (-1)>"
    assert logger.name == "ravo_core.pipeline"


@pytest.mark.parametrize("type_, drawn, expected", [
    ("base", 7, "BasePipeline0007"),
    ("EDA", 1000, "EdaPipeline1000"),
    ("infer-protected", 1, "InferProtectedPipeline0001"),
    ("identify-feature-leak-auto", 42, "IdentifyFeatureLeakAutoPipeline0042"),
])
def test_default_names(monkeypatch, type_, drawn, expected):
    bounds = []
    monkeypatch.setattr(random, "randint", lambda a, b: bounds.append((a, b)) or drawn)
    cls = type("Kind", (Pipeline,), {"TYPE": type_})
    p = cls(name="", steps=[Noop()], project=UnrecordedProject(), record_to_db=False)
    assert p.name == expected and bounds == [(1, 1000)]


def test_generated_names_have_four_digits():
    for _ in range(50):
        assert re.fullmatch(r"BasePipeline(\d{4})", make().name)


def test_store_choice():
    given, inherited = Store(), Store()
    assert make(store=given, inherit_store=inherited).store is given
    child = make(inherit_store=inherited)
    assert child.store is not inherited and child.store._parent_store is inherited

    class Presets(Pipeline):
        def __init__(self, **kwargs):
            self.store = Store()
            self.preset = self.store
            super().__init__(**kwargs)

    p = Presets(steps=[Noop()], project=UnrecordedProject(), record_to_db=False)
    assert p.store is p.preset

    shared = Store()
    first, second = make(name="First", store=shared), make(name="Second", store=shared)
    assert first.store is second.store and shared._pipeline_name == "second"


def test_registry_holds_the_latest_unrecorded_pipeline_weakly():
    a = make()
    b = make()
    assert _pipelines_by_id[-1] is b
    child = make(parent_pipeline=a)
    assert child.parent_id == -1
    del b
    gc.collect()
    child = make()  # the newest unrecorded pipeline owns -1 again
    del child
    gc.collect()
    assert -1 not in _pipelines_by_id


class Wrapped:
    NAME = None


class Bare:
    pass


class Named:
    NAME = "RandomForest"


@pytest.mark.parametrize("model, expected", [(Wrapped(), None), (Bare(), "Unknown"), (Named(), "RandomForest")])
def test_algorithm_name_of_the_model(model, expected):
    p = make()
    p.model = model
    assert p.get_algorithm_class_name() == expected


def test_algorithm_name_falls_back_to_parent():
    parent = make()
    parent.model = Named()
    child = make(parent_pipeline=parent)
    _pipelines_by_id[5] = parent
    child.parent_id = 5
    assert child.parent is parent
    assert child.get_algorithm_class_name() == "RandomForest"
    orphan = make()
    orphan.parent_id = None
    assert orphan.parent is None and orphan.get_algorithm_class_name() is None


def test_an_unrecorded_pipeline_is_not_its_own_parent():
    # Unrecorded pipelines share the registry key -1, so the newest one would find itself.
    parent = make()
    child = make(parent_pipeline=parent)
    assert child.parent_id == -1 and _pipelines_by_id[-1] is child
    assert child.parent is None
    assert child.get_algorithm_class_name() is None


def test_delete_and_undelete_walk_the_tree(caplog):
    top, a, b, grand = make(name="Top"), make(name="A"), make(name="B"), make(name="G")
    top.child_pipelines = [a, b]
    a.child_pipelines = [grand]
    for i, p in enumerate((top, a, b, grand)):
        p.id = 10 + i
    with caplog.at_level(logging.WARNING, logger="ravo_core.pipeline"):
        b.delete()
        assert caplog.messages == []
        top.delete()
    assert all(p.deleted for p in (top, a, b, grand))
    assert "Also deleted child pipelines: A, B" in caplog.messages
    assert "Also deleted child pipelines: G" in caplog.messages
    assert top.undelete(13) is grand
    assert not grand.deleted and top.deleted and a.deleted
    assert top.undelete(99) is None


def test_tags_and_metric_getters_share_the_store_chain():
    base = make()
    built_on = make(inherit_store=base.store)
    base.add_tag("data pipeline")
    built_on.add_tag("data pipeline")
    assert base.store.tags == ["data pipeline", "data pipeline"]
    assert "tags" not in built_on.store._db
    assert built_on.get_metrics_for_pipeline() == {}
    assert built_on.get_metrics_for_pipeline() is not built_on.get_metrics_for_pipeline()
    base.store.diff_metrics = {"x": [1]}
    assert built_on.get_diff_metrics() is base.store.diff_metrics
    assert built_on.get_protected_metrics() == {}


def test_pickle_round_trip():
    p = make(name="Snap")
    p.store.result = [1]
    p.store.dataset = object()
    p.model = Named()
    data = pickle.dumps(p)
    before = dict(_pipelines_by_id)
    q = pickle.loads(data)
    assert type(q) is Pipeline and q is not p
    assert q.log.name == p.log.name
    assert (q.name, q.id, q.state, q.store.result, q.model.NAME) == ("Snap", -1, PipelineState.IDLE, [1],
                                                                      "RandomForest")
    assert not hasattr(q.store, "dataset")
    assert "log" not in p.__getstate__()
    assert dict(_pipelines_by_id) == before


def test_state_without_name_restores_without_log():
    p = Pipeline.__new__(Pipeline)
    p.__setstate__({"id": 3})
    assert p.id == 3 and not hasattr(p, "log")


def test_step_is_abstract():
    with pytest.raises(TypeError):
        Step()

    class Incomplete(Step):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    assert repr(Noop()) == "<Step: Noop>"
