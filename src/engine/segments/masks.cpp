/*
 * Codes a column by its distinct values, names levels, collects row positions per cell and
 * computes a common size for two counts. The coding sorts row indices instead of values, so each
 * code can be written back to its row. Naming a double goes through a 64-bit integer where it fits
 * and through digit-by-digit decimal arithmetic where it does not. The functions share no state.
 */
#include "engine/segments/masks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <type_traits>

namespace ravo::segments {

template <class T>
LevelsOf<T> levels_of(const T* column, std::size_t n) {
  LevelsOf<T> out;
  out.code.assign(n, 0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto nan = [](T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    else return false;
  };
  // NaN sorts last; a stable sort keeps the result independent of the library's sort.
  auto less = [&](std::size_t a, std::size_t b) {
    T x = column[a], y = column[b];
    // With plain <, NaN would be equivalent to every number, which breaks the strict weak ordering
    // stable_sort requires.
    if (nan(x)) return false;
    if (nan(y)) return true;
    return x < y;
  };
  std::stable_sort(order.begin(), order.end(), less);
  for (std::size_t k = 0; k < n; ++k) {
    T v = column[order[k]];
    // NaN != NaN holds, so without its own case every NaN would open a new level. A column 3, NaN,
    // 1, 3 gives values 1, 3, NaN and codes 1, 2, 0, 1.
    bool fresh = out.values.empty() || (nan(v) ? !nan(out.values.back()) : (nan(out.values.back()) || v != out.values.back()));
    if (fresh) out.values.push_back(v);
    out.code[order[k]] = static_cast<std::int32_t>(out.values.size() - 1);
  }
  return out;
}

template LevelsOf<double> levels_of(const double*, std::size_t);
template LevelsOf<std::int64_t> levels_of(const std::int64_t*, std::size_t);
template LevelsOf<std::uint64_t> levels_of(const std::uint64_t*, std::size_t);

namespace {

// Decimal digits of a whole double of any size: its 53-bit mantissa doubled `exp` times.
std::string whole_decimal(double whole) {
  int exp = 0;
  const double frac = std::frexp(std::fabs(whole), &exp);  // |whole| = frac * 2^exp
  // frac lies in [0.5, 1), so scaling by 2^53 gives a whole number without losing bits. For 2^64,
  // frac is 0.5 and exp 65, leaving mant = 2^52 and 12 doublings.
  std::uint64_t mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  exp -= 53;
  while (exp < 0) {  // cannot happen for |whole| >= 2^63, kept for safety
    mant >>= 1;
    ++exp;
  }
  std::string digits = std::to_string(mant);  // most significant first
  // Each round doubles the decimal string from its last digit: "95" becomes "90" with carry 1,
  // then "190".
  for (int i = 0; i < exp; ++i) {
    int carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      int d = (*it - '0') * 2 + carry;
      *it = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    if (carry) digits.insert(digits.begin(), static_cast<char>('0' + carry));
  }
  return (whole < 0 ? "-" : "") + digits;
}

}  // namespace

std::string level_name(double level, const std::string& column) {
  if (std::isnan(level)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(level)) throw std::overflow_error("cannot convert float infinity to integer");
  double whole = std::trunc(level);
  // Both bounds are exact doubles, and the upper one is excluded because 2^63 does not fit a long
  // long.
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
    return std::to_string(static_cast<long long>(whole)) + "__" + column;
  return whole_decimal(whole) + "__" + column;
}

std::string level_name(std::int64_t level, const std::string& column) { return std::to_string(level) + "__" + column; }

std::string level_name(std::uint64_t level, const std::string& column) { return std::to_string(level) + "__" + column; }

CellPositions cell_positions(const std::int8_t* cell, std::size_t n) {
  CellPositions out;
  for (std::size_t i = 0; i < n; ++i) {
    int c = cell[i];
    // Rows are visited in ascending order, so each cell's positions come out sorted.
    if (c >= 0 && c < 4) out[c].push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

std::int64_t target_size(std::int64_t a, std::int64_t b, std::int64_t ratio) {
  return std::min(a, b) * (1 - ratio) + std::max(a, b) * ratio;
}

std::int64_t target_size(std::int64_t a, std::int64_t b, double ratio) {
  // Counts 3 and 10 with ratio 0.5 give 1.5 + 5 = 6.5, cut to 6.
  double v = static_cast<double>(std::min(a, b)) * (1.0 - ratio) + static_cast<double>(std::max(a, b)) * ratio;
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace ravo::segments
