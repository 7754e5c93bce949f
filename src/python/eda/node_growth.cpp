// Growth node by node: a node's construction (a root grows natively from here where
// native_tree.cpp can), its scoring, its split search (native for a fast node) and the
// construction of its children as nodes of the caller's class. Calls native_tree.h (tree
// data, native growth, values) and the engine's quantiles.
#include "python/core/pyface.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

#include "engine/data/quantile.h"

#include <algorithm>
#include <cmath>

namespace ravo::py::eda_tree {
namespace {

// Distinct values in order of first appearance (one NaN at most), as Python objects.
nb::list distinct_in_order(nb::handle series) {
  // pandas' unique keeps the order of appearance, where NumPy's would sort. The order matters
  // because find_best_split lets the earlier of two equally good candidates win. For values b, a,
  // b the result is b, a.
  nb::object values = series.attr("to_numpy")();
  return nb::borrow<nb::list>(pandas().attr("unique")(values).attr("tolist")());
}

// Structured conditions handed from a node to the child it is constructing.
thread_local std::vector<std::pair<PyObject*, nb::object>> g_pending_conditions;
// Pushes the conditions for the length of one child's constructor and pops them on leaving, also
// by exception. It is a stack because that constructor may build its own children before it
// returns. The name is held as a bare pointer, so the caller must keep the string object alive
// longer than this guard.
struct PendingConditions {
  PendingConditions(nb::handle name, nb::object conditions) {
    g_pending_conditions.emplace_back(name.ptr(), std::move(conditions));
  }
  ~PendingConditions() { g_pending_conditions.pop_back(); }
};

}  // namespace

// ---------------------------------------------------------------- construction

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name) {
  nb::object np = numpy();
  // Declared first so that the registration covers scoring and the whole growth below. The
  // children are constructed inside this call, so their own scopes nest within the outermost
  // node's.
  TreeScope scope(self, x, y);
  nb::setattr(self, "x", x);
  nb::setattr(self, "y", y);
  const bool exact = is_exact(self);
  nb::object rows;
  if (exact && reinterpret_cast<PyObject*>(Py_TYPE(mask.ptr())) == g_node_rows_cls) {
    rows = mask.attr("rows");  // a child made by native growth: its mask is built on demand
    // Value orders are kept only by a node about to be built, since build_decision_tree is what
    // uses and then drops them. On a node that is merely scored they would stay for as long as the
    // node lives.
    if (truthy(build) && !mask.attr("orders").is_none()) nb::setattr(self, "_orders", mask.attr("orders"));
  } else {
    // No mask and an empty mask both mean every row: an empty list with five rows of x gives five
    // True values. Otherwise np.array makes a copy, so later changes to the caller's mask do not
    // reach the node.
    nb::object m = (mask.is_none() || nb::len(mask) == 0)
                       ? np.attr("ones")(nb::len(x), nb::arg("dtype") = "bool")
                       : np.attr("array")(mask, nb::arg("dtype") = "bool");
    // flatnonzero accepts a mask of any length, so a mismatch has to be caught here before it
    // becomes wrong row positions. Nodes of other classes index x with the mask itself further
    // down.
    if (exact && nb::len(m) != nb::len(x)) {
      raise(PyExc_ValueError, "Item wrong length " + std::to_string(nb::len(m)) + " instead of " +
                                  std::to_string(nb::len(x)) + ".");
    }
    nb::setattr(self, "mask", m);
    // Positions come out ascending, as int64: the mask True, False, True becomes 0, 2.
    if (exact) rows = np.attr("flatnonzero")(m).attr("astype")("int64");
  }
  nb::setattr(self, "children", nb::list());
  // The score is NaN until calculate_score has run. These attributes are set before that call
  // because it goes through Python and an override may read them.
  nb::setattr(self, "score", nb::float_(std::nan("")));
  nb::setattr(self, "split_column", nb::none());
  nb::setattr(self, "split_item", nb::none());
  nb::setattr(self, "depth", depth);
  nb::setattr(self, "min_samples", min_samples);
  nb::setattr(self, "max_depth", max_depth);
  if (exact) {
    // Row positions stand in for the mask and the row copies, which are made when read.
    nb::setattr(self, "_rows", rows);
    nb::setattr(self, "number_of_samples", nb::int_(nb::len(rows)));
    nb::setattr(self, "number_of_features", x.attr("shape")[nb::int_(1)]);
  } else {
    nb::object m = self.attr("mask");
    nb::setattr(self, "number_of_samples", nb::int_(count_true(m)));
    nb::setattr(self, "number_of_features", x.attr("shape")[nb::int_(1)]);
    // The search through Python methods reads these row copies for each column, so a node off the
    // fast path makes them at once.
    nb::setattr(self, "x_mask", x[m]);
    nb::setattr(self, "y_mask", np.attr("asarray")(y)[m]);
  }
  // The name is matched by object identity, not by text, so a node constructed meanwhile under
  // another string object does not pick up conditions meant for this child. A subclass constructor
  // that passes on a rebuilt string leaves the node without _conditions.
  if (!g_pending_conditions.empty() && g_pending_conditions.back().first == segment_name.ptr()) {
    nb::setattr(self, "_conditions", g_pending_conditions.back().second);
  }
  nb::setattr(self, "segment_name", segment_name);
  // Scoring comes before growth because grow_root_natively expects a root that already has its
  // score. The call goes through the attribute so that an override takes effect.
  std::vector<nb::object> sc = unpack(self.attr("calculate_score")(), 2);
  nb::setattr(self, "score", sc[0]);
  nb::setattr(self, "significance", sc[1]);
  if (truthy(build)) {
    nb::object log = root_logger();
    if (debug_on(log)) {
      std::string n = text(self.attr("number_of_samples")), s = text(self.attr("score"));
      std::string name = nb::cast<std::string>(nb::str(segment_name));
      log.attr("debug")(name.empty() ? "Expanding root with " + n + " samples and score = " + s
                                     : "Expanding node for " + name + " with " + n + " samples and score = " + s);
    }
    // When native growth declines, the method is looked up on the object, which lets a subclass
    // replace the growth step.
    if (!grow_root_natively(self)) self.attr("build_decision_tree")();
  }
}

