// ravo_core.metrics: accuracy and group-rate fairness metrics, the group wrappers that
// evaluate a metric on the privileged and the unprivileged rows, the neighbour-based
// fairness scores and the prediction-change counts.
//
// The functions are instances of a small callable type rather than nanobind functions so
// that they pickle by module and name (steps keep them in their settings), and carry a
// signature and annotations like ordinary functions.
#include "engine/metrics/metrics.h"
#include "python/metrics/metrics_arrays.h"
#include "python/metrics/metrics_function.h"
#include "python/core/modules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::py {
namespace {

using namespace arrays;

namespace rm = ravo::metrics;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Kind {
  Accuracy, TruePos, TrueNeg, Parity, OddsTpr, OddsTnr, Opportunity,  // group-rate metrics
  Fairness, FairnessCf, Diff, Protected, Changed
};

using native_fn::Bound;
using native_fn::Spec;

Kind kind_of(const Spec& s) { return static_cast<Kind>(s.tag); }

// ---------------------------------------------------------------------------------------
// Native views of the inputs

struct Scalar {
  bool ok = false;
  bool is_int = false;
  int64_t i = 0;
  double d = 0.0;
};

Scalar int_scalar(PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) return {};
  return {true, true, x, static_cast<double>(x)};
}

// A number the kernels can compare with; anything else goes through the array library.
Scalar scalar_of(nb::handle v) {
  if (!v.is_valid() || v.is_none()) return {};
  if (PyBool_Check(v.ptr())) return {true, true, v.ptr() == Py_True, v.ptr() == Py_True ? 1.0 : 0.0};
  if (PyLong_Check(v.ptr())) return int_scalar(v.ptr());
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    return {true, false, 0, d};
  }
  nb::handle np = numpy();
  if (!PyObject_HasAttrString(v.ptr(), "dtype")) return {};  // not a NumPy scalar
  if (nb::isinstance(v, np.attr("bool_"))) {
    bool t = PyObject_IsTrue(v.ptr()) == 1;
    return {true, true, t, t ? 1.0 : 0.0};
  }
  if (nb::isinstance(v, np.attr("integer"))) {
    nb::object as_int = steal_or_throw(PyNumber_Index(v.ptr()));
    return int_scalar(as_int.ptr());
  }
  if (nb::isinstance(v, np.attr("floating")) && nb::cast<int>(v.attr("itemsize")) <= 8) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return {true, false, 0, d};
  }
  return {};
}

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

// A pandas Series (or anything one-dimensional that answers like one).
bool is_series(nb::handle obj) {
  return has_attr(obj, "index") && has_attr(obj, "to_numpy") && has_attr(obj, "ndim") && has_attr(obj, "dtype") &&
         nb::cast<int>(obj.attr("ndim")) == 1;
}

// A one-dimensional numeric column seen natively, or nothing (the caller then falls back
// to the array library's own element-wise operations). Lists are taken only where the
// metric converts its inputs itself.
std::optional<NCol> native_col(nb::handle obj, bool lists_ok, bool want_double) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  nb::handle np = numpy();
  nb::object arr;
  NCol out;
  if (is_plain_ndarray(obj)) {
    // The common case costs no Python call: a contiguous int64 or float64 array.
    if (!want_double) {
      if (auto b = Buffer8::direct(obj, 'i')) {
        out.buf = std::move(*b);
        out.is_int = true;
        return out;
      }
    }
    if (auto b = Buffer8::direct(obj, 'f')) {
      out.buf = std::move(*b);
      return out;
    }
    arr = nb::borrow(obj);
  } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    if (!lists_ok) return std::nullopt;
    arr = np.attr("asarray")(obj);
  } else if (is_series(obj)) {
    arr = np.attr("asarray")(obj);
    out.index = obj.attr("index");
  } else {
    return std::nullopt;
  }
  if (!is_plain_ndarray(arr) || nb::cast<int>(arr.attr("ndim")) != 1) return std::nullopt;
  nb::object dtype = arr.attr("dtype");
  std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  int itemsize = nb::cast<int>(dtype.attr("itemsize"));
  bool is_int;
  if (kind == "b" || kind == "i" || (kind == "u" && itemsize < 8)) is_int = true;
  else if (kind == "f" && itemsize == 8) is_int = false;
  else return std::nullopt;  // narrower floats meet a Python float in their own precision
  out.is_int = is_int && !want_double;
  out.buf = contiguous(arr, out.is_int ? "int64" : "float64");
  return out;
}

// The nullable pandas kinds hold pd.NA, whose comparisons give NA where a test needs a
// truth value. A missing value passes no element-wise test, so such a column is seen with
// NaN, which equals nothing, in its place: numbers and booleans as float64 (as NumPy gets a
// nullable integer column), anything else as objects. Columns without a missing value too:
// compared with one of the nullable kinds, a column would give NA again. A Series keeps its
// index and name.
nb::object without_na(nb::handle obj) {
  nb::object same = nb::borrow(obj);
  if (!obj.is_valid() || obj.is_none() || is_plain_ndarray(obj) || PyList_Check(obj.ptr()) ||
      PyTuple_Check(obj.ptr()) || !has_attr(obj, "dtype") || !has_attr(obj, "to_numpy"))
    return same;
  nb::handle np = numpy(), pd = pandas();
  nb::object dtype = obj.attr("dtype");
  if (nb::isinstance(dtype, np.attr("dtype")) || !has_attr(dtype, "na_value") ||
      !dtype.attr("na_value").is(pd.attr("NA")))
    return same;
  std::string kind = has_attr(dtype, "kind") ? nb::cast<std::string>(dtype.attr("kind")) : "O";
  const bool numeric = kind == "b" || kind == "i" || kind == "u" || kind == "f";
  nb::object as = numeric ? nb::object(np.attr("float64")) : ClassBuilder::builtin("object");
  nb::object values = obj.attr("to_numpy")(nb::arg("dtype") = as, nb::arg("na_value") = np.attr("nan"));
  if (!is_series(obj)) return values;
  return pd.attr("Series")(values, nb::arg("index") = obj.attr("index"), nb::arg("name") = obj.attr("name"),
                           nb::arg("dtype") = values.attr("dtype"));
}

