// ravo_core.eda_decisiontree: the segment-search tree of the exploratory analysis. Each
// node is a row mask over one feature table, scored by how far its target values lie from
// the whole population's; constructing the root grows the whole tree, depth first.
#include "python/data/dataset_arrays.h"
#include "python/eda/rng.h"
#include "python/core/modules.h"

#include "engine/core/parallel.h"
#include "engine/data/quantile.h"
#include "engine/eda/packed.h"
#include "engine/eda/split.h"

#include <nanobind/ndarray.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace ravo::py {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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

// Distinct values in order of first appearance (one NaN at most), as Python objects.
nb::list distinct_in_order(nb::handle series) {
  nb::object values = series.attr("to_numpy")();
  return nb::borrow<nb::list>(pandas().attr("unique")(values).attr("tolist")());
}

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

// ---------------------------------------------------------------- native data of one tree

// The library's own class runs natively for the library's own metrics; any subclass, or a
// metric of the caller's, goes through Python so that overrides are honoured.
PyObject* g_tree_cls = nullptr;      // RavoEDADecisionTree
PyObject* g_node_rows_cls = nullptr; // marker type: a child's rows instead of a mask
bool is_exact(nb::handle self) { return g_tree_cls && reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == g_tree_cls; }

// What every node of a tree shares: columns and target converted once.
struct TreeData {
  bool usable = false;
  eda::SplitTarget target;
  std::vector<eda::SplitColumn> columns;
  std::vector<nb::object> uniques;  // categorical: value by code, as Python objects
  std::vector<char> kind;           // continuous: dtype kind of the column ('i', 'u', 'b', 'f')
  nb::object y_array;
  std::vector<std::vector<int64_t>> orders;  // continuous: all rows by value, made on first use
  std::vector<uint8_t> side_of_row;          // scratch of the partition of a node's orders
  // Node nulls by size while the tree grows; a node scored later draws afresh.
  std::unique_ptr<eda_rng::NullCache> nulls;
  // Hellinger trees: each row's target code and column keys side by side. With it the
  // columns' own arrays are let go, and the searches read nothing else.
  std::unique_ptr<eda::PackedRows> packed;

  const std::vector<int64_t>& order(std::size_t j) {
    if (orders.empty()) orders.resize(columns.size());
    if (orders[j].empty()) orders[j] = eda::value_order(columns[j]);
    return orders[j];
  }
  bool keeps_orders() const { return target.kind == eda::SplitTarget::Kind::Hellinger && !packed; }

  eda::NodeSplit search(std::span<const int64_t> rows, double min_samples,
                        std::span<const std::span<const int64_t>> orders) const {
    if (packed) return eda::search_packed(*packed, target, rows, min_samples);
    return eda::search_node(target, columns, rows, min_samples, orders);
  }
  void split(std::size_t j, const eda::SplitCandidate& c, std::span<const int64_t> rows, std::vector<int64_t>& first,
             std::vector<int64_t>& second) const {
    if (packed) eda::split_rows_packed(*packed, j, c, rows, first, second);
    else eda::split_rows(columns[j], c, rows, first, second);
  }
};

struct TreeEntry {
  PyObject* x;
  PyObject* y;
  std::shared_ptr<TreeData> data;
};
// Trees under construction in this thread (innermost last); searches release the GIL, so
// another thread's trees must not interleave with these.
thread_local std::vector<TreeEntry> g_trees;

std::string dtype_kind(nb::handle array) { return nb::cast<std::string>(nb::str(array.attr("dtype").attr("kind"))); }

nb::object flat_for_codes(nb::handle v) {
  nb::object a = numpy().attr("asarray")(v).attr("ravel")();
  std::string k = dtype_kind(a);
  return (k == "U" || k == "S") ? a.attr("astype")("object") : a;
}

std::vector<int32_t> codes_of(nb::handle values, std::size_t& ncat, nb::object* uniques = nullptr) {
  nb::object f = pandas().attr("factorize")(values, nb::arg("use_na_sentinel") = false);
  std::vector<int64_t> c = eda_rng::int64s(f[nb::int_(0)]);
  ncat = nb::len(nb::object(f[nb::int_(1)]));
  if (uniques) *uniques = f[nb::int_(1)].attr("tolist")();
  return std::vector<int32_t>(c.begin(), c.end());
}

std::shared_ptr<TreeData> build_tree_data(nb::handle self) {
  auto d = std::make_shared<TreeData>();
  nb::object metric = self.attr("distance_metric");
  bool hellinger = metric.is(lookup("ravo_core.pipelines.eda_pipeline", "hellinger_distance"));
  bool ks = metric.is(lookup("scipy.stats", "ks_2samp"));
  if (!hellinger && !ks) return d;
  nb::object x = self.attr("x"), y = self.attr("y");
  try {
    d->y_array = numpy().attr("asarray")(y);
    if (hellinger) {
      std::size_t ncat = 0;
      std::vector<int32_t> codes = codes_of(flat_for_codes(y), ncat);
      d->target = eda::SplitTarget::hellinger(std::move(codes), ncat);
    } else {
      std::string k = dtype_kind(d->y_array);
      if (k != "i" && k != "u" && k != "f" && k != "b") return d;
      nb::object yf = contiguous(d->y_array.attr("ravel")(), "float64");
      ArrayView v(yf);
      d->target = eda::SplitTarget::ks(std::span<const double>(v.data<double>(), v.size()));
    }
    if (d->target.rows != nb::len(x)) return d;
    nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    const Py_ssize_t ncols = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    d->columns.resize(static_cast<std::size_t>(ncols));
    d->uniques.resize(static_cast<std::size_t>(ncols));
    d->kind.assign(static_cast<std::size_t>(ncols), 0);
    for (Py_ssize_t j = 0; j < ncols; ++j) {
      nb::object name = column_name(x, nb::int_(j));
      eda::SplitColumn& col = d->columns[static_cast<std::size_t>(j)];
      nb::object values = column(x, j).attr("to_numpy")();
      if (contains(categorical, name)) {
        col.kind = eda::SplitColumn::Kind::Categorical;
        col.codes = codes_of(values, col.ncodes, &d->uniques[static_cast<std::size_t>(j)]);
        nb::object uniques = d->uniques[static_cast<std::size_t>(j)];
        for (std::size_t k = 0; k < col.ncodes; ++k) {
          PyObject* u = PyList_GET_ITEM(uniques.ptr(), static_cast<Py_ssize_t>(k));
          if (PyFloat_Check(u) && std::isnan(PyFloat_AS_DOUBLE(u))) col.missing_code = static_cast<int32_t>(k);
        }
      } else if (contains(continuous, name)) {
        std::string k = dtype_kind(values);
        if (k != "i" && k != "u" && k != "f" && k != "b") return d;
        col.kind = eda::SplitColumn::Kind::Continuous;
        d->kind[static_cast<std::size_t>(j)] = k[0];
        nb::object vf = contiguous(values, "float64");
        ArrayView v(vf);
        col.values.assign(v.data<double>(), v.data<double>() + v.size());
      }
    }
  } catch (const std::invalid_argument&) {
    return d;  // a target the native statistics do not cover (missing values for KS)
  }
  {
    nb::gil_scoped_release release;
    auto packed = std::make_unique<eda::PackedRows>();
    if (eda::pack_rows(d->target, d->columns, *packed)) {
      d->packed = std::move(packed);
      for (auto& c : d->columns) {
        std::vector<int32_t>().swap(c.codes);
        std::vector<double>().swap(c.values);
      }
    }
  }
  d->usable = true;
  return d;
}

// The tree data for this node: shared while its root is being constructed, else made anew.
std::shared_ptr<TreeData> tree_data(nb::handle self) {
  PyObject* x = nb::object(self.attr("x")).ptr();
  PyObject* y = nb::object(self.attr("y")).ptr();
  for (auto it = g_trees.rbegin(); it != g_trees.rend(); ++it) {
    if (it->x == x && it->y == y) {
      if (!it->data) {
        it->data = build_tree_data(self);
        it->data->nulls = std::make_unique<eda_rng::NullCache>();
      }
      return it->data;
    }
  }
  return build_tree_data(self);
}

// Registers a tree for the duration of its outermost node's construction.
struct TreeScope {
  bool owner = false;
  nb::object x, y;
  TreeScope(nb::handle self, nb::handle xv, nb::handle yv) : x(nb::borrow(xv)), y(nb::borrow(yv)) {
    if (!is_exact(self)) return;
    for (auto& e : g_trees) {
      if (e.x == x.ptr() && e.y == y.ptr()) return;
    }
    g_trees.push_back({x.ptr(), y.ptr(), nullptr});
    owner = true;
    // Growth makes a node object per few rows and no garbage cycles; the collector's
    // passes over the growing heap would make it superlinear in the rows.
    gc_was_on = PyGC_Disable() != 0;
  }
  bool gc_was_on = false;
  ~TreeScope() {
    if (!owner) return;
    if (gc_was_on) PyGC_Enable();
    if (g_trees.back().data) g_trees.back().data->nulls.reset();
    g_trees.pop_back();
  }
};

std::span<const int64_t> rows_of(nb::handle self, nb::object& holder) {
  holder = instance_dict(self)["_rows"];
  ArrayView v(holder);
  return std::span<const int64_t>(v.data<int64_t>(), v.size());
}

nb::object rows_array(std::span<const int64_t> rows) {
  nb::object arr = numpy().attr("empty")(rows.size(), nb::arg("dtype") = "int64");
  ArrayView v(arr, true);
  if (!rows.empty()) std::memcpy(v.data<void>(), rows.data(), rows.size() * sizeof(int64_t));
  return arr;
}

// A fast node is one of the library's class whose tree data the native code covers. The
// node keeps the data it was built with, as it keeps the copies of its rows.
std::shared_ptr<TreeData> fast(nb::handle self) {
  if (!is_exact(self)) return nullptr;
  nb::dict dict = instance_dict(self);
  if (!dict.contains("_rows")) return nullptr;
  std::shared_ptr<TreeData> d;
  if (dict.contains("_native")) {
    d = *static_cast<std::shared_ptr<TreeData>*>(nb::borrow<nb::capsule>(dict["_native"]).data());
  } else {
    d = tree_data(self);
    auto* held = new std::shared_ptr<TreeData>(d);
    dict["_native"] = nb::capsule(held, [](void* p) noexcept { delete static_cast<std::shared_ptr<TreeData>*>(p); });
  }
  return d->usable ? d : nullptr;
}

