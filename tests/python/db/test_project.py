import json
import pickle

import pandas as pd
import pytest

import ravo_core
from ravo_core import project as project_module
from ravo_core.db import models
from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.db.handlers import validate_permissions_to_run_pipeline
from ravo_core.db.models import Config, Contributor, ProjectRecord, User, get_session
from ravo_core.pipeline import Pipeline, PipelineState, Step
from ravo_core.project import Project, get_all_projects, get_current_project, set_current_project
from db_fixtures import run_fresh

DEFAULT_KEYS = ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run",
                "data_pipeline_kpis", "debias_pipeline_kpis", "percentage_fn_privileged",
                "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
                "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers"]


@pytest.fixture
def events():
    """Records every event of the given kinds, in order."""
    seen = []
    added = []

    def watch(*kinds):
        for kind in kinds:
            handler = (lambda k: lambda *args: seen.append((k, args)))(kind)
            register_handler(kind, handler)
            added.append((kind, handler))
        return seen

    yield watch
    for kind, handler in added:
        EVENT_HANDLERS[kind].remove(handler)


@pytest.fixture
def keep_current():
    before = get_current_project()
    yield
    set_current_project(before)


def project_row(project_id):
    with get_session() as s:
        row = s.get(ProjectRecord, project_id)
        return row.name, row.owner.username, row.kpis


# ------------------------------------------------------------------ construction

def test_project_without_id_is_stored_and_made_current(events, keep_current):
    seen = events(Events.PROJECT_CREATED, Events.DB_RECORD_CREATED)
    p = Project("Credit")
    # The handler's own event is dispatched completely before the watcher of the first one.
    assert [kind for kind, _ in seen] == [Events.DB_RECORD_CREATED, Events.PROJECT_CREATED]
    assert seen[1][1] == (p,) and isinstance(seen[0][1][0], ProjectRecord)
    assert isinstance(p.id, int) and project_row(p.id)[:2] == ("Credit", "demo")
    assert get_current_project() is p
    with get_session() as s:
        assert Config.get_current_project_id(s) == p.id
    # The handler's block closed the session: the record the event carried is detached.
    assert models.inspect(seen[0][1][0]).detached


def test_project_with_an_id_is_neither_stored_nor_current(events):
    seen = events(Events.PROJECT_CREATED)
    current = get_current_project()
    p = Project("zero", 0)
    assert seen == [] and get_current_project() is current and p.id == 0


def test_kpi_dictionary_defaults():
    given = {}
    p = Project("k", 7, given)
    assert list(p.kpis) == DEFAULT_KEYS and given == {} and p.kpis is not given
    assert p.kpis["types_pipeline_run"] is not Project("k2", 8).kpis["types_pipeline_run"]
    partial = {"nr_pipelines_run": 4, "extra": "x", "types_pipeline_run": None}
    q = Project("k", 7, partial)
    assert q.kpis is partial
    assert list(partial)[:3] == ["nr_pipelines_run", "extra", "types_pipeline_run"]
    assert list(partial)[3:] == [k for k in DEFAULT_KEYS if k not in ("nr_pipelines_run", "types_pipeline_run")]
    assert partial["nr_pipelines_run"] == 4 and partial["types_pipeline_run"] is None


def test_equality_by_id_only():
    a, b = Project("a", 3), Project("b", 3)
    assert a == b and not a != b
    assert Project("n", None, {}) != Project("m", -4)  # no stored project has that id
    assert a != 3 and a != ProjectRecord(id=3)
    with pytest.raises(TypeError):
        hash(a)
    assert repr(Project("Credit", 12)) == "<RAVO:Project [12] Credit>"


def test_rename_writes_the_record_every_time(events, keep_current):
    p = Project("before")
    seen = events(Events.PROJECT_UPDATED, Events.DB_RECORD_CREATED)
    p.name = "after"
    p.name = "after"
    assert [k for k, _ in seen] == [Events.DB_RECORD_CREATED, Events.PROJECT_UPDATED] * 2
    assert p.name == "after" and project_row(p.id)[0] == "after"


def test_from_record_builds_without_events(events):
    seen = events(Events.PROJECT_CREATED)
    with get_session() as s:
        record = s.query(ProjectRecord).first()
        p = Project.from_record(record)
        assert (p.name, p.id, list(p.kpis)[: len(DEFAULT_KEYS)]) == (record.name, record.id, DEFAULT_KEYS)
    assert seen == []


