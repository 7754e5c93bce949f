// Native statistics of the bias analysis steps: per-segment counts and correlations, the
// profile index and its band, average ranks, and the row orders of the analysis tables.
#pragma once

#include "engine/analysis/profile_means.h"
#include "engine/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ravo::analysis {

// Calls f(k) for k in [0, count) on the engine's pool when `work` (cells touched) pays for
// it; each call writes only its own slot, so results do not depend on scheduling.
template <class F>
void for_each_index(std::size_t count, std::size_t work, F f) {
  parallel_for(count, work >= (1u << 16), f);
}

// A feature matrix held column by column (column j starts at data + j * rows).
struct Columns {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* column(std::size_t j) const { return data + j * rows; }
};

// The matrix copied column by column (column j at j * rows), in parallel blocks: each thread
// writes, and so first touches, its own share of the fresh buffer.
std::unique_ptr<double[]> column_major(const RowMatrix& x);

// Pearson correlation of every column with y over the rows where mask is set; NaN where it
// is undefined (fewer than two rows, a constant or non-finite input).
std::vector<double> masked_pearson(const Columns& x, const double* y, const std::uint8_t* mask);

// Correlations of a segment: every column with the protected values over the segment's
// rows, and with the labels over its privileged and over its unprivileged rows.
struct SegmentCorrelations {
  std::vector<double> proxy, priv, unpriv;
};
// The correlations of each segment, each segment's rows gathered once; columns in
// parallel, results in segment order.
std::vector<SegmentCorrelations> segment_correlations_all(const Columns& x, const double* prot, const double* y,
                                                          const std::vector<const std::uint8_t*>& segments,
                                                          const std::uint8_t* priv, const std::uint8_t* unpriv);

std::size_t count(const std::uint8_t* mask, std::size_t n);
// Rows where every one of the masks is set.
std::size_t count_all(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n);

// Protected-group by outcome cells of one segment.
struct Cells {
  std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};
// Labels of the three sampling checks: sample presence, group balance and outcome skew.
struct SamplingIssues {
  const char* presence;
  const char* balance;
  const char* skew;
};
SamplingIssues sampling_issues(const Cells& c, double sampling_threshold, double skew_threshold);

// 100 * (1 + (s - a) / a), with 0.1 as divisor when a is 0; not yet truncated.
double profile_index(double s, double a);
// "above_average", "below_average" or "within_avg_interval" for a truncated index.
const char* compare_with_average(double index, double index_threshold);

// Rank of each value within its group, largest first, ties sharing their mean rank; NaN
// values get NaN. groups[i] names row i's group (any ids).
std::vector<double> average_rank_desc(const std::vector<double>& values, const std::vector<std::size_t>& groups);

// Sort key of a segment name: numbers before texts, each kind ascending.
struct SegmentKey {
  int kind = 0;  // 0 number, 1 text
  double number = 0;
  std::string text;  // UTF-8 (byte order is code-point order)
};
bool key_less(const SegmentKey& a, const SegmentKey& b);
// Ascending position of each key among the distinct keys (equal keys share one).
std::vector<std::size_t> key_ranks(const std::vector<SegmentKey>& keys);

// Stable order of rows by (segment rank, second key), each ascending or descending; NaN
// second keys go last within their segment in both directions.
std::vector<std::size_t> order_rows(const std::vector<std::size_t>& segment_rank, bool segment_ascending,
                                    const std::vector<double>& second, bool second_ascending);

}  // namespace ravo::analysis
