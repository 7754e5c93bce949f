// Category-share distances of target samples and the subset-sampling test behind the
// p-value of the exploratory analysis. Samples arrive as category codes (0..ncat-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ravo::eda {

// The legacy Mersenne-Twister generator, state for state as NumPy's process-wide
// RandomState keeps it, so draws made here continue that generator's sequence.
struct Mt19937 {
  uint32_t key[624];
  int pos = 624;
  uint32_t next32();
  // Uniform integer in [0, max], drawn as NumPy's legacy interval draw does (masked rejection).
  uint64_t interval(uint64_t max);
  // Uniform double in [0, 1) from two words, as NumPy's legacy random_sample makes it.
  double uniform();
  // Fisher-Yates shuffle in place, the legacy RandomState.shuffle draw order.
  template <typename T>
  void shuffle(T* data, std::size_t n) {
    if (n < 2) return;
    // The rejection mask of interval(i), kept as i falls instead of recomputed per draw.
    uint64_t mask = n - 1;
    for (int s = 1; s <= 32; s <<= 1) mask |= mask >> s;
    for (std::size_t i = n; i-- > 1;) {
      while ((mask >> 1) >= i) mask >>= 1;
      std::size_t j;
      if (i <= 0xffffffffULL) {
        uint64_t v;
        while ((v = (next32() & mask)) > i) {
        }
        j = static_cast<std::size_t>(v);
      } else {
        j = static_cast<std::size_t>(interval(i));
      }
      T t = data[i];
      data[i] = data[j];
      data[j] = t;
    }
  }
};

// Shares per category of a coded sample.
std::vector<double> category_counts(std::span<const int64_t> codes, std::size_t ncat);

// Hellinger distance of two count vectors (each divided by its total). A zero total beside
// a non-zero one is undefined (throws std::domain_error); two zero totals are at distance 0.
double hellinger_counts(std::span<const double> c1, double n1, std::span<const double> c2, double n2);

double hellinger(std::span<const int64_t> a, std::span<const int64_t> b, std::size_t ncat);

// Null distribution of the Hellinger distance between the population and random subsets
// of `subset_size` of its rows: `mask` (population-sized, kept between draws) is shuffled
// with `rng` once per draw and selects the subset.
std::vector<double> subset_null_distribution(std::span<const int64_t> population, std::size_t ncat,
                                             std::vector<uint8_t>& mask, Mt19937& rng, std::size_t draws);

// Number of marked items in a uniform draw of `sample` items without replacement from
// `good` marked and `bad` unmarked ones. One uniform per draw (inversion, searched outward
// from the mode); degenerate draws consume none.
int64_t hypergeometric(Mt19937& rng, int64_t good, int64_t bad, int64_t sample);

// The same draw with its mode probability computed once, for repeated draws.
struct Hypergeometric {
  int64_t good = 0, bad = 0, sample = 0;
  int64_t lo = 0, hi = 0, mode = 0;
  double p_mode = 1.0;
  Hypergeometric(int64_t good, int64_t bad, int64_t sample);
  int64_t draw(Mt19937& rng) const;
};

// Null distribution of the Hellinger distance between a population with category counts
// `population` and uniform random subsets of `subset_size` of its items. A subset's distance
// depends only on its counts, so each draw takes one hypergeometric count per category
// (in category order, empty categories skipped) instead of shuffling the population.
std::vector<double> subset_null_from_counts(std::span<const double> population, std::size_t subset_size,
                                            Mt19937& rng, std::size_t draws);

// Share of null values at or above `distance`.
double exceedance_pvalue(std::span<const double> null_values, double distance);

}  // namespace ravo::eda
