// ravo_core.decisiontree: the bias-issue segment-search trees. Nodes are genuine Python
// classes (subclasses may override any node method). A tree of the library's own classes
// grows natively in one call (engine/trees/grow) and its nodes are then made with their
// fields; any other tree is built node by node through its methods. Either way scoring
// runs in the engine on columns converted once per table, and a node keeps its rows, not a
// copy of them.
#include "python/data/dataset_arrays.h"
#include "python/core/modules.h"

#include "engine/data/quantile.h"
#include "engine/data/correlation.h"
#include "engine/trees/grow.h"
#include "engine/core/parallel.h"
#include "engine/trees/score.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ravo::py {
namespace {

using tree::Kind;

// ---- texts --------------------------------------------------------------------------

std::string value_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (PyFloat_Check(v.ptr())) return repr_float(PyFloat_AsDouble(v.ptr()));
  return nb::cast<std::string>(nb::str(v));
}

std::string list_text(nb::handle items) {
  std::string out = "[";
  bool first = true;
  for (nb::handle v : items) {
    if (!first) out += ", ";
    first = false;
    out += PyUnicode_Check(v.ptr()) ? "'" + value_text(v) + "'" : value_text(v);
  }
  return out + "]";
}

nb::object root_logger() { return lookup("logging", "getLogger")(); }
bool debug_on() {
  return truthy(root_logger().attr("isEnabledFor")(lookup("logging", "DEBUG")));
}
void debug(const std::string& text) { root_logger().attr("debug")(nb::str(text.c_str(), text.size())); }

