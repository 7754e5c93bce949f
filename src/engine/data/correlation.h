// Guarded Pearson correlation: the distinct-value guards and the coefficient itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravo::stats {

// Whether x holds at least two distinct values. NaNs are one value; -0.0 equals 0.0.
bool has_two_distinct(const double* x, std::size_t n);
bool has_two_distinct(const std::int64_t* x, std::size_t n);

// Pearson correlation of x and y (n >= 2) with NumPy's corrcoef arithmetic, so that
// thresholds and ties decide as they do on NumPy's value: pairwise-summed means, centring,
// the cross products summed as the BLAS rank-k update does (fused multiply-adds in blocks),
// scaling by the reciprocal of n - 1, division by each standard deviation, clipping to
// [-1, 1]. NaN when undefined (a NaN or infinity in the input, or zero variance).
double pearson(const double* x, const double* y, std::size_t n);

// The same over the rows `rows` of x and y (ascending positions), without gathering them.
double pearson_rows(const double* x, const double* y, const std::int32_t* rows, std::size_t n);

// pearson(x, y, n) when y's mean is already known, as pearson_mean(y, n) gives it: many
// columns correlated with one y compute its mean once.
double pearson_mean(const double* y, std::size_t n);
double pearson_with_mean(const double* x, const double* y, std::size_t n, double y_mean);

// NumPy's pairwise sum (add.reduce over a contiguous float64 array).
double pairwise_sum(const double* a, std::size_t n);

}  // namespace ravo::stats
