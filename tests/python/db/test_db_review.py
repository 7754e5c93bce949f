"""Persistence cases found in review: values and relationships that must survive as given."""
import pytest

from ravo_core.db import models
from db_fixtures import db  # noqa: F401


# A bare number is stored by the JSON column's numeric affinity, so only integers inside
# arrays and objects keep their JSON text in the file.
@pytest.mark.parametrize("value", [[2 ** 64], {"n": -(2 ** 63) - 1}, [1, {"n": 10 ** 30 + 1}, 2.5]])
def test_integers_wider_than_64_bits_read_back_exactly(db, value):
    with db.session() as s:
        models.Config.set(s, "wide", value)
        got = models.Config.get(s, "wide")
    assert got == value
    assert repr(got) == repr(value)  # ints stay ints, every digit kept


def test_appending_to_a_collection_sets_the_paired_attribute_at_once(db):
    with db.session() as s:
        pipeline = models.PipelineRecord(name="p")
        metric = models.MetricsRecord(kind="computed", result={"accuracy": 0.5})
        child = models.PipelineRecord(name="child")
        pipeline.metrics.append(metric)
        pipeline.children.insert(0, child)
        assert metric.pipeline is pipeline and child.parent is pipeline
        s.add(pipeline)
        s.commit()
        assert (metric.pipeline_id, child.parent_id) == (pipeline.id, pipeline.id)
        # A collection loaded from the file behaves the same.
        later = models.MetricsRecord(kind="diff", result={"d": 0.1})
        pipeline.metrics.extend([later])
        assert later.pipeline is pipeline
        s.commit()
        assert [m.kind for m in pipeline.metrics] == ["computed", "diff"]
    with pytest.raises(TypeError):
        models.PipelineRecord().metrics.append("not a record")


def test_collection_of_a_new_record_lists_what_names_it(db):
    with db.session() as s:
        user = models.User(username="u")
        contributor = models.Contributor(user=user)
        project = models.ProjectRecord(name="p", owner=user)
        assert user.users == [contributor] and user.projects == [project]
        s.add(user)
        s.commit()
        assert [c.id for c in user.users] == [contributor.id] and contributor.user_id == user.id


def test_error_reading_a_pipelines_loader_reaches_the_caller(db):
    from ravo_core.pipeline import Pipeline, Step
    from ravo_core.project import Project

    class Noop(Step):
        def execute(self, log, pipeline, **kwargs):
            pass

    class BrokenLoader(Pipeline):
        @property
        def dataset_loader(self):
            raise RuntimeError("loader unavailable")

    p = BrokenLoader(steps=[Noop()], project=Project("x", 1), record_to_db=False)
    with db.session() as s:
        with pytest.raises(RuntimeError, match="loader unavailable"):
            models.PipelineRecord.to_db(s, p)
