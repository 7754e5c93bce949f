// Building blocks of the Python face: genuine Python classes whose methods are C++
// functions, enumerations, named tuples, submodules and small conversions.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

// Python methods take None for any plain object parameter, as Python functions do;
// typed parameters (nb::str, nb::dict, ...) still refuse it.
template <> struct nanobind::detail::has_arg_defaults<nanobind::object> : std::true_type {};
template <> struct nanobind::detail::has_arg_defaults<nanobind::handle> : std::true_type {};

namespace ravo::py {

// Namespace of a class under construction. Methods are C++ callables whose first
// parameter is `self` (nb::handle or nb::object); the finished class is a plain
// Python class (type or ABCMeta), so it has a __dict__, pickles by module path and
// class name, and Python subclasses override its methods as usual.
class ClassBuilder {
 public:
  ClassBuilder(nb::module_ module, const char* name, const char* doc = nullptr);

  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = method(name, nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), extra...));
    return *this;
  }
  // A read-only property computed by getter(self).
  template <typename F>
  ClassBuilder& property(const char* name, F&& getter) {
    ns_[name] = property_type()(method(name, nb::cpp_function(std::forward<F>(getter), nb::is_method())));
    return *this;
  }
  // A read-only property with its own documentation text.
  template <typename F>
  ClassBuilder& documented_property(const char* name, const char* doc, F&& getter) {
    ns_[name] = property_type()(method(name, nb::cpp_function(std::forward<F>(getter), nb::is_method())),
                                nb::none(), nb::none(), doc);
    return *this;
  }
  // A property with getter(self) and setter(self, value).
  template <typename G, typename S>
  ClassBuilder& property(const char* name, G&& getter, S&& setter) {
    ns_[name] = property_type()(method(name, nb::cpp_function(std::forward<G>(getter), nb::is_method())),
                                method(name, nb::cpp_function(std::forward<S>(setter), nb::is_method())));
    return *this;
  }
  // Class method: f(cls, ...).
  template <typename F, typename... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = builtin("classmethod")(method(name, nb::cpp_function(std::forward<F>(f), nb::name(name), extra...)));
    return *this;
  }
  template <typename F, typename... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = builtin("staticmethod")(method(name, nb::cpp_function(std::forward<F>(f), nb::name(name), extra...)));
    return *this;
  }
  // Marks `name` abstract: the class (made with abc.ABCMeta) refuses instantiation until
  // a subclass overrides it.
  ClassBuilder& abstract(const char* name);
  // Marks the member `name`, already defined, abstract while keeping its body (a subclass
  // may still call it through super()).
  ClassBuilder& abstract_with_body(const char* name);
  ClassBuilder& attr(const char* name, nb::handle value);
  nb::dict& ns() { return ns_; }

  // Creates the class with the given bases and metaclass (default: type, or ABCMeta when
  // an abstract member was declared) and sets it as attribute of the module.
  nb::object finish(nb::handle bases = nb::handle(), nb::handle metaclass = nb::handle());

  static nb::object builtin(const char* name);
  static nb::object property_type() { return builtin("property"); }

 private:
  nb::object method(const char* name, nb::object fn);
  nb::module_ module_;
  std::string name_;
  nb::dict ns_;
  bool abstract_ = false;
};

// A nanobind function dressed as a plain Python function: its __doc__ is its own text
// (nanobind puts the signature in front), it has __signature__ for inspect, binds as a
// method when placed in a class, and pickles by module and qualified name.
nb::object as_function(nb::object nb_func, nb::handle module_name, const std::string& qualname);
// Dresses every nanobind function that is an attribute of `module` (its own, by __module__).
void dress_module_functions(nb::handle module);

// Submodule `dotted` (e.g. "db.events") of the package, created with its parents when
// missing, registered in sys.modules and set as attribute of its parent. `package`
// gives it a __path__ (a real folder beside the compiled module) so that Python files
// placed there import as its submodules.
nb::module_ submodule(nb::module_ root, const char* dotted, const char* doc = nullptr, bool package = false);

// attribute `name` of module `module` (imported when needed).
nb::object lookup(const char* module, const char* name);

// enum.Enum(name, [(member, value), ...], module=...), set on the module.
nb::object make_enum(nb::module_ module, const char* name, nb::list members, const char* base = "Enum",
                     const char* doc = nullptr);
// collections.namedtuple(name, fields, module=...), set on the module.
nb::object make_namedtuple(nb::module_ module, const char* name, const std::vector<std::string>& fields,
                           const char* type_name = nullptr);

// Attribute writes and reads that bypass a class's own __setattr__/__getattr__.
void set_plain(nb::handle self, const char* name, nb::handle value);
nb::dict instance_dict(nb::handle self);

// Python's repr() of a float, as numbers appear in texts.
std::string repr_float(double value);

// Whether obj has attribute name (any error but AttributeError propagates).
bool has_attr(nb::handle obj, const char* name);

// logging.getLogger(name)
nb::object get_logger(const std::string& name);

// Python truth value of an object (its __bool__ errors propagate).
inline bool truthy(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// str(o) as UTF-8 text, for messages.
inline std::string str_of(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

// The name of o's type, for messages.
inline std::string type_name_of(nb::handle o) {
  return str_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))).attr("__name__"));
}

// repr(o) as UTF-8 text, for messages.
inline std::string repr_of(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

// a == b as Python decides it (its errors propagate).
inline bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// An exception as a message names it: "TypeName: its text", or the name alone.
inline std::string error_text(nb::handle error) {
  std::string what = str_of(error);
  std::string name = type_name_of(error);
  return what.empty() ? name : name + ": " + what;
}

// A pipeline's keyed store.
inline nb::object store_of(nb::handle pipeline) { return pipeline.attr("store"); }

// log.exception(message) for an error caught in C++: no Python-level handler is active
// to supply the error, so it is handed over.
inline void log_exception(nb::handle log, const std::string& message, const nb::python_error& e) {
  log.attr("exception")(message, nb::arg("exc_info") = e.value());
}

// Raises a Python error of the given type with a message.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Looked up once: small inputs are converted often, and the modules live for the process.
inline nb::object numpy() {
  static nb::handle np = nb::module_::import_("numpy").release();
  return nb::borrow(np);
}
inline nb::object pandas() {
  static nb::handle pd = nb::module_::import_("pandas").release();
  return nb::borrow(pd);
}

// The current UTC time as a date-time without zone.
nb::object utc_now();

// Raises the event `member` of ravo_core.db.events.Events with the given arguments.
template <typename... Args>
void raise_event(const char* member, const Args&... args) {
  nb::object events = nb::module_::import_("ravo_core.db.events");
  events.attr("handle_event")(events.attr("Events").attr(member), args...);
}

}  // namespace ravo::py
