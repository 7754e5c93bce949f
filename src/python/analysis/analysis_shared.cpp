// What the profiling, statistics and leakage steps share (declared in analysis_shared.h):
// number and threshold records, segment masks and name ranks, result frames, and the
// dataset's feature matrix as native float64 columns. Calls engine/analysis (ranks, layout).
#include "python/core/pyface.h"
#include "python/analysis/analysis_shared.h"

#include "engine/analysis/stats.h"

#include <algorithm>
#include <string>

namespace ravo::py::analysis_steps {

// Takes over the new reference a C API call returns. A null result means Python has already set an
// exception, which is rethrown here.
nb::object checked(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// None becomes NaN, so a missing value passes through arithmetic and fails every threshold
// comparison.
double as_double(nb::handle v) {
  if (v.is_none()) return kNaN;
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a legal value, so only a pending Python exception marks a failed conversion.
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

void record_thresholds(nb::handle store, nb::list records) {
  store.attr("set_default")("thresholds", nb::list());
  store.attr("thresholds").attr("extend")(records);
}

nb::object rec(const char* step, const char* param, nb::handle value) {
  return nb::make_tuple(step, param, value);
}

ArrayView bool_mask(nb::handle mask, std::size_t n) {
  // The cast to contiguous booleans gives one byte per row, which callers read straight through as
  // uint8 flags.
  nb::object arr = numpy().attr("ascontiguousarray")(mask, nb::arg("dtype") = "bool");
  if (nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) != n) {
    raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                std::to_string(n) + " but size of corresponding boolean axis is " +
                                std::to_string(nb::len(arr)));
  }
  return ArrayView(arr);
}

an::SegmentKey key_of(nb::handle name) {
  an::SegmentKey k;
  static nb::object number = lookup("numbers", "Number");
  // Python's bool is a Number too, so a segment named True ranks among the numbers as 1.0.
  if (!PyUnicode_Check(name.ptr()) && nb::isinstance(name, number)) {
    k.kind = 0;
    k.number = as_double(name);
  } else {
    k.kind = 1;
    nb::object text = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : nb::str(name);
    // Mapping each UTF-8 byte to one Latin-1 character keeps code point order, and surrogatepass
    // lets a lone surrogate through where the plain cast to std::string would raise.
    k.text = nb::cast<std::string>(nb::str(text).attr("encode")("utf-8", "surrogatepass").attr("decode")("latin-1"));
  }
  return k;
}

std::vector<std::size_t> name_ranks(const std::vector<nb::object>& names) {
  std::vector<an::SegmentKey> keys;
  keys.reserve(names.size());
  for (auto& n : names) keys.push_back(key_of(n));
  return an::key_ranks(keys);
}

nb::list to_list(const std::vector<double>& v) {
  nb::list l;
  for (double d : v) l.append(nb::float_(d));
  return l;
}

nb::object frame(const std::vector<std::pair<const char*, nb::list>>& cols, const std::vector<std::int64_t>& labels) {
  nb::object pd = pandas();
  nb::dict data;
  nb::list names;
  for (auto& [name, values] : cols) {
    names.append(nb::str(name));
    data[name] = values;
  }
  nb::list lab;
  for (auto l : labels) lab.append(nb::int_(l));
  // The explicit dtype keeps the index integral even when no row is selected.
  nb::object index = pd.attr("Index")(lab, nb::arg("dtype") = "int64");
  return pd.attr("DataFrame")(data, nb::arg("columns") = names, nb::arg("index") = index);
}

namespace {

// The same column values picked in `order`.
nb::list pick(const nb::list& values, const std::vector<std::size_t>& order) {
  nb::list l;
  for (auto i : order) l.append(values[i]);
  return l;
}

}  // namespace

nb::object to_json(nb::handle df, const char* orient) { return df.attr("to_json")(nb::arg("orient") = orient); }

nb::object Table::build(const std::vector<std::size_t>& rows, const std::vector<std::size_t>& take) const {
  std::vector<std::pair<const char*, nb::list>> c;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // An empty take means all columns. Otherwise take only filters: {3, 0} still yields column 0
    // before column 3.
    if (!take.empty() && std::find(take.begin(), take.end(), k) == take.end()) continue;
    c.emplace_back(names[k], pick(cols[k], rows));
  }
  // Rows keep their creation positions as labels: selecting {7, 2} gives a frame labelled 7, 2.
  std::vector<std::int64_t> labels(rows.begin(), rows.end());
  return frame(c, labels);
}

void Inputs::load(nb::handle store) {
  if (dataset) return;
  dataset = store.attr("dataset");
  x = numpy().attr("asarray")(dataset.attr("x_train"));
  names = nb::list(dataset.attr("get_dataset_column_names")());
  rows = nb::len(x);
  // p counts the names, not the matrix width, so code that indexes columns natively has to compare
  // the two first.
  p = nb::len(names);
}

ArrayView float64_strided(nb::object& arr) {
  ArrayView view(arr, false, true);
  // Callers divide the strides by 8 to step in whole doubles, so a remainder would make them read
  // the wrong addresses.
  if (view.stride(0) % 8 || view.stride(1) % 8) {
    arr = numpy().attr("ascontiguousarray")(arr);
    view = ArrayView(arr, false, true);
  }
  return view;
}

NativeColumns::NativeColumns(nb::handle x, std::size_t p) {
  nb::object np = numpy();
  arr = np.attr("asarray")(x, nb::arg("dtype") = "float64");
  if (nb::cast<int>(arr.attr("ndim")) != 2) raise(PyExc_ValueError, "the feature matrix is not two-dimensional");
  std::size_t width = nb::cast<std::size_t>(arr.attr("shape")[1]);
  // Fewer names than columns is accepted and the extra columns are ignored. With 5 names and 3
  // columns the error reports index 3, the first one missing.
  if (p > width)
    raise(PyExc_IndexError,
          "index " + std::to_string(width) + " is out of bounds for axis 1 with size " + std::to_string(width));
  const std::size_t rows = nb::cast<std::size_t>(arr.attr("shape")[0]);
  view = float64_strided(arr);
  const std::ptrdiff_t rs = view.stride(0) / 8, cs = view.stride(1) / 8;
  // Strides are counted in doubles here: a 1000 by 4 column-major matrix has rs 1 and cs 1000, so
  // column i starts at i * 1000 and no copy is needed.
  if (rows < 2 || (rs == 1 && cs == static_cast<std::ptrdiff_t>(rows))) {
    if (rows < 2) {  // one row or none: any layout is column by column
      arr = np.attr("ascontiguousarray")(arr.attr("T"));
      view = ArrayView(arr);
    }
    // These columns point into the array's own memory, so arr must outlive every use of cols.
    cols = {view.data<double>(), rows, p};
    return;
  }
  an::RowMatrix m{view.data<double>(), rows, p, rs, cs};
  {
    // The copy touches only raw doubles, and arr keeps the source alive while other Python threads
    // run.
    nb::gil_scoped_release release;
    owned = an::column_major(m);
  }
  cols = {owned.get(), rows, p};
}

// The holder receives the converted array, which is the caller's own when it is already contiguous
// float64.
ArrayView float_view(nb::handle values, nb::object& holder) {
  holder = numpy().attr("ascontiguousarray")(values, nb::arg("dtype") = "float64");
  return ArrayView(holder);
}

}  // namespace ravo::py::analysis_steps
