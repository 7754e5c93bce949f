// Native views of NumPy arrays for the metric and binning code: a contiguous buffer of
// int64 or float64, kept alive by the array object it came from.
#pragma once

#include "python/pyface.h"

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

// A contiguous buffer (read-only unless asked) of 8-byte elements of a NumPy array.
class Buffer8 {
 public:
  Buffer8() = default;
  explicit Buffer8(nb::object arr, bool writable = false) : arr_(std::move(arr)) {
    int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(arr_.ptr(), &view_, flags) != 0) throw nb::python_error();
    if (view_.itemsize != 8) {
      PyBuffer_Release(&view_);
      PyErr_SetString(PyExc_TypeError, "expected an array of 8-byte elements");
      throw nb::python_error();
    }
    held_ = true;
  }
  Buffer8(const Buffer8&) = delete;
  Buffer8& operator=(const Buffer8&) = delete;
  Buffer8(Buffer8&& o) noexcept : arr_(std::move(o.arr_)), view_(o.view_), held_(o.held_) { o.held_ = false; }
  Buffer8& operator=(Buffer8&& o) noexcept {
    if (this != &o) {
      release();
      arr_ = std::move(o.arr_);
      view_ = o.view_;
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  ~Buffer8() { release(); }

  // The one-dimensional C-contiguous array itself when it already holds native int64
  // ('i') or float64 ('f') elements; nothing otherwise (no error is left set).
  static std::optional<Buffer8> direct(nb::handle arr, char kind) {
    Buffer8 b;
    if (PyObject_GetBuffer(arr.ptr(), &b.view_, PyBUF_ND | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    b.held_ = true;
    b.arr_ = nb::borrow(arr);
    const char* f = b.view_.format ? b.view_.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on a little-endian host
    const bool one_char = f[0] != '\0' && f[1] == '\0';
    const bool match = kind == 'i' ? one_char && (f[0] == 'l' || f[0] == 'q') : one_char && f[0] == 'd';
    if (b.view_.ndim != 1 || b.view_.itemsize != 8 || !match) return std::nullopt;
    return b;
  }

  std::size_t size() const { return held_ ? static_cast<std::size_t>(view_.len) / 8 : 0; }
  template <class T>
  std::span<const T> as() const {
    static_assert(sizeof(T) == 8);
    return {static_cast<const T*>(view_.buf), size()};
  }
  template <class T>
  T* mutable_data() const {
    return static_cast<T*>(view_.buf);
  }
  const nb::object& array() const { return arr_; }

 private:
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }
  nb::object arr_;
  Py_buffer view_{};
  bool held_ = false;
};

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
