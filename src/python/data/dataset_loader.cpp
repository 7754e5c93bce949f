// ravo_core.dataset_loader: DatasetLoader, which checks, encodes and splits a table into
// the initial Dataset, and its two builders.
#include "engine/data/codes.h"
#include "python/data/dataset_arrays.h"
#include "python/core/modules.h"

#include <cmath>

namespace ravo::py {
namespace {

const std::string kNoData = "'data' must not be empty. Please pass in the" + std::string(30, ' ') + "dataset to be analyzed";
const std::string kNoLabel = "'label' must not be empty. Please pass in the" + std::string(30, ' ') + "label to be predicted";
const std::string kNoNames =
    "'names_col' must not be empty. Please pass in" + std::string(30, ' ') + "the list of column names";
const std::string kLabelMissing = "'label' column name is not found in the dataset";
const std::string kNoBiasParams =
    "'bias_params' must not be empty. Please pass in" + std::string(30, ' ') + "the parameters for the debiasing analysis";
const std::string kProtectedMissing =
    "'protected' column name from bias_params is not" + std::string(32, ' ') + "found in the dataset";
const std::string kOutcomeTail = "." + std::string(35, ' ') + "Please pass in a valid value for the debiasing analysis.";
constexpr const char* kNotFrame = "'data' must be a Pandas DataFrame object";
constexpr const char* kBadPath = "'filepath' must be a valid file path to a csv file";

nb::object text_array(nb::handle names) {
  nb::list texts;
  for (nb::handle n : names) texts.append(text_of(n));
  return numpy().attr("array")(texts, nb::arg("dtype") = "str");
}

// First position of `name` in a one-dimensional array of names, or -1.
Py_ssize_t position(nb::handle names, nb::handle name) {
  Py_ssize_t i = 0;
  for (nb::handle entry : names) {
    int eq = PyObject_RichCompareBool(entry.ptr(), name.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return i;
    ++i;
  }
  return -1;
}

nb::object without(nb::handle array, Py_ssize_t pos) { return numpy().attr("delete")(array, pos); }

bool is_frame(nb::handle data) { return is_instance(data, pandas().attr("DataFrame")); }
bool is_ndarray(nb::handle data) { return is_instance(data, numpy().attr("ndarray")); }

// Columns of a frame or a matrix (which must be two-dimensional); -1 for other tables.
Py_ssize_t column_count(nb::handle data, const char* when) {
  if (is_frame(data)) return static_cast<Py_ssize_t>(nb::len(nb::object(data.attr("columns"))));
  if (!is_ndarray(data)) return -1;
  const int ndim = nb::cast<int>(data.attr("ndim"));
  if (ndim != 2) {
    raise(PyExc_ValueError, std::string("'data' must be a two-dimensional table") + when + ": got an array of " +
                                std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s"));
  }
  return nb::cast<Py_ssize_t>(data.attr("shape")[nb::int_(1)]);
}

std::string names_text(nb::handle names) {
  nb::list texts;
  for (nb::handle n : names) texts.append(text_of(n));
  return nb::cast<std::string>(nb::repr(texts));
}

// Column positions stand for names from here on: one column per name, each name once.
void check_columns(nb::handle data, nb::handle names, const char* when) {
  const Py_ssize_t cols = column_count(data, when);
  const Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(names));
  if (cols >= 0 && cols != count) {
    raise(PyExc_ValueError, "'names_col' names " + std::to_string(count) + " columns but the table" + when +
                                " has " + std::to_string(cols));
  }
  nb::set seen, reported;
  nb::list repeated;
  auto note = [&](nb::set& in, nb::handle n) {
    if (in.contains(n) && !reported.contains(n)) {
      reported.add(n);
      repeated.append(n);
    }
    in.add(n);
  };
  for (nb::handle n : names) note(seen, n);
  if (is_frame(data)) {
    nb::set labels;
    for (nb::handle c : data.attr("columns")) note(labels, text_of(c));
  }
  if (nb::len(repeated)) {
    raise(PyExc_ValueError, std::string("column names must be unique") + when + "; repeated: " + names_text(repeated));
  }
  if (is_frame(data) || is_ndarray(data)) {
    if (nb::len(data) == 0) raise(PyExc_ValueError, std::string("the table is empty") + when + ": it has no rows");
  }
}

nb::list column_texts(nb::handle frame) {
  nb::list out;
  for (nb::handle c : frame.attr("columns")) out.append(text_of(c));
  return out;
}

// The transforms must leave one column per name, where it was: positions stand for names.
void check_transformed(nb::handle before, nb::handle data, nb::handle names) {
  check_columns(data, names, " after the transforms");
  if (!is_frame(before) || !is_frame(data)) return;
  nb::list was = column_texts(before), now = column_texts(data);
  if (!was.equal(now)) {
    raise(PyExc_ValueError, "the transforms must keep the table's columns in order: expected " + names_text(was) +
                                ", got " + names_text(now));
  }
}

// Whether a column holds `value` somewhere, by element-wise equality.
bool occurs(nb::handle column, nb::handle value) {
  PyObject* eq = PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ);
  if (!eq) throw nb::python_error();
  nb::object matches = nb::steal(eq);
  // A missing cell of a nullable column compares as missing: it matches nothing.
  if (nb::hasattr(matches, "to_numpy"))
    matches = matches.attr("to_numpy")(nb::arg("dtype") = "bool", nb::arg("na_value") = false);
  return truthy(numpy().attr("asarray")(matches).attr("any")());
}

[[noreturn]] void not_found(const char* opening, nb::handle value, nb::handle column_name, const std::string& tail) {
  std::string msg = std::string(opening) + nb::cast<std::string>(text_of(value)) + " not found in " +
                    nb::cast<std::string>(text_of(column_name)) + tail;
  raise(PyExc_ValueError, msg);
}

void check_outcome(nb::handle column, nb::handle value, const char* opening, nb::handle label) {
  if (!occurs(column, value)) not_found(opening, value, label, kOutcomeTail);
}

constexpr const char* kPrivilegedMissing = "'bias_params' privileged value ";
constexpr const char* kUnprivilegedMissing = "'bias_params' unprivileged value ";

nb::object whole_column(nb::handle matrix, Py_ssize_t j) {
  return matrix[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

// Row positions as an index array (an empty part stays an integer index).
nb::object index_array(nb::handle positions) {
  nb::object np = numpy();
  nb::object idx = np.attr("asarray")(positions);
  if (nb::cast<std::size_t>(idx.attr("size")) == 0) idx = idx.attr("astype")(np.attr("intp"));
  return idx;
}

// Rows `positions` of a two-dimensional matrix, columns `keep`, as a new row-major array.
// Plain numeric matrices are gathered natively; anything else goes through NumPy, whose
// errors (a position out of range, a position that is no whole number) stand.
nb::object take(nb::handle matrix, nb::handle positions, nb::handle keep) {
  nb::object np = numpy();
  nb::object rows = index_array(positions);
  const std::string kind = nb::cast<std::string>(matrix.attr("dtype").attr("kind"));
  const std::string rows_kind = nb::cast<std::string>(rows.attr("dtype").attr("kind"));
  const bool native = nb::cast<int>(matrix.attr("ndim")) == 2 && nb::cast<int>(rows.attr("ndim")) == 1 &&
                      kind.find_first_of("biufc") == 0 && rows_kind.find_first_of("iu") == 0;
  if (!native) return matrix[np.attr("ix_")(rows, keep)];
  nb::object rows64 = np.attr("array")(rows, nb::arg("dtype") = "int64");
  Buffer r(rows64, true);
  Buffer k(keep);
  Buffer src(matrix, false, true);
  const Py_ssize_t height = src.shape(0);
  std::int64_t* pos = r.data<std::int64_t>();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (pos[i] < -height || pos[i] >= height) {
      raise(PyExc_IndexError, "index " + std::to_string(pos[i]) + " is out of bounds for axis 0 with size " +
                                  std::to_string(height));
    }
    if (pos[i] < 0) pos[i] += height;
  }
  nb::object out = np.attr("empty")(nb::make_tuple(r.size(), k.size()), nb::arg("dtype") = matrix.attr("dtype"));
  Buffer dst(out, true);
  {
    nb::gil_scoped_release unlocked;
    dataset::gather(src.data<const char>(), src.itemsize(), src.stride(0), src.stride(1), pos, r.size(),
                    k.data<const std::int64_t>(), k.size(), dst.data<char>());
  }
  return out;
}

struct Table {
  nb::object data;       // the working table
  nb::object names;      // array of texts
  nb::object cat, cont;  // arrays of texts
  nb::object bias_params;
  nb::object label_text;  // the loader's `label`
};

// A protected column of random groups "A" and "B" when the caller names none.
void add_generated_protected(Table& t) {
  nb::object np = numpy();
  int number = nb::cast<int>(lookup("random", "randint")(1, 1000));
  char name[32];
  std::snprintf(name, sizeof name, "protected_feature%04d", number);
  nb::object old = t.bias_params;
  t.bias_params = lookup("ravo_core.biasparams", "BiasParams")(
      nb::arg("protected") = name, nb::arg("privileged") = "A", nb::arg("unprivileged") = "B",
      nb::arg("positive_outcome_label") = old.attr("positive_outcome_label"),
      nb::arg("negative_outcome_label") = old.attr("negative_outcome_label"));
  const std::size_t rows = nb::len(t.data);
  nb::object values = np.attr("random").attr("choice")(nb::make_tuple("A", "B"), rows);
  t.cat = np.attr("append")(t.cat, name);
  t.names = np.attr("append")(t.names, name);
  if (is_instance(t.data, pandas().attr("DataFrame"))) {
    t.data = t.data.attr("assign")(nb::arg(name) = values);  // a new frame; the caller's is untouched
  } else if (is_instance(t.data, np.attr("ndarray"))) {
    const Py_ssize_t cols = column_count(t.data, "");
    nb::object wider = np.attr("empty")(nb::make_tuple(rows, cols + 1), nb::arg("dtype") = "object");
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    wider[nb::make_tuple(all, nb::slice(nb::none(), nb::int_(cols), nb::none()))] = t.data;
    wider[nb::make_tuple(all, cols)] = values;
    t.data = wider;
  }
}

void check_outcomes(const Table& t, nb::handle label, nb::handle label_text) {
  nb::object pos = t.bias_params.attr("positive_outcome_label");
  nb::object neg = t.bias_params.attr("negative_outcome_label");
  if (is_frame(t.data)) {
    nb::object column = t.data[label];
    check_outcome(column, pos, "'bias_params' positive outcome label ", label);
    check_outcome(column, neg, "'bias_params' negative outcome label ", label);
  } else if (is_ndarray(t.data)) {
    nb::object column = whole_column(t.data, position(t.names, label_text));
    check_outcome(column, pos, "'bias_params' positive outcome label ", label);
    check_outcome(column, neg, "'bias_params' negaive outcome label ", label);
  }
}

// A group value the protected column never holds would leave that group empty and every
// group metric NaN. The generated column's values are the loader's own, so it is not checked.
void check_groups(const Table& t) {
  nb::object name = t.bias_params.attr("protected");
  nb::object column;
  if (is_frame(t.data)) {
    // The caller's name, or the frame label whose text it is (names_col holds texts).
    if (truthy(t.data.attr("columns").attr("__contains__")(name))) column = t.data[name];
    else column = t.data.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                      position(t.names, text_of(name)))];
  } else if (is_ndarray(t.data)) {
    column = whole_column(t.data, position(t.names, text_of(name)));
  } else {
    return;
  }
  if (!occurs(column, t.bias_params.attr("privileged")))
    not_found(kPrivilegedMissing, t.bias_params.attr("privileged"), name, kOutcomeTail);
  if (!occurs(column, t.bias_params.attr("unprivileged")))
    not_found(kUnprivilegedMissing, t.bias_params.attr("unprivileged"), name, kOutcomeTail);
}

// One value for both groups, or both outcomes, measures every gap as 0.0: a run that reads
// as "no bias". The caller's groups only matter when it names the protected column.
void check_distinct_values(nb::handle bp, bool named_protected, nb::handle label_text) {
  nb::object priv = bp.attr("privileged"), unpriv = bp.attr("unprivileged");
  if (named_protected && equal(priv, unpriv)) {
    raise(PyExc_ValueError, "privileged and unprivileged are both " + repr_of(priv) +
                                ": the two groups must be different values of the protected column " +
                                repr_of(text_of(bp.attr("protected"))));
  }
  nb::object pos = bp.attr("positive_outcome_label"), neg = bp.attr("negative_outcome_label");
  if (equal(pos, neg)) {
    raise(PyExc_ValueError, "positive_outcome_label and negative_outcome_label are both " + repr_of(pos) +
                                ": the two outcomes must be different values of the label column " +
                                repr_of(label_text));
  }
}

// Positions of the protected and the label column are taken one after the other, so the
// label as protected column would leave no label to take.
void check_protected_is_not_label(nb::handle protected_name, nb::handle label_text) {
  if (!equal(text_of(protected_name), label_text)) return;
  raise(PyExc_ValueError, "bias_params names the label column " + repr_of(label_text) +
                              " as the protected column: the protected column must be another column of the table");
}

// The text under which an encoder knows a group or outcome value. A number may stand in a
// column of another numeric type (1 among a column's 1.0, read so when a cell is missing):
// it matched the column by equality, so it goes in as the text of that equal value.
nb::object known_text(nb::handle encoder, nb::handle value) {
  nb::str text = text_of(value);
  if (!nb::hasattr(encoder, "classes_") || !is_instance(value, lookup("numbers", "Real"))) return text;
  nb::object classes = encoder.attr("classes_");
  auto known = [&](const nb::str& t) {
    int r = PySequence_Contains(classes.ptr(), t.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  if (known(text)) return text;
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  std::string as_float = repr_float(d);
  nb::str float_text(as_float.c_str(), as_float.size());
  if (known(float_text)) return float_text;
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    std::string as_int = std::to_string(static_cast<long long>(d));
    nb::str int_text(as_int.c_str(), as_int.size());
    if (known(int_text)) return int_text;
  }
  return text;  // the encoder reports the unseen value
}

// Encoders know text forms only, so group and outcome values go in as text. A value the
// encoder has not seen (its column lost it to a transform) is named with its field.
nb::object code_of(nb::handle encoder, nb::handle value, const char* field, nb::handle column) {
  nb::object text = known_text(encoder, value);
  if (nb::hasattr(encoder, "classes_")) {
    int r = PySequence_Contains(encoder.attr("classes_").ptr(), text.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 0) not_found(field, value, column, " after the transforms" + kOutcomeTail);
  }
  nb::list one;
  one.append(text);
  return encoder.attr("transform")(one)[nb::int_(0)];
}

// The encoder of a column, under the name as given or, for a frame with labels that are not
// texts, under its text form (the name the column kinds hold).
nb::object encoder_of(nb::handle encoders, nb::handle name) {
  int r = PySequence_Contains(encoders.ptr(), name.ptr());
  if (r < 0) throw nb::python_error();
  if (r == 0 && !PyUnicode_Check(name.ptr())) {
    nb::str text = text_of(name);
    r = PySequence_Contains(encoders.ptr(), text.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 1) return encoders[text];
  }
  return encoders[name];  // the map's key error when neither is there
}

nb::object proportions(nb::handle splits) {
  // A list is copied as it stands; any other sequence becomes a list of plain floats, so
  // the loader never holds a view of the caller's array.
  if (PyList_Check(splits.ptr())) return splits[nb::slice(nb::none(), nb::none(), nb::none())];
  nb::list out;
  for (nb::handle s : splits) {
    PyObject* f = PyNumber_Float(s.ptr());
    if (!f) throw nb::python_error();
    out.append(nb::steal(f));
  }
  return out;
}

// Refuses shares the row splitter would turn into an empty training or validation part (or
// fail on with its own parameter names). The splitter reads only the validation and the
// test share, so training is what they leave; whole numbers count rows, as the splitter
// takes them. Shares that are not numbers are left to the splitter.
void check_shares(nb::handle splits) {
  const Py_ssize_t n = PyObject_Length(splits.ptr());
  if (n < 0) {
    PyErr_Clear();
    return;
  }
  nb::object shown = nb::hasattr(splits, "tolist") ? splits.attr("tolist")() : nb::borrow(splits);
  const std::string opening = "train_valid_test_splits " + repr_of(shown);
  if (n < 3) raise(PyExc_ValueError, opening + " must give three shares (training, validation, test)");
  nb::object real = lookup("numbers", "Real"), integral = lookup("numbers", "Integral");
  double share[3];
  bool whole[3];
  for (int i = 0; i < 3; ++i) {
    nb::object item = splits[nb::int_(i)];
    if (!is_instance(item, real)) return;
    share[i] = PyFloat_AsDouble(item.ptr());
    if (share[i] == -1.0 && PyErr_Occurred()) throw nb::python_error();
    whole[i] = is_instance(item, integral);
  }
  for (double s : share) {
    if (std::isnan(s)) raise(PyExc_ValueError, opening + " hold a share that is not a number");
  }
  for (double s : share) {
    if (s < 0) raise(PyExc_ValueError, opening + " hold a negative share");
  }
  if (share[0] == 0 && share[1] == 0 && share[2] == 0) {
    raise(PyExc_ValueError,
          opening + " are all 0: give the shares of training, validation and test rows, e.g. [0.6, 0.2, 0.2]");
  }
  const double valid = share[1], test = share[2];
  // A test share of 0 sets one row aside and splits the rest by the validation share alone.
  const bool no_training = test != 0 ? test >= 1 || valid + test >= 1 : !whole[1] && valid >= 1;
  if (no_training) {
    raise(PyExc_ValueError,
          opening + " leave no rows for training: the validation and test shares must add up to less than 1");
  }
  if (valid == 0) raise(PyExc_ValueError, opening + " give no validation rows: the validation share must be above 0");
}

constexpr const char* kTransformsHint =
    "transforms must be a list of transforms, e.g. [ConvertUnknownToNaN, Dropna, EncodeLabels] from "
    "ravo_core.transforms";

std::string transform_name(nb::handle transform) {
  nb::handle cls = PyType_Check(transform.ptr()) ? transform
                                                 : nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(transform.ptr())));
  return nb::cast<std::string>(cls.attr("__name__"));
}

