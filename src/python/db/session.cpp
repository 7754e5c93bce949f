// Engines and sessions: the database a connection string names, and the session, the
// unit of work on it that keeps the identity map of the records it holds, reads rows and
// ends transactions. Writing is flush.cpp's; queries (query.cpp) and descriptors
// (descriptors.cpp) read through the helpers declared in session.h.
#include "python/db/session.h"
#include "python/db/row_cache.h"

#include <nanobind/stl/vector.h>

#include <algorithm>

namespace ravo::py::dbi {

using ravo::db::ColType;
using ravo::db::Value;

// ==================================================================== engine

EngineCore& engine_of(nb::handle engine) { return nb::cast<EngineCore&>(engine); }

namespace {

// Path of the database a connection string names: "sqlite:///relative.db",
// "sqlite:////absolute.db", "sqlite://" (in memory); the driver may be named
// ("sqlite+driver://...").
std::string dsn_path(const std::string& url) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
  std::string kind = scheme.substr(0, scheme.find('+'));
  if (sep == std::string::npos || kind != "sqlite") {
    PyErr_Format(error_class("ArgumentError").ptr(), "Can't open a database from '%s': only SQLite is supported",
                 url.c_str());
    throw nb::python_error();
  }
  std::string rest = url.substr(sep + 3);
  auto q = rest.find('?');
  if (q != std::string::npos) rest = rest.substr(0, q);
  if (rest.empty()) return "";
  if (rest[0] != '/') {
    PyErr_Format(error_class("ArgumentError").ptr(), "Can't open a database from '%s': no file path", url.c_str());
    throw nb::python_error();
  }
  return rest.substr(1);
}

}  // namespace

// ==================================================================== sessions

SessionCore& session_core(nb::handle session) { return nb::cast<SessionCore&>(session); }

namespace {

// Finds the Python object that already wraps this session. Records and queries refer to the
// session through it, so a SessionCore has to live inside such an object.
nb::object self_of(SessionCore& s) { return nb::find(&s); }

}  // namespace

// The key must be in the form from_db returns, as load_row and get both ensure; otherwise one row
// could be held under two keys.
nb::tuple identity_key(const Mapper& m, nb::handle pk) { return nb::make_tuple(m.table->name, pk); }

namespace {

// The columns read, in the table's order: all but those left out.
std::vector<int> read_columns(const Mapper& m, const std::set<std::string>& leave_out) {
  // The primary key is read even when it is named among the columns to leave out, because load_row
  // needs it to find the record. The ascending order matters too, since populate relies on it.
  std::vector<int> out;
  for (size_t i = 0; i < m.table->columns.size(); ++i)
    if (static_cast<int>(i) == m.pk || !leave_out.count(m.table->columns[i].name)) out.push_back(static_cast<int>(i));
  return out;
}

std::string select_list(const Mapper& m, const std::vector<int>& columns) {
  std::string s;
  for (int i : columns) {
    if (!s.empty()) s += ", ";
    s += quote(m.table->name) + "." + quote(m.column(i).name);
  }
  return s;
}

}  // namespace

// Lists all columns in table order, which is the layout that load_row and populate assume when no
// column list is given.
std::string select_list(const Mapper& m) { return select_list(m, read_columns(m, {})); }

