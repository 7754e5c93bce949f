// The ground of the record mapping: the errors it raises, the registry of record types,
// each record's state and the conversions of column values to and from the file. Calls
// only what internal.h declares (JSON columns) and the engine's schema and values; the
// other mapping files build on it through session.h.
#include "python/db/session.h"

#include <cctype>
#include <cstdio>

namespace ravo::py::dbi {

using ravo::db::ColType;
using ravo::db::Value;

// ==================================================================== errors

nb::object error_class(const char* name) { return lookup("ravo_core.db.models", name); }

// Sets the Python error and throws it as nb::python_error, so control does not come back to the
// caller. `error` must name a class of ravo_core.db.models, and the GIL must be held, since the
// class is looked up here.
void raise(const char* error, const std::string& message) {
  nb::object cls = error_class(error);
  PyErr_SetString(cls.ptr(), message.c_str());
  throw nb::python_error();
}

// Turns an engine exception into the matching Python error and always leaves by throwing. The GIL
// must be held again by the time it runs, as it is in a catch block outside the scope that
// released it.
void raise_engine_error(const std::exception& e) {
  if (auto* de = dynamic_cast<const ravo::db::Error*>(&e)) {
    // The SQLite result code travels with the error, so callers can tell a locked
    // database (worth another try) from other failures.
    nb::object cls = error_class(de->constraint() ? "IntegrityError" : "OperationalError");
    // The instance is built here, not through raise(), because the result code has to be attached
    // to it before it is set as the current error.
    nb::object err = cls(nb::str(de->what()));
    nb::setattr(err, "sqlite_errorcode", nb::int_(de->code));
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw nb::python_error();
  }
  if (dynamic_cast<const ravo::db::MultipleRows*>(&e)) raise("MultipleResultsFound", e.what());
  // Other exceptions end up here with only their message; they carry no result code.
  raise("OperationalError", e.what());
}

// Makes an SQL identifier by doubling the quotes inside it: a"b becomes "a""b", and an empty name
// becomes "".
std::string quote(std::string_view name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}


// A missing key gives an invalid object rather than None, so callers can tell it from a key that
// holds None. The dict's borrowed pointer is turned into an owned reference.
nb::object dict_get(nb::handle d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v ? nb::borrow(v) : nb::object();
}

// Short description of a record for messages, without touching its columns.
std::string describe(nb::handle record) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(record.ptr()));
  return "<" + type_name_of(record) + " at " + addr + ">";
}

// ==================================================================== mapping registry

std::vector<Mapper*>& registry() {
  // Built on first use, so it does not depend on the order in which static objects are
  // initialised. It holds pointers, so a Mapper& handed out earlier stays good when the vector
  // grows.
  static std::vector<Mapper*> r;
  return r;
}

const std::vector<Mapper*>& mappers() { return registry(); }

// The result is the position in `relations`, which follows the order of the add_relation calls; -1
// means there is no relation of that key.
int Mapper::relation_index(std::string_view key) const {
  for (size_t i = 0; i < relations.size(); ++i)
    if (relations[i].key == key) return static_cast<int>(i);
  return -1;
}

// The target is resolved by name at the time of use, so a relation may be declared before its
// target type is registered. An unknown name is a programming mistake, hence logic_error.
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
  // These three lists run parallel to the table's columns and are indexed by column position.
  // Empty entries mean the column has no enum class, setter or reader of its own; the record
  // definitions fill in the few that do.
  m->enums.assign(m->table->columns.size(), nb::handle());
  m->setters.assign(m->table->columns.size(), nb::handle());
  m->readers.assign(m->table->columns.size(), nullptr);
  // Added last, so an unknown table leaves no entry behind. The position in the registry is what
  // mapper_id returns.
  registry().push_back(m);
  return *m;
}

void add_relation(Mapper& m, RelationDef r) { m.relations.push_back(std::move(r)); }

// Takes either a record or a record class and gives null when neither it nor a base is mapped. An
// exact match is tried first, which spares the walk through the bases.
Mapper* find_mapper(nb::handle obj) {
  nb::handle cls = PyType_Check(obj.ptr()) ? obj : nb::handle((PyObject*)Py_TYPE(obj.ptr()));
  for (Mapper* m : registry())
    if (m->cls.ptr() == cls.ptr()) return m;
  // A subclass of a record type maps to the nearest record type among its bases.
  nb::tuple mro = nb::borrow<nb::tuple>(cls.attr("__mro__"));
  // The bases form the outer loop so that the nearest one wins, whatever the order of
  // registration.
  for (nb::handle base : mro)
    for (Mapper* m : registry())
      if (m->cls.ptr() == base.ptr()) return m;
  return nullptr;
}

// As find_mapper, but for callers that need a mapper: anything unmapped raises TypeError.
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

int mapper_id(const Mapper* m) {
  auto& r = registry();
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] == m) return static_cast<int>(i);
  return -1;
}

