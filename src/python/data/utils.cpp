// ravo_core.utils: row splitting, column kinds, guarded correlations, biased-group flags,
// object files and the package's sample data.
#include "engine/data/codes.h"
#include "engine/data/correlation.h"
#include "engine/data/biased_groups.h"
#include "python/data/dataset_arrays.h"
#include "python/core/modules.h"

#include <set>
#include <string_view>

namespace ravo::py {
namespace {

// ---- correlations -------------------------------------------------------------------

// A one-dimensional array of booleans, integers or floats, as int64 (booleans and
// integers: distinctness survives the cast) or float64; none for anything else.
struct NumericColumn {
  // Held here so the memory that a Buffer views stays alive until the correlation has been
  // computed.
  nb::object array;
  // Says whether the array is read as double or as int64. It must match the cast made in
  // numeric_column, because readers pick the element type from this flag alone.
  bool floating = false;
};

// Returns false without touching `out` for arrays that are not one-dimensional and for other kinds
// such as text or objects. The caller then falls back to NumPy.
bool numeric_column(nb::handle values, NumericColumn& out) {
  nb::object dtype = values.attr("dtype");
  if (nb::cast<int>(values.attr("ndim")) != 1) return false;
  char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
  if (kind == 'b' || kind == 'i' || kind == 'u') {
    out.array = contiguous(values, "int64");
    out.floating = false;
    return true;
  }
  if (kind == 'f') {
    out.array = contiguous(values, "float64");
    out.floating = true;
    return true;
  }
  return false;
}

bool two_distinct(const NumericColumn& c) {
  // Declaration order matters: `unlocked` is destroyed before `b`, so the interpreter lock is held
  // again when the Buffer goes away.
  Buffer b(c.array);
  nb::gil_scoped_release unlocked;
  return c.floating ? stats::has_two_distinct(b.data<double>(), b.size())
                    : stats::has_two_distinct(b.data<std::int64_t>(), b.size());
}

// Fewer than two distinct values: NaN counts as a value.
bool guard_fails(nb::handle original, const nb::object& asarray, NumericColumn& col, bool& numeric) {
  // `col` is only filled when `numeric` comes out true. guarded_corr reuses it then, so the cast
  // made for the guard also serves the correlation.
  numeric = numeric_column(asarray, col);
  if (numeric) return !two_distinct(col);
  return nb::len(numpy().attr("unique")(original)) < 2;
}

// The correlation of x with y, or None when a guard answers 0.0.
nb::object guarded_corr(nb::handle x, nb::handle y) {
  // x is judged completely before y is converted, so a constant x answers None even if y could not
  // be turned into an array.
  nb::object np = numpy();
  nb::object ax = np.attr("asarray")(x);
  NumericColumn cx, cy;
  bool nx = false, ny = false;
  if (guard_fails(x, ax, cx, nx)) return nb::none();
  nb::object ay = np.attr("asarray")(y);
  if (guard_fails(y, ay, cy, ny)) return nb::none();
  double r;
  // One size is passed for both arrays, so equal lengths are a precondition of the native call.
  // Unequal lengths go to np.corrcoef, which raises its own error.
  if (nx && ny && nb::len(ax) == nb::len(ay)) {
    nb::object fx = cx.floating ? cx.array : contiguous(cx.array, "float64");
    nb::object fy = cy.floating ? cy.array : contiguous(cy.array, "float64");
    Buffer bx(fx), by(fy);
    // The lock is released only within this branch. The NumPy calls in the other branch and after
    // it need it held, which is why `r` is declared outside.
    nb::gil_scoped_release unlocked;
    r = stats::pearson(bx.data<double>(), by.data<double>(), bx.size());
  } else {
    // Anything the native path does not cover is left to NumPy, with its own errors.
    r = nb::cast<double>(np.attr("corrcoef")(x, y)[nb::make_tuple(0, 1)]);
  }
  // NaN counts as a distinct value in the guards, so a column like [1, NaN] passes them. A NaN
  // result is caught here and becomes None like a failed guard.
  if (std::isnan(r)) return nb::none();
  return np.attr("float64")(r);
}

// An answer of 0.0 can therefore mean a constant column, an undefined result or a true zero
// correlation; callers cannot tell them apart.
nb::object safecorrcoef(nb::handle x, nb::handle y) {
  nb::object r = guarded_corr(x, y);
  return r.is_none() ? nb::float_(0.0) : r;
}

// Same guards as safecorrcoef, with the sign dropped at the end: a correlation of -0.8 comes back
// as 0.8.
nb::object abscorrcoef(nb::handle x, nb::handle y) {
  nb::object r = guarded_corr(x, y);
  return r.is_none() ? nb::float_(0.0) : numpy().attr("abs")(r);
}

// ---- biased groups ------------------------------------------------------------------

nb::list flag_biased_groups(nb::handle metric_group, nb::handle cutoff) {
  // `keys` and `values` are parallel: flag_biased sees only the numbers and answers with indexes,
  // which lead back to the group at the same position.
  std::vector<nb::object> keys;
  std::vector<double> values;
  for (nb::handle item : metric_group.attr("items")()) {
    std::vector<nb::object> kv = unpack(item, 2);
    double v = PyFloat_AsDouble(kv[1].ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legitimate metric, so only a
    // pending Python error marks a failure. The cutoff is checked the same way.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    keys.push_back(kv[0]);
    values.push_back(v);
  }
  double c = PyFloat_AsDouble(cutoff.ptr());
  if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
  std::vector<std::size_t> flagged = stats::flag_biased(values, c);
  nb::list out;
  for (std::size_t i : flagged) out.append(keys[i]);
  return out;
}

// ---- row splitting and column kinds -------------------------------------------------

nb::tuple positions(nb::handle part) { return nb::tuple(part.attr("tolist")()); }

// Only splits[1] (validation) and splits[2] (test) are read; the training part is whatever
// remains. The result is three tuples of row positions, not index labels, in the order training,
// validation, test.
nb::tuple split_dataset(nb::handle df, nb::handle splits, nb::handle random_seed) {
  nb::object np = numpy();
  nb::object tts = lookup("sklearn.model_selection", "train_test_split");
  const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(df));
  nb::object valid_share = splits[1];
  nb::object test_share = splits[2];
  // Python equality, so both 0 and 0.0 match. The validation share then applies to the other n - 1
  // rows: with 101 rows and a share of 0.2, 100 rows are split 80 to 20 and the test part is
  // (100,).
  if (test_share.equal(nb::int_(0))) {
    // The last row alone is the test part.
    nb::list tv = nb::list(
        tts(np.attr("arange")(n > 0 ? n - 1 : 0), nb::arg("test_size") = valid_share,
            nb::arg("random_state") = random_seed));
    nb::tuple test = nb::make_tuple(nb::int_(n - 1));
    return nb::make_tuple(positions(tv[0]), positions(tv[1]), test);
  }
  // With 100 rows and shares of 0.2 for validation and 0.2 for test, this sets 20 rows aside and
  // leaves 80. The adjusted share is 0.2 / 0.8 = 0.25, which gives 20 validation rows and 60
  // training rows.
  nb::list first = nb::list(
      tts(np.attr("arange")(n), nb::arg("test_size") = test_share, nb::arg("random_state") = random_seed));
  // The validation share is of all rows, so it grows on what the test part leaves.
  nb::object adjusted = valid_share / (nb::int_(1) - test_share);
  // first[0] already holds positions in the full table, so splitting it again yields usable
  // positions without mapping back.
  nb::list second = nb::list(
      tts(first[0], nb::arg("test_size") = adjusted, nb::arg("random_state") = random_seed));
  return nb::make_tuple(positions(second[0]), positions(second[1]), positions(first[1]));
}

// Compared with the dtype's exact name. Types left out, such as bool, int8 and the unsigned
// integers, count as non-numeric, so guess_cont_cat_col calls their columns categorical.
const std::set<std::string_view> kNumericTypes = {"int16", "int32", "int64", "float16", "float32", "float64"};
// The comparison is strict: 9 distinct values in 10000 rows give 0.0009 and count as few, while 10
// give exactly 0.001 and do not. A column of 1000 rows or fewer cannot fall below it, since one
// distinct value is already 1/1000.
constexpr double kCategoricalRatio = 0.001;

bool numeric_dtype(nb::handle dtype) {
  // The temporary string lives until the end of the full expression, long enough for the
  // string_view lookup. The set's own views point at literals.
  return kNumericTypes.count(nb::cast<std::string>(dtype.attr("name"))) != 0;
}

// Whether a numeric column has fewer than one distinct value per thousand rows.
bool few_distinct_numeric(nb::handle column) {
  const std::string kind = nb::cast<std::string>(column.attr("dtype").attr("kind"));
  const bool floating = kind == "f";
  // The widening to eight bytes is exact for the types in kNumericTypes, so it neither merges nor
  // splits distinct values.
  nb::object arr = contiguous(column, floating ? "float64" : "int64");
  Buffer b(arr);
  nb::gil_scoped_release unlocked;
  return floating ? dataset::distinct_ratio_below(b.data<double>(), b.size(), kCategoricalRatio)
                  : dataset::distinct_ratio_below(b.data<std::int64_t>(), b.size(), kCategoricalRatio);
}

// Distinct count over rows for a column of any type, through the table library.
bool few_distinct_any(nb::handle series, std::size_t rows) {
  // Missing values count as one value, so an entirely missing column has one distinct value rather
  // than none.
  std::size_t distinct = nb::cast<std::size_t>(series.attr("nunique")(nb::arg("dropna") = false));
  return static_cast<double>(distinct) / static_cast<double>(rows) < kCategoricalRatio;
}

// The distinct ratio divides by the row count, so guess_cont_cat_col calls this before its column
// loops when there are columns but no rows.
[[noreturn]] void no_rows() { raise(PyExc_ZeroDivisionError, "division by zero"); }

// Labels that are not texts become texts here, so a column labelled 3 is reported as "3".
nb::object text_array(const nb::list& names) {
  nb::list texts;
  for (nb::handle n : names) texts.append(text_of(n));
  return numpy().attr("array")(texts, nb::arg("dtype") = "str");
}

// For a frame, the categorical names come from the frame's own columns, and names_col only
// supplies the candidates for the continuous list. Data that is neither a frame nor a
// two-dimensional array leaves the categorical list empty, so all names end up continuous.
nb::tuple guess_cont_cat_col(nb::object data, nb::object names_col) {
  if (names_col.is_none()) raise(PyExc_TypeError, "'NoneType' object is not iterable");
  // Copied into a list because the names are indexed by column and walked again at the end, which
  // a one-shot iterator would not allow.
  nb::list names = nb::list(names_col);
  nb::list categorical;  // in column order, each name once
  nb::set seen;
  auto add = [&](nb::handle name) {
    if (!seen.contains(name)) {
      seen.add(name);
      categorical.append(name);
    }
  };
  nb::object np = numpy();
  if (is_instance(data, pandas().attr("DataFrame"))) {
    const std::size_t rows = nb::len(data);
    nb::object columns = data.attr("columns");
    if (rows == 0 && nb::len(columns) > 0) no_rows();
    const Py_ssize_t ncols = static_cast<Py_ssize_t>(nb::len(columns));
    for (Py_ssize_t j = 0; j < ncols; ++j) {
      nb::object label = columns[nb::int_(j)];
      // Selected by position, because selecting by a repeated label would return several columns
      // at once.
      nb::object series = data.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
      // A non-numeric column is categorical whatever its values; no count needed.
      if (!numeric_dtype(series.attr("dtype"))) {
        add(label);
        continue;
      }
      nb::object dtype = series.attr("dtype");
      bool few = is_instance(dtype, np.attr("dtype")) ? few_distinct_numeric(series.attr("to_numpy")())
                                                       : few_distinct_any(series, rows);
      if (few) add(label);
    }
  } else if (is_instance(data, np.attr("ndarray")) && nb::cast<int>(data.attr("ndim")) == 2) {
    nb::tuple shape = nb::borrow<nb::tuple>(data.attr("shape"));
    const std::size_t rows = nb::cast<std::size_t>(shape[0]);
    const Py_ssize_t ncols = nb::cast<Py_ssize_t>(shape[1]);
    if (rows == 0 && ncols > 0) no_rows();
    // An array has a single element type, so one check settles it for all columns. Names belong to
    // columns by position, so names_col needs an entry for each column.
    if (numeric_dtype(data.attr("dtype"))) {
      for (Py_ssize_t j = 0; j < ncols; ++j) {
        nb::object column = data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        if (few_distinct_numeric(column)) add(names[j]);
      }
    } else {
      // Any other element type makes every column categorical.
      for (nb::handle n : names) add(n);
    }
  }
  // What was not marked categorical is continuous, in the order of names_col and with repeats
  // dropped.
  nb::list continuous;
  nb::set cont_seen;
  for (nb::handle n : names) {
    if (seen.contains(n) || cont_seen.contains(n)) continue;
    cont_seen.add(n);
    continuous.append(n);
  }
  return nb::make_tuple(text_array(categorical), text_array(continuous));
}

// ---- object files and sample data ---------------------------------------------------

constexpr int kPickleProtocol = 4;

void save_obj(nb::handle obj, nb::handle name, nb::handle path) {
  // No separator is added: path "out/" and name "m" give "out/m.pkl", but path "out" gives
  // "outm.pkl".
  nb::object target = nb::borrow(path) + nb::borrow(name) + nb::str(".pkl");  // plain concatenation
  nb::object os = nb::module_::import_("os");
  nb::object folder = os.attr("path").attr("dirname")(target);
  nb::object base = os.attr("path").attr("basename")(target);
  // Written beside the target and renamed over it, so a failed pickle leaves any existing
  // file as it was.
  nb::object open = ClassBuilder::builtin("open");
  nb::object uuid4 = lookup("uuid", "uuid4");
  nb::object tmp, file;
  for (int attempt = 0;; ++attempt) {
    // The temporary file sits in the target's own folder so that the final rename stays within one
    // file system.
    tmp = os.attr("path").attr("join")(folder, nb::str(".{}.{}.tmp").format(base, uuid4().attr("hex")));
    try {
      // Mode "x" refuses an existing file, so a name clash raises an error instead of overwriting
      // someone else's file.
      file = open(tmp, "xb");
      break;
    } catch (nb::python_error& e) {
      // Only a name clash is retried, with a fresh identifier, up to ten opens in all. Other
      // errors, such as a missing folder, leave at once.
      if (!e.matches(PyExc_FileExistsError) || attempt > 8) throw;
    }
  }
  try {
    try {
      lookup("pickle", "dump")(obj, file, nb::arg("protocol") = kPickleProtocol);
    } catch (...) {
      // Closed before the outer handler unlinks the file, since some platforms refuse to delete an
      // open file.
      file.attr("close")();
      throw;
    }
    // Closing flushes the remaining bytes, so it must come before the rename. If it fails, the
    // target is not replaced.
    file.attr("close")();
    os.attr("replace")(tmp, target);
  } catch (...) {
    // A failed clean-up is swallowed so that the caller sees the error that stopped the save.
    try {
      os.attr("unlink")(tmp);
    } catch (nb::python_error&) {
    }
    throw;
  }
}

nb::object load_obj(nb::handle name, nb::handle path) {
  // The `/` operator does the joining, so a path object supplies the separator that save_obj
  // expects within its text.
  nb::object file = nb::borrow(path) / (nb::borrow(name) + nb::str(".pkl"));
  nb::object f = ClassBuilder::builtin("open")(file, "rb");
  try {
    nb::object obj = lookup("pickle", "load")(f);
    f.attr("close")();
    return obj;
  } catch (...) {
    f.attr("close")();
    throw;
  }
}

nb::object sample_data_path(nb::handle folder_name) {
  // Reads the already imported package from sys.modules, so "ravo_core" must be registered there
  // before this runs.
  nb::object module = nb::borrow<nb::dict>(lookup("sys", "modules"))["ravo_core"];
  nb::object path_type = lookup("pathlib", "Path");
  nb::object location = path_type(module.attr("__file__"));
  std::string file_name = nb::cast<std::string>(location.attr("name"));
  // The package front (a source file or the compiled module) sits inside the package
  // folder; a lone module file sits beside it.
  bool front = file_name.ends_with(".py") || file_name.rfind("__init__.", 0) == 0;
  // For lib/ravo_core/__init__.py the parent is already the package folder, giving
  // lib/ravo_core/sample_data. For a lone module file in lib the parent is lib, so the package
  // folder is added to reach the same place.
  nb::object parent = location.attr("parent");
  if (front) return parent / folder_name;
  return parent / nb::str("ravo_core") / folder_name;
}

nb::object load_sample(nb::handle filename) {
  if (!PyUnicode_Check(filename.ptr())) raise(PyExc_TypeError, "a sample name must be a text");
  std::string name = nb::cast<std::string>(filename);
  // Checked before the name is joined to a folder. Both slashes are refused on every platform, and
  // ".." is refused anywhere, so even "a..b" fails.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "'" + name + "' is not a sample name: give a plain file name, without folders");
  }
  nb::object folder = sample_data_path(nb::str("sample_data"));
  // Captures `name` by reference and tests it with a suffix appended.
  auto exists = [&](const char* suffix) {
    return truthy((folder / nb::str((name + "." + suffix).c_str())).attr("exists")());
  };
  // "iris" becomes "iris.pkl" if that file exists, otherwise "iris.csv" if that does. A name given
  // with its suffix normally matches neither test and stays as it is.
  if (exists("pkl")) name += ".pkl";
  else if (exists("csv")) name += ".csv";
  nb::object file = folder / nb::str(name.c_str());
  bool pkl = name.ends_with(".pkl"), csv = name.ends_with(".csv");
  // Tested before the suffix, so a missing "notes.txt" is reported as not found, and an existing
  // one as the wrong kind of file.
  if (!truthy(file.attr("is_file")())) {
    // The three arguments (error number, message, file name) make Python fill in errno and
    // filename on the exception.
    nb::object err = nb::handle(PyExc_FileNotFoundError)(
        nb::int_(ENOENT), nb::str(("No sample named '" + nb::cast<std::string>(filename) + "'").c_str()),
        nb::str(file));
    PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
    throw nb::python_error();
  }
  if (!pkl && !csv) raise(PyExc_ValueError, "sample '" + name + "' is neither an object file (.pkl) nor a table (.csv)");
  nb::object f = ClassBuilder::builtin("open")(file, "rb");
  try {
    nb::object out = pkl ? lookup("pickle", "load")(f) : pandas().attr("read_csv")(f);
    f.attr("close")();
    return out;
  } catch (...) {
    f.attr("close")();
    throw;
  }
}

// What the module imports, resolved when first read so that importing the package stays
// light.
nb::object module_getattr(nb::str name) {
  std::string_view n = name.c_str();
  if (n == "pd") return pandas();
  if (n == "np") return numpy();
  if (n == "train_test_split") return lookup("sklearn.model_selection", "train_test_split");
  // It has to be an AttributeError: hasattr and getattr with a default rely on that type to treat
  // a name as absent.
  PyErr_Format(PyExc_AttributeError, "module 'ravo_core.utils' has no attribute '%U'", name.ptr());
  throw nb::python_error();
}

}  // namespace

