import datetime
import pickle
import threading

import pytest

from ravo_core.db import models
from ravo_core.db.models import (Config, Contributor, DatasetKind, DatasetLoaderRecord, DatasetRecord, KPIRecord,
                                 MetricsRecord, PipelineRecord, ProjectRecord, SchemaVersion, User)
from ravo_core.pipeline import PipelineState
from db_fixtures import db  # noqa: F401

TABLES = {
    "schema_version": ["version"],
    "config": ["key", "value"],
    "user": ["id", "username", "password", "full_name", "is_active", "roles"],
    "project": ["id", "name", "owner_id", "created_date", "end_date", "kpis", "initial_pipeline_id",
                "final_pipeline_id"],
    "contributor": ["id", "user_id", "project_id", "read_only"],
    "pipeline": ["id", "name", "type", "state", "created_date", "start_date", "last_modified_date", "project_id",
                 "algorithm_class", "raw_pipeline", "issues_summary", "profiler_top5", "parent_id"],
    "datasetloader": ["id", "label", "test_splits", "data_pipeline_id"],
    "metrics": ["id", "pipeline_id", "kind", "result"],
    "biasparams": ["id", "dataloader_id", "protected", "privileged", "unprivileged", "positive_outcome_label",
                   "negative_outcome_label"],
    "datasetrecord": ["id", "name", "kind", "loader_id"],
}

RECORD_TYPES = [SchemaVersion, Config, User, ProjectRecord, Contributor, PipelineRecord, DatasetLoaderRecord,
                MetricsRecord, models.BiasParamsRecord, DatasetRecord]


def test_new_file_holds_the_ten_tables_with_columns_in_order(db):
    names = [r[0] for r in db.sql("SELECT name FROM sqlite_master WHERE type = 'table'")]
    assert sorted(names) == sorted(TABLES)
    for table, columns in TABLES.items():
        assert [r[1] for r in db.sql(f"PRAGMA table_info({table})")] == columns
    types = {r[1]: r[2] for r in db.sql("PRAGMA table_info(pipeline)")}
    assert (types["state"], types["raw_pipeline"], types["issues_summary"]) == ("VARCHAR(8)", "BLOB", "JSON")


def test_record_types_describe_their_tables():
    assert [cls.__tablename__ for cls in RECORD_TYPES] == list(TABLES)
    for cls in RECORD_TYPES:
        assert cls.__bases__ == (models.Base,)
        assert [c.key for c in models.inspect(cls).columns] == TABLES[cls.__tablename__]
    directions = {r.key: (r.direction.name, r.target.__name__) for r in models.inspect(PipelineRecord).relationships}
    assert directions == {"project": ("MANYTOONE", "ProjectRecord"), "metrics": ("ONETOMANY", "MetricsRecord"),
                          "children": ("ONETOMANY", "PipelineRecord"), "parent": ("MANYTOONE", "PipelineRecord"),
                          "datasets": ("ONETOMANY", "DatasetLoaderRecord")}
    assert {r.key: r.direction.name for r in models.inspect(User).relationships} == {
        "projects": "ONETOMANY", "users": "ONETOMANY"}
    assert {r.key for r in models.inspect(ProjectRecord).relationships} == {
        "owner", "initial_pipeline", "final_pipeline", "data_pipelines"}
    assert models.inspect(Config).relationships == [] and models.inspect(SchemaVersion).relationships == []


def test_constructor_takes_columns_and_relationships_only():
    user = User(username="ann")
    assert (user.username, user.id, user.full_name) == ("ann", None, None)
    project = ProjectRecord(name="p", owner=user)
    assert project.owner is user
    with pytest.raises(TypeError, match="'colour' is an invalid keyword argument for ProjectRecord"):
        ProjectRecord(colour="red")
    with pytest.raises(TypeError):
        User("ann")


