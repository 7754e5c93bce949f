// Python values as the EDA tree reads them: the logger, number texts, columns of the
// feature table, comparisons and the column kinds of a configuration. Calls Python only
// (and ravo_core.utils for guessing kinds); every file of the module uses these.
#include "python/core/pyface.h"
#include "python/core/modules.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

namespace ravo::py::eda_tree {

nb::object root_logger() { return get_logger(""); }
bool debug_on(nb::handle logger) { return truthy(logger.attr("isEnabledFor")(10)); }

// Number text for floats (repr), str for everything else.
std::string text(nb::handle v) {
  if (PyFloat_Check(v.ptr()) || is_instance(v, numpy().attr("floating"))) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return repr_float(d);
  }
  return nb::cast<std::string>(nb::str(v));
}

nb::object call_kw(nb::handle fn, nb::tuple args, nb::dict kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object column(nb::handle df, Py_ssize_t j) {
  return df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}
nb::object column_name(nb::handle df, nb::handle j) { return df.attr("columns")[j]; }

nb::object bool_array(nb::handle values) {
  return numpy().attr("asarray")(values, nb::arg("dtype") = "bool");
}
std::size_t count_true(nb::handle mask) { return nb::cast<std::size_t>(numpy().attr("count_nonzero")(mask)); }

// (statistic, p-value): the first two items of a metric's result.
nb::tuple first_two(nb::handle result) {
  nb::object a = nb::steal(PySequence_GetItem(result.ptr(), 0));
  if (!a) throw nb::python_error();
  nb::object b = nb::steal(PySequence_GetItem(result.ptr(), 1));
  if (!b) throw nb::python_error();
  return nb::make_tuple(a, b);
}

bool less(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool greater(nb::handle a, nb::handle b) { return less(b, a); }

bool contains(nb::handle seq, nb::handle item) {
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// A list counts as given when one of its entries is a non-empty name.
namespace {

bool kinds_given(nb::handle names) {
  for (nb::handle n : names) {
    if (truthy(n)) return true;
  }
  return false;
}

nb::list columns_not_in(nb::handle x, nb::handle names) {
  nb::list out;
  for (nb::handle c : x.attr("columns")) {
    if (!contains(names, c)) out.append(c);
  }
  return out;
}

// Column labels of x whose text is among `texts` (the guesser answers in texts).
nb::list labels_named(nb::handle x, nb::handle texts) {
  nb::set wanted;
  for (nb::handle t : texts) wanted.add(nb::str(t));
  nb::list out;
  for (nb::handle c : x.attr("columns")) {
    if (wanted.contains(nb::str(c))) out.append(c);
  }
  return out;
}

}  // namespace

// Column kinds: a list given stays, a missing one is the complement of the other, and
// without either both are guessed; resolved lists are written back into the configuration.
void resolve_kinds(nb::handle x, nb::dict config, nb::object& continuous, nb::object& categorical) {
  bool has_cont = kinds_given(continuous), has_cat = kinds_given(categorical);
  if (has_cont && has_cat) return;
  if (has_cont) {
    categorical = columns_not_in(x, continuous);
  } else if (has_cat) {
    continuous = columns_not_in(x, categorical);
  } else {
    nb::object guess = lookup("ravo_core.utils", "guess_cont_cat_col")(x, nb::list(x.attr("columns")));
    categorical = labels_named(x, guess[nb::int_(0)]);
    continuous = labels_named(x, guess[nb::int_(1)]);
  }
  config["continuous"] = continuous;
  config["categorical"] = categorical;
}

}  // namespace ravo::py::eda_tree