bool is_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()); }

// A name in place of a transform would reach str.encode, whose complaint says nothing of
// the transforms; the whole list is checked before the first transform runs.
nb::list checked_transforms(nb::handle transforms) {
  auto refuse = [](const std::string& got) { raise(PyExc_TypeError, std::string(kTransformsHint) + "; got " + got); };
  if (is_text(transforms)) refuse("the text " + repr_of(transforms));
  if (has_attr(transforms, "encode")) refuse(transform_name(transforms) + " itself");
  PyObject* it = PyObject_GetIter(transforms.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    refuse(repr_of(transforms));
  }
  nb::list out = nb::list(nb::steal(it));
  for (std::size_t i = 0; i < nb::len(out); ++i) {
    nb::object tr = out[i];
    const std::string at = "transforms[" + std::to_string(i) + "], ";
    if (is_text(tr)) refuse(at + "the text " + repr_of(tr));
    if (!has_attr(tr, "encode")) refuse(at + repr_of(tr) + ", which has no encode operation");
  }
  return out;
}

Py_ssize_t row_count(nb::handle table) {
  const Py_ssize_t n = PyObject_Length(table.ptr());
  if (n < 0) PyErr_Clear();
  return n;
}

// A transform that drops rows can drop most of the table unnoticed (a marker in one column
// of every other row); more than a tenth of what it received is a warning.
void log_removed(nb::handle transform, Py_ssize_t received, Py_ssize_t kept) {
  if (received <= 0 || kept < 0 || kept >= received) return;
  const Py_ssize_t removed = received - kept;
  const double percent = 100.0 * static_cast<double>(removed) / static_cast<double>(received);
  char share[32];
  if (percent < 0.05) std::snprintf(share, sizeof share, "<0.1%%");
  else std::snprintf(share, sizeof share, "%.1f%%", percent);
  const std::string msg = transform_name(transform) + " removed " + std::to_string(removed) + " of " +
                          std::to_string(received) + " rows (" + share + ")";
  get_logger("ravo_core.dataset_loader").attr(removed * 10 > received ? "warning" : "info")(msg);
}

