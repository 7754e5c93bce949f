// NumPy's arithmetic mean, bit for bit, of every feature over many segments of a table,
// computed in one pass over the table's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravo::analysis {

// A matrix of doubles in any layout: element (i, j) at data[i * row_stride + j * col_stride].
struct RowMatrix {
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
};

// NumPy's pairwise summation of n doubles (8 accumulators, leaves of at most 128), bit for bit.
double pairwise_sum(const double* a, std::size_t n);

// np.mean of n values as NumPy computes it: one pairwise sum when the values were float64
// already (chunk 0), else one pairwise sum per chunk of `chunk` values (NumPy's cast
// buffer), added in turn; NaN for no values.
double numpy_mean(const double* a, std::size_t n, std::size_t chunk);

// numpy_mean of every column over all rows (entry 0) and over the rows of each mask
// (entries 1..), with the same summation order as on each segment's gathered values. Each
// thread reads the rows once for its share of the segments, keeping only one leaf of the
// summation tree per segment; results do not depend on the thread count.
std::vector<std::vector<double>> profile_means(const RowMatrix& x, const std::vector<const std::uint8_t*>& masks,
                                               std::size_t chunk);

}  // namespace ravo::analysis
