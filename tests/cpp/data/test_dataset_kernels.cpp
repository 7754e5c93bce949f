// Native kernels behind the dataset utilities: correlation guards, biased-group ranking,
// factorising and label-code ranking, distinct-value ratios.
#include "engine/data/codes.h"
#include "engine/data/correlation.h"
#include "engine/data/biased_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(StatsCorr, DistinctGuardsTreatNaNAsOneValueAndSignedZeroAsEqual) {
  struct Case {
    std::vector<double> x;
    bool two;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{3.0}, false},
      {{3.0, 3.0, 3.0}, false},
      {{kNaN, kNaN}, false},
      {{0.0, -0.0}, false},
      {{kNaN, 1.0}, true},
      {{1.0, kNaN}, true},
      {{1.0, 1.0, 2.0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ravo::stats::has_two_distinct(c.x.data(), c.x.size()), c.two);
  const std::vector<std::int64_t> same = {7, 7, 7}, differ = {7, 7, -7};
  EXPECT_FALSE(ravo::stats::has_two_distinct(same.data(), same.size()));
  EXPECT_TRUE(ravo::stats::has_two_distinct(differ.data(), differ.size()));
}

TEST(StatsCorr, PearsonExactOnLinesAndNaNWhenUndefined) {
  const std::vector<double> up = {1, 2, 3}, down = {3, 2, 1}, flat = {2, 2, 2};
  EXPECT_EQ(ravo::stats::pearson(up.data(), up.data(), 3), 1.0);
  EXPECT_EQ(ravo::stats::pearson(up.data(), down.data(), 3), -1.0);
  EXPECT_TRUE(std::isnan(ravo::stats::pearson(up.data(), flat.data(), 3)));
  const std::vector<double> with_nan = {1, 2, kNaN}, with_inf = {1, 2, kInf};
  EXPECT_TRUE(std::isnan(ravo::stats::pearson(with_nan.data(), up.data(), 3)));
  EXPECT_TRUE(std::isnan(ravo::stats::pearson(with_inf.data(), up.data(), 3)));
}

TEST(StatsCorr, PearsonKeepsPrecisionOnLargeOffsets) {
  // A large common offset must not swamp the centred sums.
  std::vector<double> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back(1e9 + i);
    y.push_back(1e9 + ((i * 37) % 101));
  }
  std::vector<double> xs, ys;
  for (int i = 0; i < 1000; ++i) {
    xs.push_back(i);
    ys.push_back((i * 37) % 101);
  }
  EXPECT_NEAR(ravo::stats::pearson(x.data(), y.data(), 1000), ravo::stats::pearson(xs.data(), ys.data(), 1000), 1e-9);
}

std::vector<std::size_t> flag(const std::vector<double>& v, double cutoff) { return ravo::stats::flag_biased(v, cutoff); }

TEST(StatsGroups, FlagsLargestPositiveWithinTruncatedLimit) {
  using V = std::vector<std::size_t>;
  // a:5, b:NaN, c:3, d:-1 at 0.5: three left, limit 1.
  EXPECT_EQ(flag({5, kNaN, 3, -1}, 0.5), V({0}));
  // Stable: equal values keep their order.
  EXPECT_EQ(flag({2, 2, 1}, 1.0), V({0, 1, 2}));
  // Zero is not biased.
  EXPECT_EQ(flag({4, 0, -2}, 1.0), V({0}));
  // Truncation, not rounding: 9 * 0.5 = 4.5 -> 4, 100 * 0.29 = 28.99... -> 28.
  EXPECT_EQ(flag({9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5).size(), 4u);
  std::vector<double> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = 100 - i;
  EXPECT_EQ(flag(hundred, 0.29).size(), 28u);
  EXPECT_TRUE(flag({1, 2}, 0.4).empty());
  EXPECT_TRUE(flag({}, 0.5).empty());
  // A cutoff of one or more keeps every positive value, largest first.
  EXPECT_EQ(flag({1, 3, -1, 2}, 7.0), V({1, 3, 0}));
}

TEST(StatsGroups, NegativeLimitDropsFromTheEndAndBadCutoffsThrow) {
  using V = std::vector<std::size_t>;
  // 4 * -0.5 = -2: the two smallest are dropped.
  EXPECT_EQ(flag({1, 4, 3, 2}, -0.5), V({1, 2}));
  EXPECT_TRUE(flag({1, 2}, -5.0).empty());
  EXPECT_THROW(flag({1, 2}, kNaN), std::domain_error);
  EXPECT_THROW(flag({1, 2}, kInf), std::overflow_error);
  EXPECT_THROW(flag({}, kInf), std::domain_error);  // 0 * inf is NaN
}

TEST(DatasetCodes, FactorizeInFirstOccurrenceOrder) {
  const std::vector<std::int64_t> x = {5, 3, 5, 9, 3};
  auto f = ravo::dataset::factorize(x.data(), x.size());
  EXPECT_EQ(f.ids, (std::vector<std::int64_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(f.first, (std::vector<std::size_t>{0, 1, 3}));

  // Every NaN is one value; signed zeros stay apart (their texts differ).
  const double other_nan = -kNaN;
  const std::vector<double> d = {kNaN, 0.0, other_nan, -0.0, 0.0};
  auto g = ravo::dataset::factorize(d.data(), d.size());
  EXPECT_EQ(g.ids, (std::vector<std::int64_t>{0, 1, 0, 2, 1}));
}

TEST(DatasetCodes, RankTextsByBytesMergingEqualTexts) {
  // "10" sorts before "9"; duplicate texts share one code; multi-byte texts sort by code point.
  const std::vector<std::string> texts = {"9", "10", "nan", "b", "nan", "\xc3\xa9", "B"};
  auto r = ravo::dataset::rank_texts(texts);
  EXPECT_EQ(r.code, (std::vector<std::int64_t>{1, 0, 4, 3, 4, 5, 2}));
  EXPECT_EQ(r.first, (std::vector<std::size_t>{1, 0, 6, 3, 2, 5}));
  EXPECT_TRUE(ravo::dataset::rank_texts({}).code.empty());
}

TEST(DatasetCodes, RemapThroughTable) {
  const std::vector<std::int64_t> ids = {0, 2, 1, 2}, table = {7, 8, 9};
  std::vector<std::int64_t> out(ids.size());
  ravo::dataset::remap(ids.data(), ids.size(), table.data(), out.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{7, 9, 8, 9}));
}

TEST(DatasetCodes, DistinctRatioIsStrictlyBelow) {
  // One value over 1000 rows is a ratio of exactly 0.001: not below.
  std::vector<std::int64_t> ones(1000, 1);
  EXPECT_FALSE(ravo::dataset::distinct_ratio_below(ones.data(), ones.size(), 0.001));
  ones.push_back(1);
  EXPECT_TRUE(ravo::dataset::distinct_ratio_below(ones.data(), ones.size(), 0.001));
  // NaNs are one value and -0.0 equals 0.0: {0, NaN} over 2001 rows is below.
  std::vector<double> d(2001, 0.0);
  d[5] = -0.0;
  d[7] = kNaN;
  d[9] = -kNaN;
  EXPECT_TRUE(ravo::dataset::distinct_ratio_below(d.data(), d.size(), 0.001));
  d[11] = 3.0;
  EXPECT_FALSE(ravo::dataset::distinct_ratio_below(d.data(), d.size(), 0.001));
}

}  // namespace