def test_defaults_of_inserted_rows(db):
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    with db.session() as s:
        owner = User(username="owner")
        project = ProjectRecord(name="p", owner=owner)
        contributor = Contributor(user=owner, project=project)
        s.add(contributor)
        s.commit()
        project_id, owner_id = project.id, owner.id
        assert project.kpis == {} and project.created_date >= before
    row = db.sql("SELECT kpis, created_date, end_date, initial_pipeline_id, final_pipeline_id, owner_id "
                 "FROM project WHERE id = ?", (project_id,))[0]
    assert row[0] == "{}" and row[2:5] == (None, None, None) and row[5] == owner_id
    assert datetime.datetime.strptime(row[1], "%Y-%m-%d %H:%M:%S.%f") >= before
    assert db.sql("SELECT is_active FROM user WHERE id = ?", (owner_id,)) == [(1,)]
    assert db.sql("SELECT read_only FROM contributor") == [(0,)]


def test_plain_sql_user_reads_back_active(db):
    db.sql("INSERT INTO user (username) VALUES ('raw')")
    assert db.sql("SELECT is_active FROM user WHERE username = 'raw'") == [("true",)]
    with db.session() as s:
        assert s.query(User).filter(User.username == "raw").one().is_active is True


def test_enumerations_are_stored_by_member_name(db):
    with db.session() as s:
        s.add(PipelineRecord(name="done", state=PipelineState.COMPLETE))
        s.add(DatasetRecord(name="d", kind=DatasetKind.INITIAL))
        s.commit()
        assert s.query(PipelineRecord).filter(PipelineRecord.name == "done").one().state is PipelineState.COMPLETE
    assert db.sql("SELECT state FROM pipeline WHERE name = 'done'") == [("COMPLETE",)]
    assert db.sql("SELECT kind FROM datasetrecord") == [("INITIAL",)]
    assert [m.name for m in DatasetKind] == ["INITIAL", "REPAIRED"] and DatasetKind.REPAIRED.value == "repaired"


def test_json_none_is_null_text_and_unset_is_sql_null(db):
    with db.session() as s:
        s.add(Config(key="given", value=None))
        s.add(Config(key="unset"))
        s.commit()
        assert Config.get(s, "given") is None and Config.get(s, "unset") is None
    assert db.sql("SELECT key, value FROM config WHERE key IN ('given', 'unset') ORDER BY key") == [
        ("given", "null"), ("unset", None)]


def test_relationships_load_on_first_read(db):
    with db.session() as s:
        project = ProjectRecord(name="rel", owner=User(username="u"))
        root = PipelineRecord(name="root", project=project)
        child = PipelineRecord(name="child", parent=root, project=project)
        root.metrics.append(MetricsRecord(kind="computed", result={"accuracy": 0.5}))
        s.add(root)
        s.commit()
        ids = (project.id, root.id, child.id)
    with db.session() as s:
        project = s.get(ProjectRecord, ids[0])
        root, child = s.get(PipelineRecord, ids[1]), s.get(PipelineRecord, ids[2])
        assert [p.name for p in project.data_pipelines] == ["root", "child"]
        assert root.parent is None and child.parent is root
        assert root.children == [child] and child.children == []
        assert root.project is project and project.owner.projects == [project]
        (metric,) = root.metrics
        assert (metric.pipeline is root, metric.pipeline_id, metric.result) == (True, root.id, {"accuracy": 0.5})
        project.final_pipeline_id = child.id
        s.commit()
        assert project.final_pipeline is child and project.initial_pipeline is None


def test_contributor_rows_of_a_user(db):
    with db.session() as s:
        user = User(username="c")
        s.add(Contributor(user=user, project=ProjectRecord(name="x")))
        s.commit()
        (row,) = user.users
        assert isinstance(row, Contributor) and row.user is user and row.read_only is False


def test_json_lists_are_fixed_tuples():
    user, project, contributor = User(username="a", password="b"), ProjectRecord(), Contributor()
    assert user.__json__() is user.__json__() is User(username="other").__json__()
    assert user.__json__() == ("id", "username", "full_name", "is_active", "roles")
    assert project.__json__() == ("id", "name", "owner_id", "created_date", "end_date", "owner")
    assert contributor.__json__() == ("id", "user_id", "project_id", "read_only")


def test_kpi_record():
    item = KPIRecord(name="a", value=1)
    assert type(item).__name__ == "KPI" and tuple(KPIRecord("b", 2)) == ("b", 2)
    name, value = item
    assert (name, value, item.name, item[1]) == ("a", 1, "a", 1)


