/*
 * Builds Python classes, functions, enums and modules from C++ so that they behave like ones
 * written in Python. ClassBuilder collects a namespace dictionary, and its finish call hands that
 * to a metaclass and publishes the resulting class on the module. Functions bound by nanobind are
 * wrapped by as_function in a small type that forwards calls, binds to instances, carries its own
 * attributes and works out an inspect signature on request. dress_module_functions gives a
 * module's own functions the same wrapper, so it has to run after they are defined. The remaining
 * helpers look up attributes and turn Python failures into C++ exceptions.
 */
#include "python/core/pyface.h"

#include <filesystem>
#include <string>
#include <vector>

#include <structmember.h>

namespace ravo::py {

nb::object ClassBuilder::builtin(const char* name) {
  return nb::module_::import_("builtins").attr(name);
}

ClassBuilder::ClassBuilder(nb::module_ module, const char* name, const char* doc)
    : module_(module), name_(name) {
  // No class exists yet; the entries gathered here become its attributes in finish. Setting
  // __module__ explicitly matters because there is no Python class body to supply it, and pickling
  // finds a class through it.
  ns_["__module__"] = module.attr("__name__");
  ns_["__qualname__"] = name;
  if (doc) ns_["__doc__"] = doc;
}

namespace {
// An object that abc recognises as an abstract method.
nb::object abstract_marker() {
  // The marker type is made once and its reference released into a plain handle, so it lives as
  // long as the process and no static destructor touches Python after the interpreter has shut
  // down.
  static nb::handle marker_type;
  if (!marker_type) {
    nb::dict ns;
    // ABCMeta looks for this attribute on the namespace values to decide which names are abstract;
    // nothing else about the object matters to it.
    ns["__isabstractmethod__"] = true;
    ns["__module__"] = "ravo_core";
    nb::object t = nb::module_::import_("builtins").attr("type")("abstractmethod", nb::make_tuple(), ns);
    marker_type = t.release();
  }
  return marker_type();
}
}  // namespace

ClassBuilder& ClassBuilder::abstract(const char* name) {
  ns_[name] = abstract_marker();
  abstract_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::abstract_with_body(const char* name) {
  // The method must already be in the namespace, otherwise the lookup raises KeyError. Subclasses
  // have to override it but can still call this body through super().
  nb::setattr(ns_[name], "__isabstractmethod__", nb::bool_(true));
  abstract_ = true;
  return *this;
}

nb::object ClassBuilder::method(const char* name, nb::object fn) {
  // The qualified name joins class and method, as in "Pipeline.run"; as_function cuts the short
  // name out of it again.
  return as_function(std::move(fn), module_.attr("__name__"), name_ + "." + name);
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
  ns_[name] = value;
  return *this;
}

nb::object ClassBuilder::finish(nb::handle bases, nb::handle metaclass) {
  // A metaclass passed in wins, even over the abstract flag, so it must itself derive from ABCMeta
  // if abstract marks are to be enforced. Otherwise one abstract method is enough to choose
  // ABCMeta, and a class with none gets plain type.
  nb::object meta = metaclass ? nb::borrow(metaclass)
                    : abstract_ ? lookup("abc", "ABCMeta")
                                : builtin("type");
  nb::tuple b = bases ? nb::borrow<nb::tuple>(bases) : nb::tuple();
  nb::object cls = meta(name_.c_str(), b, ns_);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

// ---------------------------------------------------------------- plain-looking functions

namespace {

// The wrapper owns func and dict. The vectorcall pointer sits in the instance because the
// interpreter reads it at the offset the type declares, so every object needs it filled in.
struct FunctionObject {
  PyObject_HEAD
  PyObject* func;  // the nanobind function
  PyObject* dict;
  PyObject* weaklist;
  vectorcallfunc vectorcall;
};

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // The arguments go on untouched, including the flag bits in nargsf. For a method call the
  // instance is already the first argument, so self here is just the wrapper.
  return PyObject_Vectorcall(reinterpret_cast<FunctionObject*>(self)->func, args, nargsf, kwnames);
}

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyObject_Call(reinterpret_cast<FunctionObject*>(self)->func, args, kwargs);
}

// As a Python function: unbound from the class, a bound method from an instance.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class arrives with no instance, and the wrapper itself is returned with a
  // new reference.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->func);
  Py_VISIT(f->dict);
  // An instance of a heap type owns a reference to its type, so the collector must be told about
  // it or cycles through the type could not be freed.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->func);
  Py_CLEAR(f->dict);
  return 0;
}

void fn_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // The order matters: untracking keeps the collector away from a half-destroyed object, weak
  // references are cleared while it is still whole, and the type is released last because tp_free
  // is read from it.
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<FunctionObject*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
  PyObject* q = PyObject_GetAttrString(self, "__qualname__");
  if (!q) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<function %U>", q);
  Py_DECREF(q);
  return r;
}

