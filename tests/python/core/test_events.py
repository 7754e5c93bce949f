import pytest

from ravo_core.db import events
from ravo_core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler

MEMBERS = [
    ("PIPELINE_CREATED", "pipeline-created"),
    ("PIPELINE_FINISHED", "pipeline-finished"),
    ("PIPELINE_MODIFIED", "pipeline-modified"),
    ("PROJECT_CREATED", "project-created"),
    ("PROJECT_UPDATED", "project-updated"),
    ("PROJECT_KPIS_UPDATED", "project-kpis-updated"),
    ("ASSIGN_FINAL", "assign-final-pipeline"),
    ("DB_RECORD_CREATED", "db-record-created"),
    ("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate-permissions-to-run-pipeline"),
]


def test_members_in_order_and_lookup():
    assert [(m.name, m.value) for m in Events] == MEMBERS
    assert Events("pipeline-created") is Events["PIPELINE_CREATED"] is Events.PIPELINE_CREATED
    assert events.__all__ == ("handle_event", "register_handler", "Events")
    assert events.__doc__ == "Decoupling database and rest of apps."


@pytest.fixture
def private_key():
    # A key of its own keeps the package's registered handlers out of the way.
    key = object()
    yield key
    EVENT_HANDLERS.pop(key, None)


def test_handlers_run_in_order_with_the_arguments_and_twice_when_registered_twice(private_key):
    calls = []
    first = lambda *a: calls.append(("first", a))
    register_handler(private_key, first)
    register_handler(private_key, lambda *a: calls.append(("second", a)))
    register_handler(private_key, first)
    assert handle_event(private_key, 1, "two") is None
    assert calls == [("first", (1, "two")), ("second", (1, "two")), ("first", (1, "two"))]


def test_a_failing_handler_stops_the_round_and_reaches_the_raiser(private_key):
    calls = []

    def boom(*_):
        raise RuntimeError("handler failed")

    register_handler(private_key, boom)
    register_handler(private_key, lambda *a: calls.append(a))
    with pytest.raises(RuntimeError, match="handler failed"):
        handle_event(private_key)
    assert calls == []


def test_texts_find_no_handlers_and_unknown_events_leave_no_entry():
    before = list(EVENT_HANDLERS.get(Events.PIPELINE_CREATED, []))
    seen = []
    register_handler(Events.PIPELINE_CREATED, seen.append)
    try:
        handle_event("pipeline-created", 1)
        handle_event("PIPELINE_CREATED", 1)
        assert seen == []
        never = object()
        handle_event(never)
        assert never not in EVENT_HANDLERS
    finally:
        EVENT_HANDLERS[Events.PIPELINE_CREATED][:] = before


def test_nested_events_are_dispatched_before_the_outer_handler_goes_on(private_key):
    inner_key = object()
    order = []
    register_handler(inner_key, lambda: order.append("inner"))

    def outer():
        order.append("outer-start")
        handle_event(inner_key)
        order.append("outer-end")

    register_handler(private_key, outer)
    try:
        handle_event(private_key)
    finally:
        EVENT_HANDLERS.pop(inner_key, None)
    assert order == ["outer-start", "inner", "outer-end"]