def test_class_constants():
    assert (Config.CURRENT_PROJECT, Config.UUID, ProjectRecord.DEFAULT_NAME) == (
        "current-project", "uuid", "Default Project")
    assert PipelineRecord.KPI_COLUMNS == ("pipeline name", "percentage_fn_privileged", "percentage_fn_unprivileged",
                                          "diff_mislabeled_due_bias", "mislabeled_due_bias", "additional_prospects")


# ------------------------------------------------------------------ sessions

def test_one_session_per_thread(db):
    assert db.session() is db.session()
    seen = []
    thread = threading.Thread(target=lambda: seen.append(db.session()))
    thread.start()
    thread.join()
    assert seen[0] is not db.session()
    assert models.get_session() is models.get_session()


def test_threads_write_through_their_own_sessions_at_once():
    errors = []

    def write(i):
        try:
            for n in range(20):
                with models.get_session() as s:
                    Config.set(s, f"thread-{i}", n)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with models.get_session() as s:
        assert [Config.get(s, f"thread-{i}") for i in range(4)] == [19] * 4


def test_block_end_closes_the_session_and_discards_uncommitted_changes(db):
    with db.session() as s:
        kept = Config(key="kept", value=1)
        s.add(kept)
        s.commit()
        kept.value = 2
        s.add(Config(key="lost", value=1))
        s.flush()
    assert models.inspect(kept).detached
    assert db.sql("SELECT key, value FROM config WHERE key IN ('kept', 'lost')") == [("kept", 1)]  # JSON columns have numeric affinity


def test_inner_block_closes_the_outer_one_too(db):
    outer = db.session()
    with outer:
        row = Config(key="outer", value=1)
        outer.add(row)
        outer.commit()
        assert row.value == 1  # loaded again after the commit
        row.value = 5
        with db.session() as inner:
            assert inner is outer
        assert models.inspect(row).detached
        assert row.value == 5  # a loaded value stays readable
    with db.session() as s:
        assert Config.get(s, "outer") == 1


def test_expired_record_of_a_closed_session_cannot_load(db):
    with db.session() as s:
        row = Config(key="exp", value=1)
        s.add(row)
        s.commit()
    with pytest.raises(models.DetachedInstanceError):
        row.value
    with db.session() as s:
        project = s.query(ProjectRecord).first()
    with pytest.raises(models.DetachedInstanceError):
        project.owner


def test_commit_makes_records_read_their_rows_again(db):
    with db.session() as s:
        row = Config(key="fresh", value=1)
        s.add(row)
        s.commit()
        db.sql("UPDATE config SET value = '7' WHERE key = 'fresh'")
        assert row.value == 7


def test_rollback_discards_and_records_become_transient(db):
    with db.session() as s:
        user = User(username="rolled")
        s.add(user)
        s.flush()
        assert user.id is not None
        s.rollback()
        assert models.inspect(user).transient and user.id is None
        assert s.query(User).filter(User.username == "rolled").count() == 0


def test_queries_answer_one_first_count_and_get(db):
    with db.session() as s:
        s.add_all([User(username="twin"), User(username="twin")])
        s.commit()
        with pytest.raises(models.MultipleResultsFound):
            s.query(User).filter(User.username == "twin").one()
        with pytest.raises(models.NoResultFound):
            s.query(User).filter(User.username == "nobody").one()
        assert s.query(User).filter(User.username == "nobody").first() is None
        assert s.query(User).filter_by(username="twin").count() == 2
        demo = s.query(User).filter(User.username == "demo").one()
        assert s.get(User, demo.id) is demo and s.query(User).get(demo.id) is demo
        assert s.get(User, 10 ** 6) is None
        assert s.query(ProjectRecord).filter(ProjectRecord.owner == demo).one().name == "Default Project"
        assert isinstance(models.NoResultFound("x"), models.InvalidRequestError)
        with pytest.raises(TypeError):
            s.query(User).filter(True)


# ------------------------------------------------------------------ config and users

def test_config_get_and_set(db):
    with db.session() as s:
        assert Config.get(s, "never") is None
        Config.set(s, "twice", "a")
        Config.set(s, "twice", {"b": [1]})
        assert Config.get(s, "twice") == {"b": [1]}
    assert db.sql("SELECT value FROM config WHERE key = 'twice'") == [('{"b": [1]}',)]


