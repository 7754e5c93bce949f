// The record mapping of the database modules: column and relationship descriptors, the
// per-record state, conversions of column values, and the engine, session and query
// objects that read and write rows through the engine's SQLite layer.
#include "python/db/internal.h"
#include "python/db/row_cache.h"

#include <nanobind/stl/vector.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace ravo::py::dbi {

using ravo::db::ColType;

// Records that named this one as their many-to-one target while its collection was not
// loaded; they are written with it.
constexpr const char* kBackrefKey = "_record_backrefs";
using ravo::db::Value;

// ==================================================================== errors

nb::object error_class(const char* name) { return lookup("ravo_core.db.models", name); }

void raise(const char* error, const std::string& message) {
  nb::object cls = error_class(error);
  PyErr_SetString(cls.ptr(), message.c_str());
  throw nb::python_error();
}

void raise_engine_error(const std::exception& e) {
  if (auto* de = dynamic_cast<const ravo::db::Error*>(&e)) {
    // The SQLite result code travels with the error, so callers can tell a locked
    // database (worth another try) from other failures.
    nb::object cls = error_class(de->constraint() ? "IntegrityError" : "OperationalError");
    nb::object err = cls(nb::str(de->what()));
    nb::setattr(err, "sqlite_errorcode", nb::int_(de->code));
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw nb::python_error();
  }
  if (dynamic_cast<const ravo::db::MultipleRows*>(&e)) raise("MultipleResultsFound", e.what());
  raise("OperationalError", e.what());
}

namespace {

// Runs an engine call without the GIL, turning its errors into Python ones.
template <typename F>
auto engine_call(F&& f) -> decltype(f()) {
  try {
    nb::gil_scoped_release unlocked;
    return f();
  } catch (const ravo::db::Error& e) {
    raise_engine_error(e);
  } catch (const ravo::db::MultipleRows& e) {
    raise_engine_error(e);
  }
}

std::string quote(std::string_view name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}


nb::object dict_get(nb::handle d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v ? nb::borrow(v) : nb::object();
}

std::string repr_of(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

std::string class_name(nb::handle o) {
  return nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(o.ptr())).attr("__name__"));
}

// Short description of a record for messages, without touching its columns.
std::string describe(nb::handle record) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(record.ptr()));
  return "<" + class_name(record) + " at " + addr + ">";
}

}  // namespace

// ==================================================================== mapping registry

namespace {
std::vector<Mapper*>& registry() {
  static std::vector<Mapper*> r;
  return r;
}
}  // namespace

const std::vector<Mapper*>& mappers() { return registry(); }

int Mapper::relation_index(std::string_view key) const {
  for (size_t i = 0; i < relations.size(); ++i)
    if (relations[i].key == key) return static_cast<int>(i);
  return -1;
}

const Mapper& Mapper::target(const RelationDef& r) const {
  Mapper* t = mapper_by_name(r.target);
  if (!t) throw std::logic_error("no record type " + r.target);
  return *t;
}

Mapper& register_mapper(nb::handle cls, const char* table, const char* name) {
  auto* m = new Mapper();  // lives for the process, like the class it describes
  m->table = ravo::db::find_table(table);
  if (!m->table) throw std::logic_error(std::string("no table ") + table);
  m->class_name = name;
  m->cls = cls;
  m->pk = m->table->primary_key();
  m->enums.assign(m->table->columns.size(), nb::handle());
  m->setters.assign(m->table->columns.size(), nb::handle());
  m->readers.assign(m->table->columns.size(), nullptr);
  registry().push_back(m);
  return *m;
}

void add_relation(Mapper& m, RelationDef r) { m.relations.push_back(std::move(r)); }

Mapper* find_mapper(nb::handle obj) {
  nb::handle cls = PyType_Check(obj.ptr()) ? obj : nb::handle((PyObject*)Py_TYPE(obj.ptr()));
  for (Mapper* m : registry())
    if (m->cls.ptr() == cls.ptr()) return m;
  // A subclass of a record type maps to the nearest record type among its bases.
  nb::tuple mro = nb::borrow<nb::tuple>(cls.attr("__mro__"));
  for (nb::handle base : mro)
    for (Mapper* m : registry())
      if (m->cls.ptr() == base.ptr()) return m;
  return nullptr;
}

Mapper& mapper_of(nb::handle obj) {
  Mapper* m = find_mapper(obj);
  if (!m) {
    PyErr_Format(PyExc_TypeError, "%s is not a database record", repr_of(obj).c_str());
    throw nb::python_error();
  }
  return *m;
}

Mapper* mapper_by_name(std::string_view name) {
  for (Mapper* m : registry())
    if (m->class_name == name) return m;
  return nullptr;
}

static int mapper_id(const Mapper* m) {
  auto& r = registry();
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] == m) return static_cast<int>(i);
  return -1;
}

// ==================================================================== record state

RecordState& state_of(nb::handle record) {
  nb::dict d = instance_dict(record);
  PyObject* s = PyDict_GetItemString(d.ptr(), kStateKey);
  if (!s) {
    nb::object st = nb::cast(RecordState{});
    PyDict_SetItemString(d.ptr(), kStateKey, st.ptr());
    s = st.ptr();
  }
  return nb::cast<RecordState&>(nb::handle(s));
}

bool is_record(nb::handle obj) { return obj.is_valid() && !obj.is_none() && !PyType_Check(obj.ptr()) && find_mapper(obj); }

nb::object new_record(nb::handle cls) {
  nb::object obj = nb::steal(PyBaseObject_Type.tp_new((PyTypeObject*)cls.ptr(), nb::tuple().ptr(), nullptr));
  if (!obj.is_valid()) throw nb::python_error();
  state_of(obj);
  return obj;
}

// ==================================================================== conversions


