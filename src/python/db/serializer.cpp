// ravo_core.db.serializer: the one JSON encoding of every JSON column.
#include "python/db/internal.h"
#include "python/core/modules.h"

#include "engine/db/json.h"

#include <cmath>
#include <unordered_set>

namespace ravo::py {
namespace dbi {
namespace {

// NumPy's scalar and array types, when NumPy is loaded (no value can be one otherwise).
struct NumpyTypes {
  // These are set only when present is true, so present has to be tested before they are used.
  nb::object integer, floating, bool_, ndarray;
  bool present = false;
};

// Looks NumPy up among the modules already loaded and never imports it. The types are fetched anew
// on each call, because NumPy may be loaded between two of them.
NumpyTypes numpy_types() {
  NumpyTypes t;
  PyObject* np = PyImport_GetModule(nb::str("numpy").ptr());
  if (!np) {
    if (PyErr_Occurred()) throw nb::python_error();
    return t;
  }
  nb::object m = nb::steal(np);
  t.integer = m.attr("integer");
  t.floating = m.attr("floating");
  t.bool_ = m.attr("bool_");
  t.ndarray = m.attr("ndarray");
  t.present = true;
  return t;
}

bool isinstance_of(nb::handle o, const nb::object& cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// Returns null for a finite number, which tells the caller to keep it as a number.
const char* named_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return nullptr;
}

[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw nb::python_error();
}
[[noreturn]] void value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  throw nb::python_error();
}

// UTF-8 of a text; lone surrogates are kept (and escaped by the writer).
std::string utf8(nb::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p) return std::string(p, static_cast<size_t>(n));
  // The fast conversion fails on a lone surrogate. Its error is cleared and the text encoded again
  // with surrogatepass, which turns U+D800 into the bytes ED A0 80. The explicit length in both
  // paths keeps embedded NUL characters.
  PyErr_Clear();
  nb::object b = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!b.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Formats the integer value itself, so a subclass with its own __str__, such as an enum member,
// still gives plain digits.
std::string int_text(nb::handle o) {
  nb::object s = nb::steal(PyNumber_ToBase(o.ptr(), 10));
  if (!s.is_valid()) throw nb::python_error();
  return nb::cast<std::string>(s);
}

// Walks a value depth first and sends it to one writer, so an instance serves for one text: value
// once, then take. The built-in types are tested first and the NumPy ones last, as those need a
// full isinstance call. NumPy's float64 derives from float and is already handled by the float
// branch.
class Encoder {
 public:
  Encoder() : np_(numpy_types()) {}