// Splits a parameter list at its top-level commas.
std::vector<std::string> split_params(const std::string& text) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    // A comma splits just outside quotes and brackets. In "a: dict[str, int], b" the first comma
    // is at depth 1 and stays, the second is at depth 0 and cuts, giving "a: dict[str, int]" and
    // "b".
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  for (auto& p : out) {
    // A piece made of blanks becomes an empty string here, which is why the caller skips empty
    // pieces.
    size_t a = p.find_first_not_of(' '), b = p.find_last_not_of(' ');
    p = a == std::string::npos ? std::string() : p.substr(a, b - a + 1);
  }
  return out;
}

// inspect.Signature from nanobind's signature text and default values.
PyObject* fn_signature(PyObject* self, void*) {
  // The signature is rebuilt on each access from the first overload's entry, which holds the text,
  // the documentation and the default values in that order. Annotations are dropped; names, kinds
  // and defaults are kept.
  try {
    nb::handle func(reinterpret_cast<FunctionObject*>(self)->func);
    nb::tuple overloads = nb::borrow<nb::tuple>(func.attr("__nb_signature__"));
    nb::tuple first = nb::borrow<nb::tuple>(overloads[0]);
    std::string sig = nb::cast<std::string>(first[0]);
    nb::object defaults = first[2];
    size_t open = sig.find('('), close = sig.rfind(')');
    nb::object inspect = nb::module_::import_("inspect");
    nb::object param = inspect.attr("Parameter");
    nb::list params;
    nb::object kind = param.attr("POSITIONAL_OR_KEYWORD");
    for (const std::string& p : split_params(sig.substr(open + 1, close - open - 1))) {
      if (p.empty()) continue;
      if (p == "/") {
        // everything so far was positional-only
        nb::list again;
        // The "/" comes after the parameters it affects, so those already collected are changed in
        // retrospect. Parameter objects are immutable, hence replaced copies in a new list.
        for (nb::handle q : params) again.append(q.attr("replace")(nb::arg("kind") = param.attr("POSITIONAL_ONLY")));
        params = again;
        continue;
      }
      if (p == "*") {
        kind = param.attr("KEYWORD_ONLY");
        continue;
      }
      // This test must precede the one for a single star, which would match too. For "**kwargs:
      // object" the colon is at 8, so 6 characters from position 2 give "kwargs".
      if (p.rfind("**", 0) == 0) {
        params.append(param(p.substr(2, p.find(':') == std::string::npos ? std::string::npos : p.find(':') - 2),
                            param.attr("VAR_KEYWORD")));
        continue;
      }
      if (p[0] == '*') {
        params.append(param(p.substr(1, p.find(':') == std::string::npos ? std::string::npos : p.find(':') - 1),
                            param.attr("VAR_POSITIONAL")));
        // Whatever follows *args can be passed by keyword alone, just as after a bare "*".
        kind = param.attr("KEYWORD_ONLY");
        continue;
      }
      size_t end = p.find_first_of(":=");
      std::string name = p.substr(0, end == std::string::npos ? p.size() : end);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      nb::object dflt = param.attr("empty");
      // The text holds a placeholder for a default instead of its value. For "x: int = \0" the
      // digits after the backslash give index 0, and the real object is taken from the defaults
      // tuple.
      size_t eq = p.find("= \\");
      if (eq != std::string::npos && !defaults.is_none()) {
        size_t idx = std::stoul(p.substr(eq + 3));
        dflt = nb::borrow<nb::tuple>(defaults)[idx];
      }
      params.append(param(name, kind, nb::arg("default") = dflt));
    }
    return inspect.attr("Signature")(params).release().ptr();
  } catch (nb::python_error& e) {
    // This getter is called from C code, which no C++ exception may cross, so both handlers leave
    // a pending Python error and return null. The second one covers, among others, a placeholder
    // index that std::stoul cannot read.
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
}

// When __reduce__ returns a string, pickle stores a reference by name instead of contents. Loading
// then needs the module to be importable and the function to be reachable under its qualified
// name.
PyObject* fn_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__signature__", fn_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These three names are special to PyType_FromSpec, which copies the offsets into the type. They
// have to match the struct, or the interpreter would read the wrong fields.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(fn_call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
      {Py_tp_methods, fn_methods},
      {Py_tp_getset, fn_getset},
      {Py_tp_members, fn_members},
      {0, nullptr},
  };
  // The method-descriptor flag lets the interpreter skip the temporary bound method in obj.f() and
  // pass obj as the first argument directly. That is valid because fn_descr_get does nothing more
  // than bind that argument.
  PyType_Spec spec = {"ravo_core.function", sizeof(FunctionObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR,
                      slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) throw nb::python_error();
  return type;
}

}  // namespace