Value to_db_plain(nb::handle v) {
  PyObject* p = v.ptr();
  if (p == Py_None) return Value();
  if (PyBool_Check(p)) return Value(int64_t{p == Py_True});
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw nb::python_error();
    }
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return Value(int64_t{x});
  }
  if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return Value(nb::cast<std::string>(v));
  if (PyBytes_Check(p)) return Value(ravo::db::Blob{std::string(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p)))});
  if (PyByteArray_Check(p) || PyMemoryView_Check(p)) {
    nb::object b = nb::steal(PyBytes_FromObject(p));
    if (!b.is_valid()) throw nb::python_error();
    return to_db_plain(b);
  }
  if (PyIndex_Check(p)) {
    nb::object i = nb::steal(PyNumber_Index(p));
    if (!i.is_valid()) throw nb::python_error();
    return to_db_plain(i);
  }
  if (PyFloat_Check(p) || PyNumber_Check(p)) {
    double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return Value(d);
  }
  PyErr_Format(PyExc_TypeError, "Error binding parameter: type '%s' is not supported", class_name(v).c_str());
  throw nb::python_error();
}

nb::object from_db_plain(const Value& v) {
  if (ravo::db::is_null(v)) return nb::none();
  if (auto* i = std::get_if<int64_t>(&v)) return nb::steal(PyLong_FromLongLong(*i));
  if (auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    PyObject* u = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "surrogateescape");
    if (!u) throw nb::python_error();
    return nb::steal(u);
  }
  auto& b = std::get<ravo::db::Blob>(v).bytes;
  return nb::bytes(b.data(), b.size());
}

namespace {

std::string format_datetime(nb::handle v) {
  nb::object datetime = lookup("datetime", "datetime");
  nb::object date = lookup("datetime", "date");
  auto get = [&](const char* a) { return nb::cast<int>(v.attr(a)); };
  char buf[96];
  if (nb::isinstance(v, datetime)) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", get("year"), get("month"), get("day"),
                  get("hour"), get("minute"), get("second"), get("microsecond"));
  } else if (nb::isinstance(v, date)) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d 00:00:00.000000", get("year"), get("month"), get("day"));
  } else {
    PyErr_SetString(PyExc_TypeError, "SQLite DateTime type only accepts Python datetime and date objects as input.");
    throw nb::python_error();
  }
  return buf;
}

nb::object parse_datetime(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char frac[16] = {0};
  int n = std::sscanf(s.c_str(), "%d-%d-%d%*1[ T]%d:%d:%d.%15[0-9]", &y, &mo, &d, &h, &mi, &se, frac);
  if (n < 3) {
    PyErr_Format(PyExc_ValueError, "Couldn't parse datetime string: '%s'", s.c_str());
    throw nb::python_error();
  }
  int us = 0;
  if (n >= 7) {
    std::string f(frac);
    f.resize(6, '0');
    us = std::atoi(f.c_str());
  }
  // Looked up once (under the GIL): rows are read by the thousand and the class lives as
  // long as the process.
  static PyObject* datetime_cls = nullptr;
  if (!datetime_cls) datetime_cls = lookup("datetime", "datetime").release().ptr();
  return nb::handle(datetime_cls)(y, mo, d, h, mi, se, us);
}

bool is_numpy_bool(nb::handle v) {
  nb::handle t((PyObject*)Py_TYPE(v.ptr()));
  if (!nb::hasattr(t, "__module__") || nb::cast<std::string>(nb::str(nb::handle(t.attr("__module__")))) != "numpy") return false;
  std::string n = nb::cast<std::string>(t.attr("__name__"));
  return n == "bool" || n == "bool_";
}

std::string enum_name(const Mapper& m, int column, nb::handle v) {
  nb::handle cls = m.enums[static_cast<size_t>(column)];
  if (nb::isinstance(v, cls)) return nb::cast<std::string>(v.attr("name"));
  if (PyUnicode_Check(v.ptr())) {
    nb::object members = cls.attr("__members__");
    if (members.attr("__contains__")(v).is(nb::handle(Py_True))) return nb::cast<std::string>(v);
  }
  PyErr_Format(PyExc_LookupError, "'%s' is not among the defined enum values. Enum name: %s.",
               nb::cast<std::string>(nb::str(v)).c_str(), nb::cast<std::string>(cls.attr("__name__")).c_str());
  throw nb::python_error();
}

}  // namespace

Value to_db(const Mapper& m, int column, nb::handle v) {
  const auto& c = m.column(column);
  // A JSON column given None holds the JSON text null (one never given a value is NULL).
  if (v.is_none()) return c.type == ColType::Json ? Value(std::string("null")) : Value();
  switch (c.type) {
    case ColType::Json:
      return Value(json_text(v));
    case ColType::DateTime:
      return Value(format_datetime(v));
    case ColType::Boolean: {
      PyObject* p = v.ptr();
      if (PyBool_Check(p)) return Value(int64_t{p == Py_True});
      if (PyLong_Check(p)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && (x == 0 || x == 1)) return Value(int64_t{x});
      } else if (is_numpy_bool(v)) {
        return Value(int64_t{truthy(v)});
      }
      PyErr_Format(PyExc_TypeError, "Not a boolean value: %s", repr_of(v).c_str());
      throw nb::python_error();
    }
    case ColType::Enum:
      return Value(enum_name(m, column, v));
    case ColType::Binary: {
      PyObject* p = v.ptr();
      if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) return to_db_plain(v);
      PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%s'", class_name(v).c_str());
      throw nb::python_error();
    }
    default:
      return to_db_plain(v);
  }
}

nb::object from_db(const Mapper& m, int column, const Value& v) {
  if (ravo::db::is_null(v)) return nb::none();
  const auto& c = m.column(column);
  switch (c.type) {
    case ColType::Json:
      if (auto* s = std::get_if<std::string>(&v)) return json_value(*s);
      if (auto* b = std::get_if<ravo::db::Blob>(&v)) return json_value(b->bytes);
      return from_db_plain(v);
    case ColType::DateTime:
      if (auto* s = std::get_if<std::string>(&v)) return parse_datetime(*s);
      return from_db_plain(v);
    case ColType::Boolean:
      if (auto* i = std::get_if<int64_t>(&v)) return nb::bool_(*i != 0);
      if (auto* d = std::get_if<double>(&v)) return nb::bool_(*d != 0);
      if (auto* s = std::get_if<std::string>(&v)) {
        // The database-side default writes the text "true".
        std::string t;
        for (char ch : *s) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return nb::bool_(!(t.empty() || t == "false" || t == "0"));
      }
      return nb::bool_(true);
    case ColType::Enum:
      if (auto* s = std::get_if<std::string>(&v)) {
        nb::handle cls = m.enums[static_cast<size_t>(column)];
        nb::object members = cls.attr("__members__");
        nb::str name(s->data(), s->size());
        if (members.attr("__contains__")(name).is(nb::handle(Py_True))) return members[name];
        PyErr_Format(PyExc_LookupError, "'%s' is not among the defined enum values. Enum name: %s.", s->c_str(),
                     nb::cast<std::string>(cls.attr("__name__")).c_str());
        throw nb::python_error();
      }
      return from_db_plain(v);
    case ColType::Binary:
      if (auto* s = std::get_if<std::string>(&v)) return nb::bytes(s->data(), s->size());
      return from_db_plain(v);
    default:
      return from_db_plain(v);
  }
}

