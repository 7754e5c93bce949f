// ravo_core.saas.serialize: a record and every record reachable from it, flattened into
// tables of rows with links written as (table, id) references.
#include "python/db/row_cache.h"
#include "python/db/internal.h"
#include "python/core/modules.h"

#include <datetime.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ravo::py {
namespace {

nb::object record_ref(nb::handle row) {
  nb::dict ref;
  ref["__tablename__"] = row.attr("__tablename__");
  ref["id"] = row.attr("id");
  return ref;
}

// Writes `value` as `width` decimal digits, zero-padded; answers the end.
char* digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

// What the walk needs of a relationship, read once per walk.
struct Relation {
  nb::object key;
  bool many = false;
  const dbi::RelationDef* def = nullptr;  // its mapping, when the type is the mapped class itself
  const dbi::Mapper* target = nullptr;
  nb::object target_table;
  nb::object own_column;  // many-to-one: the record's key column
  // One-to-many: the related type's column pointing back at the owner, and its primary key.
  nb::object back_column, back_column_name, target_pk;
};

struct TypeInfo {
  const dbi::Mapper* mapper = nullptr;
  // A record type made by the mapping itself (not a subclass): its attributes are the
  // mapping's own descriptors, so values can be read from the record's state directly.
  bool native = false;
  std::vector<nb::object> columns;
  std::vector<Relation> relations;
  nb::object table;
};

// A row being walked: its mapping so far and where its relationships stand. Related rows
// are records, or (table, id) keys of rows kept from an earlier submission.
struct Frame {
  nb::object record, table, id;  // no record: a kept row, whose references are followed
  const TypeInfo* type = nullptr;
  nb::dict row;
  bool keepable = false;  // the row is read from the file as it stands, to be kept
  size_t rel = 0;         // next relationship to read
  nb::object items;       // related rows of the relationship being walked (list or tuple)
  size_t item = 0, count = 0;
  nb::object refs;        // their reference list (one-to-many), or None
  nb::object key;         // that relationship's name
};

constexpr size_t kInChunk = 500;  // well below SQLite's bound on statement parameters

struct Walker {
  nb::dict tree;
  nb::object inspect = lookup("ravo_core.db.models", "inspect");
  nb::object datetime_cls = lookup("datetime", "datetime");
  nb::object enum_cls = lookup("enum", "Enum");
  std::vector<Frame> stack;
  std::map<PyObject*, TypeInfo> types;  // by record type
  // One-to-many relationships loaded for a whole table at once: owner primary key -> related records in primary key order.
  std::map<const Relation*, nb::dict> loaded;
  nb::str id_key{"id"};
  nb::str state_key{dbi::kStateKey};
  nb::str table_key{"__tablename__"};
  nb::object identity_of, identity;  // a session and its identity map, read once

  // Rows kept between submissions are used and refilled: only for the submission's own
  // session, whose records hold what the file holds.
  bool keep = false;
  nb::object session;
  uint64_t epoch = 0;
  std::vector<std::pair<nb::object, nb::object>> keep_later;  // (table, id) of rows to keep
  std::map<std::string, const TypeInfo*> by_table;

  static bool is_key(nb::handle item) { return PyTuple_CheckExact(item.ptr()); }

  // The kept row of (table, id) as a key for the frames, or an invalid object.
  nb::object kept_key(nb::handle table, nb::handle id) {
    if (!keep || !row_cache::find(table, id).is_valid()) return {};
    return nb::make_tuple(table, id);
  }

  const TypeInfo* type_of_table(const std::string& table) {
    auto it = by_table.find(table);
    if (it != by_table.end()) return it->second;
    const TypeInfo* found = nullptr;
    for (const dbi::Mapper* m : dbi::mappers())
      if (table == m->table->name) found = &type_of_cls(m->cls.ptr());
    by_table[table] = found;
    return found;
  }

  const TypeInfo& type_of(nb::handle record) { return type_of_cls((PyObject*)Py_TYPE(record.ptr())); }

