/*
 * Tests the random draws and the distance behind a subset comparison: the generator, the
 * hypergeometric draws built on it, the Hellinger distance, and the null distribution of that
 * distance over random subsets. Exact references are used where they exist, such as std::mt19937
 * and full enumeration; elsewhere frequencies must fall within five standard errors. Seeds are
 * fixed, so results repeat. Many tests run a second generator in step and compare its next word,
 * because the number of words consumed is part of what callers rely on.
 */
#include "engine/eda/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using ravo::eda::Mt19937;

// The reference initialisation of the generator from one 32-bit seed.
Mt19937 seeded(uint32_t seed) {
  Mt19937 g;
  g.key[0] = seed;
  // Unsigned arithmetic wraps modulo 2^32, as the recurrence requires.
  for (uint32_t i = 1; i < 624; ++i) g.key[i] = 1812433253U * (g.key[i - 1] ^ (g.key[i - 1] >> 30)) + i;
  // Position 624 marks the block as used up, so the first draw generates a fresh block instead of
  // returning raw key words.
  g.pos = 624;
  return g;
}

TEST(EdaMt19937, MatchesTheStandardSequence) {
  Mt19937 g = seeded(5489);
  std::mt19937 ref(5489);
  // 5000 draws run through more than eight blocks of 624 words, so regenerating the block is
  // covered as well.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(g.next32(), ref()) << "draw " << i;
}

TEST(EdaMt19937, UniformIsNumpysRandomSample) {
  // np.random.seed(5489); np.random.random() — the seed's key is the reference initialisation.
  Mt19937 g = seeded(5489);
  std::mt19937 ref(5489);
  // The order matters: the first word gives the upper 27 bits and the second the lower 26.
  // Together they fill the 53 bits of a double: a times 2^26 plus b, divided by 2^53.
  const uint32_t a = ref() >> 5, b = ref() >> 6;
  EXPECT_EQ(g.uniform(), (a * 67108864.0 + b) / 9007199254740992.0);
}

// Uniforms made a block at a time equal those made one by one, from any word of a block
// (a pair may span two), and those handed back are drawn again.
TEST(EdaMt19937, UniformsInBlocksAreTheOneByOneSequence) {
  // A uniform takes two words, so a fresh block holds 312. Skipping 1 word leaves an odd number,
  // and skipping 623 leaves a single one, so in both cases a pair has to span two blocks.
  for (int skip : {0, 1, 623}) {
    Mt19937 g = seeded(77), one = seeded(77);
    for (int i = 0; i < skip; ++i) {
      g.next32();
      one.next32();
    }
    std::vector<double> got;
    std::vector<double> buf(700);
    while (got.size() < 1500) {
      const std::size_t made = g.uniforms(buf.data(), std::min<std::size_t>(buf.size(), 1500 - got.size()));
      ASSERT_GE(made, 1u);
      // Keeping at least one guarantees progress even when a call makes just one or two.
      const std::size_t keep = std::max<std::size_t>(1, made / 3);  // the rest handed back
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep));
      g.unread(made - keep);
    }
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], one.uniform()) << "skip " << skip << " draw " << i;
    EXPECT_EQ(g.next32(), one.next32()) << "skip " << skip;
  }
}

// Works with logarithms because the factorials themselves overflow a double beyond 170!.
double log_choose(int64_t n, int64_t k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); }

// Frequencies of many draws against the exact probabilities, and one uniform per draw.
TEST(EdaHypergeometric, DrawsFollowTheDistribution) {
  struct Case {
    int64_t good, bad, sample;
  };
  for (Case c : {Case{5, 4, 4}, Case{30, 70, 20}, Case{3, 1000, 50}, Case{400, 600, 990}, Case{1, 1, 1}}) {
    Mt19937 g = seeded(9), words = seeded(9);
    const int draws = 40000;
    std::vector<int> seen(static_cast<std::size_t>(c.sample + 1), 0);
    for (int i = 0; i < draws; ++i) {
      int64_t x = ravo::eda::hypergeometric(g, c.good, c.bad, c.sample);
      // When the sample exceeds the bad items, some good ones must be in it: with 400 good, 600
      // bad and a sample of 990, at least 390 are.
      ASSERT_GE(x, std::max<int64_t>(0, c.sample - c.bad));
      ASSERT_LE(x, std::min(c.sample, c.good));
      ++seen[static_cast<std::size_t>(x)];
      // Advances the second generator by one uniform per draw, whatever the outcome, so that the
      // comparison after the loop detects any draw that used more or fewer.
      words.uniform();
    }
    EXPECT_EQ(g.next32(), words.next32()) << "one uniform per draw";
    for (int64_t x = 0; x <= c.sample; ++x) {
      if (x > c.good || c.sample - x > c.bad) continue;
      double p = std::exp(log_choose(c.good, x) + log_choose(c.bad, c.sample - x) - log_choose(c.good + c.bad, c.sample));
      double got = seen[static_cast<std::size_t>(x)] / double(draws);
      // Five standard errors: for p = 0.5 and 40000 draws that is 0.0125. The tiny constant keeps
      // the bound above zero when p is almost 0 or 1.
      EXPECT_NEAR(got, p, 5 * std::sqrt(p * (1 - p) / draws) + 1e-9) << c.good << " " << c.bad << " " << c.sample << " x=" << x;
    }
  }
}

