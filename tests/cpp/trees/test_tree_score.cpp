/*
 * Checks how tree splits are scored, on small random tables with a fixed seed. The fast sweep over
 * all cuts is compared with scoring one cut at a time, and hand-sized cases cover tiny sides,
 * missing categories, quantile cuts and refused columns. Each Table owns the data its Problem
 * points to, while the rows to score are passed separately.
 */
#include "engine/trees/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace ravo::tree;

namespace {

struct Table {
  std::vector<double> a, b, y;
  std::vector<std::uint8_t> priv, unpriv, pos;
  Problem p;
  std::vector<std::int64_t> rows;
  explicit Table(Kind kind, std::size_t n = 500) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> nd;
    for (std::size_t i = 0; i < n; ++i) {
      const bool g = rng() % 2;
      a.push_back(std::round(nd(rng) * 10) / 10);  // ties, so sides of equal cuts coincide
      // The sign follows the group, so a and b rise together in one group and move in opposite
      // directions in the other, which gives the correlation kind something to find.
      b.push_back(nd(rng) + (g ? 1.0 : -1.0) * a.back());
      y.push_back(static_cast<double>((a.back() > 0) ^ (rng() % 4 == 0)));
      priv.push_back(g);
      unpriv.push_back(!g);
      pos.push_back(y.back() > 0);
      // Leaves out rows 0, 3, 6 and so on, so a row's position in the list differs from its index
      // in the columns.
      if (i % 3) rows.push_back(static_cast<std::int64_t>(i));
    }
    p.kind = kind;
    p.n_rows = n;
    p.n_cols = 2;
    // The pointers are taken after the last push_back, since growing a vector may move its data. A
    // copied Table would still point into the original.
    p.y = {y.data(), true};
    p.cols = {{a.data(), true}, {b.data(), true}};
    p.priv = priv.data();
    p.unpriv = unpriv.data();
    p.pos = pos.data();
  }
};

}  // namespace

// The one-pass sweep must rate every cut as scoring each cut on its own does.
TEST(TreeSplit, SweepMatchesCutByCut) {
  for (Kind kind : {Kind::Proxy, Kind::Correlation, Kind::Skew}) {
    Table t(kind);
    const std::vector<double> cuts = cut_candidates(std::span<const double>(t.b), quantile_levels(0.05));
    ContinuousSplit s = continuous_split(t.p, 1, cuts, t.rows);
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      std::int64_t ln, rn;
      double l, r, score;
      continuous_one(t.p, 1, cuts[k], t.rows, ln, rn, l, r, score);
      EXPECT_EQ(s.lhs_n[k], ln);
      EXPECT_EQ(s.rhs_n[k], rn);
      // Counts must agree exactly, but scores only closely, as adding in another order rounds
      // differently.
      EXPECT_NEAR(s.score[k], score, 1e-12) << static_cast<int>(kind) << " cut " << k;
    }
  }
}

TEST(TreeSplit, SmallSidesScoreZeroExceptForSkew) {
  Table t(Kind::Proxy, 6);
  t.rows = {0, 1, 2, 3, 4, 5};
  const double lowest = *std::min_element(t.b.begin(), t.b.end());
  ContinuousSplit s = continuous_split(t.p, 1, std::vector<double>{lowest, std::nan("")}, t.rows);
  // The cut is the lowest value itself and one row goes left, so a value equal to the cut belongs
  // to the left side.
  EXPECT_EQ(s.lhs_n[0], 1);
  EXPECT_EQ(s.score[0], 0.0);
  EXPECT_EQ(s.lhs_n[1] + s.rhs_n[1], 0);  // a NaN cut puts no row on either side
}

TEST(TreeSplit, CategoricalChildrenInFirstAppearanceOrder) {
  Table t(Kind::Skew, 6);
  t.rows = {0, 1, 2, 3, 4, 5};
  std::vector<std::int32_t> codes = {2, 0, 2, 1, 0, 1};
  std::vector<std::uint8_t> missing = {0, 0, 1};  // code 2 stands for a missing value
  CategoricalSplit s = categorical_split(t.p, 0, codes.data(), missing.data(), 3, t.rows);
  EXPECT_EQ(s.items, (std::vector<std::int32_t>{2, 0, 1}));
  // a child without rows holds neither group: it has no skew, and never wins the maximum
  EXPECT_TRUE(std::isnan(s.child[0]));
  EXPECT_FALSE(std::isnan(s.score));
  // A NaN child counts as 0 here, because what std::max returns with a NaN depends on the argument
  // order.
  EXPECT_EQ(s.score, std::max(std::isnan(s.child[1]) ? 0.0 : s.child[1], std::isnan(s.child[2]) ? 0.0 : s.child[2]));
}

TEST(TreeCuts, LevelsAndMedian) {
  // Written 0.2 * 3 because that product is not the same double as 0.6, and the comparison is
  // exact.
  EXPECT_EQ(quantile_levels(0.2), (std::vector<double>{0.2, 0.4, 0.2 * 3, 0.8}));
  EXPECT_EQ(quantile_levels(0.01).size(), 99u);
  EXPECT_TRUE(quantile_levels(0.6).empty());
  const std::vector<double> v = {4, 1, 3, 2};
  EXPECT_EQ(cut_candidates(std::span<const double>(v), {}), (std::vector<double>{2.5}));
  const std::vector<std::int64_t> iv = {5, 5, 5, 9};
  const std::vector<double> levels = {0.25, 0.5, 0.75};
  // The levels fall at positions 0.75, 1.5 and 2.25 of the sorted values, giving 5, 5 and 5 + 0.25
  // * 4 = 6; the repeated 5 is kept once.
  EXPECT_EQ(cut_candidates(std::span<const std::int64_t>(iv), levels), (std::vector<double>{5.0, 6.0}));
}

TEST(TreeScore, NoColumnAndNonNumeric) {
  Table t(Kind::Proxy, 10);
  EXPECT_THROW(max_score(t.p, {}, t.rows), NoColumnError);
  t.p.cols[0].numeric = false;
  const int c0[] = {0};
  EXPECT_THROW(max_score(t.p, c0, t.rows), NonNumericError);
}
