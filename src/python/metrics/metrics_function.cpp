/*
 * Turns a Spec into a Python callable that binds arguments as an ordinary function would and
 * passes them to the spec's implementation. The type is registered once per module, then make()
 * creates an object for a spec and publishes it under the spec's name. A call runs through bind(),
 * which fills one slot per parameter, and then into impl. spec_of() goes the other way, letting
 * native code recognise such an object and skip the Python call. The objects hold bare pointers,
 * so a Spec must outlive them.
 */
#include "python/metrics/metrics_function.h"

#include <string>

namespace ravo::py::native_fn {
namespace {

struct NativeFunction {
  const Spec* spec;
};

[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw nb::python_error();
}

// Python's own argument binding: positions, then keywords, then defaults.
Bound bind(const Spec& s, const nb::args& args, const nb::kwargs& kwargs) {
  const std::size_t np_ = s.params.size();
  const std::size_t na = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
  Bound out(np_);
  // With var_args, surplus positional values are accepted here and dropped by the bounded loop
  // below.
  if (na > np_ && !s.var_args) {
    std::string took = s.required == np_ ? std::to_string(np_)
                                         : "from " + std::to_string(s.required) + " to " + std::to_string(np_);
    type_error(std::string(s.name) + "() takes " + took + " positional argument" +
               (np_ == 1 && s.required == np_ ? "" : "s") + " but " + std::to_string(na) +
               (na == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < na && i < np_; ++i) out[i] = nb::borrow(args[i]);
  for (auto [k, v] : kwargs) {
    // np_ stands for "not found", as it is one past the last slot.
    std::size_t at = np_;
    for (std::size_t i = 0; i < np_ && at == np_; ++i) {
      if (PyUnicode_CompareWithASCIIString(k.ptr(), s.params[i]) == 0) at = i;
    }
    if (at == np_) {
      if (s.var_kwargs) continue;
      type_error(std::string(s.name) + "() got an unexpected keyword argument '" + nb::cast<std::string>(nb::str(k)) +
                 "'");
    }
    // A filled slot means the value already came by position.
    if (out[at].is_valid()) {
      type_error(std::string(s.name) + "() got multiple values for argument '" + s.params[at] + "'");
    }
    out[at] = nb::borrow(v);
  }
  // The first s.required parameters are mandatory. The rest become None, so an implementation
  // cannot tell an omitted argument from an explicit None.
  for (std::size_t i = 0; i < np_; ++i) {
    if (out[i].is_valid()) continue;
    if (i < s.required) {
      type_error(std::string(s.name) + "() missing required positional argument: '" + s.params[i] + "'");
    }
    out[i] = nb::none();
  }
  return out;
}

// Must mirror bind(): the same required count and the same None defaults, or inspect would
// describe a call that bind() refuses.
nb::object signature_of(const Spec& s) {
  nb::object inspect = nb::module_::import_("inspect");
  nb::object param = inspect.attr("Parameter");
  nb::list params;
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    nb::object dflt = i < s.required ? param.attr("empty") : nb::none();
    params.append(param(s.params[i], param.attr("POSITIONAL_OR_KEYWORD"), nb::arg("default") = dflt));
  }
  if (s.var_args) params.append(param("args", param.attr("VAR_POSITIONAL")));
  if (s.var_kwargs) params.append(param("kwargs", param.attr("VAR_KEYWORD")));
  nb::object ret = s.returns_dict ? ClassBuilder::builtin("dict") : inspect.attr("Signature").attr("empty");
  return inspect.attr("Signature")(params, nb::arg("return_annotation") = ret);
}

}  // namespace

// Dynamic attributes are needed because make() sets the name, doc and signature on each instance.
void register_type(nb::module_& m) {
  nb::class_<NativeFunction>(m, "native_function", nb::dynamic_attr(), nb::is_weak_referenceable(),
                             "A function of the package, callable like a plain function and pickled by name.")
      .def("__call__",
           [](NativeFunction& self, nb::args args, nb::kwargs kwargs) {
             const Spec& s = *self.spec;
             return s.impl(s, bind(s, args, kwargs));
           })
      .def("__reduce__", [](nb::handle self) { return self.attr("__qualname__"); })
      .def("__repr__", [](nb::handle self) { return nb::str("<function {}>").format(self.attr("__qualname__")); });
}

nb::object make(nb::module_& m, const Spec& s) {
  nb::object f = nb::cast(NativeFunction{&s});
  f.attr("__name__") = s.name;
  f.attr("__qualname__") = s.name;
  f.attr("__module__") = m.attr("__name__");
  f.attr("__doc__") = s.doc;
  nb::dict ann;
  if (s.returns_dict) ann["return"] = ClassBuilder::builtin("dict");
  f.attr("__annotations__") = ann;
  f.attr("__signature__") = signature_of(s);
  // Pickle receives only the qualified name from __reduce__ and looks it up in __module__, so the
  // attribute must carry exactly that name.
  m.attr(s.name) = f;
  return f;
}

// Returns null for any other object, which callers take as a sign to call it through Python.
const Spec* spec_of(nb::handle obj) {
  if (!nb::inst_check(obj) || !nb::isinstance<NativeFunction>(obj)) return nullptr;
  return nb::cast<NativeFunction&>(obj).spec;
}

}  // namespace ravo::py::native_fn