// ==================================================================== expressions

struct Param {
  nb::object value;
  const Mapper* mapper = nullptr;  // column conversion: mapper and column
  int column = -1;
  bool record_pk = false;  // the value is a record: its primary key, read when the query runs
};

struct Expr {
  std::string sql;
  std::vector<Param> params;
};

namespace {

Value param_value(const Param& p) {
  if (p.record_pk) {
    if (p.value.is_none()) return Value();
    Mapper& tm = mapper_of(p.value);
    nb::object pk = dict_get(instance_dict(p.value), tm.column(tm.pk).name);
    return pk.is_valid() ? to_db(tm, tm.pk, pk) : Value();
  }
  if (p.mapper) return to_db(*p.mapper, p.column, p.value);
  return to_db_plain(p.value);
}

std::vector<Value> param_values(const std::vector<Param>& ps) {
  std::vector<Value> out;
  out.reserve(ps.size());
  for (auto& p : ps) out.push_back(param_value(p));
  return out;
}

const Mapper& column_mapper(nb::handle column) { return *registry()[nb::cast<size_t>(column.attr("_mapper"))]; }
int column_index(nb::handle column) { return nb::cast<int>(column.attr("_column")); }

std::string column_sql(nb::handle column) {
  const Mapper& m = column_mapper(column);
  return quote(m.table->name) + "." + quote(m.column(column_index(column)).name);
}

Expr compare(nb::handle column, const char* op, nb::handle other) {
  Expr e;
  std::string lhs = column_sql(column);
  if (other.is_none() && (std::strcmp(op, "=") == 0 || std::strcmp(op, "!=") == 0)) {
    e.sql = lhs + (std::strcmp(op, "=") == 0 ? " IS NULL" : " IS NOT NULL");
    return e;
  }
  e.sql = lhs + " " + op + " ?";
  e.params.push_back({nb::borrow(other), &column_mapper(column), column_index(column), false});
  return e;
}

Expr relation_compare(nb::handle rel, bool equal, nb::handle other) {
  const Mapper& m = *registry()[nb::cast<size_t>(rel.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(rel.attr("_relation"))];
  if (r.direction != Direction::ManyToOne) {
    PyErr_SetString(PyExc_NotImplementedError, "only many-to-one relationships compare with a record");
    throw nb::python_error();
  }
  Expr e;
  std::string lhs = quote(m.table->name) + "." + quote(r.column);
  if (other.is_none()) {
    e.sql = lhs + (equal ? " IS NULL" : " IS NOT NULL");
    return e;
  }
  if (!is_record(other)) {
    PyErr_Format(PyExc_TypeError, "a %s record is needed, not %s", r.target.c_str(), class_name(other).c_str());
    throw nb::python_error();
  }
  e.sql = lhs + (equal ? " = ?" : " != ?");
  e.params.push_back({nb::borrow(other), nullptr, -1, true});
  return e;
}

Expr combine(const Expr& a, const Expr& b, const char* op) {
  Expr e{"(" + a.sql + ") " + op + " (" + b.sql + ")", a.params};
  e.params.insert(e.params.end(), b.params.begin(), b.params.end());
  return e;
}

}  // namespace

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

struct SessionCore {
  nb::object engine;
  std::shared_ptr<ravo::db::Database> db;
  std::shared_ptr<ravo::db::Connection> conn;
  nb::dict identity;  // (table, primary key) -> record
  nb::list pending;   // records added and not yet written, in order
  bool flushing = false;
  // Kept dashboard rows forgotten by this transaction's writes, as (table, id): forgotten
  // again at commit, since a submission may have read the old rows in the meantime. An id
  // of None stands for the whole table, no table for every table.
  std::vector<std::pair<const char*, nb::object>> forgotten;