namespace {

// `columns`: the column of each value of the row, when it holds only those; the others
// are read on first use.
void populate(const Mapper& m, nb::handle obj, const ravo::db::Row& row, const std::vector<int>* columns = nullptr) {
  // Writes the converted values straight into the instance dictionary, without going through
  // attribute assignment. The record's expired flag is left for the caller to clear.
  nb::dict d = instance_dict(obj);
  RecordState& st = state_of(obj);
  st.unloaded.clear();
  if (!columns) {
    for (size_t i = 0; i < row.size(); ++i) d[m.table->columns[i].name] = from_db(m, static_cast<int>(i), row[i]);
    return;
  }
  // Here i runs over the table's columns and j over the row's values. With four columns of which
  // 0, 2 and 3 were read, column 0 takes row[0], column 1 is marked as unloaded, and columns 2 and
  // 3 take row[1] and row[2].
  for (size_t i = 0, j = 0; i < m.table->columns.size(); ++i) {
    const char* name = m.table->columns[i].name;
    if (j < columns->size() && (*columns)[j] == static_cast<int>(i)) d[name] = from_db(m, static_cast<int>(i), row[j++]);
    else st.unloaded.insert(name);
  }
}

// The row of the given columns whose key is `pk`, if any.
std::vector<ravo::db::Row> rows_by_key(SessionCore& s, const Mapper& m, const std::vector<int>& columns,
                                       const ravo::db::Value& pk) {
  std::string sql = "SELECT " + select_list(m, columns) + " FROM " + quote(m.table->name) + " WHERE " +
                    quote(m.column(m.pk).name) + " = ?";
  return run_select(s, sql, {pk});
}

// The row of the given columns of a persistent record; its row gone is an error.
ravo::db::Row row_of(SessionCore& s, const Mapper& m, nb::handle obj, const std::vector<int>& columns) {
  // The key comes from the stored identity, a pair of table name and key, and not from the
  // attribute, which may have been changed since. The record must therefore be persistent.
  auto rows = rows_by_key(s, m, columns, to_db(m, m.pk, nb::borrow<nb::tuple>(state_of(obj).identity)[1]));
  if (rows.empty())
    raise("ObjectDeletedError", "Instance " + describe(obj) + " has been deleted, or its row is otherwise not present.");
  return std::move(rows[0]);
}

// Discards loaded values: the next read of a column loads the row again.
void expire(const Mapper& m, nb::handle obj, RecordState& st) {
  // Unsaved changes are forgotten. Column values stay in the dictionary, marked as stale by the
  // flag until load_row or refresh fills them again.
  st.expired = true;
  st.modified.clear();
  st.rel_changed.clear();
  nb::dict d = instance_dict(obj);
  // Relationship values are removed outright, because populate refills only columns.
  for (auto& r : m.relations)
    if (PyDict_GetItemString(d.ptr(), r.key.c_str())) PyDict_DelItemString(d.ptr(), r.key.c_str());
}

// A record inserted in a transaction that did not commit has no row after all.
void make_transient(const Mapper& m, nb::handle obj, RecordState& st) {
  // Puts the record back to the state of one that was not yet added. Its other column values
  // remain, so it can be added again.
  st.set_session(nb::none());
  st.persistent = false;
  st.new_in_txn = false;
  st.inserting = false;
  st.identity = nb::none();
  nb::dict d = instance_dict(obj);
  const char* pk = m.column(m.pk).name;
  // An integer key is removed, as SQLite may give the rolled back number to another row. A key of
  // another type stays with the record.
  if (m.column(m.pk).type == ColType::Integer && PyDict_GetItemString(d.ptr(), pk)) PyDict_DelItemString(d.ptr(), pk);
}

}  // namespace

// Maps a row to the one object that stands for it in this session. A record already held and not
// expired is returned untouched, so its unsaved changes survive a query that reads its row again;
// an expired one is refilled from the row.
nb::object load_row(SessionCore& s, const Mapper& m, const ravo::db::Row& row, const std::vector<int>* columns) {
  size_t at = static_cast<size_t>(m.pk);
  // Finds the key's place in a partial row: with columns 0, 2 and 3 read and column 2 as the key,
  // it is row[1]. The list must contain the key, which read_columns guarantees.
  if (columns) at = static_cast<size_t>(std::find(columns->begin(), columns->end(), m.pk) - columns->begin());
  nb::object pk = from_db(m, m.pk, row[at]);
  nb::tuple key = identity_key(m, pk);
  PyObject* found = PyDict_GetItemWithError(s.identity.ptr(), key.ptr());
  if (found) {
    nb::object obj = nb::borrow(found);
    RecordState& st = state_of(obj);
    if (st.expired) {
      populate(m, obj, row, columns);
      st.expired = false;
    }
    return obj;
  }
  // A null lookup result can also mean a failed comparison or hash, which must not pass for a new
  // record.
  if (PyErr_Occurred()) throw nb::python_error();
  nb::object obj = new_record(m.cls);
  populate(m, obj, row, columns);
  RecordState& st = state_of(obj);
  st.set_session(self_of(s));
  st.persistent = true;
  st.identity = key;
  // The map owns a reference, so the record stays alive while it is in there, even if the caller
  // drops it.
  s.identity[key] = obj;
  return obj;
}

