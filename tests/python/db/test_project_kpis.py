import json
import math

import pytest

from ravo_core.db.events import EVENT_HANDLERS, Events, register_handler
from ravo_core.db import models
from ravo_core.db.models import ProjectRecord, get_session
from ravo_core.pipeline import Pipeline, Step
from ravo_core.project import Project, get_current_project, set_current_project
from db_fixtures import own_project


class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


def data_record(diff, fn_priv=0.1, fn_unpriv=0.2, gain=3):
    return {"pipeline_id": 1, "pipeline_name": "d", "nr_issues_tested": 0, "nr_issues_found": 0,
            "percentage_fn_privileged": fn_priv, "percentage_fn_unprivileged": fn_unpriv,
            "diff_priv_unpriv_due_mislabel": diff, "nr_customers_mislabeled_due_bias": 1,
            "additional_good_customers_potential_gain": gain, "decrease_in_diff_priv_unpriv_due_mislabel": 0,
            "decrease_in_nr_customers_mislabeled_due_bias": 0, "percentage_capture_additional_good_customers": 0}


def debias_record(decrease, customers=2, capture=0.5):
    return {"pipeline_id": 2, "pipeline_name": "b", "nr_issues_found": 3, "nr_issues_tested": 6,
            "percentage_fn_privileged": 0, "percentage_fn_unprivileged": 0, "diff_priv_unpriv_due_mislabel": 0,
            "nr_customers_mislabeled_due_bias": 0, "additional_good_customers_potential_gain": 0,
            "decrease_in_diff_priv_unpriv_due_mislabel": decrease,
            "decrease_in_nr_customers_mislabeled_due_bias": customers,
            "percentage_capture_additional_good_customers": capture}


@pytest.fixture
def project():
    return own_project("kpis")


@pytest.fixture
def events():
    seen = []
    handlers = {kind: (lambda k: lambda *a: seen.append((k, a)))(kind)
                for kind in (Events.ASSIGN_FINAL, Events.PROJECT_KPIS_UPDATED)}
    for kind, handler in handlers.items():
        register_handler(kind, handler)
    yield seen
    for kind, handler in handlers.items():
        EVENT_HANDLERS[kind].remove(handler)


def stored_kpis(project):
    with get_session() as s:
        return s.get(ProjectRecord, project.id).kpis


def recorded(project):
    return Pipeline(steps=[Noop()], project=project)


def test_call_without_arguments_only_stores(project, events):
    before = {k: v for k, v in project.kpis.items()}
    project.update_kpis()
    assert project.kpis == before
    assert events == [(Events.PROJECT_KPIS_UPDATED, (project, project.kpis))]
    assert stored_kpis(project) == before


def test_tags_are_kept_once_and_counts_add_up(project):
    project.kpis["types_pipeline_run"] = ["b"]
    project.update_kpis(types_pipeline_run=["a", "b", "a"], nr_pipelines_run=1)
    project.update_kpis(types_pipeline_run=[], nr_pipelines_run=0, nr_issues_found=3, nr_issues_tested=6)
    project.update_kpis(nr_pipelines_run=1, nr_issues_found=2)
    assert sorted(project.kpis["types_pipeline_run"]) == ["a", "b"]
    assert [project.kpis[k] for k in ("nr_pipelines_run", "nr_issues_found", "nr_issues_tested")] == [2, 5, 6]


def test_tag_list_stored_as_none_counts_as_empty(project):
    project.kpis["types_pipeline_run"] = None
    project.update_kpis()
    assert project.kpis["types_pipeline_run"] == []
    project.kpis["types_pipeline_run"] = None
    project.update_kpis(types_pipeline_run=["x", "x"])
    assert project.kpis["types_pipeline_run"] == ["x"]


