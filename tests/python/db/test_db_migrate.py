import json
import re
import sqlite3

import pytest

from ravo_core.db import migrate as migration
from ravo_core.db import models
from db_fixtures import file_rows as rows

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")

# The tables of the first release: no pipeline snapshot, KPIs or JSON summaries yet.
VERSION_1 = """
CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version));
CREATE TABLE config (key VARCHAR NOT NULL, value JSON, PRIMARY KEY (key));
CREATE TABLE user (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR,
                   is_active BOOLEAN DEFAULT 'true', roles VARCHAR, PRIMARY KEY (id));
CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR, owner_id INTEGER, created_date DATETIME,
                      end_date DATETIME, PRIMARY KEY (id));
CREATE TABLE pipeline (id INTEGER NOT NULL, name VARCHAR, type VARCHAR, state VARCHAR(8), created_date DATETIME,
                       start_date DATETIME, last_modified_date DATETIME, project_id INTEGER,
                       algorithm_class VARCHAR, parent_id INTEGER, PRIMARY KEY (id));
INSERT INTO user (id, username) VALUES (1, 'demo');
INSERT INTO project (id, name, owner_id, created_date) VALUES (1, 'Old work', 1, '2019-05-01 10:00:00.000000');
INSERT INTO pipeline (id, name, type, state, project_id) VALUES (1, 'old run', 'data', 'COMPLETE', 1);
"""


def old_file(path, version=1, stamp=True):
    con = sqlite3.connect(path)
    con.executescript(VERSION_1)
    steps = {2: ["ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
                 "ALTER TABLE project ADD COLUMN final_pipeline_id INT",
                 "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"],
             3: ["ALTER TABLE project ADD COLUMN kpis JSON"],
             4: ["INSERT INTO config (key, value) VALUES ('uuid', '\"old-identity\"')"],
             5: ["ALTER TABLE pipeline ADD COLUMN issues_summary JSON",
                 "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"]}
    for v in range(2, version + 1):
        for statement in steps[v]:
            con.execute(statement)
    if stamp:
        con.execute("INSERT INTO schema_version VALUES (?)", (version,))
    con.commit()
    con.close()
    return str(path)


def run_migration(path):
    engine = models.Engine("sqlite:///" + path)
    registry = models.ScopedSession(engine)
    migration.migrate(engine, registry)
    return engine, registry


def columns(path, table):
    return [r[1] for r in rows(path, f"PRAGMA table_info({table})")]


def test_new_file_gets_version_default_records_and_identity(tmp_path):
    path = str(tmp_path / "new.db")
    run_migration(path)
    assert rows(path, "SELECT version FROM schema_version") == [(5,)]
    assert rows(path, "SELECT id, username FROM user") == [(1, "demo")]
    assert rows(path, "SELECT name, owner_id, kpis FROM project") == [("Default Project", 1, "{}")]
    ((value,),) = rows(path, "SELECT value FROM config WHERE key = 'uuid'")
    assert UUID.match(json.loads(value))
    assert rows(path, "SELECT count(*) FROM config WHERE key = 'current-project'") == [(0,)]


def test_failure_while_setting_up_a_new_file_leaves_it_empty(tmp_path):
    path = str(tmp_path / "broken.db")
    engine = models.Engine("sqlite:///" + path)
    # A temporary table shadows "project" on this thread's connection, so writing the
    # default project fails after the tables, the version and the user were written.
    engine.execute("CREATE TEMP TABLE project (x)")
    with pytest.raises(models.OperationalError):
        migration.migrate(engine, models.ScopedSession(engine))
    assert rows(path, "SELECT name FROM sqlite_master") == []


def test_version_1_file_is_upgraded_step_by_step(tmp_path):
    path = old_file(tmp_path / "v1.db")
    _, registry = run_migration(path)
    assert rows(path, "SELECT version FROM schema_version") == [(5,)]
    assert columns(path, "project")[-3:] == ["initial_pipeline_id", "final_pipeline_id", "kpis"]
    assert columns(path, "pipeline")[-3:] == ["raw_pipeline", "issues_summary", "profiler_top5"]
    assert UUID.match(json.loads(rows(path, "SELECT value FROM config WHERE key = 'uuid'")[0][0]))
    assert columns(path, "metrics") == ["id", "pipeline_id", "kind", "result"]
    assert rows(path, "SELECT name FROM project") == [("Old work",)]  # no default project added
    with registry() as s:
        old = s.get(models.PipelineRecord, 1)
        assert (old.name, old.raw_pipeline, old.pipeline_object, old.project.kpis) == ("old run", None, None, None)


