// Guarded Pearson correlation: the distinct-value guards and the coefficient itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravo::stats {

// Whether x holds at least two distinct values. NaNs are one value; -0.0 equals 0.0.
bool has_two_distinct(const double* x, std::size_t n);
bool has_two_distinct(const std::int64_t* x, std::size_t n);

// Pearson correlation of x and y (n >= 2), computed as cov / sd_x / sd_y and clipped to
// [-1, 1]; NaN when undefined (a NaN or infinity in the input, or zero variance).
double pearson(const double* x, const double* y, std::size_t n);

}  // namespace ravo::stats