// Series among the inputs must share their index for positions to stand for rows, as the
// element-wise operations of the array library assume.
bool same_rows(std::initializer_list<const NCol*> cols) {
  const NCol* first_series = nullptr;
  std::size_t n = (*cols.begin())->n();
  for (const NCol* c : cols) {
    if (c->n() != n) return false;
    if (!c->index.is_valid()) continue;
    if (!first_series) {
      first_series = c;
      continue;
    }
    if (!nb::cast<bool>(first_series->index.attr("equals")(c->index))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Text columns: the few values of a group or label column, factorised once per call into
// codes of one dictionary shared by every column and key of the call, so that the integer
// kernels count them.

constexpr std::size_t kMaxDistinctTexts = 64;

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {  // lone surrogates too: the bytes only need to be distinct
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A missing text as the array library holds it: NaN, which equals nothing, itself included.
inline bool is_nan_object(PyObject* p) { return PyFloat_Check(p) && std::isnan(PyFloat_AS_DOUBLE(p)); }

std::string utf8_text(PyObject* s) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  std::string out;
  out.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) append_utf8(out, PyUnicode_READ(kind, data, i));
  return out;
}

// A NumPy unicode element: UCS4 code points padded with zeros, which NumPy's comparisons ignore.
std::string utf8_ucs4(const std::string& raw) {
  std::size_t len = raw.size() / 4;
  auto at = [&](std::size_t i) {
    uint32_t cp;
    std::memcpy(&cp, raw.data() + 4 * i, 4);
    return cp;
  };
  while (len > 0 && at(len - 1) == 0) --len;
  std::string out;
  for (std::size_t i = 0; i < len; ++i) append_utf8(out, at(i));
  return out;
}

bool text_dtype(nb::handle dtype) {
  std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  return kind == "O" || kind == "U";
}

// A one-dimensional column of texts (NumPy unicode, or objects) as a contiguous array, with
// the index of a Series; nothing for any other column. Lists only where the metric takes them.
struct TextArray {
  nb::object array;
  nb::object index;
  bool objects = false;
};

std::optional<TextArray> text_array(nb::handle obj, bool lists_ok) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  nb::handle np = numpy();
  TextArray out;
  nb::object arr;
  if (is_plain_ndarray(obj)) {
    arr = nb::borrow(obj);
  } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    if (!lists_ok) return std::nullopt;
    arr = np.attr("asarray")(obj);
  } else if (is_series(obj)) {
    if (!text_dtype(obj.attr("dtype"))) return std::nullopt;  // no conversion of numeric Series
    arr = np.attr("asarray")(obj);
    out.index = obj.attr("index");
  } else {
    return std::nullopt;
  }
  if (!is_plain_ndarray(arr) || nb::cast<int>(arr.attr("ndim")) != 1 || !text_dtype(arr.attr("dtype")))
    return std::nullopt;
  out.objects = nb::cast<std::string>(arr.attr("dtype").attr("kind")) == "O";
  out.array = np.attr("ascontiguousarray")(arr);
  return out;
}

// Code buffers of text columns, kept per thread for the next call: a fresh block of a
// million codes costs more in page faults than coding the column. Only a few buffers of at
// most kKeptCodes codes are kept.
constexpr std::size_t kKeptBuffers = 4;
constexpr std::size_t kKeptCodes = std::size_t{1} << 22;

std::vector<std::vector<int64_t>>& spare_code_buffers() {
  thread_local std::vector<std::vector<int64_t>> spare;
  return spare;
}

class TextCodes {
 public:
  TextCodes() = default;
  TextCodes(const TextCodes&) = delete;
  TextCodes& operator=(const TextCodes&) = delete;
  ~TextCodes() {
    auto& spare = spare_code_buffers();
    for (auto& b : held_) {
      if (spare.size() < kKeptBuffers && b.capacity() <= kKeptCodes) spare.push_back(std::move(b));
    }
  }