def test_first_debias_report_makes_its_pipeline_final(project, events):
    debias = recorded(project)
    report = debias_record(0.25)
    project.update_kpis(types_pipeline_run=["debias pipeline"], nr_pipelines_run=0, nr_issues_found=3,
                        nr_issues_tested=6, debias_pipeline_kpis=report, pipeline_object=debias)
    assert [k for k, _ in events].count(Events.ASSIGN_FINAL) == 2
    assert project.get_final_pipeline().id == debias.id
    assert project.kpis["debias_pipeline_kpis"] == [report] and project.kpis["debias_pipeline_kpis"][0] is report
    assert [project.kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                                      "decrease_in_nr_customers_mislabeled_due_bias",
                                      "percentage_capture_additional_good_customers")] == [0.25, 2, 0.5]
    assert stored_kpis(project)["debias_pipeline_kpis"] == [report]


def test_later_debias_reports_prevail_when_at_least_as_good(project):
    first, equal, worse = recorded(project), recorded(project), recorded(project)
    project.update_kpis(debias_pipeline_kpis=debias_record(0.25), pipeline_object=first)
    project.update_kpis(debias_pipeline_kpis=debias_record(0.25, customers=9), pipeline_object=equal)
    assert project.get_final_pipeline().id == equal.id and project.kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 9
    project.update_kpis(debias_pipeline_kpis=debias_record(0.1, customers=1), pipeline_object=worse)
    assert project.get_final_pipeline().id == equal.id
    assert project.kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 9
    assert len(project.kpis["debias_pipeline_kpis"]) == 3


def test_data_reports_without_initial_pipeline_always_copy(project):
    project.update_kpis(data_pipeline_kpis=data_record(0.5))
    project.update_kpis(data_pipeline_kpis=data_record(0.1, gain=7))
    assert project.get_initial_pipeline() is None
    assert (project.kpis["diff_priv_unpriv_due_mislabel"], project.kpis["additional_good_customers_potential_gain"]) == (
        0.1, 7)


def test_data_reports_with_initial_pipeline_keep_the_largest_gap(project):
    recorded(project)
    project.update_kpis(data_pipeline_kpis=data_record(0.3, gain=1))
    project.update_kpis(data_pipeline_kpis=data_record(0.2, gain=2))
    assert (project.kpis["diff_priv_unpriv_due_mislabel"], project.kpis["additional_good_customers_potential_gain"]) == (
        0.3, 1)
    project.update_kpis(data_pipeline_kpis=data_record(0.3, gain=5))
    assert project.kpis["additional_good_customers_potential_gain"] == 5
    assert len(project.kpis["data_pipeline_kpis"]) == 3


def test_nan_never_prevails_in_a_comparison(project):
    project.update_kpis(data_pipeline_kpis=data_record(float("nan"), gain=1))  # copied: no initial pipeline
    recorded(project)
    project.update_kpis(data_pipeline_kpis=data_record(0.9, gain=2))
    assert math.isnan(project.kpis["diff_priv_unpriv_due_mislabel"])
    assert project.kpis["additional_good_customers_potential_gain"] == 1
    assert stored_kpis(project)["diff_priv_unpriv_due_mislabel"] == "nan"
    project.kpis["diff_priv_unpriv_due_mislabel"] = 0
    project.update_kpis(data_pipeline_kpis=data_record(float("nan"), gain=3))
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 0


def test_reloaded_non_finite_text_compares_as_its_number(project):
    recorded(project)
    project.kpis["diff_priv_unpriv_due_mislabel"] = "-inf"  # as read back from the database
    project.update_kpis(data_pipeline_kpis=data_record(0.0, gain=4))
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 0.0


def test_unrecorded_debias_pipeline_is_not_made_final(project):
    unrecorded = Pipeline(steps=[Noop()], project=project, record_to_db=False)
    project.update_kpis(debias_pipeline_kpis=debias_record(0.4), pipeline_object=unrecorded)
    assert project.get_final_pipeline() is None
    assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.4


# ---------------------------------------------------------------- what is stored

def project_row(project):
    with get_session() as s:
        return s.execute("SELECT kpis FROM project WHERE id = ?", (project.id,))[0][0]


def kpi_rows(project):
    with get_session() as s:
        return s.execute("SELECT count(*) FROM metrics WHERE pipeline_id IS NULL AND kind LIKE ?",
                         (f"project:{project.id}:%",))[0][0]


