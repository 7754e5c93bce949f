import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import ravo_core
from ravo_core.model import Model
from ravo_core.pipeline import PipelineState
from ravo_core.pipelines.steps import (CalculateMetricsStep, DataPipelineKPIsStep, DebiasPipelineKPIsStep,
                                      FitModelStep)

from steps_fixtures import (BIAS, BaselinePipeline, RepairPipeline, fitted_model, make_dataset, project, records,
                            run, training_rows)


def cells(priv_pos, priv_fn, unpriv_pos, unpriv_fn, negatives=10):
    """Validation rows with the given actual positives and false negatives per group."""
    return [("m", 1, 1, priv_pos - priv_fn), ("m", 1, 0, priv_fn), ("m", 0, 0, negatives),
            ("f", 1, 1, unpriv_pos - unpriv_fn), ("f", 1, 0, unpriv_fn), ("f", 0, 1, negatives)]


BASELINE = cells(150, 15, 80, 24)  # 10 %, 30 %: gap 20.0, customers 4.8, gain 6.0
KPI_KEYS = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
            "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
DECREASE_KEYS = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                 "percentage_capture_additional_good_customers"]


def same(got, want):
    """Equal values of the same kind (an int 0 is not a float 0.0); NaN equals NaN."""
    assert type(got) is type(want), (got, want)
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(want, rel=1e-12, abs=0)


def data_pipeline(project, rows=BASELINE, model=None, tags=(), record_to_db=True):
    # Recorded: only recorded pipelines report their KPIs to the project.
    p = BaselinePipeline(make_dataset(rows), fitted_model() if model is None else model, [DataPipelineKPIsStep()],
                         project, record_to_db=record_to_db)
    for t in tags:
        p.add_tag(t)
    return p


# --- data pipeline --------------------------------------------------------------------

FIGURES = [
    # validation rows, then the five KPI values as stored and reported
    (BASELINE, [10.0, 30.0, 20.0, 4.8, 6.0]),
    (cells(150, 30, 80, 8), [20.0, 10.0, 0, 0, 0]),  # negative gap: clamped to whole 0
    (cells(100, 10, 50, 5), [10.0, 10.0, 0.0, 0.0, 0.0]),  # no gap: float zeros, not clamped
    (cells(0, 0, 80, 24), [math.nan, 30.0, math.nan, math.nan, math.nan]),
    (cells(150, 15, 0, 0), [10.0, math.nan, math.nan, math.nan, math.nan]),
    # Predictions that are neither outcome label count as positives, not as false negatives.
    (cells(150, 15, 80, 24) + [("f", 1, 2, 20)], [10.0, 24.0, 14.0, 3.36, 3.36]),
]


@pytest.mark.parametrize("rows,values", FIGURES)
def test_data_pipeline_kpis(project, caplog, rows, values):
    p = data_pipeline(project, rows, tags=["extra", "data pipeline"])
    assert run(p, caplog) is PipelineState.COMPLETE
    assert records(caplog, p, logging.ERROR) == []
    kpis = p.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run"] + KPI_KEYS + DECREASE_KEYS
    assert kpis["nr_pipelines_run"] == 1
    assert sorted(kpis["types_pipeline_run"]) == ["data pipeline", "extra"]
    for key, want in zip(KPI_KEYS, values):
        same(kpis[key], want)
    for key in DECREASE_KEYS:
        same(kpis[key], 0)

    [report] = project.reports
    assert list(report) == ["nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis"]
    assert report["nr_pipelines_run"] == 1
    assert report["types_pipeline_run"] is p.store.tags  # duplicates included
    assert report["types_pipeline_run"] == ["data pipeline", "extra", "data pipeline"]
    record = report["data_pipeline_kpis"]
    assert list(record) == ["pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found"] + KPI_KEYS + \
        DECREASE_KEYS
    assert (record["pipeline_id"], record["pipeline_name"]) == (p.id, "baseline")
    for key, want in zip(KPI_KEYS, values):
        same(record[key], want)
    for key in ["nr_issues_tested", "nr_issues_found"] + DECREASE_KEYS:
        same(record[key], 0)


