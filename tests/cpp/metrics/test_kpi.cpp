/*
 * Checks the path from rows to reported figures: false negatives are counted per group, the counts
 * become percentages, a gap and its derived amounts, and a later gap is compared with a baseline.
 * Hand-picked counts enter at each stage, so a failure points to one step. The edge cases fix how
 * negative gaps, exact zeros and groups without positives stay distinct.
 */
#include "engine/metrics/kpi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace ravo::kpi;

namespace {

// Rows of one group: `pos` actual positives of which `fn` are predicted unfavourable, plus
// `neg` actual negatives predicted unfavourable (never counted).
struct Rows {
  std::vector<uint8_t> pred_neg, label_pos, priv, unpriv;
  // The first fn of the pos rows are the missed ones, so fn must not exceed pos. Rows added here
  // belong to exactly one group.
  void add(bool is_priv, int pos, int fn, int neg) {
    for (int i = 0; i < pos; ++i) push(i < fn, true, is_priv);
    for (int i = 0; i < neg; ++i) push(true, false, is_priv);
  }
  // All four vectors grow together, because count() passes a single length for the four pointers.
  void push(bool pn, bool lp, bool is_priv) {
    pred_neg.push_back(pn);
    label_pos.push_back(lp);
    priv.push_back(is_priv);
    unpriv.push_back(!is_priv);
  }
  FnCounts count() const {
    return count_false_negatives(pred_neg.data(), label_pos.data(), priv.data(), unpriv.data(), pred_neg.size());
  }
};

// Privileged group first, and within a group the false negatives before the positives.
FnCounts counts(int64_t fp, int64_t pp, int64_t fu, int64_t pu) { return {fp, pp, fu, pu}; }

}  // namespace

TEST(KpiCounts, CountsFalseNegativesPerGroupAndIgnoresNegatives) {
  Rows r;
  r.add(true, 150, 15, 40);
  r.add(false, 80, 24, 7);
  FnCounts c = r.count();
  EXPECT_EQ(c.fn_priv, 15);
  EXPECT_EQ(c.pos_priv, 150);
  EXPECT_EQ(c.fn_unpriv, 24);
  EXPECT_EQ(c.pos_unpriv, 80);
}

TEST(KpiCounts, RowInBothGroupsCountsTwiceAndRowInNeitherNotAtAll) {
  // Row 0 is in both groups and row 1 in neither; both are missed positives, so only membership
  // decides the counts.
  std::vector<uint8_t> pn{1, 1}, lp{1, 1}, pv{1, 0}, up{1, 0};
  FnCounts c = count_false_negatives(pn.data(), lp.data(), pv.data(), up.data(), 2);
  EXPECT_EQ(c.fn_priv, 1);
  EXPECT_EQ(c.fn_unpriv, 1);
  EXPECT_EQ(c.pos_priv, 1);
  EXPECT_EQ(c.pos_unpriv, 1);
}

TEST(KpiFigures, GapInFavourOfThePrivilegedGroup) {
  // 15/150 is 10% and 24/80 is 30%, a gap of 20 points. Of the 24 missed, 20% is 4.8 customers,
  // and 4.8 of 80 positives is a gain of 6%.
  Figures f = figures(counts(15, 150, 24, 80));
  EXPECT_DOUBLE_EQ(f.pct_fn_priv, 10.0);
  EXPECT_DOUBLE_EQ(f.pct_fn_unpriv, 30.0);
  EXPECT_FALSE(f.diff.zero);
  EXPECT_DOUBLE_EQ(f.diff.value, 20.0);
  EXPECT_DOUBLE_EQ(f.customers.value, 4.8);
  EXPECT_DOUBLE_EQ(f.gain.value, 6.0);
  // Same arithmetic order as the definition, bit for bit.
  EXPECT_EQ(f.customers.value, 24.0 * 20.0 / 100.0);
  EXPECT_EQ(f.gain.value, 100.0 * (24.0 * 20.0 / 100.0) / 80.0);
}