  ravo::db::Connection& connection() {
    if (!conn) conn = engine_call([&] { return db->connection(); });
    return *conn;
  }
  void begin_if_needed() {
    auto& c = connection();
    if (!c.in_transaction()) engine_call([&] { c.begin(); });
  }
};

SessionCore& session_core(nb::handle session) { return nb::cast<SessionCore&>(session); }

namespace {

nb::object self_of(SessionCore& s) { return nb::find(&s); }

nb::tuple identity_key(const Mapper& m, nb::handle pk) { return nb::make_tuple(m.table->name, pk); }

std::string select_list(const Mapper& m) {
  std::string s;
  for (size_t i = 0; i < m.table->columns.size(); ++i) {
    if (i) s += ", ";
    s += quote(m.table->name) + "." + quote(m.table->columns[i].name);
  }
  return s;
}

void populate(const Mapper& m, nb::handle obj, const ravo::db::Row& row) {
  nb::dict d = instance_dict(obj);
  for (size_t i = 0; i < row.size(); ++i) d[m.table->columns[i].name] = from_db(m, static_cast<int>(i), row[i]);
}

// Discards loaded values: the next read of a column loads the row again.
void expire(const Mapper& m, nb::handle obj, RecordState& st) {
  st.expired = true;
  st.modified.clear();
  st.rel_changed.clear();
  nb::dict d = instance_dict(obj);
  for (auto& r : m.relations)
    if (PyDict_GetItemString(d.ptr(), r.key.c_str())) PyDict_DelItemString(d.ptr(), r.key.c_str());
}

// A record inserted in a transaction that did not commit has no row after all.
void make_transient(const Mapper& m, nb::handle obj, RecordState& st) {
  st.set_session(nb::none());
  st.persistent = false;
  st.new_in_txn = false;
  st.inserting = false;
  st.identity = nb::none();
  nb::dict d = instance_dict(obj);
  const char* pk = m.column(m.pk).name;
  if (m.column(m.pk).type == ColType::Integer && PyDict_GetItemString(d.ptr(), pk)) PyDict_DelItemString(d.ptr(), pk);
}

nb::object load_row(SessionCore& s, const Mapper& m, const ravo::db::Row& row) {
  nb::object pk = from_db(m, m.pk, row[static_cast<size_t>(m.pk)]);
  nb::tuple key = identity_key(m, pk);
  PyObject* found = PyDict_GetItemWithError(s.identity.ptr(), key.ptr());
  if (found) {
    nb::object obj = nb::borrow(found);
    RecordState& st = state_of(obj);
    if (st.expired) {
      populate(m, obj, row);
      st.expired = false;
    }
    return obj;
  }
  if (PyErr_Occurred()) throw nb::python_error();
  nb::object obj = new_record(m.cls);
  populate(m, obj, row);
  RecordState& st = state_of(obj);
  st.set_session(self_of(s));
  st.persistent = true;
  st.identity = key;
  s.identity[key] = obj;
  return obj;
}

std::vector<ravo::db::Row> run_select(SessionCore& s, const std::string& sql, const std::vector<Value>& params) {
  auto& c = s.connection();
  return engine_call([&] { return c.query(sql, params); });
}

// Puts a record (and, through flush, what it refers to) into the session.
bool attach(SessionCore& s, nb::handle obj) {
  RecordState& st = state_of(obj);
  nb::object self = self_of(s);
  if (st.attached_to(self)) return false;
  if (st.attached())
    raise("InvalidRequestError", "Object " + describe(obj) + " is already attached to another session");
  if (st.persistent) {
    PyObject* other = PyDict_GetItemWithError(s.identity.ptr(), st.identity.ptr());
    if (other && other != obj.ptr())
      raise("InvalidRequestError", "Can't attach " + describe(obj) + ": another record with its key is in this session");
    s.identity[st.identity] = obj;
  } else {
    s.pending.append(obj);
  }
  st.set_session(self);
  return true;
}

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
    for (auto [k, v] : s.identity)
      if (state_of(v).persistent) kept[k] = v;
    s.identity = kept;
  }
}

void db_rollback(SessionCore& s) {
  s.forgotten.clear();
  if (s.conn && s.conn->in_transaction()) {
    auto& c = *s.conn;
    engine_call([&] { c.rollback(); });
  }
}

// ------------------------------------------------------------------ flush

struct PostUpdate {
  nb::object record;
  int relation;
};

void insert(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post);

void forget_kept(const char* table, nb::handle id) {
  if (!table) row_cache::forget_all();
  else if (id.is_none()) row_cache::forget_table(table);
  else row_cache::forget(table, id);
}

void forget_kept(SessionCore& s, const char* table, nb::handle id) {
  s.forgotten.emplace_back(table, nb::borrow(id));
  forget_kept(table, id);
}

void forget_kept_again(SessionCore& s) {
  for (auto& [table, id] : s.forgotten) forget_kept(table, id);
  s.forgotten.clear();
}

// The kept dashboard rows a write of `obj` makes stale: its own, and those of the owners
// whose collections hold it. When the owner key itself changed (`changed`), all of that
// owner table goes, as the former owner is no longer known.
void forget_kept_rows(SessionCore& s, const Mapper& m, nb::handle obj, nb::handle id,
                      const std::set<std::string>* changed) {
  nb::dict d = instance_dict(obj);
  forget_kept(s, m.table->name, id);
  for (const Mapper* owner : mappers()) {
    for (const RelationDef& r : owner->relations) {
      if (r.direction != Direction::OneToMany || &owner->target(r) != &m) continue;
      const char* table = owner->table->name;
      if (changed) {
        if (changed->count(r.column)) forget_kept(s, table, nb::none());
      } else {
        nb::object fk = dict_get(d, r.column.c_str());
        if (fk.is_valid() && !fk.is_none()) forget_kept(s, table, fk);
      }
    }
  }
}

void sync_many_to_one(SessionCore& s, nb::handle obj, const Mapper& m, const RelationDef& r, RecordState& st,
                      std::vector<PostUpdate>& post, int ri, bool inserting) {
  nb::dict d = instance_dict(obj);
  nb::object v = dict_get(d, r.key.c_str());
  if (!v.is_valid()) return;
  nb::object fk;
  if (v.is_none()) {
    if (!st.rel_changed.count(r.key)) return;
    fk = nb::none();
  } else {
    RecordState& vs = state_of(v);
    if (!vs.persistent) {
      if (vs.inserting) {
        post.push_back({nb::borrow(obj), ri});
        return;
      }
      insert(s, v, post);
    }
    const Mapper& tm = m.target(r);
    fk = dict_get(instance_dict(v), tm.column(tm.pk).name);
    if (!fk.is_valid()) fk = nb::none();
  }
  nb::object current = dict_get(d, r.column.c_str());
  if (!current.is_valid() || !current.equal(fk)) {
    d[r.column.c_str()] = fk;
    if (!inserting) st.modified.insert(r.column);
  }
}

