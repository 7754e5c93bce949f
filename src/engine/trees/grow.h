// Growth of a whole issue tree in one native call, for trees whose every method is the
// library's own. Each node keeps sums of its rows per bin of every column (bins fixed per
// table: runs of a continuous column's sort order, or a categorical column's codes), so a
// child's sums are its parent's less its siblings'. A node's cuts and their sides are read
// from those sums and from the few rows of the bins the cuts fall in; near-ties are
// settled with the exact scores.
#pragma once

#include "engine/trees/score.h"

#include <cstdint>
#include <vector>

namespace ravo::tree {

// One column of the table as the growth searches it.
struct GrowColumn {
  int col = -1;
  bool categorical = false;
  bool splittable_kind = true;  // false: tried but never split (a kind the fast search skips)
  // categorical: a code per table row; missing[code] marks a value that equals nothing
  const std::int32_t* codes = nullptr;
  const std::uint8_t* missing = nullptr;
  std::size_t n_codes = 0;
  // continuous: every table row ascending by value, NaN rows last (by position), and each
  // row's bin (see ColumnBins)
  const std::int32_t* order = nullptr;
  const std::uint16_t* bin = nullptr;
  std::size_t bin_rows = 0, n_bins = 0, n_numbers = 0;
  const std::int64_t* ints = nullptr;  // integral columns: NumPy interpolates them as integers
  // Optional: the row's bin (continuous) or code (categorical) at key[row * key_stride],
  // in a table of several columns per row
  const std::uint16_t* key = nullptr;
  std::size_t key_stride = 0;
};

// Bins of a continuous column: bin b holds the positions [b*bin_rows, (b+1)*bin_rows) of
// its order among the n_numbers rows that are numbers; NaN rows are in bin n_bins.
// Bins hold 256 rows, more in tables of over a million rows (at most 4096 bins).
struct ColumnBins {
  std::vector<std::uint16_t> bin;  // per table row
  std::size_t bin_rows = 0, n_bins = 0, n_numbers = 0;
};
ColumnBins column_bins(const std::int32_t* order, const double* v, std::size_t n);

// The first cache-line boundary in a block of T (which holds a line to spare), so that
// rows of 64 bytes each take one line.
template <class T>
T* line_start(T* block) {
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  return block + ((64 - at % 64) % 64) / sizeof(T);
}

struct GrowSettings {
  std::int64_t min_samples = 2;
  std::int64_t max_depth = -1;
  double threshold = 0.5;
  bool parallel = true;  // false: other trees grow beside this one and keep the CPUs busy
};

struct GrowNode {
  std::vector<std::int64_t> rows;  // ascending table positions
  int depth = 0;
  double score = 0.0;
  bool searched = false;           // the split search ran: the split fields below are set
  int split_col = -1;              // -1: no column could be split
  bool categorical = false;
  double split_score = 0.0;
  double cut = 0.0;                           // continuous split value
  std::vector<std::int32_t> items;            // categorical codes, in order of first appearance
  std::vector<std::size_t> children;          // indices into the node list, in creation order
};

// Grows the subtree of a node with `rows` (ascending), `depth` and `score`, already built
// and asked to split. Nodes come out depth first, the given node at index 0.
std::vector<GrowNode> grow(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                           std::vector<std::int64_t> rows, int depth, double score, std::size_t n_table_rows);

// The split search of one node with `rows` (ascending) alone: the split fields of the
// returned node are set, it has no children.
GrowNode search_node(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                     std::vector<std::int64_t> rows, std::size_t n_table_rows);

// Every row 0..n-1 ascending by v[row], ties (and -0.0 with 0.0) by position, NaN rows
// last by position: the order a continuous column's sweeps read.
std::vector<std::int32_t> ascending_order(const double* v, std::size_t n);

// The issue score of a node's rows (the score feature's, or the skew); what the node
// constructor stores as its score.
double node_score(const Problem& p, Rows rows);

}  // namespace ravo::tree