TEST(KpiFigures, NegativeGapIsClampedToWholeZeroButPercentagesStay) {
  // The gap is 10 - 20 = -10, which gives 8 * -10 / 100 = -0.8 customers and 100 * -0.8 / 80 = -1
  // gain. The raw values stay readable beside the zero flag, and as_double() applies the clamp.
  Figures f = figures(counts(30, 150, 8, 80));
  EXPECT_DOUBLE_EQ(f.pct_fn_priv, 20.0);
  EXPECT_DOUBLE_EQ(f.pct_fn_unpriv, 10.0);
  EXPECT_TRUE(f.diff.zero);
  EXPECT_TRUE(f.customers.zero);
  EXPECT_TRUE(f.gain.zero);
  EXPECT_DOUBLE_EQ(f.diff.value, -10.0);
  EXPECT_DOUBLE_EQ(f.customers.value, -0.8);
  EXPECT_DOUBLE_EQ(f.gain.value, -1.0);
  EXPECT_EQ(f.gain.as_double(), 0.0);
}

TEST(KpiFigures, EqualPercentagesGiveFloatZeroNotClamped) {
  // Both groups miss 10%. A gap of exactly 0 is a computed result, so the flag stays false; only a
  // gap below 0 sets it.
  Figures f = figures(counts(10, 100, 5, 50));
  EXPECT_FALSE(f.diff.zero);
  EXPECT_EQ(f.diff.value, 0.0);
  EXPECT_FALSE(std::signbit(f.customers.value));
  EXPECT_FALSE(f.gain.zero);
}

TEST(KpiFigures, GroupWithoutPositivesGivesNaNThatIsNeverClamped) {
  // With no positives the percentage is 0/0, and the NaN passes into each figure built on it.
  // Comparisons with NaN are false, so it must not be mistaken for a negative gap.
  Figures priv_empty = figures(counts(0, 0, 24, 80));
  EXPECT_TRUE(std::isnan(priv_empty.pct_fn_priv));
  EXPECT_DOUBLE_EQ(priv_empty.pct_fn_unpriv, 30.0);
  for (const Clamped* v : {&priv_empty.diff, &priv_empty.customers, &priv_empty.gain}) {
    EXPECT_TRUE(std::isnan(v->value));
    EXPECT_FALSE(v->zero);
  }
  Figures unpriv_empty = figures(counts(15, 150, 0, 0));
  EXPECT_DOUBLE_EQ(unpriv_empty.pct_fn_priv, 10.0);
  EXPECT_TRUE(std::isnan(unpriv_empty.pct_fn_unpriv));
  EXPECT_TRUE(std::isnan(unpriv_empty.gain.value));
}

TEST(KpiDecrease, AgainstBaseline) {
  struct Case {
    double baseline, current;
    std::optional<double> want;
  };
  const Case cases[] = {
      {20.0, 5.0, 75.0}, {4.8, 0.6, 87.5}, {6.0, 0.75, 87.5},  // repaired data closes most of the gap
      {20.0, 25.0, -25.0},                                      // a gap that grew: negative, never clamped
      {20.0, 0.0, 100.0},                                       // gap closed
      {0.0, 7.0, std::nullopt},                                 // no baseline gap: whole 0
  };
  for (const Case& c : cases) {
    // The result is the share of the baseline gap that has gone, in percent: from 20 to 5 it is
    // 100 * 15 / 20 = 75.
    std::optional<double> got = decrease(c.baseline, c.current);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.baseline << " " << c.current;
    // Reading both optionals is valid here because the check above has shown that they agree on
    // having a value.
    if (got) EXPECT_DOUBLE_EQ(*got, *c.want) << c.baseline << " " << c.current;
  }
  // A NaN baseline is not a zero baseline: the optional holds a value, and that value is NaN.
  EXPECT_TRUE(std::isnan(*decrease(NAN, 1.0)));
  EXPECT_TRUE(std::isnan(*decrease(5.0, NAN)));
}
