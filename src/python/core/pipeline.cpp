// ravo_core.pipeline: PipelineState, Pipeline, Step, the framework logger and the
// registry of pipelines by id.
#include "python/core/modules.h"
#include "python/core/pipeline.h"

namespace ravo::py {
namespace {

nb::object events_attr(const char* name) { return lookup("ravo_core.db.events", name); }

// The error of the ordinary kind (not an interruption or exit request).
bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

}  // namespace

// Permission is denied by default: the flag is cleared first, so an approval left from an earlier
// run cannot count, and a handler of the event has to set run_validated on the project before
// raise_event returns. With no handler answering, the flag stays false and the run is refused.
bool pipeline_run_permitted(nb::handle self) {
  nb::object project = self.attr("project");
  nb::setattr(project, "run_validated", nb::bool_(false));
  raise_event("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", project);
  return truthy(project.attr("run_validated"));
}

namespace {

// Raises a RuntimeError `message` whose cause is the error `e` being handled, so the log
// shows both the phase that failed and the phase's own trace.
[[noreturn]] void raise_from(nb::python_error& e, const std::string& message) {
  // The exception is built as an object first because the cause has to be attached to it before it
  // becomes the pending Python error. Both PyException_SetCause and PyException_SetContext take
  // over a reference, hence one inc_ref for each; sharing a single reference would release the
  // cause once too often. The final throw picks up the error that PyErr_SetObject left pending.
  nb::object err = nb::borrow(PyExc_RuntimeError)(message);
  nb::object cause = nb::borrow(e.value());
  PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(PyExc_RuntimeError, err.ptr());
  throw nb::python_error();
}

// One child pipeline as a phase of `self`. The later elements build on the phase's results,
// so a phase that raised, failed or was refused stops the run, with an error naming it.
void run_phase(nb::handle self, nb::handle element, nb::handle log, nb::handle state_enum) {
  // The name is copied up front because the error messages below still need it after the phase has
  // run.
  const std::string name = str_of(element.attr("name"));
  log.attr("info")("Start Phase " + name);
  // A parent set earlier is kept. Otherwise the phase goes under this pipeline, or, when this
  // pipeline's id is None or 0, under this pipeline's own parent. An id of -1 passes as usable, so
  // it is handed on as it stands.
  if (!truthy(element.attr("parent_id"))) {
    nb::object id = self.attr("id");
    bool usable = !id.is_none() && !id.equal(nb::int_(0));
    nb::setattr(element, "parent_id", usable ? id : self.attr("parent_id"));
  }
  // The phase gives up its own store for this pipeline's one, which is how a later phase sees what
  // an earlier phase wrote. It has to happen before run.
  nb::setattr(element, "store", self.attr("store"));
  // This keeps the date object itself, for the identity test after the run. A permitted run stores
  // a fresh object from utc_now, so even two equal times would count as a new start.
  nb::object started = element.attr("start_date");
  try {
    element.attr("run")();
  } catch (nb::python_error& e) {
    // Interruptions and exit requests go on unchanged; wrapping them in a RuntimeError would make
    // the outer run record them as an ordinary failure.
    if (!is_ordinary(e)) throw;
    raise_from(e, "Phase " + name + " raised " + error_text(e.value()));
  }
  // A refused run leaves start_date alone.
  const bool refused = element.attr("start_date").is(started);
  // State alone is not enough: a phase that completed earlier and is now refused still says
  // COMPLETE. The reverse also matters, since a child's run logs an ordinary error and returns
  // normally, so its failure shows up here as a state other than COMPLETE.
  if (refused || !element.attr("state").is(state_enum.attr("COMPLETE")))
    raise(PyExc_RuntimeError, "Phase " + name + (refused ? " was not permitted to run" : " did not complete"));
  log.attr("info")("Completed Phase " + name);
}

}  // namespace

// Ordinary errors from the steps end here: they are logged, the state becomes FAILED and the call
// returns normally, so a caller has to read the state to learn the outcome. The finished event
// follows both COMPLETE and FAILED. An interruption or exit request leaves through the rethrow
// without that event.
void pipeline_run_steps(nb::handle self, const RunHooks& hooks) {
  nb::object pipeline_cls = lookup("ravo_core.pipeline", "Pipeline");
  nb::object state_enum = lookup("ravo_core.pipeline", "PipelineState");
  // Called through the attribute, so a subclass's override is used. It runs before the try block:
  // an error here reaches the caller, with the state and start_date untouched and no finished
  // event.
  self.attr("init_steps")();
  nb::object log = self.attr("log");
  log.attr("info")("Starting pipeline");
  nb::setattr(self, "start_date", utc_now());
  nb::setattr(self, "state", state_enum.attr("RUNNING"));
  try {
    for (nb::handle element : self.attr("steps")) {
      // A nested pipeline goes through run_phase, which checks its outcome; a plain step gets the
      // logger and this pipeline and reports failure by raising.
      if (nb::isinstance(element, pipeline_cls)) {
        if (hooks.before_phase) hooks.before_phase(element);
        run_phase(self, element, log, state_enum);
        // Leaving the loop early still reaches the COMPLETE line below, so a stop asked for by the
        // hook counts as success.
        if (hooks.after_phase && hooks.after_phase(element)) break;
      } else {
        element.attr("execute")(log, self);
      }
    }
    nb::setattr(self, "state", state_enum.attr("COMPLETE"));
    log.attr("info")("Completed pipeline");
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    nb::object exc = nb::borrow(e.value());
    log.attr("error")("Execution failed.");
    log.attr("error")(exc, nb::arg("exc_info") = exc);
    nb::setattr(self, "state", state_enum.attr("FAILED"));
  }
  raise_event("PIPELINE_FINISHED", self);
}

namespace {

// Type, construction and the default name.
void def_construction(ClassBuilder& p, nb::object logger, nb::object registry, nb::object state_enum) {
  p.attr("TYPE", nb::str("base"));
  p.def(
      "__init__",
      [logger, registry, state_enum](nb::handle self, nb::object name, nb::object steps, nb::object store,
                                     nb::object inherit_store, nb::object project, nb::object parent_pipeline,
                                     nb::object record_to_db) {
        nb::object store_cls = lookup("ravo_core.store", "Store");
        // The name is settled first because the logger further down is named after it.
        nb::setattr(self, "name", truthy(name) ? name : self.attr("default_pipeline_name")());
        nb::setattr(self, "steps", steps);
        // The order of choice is the store given, then a new one built on inherit_store, then a
        // store that a subclass put on the instance before calling this constructor, and last an
        // empty new one.
        if (truthy(store)) {
          nb::setattr(self, "store", store);
        } else if (truthy(inherit_store)) {
          nb::setattr(self, "store", store_cls(inherit_store));
        } else if (!has_attr(self, "store")) {
          nb::setattr(self, "store", store_cls());
        }
        self.attr("store").attr("set_pipeline")(self);
        nb::setattr(self, "state", state_enum.attr("IDLE"));
        nb::setattr(self, "deleted", nb::bool_(false));
        nb::setattr(self, "child_pipelines", nb::list());
        nb::setattr(self, "id", nb::int_(-1));
        nb::setattr(self, "log", logger.attr("getChild")(self.attr("name")));
        // The parent's id is copied at this moment; if the parent gets another id later, this
        // field does not follow.
        nb::setattr(self, "parent_id", truthy(parent_pipeline) ? parent_pipeline.attr("id") : nb::none());
        nb::setattr(self, "start_date", nb::none());
        nb::object proj = truthy(project) ? project : lookup("ravo_core.project", "get_current_project")();
        nb::setattr(self, "project", proj);
        nb::setattr(self, "project_id", proj.attr("id"));
        nb::setattr(self, "record_to_db", record_to_db);
        // A subclass may set its model before calling this constructor, and that value must
        // survive.
        if (!has_attr(self, "model")) nb::setattr(self, "model", nb::none());
        // The event comes after the fields are filled in, so handlers see a complete pipeline, and
        // before registration, so an id that a handler assigns is the key used below. Without one
        // the key is -1.
        raise_event("PIPELINE_CREATED", self);
        registry[self.attr("id")] = self;
      },
      nb::arg("name") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(),
      nb::arg("inherit_store") = nb::none(), nb::arg("project") = nb::none(),
      nb::arg("parent_pipeline") = nb::none(), nb::arg("record_to_db") = true);

  p.def("default_pipeline_name", [](nb::handle self) {
    // A TYPE of "base" with the number 42 gives "BasePipeline0042", and "my-type" becomes "MyType"
    // since title() capitalises after the hyphen. Numbers run from 1 to 1000 inclusive and are not
    // checked for repeats, so a default name is no unique key.
    nb::object title = self.attr("TYPE").attr("title")().attr("replace")("-", "");
    nb::object number = lookup("random", "randint")(1, 1000);
    return nb::str("{}Pipeline{:04d}").format(title, number);
  });
}

// Parent, children, steps and what the store and model say about the run.
void def_relations(ClassBuilder& p, nb::object registry) {
  // Unrecorded pipelines share the key -1: the newest one would otherwise be its own parent
  // and the algorithm-name lookup would never end.
  p.property("parent", [registry](nb::handle self) -> nb::object {
    nb::object found = registry.attr("get")(self.attr("parent_id"));
    return found.is(self) ? nb::none() : found;
  });
  p.def("init_steps", [](nb::handle self) {
    // The base version creates nothing; it merely insists that steps exist, and an empty list is
    // refused just like None.
    nb::object steps = self.attr("steps");
    if (steps.is_none() || !truthy(steps)) {
      PyErr_SetString(PyExc_NotImplementedError, "Pipeline must define steps");
      throw nb::python_error();
    }
  });
  p.def("delete", [](nb::handle self) {
    // Deletion is a flag, passed down recursively through child_pipelines; nothing is removed from
    // the lists, which is what lets undelete find a pipeline again.
    nb::setattr(self, "deleted", nb::bool_(true));
    nb::list children = nb::borrow<nb::list>(self.attr("child_pipelines"));
    nb::list names;
    for (nb::handle child : children) child.attr("delete")();
    if (nb::len(children) == 0) return;
    for (nb::handle child : children) names.append(nb::str(child.attr("name")));
    self.attr("log").attr("warning")(nb::str("Also deleted child pipelines: ") + nb::str(", ").attr("join")(names));
  });
  p.def(
      "undelete",
      [](nb::handle self, nb::object data_pipeline_id) -> nb::object {
        // Depth-first search for one id. Just the match has its flag cleared: if delete marked a
        // parent and its two children, undeleting one child leaves the parent and the other child
        // deleted. None means the id is not in this tree.
        if (self.attr("id").equal(data_pipeline_id)) {
          nb::setattr(self, "deleted", nb::bool_(false));
          return nb::borrow(self);
        }
        for (nb::handle child : self.attr("child_pipelines")) {
          nb::object found = child.attr("undelete")(data_pipeline_id);
          if (truthy(found)) return found;
        }
        return nb::none();
      },
      nb::arg("data_pipeline_id").none());
  auto getter = [](const char* key) {
    // A missing key yields a new empty dictionary that is not put into the store, so changes to it
    // are lost.
    return [key](nb::handle self) { return self.attr("store").attr("get")(key, nb::dict()); };
  };
  p.def("get_metrics_for_pipeline", getter("computed_metrics"));
  p.def("get_diff_metrics", getter("diff_metrics"));
  p.def("get_protected_metrics", getter("protected_metrics"));
  p.def("get_algorithm_class_name", [](nb::handle self) -> nb::object {
    // The nearest model decides: this pipeline's own, else that of the closest ancestor having
    // one. A model without NAME gives "Unknown" and stops the climb, while None means no model was
    // found up to the top.
    nb::object model = self.attr("model");
    if (!model.is_none()) return has_attr(model, "NAME") ? model.attr("NAME") : nb::str("Unknown");
    nb::object parent = self.attr("parent");
    if (!parent.is_none()) return parent.attr("get_algorithm_class_name")();
    return nb::none();
  });
}

void def_running_and_pickling(ClassBuilder& p, nb::object logger) {
  p.def("run", [](nb::handle self) {
    // A refusal returns silently with start_date unchanged, which is the sign run_phase looks for.
    if (pipeline_run_permitted(self)) pipeline_run_steps(self);
  });
  p.def("__repr__", [](nb::handle self) {
    return nb::str("<{} ({})>").format(self.attr("name"), self.attr("id"));
  });
  p.def("assign_final", [](nb::handle self) { raise_event("ASSIGN_FINAL", self); });
  p.def(
      "add_tag",
      [](nb::handle self, nb::object tag) {
        nb::object store = self.attr("store");
        store.attr("set_default")("tags", nb::list());
        store.attr("tags").attr("append")(tag);
      },
      nb::arg("tag").none());
  p.def("__getstate__", [](nb::handle self) {
    // The copy matters: taking "log" out of the instance's own dictionary would strip the logger
    // from the live pipeline.
    nb::dict state = nb::borrow<nb::dict>(instance_dict(self).attr("copy")());
    if (state.contains("log")) PyDict_DelItemString(state.ptr(), "log");
    return state;
  });
  p.def("__setstate__", [logger](nb::handle self, nb::dict state) {
    // The logger is rebuilt from the saved name. Restoring does not go through __init__, so it
    // raises no creation event and adds nothing to the registry of pipelines by id.
    if (state.contains("name")) state["log"] = logger.attr("getChild")(state["name"]);
    instance_dict(self).attr("update")(state);
  });
}

void define_step(nb::module_& m) {
  // The abstract mark makes Python refuse to instantiate a subclass that does not define execute.
  ClassBuilder s(m, "Step", "A unit of work of a pipeline.");
  s.abstract("execute");
  s.def("__repr__", [](nb::handle self) {
    return nb::str("<Step: {}>").format(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
  });
  s.finish();
}

}  // namespace

void init_pipeline(nb::module_& root) {
  nb::module_ m = submodule(root, "pipeline");

  // The model module is loaded first when it exists.
  if (nb::hasattr(root, "model")) m.attr("model") = root.attr("model");
  // These lookups run at load time, so the events and store modules have to be set up before this
  // one.
  m.attr("Events") = events_attr("Events");
  m.attr("handle_event") = events_attr("handle_event");
  m.attr("Store") = lookup("ravo_core.store", "Store");

  // Level name, logger name and message to standard output, unless the host set up
  // logging already (basicConfig leaves a configured root logger alone).
  nb::object logging = nb::module_::import_("logging");
  logging.attr("basicConfig")(nb::arg("stream") = lookup("sys", "stdout"), nb::arg("level") = logging.attr("INFO"));
  nb::object logger = logging.attr("getLogger")("ravo_core.pipeline");
  m.attr("logger") = logger;

  nb::list states;
  const char* names[] = {"IDLE", "RUNNING", "FAILED", "COMPLETE"};
  for (int i = 0; i < 4; ++i) states.append(nb::make_tuple(names[i], i));
  nb::object state_enum = make_enum(m, "PipelineState", states);

  // The values are held weakly: registration does not keep a pipeline alive, and a parent that has
  // been collected is simply not found.
  nb::object registry = lookup("weakref", "WeakValueDictionary")();
  m.attr("_pipelines_by_id") = registry;

  ClassBuilder p(m, "Pipeline", "Base of every pipeline: an ordered list of steps over a store.");
  // The three helpers fill the builder's namespace and have to run before finish, which creates
  // the class from it.
  def_construction(p, logger, registry, state_enum);
  def_relations(p, registry);
  def_running_and_pickling(p, logger);
  p.finish();

  define_step(m);
  m.attr("__all__") = nb::make_tuple("Pipeline", "Step", "PipelineState");
}

}  // namespace ravo::py
