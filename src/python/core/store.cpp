// ravo_core.store: the key/value store that steps and pipelines share results through.
#include "python/core/modules.h"

namespace ravo::py {
namespace {

// Items under these names stay out of a pickled store; after loading, a read of one goes on to the
// parent store or ends in AttributeError.
constexpr const char* kNoPickle[] = {"dataset", "repaired_datasets", "model", "dataset_loader"};

[[noreturn]] void missing(nb::handle name) {
  PyErr_SetObject(PyExc_AttributeError, name.ptr());
  throw nb::python_error();
}

// Attribute read after ordinary lookup failed: alias, own items, then the parent chain.
nb::object store_getattr(nb::handle self, nb::str name) {
  nb::dict d = instance_dict(self);
  // The instance dict is read directly, since an attribute read of an absent field on self would
  // come back into this function.
  PyObject* alias = PyDict_GetItemString(d.ptr(), "_pipeline_name");
  if (alias && alias != Py_None) {
    int eq = PyObject_RichCompareBool(alias, name.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    // The alias wins over an item of the same name: once a pipeline named "Train" is set,
    // store.train is the store itself.
    if (eq) return nb::borrow(self);
  }
  PyObject* db = PyDict_GetItemString(d.ptr(), "_db");
  // An instance made without __init__, as in unpickling, has no _db until __setstate__ runs.
  if (!db) missing(name);
  PyObject* v = PyDict_GetItemWithError(db, name.ptr());
  if (v) return nb::borrow(v);
  if (PyErr_Occurred()) throw nb::python_error();
  PyObject* parent = PyDict_GetItemString(d.ptr(), "_parent_store");
  // A full attribute read on the parent, so its own alias, items and parent are tried in turn.
  if (parent && parent != Py_None) return nb::handle(parent).attr(name);
  missing(name);
}

}  // namespace

void init_store(nb::module_& root) {
  nb::module_ m = submodule(root, "store");
  nb::set no_pickle;
  for (auto k : kNoPickle) no_pickle.add(nb::str(k));
  m.attr("NO_PICKLE_ITEMS") = no_pickle;

  ClassBuilder c(m, "Store", "Key/value store of a pipeline's results, read through to a parent store.");
  c.def("__init__",
        [](nb::handle self, nb::object parent_store) {
          // A normal assignment would go through __setattr__, which needs _db to exist already.
          set_plain(self, "_db", nb::dict());
          set_plain(self, "_parent_store", parent_store);
          set_plain(self, "_pipeline_name", nb::none());
        },
        nb::arg("parent_store") = nb::none());
  c.def("set_default",
        [](nb::handle self, nb::str field, nb::object default_value) {
          // A value found in a parent store counts as present, even None, so the default is then
          // not stored here.
          if (!has_attr(self, field.c_str())) nb::setattr(self, field, default_value);
        },
        nb::arg("field"), nb::arg("default_value").none());
  c.def("set_pipeline",
        [](nb::handle self, nb::handle pipeline) {
          nb::object lowered = pipeline.attr("name").attr("lower")();
          set_plain(self, "_pipeline_name", lowered);
        },
        nb::arg("pipeline"));
  c.def("__setattr__", [](nb::handle self, nb::str name, nb::object value) {
    if (std::string_view(name.c_str()) == "_pipeline_name") {
      set_plain(self, "_pipeline_name", value);
      return;
    }
    // Even "_db" or "_parent_store" assigned from Python becomes an item here, leaving the real
    // field unchanged.
    nb::dict db = nb::borrow<nb::dict>(instance_dict(self)["_db"]);
    db[name] = value;
  });
  c.def("__getattr__", &store_getattr);
  c.def(
      "get",
      [](nb::handle self, nb::str name, nb::object default_) -> nb::object {
        // Ordinary lookup comes first, so a method's name such as "get" yields the bound method,
        // not an item or the default.
        PyObject* r = PyObject_GetAttr(self.ptr(), name.ptr());
        if (r) return nb::steal(r);
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
          PyErr_Clear();
          return default_;
        }
        throw nb::python_error();
      },
      nb::arg("name"), nb::arg("default").none());
  c.def("__delattr__", [](nb::handle self, nb::str name) {
    nb::dict d = instance_dict(self);
    PyObject* db = PyDict_GetItemString(d.ptr(), "_db");
    // Only the store's own items can be deleted; one readable through the parent raises
    // AttributeError.
    if (!db || !PyDict_Contains(db, name.ptr())) missing(name);
    if (PyDict_DelItem(db, name.ptr()) != 0) throw nb::python_error();
  });
  // The capture shares the set published as NO_PICKLE_ITEMS: changing that set in place takes
  // effect here, rebinding the module attribute does not.
  c.def("__getstate__", [no_pickle](nb::handle self) {
    nb::dict d = instance_dict(self);
    nb::dict content;
    for (auto [k, v] : nb::borrow<nb::dict>(d["_db"])) {
      if (!no_pickle.contains(k)) content[k] = v;
    }
    nb::dict state;
    state["_db"] = content;
    state["_pipeline_name"] = d["_pipeline_name"];
    state["_parent_store"] = d["_parent_store"];
    return state;
  });
  c.def("__setstate__", [](nb::handle self, nb::dict state) {
    for (auto [k, v] : state) {
      // Bypasses __setattr__, which would look for _db before it is restored.
      if (PyObject_GenericSetAttr(self.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
    }
  });
  c.finish();
  m.attr("__all__") = nb::make_tuple("Store", "NO_PICKLE_ITEMS");
}

}  // namespace ravo::py
