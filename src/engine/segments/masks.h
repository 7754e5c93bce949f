// Segment masks and resampling plans: the native counting behind the segment steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::segments {

// Distinct values of a column in ascending order and each row's index into them, found
// on the values in their own type (whole numbers beyond 2^53 stay apart). Missing values
// (NaN) collapse into one trailing level, as NumPy's unique does.
template <class T>
struct LevelsOf {
  std::vector<T> values;
  std::vector<std::int32_t> code;  // one per row
};
using Levels = LevelsOf<double>;
template <class T>
LevelsOf<T> levels_of(const T* column, std::size_t n);

// Name of a level segment: the level's whole-number part in full decimal, "__", the
// column name. Throws std::domain_error for NaN and std::overflow_error for an infinity.
std::string level_name(double level, const std::string& column);
std::string level_name(std::int64_t level, const std::string& column);
std::string level_name(std::uint64_t level, const std::string& column);

// Row positions of the four resampling cells, given each row's cell (0 unprivileged
// positive, 1 privileged positive, 2 unprivileged negative, 3 privileged negative,
// anything else: no cell).
using CellPositions = std::array<std::vector<std::int64_t>, 4>;
CellPositions cell_positions(const std::int8_t* cell, std::size_t n);

// Common size of a pair of cells with counts a and b: min*(1-ratio) + max*ratio,
// truncated toward zero. The integer form keeps the arithmetic exact.
std::int64_t target_size(std::int64_t a, std::int64_t b, std::int64_t ratio);
std::int64_t target_size(std::int64_t a, std::int64_t b, double ratio);

}  // namespace ravo::segments