bool less(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool greater(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r != 0;
}
bool contains(nb::handle seq, nb::handle v) {
  int r = PySequence_Contains(seq.ptr(), v.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// ---- columns of one tree, converted once ---------------------------------------------

struct NumColumn {
  std::vector<double> v;           // the values as doubles, unless `view` points at them
  const double* view = nullptr;
  nb::object keep;                 // the array `view` points into
  const double* data() const { return view ? view : v.data(); }
  std::vector<std::int64_t> ints;  // integral columns: NumPy interpolates them as integers
  bool numeric = true;
  bool native_quantiles = true;    // float64 and integers; other kinds go through NumPy
};

struct CatColumn {
  std::vector<std::int32_t> codes;
  std::vector<std::uint8_t> missing;
  nb::object uniques;
};

NumColumn to_numeric(nb::handle values) {
  nb::object np = numpy();
  nb::object arr = np.attr("asarray")(values);
  NumColumn c;
  nb::object dtype = arr.attr("dtype");
  const char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
  const int size = nb::cast<int>(dtype.attr("itemsize"));
  auto fill = [&c](nb::handle a) {
    Buffer b(a);
    c.v.assign(b.data<double>(), b.data<double>() + b.size());
  };
  if (kind == 'i' || kind == 'u') {
    nb::object ints = contiguous(arr, "int64");
    Buffer b(ints);
    c.ints.assign(b.data<std::int64_t>(), b.data<std::int64_t>() + b.size());
    c.v.assign(c.ints.begin(), c.ints.end());
  } else if (kind == 'f') {
    nb::object same = contiguous(arr, "float64");
    c.native_quantiles = size == 8;
    if (c.native_quantiles) {
      // A float64 column already in one piece is read where it is, not copied.
      Buffer b(same);
      c.view = b.data<double>();
      c.keep = same;
    } else {
      fill(same);
    }
  } else if (kind == 'b') {
    fill(contiguous(arr, "float64"));
    c.native_quantiles = false;
  } else {
    c.native_quantiles = false;
    nb::object as_float;
    try {
      nb::object series = pandas().attr("Series")(values);
      if (truthy(lookup("pandas.api.types", "is_numeric_dtype")(series.attr("dtype"))))
        as_float = series.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
      else if (kind == 'O')
        as_float = arr.attr("astype")("float64");
    } catch (nb::python_error&) {
      as_float = nb::object();
    }
    if (as_float.is_valid()) {
      fill(contiguous(as_float, "float64"));
    } else {
      // Codes keep distinct values apart, which is all the guards need of them.
      nb::tuple f = nb::borrow<nb::tuple>(pandas().attr("Series")(values).attr("factorize")());
      nb::object codes = contiguous(f[0], "int64");
      Buffer b(codes);
      c.v.resize(b.size());
      for (std::size_t i = 0; i < b.size(); ++i) {
        const std::int64_t k = b.data<std::int64_t>()[i];
        c.v[i] = k < 0 ? std::nan("") : static_cast<double>(k);
      }
      c.numeric = false;
    }
  }
  return c;
}

// What does not depend on the node or the tree: converted columns, factorised codes and the
// ascending order of each continuous column, group flags per protected column and group
// values, target values and favourable flags per target.
struct TableCache {
  nb::object x;
  std::size_t n_rows = 0, n_cols = 0;
  std::vector<std::unique_ptr<NumColumn>> num;
  std::vector<std::unique_ptr<CatColumn>> cat;
  std::vector<std::unique_ptr<std::vector<std::int32_t>>> order;
  std::vector<std::unique_ptr<tree::ColumnBins>> bins;
  // Each row's bins and codes of the columns the trees split, side by side: a node's
  // sums read one cache line per row for all of them. Made once, for the first tree's
  // columns; a column without a slot is read from its own array.
  struct Keys {
    std::vector<std::uint16_t> store;
    const std::uint16_t* base = nullptr;  // 64-byte aligned, into store
    std::size_t stride = 0;
    std::vector<int> slot;  // per table column, or -1
  };
  std::unique_ptr<Keys> keys;
  struct Groups {
    nb::object key;
    std::vector<std::uint8_t> priv, unpriv;
  };
  struct Flags {
    nb::object key;
    std::vector<std::uint8_t> flags;
  };
  struct Target {
    nb::object y;
    std::unique_ptr<NumColumn> num;
    std::vector<std::unique_ptr<Flags>> pos;
  };
  std::vector<std::unique_ptr<Groups>> groups_;
  std::vector<std::unique_ptr<Target>> targets_;

  explicit TableCache(nb::handle x_) : x(nb::borrow(x_)) {
    n_rows = nb::len(x);
    n_cols = nb::len(nb::object(x.attr("columns")));
    num.resize(n_cols);
    cat.resize(n_cols);
    order.resize(n_cols);
    bins.resize(n_cols);
  }
  nb::object column(int c) {
    return x.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), c)];
  }
  // The conversions call into NumPy and pandas, which may let another thread run: what
  // was made first stays, so a pointer handed out never dangles.
  NumColumn& numeric(int c) {
    if (!num[c]) {
      auto made = std::make_unique<NumColumn>(to_numeric(column(c)));
      if (!num[c]) num[c] = std::move(made);
    }
    return *num[c];
  }
  CatColumn& categorical(int c) {
    if (!cat[c]) {
      auto col = std::make_unique<CatColumn>();
      nb::tuple f = nb::borrow<nb::tuple>(column(c).attr("factorize")(nb::arg("use_na_sentinel") = false));
      nb::object codes = contiguous(f[0], "int64");
      Buffer b(codes);
      col->codes.assign(b.data<std::int64_t>(), b.data<std::int64_t>() + b.size());
      col->uniques = f[1];
      nb::object na = contiguous(pandas().attr("isna")(f[1]), "bool");
      Buffer m(na);
      col->missing.assign(m.data<std::uint8_t>(), m.data<std::uint8_t>() + m.size());
      if (!cat[c]) cat[c] = std::move(col);
    }
    return *cat[c];
  }
  // Ascending orders of the numeric columns `cols` (NaN rows last, ties by position) and
  // their bins, made in parallel without the GIL.
  void prepare_orders(const std::vector<int>& cols) {
    std::vector<int> todo;
    for (int c : cols) {
      numeric(c);
      if (!order[c]) todo.push_back(c);
    }
    if (todo.empty()) return;
    std::vector<std::unique_ptr<std::vector<std::int32_t>>> made(todo.size());
    std::vector<std::unique_ptr<tree::ColumnBins>> made_bins(todo.size());
    {
      nb::gil_scoped_release unlocked;
      parallel_for(todo.size(), n_rows * todo.size() > (1u << 16), [&](std::size_t i) {
        const double* v = num[todo[i]]->data();
        made[i] = std::make_unique<std::vector<std::int32_t>>(tree::ascending_order(v, n_rows));
        made_bins[i] = std::make_unique<tree::ColumnBins>(tree::column_bins(made[i]->data(), v, n_rows));
      });
    }
    // Another thread may have made an order meanwhile; the first one made stays.
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (!order[todo[i]]) {
        order[todo[i]] = std::move(made[i]);
        bins[todo[i]] = std::move(made_bins[i]);
      }
    }
  }
  // The key table of the columns `cols` (categorical or continuous with bins made).
  void prepare_keys(const std::vector<std::pair<int, bool>>& cols) {
    if (keys) return;
    auto k = std::make_unique<Keys>();
    k->slot.assign(n_cols, -1);
    std::vector<std::pair<int, bool>> use;
    for (auto [c, is_cat] : cols) {
      if (k->slot[c] >= 0) continue;
      if (is_cat ? !(cat[c] && cat[c]->missing.size() <= 65536) : !bins[c]) continue;
      k->slot[c] = static_cast<int>(use.size());
      use.emplace_back(c, is_cat);
    }
    if (use.empty()) return;
    constexpr std::size_t kLine = 64 / sizeof(std::uint16_t);
    k->stride = (use.size() + kLine - 1) / kLine * kLine;
    {
      nb::gil_scoped_release unlocked;
      k->store.assign(n_rows * k->stride + kLine, 0);
      std::uint16_t* base = tree::line_start(k->store.data());
      k->base = base;
      for (std::size_t j = 0; j < use.size(); ++j) {
        const auto [c, is_cat] = use[j];
        std::uint16_t* out = base + j;
        if (is_cat) {
          const std::int32_t* codes = cat[c]->codes.data();
          for (std::size_t r = 0; r < n_rows; ++r) out[r * k->stride] = static_cast<std::uint16_t>(codes[r]);
        } else {
          const std::uint16_t* b = bins[c]->bin.data();
          for (std::size_t r = 0; r < n_rows; ++r) out[r * k->stride] = b[r];
        }
      }
    }
    if (!keys) keys = std::move(k);
  }
  Target& target_of(nb::handle y) {
    for (auto& t : targets_) {
      if (t->y.is(y)) return *t;
    }
    auto t = std::make_unique<Target>();
    t->y = nb::borrow(y);
    targets_.push_back(std::move(t));
    return *targets_.back();
  }
  NumColumn& target(nb::handle y) {
    Target& t = target_of(y);
    if (!t.num) {
      auto made = std::make_unique<NumColumn>(to_numeric(y));
      if (!t.num) t.num = std::move(made);
    }
    return *t.num;
  }
  static std::vector<std::uint8_t> flags(nb::handle truth) {
    nb::object a = contiguous(truth, "bool");
    Buffer b(a);
    return std::vector<std::uint8_t>(b.data<std::uint8_t>(), b.data<std::uint8_t>() + b.size());
  }
  static bool same_key(nb::handle a, nb::handle b) {
    if (!a.is_valid()) return false;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) PyErr_Clear();
    return r > 0;
  }
  // Group flags, derived once per protected column and pair of group values.
  Groups& groups(nb::handle protected_, nb::handle privileged, nb::handle unprivileged) {
    nb::object key = nb::make_tuple(protected_, privileged, unprivileged);
    for (auto& g : groups_) {
      if (same_key(g->key, key)) return *g;
    }
    auto g = std::make_unique<Groups>();
    nb::object col = x[protected_];
    g->priv = flags(col.attr("__eq__")(privileged));
    g->unpriv = flags(col.attr("__eq__")(unprivileged));
    g->key = key;
    for (auto& h : groups_) {
      if (same_key(h->key, key)) return *h;  // made meanwhile by another thread
    }
    groups_.push_back(std::move(g));
    return *groups_.back();
  }
  // Favourable flags, derived once per target and favourable value (entries are never
  // replaced, so what a tree reads stays valid while others are built).
  const std::vector<std::uint8_t>& positive(nb::handle y, nb::handle positive_class) {
    Target& t = target_of(y);
    nb::object key = nb::make_tuple(positive_class);
    for (auto& f : t.pos) {
      if (same_key(f->key, key)) return f->flags;
    }
    auto f = std::make_unique<Flags>();
    f->flags = flags(numpy().attr("equal")(numpy().attr("asarray")(y), positive_class));
    f->key = key;
    for (auto& h : t.pos) {
      if (same_key(h->key, key)) return h->flags;  // made meanwhile by another thread
    }
    t.pos.push_back(std::move(f));
    return t.pos.back()->flags;
  }
};

// Nodes of one tree share x: the outermost constructor (or a walk over a finished tree, or
// the labelling step around all its trees) opens a cache that every nested call on the
// same table reuses, in any thread (the list is read and changed under the GIL; a cache
// lives while any scope holds it).
std::vector<std::shared_ptr<TableCache>>& open_caches() {
  static auto* caches = new std::vector<std::shared_ptr<TableCache>>();
  return *caches;
}

class CacheScope {
 public:
  explicit CacheScope(nb::handle x, nb::handle = nb::handle()) {
    auto& caches = open_caches();
    for (auto it = caches.rbegin(); it != caches.rend(); ++it) {
      if ((*it)->x.is(x)) {
        cache_ = *it;
        return;
      }
    }
    cache_ = std::make_shared<TableCache>(x);
    caches.push_back(cache_);
    owner_ = true;
  }
  ~CacheScope() {
    if (!owner_) return;
    auto& caches = open_caches();
    caches.erase(std::find(caches.begin(), caches.end(), cache_));
  }
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
  TableCache& operator*() { return *cache_; }
  TableCache* operator->() { return cache_.get(); }
  TableCache& table() { return *cache_; }

 private:
  std::shared_ptr<TableCache> cache_;
  bool owner_ = false;
};

