// A native view of an object's buffer (a NumPy array), released when the view ends.
#pragma once

#include "python/core/pyface.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ravo::py {

class ArrayView {
 public:
  ArrayView() = default;
  // C-contiguous (or any strides when `strided`), read-only unless `writable`.
  explicit ArrayView(nb::handle obj, bool writable = false, bool strided = false) : obj_(nb::borrow(obj)) {
    int flags = (strided ? PyBUF_STRIDES : PyBUF_C_CONTIGUOUS) | PyBUF_FORMAT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj_.ptr(), &view_, flags) != 0) throw nb::python_error();
    held_ = true;
    count();
  }
  // The one-dimensional contiguous array itself when it already holds native int64 ('i') or
  // float64 ('f') elements; nothing otherwise (no error is left set).
  static std::optional<ArrayView> direct(nb::handle arr, char kind) {
    ArrayView b;
    if (PyObject_GetBuffer(arr.ptr(), &b.view_, PyBUF_ND | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    b.held_ = true;
    b.count();
    b.obj_ = nb::borrow(arr);
    const char* f = b.view_.format ? b.view_.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on a little-endian host
    const bool one_char = f[0] != '\0' && f[1] == '\0';
    const bool match = kind == 'i' ? one_char && (f[0] == 'l' || f[0] == 'q') : one_char && f[0] == 'd';
    if (b.view_.ndim != 1 || b.view_.itemsize != 8 || !match) return std::nullopt;
    return b;
  }
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ArrayView(ArrayView&& o) noexcept : obj_(std::move(o.obj_)), view_(o.view_), held_(o.held_), size_(o.size_) {
    o.held_ = false;
    o.size_ = 0;
  }
  ArrayView& operator=(ArrayView&& o) noexcept {
    if (this != &o) {
      release();
      obj_ = std::move(o.obj_);
      view_ = o.view_;
      held_ = o.held_;
      size_ = o.size_;
      o.held_ = false;
      o.size_ = 0;
    }
    return *this;
  }
  ~ArrayView() { release(); }

  template <typename T>
  T* data() const { return static_cast<T*>(view_.buf); }
  // The elements as T, which must have the element size.
  template <typename T>
  std::span<const T> as() const {
    check_itemsize(sizeof(T));
    return {static_cast<const T*>(view_.buf), size()};
  }
  template <typename T>
  T* mutable_data() const {
    check_itemsize(sizeof(T));
    return static_cast<T*>(view_.buf);
  }
  // Kept from the start: loops over the elements test it on every step.
  std::size_t size() const { return size_; }
  std::size_t bytes() const { return held_ ? static_cast<std::size_t>(view_.len) : 0; }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  int ndim() const { return view_.ndim; }
  // A dimension the array lacks (a table given as one row of values) is a clear error.
  Py_ssize_t shape(int i) const {
    check_dim(i);
    return view_.shape ? view_.shape[i] : static_cast<Py_ssize_t>(size());
  }
  Py_ssize_t stride(int i) const {  // bytes; strided views only
    check_dim(i);
    if (!view_.strides) raise(PyExc_TypeError, "the array view holds no strides");
    return view_.strides[i];
  }
  const nb::object& array() const { return obj_; }

 private:
  void check_dim(int i) const {
    if (!held_ || i < 0 || i >= view_.ndim) {
      raise(PyExc_ValueError, "the array has " + std::to_string(held_ ? view_.ndim : 0) + " dimension(s), not " +
                                  std::to_string(i + 1));
    }
  }
  void check_itemsize(std::size_t n) const {
    if (held_ && static_cast<std::size_t>(view_.itemsize) != n) raise(PyExc_TypeError, "array elements of an unexpected size");
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
    size_ = 0;
  }
  void count() { size_ = static_cast<std::size_t>(view_.len / (view_.itemsize ? view_.itemsize : 1)); }
  nb::object obj_;
  Py_buffer view_{};
  bool held_ = false;
  std::size_t size_ = 0;
};

}  // namespace ravo::py
