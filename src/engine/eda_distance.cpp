/*
 * Measures how far apart two samples' category shares lie, and how often random subsets of a
 * population lie at least that far from it. Codes become counts and counts become one distance;
 * the sampling test repeats this for each shuffle of a selection mask. The generator's state
 * advances with the draws, so a result depends on all words consumed before it.
 */
#include "engine/eda_distance.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ravo::eda {

namespace {
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpper = 0x80000000U;
constexpr uint32_t kLower = 0x7fffffffU;
constexpr double kSqrt2 = 1.4142135623730951;

// Refreshes the state in place, so the order matters: the first 227 words mix in old words 397
// places ahead, later ones words already refreshed 227 places back. The term -(y & 1U) is all ones
// for an odd y, which applies kMatrixA without a branch.
void regenerate(uint32_t* mt) {
  int i = 0;
  for (; i < kN - kM; ++i) {
    uint32_t y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
    mt[i] = mt[i + kM] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
  }
  for (; i < kN - 1; ++i) {
    uint32_t y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
    mt[i] = mt[i + (kM - kN)] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
  }
  uint32_t y = (mt[kN - 1] & kUpper) | (mt[0] & kLower);
  mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
}
}  // namespace

uint32_t Mt19937::next32() {
  if (pos >= kN) {
    regenerate(key);
    pos = 0;
  }
  uint32_t y = key[pos++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

// The mask is the smallest all-ones number covering max, and draws above max are thrown away to
// keep the result uniform. For max 5 the mask is 7, so 6 and 7 are redrawn. A max of 0 consumes no
// word.
uint64_t Mt19937::interval(uint64_t max) {
  if (max == 0) return 0;
  uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value;
  if (max <= 0xffffffffULL) {
    while ((value = (next32() & mask)) > max) {
    }
  } else {
    auto next64 = [this] { return (static_cast<uint64_t>(next32()) << 32) | next32(); };
    while ((value = (next64() & mask)) > max) {
    }
  }
  return value;
}

std::vector<double> category_counts(std::span<const int64_t> codes, std::size_t ncat) {
  std::vector<double> c(ncat, 0.0);
  for (int64_t k : codes) c[static_cast<std::size_t>(k)] += 1.0;
  return c;
}

// Dividing by the square root of 2 scales the distance to 0..1. Counts {2, 2} of 4 against {4, 0}
// of 4 give about 0.54.
double hellinger_counts(std::span<const double> c1, double n1, std::span<const double> c2, double n2) {
  if (n1 == 0.0 && n2 == 0.0) return 0.0;
  if (n1 == 0.0 || n2 == 0.0) throw std::domain_error("division by zero");
  double sum = 0.0;
  for (std::size_t k = 0; k < c1.size(); ++k) {
    double d = std::sqrt(c1[k] / n1) - std::sqrt(c2[k] / n2);
    sum += d * d;
  }
  return std::sqrt(sum) / kSqrt2;
}

double hellinger(std::span<const int64_t> a, std::span<const int64_t> b, std::size_t ncat) {
  auto ca = category_counts(a, ncat);
  auto cb = category_counts(b, ncat);
  return hellinger_counts(ca, static_cast<double>(a.size()), cb, static_cast<double>(b.size()));
}

std::vector<double> subset_null_distribution(std::span<const int64_t> population, std::size_t ncat,
                                             std::vector<uint8_t>& mask, Mt19937& rng, std::size_t draws) {
  const std::size_t n = population.size();
  if (mask.size() != n) throw std::invalid_argument("selection mask and population differ in length");
  auto pop = category_counts(population, ncat);
  std::vector<double> out(draws);
  std::vector<double> sub(ncat);
  std::vector<uint8_t> small;
  // Such codes fit a byte, and this few rows cannot overflow the 32-bit counter below.
  if (ncat <= 8 && n < (std::size_t{1} << 31)) {
    small.resize(n);
    for (std::size_t i = 0; i < n; ++i) small[i] = static_cast<uint8_t>(population[i]);
  }
  // Shuffling only permutes the mask, so one count serves all draws.
  const double total = static_cast<double>(std::count(mask.begin(), mask.end(), uint8_t{1}));
  for (std::size_t d = 0; d < draws; ++d) {
    rng.shuffle(mask.data(), n);
    if (!small.empty()) {
      // Few categories: one vectorisable pass per category instead of a scattered update per row.
      for (std::size_t k = 0; k < ncat; ++k) {
        const uint8_t code = static_cast<uint8_t>(k);
        uint32_t c = 0;
        for (std::size_t i = 0; i < n; ++i) c += static_cast<uint32_t>((small[i] == code) & mask[i]);
        sub[k] = static_cast<double>(c);
      }
    } else {
      std::fill(sub.begin(), sub.end(), 0.0);
      for (std::size_t i = 0; i < n; ++i) sub[static_cast<std::size_t>(population[i])] += mask[i];
    }
    out[d] = hellinger_counts(pop, static_cast<double>(n), sub, total);
  }
  return out;
}

// Ties count: of 0.1, 0.3, 0.3 and 0.5, three reach 0.3, giving 0.75. An empty span gives NaN.
double exceedance_pvalue(std::span<const double> null_values, double distance) {
  std::size_t at_least = 0;
  for (double v : null_values) at_least += (v >= distance);
  return static_cast<double>(at_least) / static_cast<double>(null_values.size());
}

}  // namespace ravo::eda
