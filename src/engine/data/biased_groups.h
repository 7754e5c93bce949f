// Ranking of the most biased groups by their bias metric.
#pragma once

#include <cstddef>
#include <vector>

namespace ravo::stats {

// Positions (into values) of the groups to flag, most biased first: NaNs are left out, the
// rest ordered by value, largest first (ties keep their order), cut to the leading
// trunc(kept * cutoff) positions (a negative count drops that many from the end), and only
// values above 0 kept. Throws std::domain_error for a NaN count, std::overflow_error for an
// infinite one.
std::vector<std::size_t> flag_biased(const std::vector<double>& values, double cutoff);

}  // namespace ravo::stats
