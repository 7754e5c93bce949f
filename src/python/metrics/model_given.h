// Whether a setting or an estimator counts as given: its truth value, except that an
// object whose truth test itself fails (an unfitted ensemble reports its size only once
// fitted) is present, hence given.
#pragma once

#include "python/core/pyface.h"

namespace ravo::py::model_rules {

inline bool given(nb::handle v) {
  if (!v.is_valid() || v.is_none()) return false;
  int r = PyObject_IsTrue(v.ptr());
  if (r >= 0) return r == 1;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  return true;
}

}  // namespace ravo::py::model_rules
