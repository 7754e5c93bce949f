import logging

import pytest

from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.pipeline import Pipeline, PipelineState, Step


class Write(Step):
    def __init__(self, key, value=1):
        self.key, self.value = key, value

    def execute(self, log, pipeline, **kwargs):
        setattr(pipeline.store, self.key, self.value)


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise ValueError("step broke")


class NotAProject:
    id = None
    run_validated = False


def build(steps, **kwargs):
    # Built without a project: the current project, the demo user's default one.
    kwargs.setdefault("record_to_db", False)
    return Pipeline(steps=steps, **kwargs)


@pytest.fixture
def finished():
    seen = []
    handler = seen.append
    register_handler(Events.PIPELINE_FINISHED, handler)
    yield seen
    EVENT_HANDLERS[Events.PIPELINE_FINISHED].remove(handler)


def messages(caplog, pipeline):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == pipeline.log.name]


def test_successful_run(caplog, finished):
    p = build([Write("a"), Write("b", 2)])
    with caplog.at_level(logging.INFO):
        assert p.run() is None
    assert p.state is PipelineState.COMPLETE
    assert (p.store.a, p.store.b) == (1, 2)
    assert p.start_date is not None and p.start_date.tzinfo is None
    assert messages(caplog, p) == [("INFO", "Starting pipeline"), ("INFO", "Completed pipeline")]
    assert finished == [p]
    assert p.project.run_validated


def test_failing_step_ends_the_run_failed_without_reaching_the_caller(caplog, finished):
    p = build([Write("a"), Fail(), Write("never")])
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state is PipelineState.FAILED
    assert not hasattr(p.store, "never")
    assert messages(caplog, p) == [("INFO", "Starting pipeline"), ("ERROR", "Execution failed."),
                                   ("ERROR", "step broke")]
    trace = [r for r in caplog.records if r.getMessage() == "step broke"][0]
    assert trace.exc_info and trace.exc_info[0] is ValueError
    assert finished == [p]


def test_unvalidated_project_returns_at_once(caplog, finished):
    p = build([Write("a")], project=NotAProject())
    with caplog.at_level(logging.INFO):
        p.run()
    assert (p.state, p.start_date, finished, messages(caplog, p)) == (PipelineState.IDLE, None, [], [])


def test_pipeline_without_steps_raises_from_init_steps(finished):
    p = Pipeline(record_to_db=False)
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        p.run()
    assert (p.state, p.start_date, finished) == (PipelineState.IDLE, None, [])


@pytest.mark.parametrize("parent_id, child_preset, expected", [(7, None, 7), (-1, None, -1), (7, 5, 5),
                                                               (0, None, "grand")])
def test_child_parent_id(parent_id, child_preset, expected):
    child = build([Write("from_child")])
    child.parent_id = child_preset
    parent = build([child])
    parent.id = parent_id
    parent.parent_id = "grand"
    parent.run()
    assert child.parent_id == expected
    assert child.store is parent.store
    assert parent.store.from_child == 1


@pytest.mark.parametrize("child_kwargs, child_state, error", [
    ({"steps": [Fail()]}, PipelineState.FAILED, "Phase Kid did not complete"),
    ({"steps": [Write("kid")], "project": NotAProject()}, PipelineState.IDLE, "Phase Kid was not permitted to run"),
    # The child's own error escapes its run: the parent names the phase and keeps the error's text.
    ({"steps": None}, PipelineState.IDLE, "Phase Kid raised NotImplementedError: Pipeline must define steps"),
])
def test_failed_refused_or_raising_child_stops_the_parent_and_is_named(caplog, child_kwargs, child_state, error):
    child = build(name="Kid", **child_kwargs)
    parent = build([child, Write("after")], name="Parent")
    with caplog.at_level(logging.INFO):
        parent.run()
    assert child.state is child_state
    assert parent.state is PipelineState.FAILED and not hasattr(parent.store, "after")
    assert messages(caplog, parent) == [("INFO", "Starting pipeline"), ("INFO", "Start Phase Kid"),
                                        ("ERROR", "Execution failed."), ("ERROR", error)]
    record = [r for r in caplog.records if r.name == parent.log.name][-1]
    assert record.exc_info is not None


def test_a_raising_child_keeps_its_own_trace_in_the_parents_log(caplog):
    parent = build([build(None, name="Kid")], name="Parent")
    with caplog.at_level(logging.ERROR):
        parent.run()
    assert "NotImplementedError: Pipeline must define steps" in caplog.text
    assert "direct cause" in caplog.text


def test_child_refused_on_a_later_run_stops_the_parent():
    child = build([Write("kid")], name="Kid")
    parent = build([child, Write("after")])
    parent.run()
    assert parent.state is PipelineState.COMPLETE
    child.project = NotAProject()
    del parent.store.after
    parent.run()
    assert child.state is PipelineState.COMPLETE  # left from its first run
    assert parent.state is PipelineState.FAILED and not hasattr(parent.store, "after")


def test_element_without_execute_fails_the_run():
    p = build([object()])
    p.run()
    assert p.state is PipelineState.FAILED


def test_rerun_sets_a_new_start_date():
    p = build([Write("a")])
    p.run()
    first = p.start_date
    p.run()
    assert p.state is PipelineState.COMPLETE and p.start_date >= first


def test_finished_handler_error_reaches_the_caller_after_the_state_is_set():
    def boom(pipeline):
        raise RuntimeError("finished handler")

    p = build([Write("a")])
    register_handler(Events.PIPELINE_FINISHED, boom)
    try:
        with pytest.raises(RuntimeError, match="finished handler"):
            p.run()
    finally:
        EVENT_HANDLERS[Events.PIPELINE_FINISHED].remove(boom)
    assert p.state is PipelineState.COMPLETE


def test_interrupt_is_not_caught():
    class Interrupt(Step):
        def execute(self, log, pipeline, **kwargs):
            raise KeyboardInterrupt

    p = build([Interrupt()])
    with pytest.raises(KeyboardInterrupt):
        p.run()
    assert p.state is PipelineState.RUNNING


def test_subclass_overrides_are_honoured():
    class Built(Pipeline):
        TYPE = "data"

        def init_steps(self):
            if not self.steps:
                self.steps = [Write("built")]

    p = Built(record_to_db=False)
    assert p.name.startswith("DataPipeline")
    p.run()
    assert p.store.built == 1 and p.state is PipelineState.COMPLETE