// ==================================================================== record state

RecordState& state_of(nb::handle record) {
  // The state lives in the record's own instance dict under kStateKey and is made on the first
  // request, so a record that skipped new_record gets one too.
  nb::dict d = instance_dict(record);
  PyObject* s = PyDict_GetItemString(d.ptr(), kStateKey);
  if (!s) {
    nb::object st = nb::cast(RecordState{});
    PyDict_SetItemString(d.ptr(), kStateKey, st.ptr());
    // The dict now holds its own reference, so the pointer outlives `st`. The reference returned
    // is good only as long as that entry stays in the dict.
    s = st.ptr();
  }
  return nb::cast<RecordState&>(nb::handle(s));
}

// Classes are ruled out explicitly because find_mapper accepts them as well as instances.
bool is_record(nb::handle obj) { return obj.is_valid() && !obj.is_none() && !PyType_Check(obj.ptr()) && find_mapper(obj); }

nb::object new_record(nb::handle cls) {
  // Calls object's own tp_new directly, so the class's __init__, and with it init_record, does not
  // run. The record starts with nothing but an empty state.
  nb::object obj = nb::steal(PyBaseObject_Type.tp_new((PyTypeObject*)cls.ptr(), nb::tuple().ptr(), nullptr));
  if (!obj.is_valid()) throw nb::python_error();
  state_of(obj);
  return obj;
}

// ==================================================================== conversions


namespace {

// A bytes object's buffer, kept alive by a reference the Value holds (a snapshot of a
// pipeline can be as large as its data: it is written without a copy of its own).
ravo::db::Blob held_bytes(nb::handle v) {
  // `v` must be a bytes object, as the macros below do not check it. Bytes are immutable, so the
  // buffer cannot change while the Value refers to it.
  PyObject* p = v.ptr();
  Py_INCREF(p);
  std::shared_ptr<const void> keep(p, [](const void* o) {
    // The last copy of the blob may be dropped where the GIL is released, and the reference count
    // may only be changed while holding it.
    nb::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(o)));
  });
  return ravo::db::Blob::referring({PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p))}, std::move(keep));
}

}  // namespace

// Chooses the storage class from the Python type alone, without looking at a column. The order of
// the tests matters: exact kinds come first, then objects that merely convert to them.
Value to_db_plain(nb::handle v) {
  PyObject* p = v.ptr();
  if (p == Py_None) return Value();
  if (PyBool_Check(p)) return Value(int64_t{p == Py_True});
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
    // The call reports overflow through the flag without setting an error, so one is set here. The
    // largest integer that passes is 9223372036854775807.
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw nb::python_error();
    }
    // -1 is both a valid value and the failure mark, so only a pending error tells them apart.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return Value(int64_t{x});
  }
  if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return Value(nb::cast<std::string>(v));
  if (PyBytes_Check(p)) return Value(held_bytes(v));
  // These buffers can change after the call, so they are copied into a bytes object, which is then
  // held like any other.
  if (PyByteArray_Check(p) || PyMemoryView_Check(p)) {
    nb::object b = nb::steal(PyBytes_FromObject(p));
    if (!b.is_valid()) throw nb::python_error();
    return to_db_plain(b);
  }
  // Integer-like objects such as numpy integers become a Python int here. They would also pass the
  // number test below, and would then be stored as doubles.
  if (PyIndex_Check(p)) {
    nb::object i = nb::steal(PyNumber_Index(p));
    if (!i.is_valid()) throw nb::python_error();
    return to_db_plain(i);
  }
  // Takes what is left of the numbers, for example a Decimal, as a double, with the rounding that
  // brings.
  if (PyFloat_Check(p) || PyNumber_Check(p)) {
    double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return Value(d);
  }
  PyErr_Format(PyExc_TypeError, "Error binding parameter: type '%s' is not supported", type_name_of(v).c_str());
  throw nb::python_error();
}

nb::object from_db_plain(const Value& v) {
  if (ravo::db::is_null(v)) return nb::none();
  if (auto* i = std::get_if<int64_t>(&v)) return nb::steal(PyLong_FromLongLong(*i));
  if (auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    // Text that is not valid UTF-8 still loads: a stray byte 0xFF becomes the lone surrogate
    // U+DCFF instead of raising an error.
    PyObject* u = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "surrogateescape");
    if (!u) throw nb::python_error();
    return nb::steal(u);
  }
  const std::string_view b = std::get<ravo::db::Blob>(v).view();
  return nb::bytes(b.data(), b.size());
}