// Resolves the configuration, then runs the base constructor with it.
void ravo_init(nb::handle base_cls, nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
               nb::kwargs kwargs) {
  // The node gets its own dictionary, and the defaults resolved below are written back into it.
  // build_decision_tree hands its entries to both children, which then find distance_metric,
  // cat_sets and threshold present and do not work them out again.
  nb::dict config;
  for (auto [k, v] : kwargs) config[k] = v;
  nb::setattr(self, "config", config);
  nb::object continuous = config.contains("continuous") ? nb::object(config["continuous"]) : nb::object(nb::list());
  nb::object categorical =
      config.contains("categorical") ? nb::object(config["categorical"]) : nb::object(nb::list());
  nb::object metric = config.contains("distance_metric") ? nb::object(config["distance_metric"])
                                                         : lookup("scipy.stats", "ks_2samp");
  config["distance_metric"] = metric;
  nb::setattr(self, "distance_metric", metric);

  // Both lists are passed by reference and may be replaced, so this must run before the loop over
  // categorical below.
  resolve_kinds(x, config, continuous, categorical);
  nb::setattr(self, "continuous", continuous);
  nb::setattr(self, "categorical", categorical);

  // Maps each categorical column to the set of values it takes in the whole of x, not just in the
  // node's rows. A caller's own cat_sets is kept as given.
  if (!config.contains("cat_sets")) {
    nb::dict cat_sets;
    nb::object encoders = config.contains("encoders") ? nb::object(config["encoders"]) : nb::object();
    for (nb::handle name : categorical) {
      nb::object col = x[name];
      nb::object values;
      if (encoders.is_valid() && !encoders.is_none() && contains(encoders, name)) {
        // With an encoder the set holds the decoded labels, matching the decoded values that
        // build_decision_tree puts into conditions. Codes 0, 1, 0 for labels a and b give the set
        // of a and b; the repeats vanish in the set.
        values = encoders[name].attr("inverse_transform")(col);
      } else {
        values = col.attr("unique")();
      }
      // tolist turns NumPy scalars into plain Python values before they enter the set; a result
      // without that method is iterated as it is.
      nb::object as_py = has_attr(values, "tolist") ? values.attr("tolist")() : nb::object(values);
      nb::set s;
      for (nb::handle v : as_py) s.add(v);
      cat_sets[name] = s;
    }
    config["cat_sets"] = cat_sets;
  }
  nb::object threshold = config.contains("threshold") ? nb::object(config["threshold"]) : nb::object(nb::float_(0.05));
  config["threshold"] = threshold;
  nb::setattr(self, "threshold", threshold);

  // The completed configuration travels on as keyword arguments, so the base constructor sees the
  // resolved values rather than the caller's originals.
  call_kw(base_cls.attr("__init__"), nb::make_tuple(self, x, y, mask, depth, min_samples, max_depth, build, segment_name),
          config);
}