// Argument checks, column names and kinds, the generated protected column and the outcome
// checks, in the order the errors are reported.
Table checked_table(nb::handle self, nb::object data, nb::object label, nb::object names_col, nb::object cat_col,
                    nb::object cont_col, nb::object bias_params) {
  nb::object module = lookup("ravo_core", "dataset_loader");
  if (data.is_none()) raise(PyExc_ValueError, kNoData);
  if (label.is_none()) raise(PyExc_ValueError, kNoLabel);
  Table t;
  t.label_text = PyUnicode_Check(label.ptr()) ? label : nb::object(text_of(label));
  nb::object label_text = t.label_text;
  nb::setattr(self, "label", label_text);
  if (names_col.is_none()) raise(PyExc_ValueError, kNoNames);
  t.data = data;
  t.names = text_array(names_col);
  if (position(t.names, label_text) < 0) raise(PyExc_ValueError, kLabelMissing);
  check_columns(data, t.names, "");
  if (cat_col.is_none() || cont_col.is_none()) {
    nb::tuple kinds = nb::borrow<nb::tuple>(nb::tuple(
        module.attr("guess_cont_cat_col")(nb::arg("data") = data, nb::arg("names_col") = t.names)));
    std::vector<nb::object> pair = unpack(kinds, 2);
    t.cat = pair[0];
    t.cont = pair[1];
    // A frame's labels that are not texts come back categorical as labels and continuous as
    // names; their text forms must not stand in both kinds.
    nb::set cat_texts;
    for (nb::handle c : t.cat) cat_texts.add(c);
    nb::list cont_only;
    for (nb::handle c : t.cont) {
      if (!cat_texts.contains(c)) cont_only.append(c);
    }
    if (nb::len(cont_only) != nb::len(t.cont)) t.cont = text_array(cont_only);
  } else {
    t.cat = text_array(cat_col);
    t.cont = text_array(cont_col);
  }
  if (bias_params.is_none()) raise(PyExc_ValueError, kNoBiasParams);
  t.bias_params = bias_params;
  nb::object protected_name = bias_params.attr("protected");
  const bool named = truthy(protected_name);
  check_distinct_values(bias_params, named, label_text);
  if (named) {
    if (position(t.names, text_of(protected_name)) < 0) raise(PyExc_ValueError, kProtectedMissing);
    check_protected_is_not_label(protected_name, label_text);
  } else {
    add_generated_protected(t);
  }
  check_outcomes(t, label, label_text);
  if (named) check_groups(t);
  return t;
}

