import pytest

from ravo_core.db.models import Contributor, ProjectRecord, User, get_session
from ravo_core.pipeline import Pipeline, PipelineState, Step
from ravo_core.project import Project
from db_fixtures import run_fresh

factories = pytest.importorskip("ravo_core.db.factories")


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.ran = True


def test_contributor_factory_makes_three_linked_records():
    session = factories.session
    assert session is get_session()
    row = factories.ContributorFactory()
    assert [type(r) for r in session.new] == [ProjectRecord, User, Contributor]
    assert row.id is None and row.project.name.startswith("project #")
    session.commit()
    assert all(r.id is not None for r in (row, row.project, row.user))
    assert row.read_only is False and row.project.owner is None
    assert row.user.full_name and row.user.username and row.user.is_active is True and row.user.roles is None


def test_made_users_share_the_password_setting_stored_hashed():
    a, b = factories.UserFactory(), factories.UserFactory()
    factories.session.commit()
    assert factories.USER_PASSWORD == "qmvk"
    assert a.check_password("qmvk") and b.check_password("qmvk")
    assert "qmvk" not in a.password and a.password != b.password
    assert factories.UserFactory(username="given").username == "given"
    factories.session.rollback()


@pytest.mark.parametrize("read_only, runs", [(False, True), (True, False)])
def test_contributor_rows_grant_the_run(read_only, runs):
    session = factories.session
    row = factories.ContributorFactory(user=User.get_current_user(session), read_only=read_only)
    session.commit()
    project = Project.from_record(row.project)
    p = Pipeline(steps=[Noop()], project=project, record_to_db=False)
    p.run()
    assert bool(project.run_validated) is runs
    assert p.state is (PipelineState.COMPLETE if runs else PipelineState.IDLE)


def test_factories_load_only_when_imported(tmp_path):
    out = run_fresh("""
        import json, sys
        import ravo_core
        print(json.dumps(["ravo_core.db.factories" in sys.modules, "factory" in sys.modules]))
    """, tmp_path)
    assert out == [False, False]


def test_password_setting_comes_from_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("RAVO_FACTORY_PASSWORD", "other-secret")
    out = run_fresh("""
        import json
        from ravo_core.db import factories
        user = factories.UserFactory()
        factories.session.commit()
        print(json.dumps([factories.USER_PASSWORD, user.check_password("other-secret")]))
    """, tmp_path)
    assert out == ["other-secret", True]
