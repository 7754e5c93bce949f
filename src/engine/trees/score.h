// Scores of the bias-issue segment trees over row subsets of one table, and the split
// sweeps that rate every candidate split of a node in one pass per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <vector>

namespace ravo::tree {

using Rows = std::span<const std::int64_t>;  // table row positions, ascending

// A column over all table rows as doubles. A non-numeric column holds codes (NaN for a
// missing value): good for telling values apart, not for correlating.
struct Column {
  const double* v = nullptr;
  bool numeric = true;
};

enum class Kind { Proxy, Correlation, Skew };

// A correlation was asked of a column (or target, col -1) that holds no numbers.
struct NonNumericError : std::runtime_error {
  int col;
  explicit NonNumericError(int c) : std::runtime_error("values are not numbers"), col(c) {}
};
// A maximum over no column.
struct NoColumnError : std::runtime_error {
  NoColumnError() : std::runtime_error("max() arg is an empty sequence") {}
};

struct Problem {
  Kind kind = Kind::Skew;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  Column y;                  // target (proxy, correlation)
  std::vector<Column> cols;  // every table column; entries left empty are never read
  const std::uint8_t* priv = nullptr;    // group flags per table row (correlation, skew)
  const std::uint8_t* unpriv = nullptr;
  const std::uint8_t* pos = nullptr;     // favourable outcome per table row (skew)
  int score_feature = -1;    // position of the score column, or -1 for all columns
  int protected_col = -1;    // correlation: left out of the maximum
};

// Guarded correlation of column c with the target over rows: 0.0 when either holds fewer
// than two distinct values or the coefficient is undefined.
double safe_corr(const Problem& p, int c, Rows rows);
// Proxy: |corr|; correlation: |corr(privileged rows) - corr(unprivileged rows)|; skew:
// the difference of favourable shares (c is ignored), NaN when a group has no row.
double column_score(const Problem& p, int c, Rows rows);
double skew(const Problem& p, Rows rows);
// The highest column_score over cols (a NaN never wins); NoColumnError when cols is empty.
double max_score(const Problem& p, std::span<const int> cols, Rows rows);

// Columns whose maximum rates a split's child: the score feature alone when set; else
// every column, less the split column for a categorical proxy split and less the
// protected column for the correlation tree.
std::vector<int> child_columns(const Problem& p, int split_col, bool categorical);

// One child per code, in order of first appearance among the rows.
struct CategoricalSplit {
  std::vector<std::int32_t> items;
  std::vector<double> child;
  double score = 0.0;
};
// codes: per table row; missing[code]: the value equals nothing (its child has no row).
CategoricalSplit categorical_split(const Problem& p, int split_col, const std::int32_t* codes,
                                   const std::uint8_t* missing, std::size_t n_codes, Rows rows);

// Two sides per cut: rows <= cut and rows > cut (NaN on neither side).
struct ContinuousSplit {
  std::vector<std::int64_t> lhs_n, rhs_n;
  std::vector<double> lhs, rhs, score;
};
ContinuousSplit continuous_split(const Problem& p, int split_col, std::span<const double> cuts, Rows rows);
// The same for one cut, each side scored directly.
void continuous_one(const Problem& p, int split_col, double cut, Rows rows, std::int64_t& lhs_n,
                    std::int64_t& rhs_n, double& lhs, double& rhs, double& score);

// Distinct values of q ascending, NaN last and once.
std::vector<double> distinct_quantiles(std::vector<double> q);

// Quantile levels i*step for i = 1 .. floor(1/step)-1, each product unrounded.
std::vector<double> quantile_levels(double step);
// Distinct quantiles (ascending, NaN last) of the values at the levels, or their median
// when there is no level. Integers interpolate as NumPy does for integer arrays.
std::vector<double> cut_candidates(std::span<const double> values, std::span<const double> levels);
std::vector<double> cut_candidates(std::span<const std::int64_t> values, std::span<const double> levels);

}  // namespace ravo::tree

namespace ravo::tree {

// One column of a node's split search. Continuous tasks find their cut candidates from
// `levels` unless `cuts_given`; integral columns pass their values as `ints` too.
struct SplitTask {
  int col = -1;
  bool categorical = false;
  const std::int32_t* codes = nullptr;
  const std::uint8_t* missing = nullptr;
  std::size_t n_codes = 0;
  const std::int64_t* ints = nullptr;
  bool cuts_given = false;
  std::vector<double> levels;
  std::vector<double> cuts;
  CategoricalSplit cat;
  ContinuousSplit cont;
  std::exception_ptr error;
};
// Runs the tasks, in parallel when the work is large; each task keeps its own result or
// error, so the outcome does not depend on thread timing.
void run_split_tasks(const Problem& p, Rows rows, std::vector<SplitTask>& tasks);

}  // namespace ravo::tree