// ---------------------------------------------------------------- scoring

nb::object score_against_population(nb::handle self, nb::handle sample) {
  // The whole tree's target is the first sample and the node's rows the second, so the distance is
  // measured from the full population, not from the parent node.
  return first_two(self.attr("distance_metric")(self.attr("y"), sample));
}

// Rates a split by its better side: statistics of 0.12 and 0.30 give 0.30. The result is at least
// 0.0, and a NaN statistic is passed over because it compares false with the best so far.
double split_score(nb::handle self, nb::object left, nb::object right, nb::handle split_value, nb::handle col_idx,
                   bool continuous) {
  std::size_t nl = count_true(left), nr = count_true(right);
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  if (continuous && dbg) {
    std::string v = text(split_value);
    log.attr("debug")(" <= " + v + " = " + std::to_string(nl) + " , > " + v + " = " + std::to_string(nr));
  }
  // A side with fewer than two rows gives 0.0 without calling the metric. Such a candidate can
  // still beat the initial minus infinity in find_best_split, but build_decision_tree does not
  // split on a score of zero.
  if (nr < 2 || nl < 2) return 0.0;
  double best = 0.0;
  for (nb::object side : {left, right}) {
    nb::object stat = nb::borrow<nb::tuple>(self.attr("_score_masked_segment")(side))[0];
    if (dbg) {
      log.attr("debug")("Scoring for split at feature " + text(column_name(self.attr("x"), col_idx)) +
                        " at value " + text(split_value) + " is " + text(stat));
    }
    double s = PyFloat_AsDouble(stat.ptr());
    // PyFloat_AsDouble returns -1.0 both for that value and for a failed conversion; only the
    // error indicator tells them apart.
    if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (s > best) best = s;
  }
  return best;
}

nb::object node_column_values(nb::handle self, nb::handle col_idx) {
  return column(self.attr("x_mask"), nb::cast<Py_ssize_t>(col_idx)).attr("to_numpy")();
}

// ---------------------------------------------------------------- split search