  // Codes of a one-dimensional column of texts (NumPy unicode, or objects that are all exact
  // str or NaN), or nothing: other objects keep Python's own equality, many values the general
  // path. NaN gets a code of its own column, which neither a key nor another column holds.
  std::optional<NCol> column(nb::handle obj, bool lists_ok) {
    std::optional<TextArray> t = text_array(obj, lists_ok);
    if (!t) return std::nullopt;
    nb::handle np = numpy();
    NCol out;
    out.index = t->index;
    const bool objects = t->objects;
    nb::object arr = t->array;
    ArrayView view(arr);
    const std::size_t n = nb::len(arr);
    int64_t* c = code_buffer(n);
    std::vector<std::string> raw;
    if (view.itemsize() == 0) {
      // Zero-width texts are all the empty text.
      std::fill(c, c + n, 0);
      if (n) raw.emplace_back();
    } else if (!rm::byte_codes(view.data<const unsigned char>(), view.itemsize(), n, kMaxDistinctTexts, raw, c)) {
      return std::nullopt;
    }
    std::vector<int64_t> table(raw.size());
    bool identity = true;
    const int64_t missing = -1 - static_cast<int64_t>(held_.size());  // below -1, the code of no text
    for (std::size_t j = 0; j < raw.size(); ++j) {
      std::string text;
      if (objects) {
        PyObject* p;
        std::memcpy(&p, raw[j].data(), sizeof p);
        if (is_nan_object(p)) {
          table[j] = missing;
          identity = false;
          continue;
        }
        if (!PyUnicode_CheckExact(p)) return std::nullopt;
        text = utf8_text(p);
      } else {
        text = utf8_ucs4(raw[j]);
      }
      table[j] = intern(std::move(text));
      identity &= table[j] == static_cast<int64_t>(j);
    }
    if (!identity) {
      for (std::size_t i = 0; i < n; ++i) c[i] = table[static_cast<std::size_t>(c[i])];
    }
    out.codes = std::span<const int64_t>(c, n);
    out.is_int = true;
    return out;
  }

  // The code of a scalar's text; -1, which no row holds, for a text no column holds and for
  // anything that is not a text (a text never equals it).
  int64_t code_of(nb::handle v) const {
    if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return -1;
    auto it = codes_.find(utf8_text(v.ptr()));
    return it == codes_.end() ? -1 : it->second;
  }
  rm::Key key(nb::handle v) const { return {code_of(v), 0.0}; }

 private:
  int64_t* code_buffer(std::size_t n) {
    auto& spare = spare_code_buffers();
    std::vector<int64_t> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    b.resize(std::max<std::size_t>(n, 1));
    held_.push_back(std::move(b));
    return held_.back().data();
  }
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

// A group value as a text: its code points as the column's elements hold them.
struct TextKey {
  bool ok = false;
  PyObject* obj = nullptr;
  int kind = 0;
  Py_ssize_t len = 0;
  const void* data = nullptr;
};

TextKey text_key(nb::handle v) {
  TextKey k;
  if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return k;  // a text equals no other value
  k = {true, v.ptr(), static_cast<int>(PyUnicode_KIND(v.ptr())), PyUnicode_GET_LENGTH(v.ptr()),
       PyUnicode_DATA(v.ptr())};
  return k;
}

inline bool text_equals(PyObject* p, const TextKey& k) {
  if (!k.ok) return false;
  if (p == k.obj) return true;
  // Equal texts have equal lengths and the same (narrowest) storage kind.
  const std::size_t bytes = static_cast<std::size_t>(k.len) * static_cast<std::size_t>(k.kind);
  return PyUnicode_GET_LENGTH(p) == k.len && static_cast<int>(PyUnicode_KIND(p)) == k.kind &&
         std::memcmp(PyUnicode_DATA(p), k.data, bytes) == 0;
}

// The key as a NumPy unicode element of `itemsize` bytes, or empty when no element can hold it.
std::string ucs4_key(const TextKey& k, std::size_t itemsize) {
  if (!k.ok || static_cast<std::size_t>(k.len) * 4 > itemsize) return {};
  std::string out(itemsize, '\0');
  for (Py_ssize_t i = 0; i < k.len; ++i) {
    uint32_t cp = PyUnicode_READ(k.kind, k.data, i);
    std::memcpy(out.data() + 4 * i, &cp, 4);
  }
  return out;
}

// Group codes of object columns, kept for the next call on the same column: the group
// metrics of one validation part are asked for one metric at a time, and reading a million
// text objects costs several times the counting. An entry holds a copy of the column, which
// keeps every element alive, so a column whose element pointers all equal the copy's holds
// the very same (immutable) texts: the check is exact, and costs one comparison of memory.
struct GroupCodesEntry {
  nb::object snapshot;  // object array: the column when its codes were made
  std::string k0, k1;   // the group values' texts, "\x01" prefixed; empty for a non-text
  nb::object codes;     // uint8 array
};

std::string key_text(const TextKey& k) { return k.ok ? "\x01" + utf8_text(k.obj) : std::string(); }

std::vector<GroupCodesEntry>& group_codes_cache() {
  static auto* entries = new std::vector<GroupCodesEntry>();  // never destroyed: no Python calls at exit
  return *entries;
}

constexpr std::size_t kCachedColumns = 4;
constexpr std::size_t kMinCachedRows = 1 << 15;  // below this, coding again is as cheap as checking

std::optional<nb::object> cached_group_codes(PyObject* const* items, std::size_t n, const TextKey& k0,
                                             const TextKey& k1) {
  if (n < kMinCachedRows) return std::nullopt;
  auto& entries = group_codes_cache();
  const std::string t0 = key_text(k0), t1 = key_text(k1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    GroupCodesEntry& e = entries[i];
    if (nb::len(e.snapshot) != n || e.k0 != t0 || e.k1 != t1) continue;
    ArrayView snap(e.snapshot);
    if (std::memcmp(snap.data<const void>(), items, n * sizeof(PyObject*)) != 0) continue;
    nb::object codes = e.codes;
    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);  // most recent first
    return codes;
  }
  return std::nullopt;
}