// Runs the transforms in order; the encoder map of the last one that made one.
nb::object run_transforms(Table& t, nb::handle transforms) {
  nb::object encoder = nb::none();
  if (transforms.is_none()) return encoder;
  nb::list listed = checked_transforms(transforms);
  nb::object before = t.data;
  for (nb::handle tr : listed) {
    const Py_ssize_t received = row_count(t.data);
    nb::object result = tr.attr("encode")(nb::arg("data") = t.data, nb::arg("cat_col") = t.cat,
                                          nb::arg("cont_col") = t.cont, nb::arg("bias_params") = t.bias_params);
    std::vector<nb::object> pair = unpack(result, 2);
    t.data = pair[0];
    log_removed(tr, received, row_count(t.data));
    // A later transform that makes no map (dropping rows) leaves the table encoded.
    if (!pair[1].is_none()) encoder = pair[1];
  }
  check_transformed(before, t.data, t.names);
  return encoder;
}

// The caller's record, and the one the pipelines use: with label codes when there is a map.
void set_bias_params(nb::handle self, const Table& t, nb::handle encoder, nb::handle label) {
  nb::setattr(self, "encoder", encoder);
  nb::setattr(self, "natural_bias_params", t.bias_params);
  if (encoder.is_none()) {
    nb::setattr(self, "bias_params", t.bias_params);
    return;
  }
  nb::object bp = t.bias_params;
  nb::object group = bp.attr("protected");
  nb::object by_group = encoder_of(encoder, group);
  nb::object privileged = code_of(by_group, bp.attr("privileged"), kPrivilegedMissing, group);
  nb::object unprivileged = code_of(by_group, bp.attr("unprivileged"), kUnprivilegedMissing, group);
  // Unequal values with one text form (1 and "1") get one code: one group again.
  if (equal(privileged, unprivileged)) {
    raise(PyExc_ValueError, "privileged " + repr_of(bp.attr("privileged")) + " and unprivileged " +
                                repr_of(bp.attr("unprivileged")) + " are both code " +
                                nb::cast<std::string>(text_of(privileged)) + " of " +
                                nb::cast<std::string>(text_of(group)) +
                                " once encoded: the two groups must be different values of the protected column");
  }
  nb::object by_label = encoder_of(encoder, label);
  nb::object positive =
      code_of(by_label, bp.attr("positive_outcome_label"), "'bias_params' positive outcome label ", label);
  nb::object negative =
      code_of(by_label, bp.attr("negative_outcome_label"), "'bias_params' negative outcome label ", label);
  if (equal(positive, negative)) {
    raise(PyExc_ValueError, "positive_outcome_label " + repr_of(bp.attr("positive_outcome_label")) +
                                " and negative_outcome_label " + repr_of(bp.attr("negative_outcome_label")) +
                                " are both code " + nb::cast<std::string>(text_of(positive)) + " of " +
                                nb::cast<std::string>(text_of(label)) +
                                " once encoded: the two outcomes must be different values of the label column");
  }
  nb::setattr(self, "bias_params",
              lookup("ravo_core.biasparams", "BiasParams")(bp.attr("protected"), privileged, unprivileged, positive,
                                                           negative));
}

