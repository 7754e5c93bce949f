"""Many processes and threads on one data folder: real processes started together on one
real SQLite file, each with several threads."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from db_fixtures import db  # noqa: F401
from db_fixtures import file_rows as rows

# Imported by every worker: runs recorded pipelines whose step reports KPIs, from several
# threads that start together, and prints what it saw as JSON.
WORKER = textwrap.dedent("""
    import json, sys, threading, time
    start_at, threads, runs = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    from ravo_core.pipeline import Pipeline, PipelineState, Step

    class Report(Step):
        def execute(self, log, pipeline, **kwargs):
            record = {"pipeline_id": pipeline.id, "pipeline_name": pipeline.name, "nr_issues_tested": 0,
                      "nr_issues_found": 0, "percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.2,
                      "diff_priv_unpriv_due_mislabel": 0.5, "additional_good_customers_potential_gain": 1}
            pipeline.project.update_kpis(types_pipeline_run=["worker"], nr_pipelines_run=1,
                                         data_pipeline_kpis=record)

    errors, states, projects, ids = [], [], set(), []
    lock = threading.Lock()
    barrier = threading.Barrier(threads)

    def work():
        try:
            barrier.wait()
            for _ in range(runs):
                p = Pipeline(steps=[Report()])
                p.run()
                with lock:
                    states.append(p.state.name)
                    projects.add(id(p.project))
                    ids.append(p.id)
        except Exception as e:  # what would reach a caller
            with lock:
                errors.append(repr(e))

    time.sleep(max(0.0, start_at - time.time()))
    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(json.dumps({"errors": errors, "states": sorted(set(states)), "runs": len(states),
                      "projects": len(projects), "ids": ids}))
""")


NEW_PROCESS = textwrap.dedent("""
    import json, sys, time
    time.sleep(max(0.0, float(sys.argv[1]) - time.time()))
    from ravo_core.project import get_current_project
    p = get_current_project()
    print(json.dumps([p.id, p.name]))
