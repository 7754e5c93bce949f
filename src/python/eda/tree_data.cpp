// The native data of one tree: its columns and target converted once, shared by the nodes
// while the root is constructed; a node's native split search, its value orders and its
// score. Calls native_tree.h, rng.h and the engine's EDA split search and packed rows.
#include "python/core/pyface.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

#include "engine/eda/packed.h"
#include "engine/eda/split.h"

#include <cmath>
#include <cstring>

namespace ravo::py::eda_tree {

// The library's own class runs natively for the library's own metrics; any subclass, or a
// metric of the caller's, goes through Python so that overrides are honoured.
PyObject* g_tree_cls = nullptr;      // RavoEDADecisionTree
PyObject* g_node_rows_cls = nullptr; // marker type: a child's rows instead of a mask
bool is_exact(nb::handle self) { return g_tree_cls && reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == g_tree_cls; }

namespace {

struct TreeEntry {
  PyObject* x;
  PyObject* y;
  std::shared_ptr<TreeData> data;
};
// Trees under construction in this thread (innermost last); searches release the GIL, so
// another thread's trees must not interleave with these.
thread_local std::vector<TreeEntry> g_trees;

}  // namespace

std::string dtype_kind(nb::handle array) { return nb::cast<std::string>(nb::str(array.attr("dtype").attr("kind"))); }

nb::object flat_for_codes(nb::handle v) {
  nb::object a = numpy().attr("asarray")(v).attr("ravel")();
  std::string k = dtype_kind(a);
  return (k == "U" || k == "S") ? a.attr("astype")("object") : a;
}

std::vector<int32_t> codes_of(nb::handle values, std::size_t& ncat, nb::object* uniques) {
  nb::object f = pandas().attr("factorize")(values, nb::arg("use_na_sentinel") = false);
  std::vector<int64_t> c = eda_rng::int64s(f[nb::int_(0)]);
  ncat = nb::len(nb::object(f[nb::int_(1)]));
  if (uniques) *uniques = f[nb::int_(1)].attr("tolist")();
  return std::vector<int32_t>(c.begin(), c.end());
}

namespace {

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

}  // namespace

TreeScope::TreeScope(nb::handle self, nb::handle xv, nb::handle yv) : x(nb::borrow(xv)), y(nb::borrow(yv)) {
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

TreeScope::~TreeScope() {
  if (!owner) return;
  if (gc_was_on) PyGC_Enable();
  if (g_trees.back().data) g_trees.back().data->nulls.reset();
  g_trees.pop_back();
}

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

}  // namespace ravo::py::eda_tree
