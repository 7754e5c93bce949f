// Small helpers shared by the dataset modules: raw views of NumPy arrays, numpy itself,
// Python's own error texts for unpacking, text forms of values.
#pragma once

#include "python/core/array_view.h"
#include "python/core/pyface.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::py {

using Buffer = ArrayView;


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