void remember_group_codes(nb::handle arr, PyObject* const*, std::size_t n, const TextKey& k0, const TextKey& k1,
                          nb::handle codes) {
  if (n < kMinCachedRows) return;
  auto& entries = group_codes_cache();
  // A column is cached for one pair of group values; a new pair replaces the old.
  GroupCodesEntry e{arr.attr("copy")(), key_text(k0), key_text(k1), nb::borrow(codes)};
  nb::setattr(e.codes.attr("flags"), "writeable", nb::bool_(false));
  entries.insert(entries.begin(), std::move(e));
  if (entries.size() > kCachedColumns) entries.pop_back();
}

std::optional<CodedGroups> coded_groups(nb::handle prot, nb::handle priv, nb::handle unpriv) {
  std::optional<TextArray> t = text_array(prot, false);
  if (!t) return std::nullopt;
  nb::handle np = numpy();
  CodedGroups out;
  out.rows.index = t->index;
  const bool objects = t->objects;
  nb::object arr = t->array;
  ArrayView view(arr);
  const std::size_t n = nb::len(arr);
  if (!objects && view.itemsize() == 0) return std::nullopt;
  TextKey k0 = text_key(priv), k1 = text_key(unpriv);
  out.same = k0.ok && k1.ok && PyUnicode_Compare(k0.obj, k1.obj) == 0;
  if (PyErr_Occurred()) throw nb::python_error();
  if (!objects) {
    out.b0 = ucs4_key(k0, view.itemsize());
    out.b1 = ucs4_key(k1, view.itemsize());
    out.bytes = true;
    out.rows.buf = std::move(view);
    return out;
  }
  PyObject* const* items = view.data<PyObject* const>();
  if (auto hit = cached_group_codes(items, n, k0, k1)) {
    out.rows.buf = ArrayView(*hit);
    return out;
  }
  nb::object codes = np.attr("empty")(n, nb::arg("dtype") = "uint8");
  ArrayView dst(codes, true);
  uint8_t* c = dst.mutable_data<uint8_t>();
  {
    // Workers only read: the array holds every element, and no Python code runs meanwhile.
    std::atomic<bool> other{false};
    rm::parallel_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        PyObject* p = items[i];
        if (!PyUnicode_CheckExact(p)) {
          if (is_nan_object(p)) {  // a missing text is in neither group
            c[i] = 2;
            continue;
          }
          other = true;  // Python's own equality decides for other objects
          return;
        }
        c[i] = text_equals(p, k0) ? 0 : (text_equals(p, k1) ? 1 : 2);
      }
    });
    if (other) return std::nullopt;
    remember_group_codes(arr, items, n, k0, k1, codes);
  }
  out.rows.buf = std::move(dst);
  return out;
}

// ---------------------------------------------------------------------------------------
// Shapes: every array input is one-dimensional and all have one value per row, so that no
// input is broadcast against another.

struct Extent {
  int ndim = 0;
  std::size_t rows = 0;
  nb::object shape;
};

Extent extent_of(nb::handle obj) {
  Extent e;
  if (is_plain_ndarray(obj) || (has_attr(obj, "ndim") && has_attr(obj, "shape"))) {
    e.shape = obj.attr("shape");
  } else {
    e.shape = numpy().attr("shape")(obj);
  }
  e.ndim = static_cast<int>(nb::len(e.shape));
  if (e.ndim > 0) e.rows = nb::cast<std::size_t>(e.shape[nb::int_(0)]);
  return e;
}

std::string shape_text(const Extent& e) { return nb::cast<std::string>(nb::repr(nb::tuple(e.shape))); }

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Checks the named one-dimensional inputs and, when given, that `data` is a table of one
// row per value. A metric refuses None for an input it reads: compared element-wise it would
// count as a column of unequal values. The wrappers leave None to the row selection's error.
enum class NoneIs { Refused, Left };

void check_rows(const char* fn, std::initializer_list<std::pair<const char*, nb::handle>> inputs,
                nb::handle data = nb::handle(), NoneIs none = NoneIs::Refused) {
  std::vector<std::string> names, lengths;
  std::size_t n = 0;
  bool first = true, differ = false;
  for (auto [name, obj] : inputs) {
    if (!obj.is_valid() || obj.is_none()) {
      if (none == NoneIs::Refused) raise(PyExc_ValueError, std::string(fn) + "(): " + name + " is required: got None");
      continue;
    }
    Extent e = extent_of(obj);
    if (e.ndim != 1) {
      raise(PyExc_ValueError, std::string(fn) + "(): " + name + " must be one-dimensional: got shape " + shape_text(e));
    }
    if (!first && e.rows != n) differ = true;
    if (first) n = e.rows;
    names.push_back(name);
    lengths.push_back(std::to_string(e.rows));
    first = false;
  }
  if (differ) {
    raise(PyExc_ValueError, std::string(fn) + "(): " + listed(names) + " must have one value per row: got lengths " +
                                listed(lengths));
  }
  if (!data.is_valid() || data.is_none()) return;
  Extent e = extent_of(data);
  if (e.ndim != 2) {
    raise(PyExc_ValueError, std::string(fn) + "(): data must be a two-dimensional table: got shape " + shape_text(e));
  }
  if (!first && e.rows != n) {
    raise(PyExc_ValueError, std::string(fn) + "(): data must have one row per prediction: got " +
                                std::to_string(e.rows) + " rows for " + std::to_string(n) + " predictions");
  }
}

