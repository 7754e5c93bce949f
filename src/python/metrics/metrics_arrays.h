// Native views of NumPy arrays for the metric and binning code: a contiguous buffer of
// int64 or float64, kept alive by the array object it came from.
#pragma once

#include "python/core/array_view.h"
#include "python/core/pyface.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

// In a namespace of their own: the binding layer's other modules have helpers of the
// same names.
namespace ravo::py::arrays {

// numpy.ndarray, looked up once: the metric functions run many times on small groups,
// where lookups would cost more than the counting.
inline nb::handle ndarray_type() {
  static nb::handle t = nb::object(numpy().attr("ndarray")).release();
  return t;
}
inline bool is_plain_ndarray(nb::handle obj) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == ndarray_type().ptr();
}

inline nb::object steal_or_throw(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

using Buffer8 = ArrayView;  // of 8-byte elements

// np.ascontiguousarray(obj, dtype=dtype) viewed natively (no copy when it already is).
inline Buffer8 contiguous(nb::handle obj, const char* dtype) {
  nb::handle np = numpy();
  if (is_plain_ndarray(obj)) {
    if (auto b = Buffer8::direct(obj, std::strcmp(dtype, "int64") == 0 ? 'i' : 'f')) return std::move(*b);
  }
  nb::object arr = np.attr("ascontiguousarray")(obj, nb::arg("dtype") = np.attr(dtype));
  return Buffer8(arr);
}

}  // namespace ravo::py::arrays