void insert(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post) {
  RecordState& st = state_of(obj);
  if (st.persistent || st.inserting) return;
  st.inserting = true;
  Mapper& m = mapper_of(obj);
  for (size_t ri = 0; ri < m.relations.size(); ++ri) {
    const RelationDef& r = m.relations[ri];
    if (r.direction == Direction::ManyToOne) sync_many_to_one(s, obj, m, r, st, post, static_cast<int>(ri), true);
  }
  nb::dict d = instance_dict(obj);
  std::string names, marks;
  std::vector<Value> values;
  bool pk_given = false;
  for (size_t i = 0; i < m.table->columns.size(); ++i) {
    const auto& c = m.table->columns[i];
    nb::object v = dict_get(d, c.name);
    if (!v.is_valid()) {
      if (c.primary_key) continue;
      switch (c.fill) {
        case ravo::db::Default::UtcNow: v = utc_now(); break;
        case ravo::db::Default::EmptyObject: v = nb::dict(); break;
        case ravo::db::Default::True: v = nb::bool_(true); break;
        case ravo::db::Default::False: v = nb::bool_(false); break;
        default: continue;
      }
      d[c.name] = v;
    } else if (c.primary_key && v.is_none()) {
      continue;
    }
    if (c.primary_key) pk_given = true;
    values.push_back(to_db(m, static_cast<int>(i), v));
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += quote(c.name);
    marks += "?";
  }
  std::string sql = "INSERT INTO " + quote(m.table->name) +
                    (names.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
  s.begin_if_needed();
  auto& c = s.connection();
  int64_t rowid = engine_call([&] {
    c.execute(sql, values);
    return c.last_insert_rowid();
  });
  const char* pkname = m.column(m.pk).name;
  if (!pk_given) d[pkname] = nb::int_(rowid);
  st.persistent = true;
  st.new_in_txn = true;
  st.inserting = false;
  st.expired = false;
  st.modified.clear();
  st.rel_changed.clear();
  st.identity = identity_key(m, d[pkname]);
  s.identity[st.identity] = obj;
  forget_kept_rows(s, m, obj, d[pkname], nullptr);
}

void update(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post) {
  RecordState& st = state_of(obj);
  Mapper& m = mapper_of(obj);
  for (size_t ri = 0; ri < m.relations.size(); ++ri) {
    const RelationDef& r = m.relations[ri];
    if (r.direction == Direction::ManyToOne && st.rel_changed.count(r.key))
      sync_many_to_one(s, obj, m, r, st, post, static_cast<int>(ri), false);
  }
  st.rel_changed.clear();
  if (st.modified.empty()) return;
  nb::dict d = instance_dict(obj);
  std::string sets;
  std::vector<Value> values;
  for (size_t i = 0; i < m.table->columns.size(); ++i) {
    const auto& c = m.table->columns[i];
    if (!st.modified.count(c.name)) continue;
    nb::object v = dict_get(d, c.name);
    values.push_back(to_db(m, static_cast<int>(i), v.is_valid() ? nb::handle(v) : nb::none()));
    if (!sets.empty()) sets += ", ";
    sets += quote(c.name) + " = ?";
  }
  values.push_back(to_db(m, m.pk, nb::borrow<nb::tuple>(st.identity)[1]));
  std::string sql = "UPDATE " + quote(m.table->name) + " SET " + sets + " WHERE " + quote(m.column(m.pk).name) + " = ?";
  s.begin_if_needed();
  auto& c = s.connection();
  engine_call([&] { c.execute(sql, values); });
  forget_kept_rows(s, m, obj, nb::borrow<nb::tuple>(st.identity)[1], &st.modified);
  st.modified.clear();
}

// Follows loaded relationships: related records join the session, and the records of a
// one-to-many collection point back to its owner.
void cascade(SessionCore& s) {
  std::vector<nb::object> work;
  for (nb::handle obj : s.pending) work.push_back(nb::borrow(obj));
  for (auto [k, v] : s.identity) work.push_back(nb::borrow(v));
  std::set<PyObject*> seen;
  while (!work.empty()) {
    nb::object obj = work.back();
    work.pop_back();
    if (!seen.insert(obj.ptr()).second) continue;
    Mapper& m = mapper_of(obj);
    nb::dict d = instance_dict(obj);
    if (nb::object waiting = dict_get(d, kBackrefKey); waiting.is_valid()) {
      PyDict_DelItemString(d.ptr(), kBackrefKey);
      for (nb::handle other : waiting) {
        attach(s, other);
        work.push_back(nb::borrow(other));
      }
    }
    for (auto& r : m.relations) {
      nb::object v = dict_get(d, r.key.c_str());
      if (!v.is_valid() || v.is_none()) continue;
      if (r.direction == Direction::ManyToOne) {
        if (!is_record(v)) continue;
        attach(s, v);
        work.push_back(v);
      } else {
        for (nb::handle child : v) {
          if (!is_record(child)) continue;
          attach(s, child);
          nb::dict cd = instance_dict(child);
          nb::object back = dict_get(cd, r.inverse.c_str());
          if (!back.is_valid() || !back.is(obj)) {
            cd[r.inverse.c_str()] = obj;
            state_of(child).rel_changed.insert(r.inverse);
          }
          work.push_back(nb::borrow(child));
        }
      }
    }
  }
}

void flush(SessionCore& s) {
  if (s.flushing) return;
  bool dirty = nb::len(s.pending) > 0;
  if (!dirty) {
    for (auto [k, v] : s.identity) {
      RecordState& st = state_of(v);
      if (!st.modified.empty() || !st.rel_changed.empty()) {
        dirty = true;
        break;
      }
      // A loaded collection may have gained records.
      Mapper& m = mapper_of(v);
      nb::dict d = instance_dict(v);
      if (PyDict_GetItemString(d.ptr(), kBackrefKey)) dirty = true;
      for (auto& r : m.relations)
        if (r.direction == Direction::OneToMany && PyDict_GetItemString(d.ptr(), r.key.c_str())) dirty = true;
      if (dirty) break;
    }
  }
  if (!dirty) return;
  s.flushing = true;
  nb::list todo;
  try {
    cascade(s);
    std::vector<PostUpdate> post;
    todo = s.pending;
    s.pending = nb::list();
    for (nb::handle obj : todo) insert(s, obj, post);
    nb::list held = nb::borrow<nb::list>(nb::steal(PyDict_Values(s.identity.ptr())));
    for (nb::handle obj : held) {
      RecordState& st = state_of(obj);
      if (!st.modified.empty() || !st.rel_changed.empty()) update(s, obj, post);
    }
    for (auto& p : post) {
      Mapper& m = mapper_of(p.record);
      RecordState& st = state_of(p.record);
      st.rel_changed.insert(m.relations[static_cast<size_t>(p.relation)].key);
      std::vector<PostUpdate> none;
      update(s, p.record, none);
    }
    s.flushing = false;
  } catch (...) {
    s.flushing = false;
    // A failed write leaves nothing of the transaction; the records return to what a
    // rollback gives, and those that were waiting to be written leave the session.
    for (nb::handle obj : todo) {
      RecordState& st = state_of(obj);
      if (!st.persistent) {
        st.set_session(nb::none());
        st.inserting = false;
      }
    }
    try {
      db_rollback(s);
    } catch (...) {
    }
    rollback_records(s, false);
    throw;
  }
}

void refresh(SessionCore& s, nb::handle obj) {
  Mapper& m = mapper_of(obj);
  RecordState& st = state_of(obj);
  nb::object pk = nb::borrow<nb::tuple>(st.identity)[1];
  std::string sql = "SELECT " + select_list(m) + " FROM " + quote(m.table->name) + " WHERE " +
                    quote(m.column(m.pk).name) + " = ?";
  auto rows = run_select(s, sql, {to_db(m, m.pk, pk)});
  if (rows.empty())
    raise("ObjectDeletedError", "Instance " + describe(obj) + " has been deleted, or its row is otherwise not present.");
  populate(m, obj, rows[0]);
  st.expired = false;
  st.modified.clear();
}

nb::object get(SessionCore& s, Mapper& m, nb::handle pk) {
  if (pk.is_none()) return nb::none();
  nb::object norm = from_db(m, m.pk, to_db(m, m.pk, pk));
  nb::tuple key = identity_key(m, norm);
  PyObject* found = PyDict_GetItemWithError(s.identity.ptr(), key.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  flush(s);
  std::string sql = "SELECT " + select_list(m) + " FROM " + quote(m.table->name) + " WHERE " +
                    quote(m.column(m.pk).name) + " = ?";
  auto rows = run_select(s, sql, {to_db(m, m.pk, norm)});
  if (rows.empty()) return nb::none();
  return load_row(s, m, rows[0]);
}

}  // namespace

nb::object session_get(nb::handle session, nb::handle cls, nb::handle pk) {
  return get(session_core(session), mapper_of(cls), pk);
}

void begin_write(nb::handle session) {
  SessionCore& s = session_core(session);
  flush(s);
  s.begin_if_needed();
}

std::vector<ravo::db::Row> session_sql(nb::handle session, const std::string& sql, const std::vector<Value>& params) {
  return run_select(session_core(session), sql, params);
}

int64_t session_last_rowid(nb::handle session) { return session_core(session).connection().last_insert_rowid(); }

// ==================================================================== queries

struct QueryCore {
  nb::object session;
  Mapper* mapper = nullptr;
  std::vector<std::string> where;
  std::vector<Param> params;
  std::vector<std::string> order;
  long limit = -1;

  std::string tail() const {
    std::string sql = " FROM " + quote(mapper->table->name);
    for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
    return sql;
  }
  std::vector<nb::object> rows(long max) const {
    SessionCore& s = session_core(session);
    flush(s);
    std::string sql = "SELECT " + select_list(*mapper) + tail();
    if (!order.empty()) {
      sql += " ORDER BY ";
      for (size_t i = 0; i < order.size(); ++i) sql += (i ? ", " : "") + order[i];
    }
    long n = limit >= 0 ? (max >= 0 ? std::min(limit, max) : limit) : max;
    if (n >= 0) sql += " LIMIT " + std::to_string(n);
    auto data = run_select(s, sql, param_values(params));
    std::vector<nb::object> out;
    out.reserve(data.size());
    for (auto& r : data) out.push_back(load_row(s, *mapper, r));
    return out;
  }
};

namespace {

nb::list to_list(const std::vector<nb::object>& v) {
  nb::list l;
  for (auto& o : v) l.append(o);
  return l;
}

QueryCore add_filter(const QueryCore& q, const Expr& e) {
  QueryCore c = q;
  c.where.push_back(e.sql);
  c.params.insert(c.params.end(), e.params.begin(), e.params.end());
  return c;
}

nb::handle g_collection_cls;

// A one-to-many collection: a list that points each record added to it back at its owner,
// as the paired many-to-one attribute reads.
nb::object make_collection(nb::handle owner, const Mapper& m, const RelationDef& r, nb::handle items) {
  nb::object coll = nb::borrow(g_collection_cls)(items);
  set_plain(coll, "_owner", owner);
  set_plain(coll, "_mapper", nb::int_(mapper_id(&m)));
  set_plain(coll, "_relation", nb::int_(m.relation_index(r.key)));
  return coll;
}

void adopt(nb::handle coll, nb::handle child) {
  nb::dict cd = instance_dict(coll);
  nb::object owner = dict_get(cd, "_owner");
  if (!owner.is_valid()) return;
  const Mapper& m = *registry()[nb::cast<size_t>(cd["_mapper"])];
  const RelationDef& r = m.relations[nb::cast<size_t>(cd["_relation"])];
  if (!is_record(child)) {
    PyErr_Format(PyExc_TypeError, "%s.%s holds %s records, not %s", m.class_name.c_str(), r.key.c_str(),
                 r.target.c_str(), class_name(child).c_str());
    throw nb::python_error();
  }
  nb::dict d = instance_dict(child);
  nb::object back = dict_get(d, r.inverse.c_str());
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
    for (nb::handle other : waiting)
      if (find_mapper(other) == &tm && dict_get(instance_dict(other), r.inverse.c_str()).is(obj)) rows.append(other);
  }
  nb::object coll = make_collection(obj, m, r, rows);
  d[r.key.c_str()] = coll;
  return coll;
}

}  // namespace

