// The metric functions' inputs seen natively (defined in metric_inputs.cpp, used by
// metrics.cpp): numeric and text columns as the counting kernels take them, the group codes
// of a protected column, the shape checks, and the array library's element-wise operations
// for inputs the kernels do not take.
#pragma once

#include "python/core/pyface.h"
#include "python/metrics/metrics_arrays.h"

#include "engine/metrics/metrics.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ravo::py::metric_inputs {

namespace rm = ravo::metrics;
using arrays::Buffer8;

struct Scalar {
  bool ok = false;
  bool is_int = false;
  int64_t i = 0;
  double d = 0.0;
};

// A number the kernels can compare with; anything else goes through the array library.
Scalar scalar_of(nb::handle v);

struct NCol {
  Buffer8 buf;
  bool is_int = false;
  nb::object index;  // the pandas index of a Series, else invalid
  std::span<const int64_t> codes;  // text codes held natively, in place of `buf`
  std::size_t n() const { return codes.data() ? codes.size() : buf.size(); }
  rm::Column col() const {
    if (codes.data()) return rm::Column::of(codes);
    return is_int ? rm::Column::of(buf.as<int64_t>()) : rm::Column::of(buf.as<double>());
  }
  rm::Key key(const Scalar& s) const { return {s.i, s.is_int ? static_cast<double>(s.i) : s.d}; }
};

// A one-dimensional numeric column seen natively, or nothing (the caller then falls back
// to the array library's own element-wise operations). Lists are taken only where the
// metric converts its inputs itself.
std::optional<NCol> native_col(nb::handle obj, bool lists_ok, bool want_double);

// The nullable pandas kinds hold pd.NA, whose comparisons give NA where a test needs a
// truth value. A missing value passes no element-wise test, so such a column is seen with
// NaN, which equals nothing, in its place: numbers and booleans as float64 (as NumPy gets a
// nullable integer column), anything else as objects. Columns without a missing value too:
// compared with one of the nullable kinds, a column would give NA again. A Series keeps its
// index and name.
nb::object without_na(nb::handle obj);

// Series among the inputs must share their index for positions to stand for rows, as the
// element-wise operations of the array library assume.
bool same_rows(std::initializer_list<const NCol*> cols);

// Text columns: the few values of a group or label column, factorised once per call into
// codes of one dictionary shared by every column and key of the call, so that the integer
// kernels count them.
class TextCodes {
 public:
  TextCodes() = default;
  TextCodes(const TextCodes&) = delete;
  TextCodes& operator=(const TextCodes&) = delete;
  ~TextCodes();

  // Codes of a one-dimensional column of texts (NumPy unicode, or objects that are all exact
  // str or NaN), or nothing: other objects keep Python's own equality, many values the general
  // path. NaN gets a code of its own column, which neither a key nor another column holds.
  std::optional<NCol> column(nb::handle obj, bool lists_ok);

  // The code of a scalar's text; -1, which no row holds, for a text no column holds and for
  // anything that is not a text (a text never equals it).
  int64_t code_of(nb::handle v) const;
  rm::Key key(nb::handle v) const { return {code_of(v), 0.0}; }

 private:
  int64_t* code_buffer(std::size_t n);
  std::vector<std::vector<int64_t>> held_;
  int64_t intern(std::string text) {
    auto [it, added] = codes_.try_emplace(std::move(text), static_cast<int64_t>(codes_.size()));
    return it->second;
  }
  std::unordered_map<std::string, int64_t> codes_;
};

// A protected column of texts coded against the two group values alone (0 privileged,
// 1 unprivileged, 2 neither): one pass, no dictionary, split among threads.
// A column of NumPy unicode texts is not coded at all: the counting pass compares each
// row's bytes with the two group values' bytes (`bytes`), one read of the texts per call.
struct CodedGroups {
  NCol rows;  // the codes (one byte per row), or the texts; and the Series index, if any
  bool same = false;
  bool bytes = false;
  std::string b0, b1;  // the group values as elements of the texts' width; empty: no element holds it
  const uint8_t* codes() const { return rows.buf.data<const uint8_t>(); }
  static const unsigned char* key(const std::string& b) {
    return b.empty() ? nullptr : reinterpret_cast<const unsigned char*>(b.data());
  }
};

std::optional<CodedGroups> coded_groups(nb::handle prot, nb::handle priv, nb::handle unpriv);

// Shapes: every array input is one-dimensional and all have one value per row, so that no
// input is broadcast against another.
//
// Checks the named one-dimensional inputs and, when given, that `data` is a table of one
// row per value. A metric refuses None for an input it reads: compared element-wise it would
// count as a column of unequal values. The wrappers leave None to the row selection's error.
enum class NoneIs { Refused, Left };

void check_rows(const char* fn, std::initializer_list<std::pair<const char*, nb::handle>> inputs,
                nb::handle data = nb::handle(), NoneIs none = NoneIs::Refused);

// Element-wise operations of the array library, for inputs the kernels do not take.
nb::object py_eq(nb::handle a, nb::handle b);
nb::object py_and(nb::handle a, nb::handle b);
nb::object elementwise(const char* metric, nb::handle a, nb::handle b);
int64_t count_true(nb::handle mask);

// 0/1 per row of `obj == value`, natively when possible.
std::vector<uint8_t> eq_mask(nb::handle obj, nb::handle value);

}  // namespace ravo::py::metric_inputs
