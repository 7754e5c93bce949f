// Texts of Python values as the trees log and print them, the debug log (Python's root
// logger) and Python's own comparisons. Calls only pyface.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"

#include <string>

namespace ravo::py::issue_trees {
namespace {

nb::object root_logger() { return lookup("logging", "getLogger")(); }

}  // namespace

std::string value_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  // NumPy's float64 is a subclass of Python's float and is caught here, so it prints as 0.5
  // without a type name. A float32 is not, and goes through str() below.
  if (PyFloat_Check(v.ptr())) return repr_float(PyFloat_AsDouble(v.ptr()));
  return nb::cast<std::string>(nb::str(v));
}

std::string list_text(nb::handle items) {
  std::string out = "[";
  bool first = true;
  for (nb::handle v : items) {
    if (!first) out += ", ";
    first = false;
    // Only text is quoted, as in a Python list: the items "a" and 0.5 give ['a', 0.5], and no
    // items give [].
    out += PyUnicode_Check(v.ptr()) ? "'" + value_text(v) + "'" : value_text(v);
  }
  return out + "]";
}
bool debug_on() {
  return truthy(root_logger().attr("isEnabledFor")(lookup("logging", "DEBUG")));
}
void debug(const std::string& text) { root_logger().attr("debug")(nb::str(text.c_str(), text.size())); }

bool less(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  // Unlike same_key, an error raised by the comparison is passed on to the caller, for example
  // when text is compared with a number.
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool greater(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool contains(nb::handle seq, nb::handle v) {
  // Uses the container's own membership test, so for a pandas Index this looks among the labels.
  int r = PySequence_Contains(seq.ptr(), v.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace ravo::py::issue_trees