// A split value as the Python search would hand it out.
nb::object split_value(const TreeData& d, std::size_t col, bool distinct_values, const eda::SplitCandidate& c) {
  if (d.columns[col].kind == eda::SplitColumn::Kind::Categorical) {
    return d.uniques[col][nb::int_(c.code)];
  }
  if (distinct_values && !std::isnan(c.threshold)) {
    char k = d.kind[col];
    if (k == 'i' || k == 'u') return nb::int_(static_cast<long long>(c.threshold));
    if (k == 'b') return nb::bool_(c.threshold != 0.0);
  }
  return nb::float_(c.threshold);
}
nb::object candidate_value(const TreeData& d, std::size_t col, const eda::ColumnSearch& cs,
                           const eda::SplitCandidate& c) {
  return split_value(d, col, cs.distinct_values, c);
}

struct FastSplit {
  eda::NodeSplit split;
  nb::object value = nb::none();
};

std::span<const int64_t> span_of(nb::handle array) {
  ArrayView v(array);
  return std::span<const int64_t>(v.data<int64_t>(), v.size());
}

// The node's rows in value order per continuous column: kept from its parent's partition,
// or, for a root, read from the tree's shared orders.
nb::tuple node_orders(nb::handle self, TreeData& d, std::span<const int64_t> rows) {
  nb::dict dict = instance_dict(self);
  if (dict.contains("_orders")) return nb::borrow<nb::tuple>(dict["_orders"]);
  const std::size_t n_rows = d.target.rows;
  if (d.side_of_row.size() != n_rows) d.side_of_row.assign(n_rows, 0);
  for (int64_t r : rows) d.side_of_row[static_cast<std::size_t>(r)] = 1;
  nb::list out;
  std::vector<int64_t> mine, none;
  for (std::size_t j = 0; j < d.columns.size(); ++j) {
    if (d.columns[j].kind != eda::SplitColumn::Kind::Continuous) {
      out.append(nb::none());
      continue;
    }
    eda::partition_order(d.order(j), d.side_of_row, mine, none);
    out.append(rows_array(mine));
  }
  for (int64_t r : rows) d.side_of_row[static_cast<std::size_t>(r)] = 0;
  nb::tuple t(out);
  dict["_orders"] = t;
  return t;
}

FastSplit native_split(nb::handle self, TreeData& d) {
  nb::object holder;
  std::span<const int64_t> rows = rows_of(self, holder);
  double min_samples = nb::cast<double>(self.attr("min_samples"));
  std::vector<std::span<const int64_t>> orders;
  nb::tuple held;
  if (d.keeps_orders()) {
    held = node_orders(self, d, rows);
    for (nb::handle o : held) orders.push_back(o.is_none() ? std::span<const int64_t>() : span_of(o));
  }
  FastSplit out;
  {
    nb::gil_scoped_release release;
    out.split = d.search(rows, min_samples, orders);
  }
  nb::object log = root_logger();
  if (debug_on(log)) {
    nb::object x = self.attr("x");
    for (std::size_t j = 0; j < out.split.columns.size(); ++j) {
      const eda::ColumnSearch& cs = out.split.columns[j];
      if (!cs.searched) continue;
      std::string name = text(column_name(x, nb::int_(j)));
      bool cat = d.columns[j].kind == eda::SplitColumn::Kind::Categorical;
      log.attr("debug")(std::string(cat ? "Testing split on categorical colummn " : "Testing split on continuous colummn ") +
                        name);
      if (cat) {
        nb::list items;
        for (int32_t code : cs.cat_items) items.append(d.uniques[j][nb::int_(code)]);
        log.attr("debug")(name + " split values =  " + nb::cast<std::string>(nb::str(items)));
      }
      if (cs.no_split) {
        log.attr("debug")("No split");
        continue;
      }
      std::vector<std::string> texts;
      for (auto& c : cs.candidates) texts.push_back(text(candidate_value(d, j, cs, c)));
      if (!cat) {
        log.attr("debug")("Quantile Step = " + repr_float(cs.quantile_step));
        std::string list = "[";
        for (std::size_t i = 0; i < texts.size(); ++i) list += (i ? ", " : "") + texts[i];
        log.attr("debug")(name + " split values =  " + list + "]");
      }
      for (std::size_t i = 0; i < cs.candidates.size(); ++i) {
        const auto& c = cs.candidates[i];
        if (!cat) {
          log.attr("debug")(" <= " + texts[i] + " = " + std::to_string(c.left) + " , > " + texts[i] + " = " +
                            std::to_string(c.right));
        }
        if (c.left >= 2 && c.right >= 2) {
          for (double st : {c.left_stat, c.right_stat}) {
            log.attr("debug")("Scoring for split at feature " + name + " at value " + texts[i] + " is " + repr_float(st));
          }
        }
        log.attr("debug")(cat ? "Split Score = " + repr_float(c.score)
                              : "Split Score at " + texts[i] + " = " + repr_float(c.score));
      }
    }
  }
  if (out.split.column >= 0) {
    std::size_t j = static_cast<std::size_t>(out.split.column);
    out.value = candidate_value(d, j, out.split.columns[j], out.split.best);
  }
  return out;
}

// The Hellinger distance of a node's rows from the population (no draws: thread-safe).
// Throws std::domain_error for no rows, where it is undefined.
double node_distance(const TreeData& d, std::span<const int64_t> rows) {
  std::vector<double> counts;
  if (d.packed) {
    counts = eda::target_counts(*d.packed, rows);
  } else {
    counts.assign(d.target.ncat, 0.0);
    for (int64_t r : rows) counts[static_cast<std::size_t>(d.target.codes[static_cast<std::size_t>(r)])] += 1.0;
  }
  return eda::hellinger_counts(d.target.pop_counts, static_cast<double>(d.target.rows), counts,
                               static_cast<double>(rows.size()));
}

// (score, significance) of the rows of one node; `holder`, when valid, is `rows` as an array.
nb::tuple score_rows(nb::handle y, const TreeData& d, std::span<const int64_t> rows, nb::handle holder) {
  if (d.target.kind == eda::SplitTarget::Kind::KS) {
    if (rows.empty() || d.target.rows <= 10000) {
      nb::object index = holder.is_valid() ? nb::borrow(holder) : rows_array(rows);
      nb::object sample = d.y_array[index];
      return first_two(lookup("scipy.stats", "ks_2samp")(y, sample));
    }
    // A population over 10000 values puts SciPy's test in its asymptotic mode: the same
    // p-value from the statistic, without sorting the population again for every node.
    double stat;
    {
      nb::gil_scoped_release release;
      stat = eda::ks_statistic(d.target, rows);
    }
    nb::object np = numpy();
    double m = static_cast<double>(d.target.rows), n = static_cast<double>(rows.size());
    if (n > m) std::swap(m, n);
    nb::object statistic = np.attr("float64")(stat);
    nb::object sf = lookup("scipy.stats", "kstwo").attr("sf")(statistic, np.attr("round")(m * n / (m + n)));
    return nb::make_tuple(statistic, np.attr("clip")(sf, 0, 1));
  }
  double dist;
  try {
    dist = node_distance(d, rows);
  } catch (const std::domain_error&) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
  if (d.nulls) return nb::make_tuple(dist, d.nulls->pvalue(d.target.pop_counts, rows.size(), dist));
  std::vector<double> null = eda_rng::null_from_counts(d.target.pop_counts, rows.size(), 1000);
  return nb::make_tuple(dist, eda::exceedance_pvalue(null, dist));
}

nb::tuple fast_score(nb::handle self, const TreeData& d) {
  nb::object holder;
  std::span<const int64_t> rows = rows_of(self, holder);
  return score_rows(self.attr("y"), d, rows, holder);
}

// Structured conditions handed from a node to the child it is constructing.
thread_local std::vector<std::pair<PyObject*, nb::object>> g_pending_conditions;
struct PendingConditions {
  PendingConditions(nb::handle name, nb::object conditions) {
    g_pending_conditions.emplace_back(name.ptr(), std::move(conditions));
  }
  ~PendingConditions() { g_pending_conditions.pop_back(); }
};

// ---------------------------------------------------------------- a tree grown and held natively

// The library's own class with its own metrics grows natively when no debug record is
// wanted: the nodes are plain records, and a node's Python object is made only when its
// parent's children are first read. The results are those of growth node by node: the
// same searches, the same draws in the same order.
struct NativeNode {
  std::vector<int64_t> rows;  // ascending
  double score = 0.0, significance = 0.0;
  nb::object score_obj, significance_obj;  // KS: the objects SciPy's path hands out
  int32_t parent = -1, first_child = -1;   // the children are first_child and first_child + 1
  int32_t level = 0;                       // depth below the root
  int32_t split_column = -1;
  bool distinct_values = false;
  bool searched = true;  // false: a node too small to split, searched when it is read
  uint8_t op = 0;  // this node's condition on its parent's split: 0 ==, 1 !=, 2 <=, 3 >
  eda::SplitCandidate split;
};

struct NativeTree {
  std::shared_ptr<TreeData> data;
  std::vector<NativeNode> nodes;
  nb::object cls, x, y, config, min_samples, max_depth, number_of_features, native_capsule;
  nb::object root_conditions;  // the root's own conditions, when it has any
  std::string root_name;
  long long root_depth = 0;
  double min_samples_d = 0.0, max_depth_d = 0.0;
  std::vector<std::string> label_texts;
};

constexpr const char* kOps[4] = {"==", "!=", "<=", ">"};

bool plain_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

