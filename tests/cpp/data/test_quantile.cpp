/*
 * Checks quantile edges, and the binning built on them, with inputs whose answers can be worked
 * out by hand or recomputed. Quantiles are compared by exact equality, so even a last-bit change
 * in rounding fails. The path under test runs from values and levels to edges, from edges to one
 * bin number per value, and then over row-major matrices, where the training rows supply the edges
 * and both matrices are binned with them.
 */
#include "engine/data/quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const std::vector<double> kDefaultLevels = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

TEST(Quantile, MatchesNumpyLinearBitForBit) {
  // Expected values printed by numpy.quantile (repr) for the same inputs.
  std::vector<double> v = {3.7, -1.2, 8.05, 0.3, 2.2, 5.5, 7.1};
  // Over seven sorted values a level q sits at position 6q: 0.25 gives 1.5, halfway between 0.3
  // and 2.2, so 1.25.
  std::vector<double> levels = {0, 0.1, 0.25, 0.5, 0.9, 1.0};
  std::vector<double> expected = {-1.2, -0.2999999999999999, 1.25, 3.7, 7.48, 8.05};
  EXPECT_EQ(ravo::quantiles(v, levels), expected);
}

TEST(Quantile, UpperHalfInterpolatesFromTheUpperNeighbour) {
  // a + (b-a)t and b - (b-a)(1-t) differ in the last bit here; NumPy takes the second.
  std::vector<double> v = {889.4878343490002, 485.83535883178905};
  std::vector<double> levels = {0.9670217579781248};
  EXPECT_EQ(ravo::quantiles(v, levels)[0], 876.1760853186646);
}

TEST(Quantile, WholeNumberEdgesOfOneToEleven) {
  std::vector<double> v;
  for (int i = 11; i >= 1; --i) v.push_back(i);
  std::vector<double> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ravo::quantiles(v, kDefaultLevels), expected);
}

TEST(Quantile, AnyNanMakesEveryQuantileNan) {
  std::vector<double> v = {1.0, std::nan(""), 3.0};
  for (double q : ravo::quantiles(v, kDefaultLevels)) EXPECT_TRUE(std::isnan(q));
}

TEST(Quantile, IntegersSubtractAsIntegers) {
  // Doubles just above 2^60 are 256 apart, so the +3 would be lost if the values became doubles
  // before the subtraction.
  std::vector<int64_t> v = {int64_t(1) << 60, (int64_t(1) << 60) + 3, -5};
  std::vector<double> levels = {0.3, 0.75, 1.0};
  std::vector<double> expected = {6.917529027641082e+17, 1.152921504606847e+18, 1.152921504606847e+18};
  EXPECT_EQ(ravo::quantiles(std::span<const int64_t>(v), levels), expected);
}

TEST(Quantile, RefusesNoValuesAndLevelsOutsideTheUnitRange) {
  std::vector<double> none, one = {1.0};
  EXPECT_THROW(ravo::quantiles(none, kDefaultLevels), ravo::EmptyQuantileError);
  // NaN is neither below 0 nor above 1, so those two comparisons alone would let it through.
  for (double bad : {-0.1, 1.5, std::nan("")}) {
    std::vector<double> levels = {bad};
    EXPECT_THROW(ravo::quantiles(one, levels), ravo::QuantileLevelError);
  }
}

TEST(Binner, CountsEdgesStrictlyBelow) {
  // Repeated edges count separately: 2.5 has 1, 2, 2, 2 below it and lands in bin 4, while 2
  // itself has just the 1 below it. No edge compares below NaN, hence 0.
  ravo::Binner b({1, 2, 2, 2, 5});
  struct Case {
    double v;
    std::size_t bin;
  } cases[] = {{0.5, 0}, {1, 0}, {1.5, 1}, {2, 1}, {2.5, 4}, {5, 4}, {6, 5}, {std::nan(""), 0}};
  for (auto c : cases) EXPECT_EQ(b.bin(c.v), c.bin) << c.v;
}

TEST(Binner, UnorderedEdgesStillCountEdgesBelow) {
  ravo::Binner b({5, 1, 3});
  EXPECT_EQ(b.bin(0), 0u);
  EXPECT_EQ(b.bin(2), 1u);
  EXPECT_EQ(b.bin(4), 2u);
  EXPECT_EQ(b.bin(9), 3u);
}

TEST(BinColumns, BinsContinuousColumnsAndCopiesTheRest) {
  // 4 x 2 training matrix, 2 x 2 validation matrix; column 1 is continuous.
  std::vector<double> train = {10, 1, 20, 2, 30, 3, 40, 4};
  std::vector<double> valid = {7, 0, 8, 9};
  std::vector<double> out_t(8), out_v(4);
  std::vector<double> levels = {0, 0.5};
  auto edges = ravo::bin_columns(train.data(), 4, valid.data(), 2, 2, {1}, levels, out_t.data(), out_v.data());
  ASSERT_EQ(edges.size(), 1u);
  // The median of 1, 2, 3, 4 is 2.5. Value 1 equals the first edge and stays in bin 0; 3 and 4 lie
  // above both edges and get 2.
  EXPECT_EQ(edges[0], (std::vector<double>{1, 2.5}));
  EXPECT_EQ(out_t, (std::vector<double>{10, 0, 20, 1, 30, 2, 40, 2}));
  EXPECT_EQ(out_v, (std::vector<double>{7, 0, 8, 2}));
}

TEST(BinColumns, ParallelColumnsGiveTheSequentialResult) {
  const std::size_t rows = 20000, cols = 6;
  std::vector<double> train(rows * cols), valid(rows * cols);
  for (std::size_t i = 0; i < train.size(); ++i) {
    // The modulus forces many ties over 20000 rows; the larger one for validation lets values
    // exceed the training maximum.
    train[i] = std::fmod(i * 7919.0, 1013.0);
    valid[i] = std::fmod(i * 104729.0, 1019.0);
  }
  std::vector<std::size_t> cont = {0, 2, 3, 5};
  std::vector<double> out_t(train.size()), out_v(valid.size());
  auto edges = ravo::bin_columns(train.data(), rows, valid.data(), rows, cols, cont, kDefaultLevels, out_t.data(),
                                 out_v.data());
  for (std::size_t k = 0; k < cont.size(); ++k) {
    std::vector<double> column;
    for (std::size_t r = 0; r < rows; ++r) column.push_back(train[r * cols + cont[k]]);
    EXPECT_EQ(edges[k], ravo::quantiles(column, kDefaultLevels));
    ravo::Binner b(edges[k]);
    for (std::size_t r = 0; r < rows; r += 997) {
      EXPECT_EQ(out_v[r * cols + cont[k]], static_cast<double>(b.bin(valid[r * cols + cont[k]])));
    }
  }
  EXPECT_EQ(out_t[1], train[1]);  // column 1 copied
}

}  // namespace