  void value(nb::handle o) {
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return w_.string(utf8(o));
    if (p == Py_None) return w_.null();
    // bool is a subclass of int, so this test has to come before the integer one, or True would be
    // written as 1.
    if (PyBool_Check(p)) return w_.boolean(p == Py_True);
    if (PyLong_Check(p)) return integer(o);
    if (PyFloat_Check(p)) return number(PyFloat_AS_DOUBLE(p));
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Enter guard(this, p);
      w_.begin_array();
      nb::object seq = nb::steal(PySequence_Fast(p, ""));
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) value(PySequence_Fast_GET_ITEM(seq.ptr(), i));
      w_.end_array();
      return;
    }
    if (PyDict_Check(p)) {
      Enter guard(this, p);
      w_.begin_object();
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(p, &pos, &k, &v)) {
        // PyDict_Next lends its references. Encoding a value can run Python code, so both are held
        // until the pair is written.
        nb::object hold_k = nb::borrow(k), hold_v = nb::borrow(v);
        key(k);
        value(v);
      }
      w_.end_object();
      return;
    }
    if (np_.present) {
      if (isinstance_of(o, np_.bool_)) return w_.boolean(PyObject_IsTrue(p) == 1);
      if (isinstance_of(o, np_.integer)) return integer(nb::int_(o));
      if (isinstance_of(o, np_.floating)) return number(nb::cast<double>(nb::float_(o)));
      if (isinstance_of(o, np_.ndarray)) {
        Enter guard(this, p);
        // tolist gives nested lists for several dimensions and a bare scalar for a
        // zero-dimensional array; either goes through value again.
        return value(o.attr("tolist")());
      }
    }
    type_error("Object of type " + type_name_of(o) + " is not JSON serializable");
  }

  std::string take() { return w_.take(); }

 private:
  // Guards against a container that holds itself.
  struct Enter {
    // The set holds only the containers now being written, from the outermost inwards. A list that
    // appears twice side by side is accepted, since the first guard has erased it by then, while a
    // list inside itself is refused. When this constructor throws, its destructor does not run, so
    // the entry stays for the outer guard that made it.
    Enter(Encoder* e, PyObject* p) : e(e), p(p) {
      if (!e->open_.insert(p).second) value_error("Circular reference detected");
    }
    ~Enter() { e->open_.erase(p); }
    Encoder* e;
    PyObject* p;
  };

  void integer(nb::handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    // -1 is also a valid value, so only a pending exception marks a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Integers beyond 64 signed bits are written digit by digit and lose nothing: 2**63 comes out
    // as 9223372036854775808.
    if (overflow) return w_.integer_text(int_text(o));
    w_.integer(v);
  }

  // NaN and infinities become texts, so the stored JSON stays standard.
  void number(double d) {
    if (const char* n = named_float(d)) return w_.string(n);
    w_.number(d);
  }

  // JSON keys are texts, so other simple keys are spelled out: 1 becomes "1", 1.5 becomes "1.5"
  // and None becomes "null". NumPy integers are not Python ints and end in the TypeError.
  void key(nb::handle k) {
    PyObject* p = k.ptr();
    if (PyUnicode_Check(p)) return w_.key(utf8(k));
    if (PyFloat_Check(p)) {
      double d = PyFloat_AS_DOUBLE(p);
      // A non-finite value is written by its name, but as a key it is an error.
      if (!std::isfinite(d)) value_error("Out of range float values are not JSON compliant");
      return w_.key(ravo::db::repr_double(d));
    }
    // True and False are ints too and would become "1" and "0" if the integer test came first.
    if (p == Py_True) return w_.key("true");
    if (p == Py_False) return w_.key("false");
    if (p == Py_None) return w_.key("null");
    if (PyLong_Check(p)) return w_.key(int_text(k));
    type_error("keys must be str, int, float, bool or None, not " + type_name_of(k));
  }

  NumpyTypes np_;
  ravo::db::JsonWriter w_;
  std::unordered_set<PyObject*> open_;
};

// Builds Python objects from the parser's events. The stack holds the open containers, innermost
// last. A container is put into its parent as soon as it opens and is filled afterwards through
// the shared reference, so closing it only pops the stack.
class Builder : public ravo::db::JsonHandler {
 public:
  nb::object result;
  void null() override { put(nb::none()); }
  void boolean(bool b) override { put(nb::bool_(b)); }
  void integer(int64_t v) override { put(nb::steal(PyLong_FromLongLong(v))); }
  void unsigned_integer(uint64_t v) override { put(nb::steal(PyLong_FromUnsignedLongLong(v))); }
  void number(double v) override { put(nb::float_(v)); }
  void string(const std::string& s) override { put(nb::str(s.data(), s.size())); }
  void begin_object() override {
    nb::dict d;
    put(d);
    stack_.push_back(d);
  }
  void key(const std::string& k) override { keys_.push_back(nb::str(k.data(), k.size())); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override {
    nb::list l;
    put(l);
    stack_.push_back(l);
  }
  void end_array() override { stack_.pop_back(); }

 private:
  // Places a finished or just opened value: as the result when no container is open, under the
  // waiting key in a dictionary, or at the end of a list. For {"a": {"b": 1}} the key a is used up
  // when the inner dictionary opens, before b arrives. A repeated key keeps its last value.
  void put(nb::object v) {
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    nb::handle top = stack_.back();
    if (PyDict_Check(top.ptr())) {
      if (PyDict_SetItem(top.ptr(), keys_.back().ptr(), v.ptr()) != 0) throw nb::python_error();
      keys_.pop_back();
    } else if (PyList_Append(top.ptr(), v.ptr()) != 0) {
      throw nb::python_error();
    }
  }
  std::vector<nb::object> stack_;
  std::vector<nb::object> keys_;
};

// Walks lists, tuples and dictionaries, replacing non-finite floats by their names.
nb::object walk_floats(nb::handle obj, const NumpyTypes& np) {
  // Builds new containers and leaves the given ones as they are. Tuples come back as lists and
  // arrays as nested lists, so (1.0, nan) gives [1.0, "nan"]. Dictionary keys are not examined,
  // and other values are returned as the same objects.
  PyObject* p = obj.ptr();
  if (PyList_Check(p) || PyTuple_Check(p)) {
    nb::list out;
    for (nb::handle e : obj) out.append(walk_floats(e, np));
    return out;
  }
  if (PyDict_Check(p)) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(obj)) out[k] = walk_floats(v, np);
    return out;
  }
  if (PyFloat_Check(p)) {
    if (const char* n = named_float(PyFloat_AS_DOUBLE(p))) return nb::str(n);
    return nb::borrow(obj);
  }
  if (np.present) {
    // Reached by NumPy floats that do not derive from float, such as float32. A finite one falls
    // through and is returned unconverted.
    if (isinstance_of(obj, np.floating)) {
      if (const char* n = named_float(nb::cast<double>(nb::float_(obj)))) return nb::str(n);
    } else if (isinstance_of(obj, np.ndarray)) {
      return walk_floats(obj.attr("tolist")(), np);
    }
  }
  return nb::borrow(obj);
}

}  // namespace