double as_double(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

void score_native(NativeTree& t, NativeNode& n) {
  const TreeData& d = *t.data;
  if (d.target.kind == eda::SplitTarget::Kind::Hellinger && d.nulls) {
    try {
      n.score = node_distance(d, n.rows);
    } catch (const std::domain_error&) {
      raise(PyExc_ZeroDivisionError, "division by zero");
    }
    n.significance = d.nulls->pvalue(d.target.pop_counts, n.rows.size(), n.score);
    return;
  }
  nb::tuple sc = score_rows(t.y, d, n.rows, nb::handle());
  n.score_obj = sc[0];
  n.significance_obj = sc[1];
  n.score = as_double(n.score_obj);
  n.significance = as_double(n.significance_obj);
}

// How one growth pass runs. With `deferred`, children get their distance only (their
// p-values are drawn afterwards, in the order node-by-node growth draws them) and no
// Python is touched, so subtrees can grow on several threads; a child smaller than
// `split_off` rows is then left in `frontier` with its value orders, to be grown apart.
struct GrowPass {
  NativeTree& t;
  std::vector<NativeNode>& nodes;
  std::vector<uint8_t>& side_of_row;  // scratch of the partitions, all zero between uses
  bool deferred = false;
  std::size_t split_off = 0;
  std::vector<std::pair<int32_t, std::vector<std::vector<int64_t>>>>* frontier = nullptr;
};

// Grows node i (already scored); `orders` holds its rows in value order per continuous
// column (empty for the root, whose orders come from the tree's).
void grow_native(GrowPass& g, int32_t i, std::vector<std::vector<int64_t>> orders) {
  NativeTree& t = g.t;
  std::vector<NativeNode>& nodes = g.nodes;
  TreeData& d = *t.data;
  const double count = static_cast<double>(nodes[i].rows.size());
  if (count < t.min_samples_d) return;
  // Under 4 rows no candidate leaves 2 rows on both sides, so the node stays a leaf and its
  // search only names the first candidate: most nodes are such leaves, searched when read.
  if (nodes[i].level > 0 && nodes[i].rows.size() < 4) {
    nodes[i].searched = false;
    return;
  }
  const std::size_t ncols = d.columns.size();
  if (d.keeps_orders() && orders.empty()) {
    orders.resize(ncols);
    for (int64_t r : nodes[i].rows) g.side_of_row[static_cast<std::size_t>(r)] = 1;
    std::vector<int64_t> none;
    for (std::size_t j = 0; j < ncols; ++j) {
      if (d.columns[j].kind == eda::SplitColumn::Kind::Continuous) eda::partition_order(d.order(j), g.side_of_row, orders[j], none);
    }
    for (int64_t r : nodes[i].rows) g.side_of_row[static_cast<std::size_t>(r)] = 0;
  }
  std::vector<std::span<const int64_t>> spans;
  for (auto& o : orders) spans.emplace_back(o);
  eda::NodeSplit sp;
  if (g.deferred) {
    sp = d.search(nodes[i].rows, t.min_samples_d, spans);
  } else {
    nb::gil_scoped_release release;
    sp = d.search(nodes[i].rows, t.min_samples_d, spans);
  }
  NativeNode& n = nodes[i];
  if (sp.column >= 0) {
    n.split_column = sp.column;
    n.split = sp.best;
    n.distinct_values = sp.columns[static_cast<std::size_t>(sp.column)].distinct_values;
  }
  // The stop rules, then no candidate or none that separates anything from the population.
  if (t.max_depth_d > 0 && static_cast<double>(t.root_depth + n.level) >= t.max_depth_d) return;
  if (n.score == kInf) return;
  if (!(sp.column >= 0 && sp.score > 0.0)) return;
  const bool categorical = d.columns[static_cast<std::size_t>(sp.column)].kind == eda::SplitColumn::Kind::Categorical;
  std::vector<int64_t> sides[2];
  d.split(static_cast<std::size_t>(sp.column), sp.best, n.rows, sides[0], sides[1]);
  for (auto& side : sides) {
    if (side.empty() || side.size() == n.rows.size()) return;
  }
  std::vector<std::vector<int64_t>> child_orders[2];
  if (d.keeps_orders()) {
    for (int k = 0; k < 2; ++k) {
      for (int64_t r : sides[k]) g.side_of_row[static_cast<std::size_t>(r)] = static_cast<uint8_t>(k + 1);
      child_orders[k].resize(ncols);
    }
    for (std::size_t j = 0; j < ncols; ++j) {
      if (d.columns[j].kind == eda::SplitColumn::Kind::Continuous) {
        eda::partition_order(orders[j], g.side_of_row, child_orders[0][j], child_orders[1][j]);
      }
    }
    for (auto& side : sides) {
      for (int64_t r : side) g.side_of_row[static_cast<std::size_t>(r)] = 0;
    }
    orders.clear();
    orders.shrink_to_fit();
  }
  const int32_t first = static_cast<int32_t>(nodes.size());
  const int32_t level = n.level + 1;
  nodes[i].first_child = first;
  nodes.emplace_back();
  nodes.emplace_back();
  for (int k = 0; k < 2; ++k) {
    NativeNode& c = nodes[first + k];
    c.rows = std::move(sides[k]);
    c.parent = i;
    c.level = level;
    c.op = static_cast<uint8_t>(categorical ? k : 2 + k);
    if (g.deferred) c.score = node_distance(d, c.rows);
    else score_native(t, c);
    if (static_cast<double>(c.rows.size()) < t.min_samples_d) continue;
    if (g.frontier && c.rows.size() < g.split_off) g.frontier->emplace_back(first + k, std::move(child_orders[k]));
    else grow_native(g, first + k, std::move(child_orders[k]));
  }
}

// Grows the tree below its scored root into t.nodes. A Hellinger tree grows its large
// nodes first, then the subtrees below them on the engine's threads, and finally draws the
// p-values in the order node-by-node growth would: each node's at its construction, the
// tree walked depth first.
void grow_tree(NativeTree& t) {
  TreeData& d = *t.data;
  std::vector<uint8_t> side(d.target.rows, 0);
  if (d.target.kind != eda::SplitTarget::Kind::Hellinger || !d.nulls) {
    GrowPass g{t, t.nodes, side};
    grow_native(g, 0, {});
    return;
  }
  std::vector<std::pair<int32_t, std::vector<std::vector<int64_t>>>> frontier;
  const std::size_t split_off = std::max<std::size_t>(t.nodes[0].rows.size() / 64, 2048);
  {
    nb::gil_scoped_release release;
    GrowPass g{t, t.nodes, side, true, split_off, &frontier};
    grow_native(g, 0, {});
    // Larger subtrees first, so that the threads end together.
    std::vector<std::size_t> by_size(frontier.size());
    std::iota(by_size.begin(), by_size.end(), 0);
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
      return t.nodes[frontier[a].first].rows.size() > t.nodes[frontier[b].first].rows.size();
    });
    // Each subtree grows into its own records, its root first; they are joined afterwards.
    std::vector<std::vector<NativeNode>> grown(frontier.size());
    std::vector<std::vector<uint8_t>> scratch(pool_width());
    std::mutex scratch_lock;
    parallel_for(frontier.size(), frontier.size() > 1, [&](std::size_t k) {
      const std::size_t f = by_size[k];
      std::vector<uint8_t> own;
      {
        std::lock_guard<std::mutex> hold(scratch_lock);
        for (auto& s : scratch) {
          if (!s.empty()) {
            own.swap(s);
            break;
          }
        }
      }
      if (own.empty()) own.assign(d.target.rows, 0);
      std::vector<NativeNode>& local = grown[f];
      local.push_back(t.nodes[frontier[f].first]);
      local[0].parent = -1;
      GrowPass g{t, local, own, true};
      grow_native(g, 0, std::move(frontier[f].second));
      std::lock_guard<std::mutex> hold(scratch_lock);
      for (auto& s : scratch) {
        if (s.empty()) {
          s.swap(own);
          break;
        }
      }
    });
    for (std::size_t f = 0; f < frontier.size(); ++f) {
      const int32_t at = frontier[f].first;
      std::vector<NativeNode>& local = grown[f];
      const int32_t base = static_cast<int32_t>(t.nodes.size()) - 1;  // local k > 0 goes to base + k
      auto global = [&](int32_t k) { return k == 0 ? at : base + k; };
      const int32_t parent = t.nodes[at].parent;
      for (NativeNode& n : local) {
        if (n.first_child >= 0) n.first_child = global(n.first_child);
        n.parent = n.parent < 0 ? parent : global(n.parent);
      }
      t.nodes[at] = std::move(local[0]);
      for (std::size_t k = 1; k < local.size(); ++k) t.nodes.push_back(std::move(local[k]));
      std::vector<NativeNode>().swap(local);
    }
  }
  std::vector<int32_t> stack;
  if (t.nodes[0].first_child >= 0) stack = {t.nodes[0].first_child + 1, t.nodes[0].first_child};
  while (!stack.empty()) {
    NativeNode& n = t.nodes[stack.back()];
    stack.pop_back();
    n.significance = d.nulls->pvalue(d.target.pop_counts, n.rows.size(), n.score);
    if (n.first_child >= 0) {
      stack.push_back(n.first_child + 1);
      stack.push_back(n.first_child);
    }
  }
}

// The split value of node i's split.
nb::object node_split_value(const NativeTree& t, int32_t i) {
  const NativeNode& n = t.nodes[i];
  return split_value(*t.data, static_cast<std::size_t>(n.split_column), n.distinct_values, n.split);
}

// Node i's path from the root's child down to it.
std::vector<int32_t> native_path(const NativeTree& t, int32_t i) {
  std::vector<int32_t> path;
  for (int32_t at = i; at > 0; at = t.nodes[at].parent) path.push_back(at);
  std::reverse(path.begin(), path.end());
  return path;
}

// Node i's structured conditions, the root's own first.
nb::tuple native_conditions(const NativeTree& t, int32_t i) {
  nb::list out;
  if (t.root_conditions.is_valid()) {
    for (nb::handle c : t.root_conditions) out.append(c);
  }
  nb::object labels = t.x.attr("columns");
  for (int32_t at : native_path(t, i)) {
    const int32_t p = t.nodes[at].parent;
    const int32_t j = t.nodes[p].split_column;
    out.append(nb::make_tuple(labels[nb::int_(j)], nb::str(kOps[t.nodes[at].op]), node_split_value(t, p)));
  }
  return nb::tuple(out);
}

std::string native_raw_name(const NativeTree& t, int32_t i) {
  std::string name = t.root_name;
  for (int32_t at : native_path(t, i)) {
    const int32_t p = t.nodes[at].parent;
    const uint8_t op = t.nodes[at].op;
    std::string v = text(node_split_value(t, p));
    std::string condition = t.label_texts[static_cast<std::size_t>(t.nodes[p].split_column)] + " " + kOps[op] + " " +
                            (op < 2 ? "\"" + v + "\"" : v);
    name = name.empty() ? condition : name + " and " + condition;
  }
  return name;
}

using NativeRef = std::pair<std::shared_ptr<NativeTree>, int32_t>;

nb::capsule native_ref(const std::shared_ptr<NativeTree>& t, int32_t i) {
  return nb::capsule(new NativeRef(t, i), [](void* p) noexcept { delete static_cast<NativeRef*>(p); });
}
const NativeRef* native_ref_of(nb::dict d) {
  if (!d.contains("_tree")) return nullptr;
  return static_cast<const NativeRef*>(nb::borrow<nb::capsule>(d["_tree"]).data());
}

nb::object node_score(const NativeNode& n) { return n.score_obj.is_valid() ? n.score_obj : nb::float_(n.score); }
nb::object node_significance(const NativeNode& n) {
  return n.significance_obj.is_valid() ? n.significance_obj : nb::float_(n.significance);
}

// The split search of a node left unsearched by growth.
void search_late(NativeTree& t, NativeNode& n) {
  if (n.searched) return;
  eda::NodeSplit sp;
  {
    nb::gil_scoped_release release;
    sp = t.data->search(n.rows, t.min_samples_d, {});
  }
  n.searched = true;
  if (sp.column < 0) return;
  n.split_column = sp.column;
  n.split = sp.best;
  n.distinct_values = sp.columns[static_cast<std::size_t>(sp.column)].distinct_values;
}

