// ravo_core.saas.serialize: a record and every record reachable from it, flattened into
// tables of rows with links written as (table, id) references.
#include "python/modules.h"

#include <vector>

namespace ravo::py {
namespace {

nb::object record_ref(nb::handle row) {
  nb::dict ref;
  ref["__tablename__"] = row.attr("__tablename__");
  ref["id"] = row.attr("id");
  return ref;
}

// A row being walked: its mapping so far and where its relationships stand.
struct Frame {
  nb::object record, table, id;
  nb::dict row;
  nb::list relationships;
  size_t rel = 0;         // next relationship to read
  nb::list items;         // related rows of the relationship being walked
  size_t item = 0;
  nb::object refs;        // their reference list (one-to-many), or None
  nb::object key;         // that relationship's name
};

struct Walker {
  nb::dict tree;
  nb::object inspect = lookup("ravo_core.db.models", "inspect");
  nb::object datetime_cls = lookup("datetime", "datetime");
  nb::object enum_cls = lookup("enum", "Enum");
  std::vector<Frame> stack;

  // Starts the walk of `record` unless it is a user row or already in the tree.
  void enter(nb::handle record) {
    nb::object table = record.attr("__tablename__");
    nb::object id = record.attr("id");
    if (nb::isinstance<nb::str>(table) && nb::cast<std::string>(table) == "user") return;
    nb::object rows = nb::borrow(PyDict_GetItemWithError(tree.ptr(), table.ptr()));
    if (PyErr_Occurred()) throw nb::python_error();
    if (!rows.is_valid()) {
      rows = nb::dict();
      tree[table] = rows;
    } else {
      int has = PyDict_Contains(rows.ptr(), id.ptr());
      if (has < 0) throw nb::python_error();
      if (has) return;
    }
    // Placed before related rows are walked, so a cycle back to this row stops here.
    rows[id] = nb::dict();

    Frame f;
    f.table = table;
    f.id = id;
    nb::object mapper = inspect(nb::handle((PyObject*)Py_TYPE(record.ptr())));
    for (nb::handle col : mapper.attr("columns")) {
      nb::object key = col.attr("key");
      nb::object value = nb::getattr(record, key);
      if (nb::isinstance(value, datetime_cls)) {
        f.row[key] = value.attr("isoformat")();
      } else if (nb::isinstance(value, enum_cls)) {
        f.row[key] = value.attr("value");
      } else if (PyBytes_Check(value.ptr())) {
        continue;  // binary snapshots do not travel
      } else {
        f.row[key] = value;
      }
    }
    f.relationships = nb::list(mapper.attr("relationships"));
    f.record = nb::borrow(record);
    stack.push_back(std::move(f));
  }

  void run(nb::handle start) {
    enter(start);
    while (!stack.empty()) {
      if (!step(stack.size() - 1)) {
        Frame& f = stack.back();
        nb::object rows = tree[f.table];
        rows[f.id] = f.row;
        stack.pop_back();
      }
    }
  }

  // Advances the frame at `i` by one related row (which may push a new frame); false once
  // the frame is complete.
  bool step(size_t i) {
    Frame& f = stack[i];
    while (f.item >= f.items.size()) {
      if (f.key.is_valid() && f.refs.is_valid() && !f.refs.is_none()) f.row[f.key] = f.refs;
      if (f.rel >= f.relationships.size()) return false;
      nb::handle rel = f.relationships[f.rel++];
      nb::object key = rel.attr("key");
      nb::object value = nb::getattr(f.record, key);
      f.key = key;
      f.item = 0;
      if (value.is_none()) {
        f.items = nb::list();
        f.refs = nb::none();
        continue;
      }
      bool many = nb::cast<std::string>(rel.attr("direction").attr("name")) == "ONETOMANY";
      if (many) {
        f.items = nb::list(value);
        f.refs = nb::list();
      } else {
        f.items = nb::list();
        f.items.append(value);
        f.refs = nb::none();
        // A single reference is stored as soon as the related row's walk is started.
        f.row[key] = record_ref(value);
      }
    }
    nb::object related = f.items[f.item++];
    if (!f.refs.is_none()) nb::borrow<nb::list>(f.refs).append(record_ref(related));
    enter(related);  // may reallocate the stack: `f` is not used after this
    return true;
  }
};

nb::object create_object_tree(nb::handle record, nb::object tree) {
  Walker w;
  if (!tree.is_none()) w.tree = nb::borrow<nb::dict>(tree);
  w.run(record);
  return w.tree;
}

}  // namespace

void init_saas_serialize(nb::module_& root) {
  nb::module_ m = submodule(root, "saas.serialize");
  nb::object typing = nb::module_::import_("typing");
  nb::object any = typing.attr("Any");
  nb::object dict_t = typing.attr("Dict");
  nb::object str_t = lookup("builtins", "str");
  nb::object row_t = dict_t[nb::make_tuple(str_t, any)];
  nb::object rows_t = dict_t[nb::make_tuple(lookup("builtins", "int"), row_t)];
  m.attr("ObjectTree") = dict_t[nb::make_tuple(str_t, rows_t)];
  m.def("_record_ref", &record_ref, nb::arg("row"), "Create a 'record ref' - just the table name and row id");
  m.def("create_object_tree", &create_object_tree, nb::arg("record"), nb::arg("_tree") = nb::none(),
        "Return a nested dictionary of records from a given base record.\n\n"
        "This will be enough to re-assemble at the dashboard side.");
}

}  // namespace ravo::py
