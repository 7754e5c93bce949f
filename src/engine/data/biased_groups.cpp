/*
 * Drops NaNs, sizes the cut from what remains, sorts the positions by value and removes
 * non-positive ones last, so the cut may return fewer than its limit.
 */
#include "engine/data/biased_groups.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ravo::stats {

std::vector<std::size_t> flag_biased(const std::vector<double>& values, double cutoff) {
  std::vector<std::size_t> order;
  order.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isnan(values[i])) order.push_back(i);
  }
  const double product = static_cast<double>(order.size()) * cutoff;
  if (std::isnan(product)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(product)) throw std::overflow_error("cannot convert float infinity to integer");
  const auto kept = static_cast<double>(order.size());
  const double limit_d = std::trunc(product);
  std::size_t limit;
  // A negative count keeps all but that many: 10 positions with cutoff -0.25 give -2.5, truncated
  // to -2, so limit is 8. Comparing as doubles first keeps the casts in range.
  if (limit_d >= 0) limit = limit_d >= kept ? order.size() : static_cast<std::size_t>(limit_d);
  else limit = -limit_d >= kept ? 0 : order.size() - static_cast<std::size_t>(-limit_d);

  std::stable_sort(order.begin(), order.end(),
                   [&values](std::size_t a, std::size_t b) { return values[a] > values[b]; });
  order.resize(limit);
  std::erase_if(order, [&values](std::size_t i) { return !(values[i] > 0); });
  return order;
}

}  // namespace ravo::stats