std::vector<std::int64_t> mask_rows(nb::handle mask, std::size_t n_rows) {
  nb::object m = contiguous(mask, "bool");
  Buffer b(m);
  if (b.size() != n_rows)
    raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                std::to_string(n_rows) + " but size of corresponding boolean axis is " +
                                std::to_string(b.size()));
  std::vector<std::int64_t> rows;
  const auto* d = b.data<std::uint8_t>();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (d[i]) rows.push_back(static_cast<std::int64_t>(i));
  }
  return rows;
}

// Rows of the node selected by a mask over the node's own rows.
std::vector<std::int64_t> sub_rows(const std::vector<std::int64_t>& node, nb::handle sub) {
  nb::object m = contiguous(sub, "bool");
  Buffer b(m);
  if (b.size() != node.size())
    raise(PyExc_IndexError, "boolean index did not match the node's " + std::to_string(node.size()) + " rows");
  std::vector<std::int64_t> rows;
  const auto* d = b.data<std::uint8_t>();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (d[i]) rows.push_back(node[i]);
  }
  return rows;
}

// Where the score feature sits among the columns of x, or -1.
int score_feature_index(nb::handle self) {
  nb::object sf = self.attr("score_feature");
  nb::object columns = self.attr("x").attr("columns");
  if (!contains(columns, sf)) return -1;
  return nb::cast<int>(columns.attr("get_loc")(sf));
}

// The engine's view of a node's table for one kind of issue.
struct Scoring {
  CacheScope cache;
  nb::object cache_y;
  tree::Problem p;
  Scoring(nb::handle self, Kind kind) : cache(self.attr("x")), cache_y(self.attr("y")) {
    p.kind = kind;
    p.n_rows = cache->n_rows;
    p.n_cols = cache->n_cols;
    p.cols.resize(p.n_cols);
    if (kind == Kind::Correlation)
      p.protected_col = nb::cast<int>(self.attr("x").attr("columns").attr("get_loc")(self.attr("protected")));
    if (kind != Kind::Proxy) {
      TableCache::Groups& g = cache->groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
      p.priv = g.priv.data();
      p.unpriv = g.unpriv.data();
    }
    if (kind == Kind::Skew) p.pos = cache->positive(self.attr("y"), self.attr("positive_class")).data();
  }
  void need_target() {
    NumColumn& y = cache->target(cache_y);
    p.y = {y.data(), y.numeric};
  }
  void need(int c) {
    if (c < 0 || c >= static_cast<int>(p.n_cols)) raise(PyExc_IndexError, "single positional indexer is out-of-bounds");
    NumColumn& col = cache->numeric(c);
    p.cols[c] = {col.data(), col.numeric};
  }
  void need_children(int split_col, bool categorical) {
    if (p.kind == Kind::Skew) return;
    need_target();
    for (int c : tree::child_columns(p, split_col, categorical)) need(c);
  }
};

nb::str column_name(nb::handle self, int c) { return nb::str(self.attr("x").attr("columns")[nb::int_(c)]); }
nb::object column_label(nb::handle self, nb::handle c) { return self.attr("x").attr("columns")[c]; }

// Engine errors as the Python errors the same computation gives in NumPy.
template <typename F>
auto engine(nb::handle self, F&& f) {
  try {
    return f();
  } catch (const tree::NonNumericError& e) {
    std::string what = e.col < 0 ? "the target" : "column '" + nb::cast<std::string>(column_name(self, e.col)) + "'";
    raise(PyExc_TypeError, "cannot correlate " + what + ": its values are not numbers");
  } catch (const tree::NoColumnError& e) {
    raise(PyExc_ValueError, e.what());
  }
}

double run_score(nb::handle self, const tree::Problem& p, std::span<const int> cols, const std::vector<std::int64_t>& rows) {
  return engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::max_score(p, cols, rows);
  });
}

bool exact_type(nb::handle self, nb::handle cls) { return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == cls.ptr(); }

// The library's own classes (kept for the process), for the native fast paths.
struct Classes {
  nb::handle base, ravo, proxy, correlation, skew;
};
Classes& classes() {
  static Classes c;
  return c;
}

// ---- node construction --------------------------------------------------------------

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name) {
  nb::object np = numpy();
  nb::setattr(self, "x", x);
  nb::setattr(self, "y", y);
  nb::object node_mask = nb::len(mask) == 0 ? np.attr("full")(nb::len(x), true) : np.attr("array")(mask);
  nb::setattr(self, "mask", node_mask);
  nb::setattr(self, "children", nb::list());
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
  CacheScope cache(x, y);
  nb::setattr(self, "score", self.attr("calculate_score")());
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

// Ascending when the values order, else as they first appear: either way the same column
// always gives the same draws.
nb::list distinct_values(nb::handle values) {
  nb::list out = nb::borrow<nb::list>(pandas().attr("Series")(values).attr("unique")().attr("tolist")());
  try {
    return nb::borrow<nb::list>(ClassBuilder::builtin("sorted")(out));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return out;
  }
}

// A value the configuration lacks and the data cannot supply: a missing key as much as a bad
// value, so callers catching either see it. Made once, when the module is set up.
PyObject* no_value_left_error = nullptr;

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

nb::object draw(nb::list& values, nb::handle other, const char* what, nb::handle column) {
  for (std::size_t i = 0; i < nb::len(values); ++i) {
    nb::object v = values[i];
    if (other.is_valid() && equal(v, other)) continue;
    PySequence_DelItem(values.ptr(), static_cast<Py_ssize_t>(i));
    return v;
  }
  raise(no_value_left_error, std::string("no value left to choose for ") + what + " among the distinct values of " +
                                 nb::cast<std::string>(nb::repr(column)));
}

nb::object entry(nb::dict& config, const char* key, nb::handle fallback) {
  PyObject* v = PyDict_GetItemString(config.ptr(), key);
  return v ? nb::borrow(v) : nb::borrow(fallback);
}

bool any_true(nb::handle seq) {
  for (nb::handle v : seq) {
    if (truthy(v)) return true;
  }
  return false;
}

void ravo_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs kwargs) {
  nb::dict config;
  for (auto [k, v] : kwargs) config[k] = v;
  nb::setattr(self, "config", config);
  nb::object continuous = entry(config, "continuous", nb::list());
  nb::object categorical = entry(config, "categorical", nb::list());
  nb::setattr(self, "continuous", continuous);
  nb::setattr(self, "categorical", categorical);
  const bool has_cont = any_true(continuous), has_cat = any_true(categorical);
  if (!(has_cont && has_cat)) {
    nb::object columns = x.attr("columns");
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
  nb::object first_column = x.attr("columns")[nb::int_(0)];
  nb::object protected_ = entry(config, "protected", first_column);
  config["protected"] = protected_;
  nb::setattr(self, "protected", protected_);

  nb::object privileged = entry(config, "privileged", nb::none());
  nb::object unprivileged = entry(config, "unprivileged", nb::none());
  if (!truthy(privileged) || !truthy(unprivileged)) {
    nb::list values = distinct_values(x[protected_]);
    if (!truthy(unprivileged) && truthy(privileged)) {
      unprivileged = draw(values, privileged, "'unprivileged'", protected_);
    } else if (!truthy(privileged) && truthy(unprivileged)) {
      privileged = draw(values, unprivileged, "'privileged'", protected_);
    } else {
      unprivileged = draw(values, nb::handle(), "'unprivileged'", protected_);
      privileged = draw(values, nb::handle(), "'privileged'", protected_);
    }
    config["privileged"] = privileged;
    config["unprivileged"] = unprivileged;
  }
  nb::setattr(self, "privileged", privileged);
  nb::setattr(self, "unprivileged", unprivileged);

  nb::object positive = entry(config, "positive_class", nb::none());
  nb::object negative = entry(config, "negative_class", nb::none());
  if (!truthy(positive) || !truthy(negative)) {
    nb::list values = distinct_values(y);
    nb::str target("the target");
    if (!truthy(negative) && truthy(positive)) {
      negative = draw(values, positive, "'negative_class'", target);
    } else if (!truthy(positive) && truthy(negative)) {
      positive = draw(values, negative, "'positive_class'", target);
    } else {
      negative = draw(values, nb::handle(), "'negative_class'", target);
      positive = draw(values, nb::handle(), "'positive_class'", target);
    }
    config["positive_class"] = positive;
    config["negative_class"] = negative;
  }
  nb::setattr(self, "positive_class", positive);
  nb::setattr(self, "negative_class", negative);
  base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
}

// ---- recursive build ----------------------------------------------------------------

bool base_isleaf(nb::handle self) { return less(self.attr("number_of_samples"), self.attr("min_samples")); }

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
    code.append(nb::int_(value));
    shown = value_text(encoders[column_name].attr("inverse_transform")(code)[nb::int_(0)]);
  }
  std::string condition = "'" + value_text(column_name) + "' " + symbol + " " + shown;
  std::string name = value_text(parent.attr("segment_name"));
  return name.empty() ? condition : name + " and " + condition;
}

