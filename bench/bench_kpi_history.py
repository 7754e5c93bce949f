#!/usr/bin/env python3
"""Cost of one KPI report against a project's history: ravo_core's Project.update_kpis on a
fresh project and on one with 10,000 earlier runs, against the plain way of keeping the
history inside the project's JSON dictionary (read it, append, write it back whole) with
the standard sqlite3 and json modules.

    PYTHONPATH=build/<name>/pkg python bench/bench_kpi_history.py [earlier_runs] [reports]
"""
import json
import os
import resource
import sqlite3
import sys
import tempfile
import time

EARLIER = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
REPORTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200

# A data folder of its own, set before the package is imported.
HOME = tempfile.mkdtemp(prefix="ravo-bench-kpi-")
os.environ["XDG_DATA_HOME"] = HOME

from ravo_core.db import models  # noqa: E402
from ravo_core.pipeline import Pipeline  # noqa: E402
from ravo_core.project import Project, get_current_project  # noqa: E402


def record(i):
    return {"pipeline_id": i, "pipeline_name": f"run {i}", "nr_issues_tested": 0, "nr_issues_found": 0,
            "percentage_fn_privileged": 0.125, "percentage_fn_unprivileged": 0.25,
            "diff_priv_unpriv_due_mislabel": 0.5 + (i % 7) / 100, "nr_customers_mislabeled_due_bias": 3,
            "additional_good_customers_potential_gain": 12, "decrease_in_diff_priv_unpriv_due_mislabel": 0,
            "decrease_in_nr_customers_mislabeled_due_bias": 0, "percentage_capture_additional_good_customers": 0}


def report(project, i):
    project.update_kpis(types_pipeline_run=["data"], nr_pipelines_run=1, data_pipeline_kpis=record(i))


def per_report_ms(project, first, n):
    t = time.perf_counter()
    for i in range(first, first + n):
        report(project, i)
    return (time.perf_counter() - t) / n * 1000


def plain_per_report_ms(path, project_id, first, n):
    """The history inside the dictionary: every report rewrites all of it."""
    con = sqlite3.connect(path, isolation_level=None)
    t = time.perf_counter()
    for i in range(first, first + n):
        con.execute("BEGIN IMMEDIATE")
        (text,) = con.execute("SELECT kpis FROM project WHERE id = ?", (project_id,)).fetchone()
        kpis = json.loads(text)
        kpis["nr_pipelines_run"] += 1
        kpis["data_pipeline_kpis"].append(record(i))
        con.execute("UPDATE project SET kpis = ? WHERE id = ?", (json.dumps(kpis), project_id))
        con.execute("COMMIT")
    ms = (time.perf_counter() - t) / n * 1000
    con.close()
    return ms


def main():
    get_current_project()  # the file and its defaults
    path = models.SQLITE_DB_PATH

    per_report_ms(Project("warm-up"), 0, 20)
    fresh = Project("fresh")
    t_fresh = per_report_ms(fresh, 0, REPORTS)

    # The earlier runs as an earlier release stored them (inside the dictionary); the
    # first report moves them to rows once, as reports themselves would have written them.
    long = Project("long history")
    earlier = dict(long.kpis, nr_pipelines_run=EARLIER, types_pipeline_run=["data"],
                   data_pipeline_kpis=[record(i) for i in range(EARLIER)])
    con = sqlite3.connect(path)
    con.execute("UPDATE project SET kpis = ? WHERE id = ?", (json.dumps(earlier), long.id))
    con.commit()
    con.close()
    t = time.perf_counter()
    report(long, EARLIER)
    t_move = (time.perf_counter() - t) * 1000
    t_long = per_report_ms(long, EARLIER + 1, REPORTS)

    def recording_ms(project, n=50):
        t = time.perf_counter()
        for _ in range(n):
            Pipeline(steps=[], project=project)  # its snapshot holds the project
        return (time.perf_counter() - t) / n * 1000

    t_pipe_fresh, t_pipe_long = recording_ms(fresh), recording_ms(long)

    t = time.perf_counter()
    with models.get_session() as s:
        reloaded = Project.from_record(s.get(models.ProjectRecord, long.id))
    t_load = (time.perf_counter() - t) * 1000
    assert len(reloaded.kpis["data_pipeline_kpis"]) == EARLIER + 1 + REPORTS
    assert reloaded.kpis["nr_pipelines_run"] == EARLIER + 1 + REPORTS

    # The plain way, on a project whose dictionary already holds the same history.
    plain_kpis = dict(reloaded.kpis)
    con = sqlite3.connect(path)
    con.execute("INSERT INTO project (name, owner_id, kpis) VALUES ('plain', 1, ?)", (json.dumps(plain_kpis),))
    plain_id = con.execute("SELECT max(id) FROM project").fetchone()[0]
    con.commit()
    con.close()
    t_plain = plain_per_report_ms(path, plain_id, EARLIER, REPORTS)
    t = time.perf_counter()
    con = sqlite3.connect(path)
    json.loads(con.execute("SELECT kpis FROM project WHERE id = ?", (plain_id,)).fetchone()[0])
    con.close()
    t_plain_load = (time.perf_counter() - t) * 1000

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"KPI report, {REPORTS} reports each, earlier runs: {EARLIER}")
    print(f"  ravo_core, fresh project           {t_fresh:8.2f} ms/report")
    print(f"  ravo_core, {EARLIER} earlier runs     {t_long:8.2f} ms/report   "
          f"(history / fresh = {t_long / t_fresh:.2f}x)")
    print(f"  plain json in the row, same history {t_plain:8.2f} ms/report   "
          f"(plain / ravo_core = {t_plain / t_long:.1f}x)")
    print(f"  recording a pipeline: fresh project {t_pipe_fresh:.2f} ms, {EARLIER} earlier runs "
          f"{t_pipe_long:.2f} ms ({t_pipe_long / t_pipe_fresh:.2f}x)")
    print(f"  first report of the long history (its {EARLIER} records move to rows once) {t_move:.0f} ms")
    print(f"  loading the project: ravo_core {t_load:.1f} ms, plain json {t_plain_load:.1f} ms "
          f"({t_load / t_plain_load:.2f}x)")
    print(f"  peak memory {peak:.0f} MiB")


if __name__ == "__main__":
    main()