TEST(EdaHypergeometric, DegenerateDrawsTakeNoUniform) {
  Mt19937 g = seeded(2), h = seeded(2);
  // Each of these has one possible outcome: no good items, no bad items, the whole population, or
  // an empty sample. The untouched generator `h` then shows that no words were used.
  EXPECT_EQ(ravo::eda::hypergeometric(g, 0, 10, 4), 0);
  EXPECT_EQ(ravo::eda::hypergeometric(g, 10, 0, 4), 4);
  EXPECT_EQ(ravo::eda::hypergeometric(g, 6, 4, 10), 6);
  EXPECT_EQ(ravo::eda::hypergeometric(g, 6, 4, 0), 0);
  EXPECT_EQ(g.next32(), h.next32());
  EXPECT_THROW(ravo::eda::hypergeometric(g, 2, 2, 5), std::invalid_argument);
}

TEST(EdaHypergeometric, LargePopulationHasTheRightMoments) {
  const int64_t good = 450000, bad = 550000, sample = 300000;
  const double n = good + bad, mean = sample * good / n;
  // Here the mean is 135000 and the variance about 51975, so with 4000 draws the mean may be off
  // by about 18.
  const double var = sample * (good / n) * (bad / n) * (n - sample) / (n - 1);
  for (bool tabled : {false, true}) {
    Mt19937 g = seeded(4);
    ravo::eda::Hypergeometric h(good, bad, sample);
    const int draws = 4000;
    double sum = 0, sq = 0;
    for (int i = 0; i < draws; ++i) {
      double x = static_cast<double>(tabled ? h.draw_tabled(g) : h.draw(g));
      sum += x;
      sq += x * x;
    }
    EXPECT_NEAR(sum / draws, mean, 5 * std::sqrt(var / draws)) << tabled;
    EXPECT_NEAR(sq / draws - (sum / draws) * (sum / draws), var, 0.1 * var) << tabled;
  }
}

// The distance is sqrt(1 - sum of sqrt(p q)) over the category shares. For a a b b against a a the
// sum is sqrt(0.5 * 1) = 0.7071, which gives sqrt(0.2929) = 0.5412. Two empty samples are at
// distance 0, but one empty sample has no shares to compare and throws.
TEST(EdaHellinger, KnownValues) {
  // a a b b against a a; a a a b against a b b b; no common category.
  EXPECT_NEAR(ravo::eda::hellinger(std::vector<int64_t>{0, 0, 1, 1}, std::vector<int64_t>{0, 0}, 2), 0.5412, 5e-5);
  EXPECT_NEAR(ravo::eda::hellinger(std::vector<int64_t>{0, 0, 0, 1}, std::vector<int64_t>{0, 1, 1, 1}, 2), 0.3660, 5e-5);
  EXPECT_DOUBLE_EQ(ravo::eda::hellinger(std::vector<int64_t>{0, 1}, std::vector<int64_t>{2, 3}, 4), 1.0);
  EXPECT_EQ(ravo::eda::hellinger(std::vector<int64_t>{0, 1, 0, 1}, std::vector<int64_t>{1, 0}, 2), 0.0);
  EXPECT_EQ(ravo::eda::hellinger(std::vector<int64_t>{}, std::vector<int64_t>{}, 0), 0.0);
  EXPECT_THROW(ravo::eda::hellinger(std::vector<int64_t>{0}, std::vector<int64_t>{}, 1), std::domain_error);
}

// The counts of a uniform random subset: every subset of 4 of these 9 items equally likely.
TEST(EdaNull, CountDrawsMatchEverySubsetEquallyLikely) {
  const std::vector<int64_t> pop = {0, 0, 1, 1, 1, 2, 2, 2, 2};
  const std::vector<double> counts = {2, 3, 4};
  std::map<double, double> exact;
  int subsets = 0;
  // Each 9-bit mask stands for one subset, and the 126 masks with four bits set are kept.
  for (int m = 0; m < (1 << 9); ++m) {
    if (__builtin_popcount(m) != 4) continue;
    std::vector<int64_t> sub;
    for (int i = 0; i < 9; ++i)
      if (m >> i & 1) sub.push_back(pop[i]);
    // Distances serve as map keys and are later looked up by exact equality, so hellinger and the
    // count-based draw must agree to the last bit.
    exact[ravo::eda::hellinger(pop, sub, 3)] += 1;
    ++subsets;
  }
  Mt19937 g = seeded(11), again = seeded(11);
  const std::size_t draws = 30000;
  auto null = ravo::eda::subset_null_from_counts(counts, 4, g, draws);
  EXPECT_EQ(null, ravo::eda::subset_null_from_counts(counts, 4, again, draws));
  std::map<double, double> seen;
  for (double v : null) seen[v] += 1;
  for (auto& [d, n] : seen) EXPECT_TRUE(exact.count(d)) << d;
  for (auto& [d, n] : exact) {
    double p = n / subsets, got = seen[d] / draws;
    EXPECT_NEAR(got, p, 5 * std::sqrt(p * (1 - p) / draws) + 1e-9) << d;
  }
}

