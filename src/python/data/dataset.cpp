// ravo_core.dataset: the record of one training/validation split of a table.
#include "python/data/dataset_arrays.h"
#include "python/core/modules.h"

namespace ravo::py {
namespace {

// Builds the Python class Dataset, which holds the arrays of a split together with column names,
// neighbour data and lineage. The constructor stores the arrays, locks them against writing,
// hashes each one and appends its own id, name and checksum to a copy of the parent's history. The
// remaining methods only read the attributes set there. This list fixes the attribute names and
// their order, which the constructor's local array must match.
constexpr const char* kArrays[] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"};

[[noreturn]] void assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  throw nb::python_error();
}

// hash(array.tobytes()), without the copy when the array is one C-ordered block.
nb::int_ bytes_hash(nb::handle array) {
  // A strided or Fortran-ordered array refuses this request and takes the tobytes() path, which
  // writes elements in C order. Equal contents therefore hash the same whatever their memory
  // layout.
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
    // The function Python itself uses for bytes objects, so both paths agree. Python salts it per
    // process unless the hash seed is fixed, so checksums from different runs are not comparable
    // by default.
    Py_hash_t h = _Py_HashBytes(view.buf, view.len);
    PyBuffer_Release(&view);
    return nb::int_(static_cast<long long>(h));
  }
  // The refused buffer request left an exception set, which must be gone before more Python calls
  // are made.
  PyErr_Clear();
  nb::object bytes = array.attr("tobytes")();
  Py_hash_t h = PyObject_Hash(bytes.ptr());
  if (h == -1 && PyErr_Occurred()) throw nb::python_error();
  return nb::int_(static_cast<long long>(h));
}

void dataset_init(nb::handle self, nb::object x_train, nb::object y_train, nb::object protected_train,
                  nb::object x_valid, nb::object y_valid, nb::object protected_valid, nb::object col,
                  nb::object distances_train, nb::object indices_train, nb::object distances_valid,
                  nb::object indices_valid, nb::object history, nb::object name) {
  // The checks come before the first setattr, so a rejected call leaves no attributes behind.
  if (col.is_none()) assertion_failed();
  if (history.is_none()) history = nb::list();
  if (x_train.is_none() || x_valid.is_none()) assertion_failed();
  nb::object arrays[] = {x_train, y_train, protected_train, x_valid, y_valid, protected_valid};
  for (int i = 0; i < 6; ++i) nb::setattr(self, kArrays[i], arrays[i]);
  nb::setattr(self, "col", col);
  // The caller's arrays themselves become read-only: builders that keep writing pass copies.
  for (auto& a : arrays) nb::setattr(a.attr("flags"), "writeable", nb::bool_(false));
  nb::setattr(self, "distances_train", distances_train);
  nb::setattr(self, "indices_train", indices_train);
  nb::setattr(self, "distances_valid", distances_valid);
  nb::setattr(self, "indices_valid", indices_valid);
  nb::setattr(self, "name", name);
  nb::setattr(self, "id", lookup("uuid", "uuid4")());
  nb::dict checksum;
  // Hashed after the arrays are locked, so the checksum describes contents that can no longer be
  // written through these array objects.
  for (const char* key : kArrays) checksum[key] = bytes_hash(self.attr(key));
  nb::setattr(self, "checksum", checksum);
  // Copied so that the parent's list does not grow with its children: a parent with two entries
  // keeps two, and this dataset has three.
  nb::object own = history.attr("copy")();
  own.attr("append")(nb::make_tuple(self.attr("id"), self.attr("name"), self.attr("checksum")));
  nb::setattr(self, "history", own);
}

// Finds the name's position in features_col and takes that column from both x arrays, so the list
// must follow the arrays' column order. With features a, b, c, the name b gives k = 1 and x[:, 1].
// A repeated name yields its first position.
nb::tuple dataset_column(nb::handle self, nb::handle name) {
  nb::object features = self.attr("col")["features_col"];
  Py_ssize_t k = 0;
  bool found = false;
  for (nb::handle entry : features) {
    int eq = PyObject_RichCompareBool(entry.ptr(), name.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) {
      found = true;
      break;
    }
    ++k;
  }
  // Same exception type and wording as numpy gives for taking the first element of an empty array.
  if (!found) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
  // The index `[:, k]` spelled as a tuple; on numpy arrays it gives a view, not a copy, and the
  // view is read-only like its base.
  nb::tuple at = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k);
  return nb::make_tuple(self.attr("x_train")[at], self.attr("x_valid")[at]);
}

}  // namespace

void init_dataset(nb::module_& root) {
  nb::module_ m = submodule(root, "dataset", "Define Dataset class");
  ClassBuilder c(m, "Dataset", "A wrapper for numpy arrays for trainining and validation data");
  // Everything defaults to None, so leaving out col, x_train or x_valid reaches the checks in
  // dataset_init and raises AssertionError.
  c.def("__init__", &dataset_init, nb::arg("x_train").none() = nb::none(), nb::arg("y_train").none() = nb::none(),
        nb::arg("protected_train").none() = nb::none(), nb::arg("x_valid").none() = nb::none(),
        nb::arg("y_valid").none() = nb::none(), nb::arg("protected_valid").none() = nb::none(),
        nb::arg("col").none() = nb::none(), nb::arg("distances_train").none() = nb::none(),
        nb::arg("indices_train").none() = nb::none(), nb::arg("distances_valid").none() = nb::none(),
        nb::arg("indices_valid").none() = nb::none(), nb::arg("history").none() = nb::none(),
        nb::arg("name").none() = nb::none(),
        "x_train, y_train, protected_train, x_valid, y_valid, protected_valid: the training and validation\n"
        "arrays (made read-only); col: the column dictionary (features_col, cat_col, cont_col);\n"
        "distances_train, indices_train, distances_valid, indices_valid: distances to, and row indices of,\n"
        "the 100 closest nearest neighbours of each row; history: the parent's dataset history; name.");
  c.def("get_dataset_column_names", [](nb::handle self) { return self.attr("col")["features_col"]; },
        "List of all feature column names of the training/validation data.");
  c.def("get_dataset_column", &dataset_column, nb::arg("name").none(),
        "Tuple with the named column in the train and in the valid data.");
  c.def("get_dataset_cat_col", [](nb::handle self) { return self.attr("col")["cat_col"]; },
        "List of the names of the categorical columns.");
  c.def("get_dataset_cont_col", [](nb::handle self) { return self.attr("col")["cont_col"]; },
        "List of the names of the continuous columns.");
  // Pairs of method name and attribute name; the loop below makes one plain getter from each.
  const char* getters[][2] = {{"get_dataset_x_train", "x_train"},
                              {"get_dataset_y_train", "y_train"},
                              {"get_dataset_protected_train", "protected_train"},
                              {"get_dataset_x_valid", "x_valid"},
                              {"get_dataset_y_valid", "y_valid"},
                              {"get_dataset_protected_valid", "protected_valid"},
                              {"get_dataset_history", "history"},
                              {"get_dataset_id", "id"},
                              {"get_dataset_checksum", "checksum"}};
  for (auto& g : getters) {
    // Captured by value: the pointer leads to a string literal, so it stays valid after this table
    // is gone.
    const char* attr = g[1];
    // Hands out the stored object itself, so changing a returned history list or checksum dict
    // changes the dataset.
    c.def(g[0], [attr](nb::handle self) { return self.attr(attr); });
  }
  c.finish();
  m.attr("__all__") = nb::make_tuple("Dataset");
}

}  // namespace ravo::py
