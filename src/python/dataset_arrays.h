// Small helpers shared by the dataset modules: raw views of NumPy arrays, numpy itself,
// Python's own error texts for unpacking, text forms of values.
#pragma once

#include "python/pyface.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::py {

// A read-only view of an object's buffer (a NumPy array), released on destruction.
class Buffer {
 public:
  explicit Buffer(nb::handle obj, bool writable = false, bool strided = false);
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  template <typename T>
  T* data() const { return static_cast<T*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len / (view_.itemsize ? view_.itemsize : 1)); }
  std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  Py_ssize_t stride(int i) const { return view_.strides[i]; }  // bytes; strided views only

 private:
  Py_buffer view_{};
};


// np.ascontiguousarray(obj, dtype=dtype)
nb::object contiguous(nb::handle obj, const char* dtype);
// A new uninitialised int64 array of n elements.
nb::object empty_int64(std::size_t n);

// str(obj)
nb::str text_of(nb::handle obj);
// UTF-8 bytes of a text (lone surrogates kept, so byte order stays code-point order).
std::string utf8_of(nb::handle text);

// Unpacks an iterable into exactly n values, failing as Python's own unpacking does.
std::vector<nb::object> unpack(nb::handle obj, std::size_t n);


bool is_instance(nb::handle obj, nb::handle cls);

}  // namespace ravo::py
