// ravo_core.db.events: the synchronous in-process event bus.
#include "python/core/modules.h"

namespace ravo::py {

void init_events(nb::module_& root) {
  nb::module_ m = submodule(root, "db.events", "Decoupling database and rest of apps.");
  nb::list members;
  const char* table[][2] = {
      {"PIPELINE_CREATED", "pipeline-created"},
      {"PIPELINE_FINISHED", "pipeline-finished"},
      {"PIPELINE_MODIFIED", "pipeline-modified"},
      {"PROJECT_CREATED", "project-created"},
      {"PROJECT_UPDATED", "project-updated"},
      {"PROJECT_KPIS_UPDATED", "project-kpis-updated"},
      {"ASSIGN_FINAL", "assign-final-pipeline"},
      {"DB_RECORD_CREATED", "db-record-created"},
      {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate-permissions-to-run-pipeline"},
  };
  for (auto& row : table) members.append(nb::make_tuple(row[0], row[1]));
  make_enum(m, "Events", members);

  // Reading a missing key with item access makes its empty list, like a defaultdict.
  nb::object handlers = lookup("collections", "defaultdict")(ClassBuilder::builtin("list"));
  m.attr("EVENT_HANDLERS") = handlers;

  m.def(
      "register_handler",
      [handlers](nb::handle event_type, nb::handle handler) {
        nb::list l = nb::borrow<nb::list>(handlers[event_type]);
        l.append(handler);
      },
      nb::arg("event_type"), nb::arg("handler"));
  m.def(
      "handle_event",
      [handlers](nb::handle event_name, nb::args args) {
        PyObject* l = PyDict_GetItemWithError(handlers.ptr(), event_name.ptr());
        if (!l) {
          if (PyErr_Occurred()) throw nb::python_error();
          return;
        }
        // A copy, so that a handler registering another one does not change this round.
        nb::list todo = nb::steal<nb::list>(PyList_GetSlice(l, 0, PY_SSIZE_T_MAX));
        for (nb::handle h : todo) h(*args);
      },
      nb::arg("event_name"), nb::arg("args"));
  m.attr("__all__") = nb::make_tuple("handle_event", "register_handler", "Events");
}

}  // namespace ravo::py