void create_split_node(nb::handle self, int op, nb::handle value, const char* symbol, nb::handle cls,
                       nb::handle column_name) {
  nb::object config = self.attr("config");
  const std::string name = child_name(self, column_name, symbol, value);
  nb::object x = self.attr("x");
  nb::object column = x.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), self.attr("split_column"))];
  PyObject* test = PyObject_RichCompare(column.ptr(), value.ptr(), op);
  if (!test) throw nb::python_error();
  nb::object np = numpy();
  nb::object child_mask = np.attr("logical_and")(self.attr("mask"), np.attr("asarray")(nb::steal(test), "bool"));
  if (debug_on()) debug("Creating split " + name);
  nb::object min_samples = self.attr("min_samples");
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
  for (auto [k, v] : nb::borrow<nb::dict>(config)) kwargs[k] = v;
  PyObject* child = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!child) throw nb::python_error();
  self.attr("children").attr("append")(nb::steal(child));
}

bool native_build(nb::handle self);

// A split that leaves a side empty, or gives one child every row of its parent, would only
// repeat the parent: the node then ends without children.
bool repeats_parent(nb::handle self, nb::handle items) {
  nb::object np = numpy();
  nb::object column = self.attr("x").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                  self.attr("split_column"))];
  nb::object mask = self.attr("mask");
  const long n = nb::cast<long>(self.attr("number_of_samples"));
  auto count = [&](int op, nb::handle v) {
    PyObject* test = PyObject_RichCompare(column.ptr(), v.ptr(), op);
    if (!test) throw nb::python_error();
    return nb::cast<long>(np.attr("count_nonzero")(np.attr("logical_and")(mask, np.attr("asarray")(nb::steal(test), "bool"))));
  };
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

void build_decision_tree(nb::handle self) {
  nb::setattr(self, "children", nb::list());
  if (native_build(self)) return;
  if (truthy(self.attr("isleaf")())) return;
  std::vector<nb::object> found = unpack(self.attr("find_best_split")(), 3);
  nb::setattr(self, "split_column", found[1]);
  nb::setattr(self, "split_items", found[2]);
  nb::object feature = found[1].is_none() ? nb::str("None") : column_label(self, found[1]);
  if (debug_on())
    debug("Best split is for feature " + value_text(feature) + " for values " + list_text(found[2]) + " with score " +
          value_text(found[0]));
  if (found[1].is_none() || truthy(self.attr("stop_split")()) || equal(found[0], nb::float_(0.0))) return;
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::object items = self.attr("split_items");
  if (repeats_parent(self, items)) return;
  if (nb::len(items) == 1) {
    nb::object v = items[nb::int_(0)];
    create_split_node(self, Py_LE, v, "<=", cls, feature);
    create_split_node(self, Py_GT, v, ">", cls, feature);
  } else {
    for (nb::handle v : nb::list(items)) create_split_node(self, Py_EQ, v, "=", cls, feature);
  }
}

// ---- segment listing and printout ---------------------------------------------------

nb::dict get_segments(nb::handle self) {
  nb::dict out;
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object name = self.attr("segment_name");
    out[truthy(name) ? name : nb::str("all")] = self.attr("mask");
    return out;
  }
  for (nb::handle child : self.attr("children")) out.attr("update")(child.attr("get_segments")());
  return out;
}

std::string counter_text(nb::handle values) {
  nb::object common = lookup("collections", "Counter")(values).attr("most_common")();
  if (nb::len(common) == 0) return "Counter()";
  std::string out = "Counter({";
  bool first = true;
  for (nb::handle kv : common) {
    if (!first) out += ", ";
    first = false;
    nb::object k = kv[0];
    out += (PyUnicode_Check(k.ptr()) ? "'" + value_text(k) + "'" : value_text(k)) + ": " + value_text(kv[1]);
  }
  return out + "})";
}

void tree_traversal(nb::handle self, nb::object indent) {
  const long n = nb::cast<long>(indent);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\t');
  nb::object print = ClassBuilder::builtin("print");
  if (truthy(self.attr("isleaf")())) {
    line += " Leaf " + value_text(self.attr("segment_name")) + " with score = " + value_text(self.attr("score")) +
            " and " + value_text(self.attr("number_of_samples")) + " samples - decision set " +
            counter_text(self.attr("y_mask"));
    print(nb::str(line.c_str(), line.size()));
    return;
  }
  nb::object col = self.attr("split_column");
  nb::object feature = col.is_none() ? nb::str("None") : column_label(self, col);
  line += " Node with split at feature " + value_text(feature) + " (" + list_text(self.attr("split_items")) + ") and " +
          value_text(self.attr("number_of_samples")) + " samples";
  print(nb::str(line.c_str(), line.size()));
  for (nb::handle child : self.attr("children")) child.attr("tree_traversal")(nb::int_(n + 1));
}

// ---- best-split search --------------------------------------------------------------

Kind kind_of(nb::handle self) {
  Classes& k = classes();
  if (exact_type(self, k.proxy)) return Kind::Proxy;
  if (exact_type(self, k.correlation)) return Kind::Correlation;
  return Kind::Skew;
}

struct Candidate {
  int col;
  nb::object name;
  bool categorical;
  bool splittable;
  double step = 0;
  std::vector<double> cuts;
  nb::list cut_values;  // as handed to the scorer and kept as the split value
};

std::optional<nb::object> native_search(nb::handle self);

