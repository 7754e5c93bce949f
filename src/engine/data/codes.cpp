/*
 * Turns columns into integer codes and copies selected cells out of strided matrices. Factorising
 * and the ratio test both map each value to a hashable key, and the key function alone decides
 * which values count as equal. Text ranking sorts indices instead of strings, so codes can be
 * written back to the original rows. No state is kept between calls.
 */
#include "engine/data/codes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ravo::dataset {
namespace {

constexpr std::uint64_t kNaNKey = 0x7ff8000000000000ULL;

// NaN compares unequal to itself, so hashing doubles directly would give each NaN its own id.
// Integer bit patterns compare exactly, and all NaN payloads fold into one key.
std::uint64_t factor_key(double v) { return std::isnan(v) ? kNaNKey : std::bit_cast<std::uint64_t>(v); }
std::uint64_t count_key(double v) {
  if (std::isnan(v)) return kNaNKey;
  if (v == 0.0) return 0;  // -0.0 equals 0.0
  return std::bit_cast<std::uint64_t>(v);
}

template <typename Key, typename T, typename KeyOf>
Factor factorize_by(const T* x, std::size_t n, KeyOf key_of) {
  Factor f;
  f.ids.resize(n);
  std::unordered_map<Key, std::int64_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // The candidate id is the number of distinct values so far, and it is stored only when the key
    // is new. For 7, 9, 7 the ids are 0, 1, 0 and first is {0, 1}.
    auto [it, fresh] = seen.try_emplace(key_of(x[i]), static_cast<std::int64_t>(f.first.size()));
    if (fresh) f.first.push_back(i);
    f.ids[i] = it->second;
  }
  return f;
}

template <typename Key, typename T, typename KeyOf>
bool ratio_below(const T* x, std::size_t n, double ratio, KeyOf key_of) {
  const auto rows = static_cast<double>(n);
  std::unordered_set<Key> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // The count never shrinks, so the answer is settled once it reaches the ratio. With n = 10 and
    // ratio 0.5, the fifth distinct value returns false without reading the rest.
    if (seen.insert(key_of(x[i])).second && static_cast<double>(seen.size()) / rows >= ratio) return false;
  }
  // With n = 0 this is 0/0, a NaN, so the comparison yields false.
  return static_cast<double>(seen.size()) / rows < ratio;
}

}  // namespace

Factor factorize(const std::int64_t* x, std::size_t n) {
  return factorize_by<std::int64_t>(x, n, [](std::int64_t v) { return v; });
}

Factor factorize(const double* x, std::size_t n) { return factorize_by<std::uint64_t>(x, n, factor_key); }

Ranking rank_texts(const std::vector<std::string>& texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&texts](std::size_t a, std::size_t b) {
    return std::string_view(texts[a]) < std::string_view(texts[b]);
  });
  Ranking r;
  r.code.resize(texts.size());
  std::int64_t code = -1;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    // Sorting makes equal texts adjacent, so checking the previous one is enough. For "b", "a",
    // "b" the order is 1, 0, 2, the codes are 1, 0, 1 and first is {1, 0}.
    if (k == 0 || texts[i] != texts[order[k - 1]]) {
      ++code;
      r.first.push_back(i);
    }
    r.code[i] = code;
  }
  // The first text of a code is its earliest one; the stable sort put it first already.
  return r;
}

// Each id must be a valid index into table; nothing is checked here.
void remap(const std::int64_t* ids, std::size_t n, const std::int64_t* table, std::int64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = table[ids[i]];
}

namespace {

// T stands only for an element's width, not its real type. Source cells are read with memcpy
// because arbitrary strides may leave them unaligned, while dst is written through T* and must be
// aligned for it.
template <typename T>
void gather_block(const char* src, std::ptrdiff_t rs, std::ptrdiff_t cs, const std::int64_t* rows, std::size_t nrows,
                  const std::int64_t* cols, std::size_t ncols, char* dst) {
  T* out = reinterpret_cast<T*>(dst);
  // Blocks of rows keep the written block in cache while each source column is read.
  constexpr std::size_t kBlock = 2048;
  for (std::size_t r0 = 0; r0 < nrows; r0 += kBlock) {
    const std::size_t r1 = std::min(nrows, r0 + kBlock);
    for (std::size_t j = 0; j < ncols; ++j) {
      const char* column = src + cols[j] * cs;
      for (std::size_t i = r0; i < r1; ++i) {
        T v;
        std::memcpy(&v, column + rows[i] * rs, sizeof(T));
        out[i * ncols + j] = v;
      }
    }
  }
}

}  // namespace

void gather(const char* src, std::size_t itemsize, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
            const std::int64_t* rows, std::size_t nrows, const std::int64_t* cols, std::size_t ncols, char* dst) {
  switch (itemsize) {
    case 8: return gather_block<std::uint64_t>(src, row_stride, col_stride, rows, nrows, cols, ncols, dst);
    case 4: return gather_block<std::uint32_t>(src, row_stride, col_stride, rows, nrows, cols, ncols, dst);
    case 2: return gather_block<std::uint16_t>(src, row_stride, col_stride, rows, nrows, cols, ncols, dst);
    case 1: return gather_block<std::uint8_t>(src, row_stride, col_stride, rows, nrows, cols, ncols, dst);
    // Other widths have no matching integer type, so each element is copied as raw bytes.
    default:
      for (std::size_t i = 0; i < nrows; ++i)
        for (std::size_t j = 0; j < ncols; ++j)
          std::memcpy(dst + (i * ncols + j) * itemsize, src + rows[i] * row_stride + cols[j] * col_stride, itemsize);
  }
}

bool distinct_ratio_below(const std::int64_t* x, std::size_t n, double ratio) {
  return ratio_below<std::int64_t>(x, n, ratio, [](std::int64_t v) { return v; });
}

bool distinct_ratio_below(const double* x, std::size_t n, double ratio) {
  return ratio_below<std::uint64_t>(x, n, ratio, count_key);
}

}  // namespace ravo::dataset