// Node i's Python object, with the fields its constructor would have given it.
nb::object make_node(const std::shared_ptr<NativeTree>& tp, int32_t i) {
  search_late(*tp, tp->nodes[i]);
  const NativeTree& t = *tp;
  const NativeNode& n = t.nodes[i];
  nb::object obj = t.cls.attr("__new__")(t.cls);
  nb::dict d = instance_dict(obj);
  nb::dict config;
  for (auto [k, v] : nb::borrow<nb::dict>(t.config)) config[k] = v;
  d["config"] = config;
  d["distance_metric"] = config["distance_metric"];
  nb::object continuous = config["continuous"], categorical = config["categorical"];
  resolve_kinds(t.x, config, continuous, categorical);
  d["continuous"] = continuous;
  d["categorical"] = categorical;
  d["threshold"] = config["threshold"];
  d["x"] = t.x;
  d["y"] = t.y;
  if (n.first_child < 0) d["children"] = nb::list();
  d["score"] = node_score(n);
  d["split_column"] = n.split_column < 0 ? nb::none() : nb::object(nb::int_(n.split_column));
  d["split_item"] = n.split_column < 0 ? nb::none() : node_split_value(t, i);
  d["depth"] = nb::int_(t.root_depth + n.level);
  d["min_samples"] = t.min_samples;
  d["max_depth"] = t.max_depth;
  d["_rows"] = rows_array(n.rows);
  d["number_of_samples"] = nb::int_(n.rows.size());
  d["number_of_features"] = t.number_of_features;
  d["_conditions"] = native_conditions(t, i);
  std::string name = native_raw_name(t, i);
  d["segment_name"] = nb::str(name.c_str(), name.size());
  d["significance"] = node_significance(n);
  d["_native"] = t.native_capsule;
  if (n.first_child >= 0) d["_tree"] = native_ref(tp, i);
  return obj;
}

// The children of a natively grown node, made on first read and kept.
nb::object materialise_children(nb::handle self) {
  nb::dict d = instance_dict(self);
  const NativeRef* ref = native_ref_of(d);
  nb::list children;
  const int32_t first = ref->first->nodes[ref->second].first_child;
  if (first >= 0) {
    for (int k = 0; k < 2; ++k) children.append(make_node(ref->first, first + k));
  }
  d["children"] = children;
  return children;
}

// Grows a freshly scored root natively; false when this tree needs the node-by-node path.
bool grow_root_natively(nb::handle self) {
  if (!is_exact(self)) return false;
  std::shared_ptr<TreeData> d = fast(self);
  if (!d || !d->nulls) return false;
  if (debug_on(root_logger())) return false;
  nb::dict dict = instance_dict(self);
  nb::dict config = nb::borrow<nb::dict>(dict["config"]);
  if (config.contains("encoders")) {
    nb::object enc = config["encoders"];
    if (!enc.is_none() && truthy(enc)) return false;
  }
  nb::object min_samples = dict["min_samples"], max_depth = dict["max_depth"], depth = dict["depth"];
  if (!plain_number(min_samples) || !plain_number(max_depth) || !PyLong_CheckExact(depth.ptr())) return false;
  if (!PyFloat_Check(nb::object(dict["score"]).ptr())) {
    if (!is_instance(dict["score"], numpy().attr("floating"))) return false;
  }
  if (!config.contains("continuous") || !config.contains("categorical") || !config.contains("threshold") ||
      !config.contains("distance_metric")) {
    return false;
  }
  auto t = std::make_shared<NativeTree>();
  t->data = d;
  t->cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  t->x = dict["x"];
  t->y = dict["y"];
  t->config = config;
  t->min_samples = min_samples;
  t->max_depth = max_depth;
  t->number_of_features = dict["number_of_features"];
  t->native_capsule = dict["_native"];
  if (dict.contains("_conditions")) t->root_conditions = dict["_conditions"];
  t->root_name = nb::cast<std::string>(nb::str(dict["segment_name"]));
  t->root_depth = nb::cast<long long>(depth);
  t->min_samples_d = as_double(min_samples);
  t->max_depth_d = as_double(max_depth);
  for (nb::handle c : t->x.attr("columns")) t->label_texts.push_back(text(c));
  NativeNode root;
  nb::object holder;
  std::span<const int64_t> rows = rows_of(self, holder);
  root.rows.assign(rows.begin(), rows.end());
  root.score = as_double(dict["score"]);
  root.significance = as_double(dict["significance"]);
  t->nodes.push_back(std::move(root));
  grow_tree(*t);
  const NativeNode& r = t->nodes[0];
  dict["split_column"] = r.split_column < 0 ? nb::none() : nb::object(nb::int_(r.split_column));
  dict["split_item"] = r.split_column < 0 ? nb::none() : node_split_value(*t, 0);
  if (r.first_child >= 0) {
    PyDict_DelItemString(dict.ptr(), "children");
    dict["_tree"] = native_ref(t, 0);
  }
  return true;
}

// ---------------------------------------------------------------- construction

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name) {
  nb::object np = numpy();
  TreeScope scope(self, x, y);
  nb::setattr(self, "x", x);
  nb::setattr(self, "y", y);
  const bool exact = is_exact(self);
  nb::object rows;
  if (exact && reinterpret_cast<PyObject*>(Py_TYPE(mask.ptr())) == g_node_rows_cls) {
    rows = mask.attr("rows");  // a child made by native growth: its mask is built on demand
    if (truthy(build) && !mask.attr("orders").is_none()) nb::setattr(self, "_orders", mask.attr("orders"));
  } else {
    nb::object m = (mask.is_none() || nb::len(mask) == 0)
                       ? np.attr("ones")(nb::len(x), nb::arg("dtype") = "bool")
                       : np.attr("array")(mask, nb::arg("dtype") = "bool");
    if (exact && nb::len(m) != nb::len(x)) {
      raise(PyExc_ValueError, "Item wrong length " + std::to_string(nb::len(m)) + " instead of " +
                                  std::to_string(nb::len(x)) + ".");
    }
    nb::setattr(self, "mask", m);
    if (exact) rows = np.attr("flatnonzero")(m).attr("astype")("int64");
  }
  nb::setattr(self, "children", nb::list());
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
    nb::setattr(self, "x_mask", x[m]);
    nb::setattr(self, "y_mask", np.attr("asarray")(y)[m]);
  }
  if (!g_pending_conditions.empty() && g_pending_conditions.back().first == segment_name.ptr()) {
    nb::setattr(self, "_conditions", g_pending_conditions.back().second);
  }
  nb::setattr(self, "segment_name", segment_name);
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
    if (!grow_root_natively(self)) self.attr("build_decision_tree")();
  }
}

