/*
 * Turns a double column into sorted levels with a code per row, names levels, groups row positions
 * by cell and computes a common size for two counts. Levels come from one walk over sorted row
 * indices, which opens a level whenever the value changes. Each function works from its arguments
 * alone.
 */
#include "engine/segments_core.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace ravo::segments {

Levels levels_of(const double* column, std::size_t n) {
  Levels out;
  out.code.assign(n, 0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN sorts last; a stable sort keeps the result independent of the library's sort.
  auto less = [column](std::size_t a, std::size_t b) {
    double x = column[a], y = column[b];
    // Answering false for a NaN on the left makes all NaNs equivalent to each other and greater
    // than every number.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  };
  std::stable_sort(order.begin(), order.end(), less);
  for (std::size_t k = 0; k < n; ++k) {
    double v = column[order[k]];
    bool fresh = out.values.empty() ||
                 (std::isnan(v) ? !std::isnan(out.values.back()) : (std::isnan(out.values.back()) || v != out.values.back()));
    if (fresh) out.values.push_back(v);
    // The current level is always the last one pushed, so its index is the size minus 1.
    out.code[order[k]] = static_cast<std::int32_t>(out.values.size() - 1);
  }
  return out;
}

std::string level_name(double level, const std::string& column) {
  if (std::isnan(level)) throw std::domain_error("cannot convert float NaN to integer");
  double whole = std::trunc(level);
  // The cast below is defined only from -2^63 up to, but not including, 2^63.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
    throw std::overflow_error("cannot convert float infinity to integer");
  return std::to_string(static_cast<long long>(whole)) + "__" + column;
}

CellPositions cell_positions(const std::int8_t* cell, std::size_t n) {
  CellPositions out;
  for (std::size_t i = 0; i < n; ++i) {
    int c = cell[i];
    if (c >= 0 && c < 4) out[c].push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

std::int64_t target_size(std::int64_t a, std::int64_t b, std::int64_t ratio) {
  // Ratio 0 gives the smaller count and ratio 1 the larger.
  return std::min(a, b) * (1 - ratio) + std::max(a, b) * ratio;
}

std::int64_t target_size(std::int64_t a, std::int64_t b, double ratio) {
  double v = static_cast<double>(std::min(a, b)) * (1.0 - ratio) + static_cast<double>(std::max(a, b)) * ratio;
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace ravo::segments
