// Declarations shared by the files of ravo_core.eda_decisiontree: the native data of one
// tree, the records of a tree grown natively, and the functions one file defines for the
// others. Only the files of this module include it; it needs rng.h (node nulls) and the
// engine's EDA split search and packed rows.
#pragma once

#include "python/core/pyface.h"
#include "python/eda/rng.h"

#include "engine/eda/packed.h"
#include "engine/eda/split.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravo::py::eda_tree {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Python values (tree_values.cpp)

nb::object root_logger();
bool debug_on(nb::handle logger);
// Number text for floats (repr), str for everything else.
std::string text(nb::handle v);
nb::object call_kw(nb::handle fn, nb::tuple args, nb::dict kwargs);
nb::object column(nb::handle df, Py_ssize_t j);
nb::object column_name(nb::handle df, nb::handle j);
nb::object bool_array(nb::handle values);
std::size_t count_true(nb::handle mask);
// (statistic, p-value): the first two items of a metric's result.
nb::tuple first_two(nb::handle result);
bool less(nb::handle a, nb::handle b);
bool greater(nb::handle a, nb::handle b);
bool contains(nb::handle seq, nb::handle item);
// Column kinds: a list given stays, a missing one is the complement of the other, and
// without either both are guessed; resolved lists are written back into the configuration.
void resolve_kinds(nb::handle x, nb::dict config, nb::object& continuous, nb::object& categorical);

// ---- native data of one tree (tree_data.cpp)

extern PyObject* g_tree_cls;       // RavoEDADecisionTree
extern PyObject* g_node_rows_cls;  // marker type: a child's rows instead of a mask
bool is_exact(nb::handle self);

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

// Registers a tree for the duration of its outermost node's construction.
struct TreeScope {
  bool owner = false;
  nb::object x, y;
  TreeScope(nb::handle self, nb::handle xv, nb::handle yv);
  bool gc_was_on = false;
  ~TreeScope();
};

struct FastSplit {
  eda::NodeSplit split;
  nb::object value = nb::none();
};

std::string dtype_kind(nb::handle array);
nb::object flat_for_codes(nb::handle v);
std::vector<int32_t> codes_of(nb::handle values, std::size_t& ncat, nb::object* uniques = nullptr);
std::span<const int64_t> rows_of(nb::handle self, nb::object& holder);
nb::object rows_array(std::span<const int64_t> rows);
std::span<const int64_t> span_of(nb::handle array);
// A fast node is one of the library's class whose tree data the native code covers.
std::shared_ptr<TreeData> fast(nb::handle self);
// A split value as the Python search would hand it out.
nb::object split_value(const TreeData& d, std::size_t col, bool distinct_values, const eda::SplitCandidate& c);
// The node's rows in value order per continuous column.
nb::tuple node_orders(nb::handle self, TreeData& d, std::span<const int64_t> rows);
FastSplit native_split(nb::handle self, TreeData& d);
// The Hellinger distance of a node's rows from the population (no draws: thread-safe).
// Throws std::domain_error for no rows, where it is undefined.
double node_distance(const TreeData& d, std::span<const int64_t> rows);
// (score, significance) of the rows of one node; `holder`, when valid, is `rows` as an array.
nb::tuple score_rows(nb::handle y, const TreeData& d, std::span<const int64_t> rows, nb::handle holder);
nb::tuple fast_score(nb::handle self, const TreeData& d);

// ---- a tree grown and held natively (native_tree.cpp)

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

using NativeRef = std::pair<std::shared_ptr<NativeTree>, int32_t>;

bool plain_number(nb::handle v);
double as_double(nb::handle v);
// Node i's path from the root's child down to it.
std::vector<int32_t> native_path(const NativeTree& t, int32_t i);
// Node i's structured conditions, the root's own first.
nb::tuple native_conditions(const NativeTree& t, int32_t i);
std::string native_raw_name(const NativeTree& t, int32_t i);
const NativeRef* native_ref_of(nb::dict d);
nb::object node_score(const NativeNode& n);
nb::object node_significance(const NativeNode& n);
// The children of a natively grown node, made on first read and kept.
nb::object materialise_children(nb::handle self);
// Grows a freshly scored root natively; false when this tree needs the node-by-node path.
bool grow_root_natively(nb::handle self);

// ---- node by node: construction, scoring, split search, growth (node_growth.cpp)

void base_init(nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name);
// Resolves the configuration, then runs the base constructor with it.
void ravo_init(nb::handle base_cls, nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
               nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
               nb::kwargs kwargs);
nb::object score_against_population(nb::handle self, nb::handle sample);
double split_score(nb::handle self, nb::object left, nb::object right, nb::handle split_value, nb::handle col_idx,
                   bool continuous);
nb::object node_column_values(nb::handle self, nb::handle col_idx);
nb::tuple find_best_split(nb::handle self);
void build_decision_tree(nb::handle self);

// ---- segment names and listing (segment_names.cpp)

extern PyObject* g_base_simplify;  // BaseEDADecisionTree.simplify_segment_name
std::string simplify_conditions(nb::handle self, nb::handle conditions);
std::string simplify_segment_name(nb::handle self, nb::str name);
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

NameTable name_table(nb::handle self, const NativeTree& t);
std::string native_simplified_name(const NameTable& nt, const NativeTree& t, int32_t i);
nb::dict get_segments(nb::handle self, nb::object simplify);
void tree_traversal(nb::handle self, int indent);

// ---- demographic summary (demographic_summary.cpp)

// A zeroed boolean array for a mask, its pages allocated only when written.
nb::object zero_mask(std::size_t length);
nb::object get_demographic_summary(nb::handle self, nb::object merge_subsegments);

}  // namespace ravo::py::eda_tree