// Does not flush. Callers whose result depends on pending changes, such as QueryCore::rows and
// get, flush beforehand.
std::vector<ravo::db::Row> run_select(SessionCore& s, const std::string& sql, const std::vector<Value>& params) {
  auto& c = s.connection();
  return engine_call([&] { return c.query(sql, params); });
}

// Puts a record (and, through flush, what it refers to) into the session.
bool attach(SessionCore& s, nb::handle obj) {
  // Returns false when the record is already in this session, so adding it twice changes nothing.
  // A persistent record that was detached goes back into the identity map under its old key; a
  // record without a row waits in pending for the flush.
  RecordState& st = state_of(obj);
  nb::object self = self_of(s);
  if (st.attached_to(self)) return false;
  if (st.attached())
    raise("InvalidRequestError", "Object " + describe(obj) + " is already attached to another session");
  if (st.persistent) {
    // The map can hold one object for each key. Replacing another one would leave two live records
    // for the same row.
    PyObject* other = PyDict_GetItemWithError(s.identity.ptr(), st.identity.ptr());
    if (other && other != obj.ptr())
      raise("InvalidRequestError", "Can't attach " + describe(obj) + ": another record with its key is in this session");
    s.identity[st.identity] = obj;
  } else {
    s.pending.append(obj);
  }
  // Set last, so that a record refused above remains detached.
  st.set_session(self);
  return true;
}

// Brings the records in line after the database has been rolled back, so db_rollback is called
// first. Records inserted in the transaction become transient again. The others are detached when
// the session closes; otherwise they stay in the map, expired, because their values may come from
// the undone transaction.
void rollback_records(SessionCore& s, bool close) {
  nb::list held = nb::borrow<nb::list>(nb::steal(PyDict_Values(s.identity.ptr())));
  for (nb::handle obj : held) {
    RecordState& st = state_of(obj);
    Mapper& m = mapper_of(obj);
    if (st.new_in_txn) {
      make_transient(m, obj, st);
    } else if (close) {
      st.set_session(nb::none());
    } else {
      expire(m, obj, st);
    }
  }
  // Records not yet inserted are only detached; they keep their values and can be added again.
  for (nb::handle obj : s.pending) {
    RecordState& st = state_of(obj);
    st.set_session(nb::none());
    st.inserting = false;
  }
  s.pending = nb::list();
  if (close) s.identity.clear();
  else {
    // Records made transient above have left the map already.
    nb::dict kept;
    // make_transient has cleared persistent on the records whose insert was undone, so the new map
    // takes only those that still have a row.
    for (auto [k, v] : s.identity)
      if (state_of(v).persistent) kept[k] = v;
    // This puts a new dictionary in place, so one obtained earlier through identity_map no longer
    // follows the session.
    s.identity = kept;
  }
}

void db_rollback(SessionCore& s) {
  // Emptied even when no transaction is open, so that nothing noted for abandoned work lasts into
  // the next transaction.
  s.forgotten.clear();
  // Tests the connection the session already has; one that has none needs nothing rolled back.
  if (s.conn && s.conn->in_transaction()) {
    auto& c = *s.conn;
    engine_call([&] { c.rollback(); });
  }
}

void refresh(SessionCore& s, nb::handle obj) {
  Mapper& m = mapper_of(obj);
  RecordState& st = state_of(obj);
  // The row is read before anything is changed, so a record whose row is gone raises with its
  // values intact. All columns are read, including those left out earlier, and unsaved column
  // values are overwritten.
  populate(m, obj, row_of(s, m, obj, read_columns(m, {})));
  st.expired = false;
  st.modified.clear();
}