// Resolves the configuration, then runs the base constructor with it.
void ravo_init(nb::handle base_cls, nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
               nb::kwargs kwargs) {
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

  resolve_kinds(x, config, continuous, categorical);
  nb::setattr(self, "continuous", continuous);
  nb::setattr(self, "categorical", categorical);

  if (!config.contains("cat_sets")) {
    nb::dict cat_sets;
    nb::object encoders = config.contains("encoders") ? nb::object(config["encoders"]) : nb::object();
    for (nb::handle name : categorical) {
      nb::object col = x[name];
      nb::object values;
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
  nb::object threshold = config.contains("threshold") ? nb::object(config["threshold"]) : nb::object(nb::float_(0.05));
  config["threshold"] = threshold;
  nb::setattr(self, "threshold", threshold);

  call_kw(base_cls.attr("__init__"), nb::make_tuple(self, x, y, mask, depth, min_samples, max_depth, build, segment_name),
          config);
}

// ---------------------------------------------------------------- scoring

nb::object score_against_population(nb::handle self, nb::handle sample) {
  return first_two(self.attr("distance_metric")(self.attr("y"), sample));
}

double split_score(nb::handle self, nb::object left, nb::object right, nb::handle split_value, nb::handle col_idx,
                   bool continuous) {
  std::size_t nl = count_true(left), nr = count_true(right);
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  if (continuous && dbg) {
    std::string v = text(split_value);
    log.attr("debug")(" <= " + v + " = " + std::to_string(nl) + " , > " + v + " = " + std::to_string(nr));
  }
  if (nr < 2 || nl < 2) return 0.0;
  double best = 0.0;
  for (nb::object side : {left, right}) {
    nb::object stat = nb::borrow<nb::tuple>(self.attr("_score_masked_segment")(side))[0];
    if (dbg) {
      log.attr("debug")("Scoring for split at feature " + text(column_name(self.attr("x"), col_idx)) +
                        " at value " + text(split_value) + " is " + text(stat));
    }
    double s = PyFloat_AsDouble(stat.ptr());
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
    if (f.split.column < 0) return nb::make_tuple(-kInf, nb::none(), nb::none());
    return nb::make_tuple(f.split.score, f.split.column, f.value);
  }
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  nb::object x = self.attr("x"), x_mask = self.attr("x_mask");
  nb::object best_score = nb::float_(-kInf), best_col = nb::none(), best_item = nb::none();
  const Py_ssize_t nfeat = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
  auto consider = [&](nb::object score, Py_ssize_t col, nb::handle item) {
    if (greater(score, best_score)) {
      best_col = nb::int_(col);
      best_score = score;
      best_item = nb::borrow(item);
    }
  };
  for (Py_ssize_t col = 0; col < nfeat; ++col) {
    nb::object name = column_name(x, nb::int_(col));
    std::string name_text = text(name);
    if (truthy(self.attr("is_categorical")(name))) {
      if (dbg) log.attr("debug")("Testing split on categorical colummn " + name_text);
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
      if (nb::len(items) <= 1) {
        if (dbg) log.attr("debug")("No split");
        continue;
      }
      double min_samples = nb::cast<double>(self.attr("min_samples"));
      double n = nb::cast<double>(self.attr("number_of_samples"));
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
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) {
          for (double q : levels) grid.push_back(quantile_sorted(sorted, q));
        }
        std::sort(grid.begin(), grid.end(), [](double a, double c) { return std::isnan(c) ? !std::isnan(a) : a < c; });
        // Distinct values; all NaNs count as one, as NumPy's unique has it.
        auto same = [](double a, double c) { return a == c || (std::isnan(a) && std::isnan(c)); };
        grid.erase(std::unique(grid.begin(), grid.end(), same), grid.end());
      }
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

// A child's structured conditions: its parent's, then its own (column, operator, value).
nb::object conditions_with(nb::handle self, nb::handle column_label, const char* op, nb::handle value) {
  nb::list out;
  nb::dict d = instance_dict(self);
  if (d.contains("_conditions")) {
    for (nb::handle c : d["_conditions"]) out.append(c);
  }
  out.append(nb::make_tuple(column_label, nb::str(op), value));
  return nb::tuple(out);
}

void build_decision_tree(nb::handle self) {
  nb::setattr(self, "children", nb::list());
  if (less(self.attr("number_of_samples"), self.attr("min_samples"))) return;
  std::shared_ptr<TreeData> d = fast(self);
  // A node's value orders serve only its own search and its children's partition.
  struct DropOrders {
    nb::handle self;
    ~DropOrders() {
      nb::dict dict = instance_dict(self);
      if (dict.contains("_orders")) PyDict_DelItemString(dict.ptr(), "_orders");
    }
  } drop{self};
  FastSplit native;
  nb::object score;
  if (d) {
    native = native_split(self, *d);
    nb::setattr(self, "split_column", native.split.column < 0 ? nb::none() : nb::object(nb::int_(native.split.column)));
    nb::setattr(self, "split_item", native.value);
    score = nb::float_(native.split.column < 0 ? -kInf : native.split.score);
  } else {
    nb::tuple best = nb::borrow<nb::tuple>(nb::tuple(self.attr("find_best_split")()));
    if (nb::len(best) != 3) raise(PyExc_ValueError, "find_best_split must return (score, column, value)");
    nb::setattr(self, "split_column", best[1]);
    nb::setattr(self, "split_item", best[2]);
    score = best[0];
  }
  if (truthy(self.attr("stop_split")())) return;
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

  const char* ops[2] = {categorical ? "==" : "<=", categorical ? "!=" : ">"};
  nb::object child_masks[2];
  std::size_t child_rows[2];
  std::size_t parent_rows = nb::cast<std::size_t>(self.attr("number_of_samples"));
  if (d) {
    std::vector<int64_t> sides[2];
    nb::object holder;
    std::span<const int64_t> rows = rows_of(self, holder);
    const std::size_t j = static_cast<std::size_t>(native.split.column);
    d->split(j, native.split.best, rows, sides[0], sides[1]);
    nb::list orders[2];
    if (d->keeps_orders()) {
      nb::tuple parent_orders = node_orders(self, *d, rows);
      for (int i = 0; i < 2; ++i) {
        for (int64_t r : sides[i]) d->side_of_row[static_cast<std::size_t>(r)] = static_cast<uint8_t>(i + 1);
      }
      std::vector<int64_t> first, second;
      for (nb::handle o : parent_orders) {
        if (o.is_none()) {
          orders[0].append(nb::none());
          orders[1].append(nb::none());
          continue;
        }
        eda::partition_order(span_of(o), d->side_of_row, first, second);
        orders[0].append(rows_array(first));
        orders[1].append(rows_array(second));
      }
      for (int i = 0; i < 2; ++i) {
        for (int64_t r : sides[i]) d->side_of_row[static_cast<std::size_t>(r)] = 0;
      }
      PyDict_DelItemString(instance_dict(self).ptr(), "_orders");  // the children hold theirs
    }
    for (int i = 0; i < 2; ++i) {
      child_rows[i] = sides[i].size();
      nb::object marker = nb::borrow(g_node_rows_cls)();
      nb::setattr(marker, "rows", rows_array(sides[i]));
      nb::setattr(marker, "orders", d->keeps_orders() ? nb::object(nb::tuple(orders[i])) : nb::none());
      child_masks[i] = marker;
    }
  } else {
    nb::object values = column(x, nb::cast<Py_ssize_t>(col_idx)).attr("to_numpy")();
    nb::object mask = self.attr("mask");
    for (int i = 0; i < 2; ++i) {
      nb::object test = bool_array(numpy().attr(i == 0 ? (categorical ? "equal" : "less_equal")
                                                       : (categorical ? "not_equal" : "greater"))(values, item));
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
    std::string child_name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_on(log)) log.attr("debug")("Creating split " + child_name);
    bool grow = !less(nb::int_(child_rows[i]), self.attr("min_samples"));
    nb::str child_label(child_name.c_str(), child_name.size());
    nb::dict kw;
    kw["mask"] = child_masks[i];
    kw["depth"] = self.attr("depth") + nb::int_(1);
    kw["min_samples"] = self.attr("min_samples");
    kw["max_depth"] = self.attr("max_depth");
    kw["build"] = nb::bool_(grow);
    kw["segment_name"] = child_label;
    for (auto [k, v] : config) kw[k] = v;
    PendingConditions pending(child_label, conditions_with(self, name, ops[i], shown));
    children.append(call_kw(cls, nb::make_tuple(x, self.attr("y")), kw));
  }
}

// ---------------------------------------------------------------- listing and names

// ---- names written from structured conditions

// A value between double quotes, with the quote and the backslash escaped.
std::string quoted(const std::string& t) {
  std::string out = "\"";
  for (char ch : t) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// A column label as written in a name: quoted only when it could be misread.
std::string label_text(nb::handle label) {
  std::string t = text(label);
  bool plain = !t.empty();
  for (unsigned char ch : t) {
    if (std::isspace(ch) || ch == '"' || ch == '\'' || ch == '\\') plain = false;
  }
  return plain ? t : quoted(t);
}

bool same_value(nb::handle a, nb::handle b) {
  if (a.is(b)) return true;
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r != 0;
}

bool holds(const std::vector<nb::object>& values, nb::handle v) {
  for (auto& x : values) {
    if (same_value(x, v)) return true;
  }
  return false;
}

std::string value_list(const std::vector<nb::object>& values) {
  std::vector<std::string> texts;
  for (auto& v : values) texts.push_back(text(v));
  std::sort(texts.begin(), texts.end());  // a set's order would change between runs
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoted(texts[i]);
  return out + "]";
}

std::string simplify_conditions(nb::handle self, nb::handle conditions) {
  std::vector<nb::object> columns;  // in order of first appearance
  std::vector<std::vector<std::pair<std::string, nb::object>>> by_column;
  for (nb::handle c : conditions) {
    nb::object label = c[nb::int_(0)];
    std::size_t at = 0;
    while (at < columns.size() && !same_value(columns[at], label)) ++at;
    if (at == columns.size()) {
      columns.push_back(label);
      by_column.emplace_back();
    }
    by_column[at].emplace_back(nb::cast<std::string>(c[nb::int_(1)]), nb::object(c[nb::int_(2)]));
  }
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object cat_sets = config.contains("cat_sets") ? nb::object(config["cat_sets"]) : nb::object(nb::dict());
  std::string result;
  auto append = [&](const std::string& cond) {
    if (cond.empty()) return;
    result = result.empty() ? cond : result + " and " + cond;
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    nb::handle col = columns[i];
    std::string c = label_text(col);
    if (contains(categorical, col)) {
      std::vector<nb::object> equal, excluded;
      for (auto& [op, v] : by_column[i]) {
        if (op == "==") equal.push_back(v);
        if (op == "!=" && !holds(excluded, v)) excluded.push_back(v);
      }
      std::string out;
      if (!equal.empty()) {
        out = c + " == " + quoted(text(equal[0]));
      } else if (!excluded.empty()) {
        out = excluded.size() > 1 ? "not " + c + " in " + value_list(excluded) : c + " != " + quoted(text(excluded[0]));
        if (contains(cat_sets, col)) {
          std::vector<nb::object> remaining;
          for (nb::handle v : cat_sets[col]) {
            if (!holds(excluded, v)) remaining.push_back(nb::borrow(v));
          }
          if (remaining.size() == 1) out = c + " == " + quoted(text(remaining[0]));
          else if (remaining.size() < excluded.size()) out = c + " in " + value_list(remaining);
        }
      }
      append(out);
    }
    if (contains(continuous, col)) {
      bool has_upper = false, has_lower = false;
      double upper = kInf, lower = -kInf;
      for (auto& [op, v] : by_column[i]) {
        if (op != "<=" && op != ">") continue;
        nb::object f = nb::steal(PyNumber_Float(v.ptr()));  // a text bound must read as a number
        if (!f) throw nb::python_error();
        double b = PyFloat_AsDouble(f.ptr());
        if (op == "<=") {
          upper = has_upper ? std::min(upper, b) : b;
          has_upper = true;
        } else {
          lower = has_lower ? std::max(lower, b) : b;
          has_lower = true;
        }
      }
      if (has_upper && has_lower) append(repr_float(lower) + " < " + c + " <= " + repr_float(upper));
      else if (has_upper) append(c + " <= " + repr_float(upper));
      else if (has_lower) append(c + " > " + repr_float(lower));
    }
  }
  return result;
}

PyObject* g_base_simplify = nullptr;  // BaseEDADecisionTree.simplify_segment_name

bool list_unread_segments(nb::handle self, nb::dict listing, bool simplify);

nb::dict get_segments(nb::handle self, nb::object simplify) {
  nb::dict listing;
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object raw = self.attr("segment_name");
    nb::object name;
    if (!truthy(raw)) {
      name = nb::str("all");
    } else if (!truthy(simplify)) {
      name = raw;
    } else {
      // Names come from the node's own conditions, so no label or value is misread; a
      // subclass's simplification, or a node without conditions, gets the raw text.
      nb::dict d = instance_dict(self);
      nb::object own = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "simplify_segment_name");
      if (d.contains("_conditions") && own.ptr() == g_base_simplify) {
        std::string n = simplify_conditions(self, d["_conditions"]);
        name = nb::str(n.c_str(), n.size());
      } else {
        name = self.attr("simplify_segment_name")(raw);
      }
    }
    listing[name] = nb::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
  }
  if (list_unread_segments(self, listing, truthy(simplify))) return listing;
  for (nb::handle child : self.attr("children")) {
    nb::dict sub = nb::borrow<nb::dict>(child.attr("get_segments")(simplify));
    for (auto [k, v] : sub) listing[k] = v;
  }
  return listing;
}

// A raw name read back into conditions: cut at " and ", each part split into words by the
// shell's quoting rules (an unclosed quote is an error); column and value stay texts.
std::string simplify_segment_name(nb::handle self, nb::str name) {
  nb::object shlex_split = lookup("shlex", "split");
  nb::list conditions;
  std::string full = nb::cast<std::string>(name);
  const std::string sep = " and ";
  std::size_t start = 0;
  while (true) {
    std::size_t at = full.find(sep, start);
    std::string part = full.substr(start, at == std::string::npos ? std::string::npos : at - start);
    nb::object words = shlex_split(nb::str(part.c_str(), part.size()).attr("strip")());
    if (nb::len(words) >= 3) conditions.append(nb::make_tuple(words[nb::int_(0)], words[nb::int_(1)], words[nb::int_(2)]));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return simplify_conditions(self, conditions);
}

void tree_traversal(nb::handle self, int indent) {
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
  ClassBuilder::builtin("print")(nb::str(line.c_str(), line.size()));
  if (!truthy(self.attr("isleaf")())) {
    for (nb::handle child : self.attr("children")) child.attr("tree_traversal")(indent + 1);
  }
}

// ---------------------------------------------------------------- demographic summary

nb::object masked(nb::handle y, nb::handle mask) { return numpy().attr("asarray")(y)[mask]; }

// Rows of a mask, ascending.
std::vector<int64_t> mask_rows(nb::handle mask) {
  nb::object m = contiguous(mask, "bool");
  ArrayView v(m);
  const uint8_t* p = v.data<uint8_t>();
  std::vector<int64_t> rows;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (p[i]) rows.push_back(static_cast<int64_t>(i));
  }
  return rows;
}

// Every row of `sub` is in `sup` (both ascending); stops at the first one missing.
bool rows_subset(const std::vector<int64_t>& sup, const std::vector<int64_t>& sub) {
  if (sub.size() > sup.size()) return false;
  auto from = sup.begin();
  for (int64_t r : sub) {
    from = std::lower_bound(from, sup.end(), r);
    if (from == sup.end() || *from != r) return false;
    ++from;
  }
  return true;
}

// Category counts of one segment's target values, in order of first appearance among its
// rows: the order hellinger_distance gives its categories when the segment comes first.
struct SegmentCounts {
  std::vector<std::size_t> order;  // categories present
  std::vector<double> counts;      // by code
};

SegmentCounts segment_counts(const std::vector<int32_t>& codes, std::size_t ncat, const std::vector<int64_t>& rows) {
  SegmentCounts s;
  s.counts.assign(ncat, 0.0);
  for (int64_t r : rows) {
    const std::size_t c = static_cast<std::size_t>(codes[static_cast<std::size_t>(r)]);
    if (s.counts[c] == 0.0) s.order.push_back(c);
    s.counts[c] += 1.0;
  }
  return s;
}

// The Hellinger distance of the target values of segment `a` against those of its subset
// `b`, with a's counts in the order hellinger_distance gives them.
double hellinger_pair(const SegmentCounts& a, const SegmentCounts& b, std::size_t na, std::size_t nb_rows,
                      std::vector<double>& pa) {
  std::vector<double> pb;
  pa.clear();
  for (std::size_t c : a.order) {
    pa.push_back(a.counts[c]);
    pb.push_back(b.counts[c]);
  }
  try {
    return eda::hellinger_counts(pa, static_cast<double>(na), pb, static_cast<double>(nb_rows));
  } catch (const std::domain_error&) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
}

// hellinger_distance of the target values of segment `a` against those of its subset `b`.
nb::tuple hellinger_rows(const SegmentCounts& a, const SegmentCounts& b, std::size_t na, std::size_t nb_rows,
                         eda_rng::NullCache& nulls) {
  std::vector<double> pa;
  const double dist = hellinger_pair(a, b, na, nb_rows, pa);
  return nb::make_tuple(dist, nulls.pvalue(pa, nb_rows, dist));
}

// The fewest null draws at or above a distance that give a p-value above `threshold`
// (one more than there are draws when none does); nullopt when it is no plain number.
std::optional<std::size_t> draws_to_drop(nb::handle threshold, std::size_t draws) {
  if (!PyFloat_Check(threshold.ptr()) && !PyLong_Check(threshold.ptr())) return std::nullopt;
  const double t = PyFloat_AsDouble(threshold.ptr());
  if (t == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (std::size_t c = 0; c <= draws; ++c) {
    if (static_cast<double>(c) / static_cast<double>(draws) > t) return c;
  }
  return draws + 1;
}

// One listed segment: its name, figures and rows; its mask is made only when the table
// needs it.
struct Segment {
  nb::object name, score, significance;
  nb::object mask;  // when the listing handed one out
  nb::object node;  // a natively grown node, whose mask is built from its rows
  const void* key = nullptr;  // the node, object or native record, for its ancestry
  std::vector<int64_t> rows;
  double distance = 0.0;
};

// A zeroed boolean array for a mask. Long ones are carved from anonymous mappings, whose
// pages stay unallocated until written: a mask of a few rows costs a few pages, not one
// byte per row of the table (a listing of a large tree holds a mask for each of its
// hundreds of thousands of segments). One mapping serves many masks (mapping and
// unmapping are costly) and goes when its last mask does; their number is capped well
// below the system's mapping limit. Called with the GIL, which guards the open mapping.
struct MaskArena {
  char* base;
  std::size_t size, used = 0;
  std::size_t masks = 0;  // live masks carved from it, plus one while it is the open one
};
MaskArena* g_open_arena = nullptr;
int g_arenas = 0;
constexpr int kMaxArenas = 2048;
constexpr std::size_t kMasksPerArena = 1024;

void release_arena(MaskArena* a) {
  if (--a->masks > 0) return;
  munmap(a->base, a->size);
  --g_arenas;
  delete a;
}

nb::object zero_mask(std::size_t length) {
  const std::size_t page = 4096, span = (length + page - 1) / page * page;
  if (length >= (std::size_t{1} << 18)) {
    if (g_open_arena && g_open_arena->used + span > g_open_arena->size) {
      release_arena(g_open_arena);  // full: it goes with its last mask
      g_open_arena = nullptr;
    }
    if (!g_open_arena && g_arenas < kMaxArenas) {
      const std::size_t size = span * kMasksPerArena;
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) {
        g_open_arena = new MaskArena{static_cast<char*>(p), size};
        g_open_arena->masks = 1;
        ++g_arenas;
      }
    }
    if (g_open_arena) {
      MaskArena* a = g_open_arena;
      char* at = a->base + a->used;
      a->used += span;
      ++a->masks;
      nb::capsule owner(a, [](void* m) noexcept { release_arena(static_cast<MaskArena*>(m)); });
      std::size_t shape[1] = {length};
      return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(at, 1, shape, owner).cast();
    }
  }
  return numpy().attr("zeros")(length, nb::arg("dtype") = "bool");
}

nb::object mask_of(const Segment& s, std::size_t length) {
  if (s.mask.is_valid()) return s.mask;
  if (s.node.is_valid()) {
    nb::dict d = instance_dict(s.node);
    if (d.contains("mask")) return d["mask"];
  }
  nb::object m = zero_mask(length);
  ArrayView v(m, true);
  uint8_t* p = v.data<uint8_t>();
  for (int64_t r : s.rows) p[r] = 1;
  return m;
}

// Which segments stay (in table order): a segment goes when one that holds all its rows
// finds no significant difference from it.
using Parents = std::unordered_map<const void*, const void*>;

std::vector<bool> consolidate_segments(nb::handle self, nb::handle y, const std::vector<Segment>& seg,
                                       std::size_t length, const Parents& parents, bool pristine) {
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  const std::size_t n = seg.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return seg[a].rows.size() > seg[b].rows.size(); });
  nb::object metric = self.attr("distance_metric");
  nb::object threshold = self.attr("threshold");
  nb::object y_array = numpy().attr("asarray")(y);
  // The library's Hellinger test runs on codes of the target, made once.
  const bool ours = n > 1 && metric.is(lookup("ravo_core.pipelines.eda_pipeline", "hellinger_distance"));
  std::vector<int32_t> codes;
  std::size_t ncat = 0;
  if (ours) codes = codes_of(flat_for_codes(y), ncat);
  // A pair's null depends only on the larger segment's counts and the smaller one's size.
  eda_rng::NullCache nulls;
  if (ours && codes.size() != length) raise(PyExc_ValueError, "masks and target values differ in length");
  std::vector<SegmentCounts> counts;
  if (ours) {
    for (auto& sg : seg) counts.push_back(segment_counts(codes, ncat, sg.rows));
  }
  // The supersets of B all hold B's first row: look among the segments that hold it
  // instead of testing every pair. The tests then run in the visiting order of A and B.
  std::vector<std::size_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) rank[order[i]] = i;
  std::vector<std::vector<std::size_t>> subsets_of(n);  // A -> its subsets B
  if (pristine) {
    // A tree just grown, each name its own node: a node holds no rows of another branch
    // and each child fewer rows than its parent, so the supersets of a segment are the
    // segments of its node's ancestors.
    std::unordered_map<const void*, std::size_t> seg_of_node;
    for (std::size_t i = 0; i < n; ++i) seg_of_node[seg[i].key] = i;
    for (std::size_t b = 0; b < n; ++b) {
      for (auto up = parents.find(seg[b].key); up != parents.end(); up = parents.find(up->second)) {
        if (auto at = seg_of_node.find(up->second); at != seg_of_node.end()) subsets_of[at->second].push_back(b);
      }
    }
    for (auto& v : subsets_of) std::sort(v.begin(), v.end(), [&](std::size_t p, std::size_t q) { return rank[p] < rank[q]; });
  } else {
    std::vector<int32_t> slot(length, -1);
    std::vector<std::vector<std::size_t>> holders;
    for (std::size_t b = 0; b < n; ++b) {
      if (seg[b].rows.empty()) continue;
      const std::size_t f = static_cast<std::size_t>(seg[b].rows[0]);
      if (slot[f] < 0) {
        slot[f] = static_cast<int32_t>(holders.size());
        holders.emplace_back();
      }
    }
    for (std::size_t a = 0; a < n; ++a) {
      for (int64_t r : seg[a].rows) {
        const int32_t at = slot[static_cast<std::size_t>(r)];
        if (at >= 0) holders[static_cast<std::size_t>(at)].push_back(a);
      }
    }
    // A node's rows lie within each of its ancestors': a segment standing for an ancestor
    // of b's node needs no row check.
    std::unordered_map<const void*, std::size_t> seg_of_node;
    for (std::size_t i = 0; i < n; ++i) {
      if (seg[i].key) seg_of_node[seg[i].key] = i;
    }
    std::vector<char> known(n, 0);
    std::vector<std::size_t> marked;
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t i : marked) known[i] = 0;
      marked.clear();
      if (seg[b].key) {
        for (auto up = parents.find(seg[b].key); up != parents.end(); up = parents.find(up->second)) {
          if (auto at = seg_of_node.find(up->second); at != seg_of_node.end()) {
            known[at->second] = 1;
            marked.push_back(at->second);
          }
        }
      }
      if (seg[b].rows.empty()) {
        for (std::size_t a = 0; a < n; ++a) {
          if (a != b) subsets_of[a].push_back(b);
        }
        continue;
      }
      for (std::size_t a : holders[static_cast<std::size_t>(slot[static_cast<std::size_t>(seg[b].rows[0])])]) {
        if (a != b && (known[a] || rows_subset(seg[a].rows, seg[b].rows))) subsets_of[a].push_back(b);
      }
    }
    for (auto& v : subsets_of) std::sort(v.begin(), v.end(), [&](std::size_t p, std::size_t q) { return rank[p] < rank[q]; });
  }
  std::vector<bool> keep(n, true);
  auto test = [&](std::size_t a, std::size_t b) {
    if (ours) {
      nb::tuple t = hellinger_rows(counts[a], counts[b], seg[a].rows.size(), seg[b].rows.size(), nulls);
      return std::vector<nb::object>{t[0], t[1]};
    }
    return unpack(metric(y_array[rows_array(seg[a].rows)], y_array[rows_array(seg[b].rows)]), 2);
  };
  const std::optional<std::size_t> needed = ours && !dbg ? draws_to_drop(threshold, 1000) : std::nullopt;
  if (needed) {
    // With the library's own test and no debug records only the outcome matters, and it
    // does not depend on the order of the tests: try each segment's closest supersets
    // first, stop once it goes, and draw each null only until its answer is certain.
    std::vector<std::vector<std::size_t>> supersets_of(n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b : subsets_of[a]) {
        if (seg[a].rows.size() == seg[b].rows.size() && b < a) continue;
        supersets_of[b].push_back(a);
      }
    }
    for (std::size_t b = 0; b < n; ++b) {
      auto& sup = supersets_of[b];
      std::stable_sort(sup.begin(), sup.end(), [&](std::size_t p, std::size_t q) { return seg[p].rows.size() < seg[q].rows.size(); });
      std::vector<double> pa;
      for (std::size_t a : sup) {
        const double dist = hellinger_pair(counts[a], counts[b], seg[a].rows.size(), seg[b].rows.size(), pa);
        if (nulls.reaches(pa, seg[b].rows.size(), dist, *needed)) {
          keep[b] = false;
          break;
        }
      }
    }
    return keep;
  }
  for (std::size_t a : order) {
    std::string an = text(seg[a].name);
    if (dbg) log.attr("debug")("Checking for subsets of |" + an + "|");
    for (std::size_t b : subsets_of[a]) {
      // Of two segments with the same rows the later one goes; the earlier stays.
      if (seg[a].rows.size() == seg[b].rows.size() && b < a) continue;
      std::vector<nb::object> r = test(a, b);
      {
        log.attr("debug")("|" + text(seg[b].name) + "| is " + text(r[0]) + " away from |" + an + "| with significance " +
                          text(r[1]) + ".");
      }
      if (greater(r[1], threshold)) keep[b] = false;
    }
  }
  return keep;
}

