// Quantiles with NumPy's default ("linear") method, reproduced operation by operation so
// that edges that end up in segment names and texts match NumPy bit for bit, and the
// bin numbering used by the binning of continuous features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ravo {

// Level outside [0, 1] (or NaN): NumPy refuses these too.
struct QuantileLevelError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// Quantiles of no values are undefined.
struct EmptyQuantileError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// Checks every level lies in [0, 1]; throws QuantileLevelError otherwise.
void check_quantile_levels(std::span<const double> levels);

// Quantile at level q of values already sorted ascending (NaNs last), as NumPy computes it:
// h = (n-1)*q, lerp between the neighbouring order statistics, NaN when any value is NaN.
double quantile_sorted(std::span<const double> sorted, double q);

// The same for n sorted values read through at(i) (NaNs last), so a caller holding an
// ordering of its rows need not gather them; integers interpolate as NumPy does for them.
double quantile_sorted_at(std::size_t n, double q, const std::function<double(std::size_t)>& at);
double quantile_sorted_int_at(std::size_t n, double q, const std::function<std::int64_t(std::size_t)>& at);

// Quantiles of `values` (copied and sorted here) at each level, in level order.
std::vector<double> quantiles(std::span<const double> values, std::span<const double> levels);
std::vector<double> quantiles(std::span<const int64_t> values, std::span<const double> levels);

// Bin number of v: how many edges are strictly less than v (NaN counts none).
// Binary search when the edges are non-decreasing, a plain count otherwise.
class Binner {
 public:
  explicit Binner(std::vector<double> edges);
  std::size_t bin(double v) const;
  const std::vector<double>& edges() const { return edges_; }

 private:
  std::vector<double> edges_;
  bool sorted_ = true;
};

// Bins the columns `cont` of two row-major matrices (train: n_train x ncols, valid:
// n_valid x ncols) at the quantiles `levels` of each column's training values; the other
// columns are copied. Writes out_train/out_valid (same shapes) and returns one edge vector
// per entry of `cont`, in that order. Columns run in parallel; results are independent of
// thread timing.
std::vector<std::vector<double>> bin_columns(const double* train, std::size_t n_train, const double* valid,
                                             std::size_t n_valid, std::size_t ncols,
                                             const std::vector<std::size_t>& cont,
                                             std::span<const double> levels, double* out_train,
                                             double* out_valid);

}  // namespace ravo
