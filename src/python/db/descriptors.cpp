// The classes of the record mapping: Column and Relationship descriptors (relationships
// load on first read, one-to-many ones as RecordList collections), record states and
// mappers for inspect(), and the front that makes every mapping class of the module.
// Reads through the session (session.h: refresh, get, attach) and queries (QueryCore).
#include "python/db/session.h"

namespace ravo::py::dbi {

// ==================================================================== relationship loading

namespace {

// Gives record classes their attribute behaviour and registers the Python classes behind it.
// Column values and loaded relationships sit in the record's instance dict under the attribute's
// name; the descriptors read and write them there and note changes in the record's RecordState.
// Flush later turns those notes into INSERT and UPDATE statements. A read may run SQL, when the
// record is expired, a column was left unloaded or a relationship is read for the first time.
// define_mapping_classes must run before descriptors or collections are made, because it sets the
// class handles they call.
nb::handle g_collection_cls;

// A one-to-many collection: a list that points each record added to it back at its owner,
// as the paired many-to-one attribute reads.
nb::object make_collection(nb::handle owner, const Mapper& m, const RelationDef& r, nb::handle items) {
  // The list constructor copies the items without calling the append defined on RecordList, so
  // loaded records do not pass through adopt and are not marked as changed. adopt needs the values
  // set below to find the relation again.
  nb::object coll = nb::borrow(g_collection_cls)(items);
  set_plain(coll, "_owner", owner);
  set_plain(coll, "_mapper", nb::int_(mapper_id(&m)));
  set_plain(coll, "_relation", nb::int_(m.relation_index(r.key)));
  return coll;
}

// Points a record at the owner of the collection it is about to join. It writes the child's dict
// directly, since relation_set would append the child to the owner's loaded collection and the
// caller would then add it a second time. A RecordList without an owner accepts anything.
void adopt(nb::handle coll, nb::handle child) {
  nb::dict cd = instance_dict(coll);
  nb::object owner = dict_get(cd, "_owner");
  if (!owner.is_valid()) return;
  const Mapper& m = *registry()[nb::cast<size_t>(cd["_mapper"])];
  const RelationDef& r = m.relations[nb::cast<size_t>(cd["_relation"])];
  if (!is_record(child)) {
    PyErr_Format(PyExc_TypeError, "%s.%s holds %s records, not %s", m.class_name.c_str(), r.key.c_str(),
                 r.target.c_str(), type_name_of(child).c_str());
    throw nb::python_error();
  }
  nb::dict d = instance_dict(child);
  nb::object back = dict_get(d, r.inverse.c_str());
  // A child that already names this owner is left unmarked, so adding it again causes no UPDATE.
  // The mark makes flush copy the owner's key into the foreign key column.
  if (!back.is_valid() || !back.is(owner)) {
    d[r.inverse.c_str()] = owner;
    state_of(child).rel_changed.insert(r.inverse);
  }
}

// Loads a relationship that is not loaded yet.
nb::object load_relation(nb::handle obj, const Mapper& m, const RelationDef& r) {
  RecordState& st = state_of(obj);
  nb::dict d = instance_dict(obj);
  bool attached = st.attached();
  if (!attached && st.persistent)
    raise("DetachedInstanceError", "Parent instance " + describe(obj) + " is not bound to a Session; lazy load operation of attribute '" + r.key + "' cannot proceed");
  if (r.direction == Direction::ManyToOne) {
    // This None is not stored, so a read after the record has been written looks at the key column
    // again.
    if (!st.persistent) return nb::none();
    // The key column, loaded again when expired.
    nb::object fk = nb::getattr(obj, r.column.c_str());
    nb::object v = fk.is_none() ? nb::none() : get(session_core(st.session()), const_cast<Mapper&>(m.target(r)), fk);
    d[r.key.c_str()] = v;
    return v;
  }
  nb::list rows;
  if (st.persistent) {
    const Mapper& tm = m.target(r);
    nb::object pk = nb::getattr(obj, m.column(m.pk).name);
    QueryCore q;
    q.session = st.session();
    q.mapper = const_cast<Mapper*>(&tm);
    q.where.push_back(quote(tm.table->name) + "." + quote(r.column) + " = ?");
    q.params.push_back({pk, &m, m.pk, false});
    q.order.push_back(quote(tm.table->name) + "." + quote(tm.column(tm.pk).name));
    rows = to_list(q.rows(-1));
  } else if (nb::object waiting = dict_get(d, kBackrefKey); waiting.is_valid()) {
    // A record not yet written: its collection holds what already names it as owner.
    const Mapper& tm = m.target(r);
    // The waiting list can hold records of several relationships, and records that were given
    // another owner after joining it. The class test and the check that the paired attribute still
    // names this object drop both kinds.
    for (nb::handle other : waiting)
      if (find_mapper(other) == &tm && dict_get(instance_dict(other), r.inverse.c_str()).is(obj)) rows.append(other);
  }
  nb::object coll = make_collection(obj, m, r, rows);
  d[r.key.c_str()] = coll;
  return coll;
}

// ==================================================================== descriptors and classes

nb::object column_get(nb::handle self, nb::handle obj, nb::handle) {
  if (obj.is_none()) return nb::borrow(self);
  RecordState& st = state_of(obj);
  if (st.expired) {
    if (st.attached()) refresh(session_core(st.session()), obj);
    else raise("DetachedInstanceError", "Instance " + describe(obj) + " is not bound to a Session; attribute refresh operation cannot proceed");
  }
  std::string key = nb::cast<std::string>(self.attr("key"));
  const Mapper& m = column_mapper(self);
  if (!st.unloaded.empty() && st.unloaded.count(key)) {
    if (st.attached()) load_column(session_core(st.session()), obj, column_index(self));
    else raise("DetachedInstanceError", "Instance " + describe(obj) + " is not bound to a Session; attribute '" + key + "' was not loaded");
  }
  nb::object v = dict_get(instance_dict(obj), key.c_str());
  // A missing value reads as None but is not put in the dict. insert() fills defaults only for
  // columns absent from the dict, so storing None here would turn a default into NULL.
  if (!v.is_valid()) return nb::none();
  // The converted value replaces the raw one in the dict, and the next read calls the reader again
  // with that value, so a reader has to accept its own results.
  if (auto reader = m.readers[static_cast<size_t>(column_index(self))]) {
    nb::object r = reader(obj, v);
    if (!r.is(v)) instance_dict(obj)[key.c_str()] = r;
    return r;
  }
  return v;
}

// Stores the value and marks the column for the next UPDATE, even when the new value equals the
// old one. None skips the setter. Dropping the name from unloaded keeps a later read from fetching
// the row's value over the assigned one.
void column_set(nb::handle self, nb::handle obj, nb::handle value) {
  const Mapper& m = column_mapper(self);
  int i = column_index(self);
  nb::object v = nb::borrow(value);
  if (nb::handle t = m.setters[static_cast<size_t>(i)]; t.is_valid() && !v.is_none()) v = t(v);
  const char* name = m.column(i).name;
  instance_dict(obj)[name] = v;
  RecordState& st = state_of(obj);
  st.modified.insert(name);
  st.unloaded.erase(name);
}

nb::object relation_get(nb::handle self, nb::handle obj, nb::handle) {
  if (obj.is_none()) return nb::borrow(self);
  const Mapper& m = *registry()[nb::cast<size_t>(self.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(self.attr("_relation"))];
  nb::object v = dict_get(instance_dict(obj), r.key.c_str());
  if (v.is_valid()) return v;
  return load_relation(obj, m, r);
}

// Many-to-one assignment changes memory on both sides but not the foreign key column; flush copies
// the key there, because a new owner may not have one yet. One-to-many assignment points each
// child at this record and builds a fresh collection.
void relation_set(nb::handle self, nb::handle obj, nb::handle value) {
  const Mapper& m = *registry()[nb::cast<size_t>(self.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(self.attr("_relation"))];
  RecordState& st = state_of(obj);
  nb::dict d = instance_dict(obj);
  if (r.direction == Direction::ManyToOne) {
    if (!value.is_none() && !is_record(value)) {
      PyErr_Format(PyExc_TypeError, "%s.%s takes a %s record or None, not %s", m.class_name.c_str(), r.key.c_str(),
                   r.target.c_str(), type_name_of(value).c_str());
      throw nb::python_error();
    }
    d[r.key.c_str()] = value;
    st.rel_changed.insert(r.key);
    if (!value.is_none()) {
      // Keep a loaded collection on the other side in step.
      nb::dict vd = instance_dict(value);
      nb::object coll = dict_get(vd, r.inverse.c_str());
      if (coll.is_valid() && PyList_Check(coll.ptr())) {
        // Compares by identity, so assigning the same owner twice does not list the record twice.
        // The append skips adopt, as the back reference was set above.
        bool present = false;
        for (nb::handle e : coll) present = present || e.is(obj);
        if (!present) nb::borrow<nb::list>(coll).append(obj);
      } else if (!r.inverse.empty()) {
        // Not loaded: the record still joins the session of its new owner when that one
        // is written.
        nb::object waiting = dict_get(vd, kBackrefKey);
        // load_relation reads this list for an owner without a row, and cascade takes it up at
        // flush, so the record is written even if nobody added it to the session.
        if (!waiting.is_valid()) {
          waiting = nb::list();
          vd[kBackrefKey] = waiting;
        }
        nb::borrow<nb::list>(waiting).append(obj);
      }
      if (st.attached()) attach(session_core(st.session()), value);
    }
    return;
  }
  // Any iterable other than a list is copied first, because the items are walked twice, here and
  // when the collection is built, and a generator would be empty the second time.
  nb::list items = PyList_Check(value.ptr()) ? nb::borrow<nb::list>(value) : nb::list(value);
  for (nb::handle child : items) {
    if (!is_record(child)) {
      PyErr_Format(PyExc_TypeError, "%s.%s holds %s records, not %s", m.class_name.c_str(), r.key.c_str(),
                   r.target.c_str(), type_name_of(child).c_str());
      throw nb::python_error();
    }
    instance_dict(child)[r.inverse.c_str()] = obj;
    state_of(child).rel_changed.insert(r.inverse);
  }
  d[r.key.c_str()] = make_collection(obj, m, r, items);
}

nb::handle g_column_cls, g_relation_cls, g_direction_enum;

}  // namespace

// Builds the descriptor of column i and puts it on the record class. Calls have to follow column
// order, since push_back gives the position and the Mapper view's primary_key reads m.columns at
// the index of the key.
nb::object make_column(Mapper& m, int i) {
  const auto& c = m.column(i);
  nb::object col = nb::borrow(g_column_cls)();
  set_plain(col, "key", nb::str(c.name));
  set_plain(col, "name", nb::str(c.name));
  set_plain(col, "table", nb::str(m.table->name));
  set_plain(col, "type", nb::str(ravo::db::sql_type(c).c_str()));
  set_plain(col, "primary_key", nb::bool_(c.primary_key));
  set_plain(col, "nullable", nb::bool_(!c.primary_key));
  set_plain(col, "index", nb::bool_(c.index));
  nb::list fks;
  if (c.references) fks.append(nb::str((std::string(c.references) + ".id").c_str()));
  set_plain(col, "foreign_keys", fks);
  set_plain(col, "server_default", c.server_default ? nb::object(nb::str(c.server_default)) : nb::none());
  set_plain(col, "_mapper", nb::int_(mapper_id(&m)));
  set_plain(col, "_column", nb::int_(i));
  m.columns.push_back(col);
  nb::setattr(m.cls, c.name, col);
  return col;
}

nb::object make_relationship(Mapper& m, int ri) {
  const RelationDef& r = m.relations[static_cast<size_t>(ri)];
  nb::object rel = nb::borrow(g_relation_cls)();
  set_plain(rel, "key", nb::str(r.key.c_str()));
  set_plain(rel, "direction",
            nb::borrow(g_direction_enum).attr(r.direction == Direction::OneToMany ? "ONETOMANY" : "MANYTOONE"));
  set_plain(rel, "uselist", nb::bool_(r.direction == Direction::OneToMany));
  set_plain(rel, "target_name", nb::str(r.target.c_str()));
  set_plain(rel, "back_populates", nb::str(r.inverse.c_str()));
  set_plain(rel, "_mapper", nb::int_(mapper_id(&m)));
  set_plain(rel, "_relation", nb::int_(ri));
  m.relation_descriptors.push_back(rel);
  nb::setattr(m.cls, r.key.c_str(), rel);
  return rel;
}

// Keyword arguments are assigned as attributes, so they pass through column_set and relation_set
// with their conversions and marks. A column given as None counts as set: insert() writes NULL for
// it and not its default, except for the primary key, which is then generated.
void init_record(nb::handle self, nb::kwargs kwargs) {
  Mapper& m = mapper_of(self);
  state_of(self);
  for (auto [k, v] : kwargs) {
    std::string key = nb::cast<std::string>(k);
    if (m.column_index(key) < 0 && m.relation_index(key) < 0) {
      PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %s", key.c_str(),
                   type_name_of(self).c_str());
      throw nb::python_error();
    }
    nb::setattr(self, k, v);
  }
}

// What inspect() answers for a record type.
struct MapperView {
  Mapper* m;
};

// Column and relationship descriptors, record lists, record states and mappers.
static void define_descriptor_classes(nb::module_& m) {
  nb::list dirs;
  dirs.append(nb::make_tuple("ONETOMANY", 1));
  dirs.append(nb::make_tuple("MANYTOONE", 2));
  dirs.append(nb::make_tuple("MANYTOMANY", 3));
  g_direction_enum = make_enum(m, "RelationshipDirection", dirs);  // the module keeps it

  nb::class_<Expr>(m, "ClauseExpression", "A condition of a query, built from column comparisons.")
      .def("__and__", [](const Expr& a, const Expr& b) { return combine(a, b, "AND"); })
      .def("__or__", [](const Expr& a, const Expr& b) { return combine(a, b, "OR"); })
      .def("__invert__", [](const Expr& a) { return Expr{"NOT (" + a.sql + ")", a.params}; })
      .def("__bool__",
           [](const Expr&) -> bool {
             // Python's "and", "or" and "if" ask for a truth value. Without this error, "a and b"
             // would quietly yield only b and lose the first condition; & and | are the operators
             // that combine.
             PyErr_SetString(PyExc_TypeError, "Boolean value of this clause is not defined");
             throw nb::python_error();
           })
      .def_prop_ro("sql", [](const Expr& e) { return e.sql; })
      .def("__repr__", [](const Expr& e) { return "<ClauseExpression " + e.sql + ">"; });

  // A Python class that defines __eq__ without __hash__ becomes unhashable. Putting the hash of
  // object back keeps the descriptors usable in sets and as dict keys.
  nb::object object_hash = lookup("builtins", "object").attr("__hash__");

  ClassBuilder col(m, "Column", "A column of a record type: its value on a record, a query expression on the class.");
  // With both __get__ and __set__ this is a data descriptor, which Python prefers over an entry of
  // the same name in the instance dict. The values are stored under exactly that name, so without
  // __set__ later reads would skip column_get and its refresh.
  col.def("__get__", &column_get, nb::arg("obj").none(), nb::arg("owner").none() = nb::none());
  col.def("__set__", &column_set, nb::arg("obj").none(), nb::arg("value").none());
  auto cmp = [&](const char* name, const char* op) {
    std::string o(op);
    col.def(name, [o](nb::handle self, nb::handle other) { return compare(self, o.c_str(), other); },
            nb::arg("other").none());
  };
  cmp("__eq__", "=");
  cmp("__ne__", "!=");
  cmp("__lt__", "<");
  cmp("__le__", "<=");
  cmp("__gt__", ">");
  cmp("__ge__", ">=");
  cmp("like", "LIKE");
  col.def("is_", [](nb::handle self, nb::handle other) { return compare(self, "=", other); }, nb::arg("other").none());
  col.def("is_not", [](nb::handle self, nb::handle other) { return compare(self, "!=", other); },
          nb::arg("other").none());
  col.def("isnot", [](nb::handle self, nb::handle other) { return compare(self, "!=", other); },
          nb::arg("other").none());
  col.def("in_", [](nb::handle self, nb::handle values) {
    Expr e;
    std::string marks;
    // Placeholders and parameters grow together, so their order matches: the values 3, 5 and 8
    // give "?, ?, ?" and three parameters. No values at all give a condition that is false for
    // every row.
    for (nb::handle v : values) {
      marks += marks.empty() ? "?" : ", ?";
      e.params.push_back({nb::borrow(v), &column_mapper(self), column_index(self), false});
    }
    e.sql = marks.empty() ? std::string("0 = 1") : column_sql(self) + " IN (" + marks + ")";
    return e;
  });
  col.def("desc", [](nb::handle self) { return Expr{column_sql(self) + " DESC", {}}; });
  col.def("asc", [](nb::handle self) { return Expr{column_sql(self) + " ASC", {}}; });
  col.attr("__hash__", object_hash);
  col.def("__repr__", [](nb::handle self) {
    const Mapper& mp = column_mapper(self);
    return mp.class_name + "." + nb::cast<std::string>(self.attr("key"));
  });
  g_column_cls = col.finish();  // the module keeps it

  ClassBuilder rel(m, "Relationship", "A relationship of a record type: related records on a record.");
  rel.def("__get__", &relation_get, nb::arg("obj").none(), nb::arg("owner").none() = nb::none());
  rel.def("__set__", &relation_set, nb::arg("obj").none(), nb::arg("value").none());
  rel.def("__eq__", [](nb::handle self, nb::handle other) { return relation_compare(self, true, other); },
          nb::arg("other").none());
  rel.def("__ne__", [](nb::handle self, nb::handle other) { return relation_compare(self, false, other); },
          nb::arg("other").none());
  rel.attr("__hash__", object_hash);
  // The target is looked up by name at each read, so record types can refer to each other
  // whichever is defined first. An unknown name gives None.
  rel.property("target", [](nb::handle self) -> nb::object {
    Mapper* t = mapper_by_name(nb::cast<std::string>(self.attr("target_name")));
    return t ? nb::borrow(t->cls) : nb::none();
  });
  rel.property("mapper", [](nb::handle self) -> nb::object {
    Mapper* t = mapper_by_name(nb::cast<std::string>(self.attr("target_name")));
    return t ? nb::cast(MapperView{t}) : nb::none();
  });
  rel.def("__repr__", [](nb::handle self) {
    const Mapper& mp = *registry()[nb::cast<size_t>(self.attr("_mapper"))];
    return mp.class_name + "." + nb::cast<std::string>(self.attr("key"));
  });
  g_relation_cls = rel.finish();

  // A list subclass whose append, insert and extend call adopt before they change the list, so a
  // rejected item leaves the list as it was. Other list operations, such as += or slice
  // assignment, are inherited and do not call it; for those, cascade sets the back references at
  // flush.
  ClassBuilder coll(m, "RecordList", "The records of a one-to-many relationship.");
  coll.def("append", [](nb::handle self, nb::handle child) {
    adopt(self, child);
    if (PyList_Append(self.ptr(), child.ptr()) != 0) throw nb::python_error();
  }, nb::arg("object").none());
  coll.def("insert", [](nb::handle self, Py_ssize_t i, nb::handle child) {
    adopt(self, child);
    if (PyList_Insert(self.ptr(), i, child.ptr()) != 0) throw nb::python_error();
  }, nb::arg("index"), nb::arg("object").none());
  coll.def("extend", [](nb::handle self, nb::handle items) {
    // Copied first because it is walked twice; this also keeps extending a list with itself
    // finite.
    nb::list add(items);
    for (nb::handle child : add) adopt(self, child);
    for (nb::handle child : add)
      if (PyList_Append(self.ptr(), child.ptr()) != 0) throw nb::python_error();
  }, nb::arg("iterable"));
  g_collection_cls = coll.finish(nb::make_tuple(lookup("builtins", "list")));

  // The four stages follow from two facts, whether the record has a row and whether it has a
  // session: neither is transient, only a session is pending, both is persistent, only a row is
  // detached.
  nb::class_<RecordState>(m, "RecordState", "Where a record stands with respect to sessions and its row.")
      .def_prop_ro("transient", [](const RecordState& s) { return !s.persistent && !s.attached(); })
      .def_prop_ro("pending", [](const RecordState& s) { return !s.persistent && s.attached(); })
      .def_prop_ro("persistent", [](const RecordState& s) { return s.persistent && s.attached(); })
      .def_prop_ro("detached", [](const RecordState& s) { return s.persistent && !s.attached(); })
      .def_prop_ro("has_identity", [](const RecordState& s) { return s.persistent; })
      .def_prop_ro("expired", [](const RecordState& s) { return s.expired; })
      .def_prop_ro("session", [](const RecordState& s) { return s.session(); })
      .def_prop_ro("identity", [](const RecordState& s) -> nb::object {
        // The second item of the identity tuple is the primary key value; a key of 7 is returned
        // as (7,).
        return s.persistent && s.identity.is_valid() ? nb::object(nb::make_tuple(nb::borrow<nb::tuple>(s.identity)[1])) : nb::none();
      })
      .def_prop_ro("modified", [](const RecordState& s) {
        nb::list l;
        for (auto& k : s.modified) l.append(nb::str(k.c_str()));
        return l;
      });

  nb::class_<MapperView>(m, "Mapper", "The columns and relationships of a record type.")
      .def_prop_ro("class_", [](const MapperView& v) { return nb::borrow(v.m->cls); })
      .def_prop_ro("tablename", [](const MapperView& v) { return std::string(v.m->table->name); })
      .def_prop_ro("columns", [](const MapperView& v) {
        nb::list l;
        for (auto c : v.m->columns) l.append(c);
        return l;
      })
      .def_prop_ro("relationships", [](const MapperView& v) {
        nb::list l;
        for (auto r : v.m->relation_descriptors) l.append(r);
        return l;
      })
      .def_prop_ro("primary_key", [](const MapperView& v) { return nb::make_tuple(v.m->columns[static_cast<size_t>(v.m->pk)]); })
      .def("__repr__", [](const MapperView& v) { return "<Mapper " + v.m->class_name + ">"; });

  m.def(
      "inspect",
      [](nb::handle obj) -> nb::object {
        // A class gives a new view of its mapper. A record gives the state object kept in its own
        // dict, so what the caller holds follows later changes of the record.
        Mapper& mp = mapper_of(obj);
        if (PyType_Check(obj.ptr())) return nb::cast(MapperView{&mp});
        return nb::borrow(instance_dict(obj)[kStateKey]);
      },
      nb::arg("obj"), "The mapping of a record type (columns, relationships) or the state of a record.");
}

void define_mapping_classes(nb::module_& m) {
  define_descriptor_classes(m);
  define_engine_class(m);
  define_session_class(m);
  define_query_class(m);
}

}  // namespace ravo::py::dbi