// Which columns may split the node, each continuous one with its cut candidates.
std::vector<Candidate> plan_candidates(nb::handle self, TableCache& cache, const std::vector<std::int64_t>& rows) {
  nb::object columns = self.attr("x").attr("columns");
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  nb::object n_samples = self.attr("number_of_samples");
  nb::object min_samples = self.attr("min_samples");
  std::vector<Candidate> plan;
  for (int col = 0; col < nf; ++col) {
    nb::object name = columns[nb::int_(col)];
    const bool excluded = equal(name, protected_) || equal(name, score_feature);
    if (excluded) continue;
    Candidate c{col, name, false, false};
    if (contains(categorical, name)) {
      c.categorical = true;
      CatColumn& cc = cache.categorical(col);
      for (std::int64_t r : rows) {
        if (cc.codes[r] != cc.codes[rows[0]]) {
          c.splittable = true;
          break;
        }
      }
    } else if (contains(continuous, name)) {
      NumColumn& nc = cache.numeric(col);
      std::vector<double> vals;
      vals.reserve(rows.size());
      for (std::int64_t r : rows) vals.push_back(nc.data()[r]);
      c.splittable = stats::has_two_distinct(vals.data(), vals.size());
      if (c.splittable) {
        c.step = std::max(nb::cast<double>(min_samples) / nb::cast<double>(n_samples), 0.01);
        std::vector<double> levels = tree::quantile_levels(c.step);
        if (nc.native_quantiles) {
          if (!nc.ints.empty()) {
            std::vector<std::int64_t> iv;
            iv.reserve(rows.size());
            for (std::int64_t r : rows) iv.push_back(nc.ints[r]);
            c.cuts = tree::cut_candidates(std::span<const std::int64_t>(iv), levels);
          } else {
            c.cuts = tree::cut_candidates(std::span<const double>(vals), levels);
          }
          for (double v : c.cuts) c.cut_values.append(nb::float_(v));
        } else {
          // Other element kinds keep NumPy's own arithmetic (and its errors).
          nb::object np = numpy();
          nb::object values = self.attr("x_mask").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)].attr("to_numpy")();
          nb::list lv;
          for (double l : levels) lv.append(nb::float_(l));
          nb::object q = levels.empty() ? nb::object(np.attr("array")(nb::make_tuple(np.attr("median")(values))))
                                        : np.attr("unique")(np.attr("quantile")(values, lv));
          for (nb::handle v : q) {
            c.cut_values.append(v);
            c.cuts.push_back(nb::cast<double>(nb::float_(v)));
          }
        }
      }
    } else {
      continue;
    }
    plan.push_back(std::move(c));
  }

  return plan;
}

// The library's own trees rate every column's candidates in one native sweep, possibly in
// parallel; the tasks come back in the order of the splittable candidates.
std::vector<tree::SplitTask> native_split_tasks(nb::handle self, TableCache& cache, const std::vector<std::int64_t>& rows,
                                                const std::vector<Candidate>& plan, std::optional<Scoring>& scoring,
                                                int& sf_idx) {
  std::vector<tree::SplitTask> tasks;
  scoring.emplace(self, kind_of(self));
  tree::Problem& p = scoring->p;
  sf_idx = p.kind == Kind::Skew ? -1 : score_feature_index(self);
  p.score_feature = sf_idx;
  for (const Candidate& c : plan) {
    if (!c.splittable) continue;
    scoring->need_children(c.col, c.categorical);
    tree::SplitTask t;
    t.col = c.col;
    t.categorical = c.categorical;
    if (c.categorical) {
      CatColumn& cc = cache.categorical(c.col);
      t.codes = cc.codes.data();
      t.missing = cc.missing.data();
      t.n_codes = cc.missing.size();
    } else {
      scoring->need(c.col);
      t.cuts_given = true;
      t.cuts = c.cuts;
    }
    tasks.push_back(std::move(t));
  }
  nb::gil_scoped_release unlocked;
  tree::run_split_tasks(p, rows, tasks);
  return tasks;
}

nb::object find_best_split(nb::handle self) {
  if (auto found = native_search(self)) return *found;
  Classes& k = classes();
  const bool fast = exact_type(self, k.proxy) || exact_type(self, k.correlation) || exact_type(self, k.skew);
  const bool log = debug_on();
  CacheScope cache(self.attr("x"), self.attr("y"));
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), cache->n_rows);
  nb::object score_feature = self.attr("score_feature");
  std::vector<Candidate> plan = plan_candidates(self, cache.table(), rows);
  std::optional<Scoring> scoring;
  int sf_idx = -1;
  std::vector<tree::SplitTask> tasks;
  if (fast) tasks = native_split_tasks(self, cache.table(), rows, plan, scoring, sf_idx);

  double best = -std::numeric_limits<double>::infinity();
  nb::object best_col = nb::none();
  nb::list best_items;
  std::size_t ti = 0;
  nb::object sf_text = nb::str(score_feature);
  auto consider = [&](nb::handle score, int col, nb::handle items) {
    if (log) debug("Split Score = " + value_text(score));
    if (greater(score, nb::float_(best))) {
      best = nb::cast<double>(nb::float_(score));
      best_col = nb::int_(col);
      best_items = nb::list(items);
    }
  };
  for (Candidate& c : plan) {
    const std::string name = value_text(c.name);
    if (log) debug(std::string("Testing split on ") + (c.categorical ? "categorical" : "continuous") + " colummn " + name);
    if (!c.splittable) {
      if (log) debug("No split");
      continue;
    }
    tree::SplitTask* t = fast ? &tasks[ti++] : nullptr;
    if (c.categorical) {
      CatColumn& cc = cache->categorical(c.col);
      nb::list items;
      std::vector<std::int32_t> order;
      if (t) {
        order = t->cat.items;
      } else {
        std::vector<std::uint8_t> seen(cc.missing.size(), 0);
        for (std::int64_t r : rows) {
          if (!seen[cc.codes[r]]) {
            seen[cc.codes[r]] = 1;
            order.push_back(cc.codes[r]);
          }
        }
      }
      for (std::int32_t code : order) items.append(cc.uniques[nb::int_(code)]);
      if (!t) {
        consider(self.attr("score_split_categorical")(c.col), c.col, items);
        continue;
      }
      if (t->error) engine(self, [&] { std::rethrow_exception(t->error); return 0; });
      if (log && scoring->p.kind == Kind::Skew) {
        for (std::size_t i = 0; i < order.size(); ++i)
          debug("Scoring for split at feature " + name + " at value " + value_text(items[i]) + " is " +
                repr_float(t->cat.child[i]));
      }
      if (log && scoring->p.kind == Kind::Correlation && sf_idx >= 0)
        debug("Scoring for feature " + value_text(sf_text) + " with index " + std::to_string(sf_idx));
      consider(nb::float_(t->cat.score), c.col, items);
      continue;
    }
    if (log) {
      debug("Quantile Step = " + repr_float(c.step));
      debug(name + " split values =  " + list_text(c.cut_values));
    }
    if (t && t->error) engine(self, [&] { std::rethrow_exception(t->error); return 0; });
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      nb::object v = c.cut_values[i];
      nb::list one;
      one.append(v);
      if (!t) {
        consider(self.attr("score_split_continuous")(v, c.col), c.col, one);
        continue;
      }
      const tree::ContinuousSplit& s = t->cont;
      if (log) {
        const Kind kind = scoring->p.kind;
        if (kind == Kind::Proxy)
          debug("LHS Split count = " + std::to_string(s.lhs_n[i]) + ", RHS Split count = " + std::to_string(s.rhs_n[i]));
        if (kind == Kind::Correlation && sf_idx >= 0 && s.lhs_n[i] >= 2 && s.rhs_n[i] >= 2)
          debug("Scoring for feature " + value_text(sf_text) + " with index " + std::to_string(sf_idx));
        if (kind == Kind::Skew) {
          const std::string head = "Scoring for split at feature " + name + " at value " + value_text(v) + " is ";
          debug(head + repr_float(s.lhs[i]));
          debug(head + repr_float(s.rhs[i]));
        }
      }
      consider(nb::float_(s.score[i]), c.col, one);
    }
  }
  return nb::make_tuple(nb::float_(best), best_col, best_items);
}

