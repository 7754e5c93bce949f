// What the files of ravo_core.decisiontree share: texts and comparisons of Python values
// (tree_texts.cpp), the columns of a table converted once and the engine's view of a node
// (tree_columns.cpp), and the node methods the module front binds, each with its file.
#pragma once

#include "python/core/pyface.h"

#include "engine/trees/grow.h"
#include "engine/trees/score.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravo::py::issue_trees {

using tree::Kind;

// ---- texts and comparisons (tree_texts.cpp) -----------------------------------------

std::string value_text(nb::handle v);
std::string list_text(nb::handle items);
bool debug_on();
void debug(const std::string& text);
bool less(nb::handle a, nb::handle b);
bool greater(nb::handle a, nb::handle b);
bool contains(nb::handle seq, nb::handle v);

// ---- columns of one tree, converted once (tree_columns.cpp) -------------------------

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

  explicit TableCache(nb::handle x_);
  nb::object column(int c);
  // The conversions call into NumPy and pandas, which may let another thread run: what
  // was made first stays, so a pointer handed out never dangles.
  NumColumn& numeric(int c);
  CatColumn& categorical(int c);
  // Ascending orders of the numeric columns `cols` (NaN rows last, ties by position) and
  // their bins, made in parallel without the GIL.
  void prepare_orders(const std::vector<int>& cols);
  // The key table of the columns `cols` (categorical or continuous with bins made).
  void prepare_keys(const std::vector<std::pair<int, bool>>& cols);
  Target& target_of(nb::handle y);
  NumColumn& target(nb::handle y);
  static std::vector<std::uint8_t> flags(nb::handle truth);
  static bool same_key(nb::handle a, nb::handle b);
  // Group flags, derived once per protected column and pair of group values.
  Groups& groups(nb::handle protected_, nb::handle privileged, nb::handle unprivileged);
  // Favourable flags, derived once per target and favourable value (entries are never
  // replaced, so what a tree reads stays valid while others are built).
  const std::vector<std::uint8_t>& positive(nb::handle y, nb::handle positive_class);
};

// The cache of table x: the one a scope on x opened before, in any thread, or a new one
// that lives while any scope holds it.
class CacheScope {
 public:
  explicit CacheScope(nb::handle x, nb::handle = nb::handle());
  ~CacheScope();
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
  TableCache& operator*() { return *cache_; }
  TableCache* operator->() { return cache_.get(); }
  TableCache& table() { return *cache_; }

 private:
  std::shared_ptr<TableCache> cache_;
  bool owner_ = false;
};

std::vector<std::int64_t> mask_rows(nb::handle mask, std::size_t n_rows);
std::vector<std::int64_t> sub_rows(const std::vector<std::int64_t>& node, nb::handle sub);
int score_feature_index(nb::handle self);

// The engine's view of a node's table for one kind of issue.
struct Scoring {
  CacheScope cache;
  nb::object cache_y;
  tree::Problem p;
  Scoring(nb::handle self, Kind kind);
  void need_target();
  void need(int c);
  void need_children(int split_col, bool categorical);
};

nb::str column_name(nb::handle self, int c);
nb::object column_label(nb::handle self, nb::handle c);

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

bool exact_type(nb::handle self, nb::handle cls);

// The library's own classes (kept for the process), for the native fast paths.
struct Classes {
  nb::handle base, ravo, proxy, correlation, skew;
};
Classes& classes();

// ---- building node by node (node_build.cpp) -----------------------------------------

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name);
void ravo_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
               nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs kwargs);
// ravo_core.decisiontree.NoValueLeftError, made once when the module is set up.
void make_no_value_left_error(nb::module_& m);
bool base_isleaf(nb::handle self);
bool stop_split(nb::handle self);
std::string child_name(nb::handle parent, nb::handle column_name, const char* symbol, nb::handle value);
void build_decision_tree(nb::handle self);

// ---- a built tree's segments and printout (tree_segments.cpp) -----------------------

nb::dict get_segments(nb::handle self);
void tree_traversal(nb::handle self, nb::object indent);
nb::object issue_segments_by_feature(nb::handle self);

// ---- best-split search (split_search.cpp) -------------------------------------------

nb::object find_best_split(nb::handle self);

// ---- whole-tree growth for the library's own trees (native_growth.cpp) --------------

bool native_build(nb::handle self);
std::optional<nb::object> native_search(nb::handle self);
// The node's mask, made from its rows when first read.
nb::object lazy_mask(nb::handle self);
// Set by the builders of parallel_build.cpp (see native_growth.cpp).
extern thread_local bool t_beside_others;

// ---- scorers of the three issue trees (issue_scorers.cpp) ---------------------------

nb::object node_column(nb::handle self, int c);
double side_split(nb::handle self, Kind kind, double cut, int col, bool log);
double category_split(nb::handle self, Kind kind, int col, bool log);
double segment_score(nb::handle self, Kind kind, int col, nb::handle segment);
double node_score(nb::handle self, Kind kind);
double keep_max(double best, double s);
double max_over(nb::handle self, nb::handle split_mask);

}  // namespace ravo::py::issue_trees