def test_kpis_as_text_and_frame():
    p = Project("t", 5)
    text = p.get_kpis()
    assert text == json.dumps(p.kpis, indent=2)
    assert text.splitlines()[:2] == ["{", '  "nr_issues_found": 0,'] and '  "types_pipeline_run": [],' in text
    assert p.get_kpis_dataframe().shape == (0, 0)
    record = {"pipeline_id": 1, "pipeline_name": "d", "nr_issues_tested": 0, "nr_issues_found": 0}
    p.kpis["data_pipeline_kpis"] += [dict(record), dict(record, pipeline_id=2)]
    p.kpis["debias_pipeline_kpis"].append({"pipeline_id": 3, "nr_issues_found": 2, "nr_issues_tested": 6,
                                           "decrease_in_diff_priv_unpriv_due_mislabel": 0.1})
    frame = p.get_kpis_dataframe()
    assert list(frame.index) == [0, 1, 2] and list(frame["pipeline_id"]) == [1, 2, 3]
    assert list(frame.columns) == ["pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found",
                                   "decrease_in_diff_priv_unpriv_due_mislabel"]
    assert pd.isna(frame.loc[2, "pipeline_name"])


# ------------------------------------------------------------------ current project and listing

def test_current_project_is_held_and_listing_makes_new_objects(keep_current):
    current = get_current_project()
    assert get_current_project() is current
    Project("listed")
    listed = get_all_projects()
    ids = [p.id for p in listed]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    with get_session() as s:
        assert ids == [r.id for r in s.query(ProjectRecord).all()]
    assert all(p is not get_current_project() for p in listed)
    assert get_current_project() in listed


def test_set_current_project_holds_that_object(keep_current):
    p = Project("other", 0)
    with get_session() as s:
        p.id = s.query(ProjectRecord).first().id
    set_current_project(p)
    assert get_current_project() is p
    with get_session() as s:
        assert Config.get_current_project_id(s) == p.id


def test_current_project_in_a_new_database(tmp_path):
    first = run_fresh("""
        import json
        from ravo_core.project import get_current_project, Project
        from ravo_core.db.models import get_session, Config
        with get_session() as s:
            before = Config.get_current_project_id(s)
        p = get_current_project()
        with get_session() as s:
            after = Config.get_current_project_id(s)
        mine = Project("Mine")
        print(json.dumps([before, p.name, p.id, after, get_current_project() is mine, mine.id]))
    """, tmp_path)
    assert first == [None, "Default Project", 1, 1, True, 2]
    second = run_fresh("""
        import json
        from ravo_core.project import get_current_project
        p = get_current_project()
        print(json.dumps([p.name, p.id, len(p.kpis)]))
    """, tmp_path)
    assert second == ["Mine", 2, 13]


@pytest.mark.parametrize("stored", ["null", "99"])
def test_stored_id_without_project_gives_the_default_project(tmp_path, stored):
    out = run_fresh(f"""
        import json, sqlite3
        from ravo_core.db import models
        models.get_session()
        con = sqlite3.connect(models.SQLITE_DB_PATH)
        con.execute("INSERT INTO config (key, value) VALUES ('current-project', '{stored}')")
        con.commit()
        from ravo_core.project import get_current_project
        p = get_current_project()
        with models.get_session() as s:
            print(json.dumps([p.name, p.id, models.Config.get_current_project_id(s)]))
    """, tmp_path)
    assert out == ["Default Project", 1, 1]


# ------------------------------------------------------------------ run permission

