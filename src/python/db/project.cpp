// ravo_core.project: the user-facing project, its KPI policy, the stored pipelines it
// reloads, and the process's current project.
#include "python/db/block.h"
#include "python/db/internal.h"
#include "python/core/modules.h"

namespace ravo::py {
namespace {

// The module is looked up by name on every call, not kept in a C++ static. Its attributes hold the
// shared state, so a replaced __current_project or Project class is seen by the next call.
nb::module_ project_module() { return nb::borrow<nb::module_>(nb::module_::import_("ravo_core.project")); }
nb::object project_attr(const char* name) { return lookup("ravo_core.project", name); }

using dbi::default_kpi;
using dbi::kFinalKeys;
using dbi::kInitialKeys;
using dbi::kKpiKeys;
using dbi::kpi_less_equal;

// Overwrites the headline figures in kpis with those of one run's record. The count n must not
// exceed the length of the key array, and a key the record lacks raises, leaving the keys before
// it already copied.
void copy_keys(nb::handle kpis, nb::handle record, const char* const* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) kpis[keys[i]] = record[keys[i]];
}

// Goes through the Python method, so an override in a subclass is respected. The result is none
// for a project without an id or without a row.
nb::object record_of(nb::handle self, nb::handle session) { return self.attr("_get_project_record")(session); }

// The restored pipeline linked from the project's record, or none.
nb::object linked_pipeline(nb::handle self, const char* link) {
  // The link and pipeline_object are both read while the session is open, since either may need
  // the database. A missing record and a missing link both give none, but a snapshot that fails to
  // restore raises to the caller.
  return with_session([&](nb::handle s) -> nb::object {
    nb::object record = record_of(self, s);
    if (record.is_none()) return nb::none();
    nb::object row = record.attr(link);
    if (row.is_none()) return nb::none();
    return row.attr("pipeline_object");
  });
}

// Appends the row's restored pipeline. A snapshot that no longer restores (damaged, or
// naming a class an upgrade renamed) costs that row only: it is named in a warning.
void append_restored(nb::list& out, nb::handle row) {
  nb::object pipeline;
  try {
    pipeline = row.attr("pipeline_object");
  } catch (nb::python_error& e) {
    // Only ordinary exceptions are tied to the row. Running out of memory, or an interrupt such as
    // KeyboardInterrupt, says nothing about the snapshot and must go on to the caller.
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    get_logger("ravo_core.db").attr("warning")("Stored pipeline %s left out: its snapshot cannot be restored (%s)",
                                               row.attr("id"), error_text(e.value()));
    return;
  }
  out.append(pipeline);
}

// Passing the record's id is what marks the project as already stored: __init__ then neither
// raises PROJECT_CREATED nor makes it the current project. Loading a list of projects therefore
// leaves the current one alone.
nb::object from_record_class(nb::handle cls, nb::handle record) {
  return cls(nb::arg("name") = record.attr("name"), nb::arg("_id") = record.attr("id"),
             nb::arg("kpis") = record.attr("kpis"));
}

// Guards the process's current project: threads that ask for it at once get one object,
// and a project made current meanwhile is not overwritten by a load still under way.
nb::object current_project_lock() { return project_module().attr("_current_project_lock"); }

// Runs f with the lock held and releases it on both the normal and the throwing path. The result
// is stored before the release, so f must return a value, which is why a caller with nothing to
// report returns 0.
template <typename F>
auto holding_current_lock(F&& f) {
  nb::object lock = current_project_lock();
  lock.attr("acquire")();
  try {
    auto r = f();
    lock.attr("release")();
    return r;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

nb::object get_current_project() {
  nb::module_ mod = project_module();
  nb::object current = nb::getattr(mod, "__current_project", nb::none());
  // Once a project is cached, this first check answers without taking the lock.
  if (!current.is_none()) return current;
  return holding_current_lock([&] {
    // Checked again under the lock: another thread may have loaded or set a project while this one
    // waited, and loading a second time would give two objects for the same project.
    nb::object held = nb::getattr(mod, "__current_project", nb::none());
    if (!held.is_none()) return held;
    // A write session even for a lookup, because the fallback below stores the default project's
    // id.
    nb::object project = with_write_session([&](nb::handle s) -> nb::object {
      nb::object config = models_attr("Config");
      nb::object records = models_attr("ProjectRecord");
      nb::object id = config.attr("get_current_project_id")(s);
      nb::object row = id.is_none() ? nb::none() : s.attr("get")(records, id);
      if (row.is_none()) {
        // No stored id, or one that names no project: the default project, recorded anew.
        row = records.attr("get_default_project")(s);
        config.attr("set_current_project_id")(s, row.attr("id"));
      }
      return project_attr("Project").attr("from_record")(row);
    });
    // Cached only after the session block has returned. If loading throws, the attribute stays
    // none and the next call tries again.
    mod.attr("__current_project") = project;
    return project;
  });
}

// The id is stored first and the cached object replaced second, both under the lock. If the write
// throws, the process keeps its previous current project. The project must already have its id,
// since that is the value stored.
void set_current_project(nb::handle project) {
  holding_current_lock([&] {
    with_write_session([&](nb::handle s) -> nb::object {
      models_attr("Config").attr("set_current_project_id")(s, project.attr("id"));
      return nb::none();
    });
    project_module().attr("__current_project") = project;
    return 0;
  });
}

nb::object get_all_projects() {
  return with_session([&](nb::handle s) -> nb::object {
    nb::object cls = project_attr("Project");
    nb::list out;
    for (nb::handle row : s.attr("query")(models_attr("ProjectRecord")).attr("all")())
      out.append(cls.attr("from_record")(row));
    return out;
  });
}

// The KPI records of one list as a frame: a row per record, columns as keys first appear.
nb::object kpi_frame(nb::handle records) {
  nb::object pd = nb::module_::import_("pandas");
  // None, an empty list and anything that is not a list all give a frame without columns, which
  // the caller uses to leave it out.
  if (!records.is_none() && PyList_Check(records.ptr()) && nb::len(records) > 0) return pd.attr("DataFrame")(records);
  return pd.attr("DataFrame")();
}

// Construction, name, text and equality by id.
void def_identity(ClassBuilder& p) {
  p.def(
      "__init__",
      [](nb::handle self, nb::object name, nb::object _id, nb::object kpis) {
        // Written as _name, not through the name property, so construction does not raise
        // PROJECT_UPDATED.
        set_plain(self, "_name", name);
        set_plain(self, "id", _id);
        set_plain(self, "run_validated", nb::bool_(false));
        // A non-empty kpis is used as it is, not copied, so the defaults below are added to the
        // caller's own object. None or an empty dict is replaced by a new dict.
        nb::object k = !kpis.is_none() && truthy(kpis) ? kpis : nb::object(nb::dict());
        for (const char* key : kKpiKeys)
          if (!truthy(k.attr("__contains__")(key))) k[key] = default_kpi(key);
        set_plain(self, "kpis", k);
        // No id means a new project. The event comes first because set_current_project stores
        // self.id, so a handler that gives the project its id has to have run by then.
        if (_id.is_none()) {
          raise_event("PROJECT_CREATED", self);
          project_attr("set_current_project")(self);
        }
      },
      nb::arg("name").none(), nb::arg("_id").none() = nb::none(), nb::arg("kpis").none() = nb::none());
  p.property(
      "name", [](nb::handle self) { return nb::object(instance_dict(self)["_name"]); },
      [](nb::handle self, nb::handle new_value) {
        // Set before the event, so handlers that read the project see the new name. The event is
        // raised even when the name is unchanged.
        set_plain(self, "_name", new_value);
        raise_event("PROJECT_UPDATED", self);
      });
  // Both parts go through str, so a project with id 3 named demo prints as <RAVO:Project [3]
  // demo>, and a missing id prints as None.
  p.def("__repr__", [](nb::handle self) {
    return "<RAVO:Project [" + nb::cast<std::string>(nb::str(nb::handle(self.attr("id")))) + "] " +
           nb::cast<std::string>(nb::str(nb::handle(self.attr("name")))) + ">";
  });
  p.classmethod("from_record", &from_record_class, nb::arg("cls"), nb::arg("record"));
  p.def(
      "__eq__",
      [](nb::handle self, nb::handle o) {
        // An object of another type is simply unequal. Two projects that both have no id compare
        // equal, because only the ids are looked at.
        if (!nb::isinstance(o, project_attr("Project"))) return false;
        int r = PyObject_RichCompareBool(self.attr("id").ptr(), o.attr("id").ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r != 0;
      },
      nb::arg("o").none(), "Projects with matching ids are considered the same");
  p.def(
      "__ne__", [](nb::handle self, nb::handle o) { return !truthy(self.attr("__eq__")(o)); }, nb::arg("o").none());
  // Equality depends on an id that can be assigned after construction, so projects are unhashable:
  // they cannot be dict keys or set members.
  p.attr("__hash__", nb::none());
}

void def_pickling(ClassBuilder& p) {
  p.def("__getstate__", [](nb::handle self) {
    // Pickled with every pipeline snapshot: the per-run KPI records stay in the project's
    // row (they would make each snapshot as large as the whole history).
    nb::dict state = nb::borrow<nb::dict>(instance_dict(self).attr("copy")());
    nb::object kpis = state.get("kpis", nb::none());
    if (PyDict_Check(kpis.ptr())) {
      // The outer copy is shallow and still shares the kpis dict with the live project. Without
      // this second copy, emptying the lists would wipe the history of the project being pickled.
      nb::dict k = nb::borrow<nb::dict>(kpis.attr("copy")());
      for (const char* key : {"data_pipeline_kpis", "debias_pipeline_kpis"})
        if (PyList_Check(k.get(key, nb::none()).ptr())) k[key] = nb::list();
      state["kpis"] = k;
    }
    return state;
  });
}

// The project's record and the pipelines stored under it.
void def_pipeline_lookups(ClassBuilder& p) {
  p.def(
      "_get_project_record",
      [](nb::handle self, nb::handle session) -> nb::object {
        nb::object id = self.attr("id");
        if (id.is_none()) return nb::none();
        return session.attr("get")(models_attr("ProjectRecord"), id);
      },
      nb::arg("session"), "Helper to get the project DB record");
  p.def("get_initial_pipeline", [](nb::handle self) { return linked_pipeline(self, "initial_pipeline"); });
  p.def("get_final_pipeline", [](nb::handle self) { return linked_pipeline(self, "final_pipeline"); });
  // A string is looked up by name and must match exactly one row, otherwise it raises. An integer
  // is looked up by primary key and gives none when no row has it. A row without a stored snapshot
  // also gives none.
  p.def(
      "get_data_pipeline",
      [](nb::handle self, nb::handle id) {
        return with_session([&](nb::handle s) -> nb::object {
          nb::object records = models_attr("PipelineRecord");
          nb::object row;
          if (PyUnicode_Check(id.ptr())) {
            std::string name = nb::cast<std::string>(id);
            try {
              // Calling __eq__ on the column builds the query condition; it does not compare
              // anything here. The call to one() then raises for zero matches and for several.
              row = s.attr("query")(records).attr("filter")(records.attr("name").attr("__eq__")(id)).attr("one")();
            } catch (nb::python_error& e) {
              const char* error = e.matches(models_attr("NoResultFound"))          ? "NoResultFound"
                                  : e.matches(models_attr("MultipleResultsFound")) ? "MultipleResultsFound"
                                                                                    : nullptr;
              if (!error) throw;
              std::string msg = std::string(error[0] == 'N' ? "There are no pipelines matching "
                                                            : "Found more than one pipeline with the name ") + name;
              // Raises the same exception type again with the pipeline's name in the message, so
              // callers that catch either type still work. Other errors were rethrown unchanged
              // above.
              PyErr_SetString(models_attr(error).ptr(), msg.c_str());
              throw nb::python_error();
            }
          } else if (PyLong_Check(id.ptr())) {
            row = s.attr("get")(records, id);
          } else {
            PyErr_SetString(PyExc_TypeError, "id should either be an integer id or string name");
            throw nb::python_error();
          }
          if (row.is_none() || row.attr("raw_pipeline").is_none()) return nb::none();
          return row.attr("pipeline_object");
        });
      },
      nb::arg("id").none());
  p.def("get_all_data_pipelines", [](nb::handle self) {
    return with_session([&](nb::handle s) -> nb::object {
      nb::list out;
      nb::object record = record_of(self, s);
      if (record.is_none()) return out;
      // Rows without a snapshot are skipped silently, while those whose snapshot fails to restore
      // are skipped with a warning. The list can therefore be shorter than the project's stored
      // rows.
      for (nb::handle row : record.attr("data_pipelines"))
        if (!row.attr("raw_pipeline").is_none()) append_restored(out, row);
      return out;
    });
  });
}

void def_update_kpis(ClassBuilder& p) {
  // Folds one run into the in-memory KPIs, then raises an event carrying the result. Arguments
  // left as none, and also zeros and empty dicts, count as not reported. A debias report needs
  // pipeline_object whenever that pipeline is to become the final one.
  p.def(
      "update_kpis",
      [](nb::handle self, nb::handle types_pipeline_run, nb::handle nr_pipelines_run, nb::handle nr_issues_found,
         nb::handle nr_issues_tested, nb::handle data_pipeline_kpis, nb::handle debias_pipeline_kpis,
         nb::handle pipeline_object) {
        nb::object kpis = self.attr("kpis");
        // A tag list stored as none counts as empty.
        nb::object tags = kpis.attr("get")("types_pipeline_run");
        nb::list all = tags.is_none() ? nb::list() : nb::list(tags);
        if (truthy(types_pipeline_run))
          for (nb::handle t : types_pipeline_run) all.append(t);
        // The set drops duplicates: stored [a] with reported [a, b] leaves a and b once each.
        // Their order is not kept, and tags must be hashable.
        kpis["types_pipeline_run"] = nb::list(nb::set(all));

        const std::pair<const char*, nb::handle> counts[] = {
            {"nr_pipelines_run", nr_pipelines_run}, {"nr_issues_found", nr_issues_found}, {"nr_issues_tested", nr_issues_tested}};
        for (auto& [key, value] : counts) {
          if (!truthy(value)) continue;
          // Counts accumulate over runs through Python addition: a stored 5 and a reported 3
          // become 8.
          PyObject* sum = PyNumber_Add(nb::object(kpis[key]).ptr(), value.ptr());
          if (!sum) throw nb::python_error();
          kpis[key] = nb::steal(sum);
        }

        bool data = truthy(data_pipeline_kpis), debias = truthy(debias_pipeline_kpis);
        if (data) kpis["data_pipeline_kpis"].attr("append")(data_pipeline_kpis);
        if (debias) kpis["debias_pipeline_kpis"].attr("append")(debias_pipeline_kpis);

        // What this report does, for the handler that applies it to the stored row.
        dbi::KpiReport report;
        report.project = self.ptr();
        report.tags = types_pipeline_run;
        report.nr_pipelines_run = nr_pipelines_run;
        report.nr_issues_found = nr_issues_found;
        report.nr_issues_tested = nr_issues_tested;
        report.data = data_pipeline_kpis;
        report.debias = debias_pipeline_kpis;

        // Without a final pipeline there is nothing to beat, so the first debias run becomes final
        // and supplies the headline figures.
        if (debias && self.attr("get_final_pipeline")().is_none()) {
          report.final_first = true;
          pipeline_object.attr("assign_final")();
          copy_keys(kpis, debias_pipeline_kpis, kFinalKeys, 3);
        }
        // The link is asked for again, not remembered, so this branch can also run right after the
        // one above has assigned a final pipeline. The flag records that the comparison took
        // place, not that it was won.
        if (debias && !self.attr("get_final_pipeline")().is_none()) {
          report.final_second = true;
          const char* key = "decrease_in_diff_priv_unpriv_due_mislabel";
          // The stored figure is on the left, so a tie goes to the newer run. With 0.10 stored, a
          // run reporting 0.10 or 0.15 replaces it and one reporting 0.05 does not.
          if (kpi_less_equal(kpis[key], debias_pipeline_kpis[key])) {
            pipeline_object.attr("assign_final")();
            copy_keys(kpis, debias_pipeline_kpis, kFinalKeys, 3);
          }
        }
        // Unlike the final case, only the figures are copied; no pipeline is assigned at this
        // point. The next check therefore depends on what the project's record links to.
        if (data && self.attr("get_initial_pipeline")().is_none()) {
          report.initial_first = true;
          copy_keys(kpis, data_pipeline_kpis, kInitialKeys, 4);
        }
        if (data && !self.attr("get_initial_pipeline")().is_none()) {
          report.initial_second = true;
          const char* key = "diff_priv_unpriv_due_mislabel";
          // Same rule as for the final pipeline: with 0.20 stored, a run reporting 0.20 or more
          // replaces the initial figures and a lower one leaves them.
          if (kpi_less_equal(kpis[key], data_pipeline_kpis[key])) copy_keys(kpis, data_pipeline_kpis, kInitialKeys, 4);
        }
        // Must be created before the event and stay alive through it, so that the handler runs
        // while the report is pending. It ends when the function returns or the event throws.
        dbi::KpiReportScope pending(report);
        raise_event("PROJECT_KPIS_UPDATED", self, kpis);
      },
      nb::arg("types_pipeline_run").none() = nb::none(), nb::arg("nr_pipelines_run").none() = nb::none(),
      nb::arg("nr_issues_found").none() = nb::none(), nb::arg("nr_issues_tested").none() = nb::none(),
      nb::arg("data_pipeline_kpis").none() = nb::none(), nb::arg("debias_pipeline_kpis").none() = nb::none(),
      nb::arg("pipeline_object").none() = nb::none());
}

// KPIs as JSON and as a frame, pipelines by type.
void def_views(ClassBuilder& p) {
  p.def(
      "get_kpis", [](nb::handle self) { return lookup("json", "dumps")(self.attr("kpis"), nb::arg("indent") = 2); },
      "Get all KPIs from the project");
  p.def(
      "get_kpis_dataframe",
      [](nb::handle self) {
        nb::object pd = nb::module_::import_("pandas");
        nb::object kpis = self.attr("kpis");
        nb::list frames;
        for (const char* key : {"data_pipeline_kpis", "debias_pipeline_kpis"}) {
          nb::object f = kpi_frame(kpis.attr("get")(key));
          // Empty frames add no rows or columns; leaving them out keeps the column types.
          if (nb::len(nb::object(f.attr("columns"))) > 0) frames.append(f);
        }
        // pandas refuses to concatenate an empty list, so a project without runs gets a plain
        // empty frame.
        nb::object frame = nb::len(frames) == 0 ? pd.attr("DataFrame")() : pd.attr("concat")(frames);
        // Each frame brings its own row numbers: two data runs and three debias runs would be
        // numbered 0, 1, 0, 1, 2. Resetting the index gives 0 to 4.
        return frame.attr("reset_index")(nb::arg("drop") = true);
      },
      "Return a DataFrame with kpis from the DataPipelines and DebiasPipelines");
  p.def(
      "get_all_pipelines_by_type",
      [](nb::handle self, nb::handle pipeline_type) {
        nb::list out;
        for (nb::handle pl : self.attr("get_all_data_pipelines")())
          if (nb::isinstance(pl, pipeline_type)) out.append(pl);
        return out;
      },
      nb::arg("pipeline_type"));
}

}  // namespace

void init_project(nb::module_& root) {
  nb::module_ m = submodule(root, "project", "Define user facing project API");
  m.attr("__current_project") = nb::none();
  // Reentrant, so a thread that already holds the lock can take it again, for instance if code run
  // while a project loads sets the current project. A plain lock would deadlock there.
  m.attr("_current_project_lock") = lookup("threading", "RLock")();

  ClassBuilder p(m, "Project", "RAVO Project object");
  def_identity(p);
  def_pickling(p);
  def_pipeline_lookups(p);
  def_update_kpis(p);
  def_views(p);
  // The class is completed before the module functions are added. Those functions look up Project
  // by name when called, so it has to be in the module by the first call.
  p.finish();

  m.def("get_current_project", &get_current_project);
  m.def("set_current_project", &set_current_project, nb::arg("project"));
  m.def("get_all_projects", &get_all_projects);
  m.attr("__all__") = nb::make_tuple("Project", "get_current_project", "set_current_project", "get_all_projects");
}

}  // namespace ravo::py
