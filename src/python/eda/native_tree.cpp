// A tree grown and held natively: its nodes are plain records, grown (the large subtrees
// of a Hellinger tree on the engine's threads) and named without Python, and a node's Python
// object is made when its parent's children are first read. Calls tree_data.cpp and
// tree_values.cpp through native_tree.h, and the engine's split search and thread pool.
#include "python/core/pyface.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

#include "engine/core/parallel.h"
#include "engine/eda/split.h"

#include <algorithm>
#include <mutex>
#include <numeric>

namespace ravo::py::eda_tree {

bool plain_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

double as_double(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

namespace {

constexpr const char* kOps[4] = {"==", "!=", "<=", ">"};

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

}  // namespace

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

const NativeRef* native_ref_of(nb::dict d) {
  if (!d.contains("_tree")) return nullptr;
  return static_cast<const NativeRef*>(nb::borrow<nb::capsule>(d["_tree"]).data());
}

nb::object node_score(const NativeNode& n) { return n.score_obj.is_valid() ? n.score_obj : nb::float_(n.score); }
nb::object node_significance(const NativeNode& n) {
  return n.significance_obj.is_valid() ? n.significance_obj : nb::float_(n.significance);
}

namespace {

nb::capsule native_ref(const std::shared_ptr<NativeTree>& t, int32_t i) {
  return nb::capsule(new NativeRef(t, i), [](void* p) noexcept { delete static_cast<NativeRef*>(p); });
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

}  // namespace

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

}  // namespace ravo::py::eda_tree