// ==================================================================== descriptors and classes

namespace {

nb::object column_get(nb::handle self, nb::handle obj, nb::handle) {
  if (obj.is_none()) return nb::borrow(self);
  RecordState& st = state_of(obj);
  if (st.expired) {
    if (st.attached()) refresh(session_core(st.session()), obj);
    else raise("DetachedInstanceError", "Instance " + describe(obj) + " is not bound to a Session; attribute refresh operation cannot proceed");
  }
  std::string key = nb::cast<std::string>(self.attr("key"));
  nb::object v = dict_get(instance_dict(obj), key.c_str());
  if (!v.is_valid()) return nb::none();
  const Mapper& m = column_mapper(self);
  if (auto reader = m.readers[static_cast<size_t>(column_index(self))]) {
    nb::object r = reader(obj, v);
    if (!r.is(v)) instance_dict(obj)[key.c_str()] = r;
    return r;
  }
  return v;
}

void column_set(nb::handle self, nb::handle obj, nb::handle value) {
  const Mapper& m = column_mapper(self);
  int i = column_index(self);
  nb::object v = nb::borrow(value);
  if (nb::handle t = m.setters[static_cast<size_t>(i)]; t.is_valid() && !v.is_none()) v = t(v);
  const char* name = m.column(i).name;
  instance_dict(obj)[name] = v;
  state_of(obj).modified.insert(name);
}

nb::object relation_get(nb::handle self, nb::handle obj, nb::handle) {
  if (obj.is_none()) return nb::borrow(self);
  const Mapper& m = *registry()[nb::cast<size_t>(self.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(self.attr("_relation"))];
  nb::object v = dict_get(instance_dict(obj), r.key.c_str());
  if (v.is_valid()) return v;
  return load_relation(obj, m, r);
}

void relation_set(nb::handle self, nb::handle obj, nb::handle value) {
  const Mapper& m = *registry()[nb::cast<size_t>(self.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(self.attr("_relation"))];
  RecordState& st = state_of(obj);
  nb::dict d = instance_dict(obj);
  if (r.direction == Direction::ManyToOne) {
    if (!value.is_none() && !is_record(value)) {
      PyErr_Format(PyExc_TypeError, "%s.%s takes a %s record or None, not %s", m.class_name.c_str(), r.key.c_str(),
                   r.target.c_str(), class_name(value).c_str());
      throw nb::python_error();
    }
    d[r.key.c_str()] = value;
    st.rel_changed.insert(r.key);
    if (!value.is_none()) {
      // Keep a loaded collection on the other side in step.
      nb::dict vd = instance_dict(value);
      nb::object coll = dict_get(vd, r.inverse.c_str());
      if (coll.is_valid() && PyList_Check(coll.ptr())) {
        bool present = false;
        for (nb::handle e : coll) present = present || e.is(obj);
        if (!present) nb::borrow<nb::list>(coll).append(obj);
      } else if (!r.inverse.empty()) {
        // Not loaded: the record still joins the session of its new owner when that one
        // is written.
        nb::object waiting = dict_get(vd, kBackrefKey);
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
  nb::list items = PyList_Check(value.ptr()) ? nb::borrow<nb::list>(value) : nb::list(value);
  for (nb::handle child : items) {
    if (!is_record(child)) {
      PyErr_Format(PyExc_TypeError, "%s.%s holds %s records, not %s", m.class_name.c_str(), r.key.c_str(),
                   r.target.c_str(), class_name(child).c_str());
      throw nb::python_error();
    }
    instance_dict(child)[r.inverse.c_str()] = obj;
    state_of(child).rel_changed.insert(r.inverse);
  }
  d[r.key.c_str()] = make_collection(obj, m, r, items);
}

nb::handle g_column_cls, g_relation_cls, g_direction_enum;

}  // namespace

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

void init_record(nb::handle self, nb::kwargs kwargs) {
  Mapper& m = mapper_of(self);
  state_of(self);
  for (auto [k, v] : kwargs) {
    std::string key = nb::cast<std::string>(k);
    if (m.column_index(key) < 0 && m.relation_index(key) < 0) {
      PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %s", key.c_str(),
                   nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("__name__")).c_str());
      throw nb::python_error();
    }
    nb::setattr(self, k, v);
  }
}

// What inspect() answers for a record type.
struct MapperView {
  Mapper* m;
};

// One plain SQL statement with positional (sequence) or named (mapping) parameters; the
// result rows as tuples. `before_bind` sees the prepared statement first.
template <typename F>
nb::list run_sql(ravo::db::Connection& c, const std::string& sql, nb::handle params, F&& before_bind) {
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
        for (auto [k, v] : nb::borrow<nb::dict>(params)) st->bind(":" + nb::cast<std::string>(k), to_db_plain(v));
      } else {
        int i = 1;
        for (nb::handle v : params) st->bind(i++, to_db_plain(v));
      }
    }
  } catch (const ravo::db::Error& err) {
    raise_engine_error(err);
  }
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
             PyErr_SetString(PyExc_TypeError, "Boolean value of this clause is not defined");
             throw nb::python_error();
           })
      .def_prop_ro("sql", [](const Expr& e) { return e.sql; })
      .def("__repr__", [](const Expr& e) { return "<ClauseExpression " + e.sql + ">"; });

  nb::object object_hash = lookup("builtins", "object").attr("__hash__");

  ClassBuilder col(m, "Column", "A column of a record type: its value on a record, a query expression on the class.");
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
    nb::list add(items);
    for (nb::handle child : add) adopt(self, child);
    for (nb::handle child : add)
      if (PyList_Append(self.ptr(), child.ptr()) != 0) throw nb::python_error();
  }, nb::arg("iterable"));
  g_collection_cls = coll.finish(nb::make_tuple(lookup("builtins", "list")));

  nb::class_<RecordState>(m, "RecordState", "Where a record stands with respect to sessions and its row.")
      .def_prop_ro("transient", [](const RecordState& s) { return !s.persistent && !s.attached(); })
      .def_prop_ro("pending", [](const RecordState& s) { return !s.persistent && s.attached(); })
      .def_prop_ro("persistent", [](const RecordState& s) { return s.persistent && s.attached(); })
      .def_prop_ro("detached", [](const RecordState& s) { return s.persistent && !s.attached(); })
      .def_prop_ro("has_identity", [](const RecordState& s) { return s.persistent; })
      .def_prop_ro("expired", [](const RecordState& s) { return s.expired; })
      .def_prop_ro("session", [](const RecordState& s) { return s.session(); })
      .def_prop_ro("identity", [](const RecordState& s) -> nb::object {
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
        Mapper& mp = mapper_of(obj);
        if (PyType_Check(obj.ptr())) return nb::cast(MapperView{&mp});
        return nb::borrow(instance_dict(obj)[kStateKey]);
      },
      nb::arg("obj"), "The mapping of a record type (columns, relationships) or the state of a record.");
}

