// Building a tree node by node: a node's fields and the configuration's defaults (the
// constructors), then its split into children constructed the same way (the path any
// subclass takes; the library's own trees grow in native_growth.cpp). Calls
// tree_texts.cpp, tree_columns.cpp and, through attribute lookup, the node's own methods.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"
#include "python/data/dataset_arrays.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace ravo::py::issue_trees {

// ---- node construction --------------------------------------------------------------

namespace {

// Ascending when the values order, else as they first appear: either way the same column
// always gives the same draws.
nb::list distinct_values(nb::handle values) {
  // pandas' unique keeps the order of first appearance and tolist gives a plain list. sorted then
  // builds a new list, so when it fails `out` is still intact in that order. A column of 2, 1, 2
  // gives [1, 2].
  nb::list out = nb::borrow<nb::list>(pandas().attr("Series")(values).attr("unique")().attr("tolist")());
  try {
    return nb::borrow<nb::list>(ClassBuilder::builtin("sorted")(out));
  } catch (nb::python_error& e) {
    // Only a TypeError, raised when values cannot be compared (text beside numbers, say), selects
    // the unsorted list; other errors go on to the caller.
    if (!e.matches(PyExc_TypeError)) throw;
    return out;
  }
}

// A value the configuration lacks and the data cannot supply: a missing key as much as a bad
// value, so callers catching either see it. Made once, when the module is set up.
PyObject* no_value_left_error = nullptr;

// Takes the first value not equal to `other` and removes it from `values`, so a second draw on the
// same list gives something else: from [0, 1] with nothing to exclude, two draws give 0 and then
// 1. An invalid `other` excludes nothing. When no value qualifies, as for a column holding only
// `other`, it raises instead of returning.
nb::object draw(nb::list& values, nb::handle other, const char* what, nb::handle column) {
  for (std::size_t i = 0; i < nb::len(values); ++i) {
    nb::object v = values[i];
    if (other.is_valid() && equal(v, other)) continue;
    // `v` holds its own reference, so it outlives its removal from the list; the loop ends here,
    // so the shifted indices do not matter.
    PySequence_DelItem(values.ptr(), static_cast<Py_ssize_t>(i));
    return v;
  }
  raise(no_value_left_error, std::string("no value left to choose for ") + what + " among the distinct values of " +
                                 nb::cast<std::string>(nb::repr(column)));
}

// The fallback serves only an absent key. A key present with None gives None, which is why the
// callers that treat None as missing test the value again.
nb::object entry(nb::dict& config, const char* key, nb::handle fallback) {
  PyObject* v = PyDict_GetItemString(config.ptr(), key);
  return v ? nb::borrow(v) : nb::borrow(fallback);
}

// Judges the entries, not the length: a list such as [None] or [""] counts as not given, just like
// an empty one.
bool any_true(nb::handle seq) {
  for (nb::handle v : seq) {
    if (truthy(v)) return true;
  }
  return false;
}

// Two class values of the configuration. Those it leaves out are drawn from the distinct
// values of `subject` (the second first when both are), written back and set on the node.
void class_pair(nb::handle self, nb::dict& config, const char* first_key, const char* second_key,
                const std::function<nb::list()>& distinct, nb::handle subject) {
  nb::object first = entry(config, first_key, nb::none());
  nb::object second = entry(config, second_key, nb::none());
  // Any falsy value counts as left out, so 0 and an empty string do as well as None. With distinct
  // values [0, 1] and the second value 1, a configured first value of 0 is drawn again and comes
  // out as 0.
  if (!truthy(first) || !truthy(second)) {
    // The distinct values are computed only here, so a pair given in full costs no pass over the
    // column.
    nb::list values = distinct();
    const std::string first_name = std::string("'") + first_key + "'";
    const std::string second_name = std::string("'") + second_key + "'";
    if (!truthy(second) && truthy(first)) {
      second = draw(values, first, second_name.c_str(), subject);
    } else if (!truthy(first) && truthy(second)) {
      first = draw(values, second, first_name.c_str(), subject);
    } else {
      // Both draws share one list, which keeps the two values apart: [0, 1] gives second = 0 and
      // first = 1. A column with one distinct value fails at the second draw.
      second = draw(values, nb::handle(), second_name.c_str(), subject);
      first = draw(values, nb::handle(), first_name.c_str(), subject);
    }
    // Written into the configuration because create_split_node hands it to each child as keywords,
    // so children work with the pair chosen here.
    config[first_key] = first;
    config[second_key] = second;
  }
  nb::setattr(self, first_key, first);
  nb::setattr(self, second_key, second);
}

}  // namespace