nb::object as_function(nb::object nb_func, nb::handle module_name, const std::string& qualname) {
  PyTypeObject* tp = function_type();
  auto* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw nb::python_error();
  // The wrapper takes over the caller's reference to the nanobind function. PyObject_GC_New leaves
  // these fields uninitialised, so they have to be set before tracking lets the collector visit
  // them.
  f->func = nb_func.release().ptr();
  f->dict = PyDict_New();
  f->weaklist = nullptr;
  f->vectorcall = fn_vectorcall;
  PyObject_GC_Track(f);
  nb::object obj = nb::steal(reinterpret_cast<PyObject*>(f));
  nb::handle func(f->func);
  // "Pipeline.run" gives "run"; a name without a dot is taken whole.
  std::string name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
  nb::dict d = nb::borrow<nb::dict>(nb::handle(f->dict));
  d["__name__"] = name.c_str();
  d["__qualname__"] = qualname.c_str();
  d["__module__"] = module_name;
  nb::object doc = nb::none();
  // The documentation comes from the first overload; a callable without nanobind's signature data
  // gets None.
  if (nb::hasattr(func, "__nb_signature__")) {
    nb::tuple overloads = nb::borrow<nb::tuple>(func.attr("__nb_signature__"));
    if (nb::len(overloads) > 0) doc = nb::borrow<nb::tuple>(overloads[0])[1];
  }
  d["__doc__"] = doc;
  return obj;
}

void dress_module_functions(nb::handle module) {
  nb::object name = module.attr("__name__");
  nb::dict attrs = nb::borrow<nb::dict>(module.attr("__dict__"));
  for (auto [key, value] : nb::dict(attrs)) {
    std::string tname = type_name_of(value);
    // Functions wrapped earlier are no longer nb_func, so a second pass leaves them alone. The
    // module comparison below skips functions that were merely imported into this module.
    if (tname != "nb_func") continue;
    if (!nb::hasattr(value, "__module__") || !value.attr("__module__").equal(name)) continue;
    // The wrapper replaces the value under an existing key, so the dictionary keeps its size while
    // it is being walked.
    nb::setattr(module, key, as_function(nb::borrow(value), name, nb::cast<std::string>(nb::str(key))));
  }
}

