/*
 * Helpers for building Python classes, modules and attributes by hand at run time. A class builder
 * gathers names into one namespace dictionary, and only its finishing call creates the type and
 * puts it on the module, so every attribute has to be added before that. The remaining functions
 * wrap interpreter calls and turn a failed call into a C++ exception, so that no Python error is
 * left pending.
 */
#include "python/pyface.h"

#include <filesystem>

namespace ravo::py {

nb::object ClassBuilder::builtin(const char* name) {
  return nb::module_::import_("builtins").attr(name);
}

ClassBuilder::ClassBuilder(nb::module_ module, const char* name, const char* doc)
    : module_(module), name_(name) {
  ns_["__module__"] = module.attr("__name__");
  ns_["__qualname__"] = name;
  if (doc) ns_["__doc__"] = doc;
}

namespace {
// An object that abc recognises as an abstract method.
nb::object abstract_marker() {
  // The type is created once, and its reference is released into a plain handle, so no static
  // destructor touches Python after the interpreter has shut down.
  static nb::handle marker_type;
  if (!marker_type) {
    nb::dict ns;
    // ABCMeta looks only for this flag when it collects abstract names, so an instance of a bare
    // type is enough.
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

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
  ns_[name] = value;
  return *this;
}

nb::object ClassBuilder::finish(nb::handle bases, nb::handle metaclass) {
  // An explicit metaclass wins; otherwise one abstract member is enough to select ABCMeta, because
  // plain type would let the class be instantiated.
  nb::object meta = metaclass ? nb::borrow(metaclass)
                    : abstract_ ? lookup("abc", "ABCMeta")
                                : builtin("type");
  nb::tuple b = bases ? nb::borrow<nb::tuple>(bases) : nb::tuple();
  nb::object cls = meta(name_.c_str(), b, ns_);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

// Walks the dotted path from the root, reusing modules that exist and creating the others. For
// "a.b" the first pass takes "a" and leaves "b"; the second finds no dot, takes "b" and leaves
// nothing, which ends the loop.
nb::module_ submodule(nb::module_ root, const char* dotted, const char* doc, bool package) {
  std::string rest(dotted);
  nb::module_ current = root;
  std::string path = nb::cast<std::string>(root.attr("__name__"));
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
    std::filesystem::path folder = std::filesystem::path(nb::cast<std::string>(root_file)).parent_path();
    std::string sub(dotted);
    for (auto& c : sub) if (c == '.') c = '/';
    nb::list p;
    p.append(nb::str((folder / sub).string().c_str()));
    // Python treats a module with a search path as a package, so imports below it can also find
    // source files in that folder.
    current.attr("__path__") = p;
  }
  return current;
}

nb::object lookup(const char* module, const char* name) {
  return nb::module_::import_(module).attr(name);
}

nb::object make_enum(nb::module_ module, const char* name, nb::list members, const char* base, const char* doc) {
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
  nb::object t = lookup("collections", "namedtuple")(type_name ? type_name : name, f,
                                                      nb::arg("module") = module.attr("__name__"));
  module.attr(name) = t;
  return t;
}

// Goes round any __setattr__ the class defines, so it can be used from inside such an override
// without recursing.
void set_plain(nb::handle self, const char* name, nb::handle value) {
  nb::str key(name);
  if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

nb::dict instance_dict(nb::handle self) {
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

// Gives the shortest text that reads back as the same double, as Python's repr does, and keeps
// ".0" on whole values: 2 becomes "2.0".
std::string repr_float(double value) {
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
  // Only AttributeError means absent; any other error raised by a property is passed on rather
  // than hidden.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw nb::python_error();
}

nb::object utc_now() {
  nb::object tz = lookup("datetime", "timezone").attr("utc");
  // The zone is dropped after the UTC time is taken, which leaves a naive datetime that cannot be
  // compared with aware ones.
  return lookup("datetime", "datetime").attr("now")(tz).attr("replace")(nb::arg("tzinfo") = nb::none());
}

nb::object get_logger(const std::string& name) {
  return lookup("logging", "getLogger")(name);
}

}  // namespace ravo::py