static void define_engine_class(nb::module_& m) {
  // -------------------------------------------------------------- engine
  nb::class_<EngineCore>(m, "Engine", "A database: its connection string and one connection per thread.")
      .def("__init__",
           [](EngineCore* self, const std::string& url) {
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

static void define_session_class(nb::module_& m) {
  // -------------------------------------------------------------- session
  nb::class_<SessionCore>(m, "Session", "The unit of work on one database: records read, added and changed.",
                          nb::is_weak_referenceable())
      .def("__init__",
           [](SessionCore* self, nb::handle engine) {
             new (self) SessionCore();
             self->engine = nb::borrow(engine);
             self->db = engine_of(engine).db;
           },
           nb::arg("bind"))
      .def_prop_ro("bind", [](SessionCore& s) { return s.engine; })
      .def("__enter__", [](SessionCore& s) { return self_of(s); })
      .def("__exit__",
           [](SessionCore& s, nb::handle, nb::handle, nb::handle) {
             db_rollback(s);
             rollback_records(s, true);
             return false;
           },
           nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none())
      .def("add",
           [](SessionCore& s, nb::handle obj) {
             mapper_of(obj);
             attach(s, obj);
           },
           nb::arg("instance"))
      .def("add_all",
           [](SessionCore& s, nb::handle objs) {
             for (nb::handle o : objs) {
               mapper_of(o);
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
               try {
                 engine_call([&] { c.commit(); });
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
             nb::list held = nb::borrow<nb::list>(nb::steal(PyDict_Values(s.identity.ptr())));
             for (nb::handle obj : held) {
               RecordState& st = state_of(obj);
               st.new_in_txn = false;
               expire(mapper_of(obj), obj, st);
             }
           })
      .def("rollback",
           [](SessionCore& s) {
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
             if (!st.persistent || !st.attached_to(self_of(s)))
               raise("InvalidRequestError", "Instance " + describe(obj) + " is not persistent within this Session");
             refresh(s, obj);
           },
           nb::arg("instance"))
      .def("expire_all",
           [](SessionCore& s) {
             for (auto [k, v] : s.identity) expire(mapper_of(v), v, state_of(v));
           })
      .def("expunge",
           [](SessionCore& s, nb::handle obj) {
             RecordState& st = state_of(obj);
             if (!st.attached_to(self_of(s)))
               raise("InvalidRequestError", "Instance " + describe(obj) + " is not present in this Session");
             st.set_session(nb::none());
             if (st.persistent) PyDict_DelItem(s.identity.ptr(), st.identity.ptr());
             else s.pending.attr("remove")(obj);
           },
           nb::arg("instance"))
      .def(
          "execute",
          [](SessionCore& s, const std::string& sql, nb::handle params) {
            flush(s);
            return run_sql(s.connection(), sql, params, [&](const ravo::db::Statement& st) {
              if (st.readonly()) return;
              s.begin_if_needed();
              forget_kept(s, nullptr, nb::none());
            });
          },
          nb::arg("sql"), nb::arg("params") = nb::none(),
          "Runs one SQL statement inside the session's transaction; the result rows as tuples.")
      .def("__contains__",
           [](SessionCore& s, nb::handle obj) {
             if (!is_record(obj)) return false;
             RecordState& st = state_of(obj);
             return st.attached_to(self_of(s));
           })
      .def_prop_ro("new",
                   [](SessionCore& s) {
                     nb::list l;
                     for (nb::handle o : s.pending) l.append(o);
                     return l;
                   })
      .def_prop_ro("dirty",
                   [](SessionCore& s) {
                     nb::list l;
                     for (auto [k, v] : s.identity)
                       if (!state_of(v).modified.empty() || !state_of(v).rel_changed.empty()) l.append(v);
                     return l;
                   })
      .def_prop_ro("identity_map", [](SessionCore& s) { return s.identity; })
      .def_prop_ro("in_transaction", [](SessionCore& s) { return s.conn && s.conn->in_transaction(); });
}

static void define_query_class(nb::module_& m) {
  // -------------------------------------------------------------- query
  nb::class_<QueryCore>(m, "Query", "Records of one type, selected by conditions.")
      .def("filter",
           [](const QueryCore& q, nb::args crit) {
             QueryCore c = q;
             for (nb::handle e : crit) {
               if (!nb::isinstance<Expr>(e)) {
                 PyErr_Format(PyExc_TypeError, "filter takes conditions made from columns, not %s", class_name(e).c_str());
                 throw nb::python_error();
               }
               c = add_filter(c, nb::cast<const Expr&>(e));
             }
             return c;
           })
      .def("filter_by",
           [](const QueryCore& q, nb::kwargs kw) {
             QueryCore c = q;
             for (auto [k, v] : kw) {
               nb::object attr = nb::getattr(q.mapper->cls, k);
               nb::object e = attr.attr("__eq__")(v);
               c = add_filter(c, nb::cast<const Expr&>(e));
             }
             return c;
           })
      .def("order_by",
           [](const QueryCore& q, nb::args cols) {
             QueryCore c = q;
             for (nb::handle o : cols) {
               if (nb::isinstance<Expr>(o)) c.order.push_back(nb::cast<const Expr&>(o).sql);
               else c.order.push_back(column_sql(o));
             }
             return c;
           })
      .def("limit",
           [](const QueryCore& q, long n) {
             QueryCore c = q;
             c.limit = n;
             return c;
           })
      .def("all", [](const QueryCore& q) { return to_list(q.rows(-1)); })
      .def("__iter__", [](const QueryCore& q) { return nb::iter(to_list(q.rows(-1))); })
      .def("first", [](const QueryCore& q) -> nb::object {
        auto r = q.rows(1);
        return r.empty() ? nb::none() : r[0];
      })
      .def("one_or_none", [](const QueryCore& q) -> nb::object {
        auto r = q.rows(2);
        if (r.size() > 1) raise("MultipleResultsFound", "Multiple rows were found when one or none was required");
        return r.empty() ? nb::none() : r[0];
      })
      .def("one", [](const QueryCore& q) -> nb::object {
        auto r = q.rows(2);
        if (r.empty()) raise("NoResultFound", "No row was found when one was required");
        if (r.size() > 1) raise("MultipleResultsFound", "Multiple rows were found when exactly one was required");
        return r[0];
      })
      .def("count",
           [](const QueryCore& q) {
             SessionCore& s = session_core(q.session);
             flush(s);
             auto rows = run_select(s, "SELECT count(*)" + q.tail(), param_values(q.params));
             return std::get<int64_t>(rows[0][0]);
           })
      .def("get", [](const QueryCore& q, nb::handle pk) { return get(session_core(q.session), *q.mapper, pk); },
           nb::arg("ident").none());
}

void define_mapping_classes(nb::module_& m) {
  define_descriptor_classes(m);
  define_engine_class(m);
  define_session_class(m);
  define_query_class(m);
}

}  // namespace ravo::py::dbi