namespace {

std::string format_datetime(nb::handle v) {
  nb::object datetime = lookup("datetime", "datetime");
  nb::object date = lookup("datetime", "date");
  auto get = [&](const char* a) { return nb::cast<int>(v.attr(a)); };
  char buf[96];
  // datetime is a subclass of date, so it must be tested first; the other way round the time of
  // day would be lost. The text holds no time zone.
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
  // The separator, a space or a T, is matched but not counted, so n is 3 for a bare date, 6 with a
  // time and 7 with a fraction. Parts that are absent stay 0, which makes a bare date midnight.
  int n = std::sscanf(s.c_str(), "%d-%d-%d%*1[ T]%d:%d:%d.%15[0-9]", &y, &mo, &d, &h, &mi, &se, frac);
  if (n < 3) {
    PyErr_Format(PyExc_ValueError, "Couldn't parse datetime string: '%s'", s.c_str());
    throw nb::python_error();
  }
  int us = 0;
  if (n >= 7) {
    std::string f(frac);
    // Brings the fraction to exactly six digits: "5" becomes "500000", or 500000 microseconds, and
    // "1234567" is cut to "123456".
    f.resize(6, '0');
    us = std::atoi(f.c_str());
  }
  // Looked up once (under the GIL): rows are read by the thousand and the class lives as
  // long as the process.
  static PyObject* datetime_cls = nullptr;
  if (!datetime_cls) datetime_cls = lookup("datetime", "datetime").release().ptr();
  // Ranges are not checked above; the datetime constructor raises ValueError for a month of 13,
  // for instance.
  return nb::handle(datetime_cls)(y, mo, d, h, mi, se, us);
}

// Recognises the type by module and name, so numpy need not be imported. Numpy has used both names
// for it.
bool is_numpy_bool(nb::handle v) {
  nb::handle t((PyObject*)Py_TYPE(v.ptr()));
  if (!nb::hasattr(t, "__module__") || nb::cast<std::string>(nb::str(nb::handle(t.attr("__module__")))) != "numpy") return false;
  std::string n = nb::cast<std::string>(t.attr("__name__"));
  return n == "bool" || n == "bool_";
}

// Enum columns store the member's name, not its value. A member of the class or a text equal to a
// member name is accepted: for DatasetKind, "INITIAL" passes and "initial" raises LookupError.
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

// Converts by the column's declared type and refuses values that do not suit it. Types without a
// case of their own fall back to to_db_plain.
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
        // Only 0 and 1 count as booleans among integers. 2, or a number too large for 64 bits,
        // falls through to the TypeError.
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
      // Checked here because to_db_plain would accept a str as well and store it as text.
      if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) return to_db_plain(v);
      PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%s'", type_name_of(v).c_str());
      throw nb::python_error();
    }
    default:
      return to_db_plain(v);
  }
}

nb::object from_db(const Mapper& m, int column, const Value& v) {
  // NULL gives None whatever the column type, so the cases below need not consider it.
  if (ravo::db::is_null(v)) return nb::none();
  const auto& c = m.column(column);
  switch (c.type) {
    case ColType::Json:
      if (auto* s = std::get_if<std::string>(&v)) return json_value(*s);
      if (auto* b = std::get_if<ravo::db::Blob>(&v)) return json_value(b->view());
      return from_db_plain(v);
    case ColType::DateTime:
      if (auto* s = std::get_if<std::string>(&v)) return parse_datetime(*s);
      // A value stored as something other than text is handed back as it is, not treated as an
      // error.
      return from_db_plain(v);
    case ColType::Boolean:
      if (auto* i = std::get_if<int64_t>(&v)) return nb::bool_(*i != 0);
      if (auto* d = std::get_if<double>(&v)) return nb::bool_(*d != 0);
      if (auto* s = std::get_if<std::string>(&v)) {
        // The database-side default writes the text "true".
        std::string t;
        // Compared without regard to case: "TRUE" and "yes" read as true; "False", "0" and the
        // empty text read as false. The cast to unsigned char is needed because tolower is
        // undefined for negative values.
        for (char ch : *s) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return nb::bool_(!(t.empty() || t == "false" || t == "0"));
      }
      return nb::bool_(true);
    case ColType::Enum:
      if (auto* s = std::get_if<std::string>(&v)) {
        nb::handle cls = m.enums[static_cast<size_t>(column)];
        nb::object members = cls.attr("__members__");
        nb::str name(s->data(), s->size());
        // The reverse of enum_name: the stored name is looked up among the members. A name the
        // class no longer has raises LookupError instead of passing through as text.
        if (members.attr("__contains__")(name).is(nb::handle(Py_True))) return members[name];
        PyErr_Format(PyExc_LookupError, "'%s' is not among the defined enum values. Enum name: %s.", s->c_str(),
                     nb::cast<std::string>(cls.attr("__name__")).c_str());
        throw nb::python_error();
      }
      return from_db_plain(v);
    case ColType::Binary:
      // Text found in a binary column is returned as its raw bytes, so readers get bytes for
      // either storage class.
      if (auto* s = std::get_if<std::string>(&v)) return nb::bytes(s->data(), s->size());
      return from_db_plain(v);
    default:
      return from_db_plain(v);
  }
}

}  // namespace ravo::py::dbi