std::string json_text(nb::handle value) {
  Encoder e;
  e.value(value);
  return e.take();
}

nb::object json_value(std::string_view text) {
  Builder b;
  try {
    // On a JsonError the partly built result is dropped and the whole text is read again by
    // Python. Python errors raised while building are not caught here.
    ravo::db::parse_json(text, b);
    return b.result;
  } catch (const ravo::db::JsonError&) {
    // Texts the strict parser refuses (non-finite tokens, lone surrogates written by
    // other writers) are read as Python's own decoder reads them.
    return lookup("json", "loads")(nb::str(text.data(), text.size()));
  }
}

}  // namespace dbi

void init_db_serializer(nb::module_& root) {
  nb::module_ m = submodule(root, "db.serializer", "Helper code to serialise our data to JSON in the database.");

  m.def("json_serializer", [](nb::handle obj) { return dbi::json_text(obj); }, nb::arg("obj").none(),
        "Custom serialiser");
  m.def(
      "_walk_object_for_floats",
      [](nb::handle obj) { return dbi::walk_floats(obj, dbi::numpy_types()); }, nb::arg("obj").none());
  m.def(
      "substitute_named_floats",
      [](nb::handle obj) {
        // The walk alone would share unchanged leaves with its argument; copying first gives a
        // result that is independent of it.
        nb::object copy = lookup("copy", "deepcopy")(obj);
        return dbi::walk_floats(copy, dbi::numpy_types());
      },
      nb::arg("obj").none(), "Strip nan, inf and -inf from the given nested object.");

  nb::object base = lookup("json", "JSONEncoder");
  ClassBuilder enc(m, "NumpyJsonEncoder", "Extend default JSON behaviour to support numpy values");
  enc.def(
      "default",
      [base](nb::handle self, nb::handle o) -> nb::object {
        // json calls default only for objects it can't encode itself, and encodes what is returned
        // here in turn. NaN and infinities stay floats on this path and are not replaced by names.
        // Anything that isn't NumPy's goes to the base method, which raises TypeError.
        dbi::NumpyTypes np = dbi::numpy_types();
        if (np.present) {
          if (dbi::isinstance_of(o, np.integer)) return nb::int_(o);
          if (dbi::isinstance_of(o, np.floating)) return nb::float_(o);
          if (dbi::isinstance_of(o, np.bool_)) return nb::bool_(PyObject_IsTrue(o.ptr()) == 1);
          if (dbi::isinstance_of(o, np.ndarray)) return o.attr("tolist")();
        }
        return base.attr("default")(self, o);
      },
      nb::arg("o").none());
  enc.finish(nb::make_tuple(base));
  m.attr("__all__") = nb::make_tuple("json_serializer", "substitute_named_floats", "NumpyJsonEncoder");
}

}  // namespace ravo::py
