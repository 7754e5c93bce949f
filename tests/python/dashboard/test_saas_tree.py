import datetime
import json

import pytest

from ravo_core.db.models import (BiasParamsRecord, DatasetLoaderRecord, MetricsRecord, PipelineRecord, ProjectRecord,
                                 User)
from ravo_core.pipeline import PipelineState
from ravo_core.saas.serialize import _record_ref, create_object_tree
from db_fixtures import db  # noqa: F401

CREATED = datetime.datetime(2024, 1, 2, 3, 4, 5)
STARTED = datetime.datetime(2024, 1, 2, 3, 4, 5, 678)


@pytest.fixture
def graph(db):
    """A project with a finished pipeline (one metrics row, one loader with bias parameters)
    and a child pipeline; answers the row ids."""
    with db.session() as s:
        project = ProjectRecord(name="p", owner=User(username="ann"), created_date=CREATED, kpis={"k": [1]})
        root = PipelineRecord(name="root", type="data", project=project, state=PipelineState.COMPLETE,
                              created_date=CREATED, start_date=STARTED, raw_pipeline=b"\x80\x04snapshot")
        child = PipelineRecord(name="child", project=project, parent=root, state=PipelineState.IDLE,
                               created_date=CREATED)
        MetricsRecord(pipeline=root, kind="computed_metrics", result={"accuracy": 0.5})
        loader = DatasetLoaderRecord(label="y", test_splits=[0.2, 0.3], data_pipeline=root)
        BiasParamsRecord(dataloader=loader, protected="sex", privileged=["m"], unprivileged=["f"],
                         positive_outcome_label="1", negative_outcome_label="0")
        project.initial_pipeline = root
        s.add(project)
        s.commit()
        return {"project": project.id, "root": root.id, "child": child.id, "user": project.owner.id}


def test_pipeline_tree_holds_its_whole_project_once(db, graph):
    with db.session() as s:
        tree = create_object_tree(s.get(PipelineRecord, graph["root"]))
    ref = lambda table, key: {"__tablename__": table, "id": graph.get(key, key)}  # noqa: E731
    assert list(tree) == ["pipeline", "project", "metrics", "datasetloader", "biasparams"]
    assert list(tree["pipeline"]) == [graph["root"], graph["child"]]

    root = tree["pipeline"][graph["root"]]
    assert list(root) == ["id", "name", "type", "state", "created_date", "start_date", "last_modified_date",
                          "project_id", "algorithm_class", "issues_summary", "profiler_top5", "parent_id",
                          "project", "metrics", "children", "datasets"]
    assert (root["state"], root["created_date"], root["start_date"]) == (
        3, "2024-01-02T03:04:05", "2024-01-02T03:04:05.000678")
    assert root["last_modified_date"] is None and "parent" not in root and "raw_pipeline" not in root
    assert root["project"] == ref("project", "project")
    assert root["children"] == [ref("pipeline", "child")] and root["datasets"] == [ref("datasetloader", 1)]

    child = tree["pipeline"][graph["child"]]
    assert (child["state"], child["raw_pipeline"], child["metrics"], child["datasets"]) == (0, None, [], [])
    assert child["parent"] == ref("pipeline", "root")

    project = tree["project"][graph["project"]]
    assert project["owner"] == ref("user", "user") and "user" not in tree
    assert project["kpis"] == {"k": [1]} and "final_pipeline" not in project
    assert project["initial_pipeline"] == ref("pipeline", "root")
    assert project["data_pipelines"] == [ref("pipeline", "root"), ref("pipeline", "child")]

    assert tree["metrics"] == {1: {"id": 1, "pipeline_id": graph["root"], "kind": "computed_metrics",
                                   "result": {"accuracy": 0.5}, "pipeline": ref("pipeline", "root")}}
    assert tree["datasetloader"][1]["test_splits"] == [0.2, 0.3]
    assert tree["datasetloader"][1]["bias_params"] == [ref("biasparams", 1)]
    assert tree["biasparams"][1]["privileged"] == ["m"]
    json.dumps(tree, allow_nan=False)  # plain JSON values only


def test_walk_from_the_project_and_again_into_the_same_tree(db, graph):
    with db.session() as s:
        project = s.get(ProjectRecord, graph["project"])
        tree = create_object_tree(project)
        assert list(tree) == ["project", "pipeline", "metrics", "datasetloader", "biasparams"]
        before = json.dumps(tree)
        assert create_object_tree(project, tree) is tree
        assert create_object_tree(s.get(PipelineRecord, graph["child"]), tree) is tree
        assert json.dumps(tree) == before


def test_user_rows_are_never_written(db, graph):
    with db.session() as s:
        user = s.get(User, graph["user"])
        assert create_object_tree(user) == {}
        assert _record_ref(user) == {"__tablename__": "user", "id": graph["user"]}


def test_a_detached_record_cannot_load_its_relationships(db, graph):
    with db.session() as s:
        record = s.get(PipelineRecord, graph["root"])
    with pytest.raises(Exception):
        create_object_tree(record)


def test_a_long_chain_of_child_pipelines_is_walked(db):
    # The walk keeps its own stack, so chain length is bounded by memory, not the call stack.
    with db.session() as s:
        parent = PipelineRecord(name="0", project=ProjectRecord(name="chain"))
        first = parent
        for i in range(1, 300):
            parent = PipelineRecord(name=str(i), parent=parent)
        s.add(first)
        s.commit()
        tree = create_object_tree(parent)
        assert len(tree["pipeline"]) == 300
        assert list(tree["pipeline"].values())[0]["name"] == "299"
