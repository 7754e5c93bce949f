// Split search of one node of the exploratory segment tree, for the two statistics the
// library itself offers (Hellinger distance of category shares, two-sample KS statistic as
// SciPy's ks_2samp reports it).
// A candidate split's score is the larger of its two sides' statistics against the whole
// population (0 when a side holds fewer than 2 rows); only statistics are computed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ravo::eda {

// What a side is compared with: the population's target, prepared once per tree.
struct SplitTarget {
  enum class Kind { Hellinger, KS } kind = Kind::Hellinger;
  std::size_t rows = 0;  // population size
  // Hellinger: category code per row (0..ncat-1, codes in order of first appearance) and
  // the population's count per category.
  std::vector<int32_t> codes;
  std::size_t ncat = 0;
  std::vector<double> pop_counts;
  // KS: per row, the dense rank of its value among the population's distinct values and
  // how many population values are <= and < it.
  std::vector<int64_t> dense_rank, count_le, count_lt;

  static SplitTarget hellinger(std::vector<int32_t> codes, std::size_t ncat);
  // Throws std::invalid_argument for a NaN value.
  static SplitTarget ks(std::span<const double> y);
};

// One searchable column, over all rows of the table.
struct SplitColumn {
  enum class Kind { None, Categorical, Continuous } kind = Kind::None;
  std::vector<int32_t> codes;  // categorical: one code per distinct value (missing included)
  std::size_t ncodes = 0;
  int32_t missing_code = -1;   // categorical: the code of a missing value (NaN), if any
  std::vector<double> values;  // continuous: NaN for missing
};

struct SplitCandidate {
  int32_t code = -1;     // categorical: the value's code
  double threshold = 0;  // continuous: the threshold
  int64_t left = 0, right = 0;
  double left_stat = 0.0, right_stat = 0.0;  // set when both sides hold 2 rows or more
  double score = 0.0;
};

// A candidate's score: the larger of its sides' statistics, never below zero (a NaN side
// counts as no better than zero).
inline double best_of(double left, double right) {
  double best = 0.0;
  if (left > best) best = left;
  if (right > best) best = right;
  return best;
}

struct ColumnSearch {
  bool searched = false;           // the column is of a searchable kind
  bool no_split = false;           // fewer than two distinct values on the node's rows
  std::vector<int32_t> cat_items;  // categorical: distinct codes, first appearance order
  double quantile_step = 0.0;      // continuous
  bool distinct_values = false;    // continuous: candidates are the column's own values
  std::vector<SplitCandidate> candidates;
};

struct NodeSplit {
  double score = -std::numeric_limits<double>::infinity();
  int column = -1;
  SplitCandidate best;
  std::vector<ColumnSearch> columns;  // per column, in table order

  // Takes the best of the columns' candidates in a fixed order (column by column, candidate
  // by candidate, strictly greater wins), so the pick never depends on the thread count.
  void pick_best() {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      for (const SplitCandidate& cand : columns[j].candidates) {
        if (cand.score > score) {
          score = cand.score;
          column = static_cast<int>(j);
          best = cand;
        }
      }
    }
  }
};

// Best split of the node whose rows are `rows` (ascending row positions). Continuous grids
// are NumPy's linear quantiles of the non-missing values at levels i*step, step =
// max(min_samples / rows, 0.01). Columns are searched in parallel; the first candidate with
// the strictly highest score wins, in column order, whatever the thread count.
// `orders` may give, per continuous column, the node's rows with a present value in
// ascending value order (as value_order and partition_order keep them); a column without
// one is sorted here.
NodeSplit search_node(const SplitTarget& target, std::span<const SplitColumn> columns,
                      std::span<const int64_t> rows, double min_samples,
                      std::span<const std::span<const int64_t>> orders = {});

// KS statistic of the target values of `rows` against the population's (KS target).
double ks_statistic(const SplitTarget& target, std::span<const int64_t> rows);

// Rows of a continuous column with a present value, ascending by value (ties by row).
std::vector<int64_t> value_order(const SplitColumn& column);

// The rows of `order` whose side (by row) is 1, then those whose side is 2, order kept.
void partition_order(std::span<const int64_t> order, std::span<const uint8_t> side_of_row, std::vector<int64_t>& first,
                     std::vector<int64_t>& second);

// Rows of `rows` on each side of a split (categorical: == / != code; continuous: <= / >).
// A missing value equals nothing, itself included.
void split_rows(const SplitColumn& column, const SplitCandidate& split, std::span<const int64_t> rows,
                std::vector<int64_t>& first, std::vector<int64_t>& second);

}  // namespace ravo::eda
