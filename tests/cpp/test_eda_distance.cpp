/*
 * Checks a Mersenne Twister, its bounded draws and shuffle, and the Hellinger distance and
 * permutation p-value built on them. Generators are seeded by hand, so each run repeats the same
 * draws. The null distribution is checked by replaying its shuffles with a second generator in the
 * same state, which works only while both consume draws in the same order.
 */
#include "engine/eda_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  for (uint32_t i = 1; i < 624; ++i) g.key[i] = 1812433253U * (g.key[i - 1] ^ (g.key[i - 1] >> 30)) + i;
  // Marks the whole block of 624 words as used, so the first draw generates a new block instead of
  // returning raw seed words.
  g.pos = 624;
  return g;
}

TEST(EdaMt19937, MatchesTheStandardSequence) {
  Mt19937 g = seeded(5489);
  std::mt19937 ref(5489);
  // 5000 draws run through more than eight blocks of 624, so the refill is checked as well as the
  // output step.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(g.next32(), ref()) << "draw " << i;
}

TEST(EdaMt19937, IntervalStaysInRangeAndReachesBothEnds) {
  Mt19937 g = seeded(7);
  for (uint64_t max : {0ULL, 1ULL, 2ULL, 5ULL, 1000ULL}) {
    bool low = false, high = false;
    for (int i = 0; i < 20000; ++i) {
      uint64_t v = g.interval(max);
      ASSERT_LE(v, max);
      low |= v == 0;
      high |= v == max;
    }
    EXPECT_TRUE(low && high) << max;
  }
}

TEST(EdaMt19937, ShuffleIsAPermutationAndRepeatsForASeed) {
  std::vector<int> a(257), b;
  std::iota(a.begin(), a.end(), 0);
  b = a;
  Mt19937 g1 = seeded(3), g2 = seeded(3);
  g1.shuffle(a.data(), a.size());
  g2.shuffle(b.data(), b.size());
  EXPECT_EQ(a, b);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 257; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_NE(a[0], 0);
}

TEST(EdaHellinger, KnownValues) {
  // a a b b against a a; a a a b against a b b b; no common category.
  EXPECT_NEAR(ravo::eda::hellinger(std::vector<int64_t>{0, 0, 1, 1}, std::vector<int64_t>{0, 0}, 2), 0.5412, 5e-5);
  // The distance is sqrt(1 - sum of sqrt(p * q)) over category shares. Here the shares are 3/4,
  // 1/4 against 1/4, 3/4, so the sum is 2 * sqrt(3/16) = 0.8660 and the result sqrt(0.1340) =
  // 0.3660.
  EXPECT_NEAR(ravo::eda::hellinger(std::vector<int64_t>{0, 0, 0, 1}, std::vector<int64_t>{0, 1, 1, 1}, 2), 0.3660, 5e-5);
  EXPECT_DOUBLE_EQ(ravo::eda::hellinger(std::vector<int64_t>{0, 1}, std::vector<int64_t>{2, 3}, 4), 1.0);
  EXPECT_EQ(ravo::eda::hellinger(std::vector<int64_t>{0, 1, 0, 1}, std::vector<int64_t>{1, 0}, 2), 0.0);
  EXPECT_EQ(ravo::eda::hellinger(std::vector<int64_t>{}, std::vector<int64_t>{}, 0), 0.0);
  // Two empty samples are at distance 0, but one empty sample against a filled one is an error.
  EXPECT_THROW(ravo::eda::hellinger(std::vector<int64_t>{0}, std::vector<int64_t>{}, 1), std::domain_error);
}

TEST(EdaNull, SubsetDrawsFollowTheShuffledMask) {
  std::vector<int64_t> pop = {0, 0, 1, 1, 1, 2, 2, 2, 2, 0, 1};
  const std::size_t k = 4, draws = 30;
  std::vector<uint8_t> mask(pop.size(), 0), replay;
  std::fill(mask.begin(), mask.begin() + k, 1);
  replay = mask;
  Mt19937 g = seeded(11), h = seeded(11);
  auto null = ravo::eda::subset_null_distribution(pop, 3, mask, g, draws);
  ASSERT_EQ(null.size(), draws);
  for (std::size_t d = 0; d < draws; ++d) {
    // One shuffle per draw, starting from the previous arrangement. It only moves the k ones
    // about, so each subset keeps k rows.
    h.shuffle(replay.data(), replay.size());
    std::vector<int64_t> subset;
    for (std::size_t i = 0; i < pop.size(); ++i)
      if (replay[i]) subset.push_back(pop[i]);
    ASSERT_EQ(subset.size(), k);
    EXPECT_EQ(null[d], ravo::eda::hellinger(pop, subset, 3)) << d;
  }
  EXPECT_EQ(mask, replay);  // the mask is carried between draws, not reset
}

TEST(EdaNull, WholePopulationSubsetsAreAtZero) {
  std::vector<int64_t> pop = {0, 1, 1, 2};
  std::vector<uint8_t> mask(4, 1);
  Mt19937 g = seeded(1);
  for (double v : ravo::eda::subset_null_distribution(pop, 3, mask, g, 10)) EXPECT_EQ(v, 0.0);
}

TEST(EdaNull, ExceedanceCountsTiesAndHasNoCorrection) {
  std::vector<double> null(1000, 0.0);
  std::fill(null.begin(), null.begin() + 50, 0.3);
  // Values equal to the observed one count: 50 of 1000 gives 0.05, where adding one to both counts
  // would give 51/1001.
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.3), 0.05);
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.31), 0.0);
  EXPECT_DOUBLE_EQ(ravo::eda::exceedance_pvalue(null, 0.0), 1.0);
}

}  // namespace