def test_reports_are_applied_to_the_stored_row_not_to_a_copy(project):
    # Two objects of one project stand for two processes: neither overwrites the other.
    with get_session() as s:
        here, there = (Project.from_record(s.get(ProjectRecord, project.id)) for _ in range(2))
    here.update_kpis(types_pipeline_run=["a"], nr_pipelines_run=1, data_pipeline_kpis=data_record(0.2))
    there.update_kpis(types_pipeline_run=["b"], nr_pipelines_run=1, data_pipeline_kpis=data_record(0.4, gain=8))
    there.update_kpis(nr_issues_found=3, nr_issues_tested=6)
    stored = stored_kpis(project)
    assert [stored[k] for k in ("nr_pipelines_run", "nr_issues_found", "nr_issues_tested")] == [2, 3, 6]
    assert sorted(stored["types_pipeline_run"]) == ["a", "b"]
    assert stored["data_pipeline_kpis"] == [data_record(0.2), data_record(0.4, gain=8)]
    assert (stored["diff_priv_unpriv_due_mislabel"], stored["additional_good_customers_potential_gain"]) == (0.4, 8)
    assert here.kpis["nr_pipelines_run"] == 1  # each object keeps its own view


def test_records_are_rows_of_their_own_and_read_back_in_order(project):
    debias = recorded(project)
    project.update_kpis(data_pipeline_kpis=data_record(0.1))
    project.update_kpis(debias_pipeline_kpis=debias_record(0.3), pipeline_object=debias)
    project.update_kpis(data_pipeline_kpis=data_record(0.2))
    raw = json.loads(project_row(project))
    assert (raw["data_pipeline_kpis"], raw["debias_pipeline_kpis"]) == ([], [])  # the row stays small
    assert kpi_rows(project) == 3
    stored = stored_kpis(project)
    assert list(stored) == list(project.kpis)
    assert stored == project.kpis
    with get_session() as s:
        assert Project.from_record(s.get(ProjectRecord, project.id)).kpis == project.kpis


def test_records_kept_inside_the_dictionary_move_to_rows_once(project):
    # The form an earlier release wrote: every record inside the project's dictionary.
    earlier = dict(project.kpis, nr_pipelines_run=2, data_pipeline_kpis=[data_record(0.1), data_record(0.2)],
                   debias_pipeline_kpis=[debias_record(0.5)])
    with get_session() as s:
        s.execute("UPDATE project SET kpis = ? WHERE id = ?", (json.dumps(earlier), project.id))
        s.commit()
    project.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_record(0.3))
    stored = stored_kpis(project)
    assert stored["nr_pipelines_run"] == 3
    assert stored["data_pipeline_kpis"] == [data_record(0.1), data_record(0.2), data_record(0.3)]
    assert stored["debias_pipeline_kpis"] == [debias_record(0.5)]
    assert kpi_rows(project) == 4
    project.update_kpis(data_pipeline_kpis=data_record(0.4))
    assert kpi_rows(project) == 5 and len(stored_kpis(project)["data_pipeline_kpis"]) == 4


def test_dictionary_written_whole_reads_back_as_written(project):
    project.update_kpis(data_pipeline_kpis=data_record(0.1))
    replaced = dict(project.kpis, nr_pipelines_run=9, data_pipeline_kpis=[data_record(0.7)])
    with get_session() as s:
        s.get(ProjectRecord, project.id).kpis = replaced
        s.commit()
    assert stored_kpis(project) == replaced
    project.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_record(0.2))
    stored = stored_kpis(project)
    assert stored["nr_pipelines_run"] == 10
    assert stored["data_pipeline_kpis"] == [data_record(0.7), data_record(0.2)]


def test_kpis_of_a_detached_record_with_rows_are_refused(project):
    project.update_kpis(data_pipeline_kpis=data_record(0.1))
    with get_session() as s:
        record = s.get(ProjectRecord, project.id)
        s.refresh(record)
    with pytest.raises(models.DetachedInstanceError):
        record.kpis