""")


def start_together(data_home, processes, *args, code=WORKER):
    env = dict(os.environ, XDG_DATA_HOME=str(data_home))
    env.pop("PYTEST_CURRENT_TEST", None)
    start_at = time.time() + 2.0  # all interpreters loaded by then
    procs = [subprocess.Popen([sys.executable, "-c", code, str(start_at), *map(str, args)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(processes)]
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        outs.append(json.loads(out.strip().splitlines()[-1]))
    return outs


def kpi_record(i):
    return {"pipeline_id": -1, "pipeline_name": f"earlier {i}", "nr_issues_tested": 0, "nr_issues_found": 0,
            "percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.2,
            "diff_priv_unpriv_due_mislabel": 0.3, "additional_good_customers_potential_gain": 1}


@pytest.fixture
def long_history(tmp_path):
    """A data folder whose default project already holds a long history, in the form an
    earlier release wrote (every KPI record inside the project's dictionary)."""
    home = tmp_path / "home"
    start_together(home, 1, code=NEW_PROCESS)  # sets the file up
    path = str(home / "ravo_core" / "ravo.db")
    history = 3000
    kpis = {"nr_issues_found": 0, "nr_issues_tested": 0, "nr_pipelines_run": history,
            "types_pipeline_run": ["earlier"], "data_pipeline_kpis": [kpi_record(i) for i in range(history)],
            "debias_pipeline_kpis": []}
    con = sqlite3.connect(path)
    con.execute("UPDATE project SET kpis = ? WHERE id = 1", (json.dumps(kpis),))
    con.commit()
    con.close()
    return home, path, history


def test_processes_and_threads_record_every_run_once(long_history):
    home, path, history = long_history
    processes, threads, runs = 4, 8, 20
    outs = start_together(home, processes, threads, runs)
    total = processes * threads * runs
    assert [o["errors"] for o in outs] == [[]] * processes
    assert all(o["states"] == ["COMPLETE"] and o["runs"] == threads * runs for o in outs)
    # One current project per process, whichever thread asked first.
    assert [o["projects"] for o in outs] == [1] * processes
    ids = [i for o in outs for i in o["ids"]]
    assert len(set(ids)) == total
    assert rows(path, "SELECT state, count(*) FROM pipeline GROUP BY state") == [("COMPLETE", total)]

    code = """
        import json
        from ravo_core.project import get_current_project
        k = get_current_project().kpis
        print(json.dumps([k["nr_pipelines_run"], sorted(k["types_pipeline_run"]),
                          [r["pipeline_id"] for r in k["data_pipeline_kpis"]]]))
    """
    (count, tags, reported), = start_together(home, 1, code=textwrap.dedent(code))
    assert count == history + total
    assert tags == ["earlier", "worker"]
    assert reported[:history] == [-1] * history  # the earlier history, in its order
    assert sorted(reported[history:]) == sorted(ids)  # every run exactly once


@pytest.mark.parametrize("setup", ["new folder", "no default user"])
def test_processes_starting_together_share_one_user_and_project(tmp_path, setup):
    home = tmp_path / "home"
    path = str(home / "ravo_core" / "ravo.db")
    if setup == "no default user":
        start_together(home, 1, code=NEW_PROCESS)
        con = sqlite3.connect(path)
        con.execute("DELETE FROM config WHERE key = 'current-project'")
        con.execute("DELETE FROM project")
        con.execute("DELETE FROM user")
        con.commit()
        con.close()
    outs = start_together(home, 6, code=NEW_PROCESS)
    assert len({tuple(o) for o in outs}) == 1 and outs[0][1] == "Default Project"
    assert rows(path, "SELECT username FROM user") == [("demo",)]
    assert rows(path, "SELECT name FROM project") == [("Default Project",)]
    assert rows(path, "SELECT value FROM config WHERE key = 'current-project'") == [(outs[0][0],)]
    assert rows(path, "SELECT count(*) FROM config WHERE key = 'uuid'") == [(1,)]


def test_writer_waits_while_another_connection_holds_the_lock():
    import threading

    from ravo_core.db import models
    from ravo_core.pipeline import Pipeline, PipelineState, Step
    from db_fixtures import own_project

    class Noop(Step):
        def execute(self, log, pipeline, **kwargs):
            pass

    project = own_project("waiting")
    pipeline = Pipeline(steps=[Noop()], project=project)
    con = sqlite3.connect(models.SQLITE_DB_PATH, isolation_level=None, check_same_thread=False)
    con.execute("BEGIN IMMEDIATE")
    release = threading.Timer(1.0, lambda: con.execute("COMMIT"))
    release.start()
    started = time.monotonic()
    pipeline.run()  # its writes wait for the lock instead of failing
    waited = time.monotonic() - started
    release.join()
    con.close()
    assert pipeline.state is PipelineState.COMPLETE and waited >= 0.9
    assert rows(models.SQLITE_DB_PATH, f"SELECT state FROM pipeline WHERE id = {pipeline.id}") == [("COMPLETE",)]


def test_threads_missing_the_defaults_together_make_them_once(db):
    import threading

    from ravo_core.db.models import ProjectRecord

    db.sql("DELETE FROM project")
    db.sql("DELETE FROM user")
    # Held elsewhere while every thread takes its first look; then they meet at the lock.
    con = sqlite3.connect(db.path, isolation_level=None, check_same_thread=False)
    con.execute("BEGIN IMMEDIATE")
    threads = 4
    barrier = threading.Barrier(threads + 1)
    ids, errors = [], []

    def work():
        try:
            with db.session() as s:
                barrier.wait()
                ids.append(ProjectRecord.get_default_project(s).id)
        except Exception as e:
            errors.append(repr(e))

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    time.sleep(0.5)
    con.execute("COMMIT")
    con.close()
    for t in pool:
        t.join()
    assert errors == [] and len(ids) == threads and len(set(ids)) == 1
    assert db.sql("SELECT username FROM user") == [("demo",)]
    assert db.sql("SELECT name FROM project") == [("Default Project",)]
