// ravo_core.simple_dataset: SimpleDataset, the frozen record of a table's training,
// validation and test rows, and SimpleDatasetBuilder, which assembles one.
#include "python/core/modules.h"

#include <cmath>

namespace ravo::py {
namespace {

// Builds an immutable Python record of one table split into training, validation and test rows,
// along with the chainable builder that fills it. The builder gathers names, arrays, row positions
// and feature kinds as plain attributes; its build step selects rows by position and hands them to
// the record's constructor, which checks that the column counts agree. The data frame route runs
// the same builder steps after turning text columns numeric and guessing which features are
// categorical. Feature names must be set before feature kinds, and feature data before the splits,
// since the later steps read the earlier ones.
constexpr const char* kFields[] = {"x_train",       "y_train",        "x_valid",
                                   "y_valid",       "x_test",         "y_test",
                                   "feature_names", "categorical_features", "continuous_features",
                                   "target_name",   "name",           "target_categorical",
                                   "id"};

// A new list of the items of any iterable.
nb::list as_list(nb::handle items) {
  // PySequence_List makes a new list even when given a list, so the caller never shares storage
  // with the source. On failure the Python error is already set and python_error picks it up.
  PyObject* l = PySequence_List(items.ptr());
  if (!l) throw nb::python_error();
  return nb::steal<nb::list>(l);
}

// Raises the same exception type as a frozen Python dataclass, with a text such as: cannot assign
// to field 'name'. The error must be set before python_error is constructed, because that
// constructor takes over the pending error.
[[noreturn]] void frozen(const char* verb, nb::handle name) {
  nb::object err = lookup("dataclasses", "FrozenInstanceError");
  std::string msg = std::string("cannot ") + verb + " field " + nb::cast<std::string>(nb::repr(name));
  PyErr_SetString(err.ptr(), msg.c_str());
  throw nb::python_error();
}

// Column count of a feature array (shape[1]); a one-dimensional array has none and the
// tuple lookup raises its IndexError.
nb::object width(nb::handle array) { return array.attr("shape")[nb::int_(1)]; }

// Joins along the first axis, so the result holds the rows of a, then b, then c; the remaining
// dimensions must agree.
nb::object concat3(nb::handle a, nb::handle b, nb::handle c) {
  return numpy().attr("concatenate")(nb::make_tuple(a, b, c));
}

// Reads the fields in kFields order, id included, so tuples from two records can be compared
// position by position.
nb::tuple field_values(nb::handle self) {
  nb::list values;
  for (const char* f : kFields) values.append(self.attr(f));
  return nb::tuple(values);
}

void define_dataset(nb::module_ m) {
  ClassBuilder c(m, "SimpleDataset", "Feature rows and target values divided into training, validation and test parts.");
  c.def(
      "__init__",
      [](nb::handle self, nb::object x_train, nb::object y_train, nb::object x_valid, nb::object y_valid,
         nb::object x_test, nb::object y_test, nb::object feature_names, nb::object categorical_features,
         nb::object continuous_features, nb::object target_name, nb::object name, nb::object target_categorical) {
        // The order must match the first twelve entries of kFields, because the loop below pairs
        // values and names by index alone. A missing kind list becomes a new empty list for each
        // record, so records do not share one.
        nb::object values[] = {x_train,
                               y_train,
                               x_valid,
                               y_valid,
                               x_test,
                               y_test,
                               feature_names,
                               categorical_features.is_none() ? nb::object(nb::list()) : categorical_features,
                               continuous_features.is_none() ? nb::object(nb::list()) : continuous_features,
                               target_name,
                               name,
                               target_categorical};
        // Writes go through set_plain because ordinary assignment ends in the __setattr__ defined
        // below, which raises. The bound of 12 leaves out the thirteenth name, id, which is not an
        // argument and gets a fresh random UUID on the next line.
        for (std::size_t i = 0; i < 12; ++i) set_plain(self, kFields[i], values[i]);
        set_plain(self, "id", lookup("uuid", "uuid4")());

        // The training array sets the reference width. With 4 columns and 3 names the message
        // reads: Expecting 4 feature names but you provided 3. The fields are already stored by
        // now, but a raise here still means the constructor call yields no object.
        nb::object cols = width(x_train);
        nb::object nnames = nb::int_(nb::len(feature_names));
        if (!cols.equal(nnames)) {
          raise(PyExc_ValueError, "Expecting " + nb::cast<std::string>(nb::str(cols)) +
                                      " feature names but you provided " + nb::cast<std::string>(nb::str(nnames)) +
                                      ".");
        }
        // Validation and test widths are compared with the training width, not with the names. A
        // part with no rows still passes as long as it is two-dimensional with the same column
        // count.
        nb::object vcols = width(x_valid);
        if (!vcols.equal(cols)) {
          raise(PyExc_ValueError, "Expecting " + nb::cast<std::string>(nb::str(cols)) +
                                      " features in validation array but you provided " +
                                      nb::cast<std::string>(nb::str(vcols)) + ".");
        }
        nb::object tcols = width(x_test);
        if (!tcols.equal(cols)) {
          raise(PyExc_ValueError, "Expecting " + nb::cast<std::string>(nb::str(cols)) +
                                      " features in test array but you provided " +
                                      nb::cast<std::string>(nb::str(tcols)) + ".");
        }
      },
      nb::arg("x_train"), nb::arg("y_train"), nb::arg("x_valid"), nb::arg("y_valid"), nb::arg("x_test"),
      nb::arg("y_test"), nb::arg("feature_names"), nb::arg("categorical_features") = nb::none(),
      nb::arg("continuous_features") = nb::none(), nb::arg("target_name") = "", nb::arg("name") = "",
      nb::arg("target_categorical") = true);
  c.def("__setattr__", [](nb::handle, nb::handle name, nb::handle) { frozen("assign to", name); });
  c.def("__delattr__", [](nb::handle, nb::handle name) { frozen("delete", name); });
  // The name comes from the object's actual type, so a subclass prints under its own name.
  c.def("__repr__", [](nb::handle self) {
    std::string out = nb::cast<std::string>(
                          nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__qualname__")) +
                      "(";
    bool first = true;
    for (const char* f : kFields) {
      if (!first) out += ", ";
      first = false;
      out += f;
      out += "=";
      out += nb::cast<std::string>(nb::repr(self.attr(f)));
    }
    return out + ")";
  });
  // Only objects of exactly the same type are compared; NotImplemented lets Python try the other
  // operand and then fall back to identity. Tuple comparison treats identical items as equal
  // before calling their own comparison, so a record compared with itself never compares its
  // arrays element by element.
  c.def("__eq__", [](nb::handle self, nb::handle other) -> nb::object {
    if (!Py_IS_TYPE(other.ptr(), Py_TYPE(self.ptr()))) return nb::borrow(Py_NotImplemented);
    PyObject* r = PyObject_RichCompare(field_values(self).ptr(), field_values(other).ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
  });
  // With __hash__ set to None the records are unhashable and cannot be set members or dictionary
  // keys.
  c.attr("__hash__", nb::none());
  // The values come back in split order, training then validation then test, which matches the row
  // order of get_feature_column and get_feature_data but not necessarily that of the source table.
  c.def("get_target_column",
        [](nb::handle self) { return concat3(self.attr("y_train"), self.attr("y_valid"), self.attr("y_test")); });
  c.def(
      "get_feature_column",
      [](nb::handle self, nb::object feature_name) -> nb::object {
        // Failures during the search or the indexing, such as a name list shorter or longer than
        // expected by an array, end in the same ValueError as an unknown name. Exceptions outside
        // the Exception hierarchy, such as KeyboardInterrupt, still pass through.
        try {
          nb::object names = self.attr("feature_names");
          Py_ssize_t i = 0;
          bool found = false;
          for (nb::handle n : names) {
            // The result has three outcomes: negative means the comparison itself raised, zero
            // means different, positive means equal. The first match wins when a name occurs
            // twice.
            int eq = PyObject_RichCompareBool(n.ptr(), feature_name.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) {
              found = true;
              break;
            }
            ++i;
          }
          if (found) {
            // The position of the name is the column number: with names a, b, c, asking for b
            // gives i = 1 and the key [:, 1], applied to all three parts.
            nb::tuple key = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i);
            return concat3(self.attr("x_train")[key], self.attr("x_valid")[key], self.attr("x_test")[key]);
          }
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
        }
        raise(PyExc_ValueError, "Unknown feature " + nb::cast<std::string>(nb::str(feature_name)) + " in dataset.");
      },
      nb::arg("feature_name"));
  c.def("get_feature_data",
        [](nb::handle self) { return concat3(self.attr("x_train"), self.attr("x_valid"), self.attr("x_test")); });
  c.def("get_categorical_features", [](nb::handle self) { return self.attr("categorical_features"); });
  c.def("get_continuous_features", [](nb::handle self) { return self.attr("continuous_features"); });
  c.def("is_target_categorical", [](nb::handle self) { return self.attr("target_categorical"); });
  // Positional pattern matching covers the twelve constructor arguments in their order; id is left
  // out.
  nb::list fields;
  for (std::size_t i = 0; i < 12; ++i) fields.append(nb::str(kFields[i]));
  c.attr("__match_args__", nb::tuple(fields));
  c.finish();
}

// ---------------------------------------------------------------------------- builder

// The names of `given` that are not among `feature_names`, as a Python set text.
nb::set to_set(nb::handle items) {
  nb::set s;
  for (nb::handle v : items) s.add(v);
  return s;
}

// Rejects names that are not in the builder's feature_names, so those must be set first. An empty
// selection passes. Names have to be hashable because both sides become sets.
void check_kinds(nb::handle self, nb::handle given) {
  nb::set known = to_set(self.attr("feature_names"));
  nb::object missing = to_set(given).attr("difference")(known);
  if (nb::len(missing) > 0) {
    raise(PyExc_ValueError,
          "The features " + nb::cast<std::string>(nb::repr(missing)) + " are not in the set");
  }
}

// Gives the feature names not chosen, in their original order and each once: names a, b, a, c with
// b chosen give a, c.
nb::list complement(nb::handle self, nb::handle given) {
  nb::set chosen = to_set(given);
  nb::set seen;
  nb::list rest;
  for (nb::handle n : self.attr("feature_names")) {
    if (chosen.contains(n) || seen.contains(n)) continue;
    seen.add(n);
    rest.append(n);
  }
  return rest;
}

nb::object rows(nb::handle array, nb::handle positions) {
  nb::object np = numpy();
  // The explicit integer type matters for an empty position list, which NumPy would otherwise make
  // a float array and refuse as an index. With it, an empty split yields zero rows and keeps the
  // column count that the record's constructor checks. Indexing with an array also copies the
  // rows.
  return array[np.attr("asarray")(as_list(positions), nb::arg("dtype") = np.attr("intp"))];
}

// Text and object columns whose values all read as numbers become numeric.
nb::object numeric_where_possible(nb::object df) {
  // Changes the frame it is given, so the caller passes a copy.
  nb::object pd = pandas();
  nb::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
  nb::object is_bool = pd.attr("api").attr("types").attr("is_bool_dtype");
  nb::list columns = as_list(df.attr("columns"));
  for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(nb::len(columns)); ++j) {
    // Columns are read and replaced by position, which stays unambiguous when two columns carry
    // the same label.
    nb::object col = df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
    nb::object dtype = col.attr("dtype");
    if (truthy(is_numeric(dtype)) || truthy(is_bool(dtype))) continue;
    std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    // Columns of other kinds, such as dates, are left alone instead of being turned into numbers.
    if (kind != "O" && kind != "U" && kind != "T" && kind != "S" &&
        !truthy(pd.attr("api").attr("types").attr("is_string_dtype")(dtype)))
      continue;
    try {
      // Conversion is all or nothing per column: "1" and "2.5" become 1.0 and 2.5, while "1" and
      // "x" raise ValueError and the column keeps its text.
      nb::object converted = pd.attr("to_numeric")(col);
      df.attr("isetitem")(j, converted);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  return df;
}

// The names of `names` whose text is among the guessed categorical texts, in order.
nb::list guessed_categorical(nb::handle table, nb::list names) {
  // The first item of the guess is read as the categorical names. Matching is by text, so a label
  // 3 is found whether the guess returns 3 or "3", and the original label objects are returned.
  nb::object guess = lookup("ravo_core.utils", "guess_cont_cat_col")(table, names);
  nb::set texts;
  for (nb::handle t : guess[nb::int_(0)]) texts.add(nb::str(t));
  nb::list out;
  for (nb::handle n : names) {
    if (texts.contains(nb::str(n))) out.append(n);
  }
  return out;
}

void define_builder(nb::module_ m) {
  ClassBuilder c(m, "SimpleDatasetBuilder", "Assembles a SimpleDataset step by step or from a data frame.");
  // Goes through the attribute, so a subclass's own reset is used for the initial state as well.
  c.def("__init__", [](nb::handle self) { self.attr("reset")(); });
  // Each call creates new lists, so builders share no state. Like the other setters it returns the
  // builder for chaining.
  c.def("reset", [](nb::handle self) {
    nb::setattr(self, "feature_data", nb::none());
    nb::setattr(self, "target_data", nb::none());
    nb::setattr(self, "name", nb::str(""));
    nb::setattr(self, "train_indx", nb::list());
    nb::setattr(self, "valid_indx", nb::list());
    nb::setattr(self, "test_indx", nb::list());
    nb::setattr(self, "feature_names", nb::list());
    nb::setattr(self, "categorical_features", nb::list());
    nb::setattr(self, "continuous_features", nb::list());
    nb::setattr(self, "target_name", nb::str(""));
    nb::setattr(self, "target_categorical", nb::bool_(true));
    return nb::borrow(self);
  });
  c.def(
      "add_name",
      [](nb::handle self, nb::object dataset_name) {
        nb::setattr(self, "name", dataset_name);
        return nb::borrow(self);
      },
      nb::arg("dataset_name"));
  c.def(
      "add_target_name",
      [](nb::handle self, nb::object target_name) {
        nb::setattr(self, "target_name", target_name);
        return nb::borrow(self);
      },
      nb::arg("target_name"));
  c.def(
      "add_feature_names",
      [](nb::handle self, nb::object feature_names) {
        nb::setattr(self, "feature_names", as_list(feature_names));
        return nb::borrow(self);
      },
      nb::arg("feature_names"));
  c.def(
      "add_feature_data",
      [](nb::handle self, nb::object feature_data) {
        // numpy.array copies by default, so later changes to the caller's data do not reach the
        // builder.
        nb::setattr(self, "feature_data", numpy().attr("array")(feature_data));
        return nb::borrow(self);
      },
      nb::arg("feature_data"));
  c.def(
      "add_target_data",
      [](nb::handle self, nb::object target_data) {
        nb::setattr(self, "target_data", numpy().attr("array")(target_data));
        return nb::borrow(self);
      },
      nb::arg("target_data"));
  c.def(
      "add_train_test_valid_splits",
      [](nb::handle self, nb::object splits, nb::object random_seed) {
        // The proportions are walked twice, once to sum and once to scale, so they are first
        // copied into a list.
        nb::list props = as_list(splits);
        double sum = 0.0;
        for (nb::handle p : props) sum += nb::cast<double>(p);
        // The check is explicit because floating-point division by zero in C++ would give
        // infinities or NaN instead of an exception.
        if (sum == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
        nb::list used;
        for (nb::handle p : props) {
          // Proportions are scaled to sum to one: 2, 1, 1 becomes 0.5, 0.25, 0.25. A sum of
          // exactly 1 passes the values on unchanged.
          if (sum != 1.0) used.append(nb::float_(nb::cast<double>(p) / sum));
          else used.append(p);
        }
        // Splits the feature data held at this moment; the stored positions are not recomputed if
        // the data is replaced later. The three results are taken as training, validation and test
        // positions, in that order.
        nb::object parts = lookup("ravo_core.utils", "split_dataset")(self.attr("feature_data"), used, random_seed);
        nb::setattr(self, "train_indx", parts[nb::int_(0)]);
        nb::setattr(self, "valid_indx", parts[nb::int_(1)]);
        nb::setattr(self, "test_indx", parts[nb::int_(2)]);
        return nb::borrow(self);
      },
      nb::arg("train_valid_test_splits") = nb::make_tuple(0.6, 0.2, 0.2), nb::arg("random_seed") = 2);
  c.def(
      "add_continuous_features",
      [](nb::handle self, nb::object continuous_features) {
        // Checking comes before either attribute is written, so a rejected name leaves both kind
        // lists as they were. The features not given become categorical, which keeps the two lists
        // complementary.
        check_kinds(self, continuous_features);
        nb::list rest = complement(self, continuous_features);
        nb::setattr(self, "continuous_features", as_list(continuous_features));
        nb::setattr(self, "categorical_features", rest);
        return nb::borrow(self);
      },
      nb::arg("continuous_features"));
  c.def(
      "add_categorical_features",
      [](nb::handle self, nb::object categorical_features) {
        // Mirror image of add_continuous_features: the rest become continuous, and whichever of
        // the two is called last decides both lists.
        check_kinds(self, categorical_features);
        nb::list rest = complement(self, categorical_features);
        nb::setattr(self, "categorical_features", as_list(categorical_features));
        nb::setattr(self, "continuous_features", rest);
        return nb::borrow(self);
      },
      nb::arg("categorical_features"));
  c.def("set_categorical_target", [](nb::handle self) {
    nb::setattr(self, "target_categorical", nb::bool_(true));
    return nb::borrow(self);
  });
  c.def("set_continuous_target", [](nb::handle self) {
    nb::setattr(self, "target_categorical", nb::bool_(false));
    return nb::borrow(self);
  });
  c.def("build", [](nb::handle self) {
    nb::object x = self.attr("feature_data");
    nb::object y = self.attr("target_data");
    if (x.is_none()) raise(PyExc_TypeError, "no feature data was added to the builder");
    if (y.is_none()) raise(PyExc_TypeError, "no target data was added to the builder");
    // The same positions select from features and targets, which keeps each row with its label. If
    // no splits were added the lists are still empty and all three parts have no rows.
    nb::object tr = self.attr("train_indx"), va = self.attr("valid_indx"), te = self.attr("test_indx");
    return lookup("ravo_core.simple_dataset", "SimpleDataset")(
        nb::arg("x_train") = rows(x, tr), nb::arg("y_train") = rows(y, tr), nb::arg("x_valid") = rows(x, va),
        nb::arg("y_valid") = rows(y, va), nb::arg("x_test") = rows(x, te), nb::arg("y_test") = rows(y, te),
        nb::arg("feature_names") = as_list(self.attr("feature_names")),
        nb::arg("categorical_features") = as_list(self.attr("categorical_features")),
        nb::arg("continuous_features") = as_list(self.attr("continuous_features")),
        nb::arg("target_name") = self.attr("target_name"), nb::arg("name") = self.attr("name"),
        nb::arg("target_categorical") = self.attr("target_categorical"));
  });
  c.classmethod(
      "from_dataframe",
      [](nb::handle cls, nb::object x, nb::object splits, nb::object target_feature, nb::object random_seed) {
        // Calls the class it was invoked on, so a subclass gets its own builder.
        nb::object builder = nb::borrow(cls)();
        nb::object df = numeric_where_possible(x.attr("copy")());
        nb::list columns = as_list(df.attr("columns"));
        if (nb::len(columns) == 0) raise(PyExc_ValueError, "the data frame has no columns");
        // Only a missing label means the last column: 0 or another false label names a column.
        nb::object target_col = target_feature.is_none() ? nb::object(columns[nb::len(columns) - 1]) : target_feature;
        nb::object target = df[target_col];
        nb::list features;
        for (nb::handle col : columns) {
          // The target is dropped by label, so it cannot also appear among the features.
          if (!col.equal(target_col)) features.append(col);
        }
        nb::object feature_table = df[features];
        nb::list categorical = guessed_categorical(feature_table, features);
        // The guess works on a table and a list of names, so the target is wrapped as a one-column
        // table. An empty result means it was judged continuous.
        nb::list target_names;
        target_names.append(target_col);
        nb::list target_kind = guessed_categorical(df[target_names], target_names);
        // Names go in before add_categorical_features, which checks against them, and feature data
        // before the splits, which are drawn from it. The categorical call also fills the
        // continuous list with the remaining features.
        builder.attr("add_feature_names")(features);
        builder.attr("add_target_name")(target_col);
        builder.attr("add_feature_data")(feature_table.attr("to_numpy")());
        builder.attr("add_target_data")(target.attr("to_numpy")());
        builder.attr("add_train_test_valid_splits")(splits, random_seed);
        builder.attr("add_categorical_features")(categorical);
        // Only the continuous case needs a call, because reset leaves the target categorical.
        if (nb::len(target_kind) == 0) builder.attr("set_continuous_target")();
        // Hands back the filled builder, not a dataset, so the caller can still adjust it before
        // calling build.
        return builder;
      },
      nb::arg("cls"), nb::arg("x"), nb::arg("train_valid_test_splits") = nb::make_tuple(0.6, 0.2, 0.2),
      nb::arg("target_feature") = nb::none(), nb::arg("random_seed") = 2);
  c.finish();
}

}  // namespace

void init_simple_dataset(nb::module_& root) {
  nb::module_ m = submodule(root, "simple_dataset");
  define_dataset(m);
  define_builder(m);
  m.attr("__all__") = nb::make_tuple("SimpleDataset", "SimpleDatasetBuilder");
}

}  // namespace ravo::py
