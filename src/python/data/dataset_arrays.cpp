/*
 * Wraps CPython and NumPy calls so that Python errors leave as C++ exceptions and new references
 * end up owned by nanobind objects or copied into C++ values.
 */
#include "python/data/dataset_arrays.h"

namespace ravo::py {



nb::object contiguous(nb::handle obj, const char* dtype) {
  return numpy().attr("ascontiguousarray")(obj, nb::arg("dtype") = dtype);
}

nb::object empty_int64(std::size_t n) { return numpy().attr("empty")(n, nb::arg("dtype") = "int64"); }

nb::str text_of(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

std::string utf8_of(nb::handle text) {
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw nb::python_error();
  // The explicit size keeps embedded NUL characters, and the copy must be made before the bytes
  // object is released.
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

std::vector<nb::object> unpack(nb::handle obj, std::size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    // Only a TypeError gets the unpacking text; another error raised by __iter__ passes through
    // unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name + " object");
    }
    throw nb::python_error();
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> out;
  while (true) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // PyIter_Next returns null both at the end and on failure, so only the error indicator tells
      // them apart.
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    // With n = 2 the third item fails here, so even an endless iterator stops; the item is still a
    // raw reference and must be released before the throw.
    if (out.size() == n) {
      Py_DECREF(item);
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    out.push_back(nb::steal(item));
  }
  if (out.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                std::to_string(out.size()) + ")");
  }
  return out;
}

bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  // A custom __instancecheck__ can fail with -1, which the test below would read as true.
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace ravo::py
