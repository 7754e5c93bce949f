// ravo_core.db.handlers: the database side of the event bus. Pipelines and projects
// announce what happened; these handlers write the records, decide whether a pipeline may
// run and hand every written record to the dashboard client.
#include "python/db/block.h"
#include "python/db/internal.h"
#include "python/db/session.h"
#include "python/core/modules.h"

#include <unordered_set>

namespace ravo::py {
namespace {

std::string text(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

// The project record with the given id; an error when there is none, raised before
// anything is committed.
nb::object project_record(nb::handle session, nb::handle id) {
  nb::object record = id.is_none() ? nb::none() : session.attr("get")(models_attr("ProjectRecord"), id);
  if (record.is_none()) {
    PyErr_SetString(models_attr("NoResultFound").ptr(), ("There is no project with id " + text(id)).c_str());
    throw nb::python_error();
  }
  return record;
}

// Read without its snapshot: the handlers change other columns (or write a new snapshot),
// and the old one is as large as the pipeline's data.
nb::object pipeline_record(nb::handle session, nb::handle id) {
  nb::object record = id.is_none() ? nb::none()
                                   : dbi::get(dbi::session_core(session), dbi::mapper_of(models_attr("PipelineRecord")), id,
                                              {"raw_pipeline"});
  if (record.is_none()) {
    PyErr_SetString(models_attr("NoResultFound").ptr(), ("There is no pipeline with id " + text(id)).c_str());
    throw nb::python_error();
  }
  return record;
}

// A pipeline with a row of its own: recorded, and its id written back.
bool recorded(nb::handle pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return false;
  nb::object id = pipeline.attr("id");
  return !id.is_none() && !id.equal(nb::int_(-1));
}

// ---------------------------------------------------------------- project handlers

// Every writing handler below runs its transaction in a block that is run again while
// another process or thread holds the database locked (with_write_session); the
// write-back and DB_RECORD_CREATED follow the commit once.
void raise_created(nb::handle, nb::handle record) { raise_event("DB_RECORD_CREATED", record); }

void store_created_project(nb::handle project) {
  with_write_session(
      [&](nb::handle s) -> nb::object {
        nb::object record = models_attr("ProjectRecord").attr("to_db")(s, project);
        s.attr("add")(record);
        s.attr("commit")();
        return record;
      },
      [&](nb::handle, nb::handle record) {
        nb::setattr(project, "id", record.attr("id"));
        raise_event("DB_RECORD_CREATED", record);
      });
}

// Writes one column of a project's record and announces the record.
void update_project_column(nb::handle id, const char* column, nb::handle value) {
  with_write_session(
      [&](nb::handle s) -> nb::object {
        nb::object record = project_record(s, id);
        nb::setattr(record, column, value);
        s.attr("commit")();
        return record;
      },
      raise_created);
}

void store_updated_project(nb::handle project) { update_project_column(project.attr("id"), "name", project.attr("name")); }

void assign_final_pipeline(nb::handle pipeline) {
  // A pipeline without a row of its own would leave the project pointing at nothing.
  if (!recorded(pipeline)) return;
  update_project_column(pipeline.attr("project_id"), "final_pipeline_id", pipeline.attr("id"));
}

void store_updated_kpis(nb::handle project, nb::handle kpis) {
  dbi::KpiReport* report = dbi::pending_kpi_report(project);
  nb::object id = project.attr("id");
  // Raised by someone else than update_kpis: the dictionary is written whole.
  if (!report) return update_project_column(id, "kpis", kpis);
  with_write_session(
      [&](nb::handle s) -> nb::object {
        // The report is applied to what is stored (re-read, add, write), so the reports of
        // other processes on the same project are kept as well.
        dbi::apply_kpi_report(s, id, *report);
        s.attr("commit")();
        return project_record(s, id);
      },
      raise_created);
}

void validate_permissions_to_run_pipeline(nb::handle project) {
  nb::object session = models_attr("get_session")();
  nb::object user = models_attr("User").attr("get_current_user")(session);
  nb::object id = project.attr("id");
  if (!truthy(id)) return;
  nb::setattr(project, "run_validated", nb::bool_(false));
  nb::object records = models_attr("ProjectRecord");
  nb::object record = session.attr("query")(records).attr("filter")(records.attr("id").attr("__eq__")(id)).attr("first")();
  if (record.is_none()) {
    PyErr_SetString(models_attr("NoResultFound").ptr(), ("There is no project with id " + text(id)).c_str());
    throw nb::python_error();
  }
  nb::object user_id = user.attr("id");
  nb::object owner_id = record.attr("owner_id");
  bool owner = !owner_id.is_none() && owner_id.equal(user_id);
  nb::object c = models_attr("Contributor");
  nb::object writers = session.attr("query")(c)
                           .attr("filter")(c.attr("project_id").attr("__eq__")(record.attr("id")),
                                           c.attr("user_id").attr("__eq__")(user_id),
                                           c.attr("read_only").attr("__eq__")(nb::bool_(false)))
                           .attr("count")();
  nb::setattr(project, "run_validated", owner ? nb::object(nb::bool_(true)) : writers);
}

void push_content_to_dashboard(nb::handle record) { lookup("ravo_core.saas", "submit_record_to_dashboard")(record); }

// ---------------------------------------------------------------- pipeline handlers

nb::object public_class(const char* name) {
  nb::object root = nb::module_::import_("ravo_core");
  return nb::getattr(root, name, nb::none());
}

bool instance_of_any(nb::handle obj, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    nb::object cls = public_class(n);
    if (!cls.is_none() && nb::isinstance(obj, cls)) return true;
  }
  return false;
}

nb::object get_pipeline_parent(nb::handle pipeline, nb::handle pipeline_type) {
  // Unrecorded pipelines share one registry key, so parent links may come back round.
  std::unordered_set<PyObject*> seen{pipeline.ptr()};
  nb::object current = nb::borrow(pipeline);
  while (true) {
    nb::object parent = current.attr("parent");
    if (parent.is_none() || !seen.insert(parent.ptr()).second) return nb::none();
    if (nb::isinstance(parent, pipeline_type)) return parent;
    current = parent;
  }
}

nb::object get_metric_from_pipeline(nb::handle pipeline, nb::handle metric_type) {
  if (pipeline.is_none()) return nb::list();
  nb::object key = nb::str("{}_metrics").format(metric_type);
  nb::object metrics = pipeline.attr("store").attr("get")(key, nb::dict());
  nb::object name = pipeline.attr("name");
  if (truthy(metrics.attr("__contains__")(name))) return metrics[name];
  const char* ancestor = nullptr;
  if (instance_of_any(pipeline, {"IdentifyBiasSources", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipeline",
                                 "IdentifyFeatureLeakPipelineAuto"}))
    ancestor = "DataPipeline";
  else if (instance_of_any(pipeline, {"RepairResamplePipeline"}))
    ancestor = "DebiasPipeline";
  if (ancestor) {
    nb::object cls = public_class(ancestor);
    if (!cls.is_none()) return get_metric_from_pipeline(get_pipeline_parent(pipeline, cls), metric_type);
  }
  return nb::list();
}

void store_pipeline(nb::handle pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  if (!truthy(pipeline.attr("project_id")))
    nb::setattr(pipeline, "project_id", lookup("ravo_core.project", "get_current_project")().attr("id"));
  with_write_session(
      [&](nb::handle s) -> nb::object {
        nb::object record = models_attr("PipelineRecord").attr("to_db")(s, pipeline);
        s.attr("add")(record);
        // Read under the write lock, so two first pipelines cannot both become the initial one.
        dbi::begin_write(s);
        nb::object project = project_record(s, pipeline.attr("project_id"));
        s.attr("refresh")(project);  // the session may hold it from before the lock
        if (!truthy(project.attr("initial_pipeline_id"))) {
          s.attr("flush")();
          nb::setattr(project, "initial_pipeline_id", record.attr("id"));
        }
        s.attr("commit")();
        return record;
      },
      [&](nb::handle, nb::handle record) {
        nb::setattr(pipeline, "id", record.attr("id"));
        raise_event("DB_RECORD_CREATED", record);
      });
}

void record_pipeline_run(nb::handle pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  with_write_session(
      [&](nb::handle s) -> nb::object {
        nb::object record = pipeline_record(s, pipeline.attr("id"));
        nb::setattr(record, "start_date", pipeline.attr("start_date"));
        nb::setattr(record, "last_modified_date", lookup("datetime", "datetime").attr("now")(lookup("datetime", "timezone").attr("utc")).attr("replace")(nb::arg("tzinfo") = nb::none()));
        nb::setattr(record, "state", pipeline.attr("state"));
        // A parent without a row of its own (id -1) is no parent in the database.
        nb::object parent_id = pipeline.attr("parent_id");
        if (truthy(parent_id) && !parent_id.equal(nb::int_(-1))) nb::setattr(record, "parent_id", parent_id);
        s.attr("add")(record);
        nb::object metrics_cls = models_attr("MetricsRecord");
        nb::object metrics = record.attr("metrics");
        for (const char* kind : {"computed", "diff", "protected"}) {
          nb::object results = get_metric_from_pipeline(pipeline, nb::str(kind));
          for (nb::handle result : results)
            metrics.attr("append")(metrics_cls(nb::arg("kind") = kind, nb::arg("result") = result));
        }
        nb::object loads = lookup("json", "loads"), dumps = lookup("json", "dumps");
        nb::object store = pipeline.attr("store");
        nb::object summary = loads(store.attr("get")("issues__summary_json", "[]"));
        for (nb::handle entry : summary)
          if (PyDict_Check(entry.ptr()) && PyDict_GetItemString(entry.ptr(), "segments"))
            entry["segments"] = dumps(entry["segments"]);
        nb::setattr(record, "issues_summary", summary);
        nb::setattr(record, "profiler_top5", loads(store.attr("get")("profiler_json_top5", "[]")));
        s.attr("commit")();
        return record;
      },
      raise_created);
}

void record_pipeline_change(nb::handle pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  with_write_session(
      [&](nb::handle s) -> nb::object {
        nb::object record = pipeline_record(s, pipeline.attr("id"));
        nb::object raw = lookup("pickle", "dumps")(pipeline);
        if (dbi::snapshot_fits(s, pipeline, raw, "keeps its earlier snapshot")) nb::setattr(record, "raw_pipeline", raw);
        s.attr("add")(record);
        s.attr("commit")();
        return record;
      },
      raise_created);
}

}  // namespace

void init_db_handlers(nb::module_& root) {
  nb::module_ m = submodule(root, "db.handlers");
  m.def("store_pipeline", &store_pipeline, nb::arg("pipeline"), "Save pipeline information to db");
  m.def("record_pipeline_run", &record_pipeline_run, nb::arg("pipeline"));
  m.def("record_pipeline_change", &record_pipeline_change, nb::arg("pipeline"));
  m.def("store_created_project", &store_created_project, nb::arg("project"), "Save newly created project to database");
  m.def("store_updated_project", &store_updated_project, nb::arg("project"), "Update a project record");
  m.def("assign_final_pipeline", &assign_final_pipeline, nb::arg("pipeline"),
        "Assign the given pipeline to the current pipeline");
  m.def("store_updated_kpis", &store_updated_kpis, nb::arg("project"), nb::arg("kpis"),
        "Update the KPIs on the project record");
  m.def("validate_permissions_to_run_pipeline", &validate_permissions_to_run_pipeline, nb::arg("project"));
  m.def("push_content_to_dashboard", &push_content_to_dashboard, nb::arg("record"));
  m.def("get_metric_from_pipeline", &get_metric_from_pipeline, nb::arg("pipeline").none(), nb::arg("metric_type"),
        "Get Metrics from a pipeline");
  m.def("get_pipeline_parent", &get_pipeline_parent, nb::arg("pipeline"), nb::arg("pipeline_type"),
        "Look for a parent pipeline of a given type");

  m.def("register_db_handlers", [] {
    nb::object reg = events_attr("register_handler");
    nb::object ev = events_attr("Events");
    nb::module_ h = nb::borrow<nb::module_>(nb::module_::import_("ravo_core.db.handlers"));
    const char* table[][2] = {
        {"PIPELINE_CREATED", "store_pipeline"},
        {"PIPELINE_FINISHED", "record_pipeline_run"},
        {"PIPELINE_MODIFIED", "record_pipeline_change"},
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"ASSIGN_FINAL", "assign_final_pipeline"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
    };
    for (auto& row : table) reg(ev.attr(row[0]), h.attr(row[1]));
  });
  nb::list all;
  all.append("register_db_handlers");
  m.attr("__all__") = all;
}

}  // namespace ravo::py
