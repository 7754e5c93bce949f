// The columns of a table converted once for all trees on it (numbers, codes, sort orders
// and bins, group and outcome flags), the scope that shares them, a node's rows and the
// engine's view of a node. Calls tree_texts.cpp, data/dataset_arrays and engine/trees.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"
#include "python/data/dataset_arrays.h"

#include "engine/core/parallel.h"

#include <algorithm>
#include <cmath>

namespace ravo::py::issue_trees {
namespace {

// Picks the conversion by the NumPy dtype kind. Integers, floats and booleans convert directly;
// everything else is tried as numbers through pandas and, failing that, is replaced by codes with
// `numeric` set to false.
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
    // The exact integers are kept beside the doubles because a double holds integers exactly only
    // up to 2^53: 9007199254740993 would become 9007199254740992.
    c.ints.assign(b.data<std::int64_t>(), b.data<std::int64_t>() + b.size());
    c.v.assign(c.ints.begin(), c.ints.end());
  } else if (kind == 'f') {
    nb::object same = contiguous(arr, "float64");
    // The size is that of the original dtype, not of the converted array, so a float32 column is
    // widened to float64 for its values but still has its quantiles taken through NumPy.
    c.native_quantiles = size == 8;
    if (c.native_quantiles) {
      // A float64 column already in one piece is read where it is, not copied.
      Buffer b(same);
      c.view = b.data<double>();
      // `view` is a bare pointer into the array's memory, so this reference must live as long as
      // the column does; `v` stays empty and data() returns the view.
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
      // A pandas nullable column can arrive here as objects. Its own dtype still counts as
      // numeric, and `na_value` turns its missing marks into NaN.
      nb::object series = pandas().attr("Series")(values);
      if (truthy(lookup("pandas.api.types", "is_numeric_dtype")(series.attr("dtype"))))
        as_float = series.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
      else if (kind == 'O')
        as_float = arr.attr("astype")("float64");
    } catch (nb::python_error&) {
      // A failed conversion is an ordinary outcome here: the Python error is dropped and the empty
      // object selects the codes below.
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
        // factorize marks missing values with -1, which becomes NaN. For example "b", None, "a",
        // "b" has codes 0, -1, 1, 0 and is stored as 0.0, NaN, 1.0, 0.0.
        c.v[i] = k < 0 ? std::nan("") : static_cast<double>(k);
      }
      c.numeric = false;
    }
  }
  return c;
}

// Nodes of one tree share x: the outermost constructor (or a walk over a finished tree, or
// the labelling step around all its trees) opens a cache that every nested call on the
// same table reuses, in any thread (the list is read and changed under the GIL; a cache
// lives while any scope holds it).
std::vector<std::shared_ptr<TableCache>>& open_caches() {
  // The list is allocated once and not freed, so no static destructor drops Python references
  // after the interpreter has shut down.
  static auto* caches = new std::vector<std::shared_ptr<TableCache>>();
  return *caches;
}

}  // namespace

TableCache::TableCache(nb::handle x_) : x(nb::borrow(x_)) {
  n_rows = nb::len(x);
  n_cols = nb::len(nb::object(x.attr("columns")));
  // One empty slot per column: a null pointer means "not made yet", and the accessors fill it on
  // first use. They index without a bounds check, so callers must pass a position below `n_cols`.
  num.resize(n_cols);
  cat.resize(n_cols);
  order.resize(n_cols);
  bins.resize(n_cols);
}

// Selects by position, so two columns with the same label remain separate.
nb::object TableCache::column(int c) {
  return x.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), c)];
}

NumColumn& TableCache::numeric(int c) {
  if (!num[c]) {
    auto made = std::make_unique<NumColumn>(to_numeric(column(c)));
    if (!num[c]) num[c] = std::move(made);
  }
  return *num[c];
}

CatColumn& TableCache::categorical(int c) {
  if (!cat[c]) {
    auto col = std::make_unique<CatColumn>();
    // Without the sentinel a missing value gets a code of its own instead of -1, so each code is a
    // valid index into `uniques` and `missing`. For "a", None, "a" the codes are 0, 1, 0 and
    // `missing` is 0, 1.
    nb::tuple f = nb::borrow<nb::tuple>(column(c).attr("factorize")(nb::arg("use_na_sentinel") = false));
    nb::object codes = contiguous(f[0], "int64");
    Buffer b(codes);
    col->codes.assign(b.data<std::int64_t>(), b.data<std::int64_t>() + b.size());
    col->uniques = f[1];
    nb::object na = contiguous(pandas().attr("isna")(f[1]), "bool");
    Buffer m(na);
    // Holds one flag per distinct value, not per row; prepare_keys therefore uses its size as the
    // number of codes.
    col->missing.assign(m.data<std::uint8_t>(), m.data<std::uint8_t>() + m.size());
    if (!cat[c]) cat[c] = std::move(col);
  }
  return *cat[c];
}