// Expects the class settings to be on the node already, since scoring runs from here. A node keeps
// the whole table and target; the mask alone says which rows are its own.
void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name) {
  nb::object np = numpy();
  nb::setattr(self, "x", x);
  nb::setattr(self, "y", y);
  // An empty mask stands for every row, which is how a root is made without one. A given mask is
  // copied by np.array, so the node does not share the caller's array.
  nb::object node_mask = nb::len(mask) == 0 ? np.attr("full")(nb::len(x), true) : np.attr("array")(mask);
  nb::setattr(self, "mask", node_mask);
  nb::setattr(self, "children", nb::list());
  // A placeholder until calculate_score runs below; it also puts the attribute on the node before
  // any method can ask for it.
  nb::setattr(self, "score", nb::float_(std::nan("")));
  nb::setattr(self, "split_column", nb::none());
  nb::setattr(self, "split_items", nb::list());
  nb::setattr(self, "depth", depth);
  nb::setattr(self, "min_samples", min_samples);
  nb::setattr(self, "max_depth", max_depth);
  nb::setattr(self, "number_of_samples", nb::int_(np.attr("sum")(node_mask)));
  nb::setattr(self, "number_of_features", nb::int_(nb::len(nb::object(x.attr("columns")))));
  // x_mask and y_mask are taken from the table when first read (see lazy_rows).
  nb::setattr(self, "segment_name", segment_name);
  // Stays open until the constructor returns, so the score and the whole recursive build below run
  // inside it.
  CacheScope cache(x, y);
  // Looked up on the node, so a subclass's own scorer is used. It comes after the fields it may
  // read and before the build, which needs the score for its stop test and as the native growth's
  // root score.
  nb::setattr(self, "score", self.attr("calculate_score")());
  // With `build` false the node is complete but unsplit: it has its score and an empty list of
  // children.
  if (truthy(build)) {
    if (debug_on()) {
      std::string name = value_text(segment_name);
      std::string tail = " with " + value_text(self.attr("number_of_samples")) + " samples and score = " +
                         value_text(self.attr("score"));
      debug(name.empty() ? "Expanding root" + tail : "Expanding node for " + name + tail);
    }
    self.attr("build_decision_tree")();
  }
}

void make_no_value_left_error(nb::module_& m) {
  nb::dict ns;
  ns["__doc__"] = "No value is left to choose for a group or outcome entry among a column's distinct values.";
  // KeyError's str() shows its argument quoted, as a key; this one is a sentence.
  ns["__str__"] = nb::handle(PyExc_BaseException).attr("__str__");
  nb::object bases = nb::make_tuple(nb::handle(PyExc_KeyError), nb::handle(PyExc_ValueError));
  PyObject* t = PyErr_NewException("ravo_core.decisiontree.NoValueLeftError", bases.ptr(), ns.ptr());
  if (!t) throw nb::python_error();
  no_value_left_error = t;  // kept for the life of the process, as the module keeps it
  m.attr("NoValueLeftError") = nb::handle(t);
}