// The listing of a natively grown tree, by node: the same entries as get_segments, without
// making a mask for each. Children not read yet are listed from the native records.
thread_local bool g_name_shared = false;  // a listing entry took a later node's figures

void add_segment(Segment sg, std::vector<Segment>& out, nb::dict& index) {
  if (index.contains(sg.name)) {
    g_name_shared = true;
    out[nb::cast<std::size_t>(index[sg.name])] = std::move(sg);
  } else {
    index[sg.name] = nb::int_(out.size());
    out.push_back(std::move(sg));
  }
}

// Simplified names of native records, written as simplify_conditions writes them from the
// records' conditions, with every comparison of labels and values made once per tree.
struct NameTable {
  bool usable = false;
  std::vector<std::size_t> label_class;  // by column: the first column with an equal label
  std::vector<std::string> label;        // by column, as written in a name
  std::vector<char> is_cat, is_cont;
  // Categorical columns, by code: the value's text and the first code with an equal value.
  std::vector<std::vector<std::string>> value_text;
  std::vector<std::vector<int32_t>> value_class;
  // Known values (cat_sets) of a categorical column: their texts, and which codes equal each.
  std::vector<char> has_known;
  std::vector<std::vector<std::string>> known_text;
  std::vector<std::vector<std::vector<int32_t>>> known_equal;
};