void TableCache::prepare_orders(const std::vector<int>& cols) {
  std::vector<int> todo;
  for (int c : cols) {
    // Must happen while the GIL is held: the conversion runs Python code, whereas the workers
    // below only read the finished doubles.
    numeric(c);
    if (!order[c]) todo.push_back(c);
  }
  if (todo.empty()) return;
  std::vector<std::unique_ptr<std::vector<std::int32_t>>> made(todo.size());
  std::vector<std::unique_ptr<tree::ColumnBins>> made_bins(todo.size());
  {
    nb::gil_scoped_release unlocked;
    // The size test weighs rows times columns against 65536: 10000 rows with 6 columns (60000)
    // stay below it, with 7 columns (70000) they pass it. Each step writes only its own slots of
    // `made` and `made_bins`, so no lock is needed.
    parallel_for(todo.size(), n_rows * todo.size() > (1u << 16), [&](std::size_t i) {
      const double* v = num[todo[i]]->data();
      made[i] = std::make_unique<std::vector<std::int32_t>>(tree::ascending_order(v, n_rows));
      // The bins are computed from the order made just above, so these two steps cannot be
      // swapped.
      made_bins[i] = std::make_unique<tree::ColumnBins>(tree::column_bins(made[i]->data(), v, n_rows));
    });
  }
  // Another thread may have made an order meanwhile; the first one made stays.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    // Order and bins are installed as a pair, so a column's bins belong to the order stored beside
    // them.
    if (!order[todo[i]]) {
      order[todo[i]] = std::move(made[i]);
      bins[todo[i]] = std::move(made_bins[i]);
    }
  }
}