// Settles the configuration first and calls base_init last, because that call scores the node and
// may grow the whole tree. Each default is written back to the configuration as well as set on the
// node, so children built from it start with the same settings.
void ravo_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs kwargs) {
  nb::dict config;
  for (auto [k, v] : kwargs) config[k] = v;
  // The node holds this very dict, not a copy, so the defaults filled in below show up in its
  // `config`.
  nb::setattr(self, "config", config);
  nb::object continuous = entry(config, "continuous", nb::list());
  nb::object categorical = entry(config, "categorical", nb::list());
  nb::setattr(self, "continuous", continuous);
  nb::setattr(self, "categorical", categorical);
  const bool has_cont = any_true(continuous), has_cat = any_true(categorical);
  // When both lists name something they are taken as they are, and a column in neither is passed
  // over by the split search.
  if (!(has_cont && has_cat)) {
    nb::object columns = x.attr("columns");
    // Keeps the table's column order: with columns a, b, c and continuous [b], categorical becomes
    // [a, c].
    auto complement = [&](nb::handle given) {
      nb::list out;
      for (nb::handle c : columns) {
        if (!contains(given, c)) out.append(c);
      }
      return out;
    };
    if (has_cont) {
      categorical = complement(continuous);
    } else if (has_cat) {
      continuous = complement(categorical);
    } else {
      // With neither list given the kinds are guessed from the data; the categorical names come
      // first in the result.
      nb::object kinds = lookup("ravo_core.utils", "guess_cont_cat_col")(nb::arg("data") = x, nb::arg("names_col") = columns);
      categorical = kinds[0];
      continuous = kinds[1];
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
    nb::setattr(self, "continuous", continuous);
    nb::setattr(self, "categorical", categorical);
  }
  nb::object threshold = entry(config, "threshold", nb::float_(0.5));
  config["threshold"] = threshold;
  nb::setattr(self, "threshold", threshold);
  nb::object score_feature = entry(config, "score_feature", nb::none());
  config["score_feature"] = score_feature;
  nb::setattr(self, "score_feature", score_feature);
  // Read even when the configuration names a protected column, so the table must have at least one
  // column.
  nb::object first_column = x.attr("columns")[nb::int_(0)];
  nb::object protected_ = entry(config, "protected", first_column);
  config["protected"] = protected_;
  nb::setattr(self, "protected", protected_);

  // The values come from the whole column, not from the rows of the mask, so each node of a tree
  // sees the same candidates.
  class_pair(self, config, "privileged", "unprivileged", [&] { return distinct_values(x[protected_]); },
             protected_);
  class_pair(self, config, "positive_class", "negative_class", [&] { return distinct_values(y); },
             nb::str("the target"));
  base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
}

// ---- recursive build ----------------------------------------------------------------

bool base_isleaf(nb::handle self) { return less(self.attr("number_of_samples"), self.attr("min_samples")); }

// A limit of zero or less is switched off. With max_depth 3, a node at depth 2 may still split and
// one at depth 3 may not. A score of positive infinity also ends the branch.
bool stop_split(nb::handle self) {
  nb::int_ zero(0);
  nb::object ms = self.attr("min_samples");
  if (greater(ms, zero) && less(self.attr("number_of_samples"), ms)) return true;
  nb::object md = self.attr("max_depth");
  if (greater(md, zero) && !less(self.attr("depth"), md)) return true;
  return equal(self.attr("score"), nb::float_(std::numeric_limits<double>::infinity()));
}

// A child's name: the parent's conditions, then the column, the operator and the value
// (the category text when the column has a label encoder).
std::string child_name(nb::handle parent, nb::handle column_name, const char* symbol, nb::handle value) {
  nb::object config = parent.attr("config");
  std::string shown = value_text(value);
  nb::object encoders = config.attr("get")("encoders");
  if (!encoders.is_none() && truthy(encoders) && contains(encoders, column_name)) {
    nb::list code;
    // inverse_transform works on a sequence, so the code goes in as a list of one and the first
    // result is taken out.
    code.append(nb::int_(value));
    shown = value_text(encoders[column_name].attr("inverse_transform")(code)[nb::int_(0)]);
  }
  std::string condition = "'" + value_text(column_name) + "' " + symbol + " " + shown;
  std::string name = value_text(parent.attr("segment_name"));
  // The root's name is empty and adds nothing; below it conditions pile up, as in 'a' = 1 and 'b'
  // = 2.
  return name.empty() ? condition : name + " and " + condition;
}

namespace {

// The child goes through the ordinary constructor of the parent's own class, so a subclass's
// constructor and methods apply to the whole tree. `op` and `symbol` must agree: one selects the
// rows, the other only names them.
void create_split_node(nb::handle self, int op, nb::handle value, const char* symbol, nb::handle cls,
                       nb::handle column_name) {
  nb::object config = self.attr("config");
  const std::string name = child_name(self, column_name, symbol, value);
  nb::object x = self.attr("x");
  nb::object column = x.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), self.attr("split_column"))];
  // The comparison runs over the whole column. NaN is false under <=, > and == alike, so a row
  // with NaN here goes to no child.
  PyObject* test = PyObject_RichCompare(column.ptr(), value.ptr(), op);
  if (!test) throw nb::python_error();
  nb::object np = numpy();
  nb::object child_mask = np.attr("logical_and")(self.attr("mask"), np.attr("asarray")(nb::steal(test), "bool"));
  if (debug_on()) debug("Creating split " + name);
  nb::object min_samples = self.attr("min_samples");
  // A child below min_samples is still made and scored, but not split further: with min_samples
  // 100, a child of 99 rows stays a leaf and one of 100 is expanded.
  const bool expand = !less(nb::int_(np.attr("sum")(child_mask)), min_samples);
  nb::dict kwargs;
  kwargs["x"] = x;
  kwargs["y"] = self.attr("y");
  kwargs["mask"] = child_mask;
  kwargs["depth"] = self.attr("depth") + nb::int_(1);
  kwargs["min_samples"] = min_samples;
  kwargs["max_depth"] = self.attr("max_depth");
  kwargs["segment_name"] = nb::str(name.c_str(), name.size());
  kwargs["build"] = nb::bool_(expand);
  // Copied last, so a configuration entry wins over a keyword of the same name set above.
  for (auto [k, v] : nb::borrow<nb::dict>(config)) kwargs[k] = v;
  // With `build` true this call returns only after the child's whole subtree is grown, so trees
  // fill depth first.
  PyObject* child = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!child) throw nb::python_error();
  self.attr("children").attr("append")(nb::steal(child));
}