NameTable name_table(nb::handle self, const NativeTree& t) {
  NameTable nt;
  if (t.root_conditions.is_valid()) return nt;
  const TreeData& d = *t.data;
  nb::object labels = t.x.attr("columns");
  const std::size_t ncols = d.columns.size();
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object cat_sets = config.contains("cat_sets") ? nb::object(config["cat_sets"]) : nb::object(nb::dict());
  std::vector<nb::object> label_obj;
  for (std::size_t j = 0; j < ncols; ++j) label_obj.push_back(labels[nb::int_(j)]);
  nt.label_class.resize(ncols);
  nt.value_text.resize(ncols);
  nt.value_class.resize(ncols);
  nt.has_known.assign(ncols, 0);
  nt.known_text.resize(ncols);
  nt.known_equal.resize(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    std::size_t c = 0;
    while (c < j && !same_value(label_obj[c], label_obj[j])) ++c;
    if (c != j) return nt;  // two columns with one label: named through Python
    nt.label_class[j] = c;
    nt.label.push_back(label_text(label_obj[j]));
    nt.is_cat.push_back(contains(categorical, label_obj[j]));
    nt.is_cont.push_back(contains(continuous, label_obj[j]));
    if (d.columns[j].kind != eda::SplitColumn::Kind::Categorical) continue;
    nb::handle uniques = d.uniques[j];
    const std::size_t k = nb::len(uniques);
    if (k > 4096) return nt;  // comparing every pair of values would cost more than it saves
    std::vector<nb::object> values;
    for (std::size_t a = 0; a < k; ++a) {
      values.push_back(uniques[nb::int_(a)]);
      nt.value_text[j].push_back(text(values.back()));
      int32_t cls = 0;
      while (static_cast<std::size_t>(cls) < a && !same_value(values[cls], values[a])) ++cls;
      nt.value_class[j].push_back(cls);
    }
    if (contains(cat_sets, label_obj[j])) {
      nt.has_known[j] = 1;
      for (nb::handle m : cat_sets[label_obj[j]]) {
        nt.known_text[j].push_back(text(m));
        std::vector<int32_t> eq;
        for (std::size_t a = 0; a < k; ++a) {
          if (same_value(values[a], m)) eq.push_back(static_cast<int32_t>(a));
        }
        nt.known_equal[j].push_back(std::move(eq));
      }
    }
  }
  nt.usable = true;
  return nt;
}

std::string native_simplified_name(const NameTable& nt, const NativeTree& t, int32_t i) {
  struct Cond {
    uint8_t op;
    int32_t code;
    double bound;
  };
  std::vector<std::size_t> columns;  // label classes, in order of first appearance
  std::vector<std::vector<std::pair<std::size_t, Cond>>> by_column;  // (column position, condition)
  for (int32_t at : native_path(t, i)) {
    const NativeNode& p = t.nodes[t.nodes[at].parent];
    const std::size_t j = static_cast<std::size_t>(p.split_column);
    const std::size_t cls = nt.label_class[j];
    std::size_t slot = 0;
    while (slot < columns.size() && columns[slot] != cls) ++slot;
    if (slot == columns.size()) {
      columns.push_back(cls);
      by_column.emplace_back();
    }
    by_column[slot].push_back({j, Cond{t.nodes[at].op, p.split.code, p.split.threshold}});
  }
  std::string result;
  auto append = [&](const std::string& cond) {
    if (cond.empty()) return;
    result = result.empty() ? cond : result + " and " + cond;
  };
  auto list_of = [](std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    std::string out = "[";
    for (std::size_t k = 0; k < texts.size(); ++k) out += (k ? ", " : "") + quoted(texts[k]);
    return out + "]";
  };
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const std::size_t j0 = columns[s];  // the first column of the label: its name and kinds
    const std::string& c = nt.label[j0];
    if (nt.is_cat[j0]) {
      std::string out;
      const Cond* first_equal = nullptr;
      std::vector<std::pair<int32_t, int32_t>> excluded;  // (value class, first code seen), in order
      for (auto& [j, cond] : by_column[s]) {
        if (cond.op == 0 && !first_equal) first_equal = &cond;
        if (cond.op != 1) continue;
        const int32_t cls = nt.value_class[j][static_cast<std::size_t>(cond.code)];
        bool seen = false;
        for (auto& e : excluded) seen = seen || e.first == cls;
        if (!seen) excluded.emplace_back(cls, cond.code);
      }
      if (first_equal) {
        out = c + " == " + quoted(nt.value_text[j0][static_cast<std::size_t>(first_equal->code)]);
      } else if (!excluded.empty()) {
        std::vector<std::string> ex_text;
        for (auto& e : excluded) ex_text.push_back(nt.value_text[j0][static_cast<std::size_t>(e.second)]);
        out = excluded.size() > 1 ? "not " + c + " in " + list_of(ex_text) : c + " != " + quoted(ex_text[0]);
        if (nt.has_known[j0]) {
          std::vector<std::string> remaining;
          for (std::size_t m = 0; m < nt.known_text[j0].size(); ++m) {
            const auto& eq = nt.known_equal[j0][m];
            bool hit = false;
            for (auto& e : excluded) hit = hit || std::find(eq.begin(), eq.end(), e.second) != eq.end();
            if (!hit) remaining.push_back(nt.known_text[j0][m]);
          }
          if (remaining.size() == 1) out = c + " == " + quoted(remaining[0]);
          else if (remaining.size() < excluded.size()) out = c + " in " + list_of(remaining);
        }
      }
      append(out);
    }
    if (nt.is_cont[j0]) {
      bool has_upper = false, has_lower = false;
      double upper = kInf, lower = -kInf;
      for (auto& [j, cond] : by_column[s]) {
        if (cond.op == 2) {
          upper = has_upper ? std::min(upper, cond.bound) : cond.bound;
          has_upper = true;
        } else if (cond.op == 3) {
          lower = has_lower ? std::max(lower, cond.bound) : cond.bound;
          has_lower = true;
        }
      }
      if (has_upper && has_lower) append(repr_float(lower) + " < " + c + " <= " + repr_float(upper));
      else if (has_upper) append(c + " <= " + repr_float(upper));
      else if (has_lower) append(c + " > " + repr_float(lower));
    }
  }
  return result;
}

void list_native(nb::handle self, const NativeTree& t, int32_t i, double threshold, std::vector<Segment>& out,
                 nb::dict& index, Parents& parents, std::optional<NameTable>& names) {
  const int32_t first = t.nodes[i].first_child;
  if (first < 0) return;
  for (int32_t c = first; c < first + 2; ++c) {
    const NativeNode& n = t.nodes[c];
    parents[&n] = &t.nodes[i];
    if (n.significance < threshold && !(static_cast<double>(n.rows.size()) < t.min_samples_d)) {
      Segment sg;
      if (!names) names = name_table(self, t);
      std::string name = names->usable ? native_simplified_name(*names, t, c) : simplify_conditions(self, native_conditions(t, c));
      sg.name = nb::str(name.c_str(), name.size());
      sg.key = &n;
      sg.score = node_score(n);
      sg.significance = node_significance(n);
      sg.rows = n.rows;
      add_segment(std::move(sg), out, index);
    }
    list_native(self, t, c, threshold, out, index, parents, names);
  }
}

