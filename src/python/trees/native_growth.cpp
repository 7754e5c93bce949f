// The library's own trees grow in one engine call (engine/trees/grow): the plan of a node's
// settings and columns, the growth or a single node's search, and the nodes made from
// what grew. Calls tree_texts.cpp, node_build.cpp (child names), tree_columns.cpp and
// engine/trees/grow.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"
#include "python/data/dataset_arrays.h"

#include "engine/trees/grow.h"

#include <cmath>
#include <limits>
#include <optional>

namespace ravo::py::issue_trees {

namespace {

// Rows of a node as the array its mask is made from when first read.
nb::object rows_array(const std::vector<std::int64_t>& rows) {
  nb::object a = numpy().attr("empty")(rows.size(), "int32");  // tables of more rows take the other path
  Buffer b(a);
  auto* out = const_cast<std::int32_t*>(b.data<std::int32_t>());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<std::int32_t>(rows[i]);
  return a;
}

bool as_int64(nb::handle v, std::int64_t& out) {
  if (!PyLong_Check(v.ptr())) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Sets the split fields of a grown node and creates its children, depth first.
void materialize(nb::handle self, const std::vector<tree::GrowNode>& nodes, std::size_t idx, TableCache& cache) {
  const tree::GrowNode& node = nodes[idx];
  if (!node.searched) return;
  nb::list items;
  if (node.split_col >= 0) {
    if (node.categorical) {
      CatColumn& cc = cache.categorical(node.split_col);
      for (std::int32_t code : node.items) items.append(cc.uniques[nb::int_(code)]);
    } else {
      items.append(nb::float_(node.cut));
    }
    nb::setattr(self, "split_column", nb::int_(node.split_col));
  } else {
    nb::setattr(self, "split_column", nb::none());
  }
  nb::setattr(self, "split_items", items);
  if (node.children.empty()) return;
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::object feature = column_label(self, nb::int_(node.split_col));
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object children = self.attr("children");
  nb::object depth = nb::int_(node.depth + 1);
  nb::object new_ = ClassBuilder::builtin("object").attr("__new__");
  static const char* const copied[] = {"continuous", "categorical",    "threshold",      "score_feature", "protected",
                                       "privileged", "unprivileged",   "positive_class", "negative_class"};
  for (std::size_t j = 0; j < node.children.size(); ++j) {
    const tree::GrowNode& kid = nodes[node.children[j]];
    nb::handle value = node.categorical ? nb::handle(items[j]) : nb::handle(items[0]);
    const char* symbol = node.categorical ? "=" : (j == 0 ? "<=" : ">");
    const std::string name = child_name(self, feature, symbol, value);
    nb::object child = new_(cls);
    nb::setattr(child, "config", nb::steal(PyDict_Copy(config.ptr())));
    for (const char* f : copied) nb::setattr(child, f, self.attr(f));
    nb::setattr(child, "x", self.attr("x"));
    nb::setattr(child, "y", self.attr("y"));
    nb::setattr(child, "_rows", rows_array(kid.rows));
    nb::setattr(child, "children", nb::list());
    nb::setattr(child, "score", nb::float_(kid.score));
    nb::setattr(child, "split_column", nb::none());
    nb::setattr(child, "split_items", nb::list());
    nb::setattr(child, "depth", depth);
    nb::setattr(child, "min_samples", self.attr("min_samples"));
    nb::setattr(child, "max_depth", self.attr("max_depth"));
    nb::setattr(child, "number_of_samples", nb::int_(kid.rows.size()));
    nb::setattr(child, "number_of_features", self.attr("number_of_features"));
    nb::setattr(child, "segment_name", nb::str(name.c_str(), name.size()));
    materialize(child, nodes, node.children[j], cache);
    children.attr("append")(child);
  }
}

// What the native growth and search need of a node: settings, the engine's problem and
// the candidate columns. Empty when a method in play may be overridden, a debug record is
// wanted, or a value is of a kind the sweeps do not take; the node-by-node path serves those.
struct NativePlan {
  std::optional<Scoring> scoring;
  tree::GrowSettings gs;
  std::int64_t depth = 0;
  std::vector<tree::GrowColumn> cols;
  TableCache* cache = nullptr;
};

}  // namespace

// Set in a thread that builds a tree while as many others as the pool is wide are built
// beside it: its growth runs in that thread alone.
thread_local bool t_beside_others = false;

namespace {

bool plan_native(nb::handle self, NativePlan& plan) {
  Classes& k = classes();
  Kind kind;
  if (exact_type(self, k.proxy)) kind = Kind::Proxy;
  else if (exact_type(self, k.correlation)) kind = Kind::Correlation;
  else if (exact_type(self, k.skew)) kind = Kind::Skew;
  else return false;
  if (debug_on()) return false;
  tree::GrowSettings& gs = plan.gs;
  nb::object thr = self.attr("threshold");
  if (PyBool_Check(thr.ptr()) || !(PyFloat_Check(thr.ptr()) || PyLong_Check(thr.ptr()))) return false;
  gs.threshold = PyFloat_AsDouble(thr.ptr());
  gs.parallel = !t_beside_others;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (!as_int64(self.attr("min_samples"), gs.min_samples) || !as_int64(self.attr("max_depth"), gs.max_depth) ||
      !as_int64(self.attr("depth"), plan.depth))
    return false;

  Scoring& s = plan.scoring.emplace(self, kind);
  tree::Problem& p = s.p;
  if (kind != Kind::Skew) {
    p.score_feature = score_feature_index(self);
    if (p.score_feature < 0) return false;
    s.need_target();
    s.need(p.score_feature);
    if (!p.y.numeric || !p.cols[p.score_feature].numeric) return false;
    // The sweeps take every value as a finite number and every row in at most one group.
    const double* xs = p.cols[p.score_feature].v;
    for (std::size_t r = 0; r < p.n_rows; ++r) {
      if (!std::isfinite(xs[r]) || !std::isfinite(p.y.v[r])) return false;
    }
  }
  if (p.priv && p.unpriv) {
    for (std::size_t r = 0; r < p.n_rows; ++r) {
      if (p.priv[r] && p.unpriv[r]) return false;
    }
  }
  TableCache& cache = *s.cache;
  plan.cache = &cache;
  if (cache.n_rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  nb::object columns = self.attr("x").attr("columns");
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  std::vector<int> cont;
  std::vector<std::pair<int, bool>> keyed;  // the columns of the key table, should it be made here
  for (int col = 0; col < nf; ++col) {
    nb::object name = columns[nb::int_(col)];
    if (equal(name, protected_) || equal(name, score_feature)) {
      // Other trees of the table split these: they have slots too.
      if (cache.keys) continue;
      if (contains(categorical, name)) {
        cache.categorical(col);
        keyed.emplace_back(col, true);
      } else if (contains(continuous, name) && cache.num[col] && cache.num[col]->native_quantiles &&
                 cache.num[col]->numeric) {
        cont.push_back(col);
        keyed.emplace_back(col, false);
      }
      continue;
    }
    tree::GrowColumn g;
    g.col = col;
    if (contains(categorical, name)) {
      g.categorical = true;
      CatColumn& cc = cache.categorical(col);
      g.codes = cc.codes.data();
      g.missing = cc.missing.data();
      g.n_codes = cc.missing.size();
      keyed.emplace_back(col, true);
    } else if (contains(continuous, name)) {
      NumColumn& nc = cache.numeric(col);
      if (!nc.native_quantiles || !nc.numeric) return false;
      if (!nc.ints.empty()) g.ints = nc.ints.data();
      s.need(col);
      cont.push_back(col);
      keyed.emplace_back(col, false);
    } else {
      continue;
    }
    plan.cols.push_back(g);
  }
  cache.prepare_orders(cont);
  cache.prepare_keys(keyed);
  for (auto& g : plan.cols) {
    if (cache.keys && cache.keys->slot[g.col] >= 0) {
      g.key = cache.keys->base + cache.keys->slot[g.col];
      g.key_stride = cache.keys->stride;
    }
    if (g.categorical) continue;
    g.order = cache.order[g.col]->data();
    const tree::ColumnBins& b = *cache.bins[g.col];
    g.bin = b.bin.data();
    g.bin_rows = b.bin_rows;
    g.n_bins = b.n_bins;
    g.n_numbers = b.n_numbers;
  }
  return true;
}

}  // namespace

// Grows the whole subtree natively; false leaves the build to the node-by-node path.
bool native_build(nb::handle self) {
  NativePlan plan;
  if (!plan_native(self, plan)) return false;
  nb::object score = self.attr("score");
  if (!PyFloat_Check(score.ptr())) return false;
  TableCache& cache = *plan.cache;
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), cache.n_rows);
  const double root_score = PyFloat_AsDouble(score.ptr());
  std::vector<tree::GrowNode> nodes = engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::grow(plan.scoring->p, plan.cols, plan.gs, std::move(rows), static_cast<int>(plan.depth), root_score,
                      cache.n_rows);
  });
  materialize(self, nodes, 0, cache);
  return true;
}

