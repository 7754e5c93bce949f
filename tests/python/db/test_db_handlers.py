import json
import logging
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

from ravo_core import BiasParams, dataset_loader_from_pandas
from ravo_core.db import handlers, models
from ravo_core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler
from ravo_core.db.models import (BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord, MetricsRecord,
                                 PipelineRecord, ProjectRecord, get_session)
from ravo_core.pipeline import Pipeline, PipelineState, Step
from ravo_core.project import Project, get_current_project, set_current_project
from db_fixtures import db, own_project  # noqa: F401


class Measure(Step):
    """Stores metric results under the pipeline's name, as the metrics steps do."""

    def __init__(self, value=0.5):
        self.value = value

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        store.computed_metrics.setdefault(pipeline.name, []).append({"accuracy": self.value})
        store.diff_metrics.setdefault(pipeline.name, []).append({"equal_opportunity": -0.1})


class Summarise(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.issues__summary_json = json.dumps([
            {"issue": "proxy_issue", "features": ["age"], "segments": ["all", "1__sex"]},
            {"issue": "no_issue", "features": []},
            {"issue": "low_volume_group", "segments": []},
        ])
        pipeline.store.profiler_json_top5 = json.dumps([{"segment": "all", "rank": 1}])


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise ValueError("broken step")


class Measured(Pipeline):
    TYPE = "measured"

    def __init__(self, **kwargs):
        store = kwargs.get("store")
        super().__init__(**kwargs)
        for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
            self.store.set_default(key, {})


class WithLoader(Pipeline):
    TYPE = "data"

    def __init__(self, dataset_loader, **kwargs):
        self.dataset_loader = dataset_loader
        super().__init__(**kwargs)


def loans():
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"age": rng.integers(18, 70, 60), "sex": rng.choice(["m", "f"], 60),
                       "y": rng.choice([0, 1], 60)})
    bias = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                      negative_outcome_label=0)
    return dataset_loader_from_pandas(df, "y", bias_params=bias)


@pytest.fixture
def project():
    return own_project("handlers")


@pytest.fixture
def created():
    seen = []
    register_handler(Events.DB_RECORD_CREATED, seen.append)
    yield seen
    EVENT_HANDLERS[Events.DB_RECORD_CREATED].remove(seen.append)


def sql(statement, params=()):
    with get_session() as s:
        return s.execute(statement, params)


# ------------------------------------------------------------------ records made from objects

def test_pipeline_with_a_loader_gives_three_linked_records(db):
    loader = loans()
    p = WithLoader(loader, steps=[Measure()], record_to_db=False, project=Project("x", 1))
    with db.session() as s:
        record = PipelineRecord.to_db(s, p)
        kinds = sorted(type(r).__name__ for r in s.new)
        assert kinds == ["BiasParamsRecord", "DatasetLoaderRecord", "PipelineRecord"]
        (loader_record,) = [r for r in s.new if isinstance(r, DatasetLoaderRecord)]
        (bias_record,) = [r for r in s.new if isinstance(r, BiasParamsRecord)]
        assert loader_record.data_pipeline is record and bias_record.dataloader is loader_record
        assert (record.name, record.type, record.state, record.project_id) == (p.name, "data", PipelineState.IDLE, 1)
        assert repr(record) == "<PipelineRecord None data>"
        s.commit()
        assert record.datasets == [loader_record] and loader_record.bias_params == [bias_record]
        assert (loader_record.label, loader_record.test_splits) == ("y", [0.6, 0.2, 0.2])
        assert (bias_record.protected, bias_record.privileged, bias_record.positive_outcome_label,
                bias_record.negative_outcome_label) == ("sex", "m", "1", "0")
        assert repr(loader_record) == f"<DatasetLoaderRecord {loader_record.id} y>"
    assert db.sql("SELECT privileged, positive_outcome_label FROM biasparams") == [('"m"', "1")]


@pytest.mark.parametrize("loader_attribute", ["absent", None])
def test_pipeline_without_loader_gives_its_record_only(db, loader_attribute):
    p = Pipeline(steps=[Measure()], record_to_db=False, project=Project("x", 1))
    if loader_attribute is None:
        p.dataset_loader = None
    with db.session() as s:
        PipelineRecord.to_db(s, p)
        assert [type(r).__name__ for r in s.new] == ["PipelineRecord"]


