#include "engine/eda/distance.h"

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

void regenerate_words(uint32_t* mt) {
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

void Mt19937::regenerate() {
  regenerate_words(key);
  pos = 0;
}

namespace {
double log_choose(int64_t n, int64_t k) {
  return std::lgamma(static_cast<double>(n) + 1.0) - std::lgamma(static_cast<double>(k) + 1.0) -
         std::lgamma(static_cast<double>(n - k) + 1.0);
}
}  // namespace

Hypergeometric::Hypergeometric(int64_t good, int64_t bad, int64_t sample) : good(good), bad(bad), sample(sample) {
  if (good < 0 || bad < 0 || sample < 0 || sample > good + bad) {
    throw std::invalid_argument("hypergeometric draw outside its population");
  }
  lo = std::max<int64_t>(0, sample - bad);
  hi = std::min(sample, good);
  if (lo == hi) {
    mode = lo;
    return;
  }
  const int64_t total = good + bad;
  mode = static_cast<int64_t>(std::floor((static_cast<double>(sample) + 1.0) * (static_cast<double>(good) + 1.0) /
                                         (static_cast<double>(total) + 2.0)));
  mode = std::clamp(mode, lo, hi);
  p_mode = std::exp(log_choose(good, mode) + log_choose(bad, sample - mode) - log_choose(total, sample));
}

int64_t Hypergeometric::draw(Mt19937& rng) const {
  if (lo == hi) return lo;
  return draw_at(rng.uniform());
}

int64_t Hypergeometric::draw_at(double uniform) const {
  double u = uniform - p_mode;
  if (u <= 0.0) return mode;
  // Alternate below and above the mode, each probability from its neighbour's.
  int64_t down = mode, up = mode;
  double p_down = p_mode, p_up = p_mode;
  const double g = static_cast<double>(good), b = static_cast<double>(bad), n = static_cast<double>(sample);
  while (down > lo || up < hi) {
    if (down > lo) {
      const double x = static_cast<double>(down);
      p_down *= x * (b - n + x) / ((g - x + 1.0) * (n - x + 1.0));
      --down;
      u -= p_down;
      if (u <= 0.0) return down;
    }
    if (up < hi) {
      const double x = static_cast<double>(up);
      p_up *= (g - x) * (n - x) / ((x + 1.0) * (b - n + x + 1.0));
      ++up;
      u -= p_up;
      if (u <= 0.0) return up;
    }
  }
  return mode;  // rounding left a sliver of the unit interval unassigned
}

void Hypergeometric::make_table() {
  // Probabilities from the mode outward until they vanish against the mode's.
  const double g = static_cast<double>(good), b = static_cast<double>(bad), n = static_cast<double>(sample);
  std::vector<double> below, above;
  double p = p_mode;
  for (int64_t x = mode; x > lo && p > p_mode * 1e-18;) {
    const double xd = static_cast<double>(x);
    p *= xd * (b - n + xd) / ((g - xd + 1.0) * (n - xd + 1.0));
    below.push_back(p);
    --x;
  }
  p = p_mode;
  for (int64_t x = mode; x < hi && p > p_mode * 1e-18;) {
    const double xd = static_cast<double>(x);
    p *= (g - xd) * (n - xd) / ((xd + 1.0) * (b - n + xd + 1.0));
    above.push_back(p);
    ++x;
  }
  table_lo_ = mode - static_cast<int64_t>(below.size());
  double sum = 0.0;
  for (auto it = below.rbegin(); it != below.rend(); ++it) cdf_.push_back(sum += *it);
  cdf_.push_back(sum += p_mode);
  for (double q : above) cdf_.push_back(sum += q);
  std::size_t buckets = 1;
  while (buckets < cdf_.size()) buckets <<= 1;
  guide_.resize(buckets);
  std::size_t at = 0;
  for (std::size_t j = 0; j < buckets; ++j) {
    const double edge = static_cast<double>(j) / static_cast<double>(buckets);  // exact: a power of two
    while (at < cdf_.size() && cdf_[at] <= edge) ++at;
    guide_[j] = static_cast<uint32_t>(at);
  }
}

int64_t Hypergeometric::draw_tabled(Mt19937& rng) {
  if (lo == hi) return lo;
  return tabled_at(rng.uniform());
}

int64_t Hypergeometric::tabled_at(double u) {
  if (cdf_.empty()) make_table();
  // The first entry above u, as an upper bound over the whole table finds it: every entry
  // before the guide's start is at most j / buckets, which is at most u, and the next
  // bucket's start is above (j + 1) / buckets, so above u.
  const std::size_t j = static_cast<std::size_t>(u * static_cast<double>(guide_.size()));
  const auto from = cdf_.begin() + guide_[j];
  const auto to = j + 1 < guide_.size() ? cdf_.begin() + guide_[j + 1] : cdf_.end();
  const auto at = std::upper_bound(from, to, u);
  if (at == cdf_.end()) return mode;  // rounding left a sliver of the unit interval unassigned
  return table_lo_ + (at - cdf_.begin());
}

std::vector<std::pair<double, bool>> Hypergeometric::answer_runs(const std::function<bool(int64_t)>& question,
                                                                 bool& beyond) {
  if (cdf_.empty()) make_table();
  // The tabled draw at u is entry i exactly when cdf_[i - 1] <= u < cdf_[i]; past the last
  // entry it is the mode.
  std::vector<std::pair<double, bool>> runs;
  bool answer = question(table_lo_);
  for (std::size_t i = 1; i < cdf_.size(); ++i) {
    const bool next = question(table_lo_ + static_cast<int64_t>(i));
    if (next != answer) {
      runs.emplace_back(cdf_[i - 1], answer);
      answer = next;
    }
  }
  runs.emplace_back(cdf_.back(), answer);
  beyond = question(mode);
  return runs;
}

int64_t hypergeometric(Mt19937& rng, int64_t good, int64_t bad, int64_t sample) {
  return Hypergeometric(good, bad, sample).draw(rng);
}

std::vector<double> subset_null_from_counts(std::span<const double> population, std::size_t subset_size,
                                            Mt19937& rng, std::size_t draws,
                                            const std::function<bool(double)>& more) {
  double total = 0.0;
  for (double c : population) total += c;
  if (static_cast<double>(subset_size) > total) {
    throw std::invalid_argument("subset larger than its population");
  }
  std::vector<double> out(draws);
  std::vector<double> sub(population.size());
  // The first category's draw is the same every time, later ones often repeat: keep each
  // category's last distribution instead of recomputing its mode probability.
  std::vector<Hypergeometric> last(population.size(), Hypergeometric(0, 0, 0));
  const std::vector<double> root_share = root_shares(population, total);
  const double n_sub = static_cast<double>(subset_size);
  if (draws > 0 && total > 0.0 && subset_size == 0) throw std::domain_error("division by zero");
  std::size_t nonempty = 0, first_category = 0;
  for (std::size_t k = population.size(); k-- > 0;) {
    if (population[k] > 0) {
      ++nonempty;
      first_category = k;
    }
  }
  const bool two_categories = nonempty == 2;
  std::vector<double> memo(two_categories ? std::min<std::size_t>(subset_size, 1u << 20) + 1 : 0, std::nan(""));
  // Two categories: the second one's count is what the first leaves, drawn without a
  // uniform, so each draw is the first category's alone (the same draws in the same order).
  std::size_t second_category = first_category;
  for (std::size_t k = first_category + 1; two_categories && k < population.size(); ++k) {
    if (population[k] > 0) {
      second_category = k;
      break;
    }
  }
  const bool fast_two = two_categories && subset_size > 0;
  Hypergeometric first_draw(0, 0, 0);
  if (fast_two) {
    const int64_t good = static_cast<int64_t>(population[first_category]);
    first_draw = Hypergeometric(good, static_cast<int64_t>(total) - good, static_cast<int64_t>(subset_size));
  }
  for (std::size_t d = 0; d < draws; ++d) {
    if (fast_two) {
      const int64_t x = d == 0 ? first_draw.draw(rng) : first_draw.draw_tabled(rng);
      sub[first_category] = static_cast<double>(x);
      sub[second_category] = static_cast<double>(static_cast<int64_t>(subset_size) - x);
    }
    int64_t left_items = static_cast<int64_t>(total), left_sample = static_cast<int64_t>(subset_size);
    for (std::size_t k = 0; !fast_two && k < population.size(); ++k) {
      const int64_t good = static_cast<int64_t>(population[k]);
      if (good == 0 || left_sample == 0) {
        sub[k] = 0.0;
        continue;
      }
      Hypergeometric& h = last[k];
      int64_t x;
      if (h.good != good || h.bad != left_items - good || h.sample != left_sample) {
        h = Hypergeometric(good, left_items - good, left_sample);
        x = h.draw(rng);
      } else {
        x = h.draw_tabled(rng);  // drawn before with these sizes: worth a table
      }
      sub[k] = static_cast<double>(x);
      left_items -= good;
      left_sample -= x;
    }
    out[d] = [&] {
      if (total == 0.0) return 0.0;
      // With two categories the distance depends on the first one's count alone: compute
      // each count's distance once (the same arithmetic, so the same value).
      int64_t key = -1;
      if (two_categories) {
        key = static_cast<int64_t>(sub[first_category]);
        if (key < static_cast<int64_t>(memo.size()) && !std::isnan(memo[static_cast<std::size_t>(key)])) {
          return memo[static_cast<std::size_t>(key)];
        }
      }
      double sum = 0.0;
      for (std::size_t k = 0; k < sub.size(); ++k) {
        const double diff = root_share[k] - std::sqrt(sub[k] / n_sub);
        sum += diff * diff;
      }
      const double v = std::sqrt(sum) / kSqrt2;
      if (key >= 0 && key < static_cast<int64_t>(memo.size())) memo[static_cast<std::size_t>(key)] = v;
      return v;
    }();
    if (more && !more(out[d])) {
      out.resize(d + 1);
      break;
    }
  }
  return out;
}

std::vector<double> subset_null_reaching(std::span<const double> population, std::size_t subset_size, Mt19937& rng,
                                         std::size_t draws, double distance, std::size_t needed, std::size_t& count) {
  count = 0;
  std::size_t drawn = 0;
  auto go_on = [&](double v) {
    ++drawn;
    if (v >= distance) ++count;
    return count < needed && count + (draws - drawn) >= needed;
  };
  double total = 0.0;
  std::size_t nonempty = 0, first = 0, second = 0;
  for (std::size_t k = 0; k < population.size(); ++k) {
    total += population[k];
    if (population[k] > 0) {
      if (nonempty == 0) first = k;
      else if (nonempty == 1) second = k;
      ++nonempty;
    }
  }
  const int64_t good = nonempty == 2 ? static_cast<int64_t>(population[first]) : 0;
  Hypergeometric h(0, 0, 0);
  if (nonempty == 2 && subset_size > 0 && static_cast<double>(subset_size) <= total && draws > 0) {
    h = Hypergeometric(good, static_cast<int64_t>(total) - good, static_cast<int64_t>(subset_size));
  }
  if (h.lo == h.hi) {
    std::vector<double> out = subset_null_from_counts(population, subset_size, rng, draws, go_on);
    if (out.size() < draws) out.clear();
    return out;
  }
  // Two categories, a count that varies: each draw is one uniform and its count's distance,
  // computed as subset_null_from_counts computes it. Whether a draw reaches the distance
  // changes only at a few points of the unit interval, so a uniform is compared with those
  // instead of being turned into its count.
  const std::vector<double> root_share = root_shares(population, total);
  std::vector<double> sub(population.size(), 0.0);
  const double n_sub = static_cast<double>(subset_size);
  auto value = [&](int64_t x) {
    sub[first] = static_cast<double>(x);
    sub[second] = static_cast<double>(static_cast<int64_t>(subset_size) - x);
    double sum = 0.0;
    for (std::size_t k = 0; k < sub.size(); ++k) {
      const double diff = root_share[k] - std::sqrt(sub[k] / n_sub);
      sum += diff * diff;
    }
    return std::sqrt(sum) / kSqrt2;
  };
  std::vector<double> uniforms(std::max<std::size_t>(draws, 1));
  uniforms[0] = rng.uniform();
  const int64_t x0 = h.draw_at(uniforms[0]);
  if (go_on(value(x0))) {
    bool beyond = false;
    const auto runs = h.answer_runs([&](int64_t x) { return value(x) >= distance; }, beyond);
    // The limits ascend, so u's run is the number of limits at or below it, counted without
    // a branch on u (a coin toss to the processor). The uniforms come a block at a time;
    // those made past the draw that settles the answer are handed back.
    std::vector<double> limits;
    std::vector<std::uint8_t> answers;
    for (const auto& [limit, answer] : runs) {
      limits.push_back(limit);
      answers.push_back(answer ? 1 : 0);
    }
    answers.push_back(beyond ? 1 : 0);
    std::size_t d = drawn, c = count;
    while (d < draws) {
      const std::size_t made = rng.uniforms(&uniforms[d], draws - d);
      std::size_t used = 0;
      bool settled = false;
      while (used < made) {
        const double u = uniforms[d + used++];
        std::size_t at = 0;
        for (const double limit : limits) at += u >= limit ? 1 : 0;
        c += answers[at];
        if (!(c < needed && c + (draws - d - used) >= needed)) {
          settled = true;
          break;
        }
      }
      rng.unread(made - used);
      d += used;
      if (settled) break;
    }
    drawn = d;
    count = c;
  }
  std::vector<double> out;
  if (drawn < draws) return out;
  out.reserve(draws);
  out.push_back(value(x0));
  for (std::size_t d = 1; d < draws; ++d) out.push_back(value(h.tabled_at(uniforms[d])));
  return out;
}

std::vector<double> category_counts(std::span<const int64_t> codes, std::size_t ncat) {
  std::vector<double> c(ncat, 0.0);
  for (int64_t k : codes) c[static_cast<std::size_t>(k)] += 1.0;
  return c;
}

namespace {

// The distance of root shares root1(k) against counts c2 of n2 (non-zero) rows.
template <class Root>
double distance_from_roots(Root root1, std::size_t ncat, std::span<const double> c2, double n2) {
  double sum = 0.0;
  for (std::size_t k = 0; k < ncat; ++k) {
    const double d = root1(k) - std::sqrt(c2[k] / n2);
    sum += d * d;
  }
  return std::sqrt(sum) / kSqrt2;
}

}  // namespace

double hellinger_counts(std::span<const double> c1, double n1, std::span<const double> c2, double n2) {
  if (n1 == 0.0 && n2 == 0.0) return 0.0;
  if (n1 == 0.0 || n2 == 0.0) throw std::domain_error("division by zero");
  return distance_from_roots([&](std::size_t k) { return std::sqrt(c1[k] / n1); }, c1.size(), c2, n2);
}

std::vector<double> root_shares(std::span<const double> c, double n) {
  std::vector<double> out(c.size());
  for (std::size_t k = 0; k < c.size(); ++k) out[k] = std::sqrt(c[k] / n);
  return out;
}

double hellinger_roots(std::span<const double> root1, std::span<const double> c2, double n2) {
  if (n2 == 0.0) throw std::domain_error("division by zero");
  return distance_from_roots([&](std::size_t k) { return root1[k]; }, root1.size(), c2, n2);
}

double hellinger(std::span<const int64_t> a, std::span<const int64_t> b, std::size_t ncat) {
  auto ca = category_counts(a, ncat);
  auto cb = category_counts(b, ncat);
  return hellinger_counts(ca, static_cast<double>(a.size()), cb, static_cast<double>(b.size()));
}

double exceedance_pvalue(std::span<const double> null_values, double distance) {
  std::size_t at_least = 0;
  for (double v : null_values) at_least += (v >= distance);
  return static_cast<double>(at_least) / static_cast<double>(null_values.size());
}

}  // namespace ravo::eda