// ---- whole-tree growth for the library's own trees ------------------------------------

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

// Set in a thread that builds a tree while as many others as the pool is wide are built
// beside it: its growth runs in that thread alone.
thread_local bool t_beside_others = false;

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

// ---- issue segments by feature --------------------------------------------------------

nb::object issue_segments_by_feature(nb::handle self) {
  CacheScope cache(self.attr("x"), self.attr("y"));
  nb::dict segments = nb::borrow<nb::dict>(self.attr("get_segments")());
  nb::object out = lookup("collections", "defaultdict")(ClassBuilder::builtin("list"));
  nb::object columns = self.attr("x").attr("columns");
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  nb::object threshold = self.attr("threshold");
  for (auto [name, mask] : segments) {
    for (int c = 0; c < nf; ++c) {
      nb::object s = self.attr("score_segment")(c, mask);
      if (greater(s, threshold)) out[columns[nb::int_(c)]].attr("append")(name);
    }
  }
  return out;
}

// ---- scorers of the three issue trees -----------------------------------------------

nb::object node_column(nb::handle self, int c) {
  return self.attr("x_mask").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), c)];
}

// Node masks of the rows of one group: privileged or unprivileged.
nb::object group_mask(nb::handle self, const char* which, nb::handle within) {
  nb::object np = numpy();
  nb::object g = np.attr("asarray")(self.attr("x_mask")[self.attr("protected")].attr("__eq__")(self.attr(which)), "bool");
  return within.is_valid() ? np.attr("logical_and")(within, g) : g;
}

double side_split(nb::handle self, Kind kind, double cut, int col, bool log) {
  Scoring s(self, kind);
  s.p.score_feature = kind == Kind::Skew ? -1 : score_feature_index(self);
  s.need(col);
  s.need_children(col, false);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  std::int64_t ln = 0, rn = 0;
  double l = 0, r = 0, score = 0;
  engine(self, [&] {
    nb::gil_scoped_release unlocked;
    tree::continuous_one(s.p, col, cut, rows, ln, rn, l, r, score);
    return 0;
  });
  if (log) {
    if (kind == Kind::Proxy) debug("LHS Split count = " + std::to_string(ln) + ", RHS Split count = " + std::to_string(rn));
    if (kind == Kind::Correlation && s.p.score_feature >= 0 && ln >= 2 && rn >= 2)
      debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
            std::to_string(s.p.score_feature));
    if (kind == Kind::Skew) {
      const std::string head = "Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                               repr_float(cut) + " is ";
      debug(head + repr_float(l));
      debug(head + repr_float(r));
    }
  }
  return score;
}

double category_split(nb::handle self, Kind kind, int col, bool log) {
  Scoring s(self, kind);
  s.p.score_feature = kind == Kind::Skew ? -1 : score_feature_index(self);
  if (col < 0 || col >= static_cast<int>(s.p.n_cols)) raise(PyExc_IndexError, "single positional indexer is out-of-bounds");
  s.need_children(col, true);
  CatColumn& cc = s.cache->categorical(col);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  if (log && kind == Kind::Correlation && s.p.score_feature >= 0)
    debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
          std::to_string(s.p.score_feature));
  tree::CategoricalSplit out = engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::categorical_split(s.p, col, cc.codes.data(), cc.missing.data(), cc.missing.size(), rows);
  });
  if (log && kind == Kind::Skew) {
    for (std::size_t i = 0; i < out.items.size(); ++i)
      debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
            value_text(cc.uniques[nb::int_(out.items[i])]) + " is " + repr_float(out.child[i]));
  }
  return out.score;
}

double segment_score(nb::handle self, Kind kind, int col, nb::handle segment) {
  Scoring s(self, kind);
  std::vector<std::int64_t> rows = mask_rows(segment, s.p.n_rows);
  if (kind == Kind::Skew) return tree::skew(s.p, rows);
  s.need_target();
  s.need(col);
  int cols[1] = {col};
  return run_score(self, s.p, cols, rows);
}

// The node's own score: the score feature's, or the highest over the candidate columns.
double node_score(nb::handle self, Kind kind) {
  Scoring s(self, kind);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  if (kind == Kind::Skew) return tree::skew(s.p, rows);
  s.p.score_feature = score_feature_index(self);
  s.need_target();
  std::vector<int> cols = tree::child_columns(s.p, -1, false);
  for (int c : cols) s.need(c);
  return run_score(self, s.p, cols, rows);
}

// Larger of two scores where NaN (a segment without one of the groups) never wins.
double keep_max(double best, double s) { return s > best ? s : best; }

// Generic forms, for subclasses that override the scorers these rest on.
double max_over(nb::handle self, nb::handle split_mask) {
  nb::object mp = group_mask(self, "privileged", split_mask);
  nb::object mu = group_mask(self, "unprivileged", split_mask);
  Scoring s(self, Kind::Correlation);
  const int sf = score_feature_index(self);
  if (sf >= 0) return nb::cast<double>(nb::float_(self.attr("corr_diff_abs")(mp, mu, sf)));
  std::optional<double> best;
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  for (int c = 0; c < nf; ++c) {
    if (c == s.p.protected_col) continue;
    const double v = nb::cast<double>(nb::float_(self.attr("corr_diff_abs")(mp, mu, c)));
    if (!best || v > *best) best = v;
  }
  if (!best) raise(PyExc_ValueError, "max() arg is an empty sequence");
  return *best;
}