def test_bias_parameter_values_keep_their_json_kind(db):
    with db.session() as s:
        record = BiasParamsRecord.to_db(s, BiasParams("sex", 1, 0, 1, 0))
        s.commit()
        assert (record.privileged, record.positive_outcome_label) == (1, "1")
    assert db.sql("SELECT privileged, unprivileged, positive_outcome_label, negative_outcome_label "
                  "FROM biasparams") == [(1, 0, "1", "0")]


def test_snapshot_restores_new_pipelines_with_the_row_id(db):
    p = Pipeline(name="snap", steps=[Measure(0.75)], record_to_db=False, project=Project("x", 1))
    with db.session() as s:
        record = PipelineRecord.to_db(s, p)
        s.commit()
        first, second = record.pipeline_object, record.pipeline_object
        assert first is not second and first is not p
        assert (first.id, second.id, first.name, first.steps[0].value) == (record.id, record.id, "snap", 0.75)
        assert pickle.loads(record.raw_pipeline).id == -1
        assert not record.is_complete
        record.state = PipelineState.COMPLETE
        assert record.is_complete


class Unpicklable(Step):
    def __init__(self):
        self.action = lambda: None

    def execute(self, log, pipeline, **kwargs):
        pass


def test_unpicklable_pipeline_under_test_gets_no_snapshot(db):
    p = Pipeline(steps=[Unpicklable()], record_to_db=False, project=Project("x", 1))
    with db.session() as s:
        record = PipelineRecord.to_db(s, p)
        assert record.raw_pipeline is None and record.pipeline_object is None


def test_unpicklable_pipeline_outside_tests_is_refused(db, monkeypatch):
    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    p = Pipeline(steps=[Unpicklable()], record_to_db=False, project=Project("x", 1))
    with db.session() as s:
        with pytest.raises((pickle.PicklingError, AttributeError)):
            PipelineRecord.to_db(s, p)
        assert s.new == []


def test_objects_that_cannot_be_pickled_at_all_always_fail(db):
    p = Pipeline(steps=[Measure()], record_to_db=False, project=Project("x", 1))
    p.lock = threading.Lock()
    with db.session() as s, pytest.raises(TypeError):
        PipelineRecord.to_db(s, p)


def test_dataset_record_and_metric_text(db):
    class Named:
        name = "train"

    with db.session() as s:
        record = DatasetRecord.to_db(s, Named())
        s.commit()
        assert (record.name, record.kind, record.loader) == ("train", DatasetKind.INITIAL, None)
    assert repr(MetricsRecord(kind="diff", result={"a": 1})) == "<Metric: diff {'a': 1}>"


def test_pipeline_record_kpis_read_nothing_from_stored_reports(db):
    with db.session() as s:
        record = PipelineRecord(name="k", project=ProjectRecord(name="p", kpis={"data_pipeline_kpis": [{"x": 1}]}))
        s.add(record)
        s.commit()
        kpis = record.kpis
        assert [k.name for k in kpis] == list(PipelineRecord.KPI_COLUMNS)
        assert all(k.value is None for k in kpis)


# ------------------------------------------------------------------ pipeline handlers

def test_unrecorded_pipeline_writes_nothing(project, created):
    before = sql("SELECT count(*) FROM pipeline")
    p = Measured(steps=[Measure(), Summarise()], project=project, record_to_db=False)
    p.run()
    p.assign_final()
    assert p.id == -1 and created == [] and p.state is PipelineState.COMPLETE
    assert sql("SELECT count(*) FROM pipeline") == before
    assert sql("SELECT final_pipeline_id FROM project WHERE id = ?", (project.id,)) == [(None,)]


def test_first_recorded_pipeline_becomes_the_initial_one(project, created):
    first = Measured(steps=[Measure()], project=project)
    second = Measured(steps=[Measure()], project=project)
    assert first.id > 0 and second.id == first.id + 1
    assert [type(r) for r in created] == [PipelineRecord, PipelineRecord]
    assert sql("SELECT initial_pipeline_id FROM project WHERE id = ?", (project.id,)) == [(first.id,)]
    assert sql("SELECT project_id, type, state FROM pipeline WHERE id = ?", (first.id,)) == [
        (project.id, "measured", "IDLE")]


def test_pipeline_without_project_id_takes_the_current_project(project):
    p = Measured(steps=[Measure()], project=project, record_to_db=False)
    p.project_id = None
    p.record_to_db = True
    handlers.store_pipeline(p)
    current = get_current_project().id
    assert p.project_id == current
    assert sql("SELECT project_id FROM pipeline WHERE id = ?", (p.id,)) == [(current,)]