// One node's split search natively, as the triple find_best_split returns; none when the
// node-by-node path must serve.
std::optional<nb::object> native_search(nb::handle self) {
  NativePlan plan;
  if (!plan_native(self, plan)) return std::nullopt;
  TableCache& cache = *plan.cache;
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), cache.n_rows);
  tree::GrowNode node = engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::search_node(plan.scoring->p, plan.cols, plan.gs, std::move(rows), cache.n_rows);
  });
  nb::list items;
  nb::object col = nb::none();
  if (node.split_col >= 0) {
    col = nb::int_(node.split_col);
    if (node.categorical) {
      CatColumn& cc = cache.categorical(node.split_col);
      for (std::int32_t code : node.items) items.append(cc.uniques[nb::int_(code)]);
    } else {
      items.append(nb::float_(node.cut));
    }
  }
  return nb::make_tuple(nb::float_(node.split_score), col, items);
}

// Node fields read from the table when first asked for: a node keeps its rows, not a copy
// of them.
nb::object lazy_mask(nb::handle self) {
  nb::dict d = instance_dict(self);
  PyObject* rows = PyDict_GetItemString(d.ptr(), "_rows");
  if (!rows) raise(PyExc_AttributeError, "mask");
  nb::object m = numpy().attr("zeros")(nb::len(nb::object(self.attr("x"))), "bool");
  m[nb::handle(rows)] = nb::bool_(true);
  return m;
}

}  // namespace ravo::py::issue_trees