def test_an_unfitted_model_is_fitted_on_the_training_part_first(project, caplog):
    model = Model(model_architecture=DecisionTreeClassifier(random_state=0))
    p = data_pipeline(project, model=model)
    assert run(p, caplog) is PipelineState.COMPLETE
    assert records(caplog, p) .count(("INFO", "Fitting model on the baseline pipeline dataset")) == 1
    assert model.model_fitted is not None
    same(p.store.kpis["diff_priv_unpriv_due_mislabel"], 20.0)

    caplog.clear()
    fitted = model.model_fitted
    run(p, caplog)  # fitted now: neither refitted nor logged
    assert ("INFO", "Fitting model on the baseline pipeline dataset") not in records(caplog, p)
    assert model.model_fitted is fitted
    assert len(project.reports) == 2  # every run reports again


def test_without_a_dataset_the_step_logs_and_the_run_goes_on(project, caplog):
    p = data_pipeline(project)
    del p.store.dataset
    assert run(p, caplog) is PipelineState.COMPLETE
    errors = [r for r in caplog.records if r.name == p.log.name and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["There is no dataset available for the baseline pipeline"]
    assert errors[0].exc_info[0] is AttributeError
    assert list(p.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]
    assert project.reports == []


class LostInFit(DecisionTreeClassifier):
    def fit(self, X, y, **kwargs):
        raise AttributeError("lost inside the estimator")


@pytest.mark.parametrize("make_step,pipeline,message", [
    (DataPipelineKPIsStep, "data", "There is no model available for the baseline pipeline"),
    (DebiasPipelineKPIsStep, "debias", "The pipeline does not have an available model"),
])
def test_model_problems(project, caplog, make_step, pipeline, message):
    def build(model):
        base = data_pipeline(project)
        if pipeline == "data":
            base.model = model
            return base
        run(base)
        project.reports.clear()
        p = debias_pipeline(base)
        base.model = model
        return p

    # No model at all: logged with its trace, nothing reported, the run goes on.
    p = build(None)
    caplog.clear()
    assert run(p, caplog) is PipelineState.COMPLETE
    errors = [r for r in caplog.records if r.name == p.log.name and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [message]
    assert errors[0].exc_info[0] is AttributeError
    assert project.reports == []

    # An attribute error raised by the estimator's own fit is a failure of the run.
    p = build(Model(model_architecture=LostInFit()))
    caplog.clear()
    assert run(p, caplog) is PipelineState.FAILED
    assert message not in [m for _, m in records(caplog, p)]
    assert project.reports == []


def test_a_store_without_kpis_ends_the_run_failed(project):
    p = data_pipeline(project)
    del p.store.kpis
    assert run(p) is PipelineState.FAILED
    assert project.reports == []


# --- debias pipeline ------------------------------------------------------------------

REPAIRED = cells(150, 15, 80, 12)  # 10 %, 15 %: gap 5.0, customers 0.6, gain 0.75

SUMMARY = pd.DataFrame({"issue": ["skew", "proxy", "volume"], "features": [["a"], ["b"], ["c"]],
                        "segments": [["s1", "s2", "s3"], ["s4"], ["s1", "s5"]]})


def debias_pipeline(base, repaired_rows=(REPAIRED,), name="debias", labels=None, record_to_db=True):
    repaired = [make_dataset(r, name=f"repaired{i}") for i, r in enumerate(repaired_rows)]
    p = RepairPipeline(base, [DebiasPipelineKPIsStep()], name=name, repaired=repaired, record_to_db=record_to_db)
    p.store.issues_summary = SUMMARY
    p.store.nr_issues_tested = 6
    # Ten segments, some named again by a later identify run.
    p.store.all_segment_labels = labels if labels is not None else [f"s{i}" for i in range(10)] + ["s1", "s2"]
    return p


@pytest.fixture
def baseline(project):
    base = data_pipeline(project)
    assert run(base) is PipelineState.COMPLETE
    project.reports.clear()
    return base


def test_debias_kpis_against_the_data_pipeline(project, baseline, caplog):
    before = dict(baseline.store.kpis)
    p = debias_pipeline(baseline)
    p.add_tag("Repair - Resample biased groups")
    assert run(p, caplog) is PipelineState.COMPLETE
    assert records(caplog, p, logging.ERROR) == []

    [report] = project.reports
    assert list(report) == ["types_pipeline_run", "nr_pipelines_run", "nr_issues_found", "nr_issues_tested",
                            "debias_pipeline_kpis", "pipeline_object"]
    assert report["types_pipeline_run"] is p.store.tags
    assert report["nr_pipelines_run"] == 0 and report["pipeline_object"] is p
    assert (report["nr_issues_found"], report["nr_issues_tested"]) == (6, 60)
    record = report["debias_pipeline_kpis"]
    assert list(record) == ["pipeline_id", "pipeline_name", "nr_issues_found", "nr_issues_tested"] + KPI_KEYS + \
        DECREASE_KEYS
    assert (record["pipeline_id"], record["pipeline_name"], record["nr_issues_found"],
            record["nr_issues_tested"]) == (p.id, "debias", 6, 60)
    for key, want in zip(KPI_KEYS + DECREASE_KEYS, [10.0, 15.0, 5.0, 0.6, 0.75, 75.0, 87.5, 87.5]):
        same(record[key], want)

    # The figures go to the debias pipeline's own store; the baseline stays as it was.
    assert baseline.store.kpis == before
    own = p.store.kpis
    assert own is not baseline.store.kpis
    assert list(own) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run"] + \
        KPI_KEYS + DECREASE_KEYS
    assert own["nr_pipelines_run"] == 0
    assert sorted(own["types_pipeline_run"]) == ["Repair - Resample biased groups", "data pipeline",
                                                 "debias pipeline"]
    for key in KPI_KEYS + DECREASE_KEYS:
        assert own[key] == record[key]


def test_every_debias_pipeline_is_measured_against_the_true_baseline(project, baseline):
    first = debias_pipeline(baseline, name="first")
    second = debias_pipeline(baseline, name="second")
    run(first)
    run(first)  # a rerun, too
    run(second)
    decreases = [[r["debias_pipeline_kpis"][k] for k in DECREASE_KEYS] for r in project.reports]
    assert decreases == [pytest.approx([75.0, 87.5, 87.5])] * 3


@pytest.mark.parametrize("repaired,decreases", [
    (cells(150, 15, 80, 28), [-25.0, -45.83333333333333, -45.83333333333333]),  # the gap grew
    (cells(150, 30, 80, 8), [100.0, 100.0, 100.0]),  # the gap closed and is clamped to 0
])
def test_decreases_are_never_clamped(baseline, project, repaired, decreases):
    run(debias_pipeline(baseline, repaired_rows=[repaired]))
    record = project.reports[-1]["debias_pipeline_kpis"]
    for key, want in zip(DECREASE_KEYS, decreases):
        same(record[key], want)


def test_a_baseline_without_gap_gives_whole_zero_decreases(project):
    base = data_pipeline(project, rows=cells(150, 30, 80, 8))  # clamped baseline: 0, 0, 0
    run(base)
    run(debias_pipeline(base))
    record = project.reports[-1]["debias_pipeline_kpis"]
    for key in DECREASE_KEYS:
        same(record[key], 0)


def test_nan_baseline_gives_nan_decreases(project):
    base = data_pipeline(project, rows=cells(0, 0, 80, 24))
    run(base)
    run(debias_pipeline(base))
    record = project.reports[-1]["debias_pipeline_kpis"]
    for key in DECREASE_KEYS:
        same(record[key], math.nan)


@pytest.mark.parametrize("summary,labels,found,tested", [
    (SUMMARY, [f"s{i}" for i in range(10)], 6, 60),
    (SUMMARY.iloc[:0], ["s1", "s1", "s1"], 0, 6),  # an empty summary; one distinct segment
])
def test_issue_counts(project, baseline, summary, labels, found, tested):
    p = debias_pipeline(baseline, labels=labels)
    p.store.issues_summary = summary
    run(p)
    report = project.reports[-1]
    assert (report["nr_issues_found"], report["nr_issues_tested"]) == (found, tested)
    assert (p.store.kpis["nr_issues_found"], p.store.kpis["nr_issues_tested"]) == (found, tested)


def test_without_repaired_datasets_the_store_dataset_is_measured(project, caplog):
    base = data_pipeline(project, rows=REPAIRED)
    run(base)  # baseline = the REPAIRED figures
    project.reports.clear()
    base.model = Model(model_architecture=DecisionTreeClassifier(random_state=0))
    p = debias_pipeline(base, repaired_rows=[])
    assert run(p, caplog) is PipelineState.COMPLETE
    assert ("INFO", "Fitting model on the repaired dataset") in records(caplog, p)
    record = project.reports[-1]["debias_pipeline_kpis"]
    same(record["diff_priv_unpriv_due_mislabel"], 5.0)
    same(record["decrease_in_diff_priv_unpriv_due_mislabel"], 0.0)


def test_without_an_issue_summary_nothing_happens(project, baseline, caplog):
    p = debias_pipeline(baseline)
    del p.store.issues_summary
    assert run(p, caplog) is PipelineState.COMPLETE
    assert project.reports == []
    assert p.store.kpis is baseline.store.kpis  # none of its own was made
    assert [lvl for lvl, _ in records(caplog, p)] == ["INFO", "INFO"]  # start and end of the run


def test_a_data_pipeline_that_never_ran_fails_the_baseline_read(project):
    base = data_pipeline(project)
    p = debias_pipeline(base)
    assert run(p) is PipelineState.FAILED
    assert project.reports == []
    assert base.store.kpis == {}  # the data pipeline's dictionary stays untouched
    assert list(p.store.kpis) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run"]


def test_missing_segment_names_end_the_run_failed(project, baseline):
    p = debias_pipeline(baseline)
    del p.store.all_segment_labels
    assert run(p) is PipelineState.FAILED
    assert project.reports == []


def test_a_pipeline_on_its_data_pipeline_store_leaves_the_baseline_alone(project, baseline, caplog):
    p = debias_pipeline(baseline)
    p.store = baseline.store  # e.g. run as a child phase of the data pipeline
    p.store.repaired_datasets.append(make_dataset(REPAIRED))
    p.store.issues_summary, p.store.nr_issues_tested = SUMMARY, 6
    p.store.all_segment_labels = ["s1"]
    before = dict(baseline.store.kpis)
    assert run(p, caplog) is PipelineState.COMPLETE
    assert baseline.store.kpis == before
    assert project.reports[-1]["debias_pipeline_kpis"]["decrease_in_diff_priv_unpriv_due_mislabel"] == \
        pytest.approx(75.0)
    assert any(lvl == "WARNING" for lvl, _ in records(caplog, p))


# --- with the project and its database ------------------------------------------------

def test_recorded_pipelines_report_to_the_current_project():
    proj = ravo_core.get_current_project()
    before = {k: (len(v) if isinstance(v, list) else v) for k, v in proj.kpis.items()}
    ds = make_dataset(BASELINE)
    xt, yt = ds.x_train, ds.y_train
    base = BaselinePipeline(ds, Model(model_architecture=DecisionTreeClassifier(random_state=0)),
                            [FitModelStep(xt, yt),
                             CalculateMetricsStep(x=ds.x_valid, label=ds.y_valid, protected=ds.protected_valid,
                                                  bias_params=BIAS),
                             DataPipelineKPIsStep()], None, name="recorded baseline", record_to_db=True)
    assert base.project is proj and base.id > 0
    assert run(base) is PipelineState.COMPLETE
    assert proj.kpis["nr_pipelines_run"] == before["nr_pipelines_run"] + 1
    record = proj.kpis["data_pipeline_kpis"][-1]
    assert (record["pipeline_id"], record["pipeline_name"]) == (base.id, "recorded baseline")
    assert record["diff_priv_unpriv_due_mislabel"] == pytest.approx(20.0)
    assert "data pipeline" in proj.kpis["types_pipeline_run"]

    p = debias_pipeline(base, name="recorded debias", record_to_db=True)
    assert run(p) is PipelineState.COMPLETE
    assert len(proj.kpis["debias_pipeline_kpis"]) == before["debias_pipeline_kpis"] + 1
    record = proj.kpis["debias_pipeline_kpis"][-1]
    assert record["pipeline_name"] == "recorded debias"
    assert record["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(75.0)
    assert proj.kpis["nr_pipelines_run"] == before["nr_pipelines_run"] + 1  # a debias report adds none
    assert base.store.kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(20.0)


def test_unrecorded_pipelines_leave_the_project_alone():
    import copy
    proj = ravo_core.get_current_project()
    before = copy.deepcopy(proj.kpis)
    ids = lambda: [getattr(p, "id", None) for p in (proj.get_final_pipeline(), proj.get_initial_pipeline())]
    final_and_initial = ids()
    ds = make_dataset(BASELINE)
    base = BaselinePipeline(ds, fitted_model(), [DataPipelineKPIsStep()], None, name="inner baseline")
    assert run(base) is PipelineState.COMPLETE
    p = debias_pipeline(base, name="inner debias", record_to_db=False)
    assert run(p) is PipelineState.COMPLETE
    # The figures are still computed into the stores; only the project report is left out.
    assert base.store.kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(20.0)
    assert p.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(75.0)
    assert proj.kpis == before
    assert ids() == final_and_initial
