// ravo_core.eda_decisiontree: the segment-search tree of the exploratory analysis. Each
// node is a row mask over one feature table, scored by how far its target values lie from
// the whole population's; constructing the root grows the whole tree, depth first.
#include "python/dataset_arrays.h"
#include "python/modules.h"

#include "engine/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ravo::py {
namespace {

// Negated, this is the start score of the split search, so a node with no candidate split can be
// told from one whose best candidate scored 0.0. It also stands for an open bound in simplified
// names.
constexpr double kInf = std::numeric_limits<double>::infinity();

nb::object root_logger() { return get_logger(""); }
// Level 10 is DEBUG in Python's logging. Callers ask this first because the messages need number
// formatting and attribute lookups through Python.
bool debug_on(nb::handle logger) { return truthy(logger.attr("isEnabledFor")(10)); }

// Number text for floats (repr), str for everything else.
std::string text(nb::handle v) {
  // np.float64 derives from Python's float and passes the first test; the second one catches the
  // other NumPy floats, such as float32.
  if (PyFloat_Check(v.ptr()) || is_instance(v, numpy().attr("floating"))) {
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so the pending Python
    // error decides. The same test follows the other conversions below.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return repr_float(d);
  }
  return nb::cast<std::string>(nb::str(v));
}

nb::object call_kw(nb::handle fn, nb::tuple args, nb::dict kwargs) {
  // PyObject_Call gives a new reference, or null with the Python error set. The null test must
  // come before steal, which takes over that reference.
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object column(nb::handle df, Py_ssize_t j) {
  // Selection is by position (iloc[:, j]), so it does not depend on the labels being strings or
  // being unique.
  return df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}
nb::object column_name(nb::handle df, nb::handle j) { return df.attr("columns")[j]; }

nb::object bool_array(nb::handle values) {
  // The result is a plain NumPy array even for a pandas Series, so indexing with it goes by
  // position and not by index labels.
  return numpy().attr("asarray")(values, nb::arg("dtype") = "bool");
}
std::size_t count_true(nb::handle mask) { return nb::cast<std::size_t>(numpy().attr("count_nonzero")(mask)); }

// (statistic, p-value): the first two items of a metric's result.
nb::tuple first_two(nb::handle result) {
  // Items are read through the sequence protocol, so a tuple, a list or a named result such as
  // SciPy's all work, and items after the second are ignored.
  nb::object a = nb::steal(PySequence_GetItem(result.ptr(), 0));
  if (!a) throw nb::python_error();
  nb::object b = nb::steal(PySequence_GetItem(result.ptr(), 1));
  if (!b) throw nb::python_error();
  return nb::make_tuple(a, b);
}

bool less(nb::handle a, nb::handle b) {
  // Python's own ordering is used, so ints, floats and NumPy scalars mix. A comparison with NaN is
  // false, which the split search, the validity test and the merging below rely on.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool greater(nb::handle a, nb::handle b) { return less(b, a); }

bool contains(nb::handle seq, nb::handle item) {
  // For a dict this tests the keys, which is how encoders and cat_sets are queried; for a list it
  // tests equality with the entries.
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// A list counts as given when one of its entries is a non-empty name.
bool kinds_given(nb::handle names) {
  // An empty list and a list holding just "" or None both count as not given.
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
  // Comparing texts lets a label such as the integer 3 match the answer "3". The labels themselves
  // are returned, in table order, because later lookups need the original objects.
  nb::set wanted;
  for (nb::handle t : texts) wanted.add(nb::str(t));
  nb::list out;
  for (nb::handle c : x.attr("columns")) {
    if (wanted.contains(nb::str(c))) out.append(c);
  }
  return out;
}

// Distinct values in order of first appearance (one NaN at most), as Python objects.
nb::list distinct_in_order(nb::handle series) {
  // pandas' unique keeps the order of appearance, which decides between equal scores in the split
  // search; tolist turns NumPy scalars into Python ones.
  nb::object values = series.attr("to_numpy")();
  return nb::borrow<nb::list>(pandas().attr("unique")(values).attr("tolist")());
}

// ---------------------------------------------------------------- construction

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name) {
  nb::object np = numpy();
  nb::setattr(self, "x", x);
  nb::setattr(self, "y", y);
  // None or an empty mask, the default, means all rows. Otherwise np.array copies the mask, so the
  // node does not share it with the caller.
  nb::object m = (mask.is_none() || nb::len(mask) == 0)
                     ? np.attr("ones")(nb::len(x), nb::arg("dtype") = "bool")
                     : np.attr("array")(mask, nb::arg("dtype") = "bool");
  nb::setattr(self, "mask", m);
  nb::setattr(self, "children", nb::list());
  // NaN holds the place until calculate_score runs further down. That method can be overridden and
  // reads other attributes of the node, so those are set first.
  nb::setattr(self, "score", nb::float_(std::nan("")));
  nb::setattr(self, "split_column", nb::none());
  nb::setattr(self, "split_item", nb::none());
  nb::setattr(self, "depth", depth);
  nb::setattr(self, "min_samples", min_samples);
  nb::setattr(self, "max_depth", max_depth);
  // This counts the rows selected by the mask, not the rows of x; x stays the whole table in each
  // node.
  nb::setattr(self, "number_of_samples", nb::int_(count_true(m)));
  nb::setattr(self, "number_of_features", x.attr("shape")[nb::int_(1)]);
  // x_mask and y_mask hold just this node's rows in the same order, so a mask computed from x_mask
  // can index y_mask directly.
  nb::setattr(self, "x_mask", x[m]);
  nb::setattr(self, "y_mask", np.attr("asarray")(y)[m]);
  nb::setattr(self, "segment_name", segment_name);
  // Called through self so that a subclass supplies the scoring; the pair is read as (score,
  // significance).
  std::vector<nb::object> sc = unpack(self.attr("calculate_score")(), 2);
  nb::setattr(self, "score", sc[0]);
  nb::setattr(self, "significance", sc[1]);
  // With build false the node is scored but gets no children. The parent uses this for children
  // below min_samples.
  if (truthy(build)) {
    nb::object log = root_logger();
    if (debug_on(log)) {
      std::string n = text(self.attr("number_of_samples")), s = text(self.attr("score"));
      std::string name = nb::cast<std::string>(nb::str(segment_name));
      log.attr("debug")(name.empty() ? "Expanding root with " + n + " samples and score = " + s
                                     : "Expanding node for " + name + " with " + n + " samples and score = " + s);
    }
    self.attr("build_decision_tree")();
  }
}

// Resolves the configuration, then runs the base constructor with it.
void ravo_init(nb::handle base_cls, nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
               nb::kwargs kwargs) {
  // Each node fills in its own dict. The resolved entries written to it below are handed on to the
  // children as keywords, so most of this work is done once, at the root.
  nb::dict config;
  for (auto [k, v] : kwargs) config[k] = v;
  nb::setattr(self, "config", config);
  nb::object continuous = config.contains("continuous") ? nb::object(config["continuous"]) : nb::object(nb::list());
  nb::object categorical =
      config.contains("categorical") ? nb::object(config["categorical"]) : nb::object(nb::list());
  // The metric is called with two samples and must give a statistic and a p-value first; the
  // default is the two-sample Kolmogorov-Smirnov test.
  nb::object metric = config.contains("distance_metric") ? nb::object(config["distance_metric"])
                                                         : lookup("scipy.stats", "ks_2samp");
  config["distance_metric"] = metric;
  nb::setattr(self, "distance_metric", metric);

  bool has_cont = kinds_given(continuous), has_cat = kinds_given(categorical);
  // A missing list is the complement of the given one. If all columns are continuous, categorical
  // resolves to an empty list, and a child works out the same empty list again from the same
  // table.
  if (!(has_cont && has_cat)) {
    if (has_cont) {
      categorical = columns_not_in(x, continuous);
    } else if (has_cat) {
      continuous = columns_not_in(x, categorical);
    } else {
      // The guesser's item 0 is taken as the categorical columns and item 1 as the continuous
      // ones, whatever order its name suggests.
      nb::object guess = lookup("ravo_core.utils", "guess_cont_cat_col")(x, nb::list(x.attr("columns")));
      categorical = labels_named(x, guess[nb::int_(0)]);
      continuous = labels_named(x, guess[nb::int_(1)]);
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
  }
  // These attributes must exist before the base constructor runs, because is_categorical and
  // is_continuous read them while the tree grows.
  nb::setattr(self, "continuous", continuous);
  nb::setattr(self, "categorical", categorical);

  // cat_sets maps each categorical column to the levels it has in the whole table.
  // simplify_segment_name uses it to turn a list of exclusions into the levels that remain.
  // Children receive the finished dict and skip this block.
  if (!config.contains("cat_sets")) {
    nb::dict cat_sets;
    nb::object encoders = config.contains("encoders") ? nb::object(config["encoders"]) : nb::object();
    for (nb::handle name : categorical) {
      nb::object col = x[name];
      nb::object values;
      // Segment names show decoded values, so the levels of an encoded column are decoded too;
      // otherwise the exclusions read from a name would not match them. The set drops the repeats
      // that come from decoding row by row.
      if (encoders.is_valid() && !encoders.is_none() && contains(encoders, name)) {
        values = encoders[name].attr("inverse_transform")(col);
      } else {
        values = col.attr("unique")();
      }
      nb::object as_py = has_attr(values, "tolist") ? values.attr("tolist")() : nb::object(values);
      nb::set s;
      for (nb::handle v : as_py) s.add(v);
      cat_sets[name] = s;
    }
    config["cat_sets"] = cat_sets;
  }
  // One limit serves two tests: a segment is valid when its p-value is below it, and a subsegment
  // is merged away when its p-value against the enclosing segment is above it.
  nb::object threshold = config.contains("threshold") ? nb::object(config["threshold"]) : nb::object(nb::float_(0.05));
  config["threshold"] = threshold;
  nb::setattr(self, "threshold", threshold);

  // This comes last because the base constructor may grow the whole subtree, which needs the
  // attributes set above. The base accepts the configuration as extra keywords and ignores it.
  call_kw(base_cls.attr("__init__"), nb::make_tuple(self, x, y, mask, depth, min_samples, max_depth, build, segment_name),
          config);
}

// ---------------------------------------------------------------- scoring

nb::object score_against_population(nb::handle self, nb::handle sample) {
  // The reference sample is y of the whole population, not of the parent node, so scores are
  // comparable between all levels of the tree.
  return first_two(self.attr("distance_metric")(self.attr("y"), sample));
}

double split_score(nb::handle self, nb::object left, nb::object right, nb::handle split_value, nb::handle col_idx,
                   bool continuous) {
  // Both masks run over the node's own rows. The result is the larger statistic of the two sides:
  // 0.12 on the left and 0.30 on the right give 0.30.
  std::size_t nl = count_true(left), nr = count_true(right);
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  if (continuous && dbg) {
    std::string v = text(split_value);
    log.attr("debug")(" <= " + v + " = " + std::to_string(nl) + " , > " + v + " = " + std::to_string(nr));
  }
  // A side with fewer than two rows makes the split worth 0.0 without calling the metric, so 1 row
  // against 99 scores 0.0. This limit is fixed and separate from min_samples.
  if (nr < 2 || nl < 2) return 0.0;
  double best = 0.0;
  for (nb::object side : {left, right}) {
    // Scoring goes through the Python method, so a subclass can replace it; the method must return
    // a tuple with the statistic first.
    nb::object stat = nb::borrow<nb::tuple>(self.attr("_score_masked_segment")(side))[0];
    if (dbg) {
      log.attr("debug")("Scoring for split at feature " + text(column_name(self.attr("x"), col_idx)) +
                        " at value " + text(split_value) + " is " + text(stat));
    }
    double s = PyFloat_AsDouble(stat.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // A NaN statistic fails this test and leaves the best value as it was.
    if (s > best) best = s;
  }
  return best;
}

nb::object node_column_values(nb::handle self, nb::handle col_idx) {
  // Values come from x_mask, so masks made from them have one entry per row of the node and fit
  // y_mask.
  return column(self.attr("x_mask"), nb::cast<Py_ssize_t>(col_idx)).attr("to_numpy")();
}

// ---------------------------------------------------------------- split search

nb::tuple find_best_split(nb::handle self) {
  // Tries each column that has a kind and returns (score, column position, value). If no column
  // offers two distinct values, the result is (-infinity, None, None), which build_decision_tree
  // takes as the sign to stop.
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  nb::object x = self.attr("x"), x_mask = self.attr("x_mask");
  nb::object best_score = nb::float_(-kInf), best_col = nb::none(), best_item = nb::none();
  const Py_ssize_t nfeat = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
  auto consider = [&](nb::object score, Py_ssize_t col, nb::handle item) {
    // The comparison is strict, so among equal scores the earliest column and value win, and a NaN
    // score is passed over.
    if (greater(score, best_score)) {
      best_col = nb::int_(col);
      best_score = score;
      best_item = nb::borrow(item);
    }
  };
  for (Py_ssize_t col = 0; col < nfeat; ++col) {
    nb::object name = column_name(x, nb::int_(col));
    std::string name_text = text(name);
    // The categorical test comes first, so a column in both lists is split by equality; a column
    // in neither list is skipped.
    if (truthy(self.attr("is_categorical")(name))) {
      if (dbg) log.attr("debug")("Testing split on categorical colummn " + name_text);
      // Just the values present in this node are tried, each one against all the rest.
      nb::list items = distinct_in_order(column(x_mask, col));
      if (dbg) log.attr("debug")(name_text + " split values =  " + nb::cast<std::string>(nb::str(items)));
      if (nb::len(items) <= 1) {
        if (dbg) log.attr("debug")("No split");
        continue;
      }
      for (nb::handle item : items) {
        nb::object score = self.attr("score_split_categorical")(item, col);
        if (dbg) log.attr("debug")("Split Score = " + text(score));
        consider(score, col, item);
      }
    } else if (truthy(self.attr("is_continuous")(name))) {
      if (dbg) log.attr("debug")("Testing split on continuous colummn " + name_text);
      nb::object series = column(x_mask, col);
      nb::list items = distinct_in_order(series);
      // A missing value counts as one distinct value here, so a column with a single number and
      // some NaNs still passes.
      if (nb::len(items) <= 1) {
        if (dbg) log.attr("debug")("No split");
        continue;
      }
      double min_samples = nb::cast<double>(self.attr("min_samples"));
      double n = nb::cast<double>(self.attr("number_of_samples"));
      // The step is the share of the node that min_samples makes up, but at least 0.01, which caps
      // the grid at 99 levels. With min_samples 50 and 400 rows it is 0.125, giving k = 8 and the
      // levels 0.125 to 0.875. With 2 and 1000 rows, 0.002 is raised to 0.01.
      double step = std::max(min_samples / n, 0.01);
      if (dbg) log.attr("debug")("Quantile Step = " + repr_float(step));
      const long k = static_cast<long>(std::floor(1.0 / step));
      std::vector<double> levels;
      // Levels 0 and 1 are left out. A step above 0.5 gives k = 1 and no level at all, and the
      // fallback below takes over.
      for (long i = 1; i < k; ++i) levels.push_back(static_cast<double>(i) * step);

      nb::object values = contiguous(series.attr("to_numpy")(), "float64");
      std::vector<double> grid;
      {
        ArrayView b(values);
        // Sorting works on a copy, so the order of the node's data is untouched.
        std::vector<double> sorted(b.data<double>(), b.data<double>() + b.size());
        // A plain less-than on NaN is not a valid ordering for std::sort, whose behaviour would
        // then be undefined; placing NaN after all numbers makes it one.
        std::sort(sorted.begin(), sorted.end(), [](double a, double c) {
          return std::isnan(c) ? !std::isnan(a) : a < c;  // NaNs last, as NumPy sorts
        });
        for (double q : levels) grid.push_back(quantile_sorted(sorted, q));
        std::sort(grid.begin(), grid.end(), [](double a, double c) { return std::isnan(c) ? !std::isnan(a) : a < c; });
        // Distinct values; all NaNs count as one, as NumPy's unique has it.
        auto same = [](double a, double c) { return a == c || (std::isnan(a) && std::isnan(c)); };
        // std::unique removes just neighbouring repeats, so the grid has to be sorted before this.
        grid.erase(std::unique(grid.begin(), grid.end(), same), grid.end());
      }
      nb::list row_values;
      // A skewed column can have the same value at all quantiles. With a step of 0.1 and 95% zeros
      // in a 0/1 column, the grid shrinks to 0 alone, and the distinct values 0 and 1 are tried
      // instead.
      if (grid.size() >= 2) {
        for (double g : grid) row_values.append(nb::float_(g));
      } else {
        // These values keep the column's own type, so an integer column yields 1 here, while the
        // quantile grid would yield 1.0; the segment name shows the difference.
        row_values = nb::borrow<nb::list>(numpy().attr("unique")(series.attr("to_numpy")()).attr("tolist")());
      }
      if (dbg) {
        std::string list = "[";
        bool first = true;
        for (nb::handle v : row_values) {
          list += (first ? "" : ", ") + text(v);
          first = false;
        }
        log.attr("debug")(name_text + " split values =  " + list + "]");
      }
      for (nb::handle item : row_values) {
        nb::object score = self.attr("score_split_continuous")(item, col);
        if (dbg) log.attr("debug")("Split Score at " + text(item) + " = " + text(score));
        consider(score, col, item);
      }
    }
  }
  return nb::make_tuple(best_score, best_col, best_item);
}

// ---------------------------------------------------------------- growth

void build_decision_tree(nb::handle self) {
  // Grows the subtree below this node. Each early return leaves children empty, which is what
  // makes the node a leaf.
  nb::setattr(self, "children", nb::list());
  if (less(self.attr("number_of_samples"), self.attr("min_samples"))) return;
  nb::tuple best = nb::borrow<nb::tuple>(nb::tuple(self.attr("find_best_split")()));
  if (nb::len(best) != 3) raise(PyExc_ValueError, "find_best_split must return (score, column, value)");
  // The best split is stored before the stop rules are checked, so a leaf can carry a split column
  // and value. Whether a node was split is shown by its children, not by these fields.
  nb::setattr(self, "split_column", best[1]);
  nb::setattr(self, "split_item", best[2]);
  if (truthy(self.attr("stop_split")())) return;
  nb::object score = best[0];
  double s = PyFloat_AsDouble(score.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // No candidate was found and the column is None, so the column lookup below would fail.
  if (s == -kInf) return;

  nb::object x = self.attr("x"), item = self.attr("split_item");
  nb::object col_idx = self.attr("split_column");
  nb::object name = column_name(x, col_idx);
  nb::object log = root_logger();
  if (debug_on(log)) {
    log.attr("debug")("Best split is for feature " + text(name) + " for value " + text(item) + " with score " +
                      text(score));
  }
  bool categorical = truthy(self.attr("is_categorical")(name));
  if (!categorical && !truthy(self.attr("is_continuous")(name))) return;

  // Values are read from the whole table, since child masks are as long as x. With mask 1,1,0,1,
  // values 3,7,1,5 and split value 5, the children get 1,0,0,1 and 0,1,0,0.
  nb::object values = column(x, nb::cast<Py_ssize_t>(col_idx)).attr("to_numpy")();
  nb::object mask = self.attr("mask");
  const char* ops[2] = {categorical ? "==" : "<=", categorical ? "!=" : ">"};
  const char* methods[2] = {categorical ? "__eq__" : "__le__", categorical ? "__ne__" : "__gt__"};
  nb::object child_masks[2];
  std::size_t parent_rows = nb::cast<std::size_t>(self.attr("number_of_samples"));
  for (int i = 0; i < 2; ++i) {
    // A row with a NaN fails both "<=" and ">", so in a continuous split it reaches neither child;
    // in a categorical split it satisfies "!=" and goes to the second one.
    nb::object test = bool_array(numpy().attr(i == 0 ? (categorical ? "equal" : "less_equal")
                                                     : (categorical ? "not_equal" : "greater"))(values, item));
    child_masks[i] = numpy().attr("logical_and")(mask, test);
    (void)methods;
  }
  // A split that leaves every row of the node on one side (only missing values can cause
  // it) would repeat this node's search below it without end; such a node stays a leaf.
  for (auto& cm : child_masks) {
    // Past this check each child has at least one row and fewer rows than its parent, which bounds
    // the depth of the recursion.
    std::size_t rows = count_true(cm);
    if (rows == 0 || rows == parent_rows) return;
  }

  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object shown = item;
  if (config.contains("encoders")) {
    nb::object enc = config["encoders"];
    if (!enc.is_none() && truthy(enc) && contains(enc, name)) {
      // inverse_transform works on a sequence, hence the list of one. Just the name uses the
      // decoded value; the masks were made with the encoded one.
      nb::list one;
      one.append(item);
      shown = enc[name].attr("inverse_transform")(one)[nb::int_(0)];
    }
  }
  // The quotes let simplify_segment_name read a value with spaces as one word: color == "dark red"
  // splits into three words.
  std::string value_text = categorical ? "\"" + text(shown) + "\"" : text(shown);
  std::string parent_name = nb::cast<std::string>(nb::str(self.attr("segment_name")));
  // Children are made with the class of this node, so a subclass grows a tree of its own kind. Its
  // constructor must accept x, y and the keywords set below.
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::list children = nb::borrow<nb::list>(self.attr("children"));
  for (int i = 0; i < 2; ++i) {
    std::string condition = text(name) + " " + ops[i] + " " + value_text;
    std::string child_name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_on(log)) log.attr("debug")("Creating split " + child_name);
    // A child below min_samples is still created, scored and appended, so the children always come
    // in pairs; it just isn't expanded further.
    bool grow = !less(nb::int_(count_true(child_masks[i])), self.attr("min_samples"));
    nb::dict kw;
    kw["mask"] = child_masks[i];
    kw["depth"] = self.attr("depth") + nb::int_(1);
    kw["min_samples"] = self.attr("min_samples");
    kw["max_depth"] = self.attr("max_depth");
    kw["build"] = nb::bool_(grow);
    kw["segment_name"] = nb::str(child_name.c_str(), child_name.size());
    // Configuration entries are written last and would replace a keyword of the same name set
    // above. The constructor takes mask, depth and the like as named parameters, so they do not
    // end up in its configuration.
    for (auto [k, v] : config) kw[k] = v;
    // The child gets the whole x and y and narrows them with its mask. The call returns after the
    // child's own subtree is complete.
    children.append(call_kw(cls, nb::make_tuple(x, self.attr("y")), kw));
  }
}

// ---------------------------------------------------------------- listing and names

nb::dict get_segments(nb::handle self, nb::object simplify) {
  nb::dict listing;
  // A node that is not valid is left out, but its children are still visited, so a significant
  // segment below an insignificant one is found.
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object raw = self.attr("segment_name");
    // Just the root has an empty name, and it is listed as "all". With simplify false the full
    // path of conditions is the key.
    nb::object name = !truthy(raw) ? nb::object(nb::str("all"))
                      : truthy(simplify) ? self.attr("simplify_segment_name")(raw)
                                         : raw;
    // get_demographic_summary reads this tuple by position: mask, score, significance.
    listing[name] = nb::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
  }
  for (nb::handle child : self.attr("children")) {
    nb::dict sub = nb::borrow<nb::dict>(child.attr("get_segments")(simplify));
    for (auto [k, v] : sub) listing[k] = v;
  }
  return listing;
}

// Values sorted by their text, so a set gives the same list in every run.
std::string quoted_list(const std::vector<nb::object>& values) {
  std::vector<std::string> texts;
  for (auto& v : values) texts.push_back(text(v));
  // The order is that of text, so "10" comes before "2".
  std::sort(texts.begin(), texts.end());
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += "'" + texts[i] + "'";
  }
  out += "]";
  std::replace(out.begin(), out.end(), '\'', '"');
  return out;
}

std::string simplify_segment_name(nb::handle self, nb::str name) {
  nb::object shlex_split = lookup("shlex", "split");
  std::vector<std::vector<std::string>> conditions;
  std::string full = nb::cast<std::string>(name);
  const std::string sep = " and ";
  std::size_t start = 0;
  // The last part has no separator after it, so it is stored before the loop ends. An empty name
  // gives one condition without words, which is skipped later, and the result is empty.
  while (true) {
    std::size_t at = full.find(sep, start);
    std::string part = full.substr(start, at == std::string::npos ? std::string::npos : at - start);
    nb::str stripped = nb::borrow<nb::str>(nb::str(part.c_str(), part.size()).attr("strip")());
    // shlex splits as a shell would and removes the quotes, leaving column, operator and value as
    // words 0, 1 and 2.
    std::vector<std::string> words;
    for (nb::handle w : shlex_split(stripped)) words.push_back(nb::cast<std::string>(w));
    conditions.push_back(std::move(words));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  // Columns in order of first appearance, so equal conditions give equal names in every run.
  nb::list columns;
  {
    std::vector<std::string> seen;
    for (auto& c : conditions) {
      if (c.empty() || std::find(seen.begin(), seen.end(), c[0]) != seen.end()) continue;
      seen.push_back(c[0]);
      columns.append(nb::str(c[0].c_str(), c[0].size()));
    }
  }
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object cat_sets = config.contains("cat_sets") ? nb::object(config["cat_sets"]) : nb::object(nb::dict());
  std::string result;
  auto append = [&](const std::string& cond) {
    if (cond.empty()) return;
    result = result.empty() ? cond : result + " and " + cond;
  };
  for (nb::handle col : columns) {
    std::string c = nb::cast<std::string>(col);
    std::vector<const std::vector<std::string>*> mine;
    for (auto& cond : conditions) {
      if (cond.empty()) continue;
      nb::str first = nb::borrow<nb::str>(nb::str(cond[0].c_str(), cond[0].size()).attr("strip")());
      // Fewer than three words would leave no operator or value to read at positions 1 and 2.
      if (nb::cast<std::string>(first) == c && cond.size() >= 3) mine.push_back(&cond);
    }
    if (contains(categorical, col)) {
      std::vector<std::string> equal;
      std::vector<std::string> excluded;  // distinct, first-seen order
      for (auto* cond : mine) {
        if ((*cond)[1] == "==") equal.push_back((*cond)[2]);
        if ((*cond)[1] == "!=" && std::find(excluded.begin(), excluded.end(), (*cond)[2]) == excluded.end())
          excluded.push_back((*cond)[2]);
      }
      std::string out;
      // An equality fixes the value, so exclusions on the same column add nothing. In a path built
      // by the tree, no second equality on a column can follow, because one value leaves nothing
      // to split.
      if (!equal.empty()) {
        out = c + " == \"" + equal[0] + "\"";
      } else if (!excluded.empty()) {
        std::vector<nb::object> ex;
        for (auto& e : excluded) ex.push_back(nb::str(e.c_str(), e.size()));
        // This form stands when the levels are unknown or the list of remaining levels would not
        // be shorter.
        out = excluded.size() > 1 ? "not " + c + " in " + quoted_list(ex) : c + " != \"" + excluded[0] + "\"";
        if (contains(cat_sets, col)) {
          nb::set excluded_set;
          for (auto& e : ex) excluded_set.add(e);
          std::vector<nb::object> remaining;
          for (nb::handle v : cat_sets[col]) {
            if (!excluded_set.contains(v)) remaining.push_back(nb::borrow(v));
          }
          // The shorter list wins. Of five levels a to e, excluding a and b leaves three, so the
          // "not ... in" form stays; excluding a, b and c gives in ["d", "e"]; excluding four
          // gives == "e".
          if (remaining.size() == 1) out = c + " == \"" + text(remaining[0]) + "\"";
          else if (remaining.size() < excluded.size()) out = c + " in " + quoted_list(remaining);
        }
      }
      append(out);
    }
    if (contains(continuous, col)) {
      bool has_upper = false, has_lower = false;
      // All bounds on a column must hold together, so the smallest upper and the largest lower
      // bound are enough: <= 60 and <= 40 give 40.
      double upper = kInf, lower = -kInf;
      for (auto* cond : mine) {
        const std::string& op = (*cond)[1];
        if (op != "<=" && op != ">") continue;
        // The text is parsed as Python's float() does, and a text that is not a number raises its
        // ValueError. Bounds are printed again as floats, so 5 in the path becomes 5.0.
        nb::object f = nb::steal(PyFloat_FromString(nb::str((*cond)[2].c_str()).ptr()));
        if (!f) throw nb::python_error();
        double v = PyFloat_AsDouble(f.ptr());
        if (op == "<=") {
          upper = has_upper ? std::min(upper, v) : v;
          has_upper = true;
        } else {
          lower = has_lower ? std::max(lower, v) : v;
          has_lower = true;
        }
      }
      // The lower bound is strict and the upper one inclusive, matching the ">" and "<=" that the
      // splits write.
      if (has_upper && has_lower) append(repr_float(lower) + " < " + c + " <= " + repr_float(upper));
      else if (has_upper) append(c + " <= " + repr_float(upper));
      else if (has_lower) append(c + " > " + repr_float(lower));
    }
  }
  return result;
}

void tree_traversal(nb::handle self, int indent) {
  // A negative indent counts as zero; without that, the cast would ask for a huge string.
  std::string tabs(static_cast<std::size_t>(std::max(indent, 0)), '\t');
  std::string line;
  if (truthy(self.attr("isleaf")())) {
    line = tabs + " Leaf " + text(self.attr("segment_name")) + " with score = " + text(self.attr("score")) +
           ", significance = " + text(self.attr("significance")) + " and " + text(self.attr("number_of_samples")) +
           " samples";
  } else {
    nb::object col = self.attr("split_column");
    std::string name = col.is_none() ? "None" : text(column_name(self.attr("x"), col));
    line = tabs + " Node with split at feature " + name + " (" + text(self.attr("split_item")) + ") and " +
           text(self.attr("number_of_samples")) + " samples, with score = " + text(self.attr("score")) +
           " , significance = " + text(self.attr("significance"));
  }
  // Printing goes through Python's print, so a redirected sys.stdout receives the text in order
  // with other Python output.
  ClassBuilder::builtin("print")(nb::str(line.c_str(), line.size()));
  if (!truthy(self.attr("isleaf")())) {
    for (nb::handle child : self.attr("children")) child.attr("tree_traversal")(indent + 1);
  }
}

// ---------------------------------------------------------------- demographic summary

nb::object masked(nb::handle y, nb::handle mask) { return numpy().attr("asarray")(y)[mask]; }

// True when each row of the subset is also in the superset. Superset 1,1,0,1 with subset 0,1,0,1
// matches in all four rows; with subset 0,0,1,0 the third row fails. An empty mask is a subset of
// any mask of its length.
bool is_mask_subset(nb::handle superset, nb::handle subset) {
  nb::object sup = contiguous(superset, "bool"), sub = contiguous(subset, "bool");
  ArrayView a(sup), b(sub);
  if (a.size() != b.size()) raise(PyExc_ValueError, "masks of different lengths");
  const uint8_t* pa = a.data<uint8_t>();
  const uint8_t* pb = b.data<uint8_t>();
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += ((pa[i] & pb[i]) == pb[i]);
  return same == a.size();
}

// Drops a segment when its target values cannot be told apart from those of a larger segment that
// contains it, so the table keeps the broader one of the two. Names in the summary must be keys of
// segments.
nb::object consolidate_segments(nb::handle self, nb::handle y, nb::dict segments, nb::object summary) {
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  nb::list names = nb::borrow<nb::list>(summary["segment"].attr("tolist")());
  nb::list sizes = nb::borrow<nb::list>(summary["sample_size"].attr("tolist")());
  const std::size_t n = nb::len(names);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::vector<long long> size_of(n);
  for (std::size_t i = 0; i < n; ++i) size_of[i] = nb::cast<long long>(sizes[i]);
  // Larger segments are taken first. Marks are not read inside the loops, so this order shapes the
  // debug log but not the result.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size_of[a] > size_of[b]; });
  std::vector<nb::object> masks(n);
  for (std::size_t i = 0; i < n; ++i) masks[i] = segments[names[i]];
  nb::object metric = self.attr("distance_metric");
  nb::object threshold = self.attr("threshold");
  std::vector<bool> marked(n, false);
  // A segment that is already marked still takes its turn as the enclosing one, so it can remove
  // its own subsets.
  for (std::size_t a : order) {
    std::string an = text(names[a]);
    if (dbg) log.attr("debug")("Checking for subsets of |" + an + "|");
    for (std::size_t b : order) {
      // Each mask is a subset of itself, and comparing a sample with itself gives a high p-value,
      // so without the a == b test the segments would remove themselves.
      if (a == b || !is_mask_subset(masks[a], masks[b])) continue;
      // Here the subset is compared with the enclosing segment, not with the whole population as
      // in the scores.
      std::vector<nb::object> r = unpack(metric(masked(y, masks[a]), masked(y, masks[b])), 2);
      if (dbg) {
        log.attr("debug")("|" + text(names[b]) + "| is " + text(r[0]) + " away from |" + an + "| with significance " +
                          text(r[1]) + ".");
      }
      // A high p-value means no detectable difference. A NaN p-value is not greater than the
      // threshold, so the segment stays.
      if (greater(r[1], threshold)) marked[b] = true;
    }
  }
  nb::list keep;
  // The flags follow the summary's own row order, so the sorting by distance survives; the index
  // is then renumbered from 0.
  for (std::size_t i = 0; i < n; ++i) keep.append(nb::bool_(!marked[i]));
  return summary.attr("loc")[numpy().attr("asarray")(keep, nb::arg("dtype") = "bool")].attr("reset_index")(
      nb::arg("drop") = true);
}

nb::object get_demographic_summary(nb::handle self, nb::object merge_subsegments) {
  // Called without arguments, so the names arrive simplified, and they become the keys of
  // mask_map.
  nb::dict listing = nb::borrow<nb::dict>(self.attr("get_segments")());
  std::vector<nb::object> names, entries;
  std::vector<double> scores;
  for (auto [k, v] : listing) {
    names.push_back(nb::borrow(k));
    entries.push_back(nb::borrow(v));
    nb::object s = v[nb::int_(1)];
    double d = PyFloat_AsDouble(s.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    scores.push_back(d);
  }
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  // Largest distance first; equal distances keep the listing's order; NaN last.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(scores[b])) return !std::isnan(scores[a]);
    return scores[a] > scores[b];
  });
  nb::list seg, size, dist, pval, masks;
  nb::dict mask_map;
  for (std::size_t i : order) {
    nb::object m = entries[i][nb::int_(0)];
    seg.append(names[i]);
    size.append(nb::int_(count_true(m)));
    dist.append(entries[i][nb::int_(1)]);
    pval.append(entries[i][nb::int_(2)]);
    masks.append(m);
    mask_map[names[i]] = m;
  }
  nb::object pd = pandas();
  nb::dict columns;
  // The types are stated so that an empty listing still gives columns of the right type.
  columns["segment"] = pd.attr("Series")(seg, nb::arg("dtype") = "object");
  columns["sample_size"] = pd.attr("Series")(size, nb::arg("dtype") = "int64");
  columns["distance"] = pd.attr("Series")(dist, nb::arg("dtype") = "float64");
  columns["pvalue"] = pd.attr("Series")(pval, nb::arg("dtype") = "float64");
  // The masks have equal length, and NumPy would stack a list of them into a two-dimensional
  // array. Filling an empty object array item by item keeps one mask per row.
  nb::object mask_col = numpy().attr("empty")(nb::len(masks), nb::arg("dtype") = "object");
  for (std::size_t i = 0; i < nb::len(masks); ++i) mask_col[nb::int_(i)] = masks[i];
  columns["segment_mask"] = pd.attr("Series")(mask_col, nb::arg("dtype") = "object");
  nb::object table = pd.attr("DataFrame")(columns);
  // mask_map has the same names as the segment column, as the merging step requires.
  if (truthy(merge_subsegments)) return consolidate_segments(self, self.attr("y"), mask_map, table);
  return table;
}

// ---------------------------------------------------------------- classes

template <typename F, typename... Extra>
void def_abstract(ClassBuilder& c, const char* name, F&& f, const Extra&... extra) {
  // ABCMeta collects functions with this flag when the class is created, so it has to be set in
  // the namespace before finish. A class that does not override them cannot be instantiated, yet
  // the bodies can still be called from a subclass.
  c.def(name, std::forward<F>(f), extra...);
  nb::setattr(c.ns()[name], "__isabstractmethod__", nb::bool_(true));
}

}  // namespace

// Registers three classes in order of inheritance: the growth and naming logic, then column kinds
// and split search, then the scoring that makes the tree usable. Each must be finished before the
// next, which takes it as a base.
void init_eda_decisiontree(nb::module_& root) {
  nb::module_ m = submodule(root, "eda_decisiontree");
  nb::object abcmeta = lookup("abc", "ABCMeta");
  // An immutable empty tuple can be shared as the default by all calls; base_init reads it as "all
  // rows".
  nb::object empty_mask = nb::tuple();

  ClassBuilder b(m, "BaseEDADecisionTree", "Abstract decision tree");
  b.def("__init__",
        [](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
           nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs) {
          base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = empty_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  def_abstract(b, "is_categorical", [](nb::handle, nb::object) { return false; }, nb::arg("acolumn"));
  def_abstract(b, "is_continuous", [](nb::handle, nb::object) { return true; }, nb::arg("acolumn"));
  def_abstract(b, "calculate_score", [](nb::handle) { return nb::make_tuple(0.0, 1.0); });
  nb::setattr(b.ns()["calculate_score"], "__doc__", nb::str("Returns a score for this node."));
  def_abstract(b, "find_best_split", [](nb::handle) { return nb::none(); });
  // None is false in get_segments, so a subclass that does not override this lists no segments.
  b.def("is_valid_segment", [](nb::handle) { return nb::none(); });
  b.def("isleaf", [](nb::handle self) { return nb::len(nb::object(self.attr("children"))) == 0; });
  b.def("stop_split", [](nb::handle self) {
    double min_samples = nb::cast<double>(self.attr("min_samples"));
    double max_depth = nb::cast<double>(self.attr("max_depth"));
    // A limit of zero or below switches a rule off, as the default max_depth of -1 does. With
    // max_depth 3, nodes at depth 0 to 2 may split and those at depth 3 are leaves.
    if (min_samples > 0 && nb::cast<double>(self.attr("number_of_samples")) < min_samples) return true;
    if (max_depth > 0 && nb::cast<double>(self.attr("depth")) >= max_depth) return true;
    // An infinite score cannot be improved by splitting, so growth ends there.
    return nb::cast<double>(self.attr("score")) == kInf;
  });
  b.def("build_decision_tree", &build_decision_tree);
  b.def("get_segments", &get_segments, nb::arg("simplify") = true);
  b.def("simplify_segment_name", &simplify_segment_name, nb::arg("asegment_name"));
  b.def("tree_traversal", &tree_traversal, nb::arg("indent") = 0);
  nb::setattr(b.ns()["tree_traversal"], "__doc__", nb::str("Traverse a tree and print out all the leaves"));
  nb::object base_cls = b.finish(nb::tuple(), abcmeta);

  ClassBuilder r(m, "RavoBaseEDADecisionTree", "Abstract decision tree for ravo segmentation");
  r.def("__init__",
        [base_cls](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
                   nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
                   nb::kwargs kwargs) {
          ravo_init(base_cls, self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = empty_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  r.def("is_categorical", [](nb::handle self, nb::object c) { return contains(self.attr("categorical"), c); },
        nb::arg("acolumn"));
  r.def("is_continuous", [](nb::handle self, nb::object c) { return contains(self.attr("continuous"), c); },
        nb::arg("acolumn"));
  r.def("is_valid_segment", [](nb::handle self) {
    // The test is strict, so a p-value equal to the threshold is not significant, and neither is
    // NaN.
    if (!less(self.attr("significance"), self.attr("threshold"))) return false;
    return !less(self.attr("number_of_samples"), self.attr("min_samples"));
  });
  r.def("find_best_split", &find_best_split);
  def_abstract(r, "score_split_categorical", [](nb::handle, nb::object, nb::object) { return 0.0; },
               nb::arg("split_value"), nb::arg("split_col_idx"));
  def_abstract(r, "score_split_continuous", [](nb::handle, nb::object, nb::object) { return 0.0; },
               nb::arg("split_value"), nb::arg("split_col_idx"));
  def_abstract(r, "score_segment", [](nb::handle, nb::object) { return nb::make_tuple(0.0, 1.0); },
               nb::arg("segment"));
  nb::object ravo_base = r.finish(nb::make_tuple(base_cls), abcmeta);

  ClassBuilder t(m, "RavoEDADecisionTree");
  t.attr("__doc__", nb::none());
  t.def("get_demographic_summary", &get_demographic_summary, nb::arg("merge_subsegments") = true);
  // Takes a mask over the node's own rows, whereas score_segment takes one over the whole table;
  // both compare the selected values with the whole population.
  t.def("_score_masked_segment",
        [](nb::handle self, nb::object masked_segment) {
          return score_against_population(self, masked(self.attr("y_mask"), bool_array(masked_segment)));
        },
        nb::arg("masked_segment"));
  t.def("score_split_categorical",
        [](nb::handle self, nb::object split_value, nb::object split_col_idx) {
          nb::object np = numpy();
          nb::object values = node_column_values(self, split_col_idx);
          nb::object left = bool_array(np.attr("equal")(values, split_value));
          nb::object right = bool_array(np.attr("not_equal")(values, split_value));
          return split_score(self, left, right, split_value, split_col_idx, false);
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  t.def("score_split_continuous",
        [](nb::handle self, nb::object split_value, nb::object split_col_idx) {
          nb::object np = numpy();
          nb::object values = node_column_values(self, split_col_idx);
          // Rows with NaN are in neither mask, so the two counts can add up to less than the
          // node's rows.
          nb::object left = bool_array(np.attr("less_equal")(values, split_value));
          nb::object right = bool_array(np.attr("greater")(values, split_value));
          return split_score(self, left, right, split_value, split_col_idx, true);
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  t.def("score_segment",
        [](nb::handle self, nb::object segment) {
          return score_against_population(self, masked(self.attr("y"), bool_array(segment)));
        },
        nb::arg("segment"));
  // The root with all rows compares the population with itself. The default metric then gives
  // distance 0 and p-value 1, so "all" does not count as a valid segment under the default
  // threshold.
  t.def("calculate_score", [](nb::handle self) { return self.attr("score_segment")(self.attr("mask")); });
  t.finish(nb::make_tuple(ravo_base), abcmeta);
  m.attr("__all__") = nb::make_tuple("BaseEDADecisionTree", "RavoBaseEDADecisionTree", "RavoEDADecisionTree");
}

}  // namespace ravo::py
