"""Rows kept between dashboard submissions of a process: after each kind of write, the next
submission sends what a fresh walk of the file gives, never a row as it was before."""
import json

from db_fixtures import run_fresh
from test_saas import dashboard  # noqa: F401

WRITES = """
import json
from ravo_core import Project, ravo_login
import sqlite3
import threading
from ravo_core.db.models import PipelineRecord, ProjectRecord, get_engine, get_session
from ravo_core.pipeline import Pipeline, Step
from ravo_core.saas.serialize import create_object_tree

class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass

class Demo(Pipeline):
    TYPE = "demo"

assert ravo_login(%r, "good").connected
project = Project("kept")
runs = [Demo(steps=[Noop()], project=project) for _ in range(3)]
for p in runs:
    p.run()
ids = [p.id for p in runs]

def change(edit):
    with get_session() as s:
        edit(s)
        s.commit()

def rename(s):
    s.get(PipelineRecord, ids[0]).name = "renamed"

def adopt(s):  # an owner key changes: the new owner's collection grows
    s.get(PipelineRecord, ids[1]).parent = s.get(PipelineRecord, ids[0])

def raw(s):
    s.execute("UPDATE pipeline SET name = 'raw' WHERE id = ?", (ids[2],))

def elsewhere(s):  # another connection, as another process would write
    with sqlite3.connect(get_engine().path) as other:
        other.execute("UPDATE pipeline SET name = 'elsewhere' WHERE id = ?", (ids[1],))

def in_new_thread():
    worker = threading.Thread(target=lambda: Demo(steps=[Noop()], project=project).run())
    worker.start()
    worker.join()

def elsewhere_then_new_thread(s):
    # A thread submits and ends; another connection writes; a new thread, which may be given
    # the finished thread's id and a connection that sees the same data version, submits.
    in_new_thread()
    with sqlite3.connect(get_engine().path) as other:
        other.execute("UPDATE pipeline SET name = 'new thread' WHERE id = ?", (ids[2],))

expected = {}
for name, edit in [("rename", rename), ("adopt", adopt), ("raw", raw), ("elsewhere", elsewhere),
                   ("new thread", elsewhere_then_new_thread)]:
    change(edit)
    if name == "new thread":
        in_new_thread()
    else:
        Demo(steps=[Noop()], project=project).run()  # submits the whole project again
    with get_session() as s:
        expected[name] = json.loads(json.dumps(create_object_tree(s.get(ProjectRecord, project.id))))
print(json.dumps({"ids": ids, "expected": expected}))
"""


def test_submission_after_each_write_matches_a_fresh_walk(dashboard, tmp_path):  # noqa: F811
    out = run_fresh(WRITES % dashboard.url, tmp_path)
    ids = [str(i) for i in out["ids"]]
    sent = [body["record"] for body in dashboard.submissions()]
    rows = out["expected"]
    # The kept rows were stale at each step: the values show the write reached the file.
    assert rows["rename"]["pipeline"][ids[0]]["name"] == "renamed"
    assert rows["adopt"]["pipeline"][ids[0]]["children"] == [{"__tablename__": "pipeline", "id": int(ids[1])}]
    assert rows["raw"]["pipeline"][ids[2]]["name"] == "raw"
    assert rows["elsewhere"]["pipeline"][ids[1]]["name"] == "elsewhere"
    assert rows["new thread"]["pipeline"][ids[2]]["name"] == "new thread"
    for name, tree in rows.items():
        # Trees from another start row hold the same rows; dictionaries compare unordered.
        assert tree in sent, name
    # Bodies written row by row read exactly as the plain encoder writes them.
    assert dashboard.raw and all(raw == json.dumps(json.loads(raw)).encode() for raw in dashboard.raw)