nb::module_ submodule(nb::module_ root, const char* dotted, const char* doc, bool package) {
  std::string rest(dotted);
  nb::module_ current = root;
  std::string path = nb::cast<std::string>(root.attr("__name__"));
  // Takes one part per round: "pipelines.steps" first finds or creates "pipelines", then "steps"
  // inside it. A level that exists is reused, so several initialisers can add to the same module
  // without replacing it.
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string part = rest.substr(0, dot);
    rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    path += "." + part;
    if (nb::hasattr(current, part.c_str())) {
      current = nb::borrow<nb::module_>(current.attr(part.c_str()));
    } else {
      current = current.def_submodule(part.c_str());
    }
  }
  if (doc) current.attr("__doc__") = doc;
  if (package) {
    // Folder of the package beside the compiled module.
    nb::object root_file = root.attr("__file__");
    // With __path__ set, Python treats the module as a package and can import source files from
    // that folder. For "pipelines.steps" it is the subfolder pipelines/steps next to the compiled
    // file.
    std::filesystem::path folder = std::filesystem::path(nb::cast<std::string>(root_file)).parent_path();
    std::string sub(dotted);
    for (auto& c : sub) if (c == '.') c = '/';
    nb::list p;
    p.append(nb::str((folder / sub).string().c_str()));
    current.attr("__path__") = p;
  }
  return current;
}

nb::object lookup(const char* module, const char* name) {
  // Imports the module if it is not loaded yet, and raises when the module or the attribute is
  // missing. The name is resolved afresh per call, so a replaced attribute is noticed unless the
  // caller keeps the result.
  return nb::module_::import_(module).attr(name);
}

nb::object make_enum(nb::module_ module, const char* name, nb::list members, const char* base, const char* doc) {
  // Module and qualname are passed explicitly because enum would otherwise guess the module from
  // the calling frame, and pickling members by reference depends on both.
  nb::object e = lookup("enum", base)(name, members, nb::arg("module") = module.attr("__name__"),
                                      nb::arg("qualname") = name);
  if (doc) e.attr("__doc__") = doc;
  module.attr(name) = e;
  return e;
}

nb::object make_namedtuple(nb::module_ module, const char* name, const std::vector<std::string>& fields,
                           const char* type_name) {
  nb::list f;
  for (auto& s : fields) f.append(nb::str(s.c_str()));
  // The class's own name may differ from the attribute it is published under; without type_name
  // the two are the same.
  nb::object t = lookup("collections", "namedtuple")(type_name ? type_name : name, f,
                                                      nb::arg("module") = module.attr("__name__"));
  module.attr(name) = t;
  return t;
}

void set_plain(nb::handle self, const char* name, nb::handle value) {
  nb::str key(name);
  // Goes straight to the generic setter, past a __setattr__ defined by the object's class, so
  // fields can be filled in even where that method refuses assignment.
  if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

nb::dict instance_dict(nb::handle self) {
  // This is the live dictionary, created if the instance has none yet: writing to it changes the
  // object, so a caller that wants a snapshot has to copy it.
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

std::string repr_float(double value) {
  // Format 'r' gives the shortest digits that read back as the same value, and the flag keeps
  // whole numbers recognisable as floats: 1 becomes "1.0", 0.1 stays "0.1".
  char* s = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!s) throw nb::python_error();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

bool has_attr(nb::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  // Absence means AttributeError and nothing else. The attribute is really read, so a property
  // runs, and another error it raises is passed on instead of being taken for a missing attribute.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw nb::python_error();
}

nb::object utc_now() {
  // The clock is read in UTC and the zone then dropped: 14:00 at two hours ahead of UTC gives a
  // plain 12:00. Ordering the result against a datetime that has a zone raises TypeError.
  nb::object tz = lookup("datetime", "timezone").attr("utc");
  return lookup("datetime", "datetime").attr("now")(tz).attr("replace")(nb::arg("tzinfo") = nb::none());
}

nb::object get_logger(const std::string& name) {
  return lookup("logging", "getLogger")(name);
}

}  // namespace ravo::py