def test_each_run_is_recorded(project):
    p = Measured(steps=[Measure(), Summarise()], project=project)
    p.run()
    first = sql("SELECT start_date, last_modified_date FROM pipeline WHERE id = ?", (p.id,))
    p.steps = [Measure(0.9), Fail()]
    del p.store.issues__summary_json
    p.run()
    row = sql("SELECT state, start_date, last_modified_date, issues_summary, profiler_top5 FROM pipeline "
              "WHERE id = ?", (p.id,))[0]
    assert row[0] == "FAILED" and row[1] > first[0][0] and row[2] > first[0][1]
    assert (json.loads(row[3]), json.loads(row[4])) == ([], [{"segment": "all", "rank": 1}])
    metrics = sql("SELECT kind, result FROM metrics WHERE pipeline_id = ? ORDER BY id", (p.id,))
    # Every run adds the rows of what the store holds then: one result of each kind, then two.
    assert metrics == [("computed", '{"accuracy": 0.5}'), ("diff", '{"equal_opportunity": -0.1}'),
                       ("computed", '{"accuracy": 0.5}'), ("computed", '{"accuracy": 0.9}'),
                       ("diff", '{"equal_opportunity": -0.1}'), ("diff", '{"equal_opportunity": -0.1}')]


def test_runs_keep_the_snapshot_taken_at_creation(project):
    # The run handler reads the row without its snapshot: writing the other columns must
    # leave the stored one as it was.
    p = Measured(steps=[Measure()], project=project)
    (snapshot,), = sql("SELECT raw_pipeline FROM pipeline WHERE id = ?", (p.id,))
    assert snapshot
    p.run()
    p.run()
    assert sql("SELECT raw_pipeline, state FROM pipeline WHERE id = ?", (p.id,)) == [(snapshot, "COMPLETE")]
    assert project.get_data_pipeline(p.id).id == p.id


def test_issue_summary_keeps_segments_as_json_text(project):
    p = Measured(steps=[Summarise()], project=project)
    p.run()
    with get_session() as s:
        record = s.get(PipelineRecord, p.id)
        assert record.issues_summary == [
            {"issue": "proxy_issue", "features": ["age"], "segments": '["all", "1__sex"]'},
            {"issue": "no_issue", "features": []},
            {"issue": "low_volume_group", "segments": "[]"},
        ]
        assert record.profiler_top5 == [{"segment": "all", "rank": 1}]


def test_pipeline_without_summaries_gets_empty_lists(project):
    p = Pipeline(steps=[Measure()], project=project)
    p.store.computed_metrics, p.store.diff_metrics = {}, {}
    p.run()
    assert sql("SELECT issues_summary, profiler_top5 FROM pipeline WHERE id = ?", (p.id,)) == [("[]", "[]")]


def test_child_of_an_unrecorded_parent_gets_no_parent_row(project):
    child = Measured(steps=[Measure()], project=project)
    parent = Measured(steps=[child], project=project, record_to_db=False)
    parent.run()
    assert child.parent_id == -1 and child.state is PipelineState.COMPLETE
    assert sql("SELECT parent_id FROM pipeline WHERE id = ?", (child.id,)) == [(None,)]


def test_child_of_a_recorded_parent_records_its_parent(project):
    child = Measured(steps=[Measure()], project=project)
    parent = Measured(steps=[child], project=project)
    parent.run()
    with get_session() as s:
        parent_row = s.get(PipelineRecord, parent.id)
        assert [c.id for c in parent_row.children] == [child.id]


def test_unrecorded_pipeline_is_never_made_final(project):
    recorded = Measured(steps=[Measure()], project=project)
    recorded.assign_final()
    Measured(steps=[Measure()], project=project, record_to_db=False).assign_final()
    assert sql("SELECT final_pipeline_id FROM project WHERE id = ?", (project.id,)) == [(recorded.id,)]


def test_modified_pipeline_gets_a_new_snapshot(project, created):
    p = Measured(steps=[Measure()], project=project)
    p.tag_after = "changed"
    handle_event(Events.PIPELINE_MODIFIED, p)
    assert len(created) == 2
    assert project.get_data_pipeline(p.id).tag_after == "changed"


def test_recorded_pipeline_without_row_fails_before_writing(project):
    p = Measured(steps=[Measure()], project=project, record_to_db=False)
    p.record_to_db = True
    p.id = 10 ** 6
    with pytest.raises(models.NoResultFound):
        handlers.record_pipeline_run(p)
    with pytest.raises(models.NoResultFound):
        handlers.record_pipeline_change(p)


