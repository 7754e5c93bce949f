// Column kernels of the dataset loader: factorising values, ranking their text forms into
// label codes, and the distinct-value ratio that sorts columns into kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::dataset {

// Values in first-occurrence order: ids[i] is the distinct index of row i, first[k] the
// row where distinct value k first occurs.
struct Factor {
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> first;
};

Factor factorize(const std::int64_t* x, std::size_t n);
// Bitwise distinct, except that every NaN is one value (-0.0 and 0.0 stay apart: their
// texts differ).
Factor factorize(const double* x, std::size_t n);

// Label codes of texts: the position of each text among the distinct texts in ascending
// byte order (UTF-8 bytes sort as code points). code[i] is the code of texts[i];
// first[c] is the index of the first text with code c.
struct Ranking {
  std::vector<std::int64_t> code;
  std::vector<std::size_t> first;
};
Ranking rank_texts(const std::vector<std::string>& texts);

// out[i] = table[ids[i]].
void remap(const std::int64_t* ids, std::size_t n, const std::int64_t* table, std::int64_t* out);

// Row-major dst[i][j] = element (rows[i], cols[j]) of a strided matrix of `itemsize`-byte
// elements (strides in bytes). Positions must be in range.
void gather(const char* src, std::size_t itemsize, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
            const std::int64_t* rows, std::size_t nrows, const std::int64_t* cols, std::size_t ncols, char* dst);

// Whether distinct(x) / n < ratio (n > 0); stops counting once the ratio is reached.
// NaNs count as one value, -0.0 equals 0.0.
bool distinct_ratio_below(const std::int64_t* x, std::size_t n, double ratio);
bool distinct_ratio_below(const double* x, std::size_t n, double ratio);

}  // namespace ravo::dataset