TEST(EdaNull, WholePopulationSubsetsAreAtZero) {
  Mt19937 g = seeded(1);
  for (double v : ravo::eda::subset_null_from_counts(std::vector<double>{1, 2, 1}, 4, g, 10)) EXPECT_EQ(v, 0.0);
  EXPECT_THROW(ravo::eda::subset_null_from_counts(std::vector<double>{1, 2}, 4, g, 1), std::invalid_argument);
  EXPECT_THROW(ravo::eda::subset_null_from_counts(std::vector<double>{1, 2}, 0, g, 1), std::domain_error);
}

TEST(EdaNull, StoppingEarlyGivesAPrefixOfTheFullDraw) {
  // Two and three categories: the memoised and the general path.
  for (std::vector<double> counts : {std::vector<double>{40, 60}, std::vector<double>{10, 0, 25, 15}}) {
    Mt19937 g = seeded(5), again = seeded(5);
    auto full = ravo::eda::subset_null_from_counts(counts, 7, g, 200);
    std::size_t seen = 0;
    // The callback returns false on the 37th value, and that value is still kept, so the result
    // holds 37 and not 36.
    auto part = ravo::eda::subset_null_from_counts(counts, 7, again, 200, [&](double) { return ++seen < 37; });
    ASSERT_EQ(part.size(), 37u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
  }
}

TEST(EdaNull, ExceedanceCountsTiesAndHasNoCorrection) {
  std::vector<double> null(1000, 0.0);
  std::fill(null.begin(), null.begin() + 50, 0.3);
  // 50 of 1000 values tie with 0.3 and count as reaching it, giving 0.05. For 0.31 the answer is
  // exactly 0, where adding one to both counts would give 1/1001.
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.3), 0.05);
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.31), 0.0);
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.0), 1.0);
}

}  // namespace

// Counting the draws that reach a distance gives what the drawing with a stop rule gives:
// the same count, the same values when every draw is made, and the generator left alike.
TEST(EdaNull, ReachingCountsAsTheStoppedDrawing) {
  struct Case {
    std::vector<double> population;
    std::size_t subset;
    double distance;
    std::size_t needed;
  };
  // The mix includes empty categories, a subset missing one item, the whole population, three
  // categories and a NaN distance, which no value reaches because comparisons with NaN are false.
  const std::vector<Case> cases = {
      {{600, 400}, 4, 0.2, 51},       {{600, 400}, 4, 0.9, 51},        {{600, 400}, 40, 0.05, 51},
      {{600, 400}, 40, 0.3, 51},      {{0, 7000, 0, 3000}, 9, 0.1, 51}, {{500000, 500000}, 250000, 0.001, 51},
      {{30, 20}, 49, 0.01, 1},        {{30, 20}, 50, 0.0, 51},         {{20, 30, 50}, 12, 0.15, 51},
      {{1000, 1}, 5, 0.5, 51},        {{700, 300}, 16, std::nan(""), 51}, {{700, 300}, 16, 0.0, 1000},
      // No draw reaches 0.9: the answer settles when the draws left cannot reach `needed`,
      // here just at the end of a block of uniforms, or just after it.
      {{600, 400}, 4, 0.9, 65},       {{600, 400}, 4, 0.9, 66},        {{600, 400}, 4, 0.9, 377},
      {{600, 400}, 4, 0.9, 689},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (int seed : {1, 2, 3}) {
      Mt19937 a = seeded(seed), b = seeded(seed);
      std::size_t count_a = 0, drawn = 0;
      std::vector<double> want = ravo::eda::subset_null_from_counts(c.population, c.subset, a, 1000, [&](double v) {
        ++drawn;
        if (v >= c.distance) ++count_a;
        // Drawing goes on while the count is below `needed` and the draws left could still bring
        // it there. With needed 65 and no hits it stops after 936 draws, when 64 are left; at one
        // uniform per draw that is exactly three blocks of 312.
        return count_a < c.needed && count_a + (1000 - drawn) >= c.needed;
      });
      std::size_t count_b = 0;
      std::vector<double> got = ravo::eda::subset_null_reaching(c.population, c.subset, b, 1000, c.distance, c.needed, count_b);
      EXPECT_EQ(count_b, count_a) << "case " << i << " seed " << seed;
      // Values are returned when all 1000 draws were made; after an early stop the vector is empty
      // and the count alone carries the answer.
      if (want.size() == 1000) EXPECT_EQ(got, want) << "case " << i;
      else EXPECT_TRUE(got.empty()) << "case " << i;
      // Position and next word must both match, so that code drawing from the same generator
      // afterwards sees the same sequence whichever function ran.
      EXPECT_EQ(a.pos, b.pos) << "case " << i;
      EXPECT_EQ(a.next32(), b.next32()) << "case " << i;
    }
  }
}