def test_metric_lookup_without_results():
    assert handlers.get_metric_from_pipeline(None, "diff") == []
    p = Measured(steps=[Measure()], project=Project("x", 1), record_to_db=False)
    assert handlers.get_metric_from_pipeline(p, "computed") == []
    p.store.computed_metrics[p.name] = [{"a": 1}]
    assert handlers.get_metric_from_pipeline(p, "computed") is p.store.computed_metrics[p.name]


def test_parent_lookup_by_class(project):
    grandparent = Measured(steps=[Measure()], project=project)
    parent = Pipeline(steps=[Measure()], project=project, parent_pipeline=grandparent)
    child = Pipeline(steps=[Measure()], project=project, parent_pipeline=parent)
    assert handlers.get_pipeline_parent(child, Measured) is grandparent
    assert handlers.get_pipeline_parent(child, Pipeline) is parent
    assert handlers.get_pipeline_parent(grandparent, Pipeline) is None


def test_handlers_are_registered_in_order():
    order = [(Events.PIPELINE_CREATED, handlers.store_pipeline),
             (Events.PIPELINE_FINISHED, handlers.record_pipeline_run),
             (Events.PIPELINE_MODIFIED, handlers.record_pipeline_change),
             (Events.PROJECT_CREATED, handlers.store_created_project),
             (Events.PROJECT_UPDATED, handlers.store_updated_project),
             (Events.ASSIGN_FINAL, handlers.assign_final_pipeline),
             (Events.PROJECT_KPIS_UPDATED, handlers.store_updated_kpis),
             (Events.DB_RECORD_CREATED, handlers.push_content_to_dashboard),
             (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, handlers.validate_permissions_to_run_pipeline)]
    for event, handler in order:
        assert EVENT_HANDLERS[event].count(handler) == 1 and EVENT_HANDLERS[event][0] is handler
    assert handlers.__all__ == ["register_db_handlers"]


def test_no_dashboard_server_means_no_submission(created):
    from ravo_core import saas
    assert saas.get_server_config() == (None, None)
    with get_session() as s:
        record = s.query(ProjectRecord).first()
        saas.submit_record_to_dashboard(record)
    assert saas.__dict__["__current_config"] == {"server": None, "token": None}


# ------------------------------------------------------------------ stored pipeline lookup

def test_project_without_pipelines(project):
    assert (project.get_initial_pipeline(), project.get_final_pipeline()) == (None, None)
    assert project.get_all_data_pipelines() == [] and project.get_all_pipelines_by_type(Pipeline) == []
    assert Project("unsaved", 10 ** 6).get_all_data_pipelines() == []


def test_initial_and_final_pipelines_are_restored(project):
    live = Measured(name="first of project", steps=[Measure()], project=project)
    restored = project.get_initial_pipeline()
    assert restored is not live and (restored.name, restored.id) == ("first of project", live.id)
    assert project.get_final_pipeline() is None
    live.assign_final()
    assert project.get_final_pipeline().id == live.id


def test_pipeline_by_name_or_id(project):
    other = Project("elsewhere", 0)
    with get_session() as s:
        other.id = s.query(ProjectRecord).first().id
    theirs = Measured(name="lookup-by-name", steps=[Measure()], project=other)
    assert project.get_data_pipeline(theirs.id).name == "lookup-by-name"
    assert project.get_data_pipeline("lookup-by-name").id == theirs.id
    assert project.get_data_pipeline(10 ** 6) is None
    with pytest.raises(models.NoResultFound, match="^There are no pipelines matching 12345$"):
        project.get_data_pipeline("12345")
    Measured(name="lookup-by-name", steps=[Measure()], project=project)
    with pytest.raises(models.MultipleResultsFound,
                       match="^Found more than one pipeline with the name lookup-by-name$"):
        project.get_data_pipeline("lookup-by-name")
    for bad in (1.5, [1]):
        with pytest.raises(TypeError, match="id should either be an integer id or string name"):
            project.get_data_pipeline(bad)


def test_rows_without_snapshot_are_left_out(project):
    kept = Measured(steps=[Measure()], project=project)
    with get_session() as s:
        s.add(PipelineRecord(name="no snapshot", project_id=project.id))
        s.commit()
        bare = s.query(PipelineRecord).filter(PipelineRecord.name == "no snapshot").one().id
    assert project.get_data_pipeline(bare) is None
    assert [p.id for p in project.get_all_data_pipelines()] == [kept.id]