// ---------------------------------------------------------------------------------------
// Element-wise operations of the array library, for inputs the kernels do not take

nb::object py_eq(nb::handle a, nb::handle b) { return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
nb::object py_and(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_And(a.ptr(), b.ptr())); }

nb::object elementwise(const char* metric, nb::handle a, nb::handle b) {
  nb::object r = py_eq(a, b);
  if (PyBool_Check(r.ptr())) {
    raise(PyExc_TypeError, std::string(metric) + "(): the inputs must be arrays that compare element-wise");
  }
  return r;
}

int64_t count_true(nb::handle mask) { return nb::cast<int64_t>(numpy().attr("count_nonzero")(mask)); }

// 0/1 per row of `obj == value`, natively when possible.
std::vector<uint8_t> eq_mask(nb::handle obj, nb::handle value) {
  Scalar s = scalar_of(value);
  if (s.ok) {
    if (auto c = native_col(obj, true, !s.is_int)) {
      rm::Column col = c->col();
      rm::Key key = c->key(s);
      nb::gil_scoped_release release;
      return rm::equal_mask(col, key);
    }
  }
  nb::object r = py_eq(obj, value);
  Buffer8 b = contiguous(r, "int64");
  auto v = b.as<int64_t>();
  return std::vector<uint8_t>(v.begin(), v.end());
}

// ---------------------------------------------------------------------------------------
// Group-rate metrics

bool is_rate(Kind k) { return k <= Kind::Opportunity; }
bool uses_label(Kind k) { return k != Kind::Parity; }
bool uses_pos(Kind k) { return k == Kind::TruePos || k == Kind::OddsTpr || k == Kind::Opportunity || k == Kind::Parity; }
bool uses_neg(Kind k) { return k == Kind::TrueNeg || k == Kind::OddsTnr; }

rm::Rate rate_of(Kind k) {
  if (k == Kind::Accuracy) return rm::Rate::Accuracy;
  if (k == Kind::Parity) return rm::Rate::Parity;
  return rm::Rate::LabelRate;
}

double rate_value(Kind k, const rm::Counts& c) {
  double v = rm::ratio(c.num, c.den);
  return k == Kind::Accuracy ? rm::round_decimals(v, 2) : v;
}

struct RateArgs {
  nb::object pred, label, pos, neg;
};

RateArgs rate_args(Kind k, const Bound& a) {
  RateArgs r{a[0], nb::none(), nb::none(), nb::none()};
  if (k == Kind::Parity) {
    r.pos = a[1];
    return r;
  }
  r.label = a[1];
  if (uses_pos(k)) r.pos = a[2];
  if (uses_neg(k)) r.neg = a[2];
  return r;
}

// The outcome label a rate compares with, and which columns must be doubles to meet it.
struct Keys {
  Scalar outcome;
  bool ok = true;
  bool label_double = false, pred_double = false;
};

Keys outcome_keys(Kind k, nb::handle pos, nb::handle neg) {
  Keys keys;
  if (k != Kind::Accuracy) {
    keys.outcome = scalar_of(uses_pos(k) ? pos : neg);
    keys.ok = keys.outcome.ok;
  }
  const bool as_float = keys.outcome.ok && !keys.outcome.is_int;
  keys.label_double = k != Kind::Parity && k != Kind::Accuracy && as_float;
  keys.pred_double = k == Kind::Parity && as_float;
  return keys;
}

// The prediction and label columns of a rate with the outcome key in their type: both as
// numbers, or both as text codes; nothing when the inputs need the array library.
struct OutcomeSide {
  NCol pred;
  std::optional<NCol> label;
  rm::Key key{};
};

std::optional<OutcomeSide> outcome_side(Kind k, nb::handle pred, nb::handle label, nb::handle pos, nb::handle neg,
                                        bool lists, TextCodes& texts) {
  OutcomeSide s;
  const bool reads_label = uses_label(k);
  if (auto p = texts.column(pred, lists)) {
    if (reads_label) {
      s.label = texts.column(label, lists);
      if (!s.label) return std::nullopt;
    }
    s.pred = std::move(*p);
    if (k != Kind::Accuracy) s.key = texts.key(uses_pos(k) ? pos : neg);
    return s;
  }
  Keys keys = outcome_keys(k, pos, neg);
  if (!keys.ok) return std::nullopt;
  auto p = native_col(pred, lists, keys.pred_double);
  if (!p) return std::nullopt;
  if (reads_label) {
    s.label = native_col(label, lists, keys.label_double);
    if (!s.label) return std::nullopt;
  }
  s.key = k == Kind::Parity ? p->key(keys.outcome) : s.label->key(keys.outcome);
  s.pred = std::move(*p);
  return s;
}

// The protected column with the two group keys in its type.
struct GroupSide {
  NCol prot;
  rm::Key priv{}, unpriv{};
};

std::optional<GroupSide> group_side(nb::handle prot, nb::handle priv, nb::handle unpriv, TextCodes& texts) {
  if (auto g = texts.column(prot, false)) return GroupSide{std::move(*g), texts.key(priv), texts.key(unpriv)};
  Scalar g0 = scalar_of(priv), g1 = scalar_of(unpriv);
  if (!g0.ok || !g1.ok) return std::nullopt;
  auto g = native_col(prot, false, !g0.is_int || !g1.is_int);
  if (!g) return std::nullopt;
  return GroupSide{std::move(*g), g->key(g0), g->key(g1)};
}