// The abstract tree: node construction, growth, listing and printout.
void define_base_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  nb::object base_mask = numpy().attr("array")(nb::list());
  ClassBuilder b(m, "BaseDecisionTree", "Abstract decision tree");
  b.def("__init__",
        [](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
           nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs) {
          base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = base_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  b.def("calculate_score", [](nb::handle) { return 0.0; });
  b.def("find_best_split", [](nb::handle) { return nb::none(); });
  b.def("is_valid_segment", [](nb::handle self) { return truthy(self.attr("isleaf")()); });
  b.def("isleaf", [](nb::handle self) { return base_isleaf(self); });
  b.def("stop_split", [](nb::handle self) { return stop_split(self); });
  b.def("build_decision_tree", [](nb::handle self) { build_decision_tree(self); });
  b.def("get_segments", [](nb::handle self) { return get_segments(self); });
  b.def("tree_traversal", [](nb::handle self, nb::object indent) { tree_traversal(self, indent); },
        nb::arg("indent") = 0);
  nb::object cached = lookup("functools", "cached_property");
  b.ns()["mask"] = cached(nb::cpp_function([](nb::handle self) { return lazy_mask(self); }));
  b.ns()["x_mask"] = cached(nb::cpp_function([](nb::handle self) -> nb::object {
    return self.attr("x").attr("iloc")[self.attr("mask")];
  }));
  b.ns()["y_mask"] = cached(nb::cpp_function([](nb::handle self) -> nb::object {
    return self.attr("y")[self.attr("mask")];
  }));
  b.abstract_with_body("calculate_score");
  b.abstract_with_body("find_best_split");
  k.base = b.finish(nb::handle(), abcmeta).release();
}

// The abstract issue tree: thresholds, the split search and segments by feature.
void define_ravo_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  nb::object ravo_mask = numpy().attr("array")(nb::list());
  ClassBuilder r(m, "RavoBaseDecisionTree", "Abstract decision tree for ravo segmentation");
  r.def("__init__", &ravo_init, nb::arg("x"), nb::arg("y"), nb::arg("mask") = ravo_mask, nb::arg("depth") = 0,
        nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "",
        nb::arg("kwargs"));
  r.def("isleaf", [](nb::handle self) {
    return base_isleaf(self) || greater(self.attr("score"), self.attr("threshold"));
  });
  r.def("is_valid_segment", [](nb::handle self) {
    return greater(self.attr("score"), self.attr("threshold")) &&
           !less(self.attr("number_of_samples"), self.attr("min_samples"));
  });
  r.def("find_best_split", [](nb::handle self) { return find_best_split(self); });
  r.def("score_split_categorical", [](nb::handle, nb::object) { return 0.0; }, nb::arg("split_col_idx"));
  r.def("score_split_continuous", [](nb::handle, nb::object, nb::object) { return 0.0; }, nb::arg("split_value"),
        nb::arg("split_col_idx"));
  r.def("score_segment", [](nb::handle, nb::object, nb::object) { return 0.0; }, nb::arg("acol"), nb::arg("segment"));
  r.def("get_issue_segments_by_feature", [](nb::handle self) { return issue_segments_by_feature(self); });
  r.abstract_with_body("score_split_categorical");
  r.abstract_with_body("score_split_continuous");
  r.abstract_with_body("score_segment");
  k.ravo = r.finish(nb::make_tuple(k.base), abcmeta).release();
}

// The three issue trees.
void define_proxy_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder p(m, "ProxyIssueDecisionTree", "Proxy issue decision tree class.");
  p.def("calculate_score", [](nb::handle self) { return node_score(self, Kind::Proxy); });
  p.def("score_segment",
        [](nb::handle self, int acol, nb::object segment) { return segment_score(self, Kind::Proxy, acol, segment); },
        nb::arg("acol"), nb::arg("segment"));
  p.def("score_split_categorical",
        [](nb::handle self, int col) { return category_split(self, Kind::Proxy, col, false); },
        nb::arg("split_col_idx"));
  p.def("score_split_continuous",
        [](nb::handle self, double v, int col) { return side_split(self, Kind::Proxy, v, col, debug_on()); },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  k.proxy = p.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

void define_correlation_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder c(m, "CorrelationIssueDecisionTree", "Correlation Difference Decision Tree");
  c.def("corr_diff_abs",
        [](nb::handle self, nb::object amask1, nb::object amask2, int acol) {
          Scoring s(self, Kind::Correlation);
          std::vector<std::int64_t> node = mask_rows(self.attr("mask"), s.p.n_rows);
          std::vector<std::int64_t> r1 = sub_rows(node, amask1), r2 = sub_rows(node, amask2);
          s.need_target();
          s.need(acol);
          return engine(self, [&] {
            nb::gil_scoped_release unlocked;
            return std::fabs(tree::safe_corr(s.p, acol, r1) - tree::safe_corr(s.p, acol, r2));
          });
        },
        nb::arg("amask1"), nb::arg("amask2"), nb::arg("acol"));
  c.def("score_split_categorical",
        [](nb::handle self, int col) -> double {
          if (exact_type(self, classes().correlation)) return category_split(self, Kind::Correlation, col, debug_on());
          const int sf = score_feature_index(self);
          if (sf >= 0 && debug_on())
            debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
                  std::to_string(sf));
          nb::object column = node_column(self, col);
          double best = 0.0;
          for (nb::handle item : column.attr("unique")()) {
            nb::object split_mask = numpy().attr("asarray")(column.attr("__eq__")(item), "bool");
            best = keep_max(best, max_over(self, split_mask));
          }
          return best;
        },
        nb::arg("split_col_idx"));
  c.def("score_split_continuous",
        [](nb::handle self, double v, int col) -> double {
          if (exact_type(self, classes().correlation)) return side_split(self, Kind::Correlation, v, col, debug_on());
          nb::object np = numpy();
          nb::object column = node_column(self, col);
          nb::object lhs = np.attr("asarray")(column.attr("__le__")(v), "bool");
          nb::object rhs = np.attr("asarray")(column.attr("__gt__")(v), "bool");
          if (nb::cast<long>(np.attr("sum")(rhs)) < 2 || nb::cast<long>(np.attr("sum")(lhs)) < 2) return 0.0;
          const int sf = score_feature_index(self);
          if (sf >= 0 && debug_on())
            debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
                  std::to_string(sf));
          double best = 0.0;
          best = keep_max(best, max_over(self, lhs));
          best = keep_max(best, max_over(self, rhs));
          return best;
        },
        nb::arg("row_value"), nb::arg("split_col_idx"));
  c.def("score_segment",
        [](nb::handle self, int acol, nb::object segment) {
          return segment_score(self, Kind::Correlation, acol, segment);
        },
        nb::arg("acol"), nb::arg("segment"));
  c.def("calculate_score", [](nb::handle self) -> double {
    if (exact_type(self, classes().correlation)) return node_score(self, Kind::Correlation);
    return max_over(self, nb::handle());
  });
  k.correlation = c.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