// Finds a record by key, first in the identity map and then in the database. A record already held
// is returned without a flush or a query, and leave_out has no effect on it, even if it is
// expired.
nb::object get(SessionCore& s, Mapper& m, nb::handle pk, const std::set<std::string>& leave_out) {
  if (pk.is_none()) return nb::none();
  // Converting to the database form and back brings the caller's key into the form used in the
  // map, so that both spellings of a key find the same record.
  nb::object norm = from_db(m, m.pk, to_db(m, m.pk, pk));
  nb::tuple key = identity_key(m, norm);
  PyObject* found = PyDict_GetItemWithError(s.identity.ptr(), key.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  // The flush comes only after a miss, so that a pending record with this key gets its row before
  // the SELECT.
  flush(s);
  const std::vector<int> columns = read_columns(m, leave_out);
  auto rows = rows_by_key(s, m, columns, to_db(m, m.pk, norm));
  if (rows.empty()) return nb::none();
  // A full row is passed without a column list, which takes the plain path in populate and marks
  // no column as unloaded.
  return load_row(s, m, rows[0], columns.size() == m.table->columns.size() ? nullptr : &columns);
}

void load_column(SessionCore& s, nb::handle obj, int column) {
  Mapper& m = mapper_of(obj);
  RecordState& st = state_of(obj);
  const char* name = m.column(column).name;
  // Reads just this one column by the record's key, so the row has a single value. The other
  // attributes and their unsaved changes are not touched.
  instance_dict(obj)[name] = from_db(m, column, row_of(s, m, obj, {column})[0]);
  st.unloaded.erase(name);
}

nb::object session_get(nb::handle session, nb::handle cls, nb::handle pk) {
  return get(session_core(session), mapper_of(cls), pk);
}

void begin_write(nb::handle session) {
  SessionCore& s = session_core(session);
  // Pending records are written first, so that statements run afterwards find their rows. The
  // transaction is then opened even if there was nothing to flush.
  flush(s);
  s.begin_if_needed();
}

std::vector<ravo::db::Row> session_sql(nb::handle session, const std::string& sql, const std::vector<Value>& params) {
  return run_select(session_core(session), sql, params);
}

int64_t session_last_rowid(nb::handle session) { return session_core(session).connection().last_insert_rowid(); }

// One plain SQL statement with positional (sequence) or named (mapping) parameters; the
// result rows as tuples. `before_bind` sees the prepared statement first.
template <typename F>
nb::list run_sql(ravo::db::Connection& c, const std::string& sql, nb::handle params, F&& before_bind) {
  // The lambda runs at once and lets the statement be initialised inside a try block. before_bind
  // comes after preparing, since only a prepared statement knows whether it writes, and before the
  // first step, so a caller can open a transaction or drop kept rows before any data changes.
  auto st = [&] {
    try {
      return std::make_unique<ravo::db::Statement>(c.prepare(sql));
    } catch (const ravo::db::Error& err) {
      raise_engine_error(err);
    }
  }();
  before_bind(*st);
  try {
    if (!params.is_none()) {
      if (PyDict_Check(params.ptr())) {
        // Mapping keys are given without the colon: {"id": 5} fills :id in the SQL.
        for (auto [k, v] : nb::borrow<nb::dict>(params)) st->bind(":" + nb::cast<std::string>(k), to_db_plain(v));
      } else {
        // SQLite numbers its positional parameters from 1.
        int i = 1;
        for (nb::handle v : params) st->bind(i++, to_db_plain(v));
      }
    }
  } catch (const ravo::db::Error& err) {
    raise_engine_error(err);
  }
  // Steps to the end before any row is converted, so a writing statement runs to completion even
  // if the caller ignores its rows.
  auto rows = engine_call([&] {
    std::vector<ravo::db::Row> out;
    while (st->step()) out.push_back(st->row());
    return out;
  });
  nb::list result;
  for (auto& r : rows) {
    nb::list row;
    for (auto& v : r) row.append(from_db_plain(v));
    result.append(nb::tuple(row));
  }
  return result;
}

void define_engine_class(nb::module_& m) {
  // -------------------------------------------------------------- engine
  nb::class_<EngineCore>(m, "Engine", "A database: its connection string and one connection per thread.")
      .def("__init__",
           [](EngineCore* self, const std::string& url) {
             // The string is parsed before the object is constructed, so a bad URL raises with
             // nothing to destroy.
             std::string path = dsn_path(url);
             new (self) EngineCore{url, nullptr, nb::dict()};
             self->db = std::make_shared<ravo::db::Database>(path);
             // Connections may be used from any thread (SQLite opened serialized).
             if (url.rfind("sqlite:", 0) == 0) self->connect_args["check_same_thread"] = false;
           },
           nb::arg("url"))
      .def_ro("url", &EngineCore::url)
      .def_prop_ro("connect_args", [](const EngineCore& e) { return e.connect_args; })
      .def_prop_ro("path", [](const EngineCore& e) { return e.db->path(); })
      .def_prop_ro("dialect", [](const EngineCore&) { return "sqlite"; })
      .def(
          "execute",
          [](EngineCore& e, const std::string& sql, nb::handle params) {
            auto conn = engine_call([&] { return e.db->connection(); });
            bool writes = false;
            nb::list rows = run_sql(*conn, sql, params, [&](const ravo::db::Statement& st) {
              writes = !st.readonly();
              // Any row may change: no kept dashboard row is trusted (again once it ran).
              if (writes) row_cache::forget_all();
            });
            // The first call, made before the first step, drops what was kept until then. This one
            // also drops rows that another thread read and stored with their old values while the
            // statement ran.
            if (writes) row_cache::forget_all();
            return rows;
          },
          nb::arg("sql"), nb::arg("params") = nb::none(),
          "Runs one SQL statement on the calling thread's connection, committed on its own "
          "unless a transaction is open there; the result rows as tuples.")
      .def("table_names", [](EngineCore& e) {
        auto conn = engine_call([&] { return e.db->connection(); });
        return engine_call([&] { return conn->table_names(); });
      })
      .def("__repr__", [](const EngineCore& e) { return "Engine(" + e.url + ")"; });
}

void define_session_class(nb::module_& m) {
  // -------------------------------------------------------------- session
  nb::class_<SessionCore>(m, "Session", "The unit of work on one database: records read, added and changed.",
                          nb::is_weak_referenceable())
      .def("__init__",
           [](SessionCore* self, nb::handle engine) {
             new (self) SessionCore();
             // The session holds both the Python engine and its database, so it remains usable
             // when the caller lets go of the engine.
             self->engine = nb::borrow(engine);
             self->db = engine_of(engine).db;
           },
           nb::arg("bind"))
      .def_prop_ro("bind", [](SessionCore& s) { return s.engine; })
      .def("__enter__", [](SessionCore& s) { return self_of(s); })
      .def("__exit__",
           [](SessionCore& s, nb::handle, nb::handle, nb::handle) {
             // Leaving the with block discards whatever was not committed, also when no exception
             // occurred. Returning false lets an exception go on to the caller.
             db_rollback(s);
             rollback_records(s, true);
             return false;
           },
           nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none())
      .def("add",
           [](SessionCore& s, nb::handle obj) {
             // The result is not needed: the call is there to refuse an object that has no mapper
             // before attach touches its state.
             mapper_of(obj);
             attach(s, obj);
           },
           nb::arg("instance"))
      .def("add_all",
           [](SessionCore& s, nb::handle objs) {
             for (nb::handle o : objs) {
               mapper_of(o);
               // Records are attached one by one, so those before a refused one stay in the
               // session.
               attach(s, o);
             }
           },
           nb::arg("instances"))
      .def("flush", [](SessionCore& s) { flush(s); })
      .def("commit",
           [](SessionCore& s) {
             flush(s);
             if (s.conn && s.conn->in_transaction()) {
               auto& c = *s.conn;
               // If the commit fails, the transaction is rolled back and the records are reset to
               // match. A second failure during that rollback is swallowed, so that the final
               // throw hands the commit's own error to the caller.
               try {
                 engine_call([&] { c.commit(); });
                 // Until the commit, another reader still sees the old rows and may keep them
                 // again, so forgetting them at the time of the write is not enough.
                 forget_kept_again(s);
               } catch (...) {
                 try {
                   db_rollback(s);
                 } catch (...) {
                 }
                 rollback_records(s, false);
                 throw;
               }
             }
             // Runs even when no transaction was open. Held records expire because other
             // connections may change their rows from now on, and clearing new_in_txn keeps a
             // later rollback from treating committed records as never inserted.
             nb::list held = nb::borrow<nb::list>(nb::steal(PyDict_Values(s.identity.ptr())));
             for (nb::handle obj : held) {
               RecordState& st = state_of(obj);
               st.new_in_txn = false;
               expire(mapper_of(obj), obj, st);
             }
           })
      .def("rollback",
           [](SessionCore& s) {
             // The database goes first: if its rollback throws, the records have not been reset
             // yet.
             db_rollback(s);
             rollback_records(s, false);
           })
      .def("close",
           [](SessionCore& s) {
             db_rollback(s);
             rollback_records(s, true);
           })
      .def("query",
           [](SessionCore& s, nb::handle cls) {
             QueryCore q;
             // Holding the Python object keeps the session alive as long as the query exists.
             q.session = self_of(s);
             q.mapper = &mapper_of(cls);
             return q;
           },
           nb::arg("entity"))
      .def("get", [](SessionCore& s, nb::handle cls, nb::handle pk) { return get(s, mapper_of(cls), pk); },
           nb::arg("entity"), nb::arg("ident").none())
      .def("refresh",
           [](SessionCore& s, nb::handle obj) {
             RecordState& st = state_of(obj);
             // Rereading needs the key in the record's identity, which a pending record does not
             // have.
             if (!st.persistent || !st.attached_to(self_of(s)))
               raise("InvalidRequestError", "Instance " + describe(obj) + " is not persistent within this Session");
             refresh(s, obj);
           },
           nb::arg("instance"))
      .def("expire_all",
           [](SessionCore& s) {
             // Affects the records in the map only, whose unsaved changes are lost; pending ones
             // keep theirs.
             for (auto [k, v] : s.identity) expire(mapper_of(v), v, state_of(v));
           })
      .def("expunge",
           [](SessionCore& s, nb::handle obj) {
             RecordState& st = state_of(obj);
             if (!st.attached_to(self_of(s)))
               raise("InvalidRequestError", "Instance " + describe(obj) + " is not present in this Session");
             st.set_session(nb::none());
             // The record keeps its persistent flag and identity, so adding it again returns it to
             // a map without inserting it. A pending one is simply taken off the waiting list.
             if (st.persistent) PyDict_DelItem(s.identity.ptr(), st.identity.ptr());
             else s.pending.attr("remove")(obj);
           },
           nb::arg("instance"))
      .def(
          "execute",
          [](SessionCore& s, const std::string& sql, nb::handle params) {
            // Flushing first lets the statement see the records added and changed so far.
            flush(s);
            return run_sql(s.connection(), sql, params, [&](const ravo::db::Statement& st) {
              if (st.readonly()) return;
              // Reached only by writing statements, before their first step, so the write becomes
              // part of the session's transaction. A reading statement does not open one here.
              s.begin_if_needed();
              // No table or id is given, because plain SQL does not tell which rows it will
              // change.
              forget_kept(s, nullptr, nb::none());
            });
          },
          nb::arg("sql"), nb::arg("params") = nb::none(),
          "Runs one SQL statement inside the session's transaction; the result rows as tuples.")
      .def("__contains__",
           [](SessionCore& s, nb::handle obj) {
             // Objects of other types simply count as absent. Pending records count as present,
             // since they are attached as well.
             if (!is_record(obj)) return false;
             RecordState& st = state_of(obj);
             return st.attached_to(self_of(s));
           })
      .def_prop_ro("new",
                   [](SessionCore& s) {
                     // Returns a copy, so changing the list does not alter what is pending.
                     nb::list l;
                     for (nb::handle o : s.pending) l.append(o);
                     return l;
                   })
      .def_prop_ro("dirty",
                   [](SessionCore& s) {
                     nb::list l;
                     // Covers held records with changed columns or relationships; those still
                     // pending are listed by new instead.
                     for (auto [k, v] : s.identity)
                       if (!state_of(v).modified.empty() || !state_of(v).rel_changed.empty()) l.append(v);
                     return l;
                   })
      .def_prop_ro("identity_map", [](SessionCore& s) { return s.identity; })
      .def_prop_ro("in_transaction", [](SessionCore& s) { return s.conn && s.conn->in_transaction(); });
}
}  // namespace ravo::py::dbi