std::optional<double> rate_native(Kind k, const RateArgs& a) {
  const bool lists = k == Kind::Accuracy;  // the only metric that converts its inputs
  TextCodes texts;
  auto side = outcome_side(k, a.pred, a.label, a.pos, a.neg, lists, texts);
  if (!side) return std::nullopt;
  if (side->label && !same_rows({&side->pred, &*side->label})) return std::nullopt;
  rm::Column p = side->pred.col();
  rm::Column l = side->label ? side->label->col() : rm::Column{};
  rm::Counts c;
  {
    nb::gil_scoped_release release;
    c = rm::count(rate_of(k), p, side->label ? &l : nullptr, side->key);
  }
  return rate_value(k, c);
}

double rate_generic(const Spec& s, const RateArgs& a) {
  nb::handle np = numpy();
  switch (kind_of(s)) {
    case Kind::Accuracy: {
      nb::object eq = py_eq(np.attr("asarray")(a.pred), np.attr("asarray")(a.label));
      nb::object v = np.attr("round")(np.attr("mean")(eq), 2);
      return nb::cast<double>(v);
    }
    case Kind::Parity: {
      nb::object fav = elementwise(s.name, a.pred, a.pos);
      return rm::ratio(count_true(fav), static_cast<int64_t>(nb::len(a.pred)));
    }
    default: {
      nb::handle outcome = uses_pos(kind_of(s)) ? a.pos : a.neg;
      nb::object eq = elementwise(s.name, a.pred, a.label);
      nb::object of_outcome = elementwise(s.name, a.label, outcome);
      return rm::ratio(count_true(py_and(eq, of_outcome)), count_true(of_outcome));
    }
  }
}

nb::dict one_entry(const char* name, nb::handle value) {
  nb::dict d;
  d[name] = value;
  return d;
}

nb::object rate_metric(const Spec& s, const Bound& a) {
  RateArgs r = rate_args(kind_of(s), a);
  if (uses_label(kind_of(s))) check_rows(s.name, {{"pred", r.pred}, {"label", r.label}});
  else check_rows(s.name, {{"pred", r.pred}});
  r.pred = without_na(r.pred);
  r.label = without_na(r.label);
  std::optional<double> v = rate_native(kind_of(s), r);
  double value = v ? *v : rate_generic(s, r);
  return one_entry(s.name, nb::float_(value));
}

// ---------------------------------------------------------------------------------------
// Group wrappers

const Spec* native_spec(nb::handle metric) { return native_fn::spec_of(metric); }

// Both groups of a built-in rate metric in one pass; nothing when the inputs need the
// array library's own masking.
std::optional<std::array<double, 2>> groups_native(Kind k, nb::handle pred, nb::handle label, nb::handle prot,
                                                   nb::handle data, nb::handle priv, nb::handle unpriv,
                                                   nb::handle pos, nb::handle neg) {
  if (label.is_none()) return std::nullopt;  // masking it fails: leave that error to the array library
  TextCodes texts;
  auto side = outcome_side(k, pred, label, pos, neg, false, texts);
  if (!side) return std::nullopt;
  // The label is masked even where the metric does not read it: it must be a column too.
  std::optional<NCol> masked_label;
  if (!side->label) {
    masked_label = native_col(label, false, false);
    if (!masked_label) masked_label = texts.column(label, false);
    if (!masked_label) return std::nullopt;
  }
  std::optional<CodedGroups> coded = coded_groups(prot, priv, unpriv);
  std::optional<GroupSide> g;
  if (!coded) {
    g = group_side(prot, priv, unpriv, texts);
    if (!g) return std::nullopt;
  }
  const NCol& l = side->label ? *side->label : *masked_label;
  if (!same_rows({&side->pred, &l, coded ? &coded->rows : &g->prot})) return std::nullopt;
  if (!data.is_none()) {
    // Data is only masked, never read, by these metrics: masking must merely succeed.
    bool maskable = is_plain_ndarray(data) || has_attr(data, "iloc");
    if (!maskable || nb::len(data) != side->pred.n()) return std::nullopt;
  }
  rm::Column pc = side->pred.col(), lc = l.col();
  const rm::Column* label_col = uses_label(k) ? &lc : nullptr;
  std::array<rm::Counts, 2> c;
  {
    nb::gil_scoped_release release;
    if (coded && coded->bytes) {
      const ArrayView& t = coded->rows.buf;
      c = rm::count_byte_groups(rate_of(k), pc, label_col, t.data<const unsigned char>(), t.itemsize(),
                                CodedGroups::key(coded->b0), CodedGroups::key(coded->b1), side->key);
    } else if (coded) {
      c = rm::count_coded_groups(rate_of(k), pc, label_col, coded->codes(), coded->same, side->key);
    } else {
      rm::Column gc = g->prot.col();
      c = rm::count_groups(rate_of(k), pc, label_col, gc, g->priv, g->unpriv, side->key);
    }
  }
  return std::array<double, 2>{rate_value(k, c[0]), rate_value(k, c[1])};
}