void init_utils(nb::module_& root) {
  nb::module_ m = submodule(root, "utils");
  // These come from the standard library and are set at once; pandas, NumPy and scikit-learn names
  // wait for module_getattr.
  m.attr("Path") = lookup("pathlib", "Path");
  m.attr("pickle") = nb::module_::import_("pickle");
  m.attr("sys") = nb::module_::import_("sys");
  m.attr("Any") = lookup("typing", "Any");
  m.def("__getattr__", &module_getattr, nb::arg("name"));

  m.def("abscorrcoef", &abscorrcoef, nb::arg("x"), nb::arg("y"));
  m.def("safecorrcoef", &safecorrcoef, nb::arg("x"), nb::arg("y"));
  m.def("guess_cont_cat_col", &guess_cont_cat_col, nb::arg("data").none() = nb::none(),
        nb::arg("names_col").none() = nb::none());
  m.def("split_dataset", &split_dataset, nb::arg("df").none(), nb::arg("splits").none(), nb::arg("random_seed").none());
  m.def("save_obj", &save_obj, nb::arg("obj").none(), nb::arg("name").none(), nb::arg("path").none());
  m.def("load_obj", &load_obj, nb::arg("name").none(), nb::arg("path").none(),
        "Read the object stored in the file `name`.pkl inside the folder `path` (a path object).\n\n"
        "Reading a pickle runs code chosen by whoever wrote the file: open trusted files only.");
  m.def("flag_biased_groups", &flag_biased_groups, nb::arg("metric_group"), nb::arg("cutoff"),
        "Return the most biased groups, most biased first.\n\n"
        "metric_group: dictionary whose key is the segment label or group identifier and whose value is\n"
        "100 * (result of the privileged group - result of the unprivileged group).\n"
        "cutoff: share of the groups that may be flagged.");
  m.def("_get_sample_data_path", &sample_data_path, nb::arg("folder_name") = "sample_data",
        "Return the folder in which the sample data lives (or the folder `folder_name` beside it).");
  m.def("load_sample", &load_sample, nb::arg("filename").none(),
        "Load example data from the sample data folder: an object file (.pkl) or a table (.csv), named\n"
        "with or without its suffix (the object file wins when both exist).");
}

}  // namespace ravo::py
