// Native statistics of the bias analysis steps: per-segment counts and correlations, the
// profile index and its band, average ranks, and the row orders of the analysis tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::analysis {

// A feature matrix held column by column (column j starts at data + j * rows).
struct Columns {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* column(std::size_t j) const { return data + j * rows; }
};

// Pearson correlation of every column with y over the rows where mask is set; NaN where it
// is undefined (fewer than two rows, a constant or non-finite input).
std::vector<double> masked_pearson(const Columns& x, const double* y, const std::uint8_t* mask);

// masked_pearson for each mask, segments in parallel; results in mask order.
std::vector<std::vector<double>> masked_pearson_all(const Columns& x, const double* y,
                                                    const std::vector<const std::uint8_t*>& masks);

// Positions of the rows where mask is set.
std::vector<std::size_t> positions(const std::uint8_t* mask, std::size_t n);

// Correlations of one segment, its rows gathered once: every column with the protected
// values over the segment, and with the labels over its privileged and its unprivileged rows.
struct SegmentCorrelations {
  std::vector<double> proxy, priv, unpriv;
};
SegmentCorrelations segment_correlations(const Columns& x, const double* prot, const double* y,
                                         const std::uint8_t* segment, const std::uint8_t* priv,
                                         const std::uint8_t* unpriv);
// segment_correlations for each segment, segments in parallel; results in segment order.
std::vector<SegmentCorrelations> segment_correlations_all(const Columns& x, const double* prot, const double* y,
                                                          const std::vector<const std::uint8_t*>& segments,
                                                          const std::uint8_t* priv, const std::uint8_t* unpriv);

// NumPy's pairwise summation of n doubles (8 accumulators, blocks of 128), bit for bit.
double pairwise_sum(const double* a, std::size_t n);
// np.mean of n values as NumPy computes it: one pairwise sum when the values were float64
// already (chunk 0), else a pairwise sum per chunk of `chunk` values (NumPy's cast buffer),
// added in turn; NaN for no values.
double numpy_mean(const double* a, std::size_t n, std::size_t chunk);
// numpy_mean of every column over all rows (whole) and over the rows of each mask, each
// segment's rows gathered once; segments in parallel, results in mask order.
std::vector<double> column_means(const Columns& x, std::size_t chunk);
std::vector<std::vector<double>> segment_means(const Columns& x, const std::vector<const std::uint8_t*>& masks,
                                               std::size_t chunk);

std::size_t count(const std::uint8_t* mask, std::size_t n);
// Rows where every one of the masks is set.
std::size_t count_all(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n);
// Element-wise conjunction.
std::vector<std::uint8_t> both(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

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