// Training, validation and test positions; sets `splits`.
std::vector<nb::object> split_positions(nb::handle self, nb::handle matrix, nb::handle splits) {
  nb::object module = lookup("ravo_core", "dataset_loader");
  nb::setattr(self, "splits", nb::none());
  if (splits.is_none()) {
    nb::list defaults;
    for (double s : {0.6, 0.2, 0.2}) defaults.append(nb::float_(s));
    nb::setattr(self, "splits", defaults);
    return unpack(module.attr("split_dataset")(matrix, self.attr("splits"), self.attr("random_seed")), 3);
  }
  if (PyList_Check(splits[nb::int_(0)].ptr())) {
    std::vector<nb::object> parts = unpack(splits, 3);
    std::size_t total = 0;
    for (auto& p : parts) total += nb::len(p);
    if (total == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    nb::list shares;
    for (auto& p : parts) shares.append(nb::float_(static_cast<double>(nb::len(p)) / static_cast<double>(total)));
    nb::setattr(self, "splits", shares);
    return parts;
  }
  check_shares(splits);
  nb::setattr(self, "splits", proportions(splits));
  return unpack(module.attr("split_dataset")(matrix, splits, self.attr("random_seed")), 3);
}

void loader_init(nb::handle self, nb::object data, nb::object label, nb::object names_col, nb::object cat_col,
                 nb::object cont_col, nb::object bias_params, nb::object train_valid_test_splits,
                 nb::object transforms, nb::object random_seed, nb::object name) {
  nb::object np = numpy();
  Table t = checked_table(self, data, label, names_col, cat_col, cont_col, bias_params);
  nb::object label_text = t.label_text;

  nb::setattr(self, "random_seed", random_seed);
  nb::object encoder = run_transforms(t, transforms);
  set_bias_params(self, t, encoder, label);

  nb::object matrix = np.attr("asarray")(t.data);
  t.data = nb::none();
  std::vector<nb::object> parts = split_positions(self, matrix, train_valid_test_splits);

  // The protected and label columns leave the features.
  nb::object protected_text = text_of(self.attr("bias_params").attr("protected"));
  const Py_ssize_t p = position(t.names, protected_text);
  const Py_ssize_t q = position(t.names, label_text);
  if (p < 0 || q < 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
  nb::object protected_values = whole_column(matrix, p);
  nb::object label_values = whole_column(matrix, q);
  t.names = without(t.names, p);
  for (nb::object* kinds : {&t.cat, &t.cont}) {
    Py_ssize_t at = position(*kinds, protected_text);
    if (at >= 0) *kinds = without(*kinds, at);
  }
  const Py_ssize_t q2 = position(t.names, label_text);
  if (q2 < 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
  t.names = without(t.names, q2);
  for (nb::object* kinds : {&t.cat, &t.cont}) {
    Py_ssize_t at = position(*kinds, label_text);
    if (at >= 0) *kinds = without(*kinds, at);
  }
  const Py_ssize_t removed_label = q2 < p ? q2 : q2 + 1;  // position in the full matrix
  const Py_ssize_t ncols = column_count(matrix, " after the transforms");
  nb::list keep;
  for (Py_ssize_t j = 0; j < ncols; ++j) {
    if (j != p && j != removed_label) keep.append(nb::int_(j));
  }
  nb::object keep_idx = np.attr("asarray")(keep, nb::arg("dtype") = "int64");

  // Subsets: every one is a new array (advanced indexing copies), so the dataset may
  // freeze them without touching anything else.
  nb::object subsets[3][3];
  for (int i = 0; i < 3; ++i) {
    nb::object rows = index_array(parts[i]);
    subsets[i][0] = take(matrix, parts[i], keep_idx);
    subsets[i][1] = label_values[rows];
    subsets[i][2] = protected_values[rows];
  }
  // The whole matrix is no longer needed once the parts exist.
  matrix = protected_values = label_values = nb::none();
  nb::dict col;
  col["features_col"] = t.names;
  col["cat_col"] = t.cat;
  col["cont_col"] = t.cont;

  nb::object dataset = lookup("ravo_core.dataset", "Dataset")(
      nb::arg("x_train") = subsets[0][0], nb::arg("y_train") = subsets[0][1], nb::arg("protected_train") = subsets[0][2],
      nb::arg("x_valid") = subsets[1][0], nb::arg("y_valid") = subsets[1][1], nb::arg("protected_valid") = subsets[1][2],
      nb::arg("col") = col, nb::arg("history") = nb::list(), nb::arg("name") = name);
  nb::setattr(self, "initial_dataset", dataset);
  nb::list history;
  history.append(dataset.attr("get_dataset_history")());
  nb::setattr(self, "history", history);
  nb::setattr(self, "test_data", nb::make_tuple(subsets[2][0], subsets[2][1], subsets[2][2]));
  nb::setattr(self, "repaired_datasets", nb::list());
}

nb::object build(nb::handle loader_cls, nb::object data, nb::object label, nb::object names_col, nb::object cat_col,
                 nb::object cont_col, nb::object bias_params, nb::object splits, nb::object transforms,
                 nb::object random_seed, nb::object name) {
  if (names_col.is_none()) names_col = data.attr("columns").attr("tolist")();
  return loader_cls(nb::arg("data") = data, nb::arg("label") = label, nb::arg("names_col") = names_col,
                    nb::arg("cat_col") = cat_col, nb::arg("cont_col") = cont_col, nb::arg("bias_params") = bias_params,
                    nb::arg("transforms") = transforms, nb::arg("train_valid_test_splits") = splits,
                    nb::arg("random_seed") = random_seed, nb::arg("name") = name);
}

constexpr const char* kLoaderDoc =
    "Dataset manager: checks a table, applies the transforms and the label encoding, and splits it\n"
    "into the initial Dataset (training and validation parts) and the test part.\n\n"
    "data: the whole table (a pandas DataFrame, or a 2-D NumPy array whose columns names_col names)\n"
    "label: name of the label column\n"
    "names_col: names of all columns, in column order\n"
    "cat_col, cont_col: names of the categorical and continuous columns (guessed when either is None)\n"
    "bias_params: BiasParams of the analysis; without a protected column, a random one is generated\n"
    "train_valid_test_splits: three proportions, or three lists of row positions ([0.6, 0.2, 0.2])\n"
    "transforms: a list of transforms applied in order (ConvertUnknownToNaN, Dropna, EncodeLabels, ...);\n"
    "    the rows each one removes are logged to 'ravo_core.dataset_loader'\n"
    "random_seed: seed of the row split\n"
    "name: name of the initial dataset";

constexpr const char* kParams =
    "\n\nlabel: name of the label column\n"
    "names_col: names of all columns, in column order (default: the frame's column labels)\n"
    "cat_col, cont_col: names of the categorical and continuous columns (guessed when either is None)\n"
    "bias_params: BiasParams of the analysis\n"
    "train_valid_test_splits: three proportions, or three lists of row positions ([0.6, 0.2, 0.2])\n"
    "transforms: a list of transforms applied in order\n"
    "random_seed: seed of the row split\n"
    "name: name of the initial dataset";

}  // namespace

void init_dataset_loader(nb::module_& root) {
  nb::module_ m = submodule(root, "dataset_loader");
  // Looked up here at call time, so replacing them on this module takes effect.
  m.attr("split_dataset") = lookup("ravo_core.utils", "split_dataset");
  m.attr("guess_cont_cat_col") = lookup("ravo_core.utils", "guess_cont_cat_col");

  ClassBuilder c(m, "DatasetLoader", kLoaderDoc);
  c.def("__init__", &loader_init, nb::arg("data").none() = nb::none(), nb::arg("label").none() = nb::none(),
        nb::arg("names_col").none() = nb::none(), nb::arg("cat_col").none() = nb::none(),
        nb::arg("cont_col").none() = nb::none(), nb::arg("bias_params").none() = nb::none(),
        nb::arg("train_valid_test_splits").none() = nb::none(), nb::arg("transforms").none() = nb::none(),
        nb::arg("random_seed").none() = 2, nb::arg("name").none() = nb::none());
  c.def("get_initial_dataset", [](nb::handle self) { return self.attr("initial_dataset"); });
  c.def("get_test_data", [](nb::handle self) { return self.attr("test_data"); });
  c.def("get_all_repaired_dataset", [](nb::handle self) { return nb::iter(self.attr("repaired_datasets")); });
  c.def("get_latest_repaired_dataset",
        [](nb::handle self) { return self.attr("repaired_datasets")[nb::int_(-1)]; });
  c.def(
      "insert_repaired_dataset",
      [](nb::handle self, nb::handle dataset) {
        self.attr("repaired_datasets").attr("append")(dataset);
        self.attr("history").attr("append")(dataset.attr("get_dataset_history")());
      },
      nb::arg("dataset").none(),
      "Add a repaired dataset and record its history. Use this rather than appending to\n"
      "repaired_datasets, which records no history.");
  c.def(
      "__getstate__",
      [](nb::handle self) {
        nb::dict state = nb::borrow<nb::dict>(instance_dict(self).attr("copy")());
        for (const char* k : {"initial_dataset", "test_data", "repaired_datasets", "history"}) state[k] = nb::none();
        return state;
      },
      "Create a state for pickling this loader");
  nb::object loader_cls = c.finish();

  m.def(
      "dataset_loader_from_pandas",
      [loader_cls](nb::object data, nb::object label, nb::object names_col, nb::object cat_col, nb::object cont_col,
                   nb::object bias_params, nb::object splits, nb::object transforms, nb::object random_seed,
                   nb::object name, nb::kwargs) {
        if (!is_instance(data, pandas().attr("DataFrame"))) raise(PyExc_TypeError, kNotFrame);
        return build(loader_cls, data, label, names_col, cat_col, cont_col, bias_params, splits, transforms,
                     random_seed, name);
      },
      nb::arg("data").none() = nb::none(), nb::arg("label").none() = nb::none(),
      nb::arg("names_col").none() = nb::none(), nb::arg("cat_col").none() = nb::none(),
      nb::arg("cont_col").none() = nb::none(), nb::arg("bias_params").none() = nb::none(),
      nb::arg("train_valid_test_splits").none() = nb::none(), nb::arg("transforms").none() = nb::none(),
      nb::arg("random_seed").none() = 2, nb::arg("name").none() = nb::none(), nb::arg("kwargs"),
      (std::string("Read a pandas DataFrame into the Ravo DatasetLoader class.\n\ndata: the table") + kParams).c_str());
  m.def(
      "dataset_loader_from_csv",
      [loader_cls](nb::object filepath, nb::object label, nb::object names_col, nb::object cat_col,
                   nb::object cont_col, nb::object bias_params, nb::object splits, nb::object transforms,
                   nb::object random_seed, nb::object name, nb::kwargs kwargs) {
        if (filepath.equal(nb::str(""))) raise(PyExc_ValueError, kBadPath);
        nb::object data = pandas().attr("read_csv")(filepath, **kwargs);
        return build(loader_cls, data, label, names_col, cat_col, cont_col, bias_params, splits, transforms,
                     random_seed, name);
      },
      nb::arg("filepath").none() = nb::none(), nb::arg("label").none() = nb::none(),
      nb::arg("names_col").none() = nb::none(), nb::arg("cat_col").none() = nb::none(),
      nb::arg("cont_col").none() = nb::none(), nb::arg("bias_params").none() = nb::none(),
      nb::arg("train_valid_test_splits").none() = nb::none(), nb::arg("transforms").none() = nb::none(),
      nb::arg("random_seed").none() = 2, nb::arg("name").none() = nb::none(), nb::arg("kwargs"),
      (std::string("Read a csv file into the Ravo DatasetLoader class.\n\nfilepath: path of the csv file; further "
                   "keyword arguments are options of pandas.read_csv") +
       kParams)
          .c_str());
  m.attr("__all__") = nb::make_tuple("DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas");
}

}  // namespace ravo::py