  const TypeInfo& type_of_cls(PyObject* cls) {
    auto it = types.find(cls);
    if (it != types.end()) return it->second;
    nb::object mapper = inspect(nb::handle(cls));
    TypeInfo t;
    t.mapper = dbi::find_mapper(nb::handle(cls));
    t.native = t.mapper && t.mapper->cls.ptr() == cls;
    t.table = mapper.attr("tablename");
    for (nb::handle col : mapper.attr("columns")) t.columns.push_back(col.attr("key"));
    for (nb::handle rel : mapper.attr("relationships")) {
      Relation r;
      r.key = rel.attr("key");
      r.many = nb::cast<std::string>(rel.attr("direction").attr("name")) == "ONETOMANY";
      int at = t.native ? t.mapper->relation_index(nb::cast<std::string>(r.key)) : -1;
      if (at >= 0) {
        r.def = &t.mapper->relations[static_cast<size_t>(at)];
        r.target = &t.mapper->target(*r.def);
        r.target_table = nb::str(r.target->table->name);
        if (r.def->direction == dbi::Direction::OneToMany) {
          r.back_column = nb::borrow(r.target->columns[static_cast<size_t>(r.target->column_index(r.def->column))]);
          r.back_column_name = nb::str(r.def->column.c_str());
          r.target_pk = nb::borrow(r.target->columns[static_cast<size_t>(r.target->pk)]);
        } else {
          r.own_column = nb::str(r.def->column.c_str());
        }
      }
      t.relations.push_back(std::move(r));
    }
    return types.emplace(cls, std::move(t)).first->second;
  }

  // A column's value as the record's attribute gives it.
  // Whether the record's column values can be read from its state: its type is the mapped
  // class itself and its values are loaded.
  bool direct(nb::handle record, const TypeInfo& t) { return t.native && !state(record).expired; }

  // The record's bookkeeping, found under a key made once rather than per look-up.
  dbi::RecordState& state(nb::handle record) {
    PyObject* st = PyDict_GetItemWithError(instance_dict(record).ptr(), state_key.ptr());
    if (!st) {
      if (PyErr_Occurred()) throw nb::python_error();
      return dbi::state_of(record);
    }
    return nb::cast<dbi::RecordState&>(nb::handle(st));
  }

  // A column value as it travels: times as ISO 8601 text, enumeration members as their
  // value, bytes not at all (false).
  bool wire_value(nb::object& value) {
    PyObject* v = value.ptr();
    PyTypeObject* t = Py_TYPE(v);
    if (v == Py_None || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyDict_Type || t == &PyList_Type)
      return true;
    if (PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None) {
      // What isoformat() writes for a zone-less time, without its formatting machinery.
      char buf[32];
      char* p = digits(buf, PyDateTime_GET_YEAR(v), 4);
      *p++ = '-';
      p = digits(p, PyDateTime_GET_MONTH(v), 2);
      *p++ = '-';
      p = digits(p, PyDateTime_GET_DAY(v), 2);
      *p++ = 'T';
      p = digits(p, PyDateTime_DATE_GET_HOUR(v), 2);
      *p++ = ':';
      p = digits(p, PyDateTime_DATE_GET_MINUTE(v), 2);
      *p++ = ':';
      p = digits(p, PyDateTime_DATE_GET_SECOND(v), 2);
      if (int us = PyDateTime_DATE_GET_MICROSECOND(v)) {
        *p++ = '.';
        p = digits(p, us, 6);
      }
      size_t n = static_cast<size_t>(p - buf);
      value = nb::str(buf, n);
      return true;
    }
    if (nb::isinstance(value, datetime_cls)) {
      value = value.attr("isoformat")();
    } else if (nb::isinstance(value, enum_cls)) {
      value = value.attr("value");
    } else if (PyBytes_Check(v)) {
      return false;  // binary snapshots do not travel
    }
    return true;
  }

  static bool binary(nb::handle record, nb::handle key) {
    const dbi::Mapper& m = dbi::mapper_of(record);
    return m.column(m.column_index(nb::cast<std::string>(key))).type == ravo::db::ColType::Binary;
  }