void define_skew_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder s(m, "SkewIssueDecisionTree", "Skew issue decision tree class.");
  s.def("_score_masked_segment",
        [](nb::handle self, nb::object masked_segment) {
          Scoring sc(self, Kind::Skew);
          std::vector<std::int64_t> node = mask_rows(self.attr("mask"), sc.p.n_rows);
          return tree::skew(sc.p, sub_rows(node, masked_segment));
        },
        nb::arg("masked_segment"));
  s.def("score_split_categorical",
        [](nb::handle self, int col) -> double {
          if (exact_type(self, classes().skew)) return category_split(self, Kind::Skew, col, debug_on());
          const bool log = debug_on();
          nb::object column = node_column(self, col);
          double best = 0.0;
          for (nb::handle item : column.attr("unique")()) {
            nb::object ascore = self.attr("_score_masked_segment")(numpy().attr("asarray")(column.attr("__eq__")(item), "bool"));
            if (log)
              debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                    value_text(item) + " is " + value_text(ascore));
            best = keep_max(best, nb::cast<double>(nb::float_(ascore)));
          }
          return best;
        },
        nb::arg("split_col_idx"));
  s.def("score_split_continuous",
        [](nb::handle self, double v, int col) -> double {
          if (exact_type(self, classes().skew)) return side_split(self, Kind::Skew, v, col, debug_on());
          const bool log = debug_on();
          nb::object np = numpy();
          nb::object column = node_column(self, col);
          double best = 0.0;
          for (const char* op : {"__le__", "__gt__"}) {
            nb::object ascore = self.attr("_score_masked_segment")(np.attr("asarray")(column.attr(op)(v), "bool"));
            if (log)
              debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                    repr_float(v) + " is " + value_text(ascore));
            best = keep_max(best, nb::cast<double>(nb::float_(ascore)));
          }
          return best;
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  s.def("calculate_score", [](nb::handle self) -> nb::object {
    if (exact_type(self, classes().skew)) return nb::float_(node_score(self, Kind::Skew));
    return self.attr("score_segment")(0, self.attr("mask"));
  });
  s.def("score_segment",
        [](nb::handle self, nb::object, nb::object segment) { return segment_score(self, Kind::Skew, 0, segment); },
        nb::arg("_"), nb::arg("segment"));
  k.skew = s.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

void init_trees(nb::module_& m) {
  Classes& k = classes();
  nb::object abcmeta = lookup("abc", "ABCMeta");
  define_base_tree(m, k, abcmeta);
  define_ravo_tree(m, k, abcmeta);
  define_proxy_tree(m, k, abcmeta);
  define_correlation_tree(m, k, abcmeta);
  define_skew_tree(m, k, abcmeta);
}

}  // namespace

// While the returned handle lives, every tree built on x in this thread shares the work
// that does not depend on the tree (converted columns, codes, sort orders, flags).
// Release the handle in the thread that opened it, after the trees built inside.
nb::object open_tree_table_scope(nb::handle x) {
  auto* scope = new CacheScope(x);
  return nb::capsule(scope, [](void* p) noexcept { delete static_cast<CacheScope*>(p); });
}

// Constructs the (class, keywords) pairs of `calls`; `harvest(i, tree)` takes what is kept of
// tree i right after it is built, and the tree is let go; `take(i, kept)` gets that in call
// order, in this thread, once every tree before it was taken. `before(i)` runs in this thread
// just before tree i is taken, or before it is built when the trees are built one by one
// (with a debug record wanted, or one CPU). Otherwise as many builders as the pool is wide
// take the calls in `start` order (their native growth runs without the GIL), and at most
// `ahead` trees are started and not yet taken (more only while the next tree to be taken
// waits for its start). The first failure in call order (of a tree or its harvest) is
// raised once the trees before it were taken.
void build_trees_in_order(nb::list calls, const std::vector<std::size_t>& start, std::size_t ahead,
                          const std::function<void(std::size_t)>& before,
                          const std::function<nb::object(std::size_t, nb::handle)>& harvest,
                          const std::function<void(std::size_t, nb::handle)>& take) {
  const std::size_t n = nb::len(calls);
  std::vector<nb::object> cls(n), kw(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<nb::object> pair = unpack(calls[i], 2);
    cls[i] = pair[0];
    kw[i] = pair[1];
  }
  nb::tuple no_args;
  const std::size_t width = pool_width();
  if (n < 2 || debug_on() || width < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      before(i);
      nb::object tree = nb::steal(PyObject_Call(cls[i].ptr(), no_args.ptr(), kw[i].ptr()));
      if (!tree.is_valid()) throw nb::python_error();
      nb::object kept = harvest(i, tree);
      tree = nb::object();
      take(i, kept);
    }
    return;
  }
  struct Outcome {
    PyObject* tree = nullptr;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    bool done = false;
  };
  std::vector<Outcome> out(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  std::vector<bool> started(n, false);
  bool stop = false;
  const bool beside = n >= width;
  ahead = std::max<std::size_t>(ahead, 1);
  auto builder = [&] {
    nb::gil_scoped_acquire held;
    t_beside_others = beside;
    for (;;) {
      std::size_t i;
      {
        nb::gil_scoped_release waiting;
        std::unique_lock<std::mutex> lk(mu);
        // Past the bound only while the tree to be taken next is still to start.
        cv.wait(lk, [&] { return stop || next == n || next - taken < ahead || !started[taken]; });
        if (stop || next == n) break;
        i = start[next++];
        started[i] = true;
      }
      PyObject* tree = PyObject_Call(cls[i].ptr(), no_args.ptr(), kw[i].ptr());
      if (tree) {
        try {
          nb::object kept = harvest(i, nb::handle(tree));
          Py_DECREF(tree);
          tree = kept.release().ptr();
        } catch (nb::python_error& e) {
          Py_DECREF(tree);
          tree = nullptr;
          e.restore();
        } catch (const std::exception& e) {  // nothing else may leave a builder
          Py_DECREF(tree);
          tree = nullptr;
          PyErr_SetString(PyExc_RuntimeError, e.what());
        }
      }
      Outcome& o = out[i];
      if (!tree) PyErr_Fetch(&o.type, &o.value, &o.trace);
      {
        nb::gil_scoped_release waiting;
        std::lock_guard<std::mutex> lk(mu);
        o.tree = tree;
        o.done = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> builders;
  for (std::size_t w = 0; w < std::min(width, n); ++w) builders.emplace_back(builder);
  // Ends the builders and lets go of every tree and error not handed on.
  bool finished = false;
  auto finish = [&] {
    if (finished) return;
    finished = true;
    {
      nb::gil_scoped_release waiting;
      {
        std::lock_guard<std::mutex> lk(mu);
        stop = true;
      }
      cv.notify_all();
      for (auto& t : builders) t.join();
    }
    for (Outcome& o : out) {
      Py_XDECREF(o.tree);
      Py_XDECREF(o.type);
      Py_XDECREF(o.value);
      Py_XDECREF(o.trace);
      o = Outcome();
    }
  };
  try {
    for (std::size_t i = 0; i < n; ++i) {
      {
        nb::gil_scoped_release waiting;
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return out[i].done; });
      }
      before(i);
      Outcome& o = out[i];
      if (!o.tree) {
        PyErr_Restore(o.type, o.value, o.trace);
        o.type = o.value = o.trace = nullptr;
        nb::python_error error;  // fetched before the builders' ends can touch the error state
        finish();
        throw error;
      }
      nb::object kept = nb::steal(o.tree);
      o.tree = nullptr;
      take(i, kept);
      kept = nb::object();
      {
        std::lock_guard<std::mutex> lk(mu);
        ++taken;
      }
      cv.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void init_decisiontree(nb::module_& root) {
  nb::module_ m = submodule(root, "decisiontree");
  make_no_value_left_error(m);
  init_trees(m);
  m.attr("__all__") = nb::make_tuple("BaseDecisionTree", "RavoBaseDecisionTree", "ProxyIssueDecisionTree",
                                     "CorrelationIssueDecisionTree", "SkewIssueDecisionTree");
}

}  // namespace ravo::py