nb::object group_value(nb::handle metric, nb::handle name, nb::handle pred, nb::handle label, nb::handle prot,
                       nb::handle data, nb::handle group, nb::handle pos, nb::handle neg) {
  nb::object mask = py_eq(prot, group);
  nb::dict kw;
  kw["pred"] = pred[mask];
  kw["label"] = label[mask];
  if (!data.is_none()) kw["data"] = data[mask];
  kw["positive_outcome_label"] = pos;
  kw["negative_outcome_label"] = neg;
  nb::object result = steal_or_throw(PyObject_Call(metric.ptr(), nb::tuple().ptr(), kw.ptr()));
  return result[name];
}

nb::object group_metric(const Spec& s, const Bound& a) {
  nb::handle metric = a[0], pred = a[1], label = a[2], prot = a[3], data = a[4], priv = a[5], unpriv = a[6],
             pos = a[7], neg = a[8];
  nb::object name = metric.attr("__name__");
  const bool diff = kind_of(s) == Kind::Diff;
  nb::object v0, v1;
  if (nb::isinstance<nb::str>(name) && std::string_view(nb::borrow<nb::str>(name).c_str()) == "individual_fairness_cf") {
    // The counterfactual score compares the groups with each other: no per-group value.
    v0 = v1 = nb::float_(kNaN);
  } else {
    check_rows(s.name, {{"pred", pred}, {"label", label}, {"protected", prot}}, data, NoneIs::Left);
    // The metric is handed the rows as given; only the group masks need the missing values out.
    nb::object groups = without_na(prot);
    const Spec* native = native_spec(metric);
    std::optional<std::array<double, 2>> fast;
    if (native && is_rate(kind_of(*native))) {
      fast = groups_native(kind_of(*native), without_na(pred), without_na(label), groups, data, priv, unpriv, pos,
                           neg);
    }
    if (fast) {
      v0 = nb::float_((*fast)[0]);
      v1 = nb::float_((*fast)[1]);
    } else {
      v0 = group_value(metric, name, pred, label, groups, data, priv, pos, neg);
      v1 = group_value(metric, name, pred, label, groups, data, unpriv, pos, neg);
    }
  }
  nb::dict out;
  if (diff) {
    // A plain difference: NaN only when a side is NaN (an empty group).
    out[name] = steal_or_throw(PyNumber_Subtract(v0.ptr(), v1.ptr()));
  } else {
    out[name] = nb::make_tuple("privileged", v0, "unprivileged", v1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Neighbour-based fairness

constexpr std::size_t kNeighbours = 10;
constexpr std::size_t kConsistencyNeighbours = 5;

// Row positions of the ten nearest rows of every row (itself included) in standardised
// feature space; n x 10, row-major.
Buffer8 neighbour_index(nb::handle data) {
  nb::object scaler = lookup("sklearn.preprocessing", "StandardScaler")();
  nb::object scaled = scaler.attr("fit")(data).attr("transform")(data);
  nb::object nn = lookup("sklearn.neighbors", "NearestNeighbors")(nb::arg("n_neighbors") = kNeighbours,
                                                                  nb::arg("algorithm") = "ball_tree");
  nb::object found = nn.attr("fit")(scaled).attr("kneighbors")(scaled);
  return contiguous(nb::borrow<nb::tuple>(found)[1], "int64");
}

void check_positions(std::span<const int64_t> idx, std::size_t rows, std::size_t size) {
  int64_t worst = static_cast<int64_t>(rows) - 1;
  for (int64_t j : idx) worst = std::max(worst, j);
  if (worst >= static_cast<int64_t>(size)) {
    raise(PyExc_IndexError, "index " + std::to_string(worst) + " is out of bounds for axis 0 with size " +
                                std::to_string(size));
  }
}

nb::object individual_fairness(const Spec& s, const Bound& a) {
  nb::handle data = a[0], pred = a[1];
  check_rows(s.name, {{"pred", pred}}, data);
  Buffer8 idx = neighbour_index(data);
  Buffer8 p = contiguous(numpy().attr("asarray")(pred), "float64");
  const std::size_t n = idx.size() / kNeighbours;
  check_positions(idx.as<int64_t>(), n, p.size());
  double score;
  {
    nb::gil_scoped_release release;
    score = rm::round_decimals(rm::consistency(p.as<double>(), idx.as<int64_t>().data(), n, kNeighbours,
                                               kConsistencyNeighbours), 2);
  }
  return one_entry(s.name, nb::float_(score));
}

nb::object individual_fairness_cf(const Spec& s, const Bound& a) {
  nb::handle pred = a[0], data = a[1], prot = a[2], priv = a[3], unpriv = a[4], pos = a[5], neg = a[6];
  check_rows(s.name, {{"pred", pred}, {"protected", prot}}, data);
  Buffer8 idx = neighbour_index(data);
  const std::size_t n = idx.size() / kNeighbours;
  nb::handle np = numpy();
  nb::object pred_arr = np.attr("asarray")(without_na(pred)), prot_arr = np.attr("asarray")(without_na(prot));
  std::vector<uint8_t> unfav = eq_mask(pred_arr, neg), fav = eq_mask(pred_arr, pos);
  std::vector<uint8_t> in_unpriv = eq_mask(prot_arr, unpriv), in_priv = eq_mask(prot_arr, priv);
  if (unfav.size() != in_unpriv.size()) {
    raise(PyExc_ValueError, "pred and protected must have one value per row");
  }
  check_positions(idx.as<int64_t>(), n, unfav.size());
  std::vector<uint8_t> examined(unfav.size()), target(unfav.size());
  for (std::size_t i = 0; i < unfav.size(); ++i) {
    examined[i] = unfav[i] & in_unpriv[i];  // unprivileged rows predicted unfavourably
    target[i] = in_priv[i] & fav[i];        // privileged rows predicted favourably
  }
  std::array<int64_t, 2> hits;
  {
    nb::gil_scoped_release release;
    hits = rm::counterfactual_hits(examined, target, idx.as<int64_t>().data(), n, kNeighbours);
  }
  return one_entry(s.name, nb::float_(rm::round_decimals(rm::ratio(hits[0], hits[1]), 2)));
}

// ---------------------------------------------------------------------------------------
// Prediction changes

nb::object predictions_changed(const Spec& s, const Bound& a) {
  nb::handle predi = a[0], predf = a[1], pos = a[2], neg = a[3];
  check_rows(s.name, {{"predi", predi}, {"predf", predf}});
  nb::handle np = numpy();
  nb::object ai = np.attr("asarray")(without_na(predi)), af = np.attr("asarray")(without_na(predf));
  std::array<int64_t, 4> c;
  if (nb::cast<int>(ai.attr("ndim")) == 1 && nb::cast<int>(af.attr("ndim")) == 1 && nb::len(ai) == nb::len(af)) {
    std::vector<uint8_t> ip = eq_mask(ai, pos), in = eq_mask(ai, neg), fp = eq_mask(af, pos), fn = eq_mask(af, neg);
    c = rm::prediction_changes(ip, in, fp, fn);
  } else {
    // Shapes the kernels do not take: the array library combines them (or refuses).
    nb::object ip = py_eq(ai, pos), in = py_eq(ai, neg), fp = py_eq(af, pos), fn = py_eq(af, neg);
    c = {count_true(py_and(ip, fn)), count_true(py_and(in, fp)), count_true(fp) - count_true(ip),
         count_true(fn) - count_true(in)};
  }
  nb::dict out;
  out["pos_outcome_changed"] = c[0];
  out["neg_outcome_changed"] = c[1];
  out["all_outcome_changed"] = c[0] + c[1];
  out["count_all_pos_changed"] = c[2];
  out["count_all_neg_changed"] = c[3];
  return out;
}

// ---------------------------------------------------------------------------------------

constexpr const char* kLabels[][2] = {
    {"accuracy", "Accuracy"},
    {"true_pos_rate", "True Positive Rate"},
    {"true_neg_rate", "True Negative Rate"},
    {"demographic_parity", "Demographic Parity"},
    {"equal_odds_tpr", "Equal Odds TPR"},
    {"equal_odds_tnr", "Equal Odds TNR"},
    {"equal_opportunity", "Equal Opportunity"},
};

const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {int(Kind::Accuracy), "accuracy", "Share of rows whose prediction equals the true label, rounded to two decimals.",
       {"pred", "label"}, 0, false, true, true, rate_metric},
      {int(Kind::TruePos), "true_pos_rate", "Correctly predicted favourable rows over rows whose true label is favourable.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::TrueNeg), "true_neg_rate",
       "Correctly predicted unfavourable rows over rows whose true label is unfavourable.",
       {"pred", "label", "negative_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Parity), "demographic_parity", "Share of rows predicted favourable.",
       {"pred", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::OddsTpr), "equal_odds_tpr", "The true positive rate, under its equal-odds name.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::OddsTnr), "equal_odds_tnr", "The true negative rate, under its equal-odds name.",
       {"pred", "label", "negative_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Opportunity), "equal_opportunity", "The true positive rate, under its equal-opportunity name.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Diff), "metric_diff", "Privileged-group value minus unprivileged-group value of `metric`.",
       {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       0, true, true, true, group_metric},
      {int(Kind::Protected), "metric_protected",
       "Value of `metric` on the privileged and on the unprivileged rows: (\"privileged\", value, "
       "\"unprivileged\", value).",
       {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       1, true, true, true, group_metric},
      {int(Kind::Fairness), "individual_fairness",
       "Consistency of predictions among each row's nearest rows in standardised feature space.",
       {"data", "pred"}, 0, true, true, true, individual_fairness},
      {int(Kind::FairnessCf), "individual_fairness_cf",
       "Share of unprivileged rows predicted unfavourably that have a privileged row predicted favourably "
       "among their ten nearest rows.",
       {"pred", "data", "protected", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       0, true, true, true, individual_fairness_cf},
      {int(Kind::Changed), "predictions_changed", "Counts of predictions that changed between predi and predf.",
       {"predi", "predf", "positive_outcome_label", "negative_outcome_label"}, 4, false, false, false,
       predictions_changed},
  };
  return all;
}

}  // namespace

void init_metrics(nb::module_& root) {
  nb::module_ m = submodule(root, "metrics", "Accuracy and fairness metrics and their group wrappers.");

  native_fn::register_type(m);
  nb::list all;
  for (const Spec& s : specs()) {
    native_fn::make(m, s);
    all.append(s.name);
  }

  nb::dict labels;
  for (auto& row : kLabels) labels[row[0]] = row[1];
  m.attr("METRIC_LABELS") = labels;
  m.attr("__all__") = all;
}

}  // namespace ravo::py