// A split that leaves a side empty, or gives one child every row of its parent, would only
// repeat the parent: the node then ends without children.
bool repeats_parent(nb::handle self, nb::handle items) {
  nb::object np = numpy();
  nb::object column = self.attr("x").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                  self.attr("split_column"))];
  nb::object mask = self.attr("mask");
  const long n = nb::cast<long>(self.attr("number_of_samples"));
  // Counts the rows of this node alone that pass the test, by combining it with the node's mask.
  auto count = [&](int op, nb::handle v) {
    PyObject* test = PyObject_RichCompare(column.ptr(), v.ptr(), op);
    if (!test) throw nb::python_error();
    return nb::cast<long>(np.attr("count_nonzero")(np.attr("logical_and")(mask, np.attr("asarray")(nb::steal(test), "bool"))));
  };
  // One item is read as a cut, as build_decision_tree reads it. For values 1, 2, 3 a cut at 3 puts
  // nothing on the right, so the split is refused; a cut at 2 leaves 2 and 1 rows.
  if (nb::len(items) == 1) {
    nb::object v = items[nb::int_(0)];
    const long lhs = count(Py_LE, v), rhs = count(Py_GT, v);
    return lhs == 0 || rhs == 0;
  }
  for (nb::handle v : nb::list(items)) {
    if (count(Py_EQ, v) == n) return true;
  }
  return false;
}

}  // namespace

// Tries the native growth first, then goes step by step through the node's own methods: leaf test,
// search, stop test, children. Clearing the children first keeps a second call from adding to the
// old ones.
void build_decision_tree(nb::handle self) {
  nb::setattr(self, "children", nb::list());
  if (native_build(self)) return;
  if (truthy(self.attr("isleaf")())) return;
  std::vector<nb::object> found = unpack(self.attr("find_best_split")(), 3);
  // Set before the checks below because repeats_parent and create_split_node read the column from
  // the node. A node that stops after this keeps its best split but has no children, so a leaf is
  // told by its children, not by its split column.
  nb::setattr(self, "split_column", found[1]);
  nb::setattr(self, "split_items", found[2]);
  nb::object feature = found[1].is_none() ? nb::str("None") : column_label(self, found[1]);
  if (debug_on())
    debug("Best split is for feature " + value_text(feature) + " for values " + list_text(found[2]) + " with score " +
          value_text(found[0]));
  // No column means that no candidate had a usable score; a best score of exactly 0.0 also ends
  // the node.
  if (found[1].is_none() || truthy(self.attr("stop_split")()) || equal(found[0], nb::float_(0.0))) return;
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::object items = self.attr("split_items");
  if (repeats_parent(self, items)) return;
  // One item is a cut and gives two children, the <= side first. Several items are categories and
  // give one child each, in the order the search returned them.
  if (nb::len(items) == 1) {
    nb::object v = items[nb::int_(0)];
    create_split_node(self, Py_LE, v, "<=", cls, feature);
    create_split_node(self, Py_GT, v, ">", cls, feature);
  } else {
    for (nb::handle v : nb::list(items)) create_split_node(self, Py_EQ, v, "=", cls, feature);
  }
}

}  // namespace ravo::py::issue_trees