class Write(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.ran = True


def record(owner=None, contributors=()):
    """A project record owned by `owner` (a username, or none) with contributor rows of the
    demo user, one per read-only flag given."""
    with get_session() as s:
        demo = User.get_current_user(s)
        owner_row = None if owner is None else (demo if owner == "demo" else User(username=owner))
        row = ProjectRecord(name="perm", owner=owner_row)
        s.add(row)
        for read_only in contributors:
            s.add(Contributor(user=demo, project=row, read_only=read_only))
        s.commit()
        return Project.from_record(row)


@pytest.mark.parametrize("owner, contributors, validated", [
    ("demo", (), True),
    ("someone", (False, False), 2),
    ("someone", (True,), 0),
    (None, (), 0),
    (None, (False, True), 1),
])
def test_permission_to_run(owner, contributors, validated):
    project = record(owner, contributors)
    p = Pipeline(steps=[Write()], project=project, record_to_db=False)
    p.run()
    assert project.run_validated == validated and type(project.run_validated) is type(validated)
    assert p.store.get("ran", False) is bool(validated)
    assert p.state is (PipelineState.COMPLETE if validated else PipelineState.IDLE)


def test_project_without_id_never_runs():
    class Unsaved:
        id = None
        run_validated = True

    unsaved = Unsaved()
    validate_permissions_to_run_pipeline(unsaved)
    assert unsaved.run_validated is True  # left as the caller set it
    p = Pipeline(steps=[Write()], project=Unsaved(), record_to_db=False)
    p.run()
    assert p.state is PipelineState.IDLE and p.project.run_validated is False


def test_project_whose_record_is_missing_cannot_run():
    p = Pipeline(steps=[Write()], project=Project("ghost", 10 ** 6), record_to_db=False)
    with pytest.raises(models.NoResultFound):
        p.run()
    assert p.project.run_validated is False and p.state is PipelineState.IDLE


def test_permission_check_makes_the_demo_user(tmp_path):
    out = run_fresh("""
        import json, sqlite3
        from ravo_core.db import models
        from ravo_core.db.handlers import validate_permissions_to_run_pipeline
        models.get_session()
        con = sqlite3.connect(models.SQLITE_DB_PATH)
        con.execute("UPDATE user SET username = 'renamed'")
        con.commit()
        class Unsaved:
            id = None
        validate_permissions_to_run_pipeline(Unsaved())
        print(json.dumps(con.execute("SELECT username FROM user ORDER BY id").fetchall()))
    """, tmp_path)
    assert out == [["renamed"], ["demo"]]


def test_first_pipeline_runs_on_the_default_project_of_a_new_database(tmp_path):
    out = run_fresh("""
        import json, logging, sqlite3
        import ravo_core
        from ravo_core.db import models
        from ravo_core.pipeline import Pipeline, Step

        class Load(Step):
            def execute(self, log, pipeline, **kwargs):
                pipeline.store.loaded = [1, 2, 3]

        class Total(Step):
            def execute(self, log, pipeline, **kwargs):
                pipeline.store.total = sum(pipeline.store.loaded)

        class Broken(Step):
            def execute(self, log, pipeline, **kwargs):
                raise RuntimeError("no data")

        class Sums(Pipeline):
            TYPE = "sums"
            def init_steps(self):
                if not self.steps:
                    self.steps = [Load(), Total()]

        records = []
        handler = logging.Handler()
        handler.emit = lambda r: records.append([r.levelname, r.name, r.getMessage()])
        logging.getLogger("ravo_core.pipeline").addHandler(handler)
        ok = Sums(name="sums")
        ok.run()
        bad = Sums(name="bad", steps=[Load(), Broken(), Total()])
        bad.run()
        con = sqlite3.connect(models.SQLITE_DB_PATH)
        print(json.dumps({
            "state": [ok.state.name, bad.state.name], "total": ok.store.total,
            "project": [ok.project.name, ok.project.id], "log": records,
            "version": con.execute("SELECT version FROM schema_version").fetchall(),
            "tables": sorted(r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")),
            "user": con.execute("SELECT username FROM user").fetchall(),
            "uuid": len(json.loads(con.execute("SELECT value FROM config WHERE key='uuid'").fetchone()[0])),
        }))
    """, tmp_path)
    assert out["state"] == ["COMPLETE", "FAILED"] and out["total"] == 6
    assert out["project"] == ["Default Project", 1]
    assert out["version"] == [[5]] and len(out["tables"]) == 10 and out["user"] == [["demo"]]
    assert out["uuid"] == 36
    assert out["log"][:2] == [["INFO", "ravo_core.pipeline.sums", "Starting pipeline"],
                              ["INFO", "ravo_core.pipeline.sums", "Completed pipeline"]]
    assert out["log"][2:] == [["INFO", "ravo_core.pipeline.bad", "Starting pipeline"],
                              ["ERROR", "ravo_core.pipeline.bad", "Execution failed."],
                              ["ERROR", "ravo_core.pipeline.bad", "no data"]]


def test_public_names():
    for name in ("Project", "get_current_project", "set_current_project", "get_all_projects"):
        assert getattr(ravo_core, name) is getattr(project_module, name)
    assert Project.__module__ == "ravo_core.project" and Project.__doc__ == "RAVO Project object"


def test_pickled_project_leaves_its_kpi_records_in_its_row():
    # Every pipeline snapshot holds its project: the history must not travel with each one.
    p = Project("history", 5, {"nr_pipelines_run": 2, "data_pipeline_kpis": [{"pipeline_id": 1}] * 1000,
                              "debias_pipeline_kpis": [{"pipeline_id": 2}]})
    size = len(pickle.dumps(p))
    back = pickle.loads(pickle.dumps(p))
    assert (back.name, back.id, back.kpis["nr_pipelines_run"]) == ("history", 5, 2)
    assert (back.kpis["data_pipeline_kpis"], back.kpis["debias_pipeline_kpis"]) == ([], [])
    assert len(p.kpis["data_pipeline_kpis"]) == 1000 and size < 2000
