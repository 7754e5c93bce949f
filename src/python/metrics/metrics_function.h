// Functions of the package that behave like plain Python functions where it matters:
// pickled by module and name (steps keep metric functions in their settings), with a
// signature, annotations and their own help text. nanobind functions offer none of these.
#pragma once

#include "python/core/pyface.h"

#include <cstddef>
#include <vector>

namespace ravo::py::native_fn {

using Bound = std::vector<nb::object>;  // the arguments, bound to the parameters in order

struct Spec {
  int tag;  // free for the defining module (what kind of function this is)
  const char* name;
  const char* doc;
  std::vector<const char*> params;
  std::size_t required;  // leading parameters without a default (the others default to None)
  bool var_args;         // further positional arguments accepted and ignored
  bool var_kwargs;       // further keyword arguments accepted and ignored
  bool returns_dict;     // annotated as returning a dictionary
  nb::object (*impl)(const Spec&, const Bound&);
};

// Registers the function type in `m`; once, before any make().
void register_type(nb::module_& m);

// The function `spec` (which must outlive the module) as attribute of `m`.
nb::object make(nb::module_& m, const Spec& spec);

// The spec of obj when it is such a function, else null.
const Spec* spec_of(nb::handle obj);

}  // namespace ravo::py::native_fn
