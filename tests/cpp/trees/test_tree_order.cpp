// The shared ascending order of a continuous column, which every node's sweep and
// quantile reads rely on: by value, ties by position, -0.0 with 0.0, NaN rows last.
#include "engine/trees/grow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<std::int32_t> reference(const std::vector<double>& v) {
  std::vector<std::int32_t> num, nan;
  for (std::size_t r = 0; r < v.size(); ++r) (std::isnan(v[r]) ? nan : num).push_back(static_cast<std::int32_t>(r));
  std::stable_sort(num.begin(), num.end(), [&](std::int32_t a, std::int32_t b) { return v[a] < v[b]; });
  num.insert(num.end(), nan.begin(), nan.end());
  return num;
}

TEST(TreeOrder, MatchesAStableSortOnEveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::mt19937_64 gen(3);
  std::vector<std::vector<double>> cases = {
      {},
      {nan, nan},
      {2.0, -0.0, 0.0, -tiny, tiny, nan, -inf, inf, 0.0, -0.0, -2.0, nan, 2.0},
      {5.0, 5.0, 5.0},  // every digit shared: no pass at all
  };
  // Large tables: random reals of both signs, few repeated integers, NaN sprinkled in.
  std::normal_distribution<double> nd(0.0, 1e3);
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<double> reals(50000), ints(50000);
  for (std::size_t i = 0; i < reals.size(); ++i) {
    reals[i] = i % 97 == 0 ? nan : nd(gen);
    ints[i] = static_cast<double>(small(gen));
  }
  cases.push_back(reals);
  cases.push_back(ints);
  for (const auto& v : cases) {
    EXPECT_EQ(ravo::tree::ascending_order(v.data(), v.size()), reference(v)) << v.size();
  }
}

TEST(TreeOrder, BinsAreRunsOfTheOrderWithNaNRowsLast) {
  const double nan = std::nan("");
  std::vector<double> v(1000);
  for (std::size_t r = 0; r < v.size(); ++r) v[r] = r % 10 == 3 ? nan : static_cast<double>((r * 37) % 100);
  const std::vector<std::int32_t> order = ravo::tree::ascending_order(v.data(), v.size());
  const ravo::tree::ColumnBins b = ravo::tree::column_bins(order.data(), v.data(), v.size());
  EXPECT_EQ(b.n_numbers, 900u);
  EXPECT_EQ(b.bin_rows, 256u);
  EXPECT_EQ(b.n_bins, 4u);  // 900 numbers in runs of 256, the last one short
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(b.bin[order[i]], i < 900 ? i / 256 : 4u) << i;
  }
  // Over a million rows the runs grow, so that there are at most 4096 bins.
  std::vector<double> big(5'000'000);
  std::iota(big.begin(), big.end(), 0.0);
  std::vector<std::int32_t> ident(big.size());
  std::iota(ident.begin(), ident.end(), 0);
  const ravo::tree::ColumnBins bb = ravo::tree::column_bins(ident.data(), big.data(), big.size());
  EXPECT_EQ(bb.bin_rows, 1221u);
  EXPECT_EQ(bb.n_bins, 4096u);
}

}  // namespace