// get_segments below a node whose children were never read: the records' entries, in the
// same order, with a fresh mask each; false when the node's children are Python objects.
bool list_unread_segments(nb::handle self, nb::dict listing, bool simplify) {
  nb::dict d = instance_dict(self);
  if (!is_exact(self) || d.contains("children")) return false;
  const NativeRef* ref = native_ref_of(d);
  nb::object threshold = self.attr("threshold");
  if (!ref || !plain_number(threshold)) return false;
  const NativeTree& t = *ref->first;
  const double limit = as_double(threshold);
  const std::size_t length = nb::len(t.x);
  std::optional<NameTable> names;
  std::vector<int32_t> stack;
  auto push_children = [&](int32_t i) {
    if (t.nodes[i].first_child >= 0) {
      stack.push_back(t.nodes[i].first_child + 1);
      stack.push_back(t.nodes[i].first_child);
    }
  };
  push_children(ref->second);
  while (!stack.empty()) {
    const int32_t c = stack.back();
    stack.pop_back();
    const NativeNode& n = t.nodes[c];
    if (n.significance < limit && !(static_cast<double>(n.rows.size()) < t.min_samples_d)) {
      std::string name;
      if (!simplify) {
        name = native_raw_name(t, c);
      } else {
        if (!names) names = name_table(self, t);
        name = names->usable ? native_simplified_name(*names, t, c) : simplify_conditions(self, native_conditions(t, c));
      }
      nb::object mask = zero_mask(length);
      ArrayView v(mask, true);
      uint8_t* p = v.data<uint8_t>();
      for (int64_t r : n.rows) p[r] = 1;
      listing[nb::str(name.c_str(), name.size())] = nb::make_tuple(mask, node_score(n), node_significance(n));
    }
    push_children(c);
  }
  return true;
}

void list_nodes(nb::handle self, std::vector<Segment>& out, nb::dict& index, Parents& parents, double threshold) {
  nb::dict d = instance_dict(self);
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object raw = self.attr("segment_name");
    nb::object name;
    if (!truthy(raw)) {
      name = nb::str("all");
    } else if (d.contains("_conditions")) {
      std::string t = simplify_conditions(self, d["_conditions"]);
      name = nb::str(t.c_str(), t.size());
    } else {
      name = self.attr("simplify_segment_name")(raw);
    }
    Segment sg;
    sg.name = name;
    sg.node = nb::borrow(self);
    sg.key = self.ptr();
    sg.score = self.attr("score");
    sg.significance = self.attr("significance");
    nb::object holder;
    std::span<const int64_t> rows = rows_of(self, holder);
    sg.rows.assign(rows.begin(), rows.end());
    add_segment(std::move(sg), out, index);
  }
  if (!d.contains("children")) {
    const NativeRef* ref = native_ref_of(d);
    // The records below this node hang from its own.
    parents[&ref->first->nodes[ref->second]] = self.ptr();
    std::optional<NameTable> names;
    list_native(self, *ref->first, ref->second, threshold, out, index, parents, names);
    return;
  }
  for (nb::handle child : nb::borrow<nb::list>(d["children"])) {
    parents[child.ptr()] = self.ptr();
    list_nodes(child, out, index, parents, threshold);
  }
}

// Every node below is the library's own and grown natively.
bool natively_listed(nb::handle self) {
  if (!is_exact(self)) return false;
  nb::dict d = instance_dict(self);
  if (!d.contains("_rows")) return false;
  if (!d.contains("children")) {
    const NativeRef* ref = native_ref_of(d);
    return ref && plain_number(self.attr("threshold")) && nb::object(self.attr("threshold")).is(ref->first->config["threshold"]);
  }
  nb::object children = d["children"];
  if (!PyList_Check(children.ptr())) return false;
  for (nb::handle child : children) {
    if (!natively_listed(child)) return false;
  }
  return true;
}

nb::object get_demographic_summary(nb::handle self, nb::object merge_subsegments) {
  std::vector<Segment> seg;
  const std::size_t length = nb::len(nb::object(self.attr("x")));
  Parents parents;  // node -> parent, for a native tree
  bool pristine = false;
  if (natively_listed(self)) {
    g_name_shared = false;
    nb::dict index;
    nb::object threshold = self.attr("threshold");
    list_nodes(self, seg, index, parents, plain_number(threshold) ? as_double(threshold) : 0.0);
    // The summary of a root whose children were never read, every name its own node's.
    pristine = !instance_dict(self).contains("children") && !g_name_shared;
  } else {
    nb::dict listing = nb::borrow<nb::dict>(self.attr("get_segments")());
    for (auto [k, v] : listing) {
      Segment sg;
      sg.name = nb::borrow(k);
      sg.mask = v[nb::int_(0)];
      sg.score = v[nb::int_(1)];
      sg.significance = v[nb::int_(2)];
      if (nb::len(sg.mask) != length) raise(PyExc_ValueError, "masks of different lengths");
      sg.rows = mask_rows(sg.mask);
      seg.push_back(std::move(sg));
    }
  }
  for (auto& sg : seg) {
    sg.distance = PyFloat_AsDouble(sg.score.ptr());
    if (sg.distance == -1.0 && PyErr_Occurred()) throw nb::python_error();
  }
  // Largest distance first; equal distances keep the listing's order; NaN last.
  std::stable_sort(seg.begin(), seg.end(), [](const Segment& a, const Segment& b) {
    if (std::isnan(b.distance)) return !std::isnan(a.distance);
    return a.distance > b.distance;
  });
  std::vector<bool> keep(seg.size(), true);
  if (truthy(merge_subsegments)) keep = consolidate_segments(self, self.attr("y"), seg, length, parents, pristine);
  nb::list names, size, dist, pval, masks;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (!keep[i]) continue;
    names.append(seg[i].name);
    size.append(nb::int_(seg[i].rows.size()));
    dist.append(seg[i].score);
    pval.append(seg[i].significance);
    masks.append(mask_of(seg[i], length));
  }
  nb::object pd = pandas();
  nb::dict columns;
  columns["segment"] = pd.attr("Series")(names, nb::arg("dtype") = "object");
  columns["sample_size"] = pd.attr("Series")(size, nb::arg("dtype") = "int64");
  columns["distance"] = pd.attr("Series")(dist, nb::arg("dtype") = "float64");
  columns["pvalue"] = pd.attr("Series")(pval, nb::arg("dtype") = "float64");
  nb::object mask_col = numpy().attr("empty")(nb::len(masks), nb::arg("dtype") = "object");
  for (std::size_t i = 0; i < nb::len(masks); ++i) mask_col[nb::int_(i)] = masks[i];
  columns["segment_mask"] = pd.attr("Series")(mask_col, nb::arg("dtype") = "object");
  return pd.attr("DataFrame")(columns);
}

// ---------------------------------------------------------------- classes

template <typename F, typename... Extra>
void def_abstract(ClassBuilder& c, const char* name, F&& f, const Extra&... extra) {
  c.def(name, std::forward<F>(f), extra...).abstract_with_body(name);
}

}  // namespace

void init_eda_decisiontree(nb::module_& root) {
  nb::module_ m = submodule(root, "eda_decisiontree");
  nb::object abcmeta = lookup("abc", "ABCMeta");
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
  b.def("is_valid_segment", [](nb::handle) { return nb::none(); });
  b.def("isleaf", [](nb::handle self) { return nb::len(nb::object(self.attr("children"))) == 0; });
  b.def("stop_split", [](nb::handle self) {
    double min_samples = nb::cast<double>(self.attr("min_samples"));
    double max_depth = nb::cast<double>(self.attr("max_depth"));
    if (min_samples > 0 && nb::cast<double>(self.attr("number_of_samples")) < min_samples) return true;
    if (max_depth > 0 && nb::cast<double>(self.attr("depth")) >= max_depth) return true;
    return nb::cast<double>(self.attr("score")) == kInf;
  });
  b.def("build_decision_tree", &build_decision_tree);
  b.def("get_segments", &get_segments, nb::arg("simplify") = true);
  b.def("simplify_segment_name", &simplify_segment_name, nb::arg("asegment_name"));
  b.def("tree_traversal", &tree_traversal, nb::arg("indent") = 0);
  nb::setattr(b.ns()["tree_traversal"], "__doc__", nb::str("Traverse a tree and print out all the leaves"));
  nb::object base_cls = b.finish(nb::tuple(), abcmeta);
  g_base_simplify = nb::getattr(base_cls, "simplify_segment_name").inc_ref().ptr();  // kept for the process's life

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
  t.def("calculate_score", [](nb::handle self) {
    if (auto d = fast(self)) return nb::object(fast_score(self, *d));
    return nb::object(self.attr("score_segment")(self.attr("mask")));
  });
  // Native working data does not pickle; a restored node rebuilds it when needed.
  t.def("__getstate__", [](nb::handle self) {
    nb::dict own = instance_dict(self);
    if (own.contains("_tree") && !own.contains("children")) materialise_children(self);
    nb::dict state = nb::borrow<nb::dict>(own.attr("copy")());
    for (const char* k : {"_native", "_orders", "_tree"}) {
      if (state.contains(k)) PyDict_DelItemString(state.ptr(), k);
    }
    return state;
  });
  // The mask and row copies of a natively grown node, made when first read.
  t.def("__getattr__", [](nb::handle self, nb::str name) -> nb::object {
    std::string n = nb::cast<std::string>(name);
    nb::dict d = instance_dict(self);
    if (n == "children" && d.contains("_tree")) return materialise_children(self);
    if ((n == "mask" || n == "x_mask" || n == "y_mask") && d.contains("_rows")) {
      nb::object rows = d["_rows"];
      nb::object x = d["x"];
      if (n == "mask") {
        nb::object m = zero_mask(nb::len(x));
        m[rows] = true;
        d["mask"] = m;
      } else if (n == "x_mask") {
        d["x_mask"] = x.attr("iloc")[rows];
      } else {
        d["y_mask"] = numpy().attr("asarray")(d["y"])[rows];
      }
      return d[name];
    }
    raise(PyExc_AttributeError, "'" + nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__")) +
                                    "' object has no attribute '" + n + "'");
  }, nb::arg("name"));
  nb::object tree_cls = t.finish(nb::make_tuple(ravo_base), abcmeta);
  g_tree_cls = tree_cls.inc_ref().ptr();
  nb::dict marker_ns;
  marker_ns["__slots__"] = nb::make_tuple("rows", "orders");
  marker_ns["__module__"] = "ravo_core.eda_decisiontree";
  g_node_rows_cls = ClassBuilder::builtin("type")("_NodeRows", nb::make_tuple(), marker_ns).inc_ref().ptr();
  m.attr("__all__") = nb::make_tuple("BaseEDADecisionTree", "RavoBaseEDADecisionTree", "RavoEDADecisionTree");
}

}  // namespace ravo::py