def test_version_4_file_runs_only_the_last_step(tmp_path):
    path = old_file(tmp_path / "v4.db", 4)
    run_migration(path)
    assert rows(path, "SELECT value FROM config WHERE key = 'uuid'") == [('"old-identity"',)]
    assert columns(path, "pipeline")[-2:] == ["issues_summary", "profiler_top5"]
    assert rows(path, "SELECT version FROM schema_version") == [(5,)]


@pytest.mark.parametrize("version", [5, 6])
def test_current_or_newer_file_only_gets_missing_tables(tmp_path, version):
    path = old_file(tmp_path / "v5.db", 5, stamp=False)
    con = sqlite3.connect(path)
    con.execute("INSERT INTO schema_version VALUES (?)", (version,))
    con.commit()
    con.close()
    run_migration(path)
    assert rows(path, "SELECT version FROM schema_version") == [(version,)]
    assert rows(path, "SELECT value FROM config") == [('"old-identity"',)]
    assert "datasetrecord" in [r[0] for r in rows(path, "SELECT name FROM sqlite_master WHERE type='table'")]


@pytest.mark.parametrize("drop_version_table", [False, True])
def test_tables_without_a_version_row_are_upgraded_from_the_oldest_version(tmp_path, drop_version_table):
    path = old_file(tmp_path / "unstamped.db", stamp=False)
    if drop_version_table:
        con = sqlite3.connect(path)
        con.execute("DROP TABLE schema_version")
        con.commit()
        con.close()
    run_migration(path)
    assert rows(path, "SELECT version FROM schema_version") == [(5,)]
    assert "kpis" in columns(path, "project") and "profiler_top5" in columns(path, "pipeline")
    assert rows(path, "SELECT name FROM project") == [("Old work",)]


def test_step_left_half_done_is_completed(tmp_path):
    path = old_file(tmp_path / "half.db")
    con = sqlite3.connect(path)
    con.execute("ALTER TABLE project ADD COLUMN initial_pipeline_id INT")
    con.commit()
    con.close()
    run_migration(path)
    assert columns(path, "project")[-3:] == ["initial_pipeline_id", "final_pipeline_id", "kpis"]


def test_second_migration_writes_nothing(tmp_path):
    path = str(tmp_path / "twice.db")
    engine, registry = run_migration(path)
    before = rows(path, "SELECT * FROM config") + rows(path, "SELECT id, name FROM project")
    migration.migrate(engine, registry)
    assert rows(path, "SELECT * FROM config") + rows(path, "SELECT id, name FROM project") == before


def test_several_version_rows_are_an_error(tmp_path):
    path = old_file(tmp_path / "two.db")
    con = sqlite3.connect(path)
    con.execute("INSERT INTO schema_version VALUES (2)")
    con.commit()
    con.close()
    with pytest.raises(models.MultipleResultsFound):
        run_migration(path)


def test_migration_module_names():
    assert migration.LATEST_SCHEMA_VERSION == 5
    assert "Connect to the db and ensure the tables are current" in migration.migrate.__doc__
    docs = [getattr(migration, f"migrate_version_{v}").__doc__ for v in (2, 3, 4, 5)]
    assert all(d and t in d for d, t in zip(docs, ["Migrate to schema version 2", "Add KPI info to project",
                                                      "Add uuid to each database",
                                                      "Add 2 more JSON fields to pipeline record"]))


def test_single_step_runs_on_the_engine(tmp_path):
    path = old_file(tmp_path / "one.db")
    engine = models.Engine("sqlite:///" + path)
    migration.migrate_version_3(engine)
    assert columns(path, "project")[-1] == "kpis"
    assert rows(path, "SELECT version FROM schema_version") == [(1,)]  # only migrate moves the version
