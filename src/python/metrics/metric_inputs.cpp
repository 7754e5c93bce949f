// Native views of the metric functions' inputs (declared in metric_inputs.h): numbers,
// nullable pandas columns without their NA, text columns as codes, protected columns as
// group codes; the shape checks and the array library's element-wise fallbacks. Calls the
// counting kernels of engine/metrics and the array views of metrics_arrays.h.
#include "python/core/pyface.h"
#include "python/metrics/metric_inputs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace ravo::py::metric_inputs {

using namespace arrays;

// ---------------------------------------------------------------------------------------
// Native views of the inputs

namespace {

Scalar int_scalar(PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) return {};
  return {true, true, x, static_cast<double>(x)};
}

}  // namespace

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

namespace {

// A pandas Series (or anything one-dimensional that answers like one).
bool is_series(nb::handle obj) {
  return has_attr(obj, "index") && has_attr(obj, "to_numpy") && has_attr(obj, "ndim") && has_attr(obj, "dtype") &&
         nb::cast<int>(obj.attr("ndim")) == 1;
}

}  // namespace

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

namespace {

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

}  // namespace

TextCodes::~TextCodes() {
  auto& spare = spare_code_buffers();
  for (auto& b : held_) {
    if (spare.size() < kKeptBuffers && b.capacity() <= kKeptCodes) spare.push_back(std::move(b));
  }
}

std::optional<NCol> TextCodes::column(nb::handle obj, bool lists_ok) {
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

int64_t TextCodes::code_of(nb::handle v) const {
  if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return -1;
  auto it = codes_.find(utf8_text(v.ptr()));
  return it == codes_.end() ? -1 : it->second;
}

int64_t* TextCodes::code_buffer(std::size_t n) {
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

void check_rows(const char* fn, std::initializer_list<std::pair<const char*, nb::handle>> inputs,
                nb::handle data, NoneIs none) {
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

}  // namespace ravo::py::metric_inputs
