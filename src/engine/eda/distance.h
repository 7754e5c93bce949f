// Category-share distances of target samples and the subset-sampling test behind the
// p-value of the exploratory analysis. Samples arrive as category codes (0..ncat-1).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ravo::eda {

// The legacy Mersenne-Twister generator, state for state as NumPy's process-wide
// RandomState keeps it, so draws made here continue that generator's sequence.
struct Mt19937 {
  uint32_t key[624];
  int pos = 624;
  // Inline: the null draws call these hundreds of millions of times.
  uint32_t next32() {
    if (pos >= 624) regenerate();
    return temper(key[pos++]);
  }
  // Uniform double in [0, 1) from two words, as NumPy's legacy random_sample makes it.
  double uniform() {
    const uint32_t a = next32();
    return from_words(a, next32());
  }
  // The next uniforms, at most `want` (at least one): as many as the words of the current
  // state block hold, made in one tight pass: the values of as many calls of uniform().
  std::size_t uniforms(double* out, std::size_t want) {
    if (pos + 2 > 624) {
      out[0] = uniform();  // the pair spans a new block
      return 1;
    }
    const std::size_t k = std::min<std::size_t>(want, static_cast<std::size_t>(624 - pos) / 2);
    const uint32_t* w = key + pos;
    for (std::size_t i = 0; i < k; ++i) out[i] = from_words(temper(w[2 * i]), temper(w[2 * i + 1]));
    pos += static_cast<int>(2 * k);
    return k;
  }
  // Hands back the last `count` uniforms made by uniforms() (all from its last block), as if
  // they had not been drawn.
  void unread(std::size_t count) { pos -= static_cast<int>(2 * count); }
  // The next 624 words of state; pos back to 0.
  void regenerate();

 private:
  // The uniform of two tempered words, the first drawn first.
  static double from_words(uint32_t first, uint32_t second) {
    return ((first >> 5) * 67108864.0 + (second >> 6)) / 9007199254740992.0;
  }
  static uint32_t temper(uint32_t y) {
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
  }
};

// Shares per category of a coded sample.
std::vector<double> category_counts(std::span<const int64_t> codes, std::size_t ncat);

// Hellinger distance of two count vectors (each divided by its total). A zero total beside
// a non-zero one is undefined (throws std::domain_error); two zero totals are at distance 0.
double hellinger_counts(std::span<const double> c1, double n1, std::span<const double> c2, double n2);

// The root shares sqrt(c / n) of counts, as hellinger_counts takes them; and its distance
// for c1's root shares (n1 non-zero), the same value, for one population met many times.
std::vector<double> root_shares(std::span<const double> c, double n);
double hellinger_roots(std::span<const double> root1, std::span<const double> c2, double n2);

double hellinger(std::span<const int64_t> a, std::span<const int64_t> b, std::size_t ncat);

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
  // The same inversion through a table of the cumulative probabilities, for a distribution
  // drawn from many times: a binary search instead of a walk of about one deviation.
  int64_t draw_tabled(Mt19937& rng);
  // The same two draws for a uniform already drawn (lo < hi).
  int64_t draw_at(double u) const;
  int64_t tabled_at(double u);
  // The answer of `question` for the count of the tabled draw at u, as runs of the unit
  // interval: u below runs[k].first (and no earlier limit) answers runs[k].second; u at or
  // above every limit answers `beyond`.
  std::vector<std::pair<double, bool>> answer_runs(const std::function<bool(int64_t)>& question, bool& beyond);

 private:
  void make_table();
  std::vector<double> cdf_;  // from table_lo_ upward
  // Guide: guide_[j] is the first entry of cdf_ above j / guide_.size(), a power of two, so
  // the search for a uniform starts next to its answer.
  std::vector<uint32_t> guide_;
  int64_t table_lo_ = 0;
};

// Null distribution of the Hellinger distance between a population with category counts
// `population` and uniform random subsets of `subset_size` of its items. A subset's distance
// depends only on its counts, so each draw takes one hypergeometric count per category
// (in category order, empty categories skipped) instead of shuffling the population.
// `more`, when given, sees each value as it is drawn; false stops the drawing there.
std::vector<double> subset_null_from_counts(std::span<const double> population, std::size_t subset_size,
                                            Mt19937& rng, std::size_t draws,
                                            const std::function<bool(double)>& more = nullptr);

// The draws of subset_null_from_counts with `more` counting the values at or above
// `distance` and going on while fewer than `needed` do and `needed` can still be reached.
// `count` receives how many did; the values are returned only when every draw was made.
// The generator ends where that call would leave it.
std::vector<double> subset_null_reaching(std::span<const double> population, std::size_t subset_size, Mt19937& rng,
                                         std::size_t draws, double distance, std::size_t needed, std::size_t& count);

// Share of null values at or above `distance`.
double exceedance_pvalue(std::span<const double> null_values, double distance);

}  // namespace ravo::eda