// Columns must be prepared first, by categorical() or prepare_orders(), because one that is not
// ready gets no slot. If none is ready, `keys` stays null and a later call can try again.
void TableCache::prepare_keys(const std::vector<std::pair<int, bool>>& cols) {
  if (keys) return;
  auto k = std::make_unique<Keys>();
  k->slot.assign(n_cols, -1);
  std::vector<std::pair<int, bool>> use;
  for (auto [c, is_cat] : cols) {
    // A column listed twice keeps its first slot and the kind it was first listed with.
    if (k->slot[c] >= 0) continue;
    // 65536 distinct values use the codes 0 to 65535, the full range of a 16-bit key; one more
    // would wrap round to 0 and merge two categories.
    if (is_cat ? !(cat[c] && cat[c]->missing.size() <= 65536) : !bins[c]) continue;
    k->slot[c] = static_cast<int>(use.size());
    use.emplace_back(c, is_cat);
  }
  if (use.empty()) return;
  constexpr std::size_t kLine = 64 / sizeof(std::uint16_t);
  // Rounds the row length up to whole cache lines of 32 keys, so that each row starts on a line: 5
  // columns give 36 / 32 * 32 = 32, and 33 columns give 64.
  k->stride = (use.size() + kLine - 1) / kLine * kLine;
  {
    nb::gil_scoped_release unlocked;
    // The extra line leaves room to move the start forward to an aligned address. The vector must
    // not be resized afterwards, since `base` points into it.
    k->store.assign(n_rows * k->stride + kLine, 0);
    std::uint16_t* base = tree::line_start(k->store.data());
    k->base = base;
    for (std::size_t j = 0; j < use.size(); ++j) {
      const auto [c, is_cat] = use[j];
      // The key of row r in slot j is at base[r * stride + j]; the table is filled one column at a
      // time.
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
  // The GIL was released during the fill, so another thread may have stored its table first; that
  // one stays and this one is discarded.
  if (!keys) keys = std::move(k);
}

TableCache::Target& TableCache::target_of(nb::handle y) {
  // Targets are matched by identity, so an equal copy gets its own entry. The reference held in
  // `y` keeps the object alive, so its address cannot be reused by another target.
  for (auto& t : targets_) {
    if (t->y.is(y)) return *t;
  }
  auto t = std::make_unique<Target>();
  t->y = nb::borrow(y);
  targets_.push_back(std::move(t));
  return *targets_.back();
}

NumColumn& TableCache::target(nb::handle y) {
  Target& t = target_of(y);
  if (!t.num) {
    auto made = std::make_unique<NumColumn>(to_numeric(y));
    if (!t.num) t.num = std::move(made);
  }
  return *t.num;
}

std::vector<std::uint8_t> TableCache::flags(nb::handle truth) {
  nb::object a = contiguous(truth, "bool");
  Buffer b(a);
  return std::vector<std::uint8_t>(b.data<std::uint8_t>(), b.data<std::uint8_t>() + b.size());
}

bool TableCache::same_key(nb::handle a, nb::handle b) {
  if (!a.is_valid()) return false;
  // A comparison that raises counts as "different" and its error is cleared, so the worst outcome
  // is that the flags are derived again under a new entry.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

TableCache::Groups& TableCache::groups(nb::handle protected_, nb::handle privileged, nb::handle unprivileged) {
  nb::object key = nb::make_tuple(protected_, privileged, unprivileged);
  for (auto& g : groups_) {
    if (same_key(g->key, key)) return *g;
  }
  auto g = std::make_unique<Groups>();
  nb::object col = x[protected_];
  // A row whose value is neither of the two group values has 0 in both arrays.
  g->priv = flags(col.attr("__eq__")(privileged));
  g->unpriv = flags(col.attr("__eq__")(unprivileged));
  g->key = key;
  for (auto& h : groups_) {
    if (same_key(h->key, key)) return *h;  // made meanwhile by another thread
  }
  groups_.push_back(std::move(g));
  return *groups_.back();
}

const std::vector<std::uint8_t>& TableCache::positive(nb::handle y, nb::handle positive_class) {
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

CacheScope::CacheScope(nb::handle x, nb::handle) {
  auto& caches = open_caches();
  for (auto it = caches.rbegin(); it != caches.rend(); ++it) {
    // Compares identity, not contents: a copy of the table opens its own cache. The search starts
    // with the newest cache.
    if ((*it)->x.is(x)) {
      cache_ = *it;
      return;
    }
  }
  cache_ = std::make_shared<TableCache>(x);
  caches.push_back(cache_);
  owner_ = true;
}

CacheScope::~CacheScope() {
  // Only the scope that opened the cache takes it off the list. Scopes in other threads that still
  // hold it keep it alive, but later scopes on the same table open a new one.
  if (!owner_) return;
  auto& caches = open_caches();
  caches.erase(std::find(caches.begin(), caches.end(), cache_));
}

std::vector<std::int64_t> mask_rows(nb::handle mask, std::size_t n_rows) {
  nb::object m = contiguous(mask, "bool");
  Buffer b(m);
  // Checked before reading, because the row numbers are later used as positions in arrays of
  // `n_rows` entries.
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
    // Translates positions in the node back to table rows: node rows 2, 5, 9 with the mask true,
    // false, true give 2, 9. Ascending input stays ascending.
    if (d[i]) rows.push_back(node[i]);
  }
  return rows;
}

// Where the score feature sits among the columns of x, or -1.
int score_feature_index(nb::handle self) {
  nb::object sf = self.attr("score_feature");
  nb::object columns = self.attr("x").attr("columns");
  // Tested first because get_loc raises for an absent label.
  if (!contains(columns, sf)) return -1;
  return nb::cast<int>(columns.attr("get_loc")(sf));
}

// The problem `p` borrows its pointers from the cache, which the `cache` member keeps alive.
// Column and target values are not loaded here; need() and need_target() must be called before the
// engine reads them.
Scoring::Scoring(nb::handle self, Kind kind) : cache(self.attr("x")), cache_y(self.attr("y")) {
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

void Scoring::need_target() {
  NumColumn& y = cache->target(cache_y);
  p.y = {y.data(), y.numeric};
}

void Scoring::need(int c) {
  // Negative positions are refused rather than counted from the end, and the check must precede
  // numeric(), which indexes its slots directly.
  if (c < 0 || c >= static_cast<int>(p.n_cols)) raise(PyExc_IndexError, "single positional indexer is out-of-bounds");
  NumColumn& col = cache->numeric(c);
  p.cols[c] = {col.data(), col.numeric};
}

void Scoring::need_children(int split_col, bool categorical) {
  // This kind loads nothing more and works with the flags set by the constructor.
  if (p.kind == Kind::Skew) return;
  need_target();
  for (int c : tree::child_columns(p, split_col, categorical)) need(c);
}

nb::str column_name(nb::handle self, int c) { return nb::str(self.attr("x").attr("columns")[nb::int_(c)]); }
nb::object column_label(nb::handle self, nb::handle c) { return self.attr("x").attr("columns")[c]; }

// Compares the type itself, so an instance of a subclass, which may override methods, does not
// match.
bool exact_type(nb::handle self, nb::handle cls) { return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == cls.ptr(); }

Classes& classes() {
  static Classes c;
  return c;
}

}  // namespace ravo::py::issue_trees