  nb::object column(nb::handle record, bool direct, nb::handle key) {
    if (!direct) return nb::getattr(record, key);
    PyObject* v = PyDict_GetItemWithError(instance_dict(record).ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }

  nb::object ref(nb::handle row) {
    if (is_key(row)) {
      nb::dict r;
      r[table_key] = nb::borrow(PyTuple_GET_ITEM(row.ptr(), 0));
      r[id_key] = nb::borrow(PyTuple_GET_ITEM(row.ptr(), 1));
      return r;
    }
    const TypeInfo& t = type_of(row);
    nb::dict r;
    r["__tablename__"] = t.native ? t.table : nb::object(row.attr("__tablename__"));
    r["id"] = t.native ? column(row, direct(row, t), id_key) : nb::object(row.attr("id"));
    return r;
  }

  // The record's value of a relationship, as its attribute gives it. A relationship not
  // loaded yet is read without a query per record: a many-to-one one from the rows the
  // session holds, a one-to-many one from the rows loaded for its whole table at once.
  // `fresh` tells whether the value was read from the file by the walk itself.
  nb::object related(nb::handle record, const TypeInfo& t, const Relation& r, bool& fresh) {
    fresh = false;
    if (!r.def) return nb::getattr(record, r.key);
    PyObject* held = PyDict_GetItemWithError(instance_dict(record).ptr(), r.key.ptr());
    if (held) return nb::borrow(held);
    if (PyErr_Occurred()) throw nb::python_error();
    dbi::RecordState& st = state(record);
    // Records without a row, and detached ones (whose read raises), take the usual road.
    if (!st.persistent || !st.attached()) return nb::getattr(record, r.key);
    nb::object session = st.session();
    fresh = true;
    if (r.many) {
      if (keep && session.is(this->session))
        return bulk_keys(t, r, session, nb::borrow<nb::tuple>(st.identity)[1]);
      return bulk_related(record, t, r, session, nb::borrow<nb::tuple>(st.identity)[1]);
    }
    nb::object fk = column(record, !st.expired, r.own_column);
    if (fk.is_none()) return nb::none();
    if (nb::object key = kept_key(r.target_table, fk); key.is_valid()) return key;
    if (!session.is(identity_of)) {
      identity_of = session;
      identity = session.attr("identity_map");
    }
    PyObject* found = PyDict_GetItemWithError(identity.ptr(), nb::make_tuple(r.target_table, fk).ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::getattr(record, r.key);
  }

  nb::object bulk_related(nb::handle record, const TypeInfo& t, const Relation& r, nb::handle session,
                          nb::object pk) {
    nb::dict& by_owner = loaded[&r];
    PyObject* hit = PyDict_GetItemWithError(by_owner.ptr(), pk.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();

    nb::list owners = unloaded_owners(t, r, session, pk, by_owner);
    size_t n = owners.size();
    for (size_t at = 0; at < n; at += kInChunk) {
      nb::list chunk;
      for (size_t i = at; i < std::min(n, at + kInChunk); ++i) chunk.append(owners[i]);
      nb::object rows = session.attr("query")(nb::handle(r.target->cls))
                            .attr("filter")(r.back_column.attr("in_")(chunk))
                            .attr("order_by")(r.target_pk)
                            .attr("all")();
      for (nb::handle row : rows) {
        nb::object owner = column(row, direct(row, type_of(row)), r.back_column_name);
        PyObject* list = PyDict_GetItemWithError(by_owner.ptr(), owner.ptr());
        if (!list && PyErr_Occurred()) throw nb::python_error();
        if (list && PyList_Append(list, row.ptr()) < 0) throw nb::python_error();
      }
    }
    return nb::borrow(PyDict_GetItem(by_owner.ptr(), pk.ptr()));
  }

  // Every row of the table in the session that has not loaded the relationship, `pk` first;
  // each is given an empty list in `by_owner`.
  nb::list unloaded_owners(const TypeInfo& t, const Relation& r, nb::handle session, nb::object pk,
                           nb::dict& by_owner) {
    nb::list owners;
    owners.append(pk);
    by_owner[pk] = nb::list();
    nb::dict identity = nb::borrow<nb::dict>(session.attr("identity_map"));
    for (auto [key, other] : identity) {
      nb::tuple k = nb::borrow<nb::tuple>(key);
      if (!k[0].equal(t.table) || PyDict_Contains(by_owner.ptr(), k[1].ptr())) continue;
      if (PyDict_Contains(instance_dict(other).ptr(), r.key.ptr())) continue;
      owners.append(k[1]);
      by_owner[k[1]] = nb::list();
    }
    return owners;
  }

  // As bulk_related, reading only the related keys: rows kept from an earlier submission
  // are not loaded again; the others are loaded as records, in one query per chunk.
  nb::object bulk_keys(const TypeInfo& t, const Relation& r, nb::handle session, nb::object pk) {
    nb::dict& by_owner = loaded[&r];
    PyObject* hit = PyDict_GetItemWithError(by_owner.ptr(), pk.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list owners = unloaded_owners(t, r, session, pk, by_owner);

    const dbi::Mapper& target = *r.target;
    const dbi::Mapper& owner_mapper = *t.mapper;
    int back = target.column_index(r.def->column);
    std::string back_name = quoted(target.column(back).name), pk_name = quoted(target.column(target.pk).name);
    std::string head = "SELECT " + back_name + ", " + pk_name + " FROM " + quoted(target.table->name) + " WHERE " +
                       back_name + " IN (";
    // Lists holding a related row that is not kept, and its position there.
    std::vector<std::pair<nb::object, Py_ssize_t>> missing;
    size_t n = owners.size();
    for (size_t at = 0; at < n; at += kInChunk) {
      std::vector<ravo::db::Value> params;
      std::string sql = head;
      for (size_t i = at; i < std::min(n, at + kInChunk); ++i) {
        params.push_back(dbi::to_db(owner_mapper, owner_mapper.pk, owners[i]));
        sql += i > at ? ", ?" : "?";
      }
      sql += ") ORDER BY " + pk_name;
      for (const ravo::db::Row& row : dbi::session_sql(session, sql, params)) {
        nb::object owner = dbi::from_db(target, back, row[0]);
        nb::object id = dbi::from_db(target, target.pk, row[1]);
        PyObject* list = PyDict_GetItemWithError(by_owner.ptr(), owner.ptr());
        if (!list) {
          if (PyErr_Occurred()) throw nb::python_error();
          continue;
        }
        nb::object key = kept_key(r.target_table, id);
        if (!key.is_valid()) {
          missing.emplace_back(nb::borrow(list), PyList_GET_SIZE(list));
          key = id;
        }
        if (PyList_Append(list, key.ptr()) < 0) throw nb::python_error();
      }
    }
    if (!missing.empty()) {
      // Loaded into the session's identity map, then put in place of their keys.
      nb::list ids;
      for (auto& [list, i] : missing) ids.append(nb::handle(PyList_GET_ITEM(list.ptr(), i)));
      size_t m = ids.size();
      for (size_t at = 0; at < m; at += kInChunk) {
        nb::list chunk;
        for (size_t i = at; i < std::min(m, at + kInChunk); ++i) chunk.append(ids[i]);
        session.attr("query")(nb::handle(target.cls)).attr("filter")(r.target_pk.attr("in_")(chunk)).attr("all")();
      }
      nb::dict identity = nb::borrow<nb::dict>(session.attr("identity_map"));
      for (auto& [list, i] : missing) {
        nb::handle id = PyList_GET_ITEM(list.ptr(), i);
        PyObject* held = PyDict_GetItemWithError(identity.ptr(), nb::make_tuple(r.target_table, id).ptr());
        if (!held && PyErr_Occurred()) throw nb::python_error();
        // Gone meanwhile: looked up as a lazy load would.
        nb::object rec = held ? nb::borrow(held) : dbi::session_get(session, target.cls, id);
        if (PyList_SetItem(list.ptr(), i, rec.release().ptr()) < 0) throw nb::python_error();
      }
    }
    return nb::borrow(PyDict_GetItem(by_owner.ptr(), pk.ptr()));
  }

  static std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

  // Puts `row` in the tree as (table, id); false when that row is there already.
  bool place(nb::handle table, nb::handle id, nb::handle row) {
    nb::object rows = nb::borrow(PyDict_GetItemWithError(tree.ptr(), table.ptr()));
    if (PyErr_Occurred()) throw nb::python_error();
    if (!rows.is_valid()) {
      rows = nb::dict();
      tree[table] = rows;
    } else {
      int has = PyDict_Contains(rows.ptr(), id.ptr());
      if (has < 0) throw nb::python_error();
      if (has) return false;
    }
    rows[id] = row;
    return true;
  }

  // Starts the walk of a kept row, or of its record when it is no longer kept.
  void enter_key(nb::handle key) {
    nb::handle table = PyTuple_GET_ITEM(key.ptr(), 0), id = PyTuple_GET_ITEM(key.ptr(), 1);
    std::string name = nb::cast<std::string>(table);
    if (name == "user") return;
    const TypeInfo* type = type_of_table(name);
    if (!type) return;
    nb::object row = row_cache::find(table, id);
    if (!row.is_valid()) {
      nb::object rec = dbi::session_get(session, type->mapper->cls, id);
      if (!rec.is_none()) enter(rec);
      return;
    }
    if (!place(table, id, row)) return;
    Frame f;
    f.table = nb::borrow(table);
    f.id = nb::borrow(id);
    f.type = type;
    f.row = nb::borrow<nb::dict>(row);
    stack.push_back(std::move(f));
  }

  // Starts the walk of `record` unless it is a user row or already in the tree.
  void enter(nb::handle record) {
    const TypeInfo& type = type_of(record);
    nb::object table = type.native ? type.table : nb::object(record.attr("__tablename__"));
    bool fast = direct(record, type);
    nb::object id = type.native ? column(record, fast, id_key) : nb::object(record.attr("id"));
    if (nb::isinstance<nb::str>(table) && nb::cast<std::string>(table) == "user") return;
    // Placed before related rows are walked, so a cycle back to this row stops here.
    if (!place(table, id, nb::dict())) return;

    Frame f;
    f.table = table;
    f.id = id;
    f.type = &type;
    const dbi::RecordState* loaded = fast ? &state(record) : nullptr;
    for (const nb::object& key : type.columns) {
      // A column the record was read without is read through its attribute, unless it holds
      // bytes, which do not travel.
      const bool left_out = loaded && !loaded->unloaded.empty() && loaded->unloaded.count(nb::cast<std::string>(key));
      if (left_out && binary(record, key)) continue;
      nb::object value = column(record, fast && !left_out, key);
      if (wire_value(value)) f.row[key] = value;
    }
    f.record = nb::borrow(record);
    if (keep && type.native) {
      dbi::RecordState& st = state(record);
      f.keepable = st.persistent && st.attached_to(session) && st.modified.empty() && st.rel_changed.empty();
    }
    stack.push_back(std::move(f));
  }

  void run(nb::handle start) {
    enter(start);
    while (!stack.empty()) {
      if (!step(stack.size() - 1)) {
        Frame& f = stack.back();
        if (f.record.is_valid()) {
          nb::object rows = tree[f.table];
          rows[f.id] = f.row;
          if (f.keepable) keep_later.emplace_back(f.table, f.id);
        }
        stack.pop_back();
      }
    }
  }

  // Advances the frame at `i` by one related row (which may push a new frame); false once
  // the frame is complete.
  bool step(size_t i) {
    Frame& f = stack[i];
    while (f.item >= f.count) {
      if (f.key.is_valid() && f.refs.is_valid() && !f.refs.is_none()) f.row[f.key] = f.refs;
      if (f.rel >= f.type->relations.size()) return false;
      const Relation& rel = f.type->relations[f.rel++];
      f.key = rel.key;
      if (!f.record.is_valid()) {
        // A kept row: its references are written already and are followed as keys.
        f.item = 0;
        f.count = 0;
        f.refs = nb::none();
        PyObject* held = PyDict_GetItemWithError(f.row.ptr(), rel.key.ptr());
        if (!held) {
          if (PyErr_Occurred()) throw nb::python_error();
          continue;
        }
        nb::list keys;
        auto add = [&](nb::handle r) {
          keys.append(nb::make_tuple(nb::borrow(PyDict_GetItem(r.ptr(), table_key.ptr())),
                                     nb::borrow(PyDict_GetItem(r.ptr(), id_key.ptr()))));
        };
        if (PyList_Check(held)) {
          for (nb::handle r : nb::handle(held)) add(r);
        } else {
          add(held);
        }
        f.items = keys;
        f.count = keys.size();
        continue;
      }
      bool fresh = false;
      nb::object value = related(f.record, *f.type, rel, fresh);
      if (rel.many && !fresh) f.keepable = false;
      f.item = 0;
      if (value.is_none()) {
        f.count = 0;
        f.refs = nb::none();
        continue;
      }
      if (rel.many) {
        // Collections are lists the walk does not change: read in place.
        f.items = PyList_Check(value.ptr()) ? value : nb::list(value);
        f.count = static_cast<size_t>(PyList_GET_SIZE(f.items.ptr()));
        f.refs = nb::list();
      } else {
        f.items = nb::make_tuple(value);
        f.count = 1;
        f.refs = nb::none();
        // A single reference is stored as soon as the related row's walk is started.
        f.row[rel.key] = ref(value);
      }
    }
    PyObject* seq = f.items.ptr();
    nb::object related_row = nb::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, f.item) : PyTuple_GET_ITEM(seq, f.item));
    ++f.item;
    if (f.refs.is_valid() && !f.refs.is_none()) nb::borrow<nb::list>(f.refs).append(ref(related_row));
    // May reallocate the stack: `f` is not used after this.
    if (is_key(related_row)) enter_key(related_row);
    else enter(related_row);
    return true;
  }
};

nb::object create_object_tree(nb::handle record, nb::object tree) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
  Walker w;
  if (!tree.is_none()) w.tree = nb::borrow<nb::dict>(tree);
  w.run(record);
  return w.tree;
}

}  // namespace

nb::object submission_tree(nb::handle record) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
  Walker w;
  w.session = dbi::state_of(record).session();
  w.keep = !w.session.is_none();
  if (w.keep) {
    // Writes of other connections (another thread's, another process's) forget nothing:
    // kept rows are trusted only while the file's data version, as this thread's
    // connection sees it, stays what it was at the last submission from this thread.
    // Per thread, not per thread id: a new thread (even one given a finished thread's id)
    // starts with nothing seen, so its first submission never trusts kept rows.
    thread_local int64_t seen = -1;
    int64_t version = -1;
    auto found = dbi::session_sql(w.session, "PRAGMA data_version", {});
    if (!found.empty() && !found[0].empty())
      if (auto* v = std::get_if<int64_t>(&found[0][0])) version = *v;
    if (seen < 0 || seen != version || version < 0) row_cache::forget_all();
    seen = version;
  }
  w.epoch = row_cache::epoch();
  w.run(record);
  // A write during the walk may be missing from what it read: nothing is kept then.
  if (row_cache::epoch() == w.epoch) {
    for (auto& [table, id] : w.keep_later) {
      nb::object row = nb::borrow<nb::dict>(w.tree[table])[id];
      // The row and its references were made here and hold no cycle: the collector need
      // not scan them for as long as they are kept. Column values stay as they were.
      if (const TypeInfo* type = w.type_of_table(nb::cast<std::string>(table))) {
        for (const Relation& r : type->relations) {
          PyObject* v = PyDict_GetItem(row.ptr(), r.key.ptr());
          if (!v) continue;
          if (PyList_CheckExact(v)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
              if (PyDict_CheckExact(PyList_GET_ITEM(v, i))) PyObject_GC_UnTrack(PyList_GET_ITEM(v, i));
          }
          if (PyList_CheckExact(v) || PyDict_CheckExact(v)) PyObject_GC_UnTrack(v);
        }
        PyObject_GC_UnTrack(row.ptr());
      }
      row_cache::store(table, id, row);
    }
  }
  return w.tree;
}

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