nb::tuple find_best_split(nb::handle self) {
  if (auto d = fast(self)) {
    FastSplit f = native_split(self, *d);
    // A negative column means no candidate was found. The result then has the same form as that of
    // the search below when it finds nothing.
    if (f.split.column < 0) return nb::make_tuple(-kInf, nb::none(), nb::none());
    return nb::make_tuple(f.split.score, f.split.column, f.value);
  }
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  nb::object x = self.attr("x"), x_mask = self.attr("x_mask");
  nb::object best_score = nb::float_(-kInf), best_col = nb::none(), best_item = nb::none();
  const Py_ssize_t nfeat = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
  auto consider = [&](nb::object score, Py_ssize_t col, nb::handle item) {
    // The comparison is strict, so on a tie the first candidate stays: the lower column position,
    // then the earlier value in the list. Changing the order of the loops or of the value lists
    // can therefore change the tree.
    if (greater(score, best_score)) {
      best_col = nb::int_(col);
      best_score = score;
      best_item = nb::borrow(item);
    }
  };
  for (Py_ssize_t col = 0; col < nfeat; ++col) {
    nb::object name = column_name(x, nb::int_(col));
    std::string name_text = text(name);
    // A column listed under both kinds is treated as categorical, and one under neither is
    // skipped. build_decision_tree asks in the same order, so the operator it picks fits the
    // search.
    if (truthy(self.attr("is_categorical")(name))) {
      if (dbg) log.attr("debug")("Testing split on categorical colummn " + name_text);
      nb::list items = distinct_in_order(column(x_mask, col));
      if (dbg) log.attr("debug")(name_text + " split values =  " + nb::cast<std::string>(nb::str(items)));
      // A missing value counts as an item here, so a column holding one value and NaN still has
      // two items and is tested.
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
      if (nb::len(items) <= 1) {
        if (dbg) log.attr("debug")("No split");
        continue;
      }
      double min_samples = nb::cast<double>(self.attr("min_samples"));
      double n = nb::cast<double>(self.attr("number_of_samples"));
      // The step is the share of the node that min_samples makes up, at least 0.01. With
      // min_samples 100 and 1000 rows it is 0.1, giving levels 0.1 to 0.9; with 50 and 10000 rows
      // it is raised from 0.005 to 0.01, giving 99 levels. A share above one half, such as 60 of
      // 100, leaves no level, and the distinct values are used instead.
      double step = std::max(min_samples / n, 0.01);
      if (dbg) log.attr("debug")("Quantile Step = " + repr_float(step));
      const long k = static_cast<long>(std::floor(1.0 / step));
      std::vector<double> levels;
      for (long i = 1; i < k; ++i) levels.push_back(static_cast<double>(i) * step);

      nb::object values = contiguous(series.attr("to_numpy")(), "float64");
      std::vector<double> grid;
      {
        ArrayView b(values);
        // The grid is drawn over the values present: a missing value must not void every level.
        std::vector<double> sorted;
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (!std::isnan(b.data<double>()[i])) sorted.push_back(b.data<double>()[i]);
        }
        // quantile_sorted takes its values in ascending order, and NaN was left out above because
        // it has no place in that order.
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) {
          for (double q : levels) grid.push_back(quantile_sorted(sorted, q));
        }
        // NaN is ordered after every number. A plain less-than would break the strict ordering
        // std::sort requires as soon as one NaN is present.
        std::sort(grid.begin(), grid.end(), [](double a, double c) { return std::isnan(c) ? !std::isnan(a) : a < c; });
        // Distinct values; all NaNs count as one, as NumPy's unique has it.
        auto same = [](double a, double c) { return a == c || (std::isnan(a) && std::isnan(c)); };
        // std::unique merges only neighbours, so it relies on the sort just before: 1, 1, 2, 2
        // becomes 1, 2.
        grid.erase(std::unique(grid.begin(), grid.end(), same), grid.end());
      }
      // Fewer than two thresholds remain when one value dominates. If 95 of 100 values are 0 and
      // the rest are larger, the levels 0.1 to 0.9 all give 0, and the actual distinct values are
      // tried instead. Grid thresholds are floats even for an integer column, while the fallback
      // keeps the column's own type.
      nb::list row_values;
      if (grid.size() >= 2) {
        for (double g : grid) row_values.append(nb::float_(g));
      } else {
        nb::object distinct = numpy().attr("unique")(series.attr("to_numpy")());
        // -0.0 and 0.0 are one value; which one the sort keeps is arbitrary, so write 0.0.
        if (dtype_kind(distinct) == "f") distinct = distinct + nb::float_(0.0);
        row_values = nb::borrow<nb::list>(distinct.attr("tolist")());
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

namespace {

// A child's structured conditions: its parent's, then its own (column, operator, value).
nb::object conditions_with(nb::handle self, nb::handle column_label, const char* op, nb::handle value) {
  // Builds a new tuple and leaves the parent's untouched, so both children can start from the same
  // one. A parent with (age, <=, 30) and the new test (sex, ==, F) yields the two in that order. A
  // node without _conditions, such as a plain root, contributes none.
  nb::list out;
  nb::dict d = instance_dict(self);
  if (d.contains("_conditions")) {
    for (nb::handle c : d["_conditions"]) out.append(c);
  }
  out.append(nb::make_tuple(column_label, nb::str(op), value));
  return nb::tuple(out);
}

}  // namespace

// Chooses a split, divides the rows, and constructs two children whose constructors call back into
// growth. The recursion is depth first: the first child's whole subtree exists before the second
// child is made. Each early return leaves the node a leaf with an empty children list.
void build_decision_tree(nb::handle self) {
  nb::setattr(self, "children", nb::list());
  if (less(self.attr("number_of_samples"), self.attr("min_samples"))) return;
  std::shared_ptr<TreeData> d = fast(self);
  // A node's value orders serve only its own search and its children's partition.
  struct DropOrders {
    // Runs on each way out from here on, exceptions included. The lookup is needed because a
    // completed partition has already removed the entry.
    nb::handle self;
    ~DropOrders() {
      nb::dict dict = instance_dict(self);
      if (dict.contains("_orders")) PyDict_DelItemString(dict.ptr(), "_orders");
    }
  } drop{self};
  FastSplit native;
  nb::object score;
  if (d) {
    // Calls the native search directly rather than through find_best_split, because the candidate
    // in split.best is needed below to divide the rows and the Python triple does not carry it.
    native = native_split(self, *d);
    nb::setattr(self, "split_column", native.split.column < 0 ? nb::none() : nb::object(nb::int_(native.split.column)));
    nb::setattr(self, "split_item", native.value);
    score = nb::float_(native.split.column < 0 ? -kInf : native.split.score);
  } else {
    nb::tuple best = nb::borrow<nb::tuple>(nb::tuple(self.attr("find_best_split")()));
    if (nb::len(best) != 3) raise(PyExc_ValueError, "find_best_split must return (score, column, value)");
    // Column and value are stored before stop_split is asked, so it can read them. A node that
    // stops afterwards keeps them, which means a set split_column does not prove that the node has
    // children.
    nb::setattr(self, "split_column", best[1]);
    nb::setattr(self, "split_item", best[2]);
    score = best[0];
  }
  if (truthy(self.attr("stop_split")())) return;
  // A NaN score also ends growth, since the test below asks for a score greater than zero instead
  // of rejecting those at or below it.
  double s = PyFloat_AsDouble(score.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // No candidate, or none that separates anything from the population: splitting would
  // only repeat this node below it.
  if (!(s > 0.0)) return;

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

  // Index 0 is the side that meets the condition and index 1 the other, in the masks, row counts
  // and names alike.
  const char* ops[2] = {categorical ? "==" : "<=", categorical ? "!=" : ">"};
  nb::object child_masks[2];
  std::size_t child_rows[2];
  std::size_t parent_rows = nb::cast<std::size_t>(self.attr("number_of_samples"));
  if (d) {
    std::vector<int64_t> sides[2];
    nb::object holder;
    // The span points into an array kept by holder, so holder must stay in scope as long as rows
    // is read.
    std::span<const int64_t> rows = rows_of(self, holder);
    const std::size_t j = static_cast<std::size_t>(native.split.column);
    d->split(j, native.split.best, rows, sides[0], sides[1]);
    nb::list orders[2];
    // Divides the parent's value orders between the children so that they need not sort again.
    // Rows are marked 1 or 2 by side: if rows 2, 5, 7 split into 5 and 2, 7, an order of 7, 5, 2
    // becomes 5 for the first child and 7, 2 for the second.
    if (d->keeps_orders()) {
      nb::tuple parent_orders = node_orders(self, *d, rows);
      for (int i = 0; i < 2; ++i) {
        for (int64_t r : sides[i]) d->side_of_row[static_cast<std::size_t>(r)] = static_cast<uint8_t>(i + 1);
      }
      std::vector<int64_t> first, second;
      for (nb::handle o : parent_orders) {
        // An empty entry is passed on in place so that the positions in the children's tuples
        // still match the parent's.
        if (o.is_none()) {
          orders[0].append(nb::none());
          orders[1].append(nb::none());
          continue;
        }
        eda::partition_order(span_of(o), d->side_of_row, first, second);
        orders[0].append(rows_array(first));
        orders[1].append(rows_array(second));
      }
      // The marks live in scratch space shared by the whole tree and must be back at 0 before a
      // child partitions its own rows. Clearing just the marked rows costs the size of the node,
      // not of the tree.
      for (int i = 0; i < 2; ++i) {
        for (int64_t r : sides[i]) d->side_of_row[static_cast<std::size_t>(r)] = 0;
      }
      PyDict_DelItemString(instance_dict(self).ptr(), "_orders");  // the children hold theirs
    }
    for (int i = 0; i < 2; ++i) {
      child_rows[i] = sides[i].size();
      // base_init recognises this type where a mask is expected and takes the row positions
      // directly, so no boolean array over the whole of x is made per child.
      nb::object marker = nb::borrow(g_node_rows_cls)();
      nb::setattr(marker, "rows", rows_array(sides[i]));
      nb::setattr(marker, "orders", d->keeps_orders() ? nb::object(nb::tuple(orders[i])) : nb::none());
      child_masks[i] = marker;
    }
  } else {
    nb::object values = column(x, nb::cast<Py_ssize_t>(col_idx)).attr("to_numpy")();
    nb::object mask = self.attr("mask");
    for (int i = 0; i < 2; ++i) {
      // For a missing value in a float column both <= and > are false, so the row goes to neither
      // child, while != is true and sends it to the second. With values 1, NaN, 3 and item 1, the
      // continuous masks are True, False, False and False, False, True.
      nb::object test = bool_array(numpy().attr(i == 0 ? (categorical ? "equal" : "less_equal")
                                                       : (categorical ? "not_equal" : "greater"))(values, item));
      // The test covers the whole column, so it is combined with the node's own mask to keep out
      // rows excluded higher up.
      child_masks[i] = numpy().attr("logical_and")(mask, test);
      child_rows[i] = count_true(child_masks[i]);
    }
  }
  // A split that leaves every row of the node on one side (only missing values can cause
  // it) would repeat this node's search below it without end; such a node stays a leaf.
  for (std::size_t rows : child_rows) {
    if (rows == 0 || rows == parent_rows) return;
  }

  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  // Names and conditions show the decoded label while split_item keeps the stored code: code 2 for
  // north is shown as north. inverse_transform works on sequences, hence the list of one.
  nb::object shown = item;
  if (config.contains("encoders")) {
    nb::object enc = config["encoders"];
    if (!enc.is_none() && truthy(enc) && contains(enc, name)) {
      nb::list one;
      one.append(item);
      shown = enc[name].attr("inverse_transform")(one)[nb::int_(0)];
    }
  }
  std::string value_text = categorical ? "\"" + text(shown) + "\"" : text(shown);
  std::string parent_name = nb::cast<std::string>(nb::str(self.attr("segment_name")));
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::list children = nb::borrow<nb::list>(self.attr("children"));
  for (int i = 0; i < 2; ++i) {
    std::string condition = text(name) + " " + ops[i] + " " + value_text;
    // The name grows by one condition per level, for example age <= 30.5 and then age <= 30.5 and
    // sex == "F".
    std::string child_name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_on(log)) log.attr("debug")("Creating split " + child_name);
    // A child below min_samples is still constructed and scored, but not grown. With min_samples
    // 50 and sides of 70 and 30 rows, only the first is built further; a side of exactly 50 is.
    bool grow = !less(nb::int_(child_rows[i]), self.attr("min_samples"));
    nb::str child_label(child_name.c_str(), child_name.size());
    nb::dict kw;
    kw["mask"] = child_masks[i];
    kw["depth"] = self.attr("depth") + nb::int_(1);
    kw["min_samples"] = self.attr("min_samples");
    kw["max_depth"] = self.attr("max_depth");
    kw["build"] = nb::bool_(grow);
    kw["segment_name"] = child_label;
    // Copied last, so a configuration entry with the same key replaces the value set above.
    for (auto [k, v] : config) kw[k] = v;
    // The label must be the same object that goes into kw, since base_init compares pointers. The
    // guard has to live through the constructor call and ends with this pass of the loop, before
    // the other child pushes its own conditions.
    PendingConditions pending(child_label, conditions_with(self, name, ops[i], shown));
    children.append(call_kw(cls, nb::make_tuple(x, self.attr("y")), kw));
  }
}

}  // namespace ravo::py::eda_tree