def test_current_project_id_row(db):
    with db.session() as s:
        assert Config.get_current_project_id(s) is None
        Config.set_current_project_id(s, 3)
        assert Config.get_current_project_id(s) == 3
        Config.set_current_project_id(s, 5)
    assert db.sql("SELECT key, value FROM config WHERE key = 'current-project'") == [("current-project", 5)]


def test_text_forms():
    assert repr(SchemaVersion(version=5)) == "<RAVO:Schema version 5>"
    assert str(Config(key="a", value=[1, 2])) == "<RAVO:Config a=[1, 2]>"
    assert repr(User(username="demo")) == '<User [None] demo "None">'
    assert repr(User(id=3, username="x", full_name="Ann Lee")) == '<User [3] x "Ann Lee">'


def test_text_of_the_dashboard_token_hides_its_value():
    text = str(Config(key="dashboard.token", value="s3cr3t-token"))
    assert "s3cr3t" not in text and text.startswith("<RAVO:Config dashboard.token=")
    assert str(Config(key="dashboard.token", value=None)) == "<RAVO:Config dashboard.token=None>"


@pytest.mark.parametrize("roles, names", [("admin,editor", ["admin", "editor"]), ("", [""]), (None, []),
                                          ("a, b", ["a", " b"])])
def test_rolenames(roles, names):
    assert User(username="r", roles=roles).rolenames == names


def test_lookup_and_identify_use_the_thread_session():
    demo = User.lookup("demo")
    assert demo.username == "demo" and User.identify(demo.id) is demo and demo.identity == demo.id
    assert User.lookup("no such user") is None and User.identify(10 ** 6) is None


def test_passwords_are_stored_as_salted_hashes(db):
    with db.session() as s:
        a, b = User(username="a", password="qmvk"), User(username="b", password="qmvk")
        s.add_all([a, b])
        s.commit()
        assert a.check_password("qmvk") and not a.check_password("other")
    stored = [r[0] for r in db.sql("SELECT password FROM user WHERE username IN ('a', 'b')")]
    assert all("qmvk" not in p and p.startswith("pbkdf2_sha256$") for p in stored)
    assert stored[0] != stored[1]


# ------------------------------------------------------------------ default user and project

def test_current_user_is_made_once(db):
    db.sql("DELETE FROM project")
    db.sql("DELETE FROM user")
    with db.session() as s:
        demo = User.get_current_user(s)
        assert demo.id is not None and not s.in_transaction
        assert User.get_current_user(s) is demo
    assert db.sql("SELECT username FROM user") == [("demo",)]


def test_default_project_belongs_to_demo(db):
    db.sql("UPDATE project SET owner_id = NULL")  # the project of that name now belongs to nobody
    with db.session() as s:
        made = ProjectRecord.get_default_project(s)
        assert made.owner.username == "demo" and made.name == "Default Project"
        assert ProjectRecord.get_default_project(s) is made
    assert db.sql("SELECT count(*) FROM project WHERE name = 'Default Project'") == [(2,)]


def test_project_record_from_a_project(db):
    class Named:
        name = "Credit"

    with db.session() as s:
        record = ProjectRecord.to_db(s, Named())
        assert (record.name, record.owner.username, record.id) == ("Credit", "demo", None)
        assert record not in s
        s.add(record)
        s.commit()
        assert record.id is not None


def test_duplicate_defaults_are_tolerated_by_taking_the_lowest_id(db):
    # Files where processes that started together each made the defaults.
    db.sql("INSERT INTO user (username) VALUES ('demo')")
    db.sql("INSERT INTO project (name, owner_id, kpis) VALUES ('Default Project', 1, '{}')")
    with db.session() as s:
        assert User.get_current_user(s).id == 1
        assert ProjectRecord.get_default_project(s).id == 1
    assert db.sql("SELECT count(*) FROM user") == [(2,)]


def test_records_pickle_nowhere_but_rows_survive_processes(db):
    # Records belong to sessions; only pipelines are pickled, so the state object refuses.
    with pytest.raises(TypeError):
        pickle.dumps(User(username="p"))