def memory_available():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))


class Heavy(Measured):
    def __init__(self, payload, **kwargs):
        self.payload = payload  # before the record is made: it is in the first snapshot
        super().__init__(**kwargs)


@pytest.mark.skipif(memory_available() < 6 * 2**30, reason="pickles a gigabyte twice")
def test_a_snapshot_too_large_for_the_database_is_not_stored(project, caplog):
    # SQLite refuses a value over a gigabyte: the pipeline is recorded without a snapshot,
    # or keeps the one it had, instead of failing.
    big = np.zeros(2**30 // 8, dtype=np.int64)
    with caplog.at_level(logging.WARNING, logger="ravo_core.db"):
        heavy = Heavy(big, steps=[Measure()], project=project)
        heavy.run()
        light = Measured(steps=[Measure()], project=project)
        (before,), = sql("SELECT raw_pipeline FROM pipeline WHERE id = ?", (light.id,))
        light.payload = big
        handle_event(Events.PIPELINE_MODIFIED, light)
    del big, heavy.payload, light.payload
    assert sql("SELECT raw_pipeline IS NULL, state FROM pipeline WHERE id = ?", (heavy.id,)) == [(1, "COMPLETE")]
    assert sql("SELECT raw_pipeline FROM pipeline WHERE id = ?", (light.id,)) == [(before,)]
    warned = [r.getMessage() for r in caplog.records if r.name == "ravo_core.db" and r.levelno == logging.WARNING]
    assert [w.split(":")[0] for w in warned] == [f"Pipeline {heavy.name} is recorded without a snapshot",
                                                 f"Pipeline {light.name} keeps its earlier snapshot"], warned
    assert project.get_data_pipeline(heavy.id) is None and project.get_data_pipeline(light.id).id == light.id


def test_a_snapshot_that_cannot_be_restored_costs_only_its_own_row(project, caplog):
    truncated = Measured(steps=[Measure()], project=project)  # the project's initial pipeline
    good = Measured(steps=[Measure()], project=project)
    renamed = Measured(steps=[Measure()], project=project)
    later = Measured(steps=[Measure()], project=project)
    with get_session() as s:
        s.get(PipelineRecord, truncated.id).raw_pipeline = b""
        row = s.get(PipelineRecord, renamed.id)
        # As after an upgrade that renamed the class: same length, so the snapshot stays well formed.
        row.raw_pipeline = row.raw_pipeline.replace(b"Measured", b"Vanished")
        s.commit()
    with caplog.at_level(logging.WARNING, logger="ravo_core.db"):
        assert [p.id for p in project.get_all_data_pipelines()] == [good.id, later.id]
        assert [p.id for p in project.get_all_pipelines_by_type(Measured)] == [good.id, later.id]
    warned = [r.getMessage() for r in caplog.records if r.name == "ravo_core.db" and r.levelno == logging.WARNING]
    assert len(warned) == 4, warned
    assert "pipeline %d " % truncated.id in warned[0] and "EOFError: Ran out of input" in warned[0]
    assert "pipeline %d " % renamed.id in warned[1] and "AttributeError" in warned[1] and "Vanished" in warned[1]

    # One pipeline asked for by id still fails, with the restoring error naming the row.
    lookups = [(lambda: project.get_data_pipeline(truncated.id), truncated, EOFError),
               (lambda: project.get_data_pipeline(renamed.id), renamed, AttributeError),
               (project.get_initial_pipeline, truncated, EOFError)]
    for lookup, failing, error in lookups:
        with pytest.raises(error) as raised:
            lookup()
        assert any("pipeline %d " % failing.id in note for note in getattr(raised.value, "__notes__", [])), raised


def test_pipelines_by_type(project):
    plain = Pipeline(steps=[Measure()], project=project)
    measured = Measured(steps=[Measure()], project=project)
    assert [p.id for p in project.get_all_pipelines_by_type(Pipeline)] == [plain.id, measured.id]
    assert [p.id for p in project.get_all_pipelines_by_type(Measured)] == [measured.id]


def test_pipeline_of_a_missing_project_is_not_recorded():
    before = sql("SELECT count(*) FROM pipeline")
    with pytest.raises(models.NoResultFound):
        Measured(steps=[Measure()], project=Project("ghost", 10 ** 6))
    assert sql("SELECT count(*) FROM pipeline") == before
