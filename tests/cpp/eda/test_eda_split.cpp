/*
 * Checks a node's split search in two ways: against brute-force scoring of the rows, and between
 * the variants that sort, reuse kept value orders or read packed keys. Seeded random tables supply
 * columns and a target, the search returns candidates and a winner, and the candidates are turned
 * back into row lists so that counts and scores can be recomputed. Scores are compared with exact
 * equality, so the brute-force helpers must end in the same bits as the engine. A packed search
 * needs a successful pack_rows first, made from the same target and columns.
 */
#include "engine/eda/split.h"

#include "engine/eda/packed.h"

#include "engine/eda/distance.h"
#include "engine/data/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using ravo::eda::SplitColumn;
using ravo::eda::SplitTarget;

// Two-sample KS statistic the way SciPy computes it: both ECDFs at every pooled value.
double ks_brute(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> sa = a, sb = b, all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  double d = 0;
  for (double t : all) {
    // upper_bound counts the values <= t, so tied values step together: for {1, 2, 2, 5} at t = 2
    // the ECDF is 3/4. An empty sample would divide by zero; brute_score returns before that can
    // happen.
    double fa = double(std::upper_bound(sa.begin(), sa.end(), t) - sa.begin()) / double(sa.size());
    double fb = double(std::upper_bound(sb.begin(), sb.end(), t) - sb.begin()) / double(sb.size());
    d = std::max(d, std::max(fa - fb, fb - fa));
  }
  // With sizes m and n the exact statistic is a multiple of 1/lcm(m, n), but the subtraction above
  // can miss it by a rounding error. Sizes 4 and 6 give lcm 12, so a value near 0.41667 becomes
  // exactly 5/12. Without this step the exact score comparison could fail in the last bit.
  if (std::max(a.size(), b.size()) <= 10000) {  // SciPy's exact mode: the statistic on the size lattice
    const double lcm = double(a.size() / std::gcd(a.size(), b.size()) * b.size());
    d = std::nearbyint(d * lcm) * 1.0 / lcm;
  }
  return d;
}

// Rows share one index across both targets and the columns; y_codes feeds the Hellinger target and
// y_values the KS target.
struct Table {
  std::vector<int32_t> y_codes;
  std::vector<double> y_values;
  std::vector<SplitColumn> columns;
};

// Builds a table that depends only on n and the seed. Each row takes five draws in a fixed order,
// whichever branches it takes, so adding or moving a draw changes all later rows.
Table make_table(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Table t;
  SplitColumn cat, cont;
  cat.kind = SplitColumn::Kind::Categorical;
  cat.ncodes = 4;
  cont.kind = SplitColumn::Kind::Continuous;
  for (std::size_t i = 0; i < n; ++i) {
    int32_t c = static_cast<int32_t>(rng() % 4);
    cat.codes.push_back(c);
    double v = static_cast<double>(rng() % 40);
    // About one row in 17 is missing, and the rest share 40 values, so thresholds meet many ties.
    cont.values.push_back(rng() % 17 == 0 ? std::nan("") : v);
    // Category 2 holds about 80% ones and the others about 30%, which gives the categorical column
    // a real signal.
    t.y_codes.push_back(static_cast<int32_t>((c == 2 ? rng() % 10 < 8 : rng() % 10 < 3) ? 1 : 0));
    // Category 1 is shifted to 3..11 while the others stay in 0..8, the same kind of signal for
    // the KS target.
    t.y_values.push_back(static_cast<double>(rng() % 9) + (c == 1 ? 3 : 0));
  }
  // The default-constructed column in the middle is one the search passes over, so results must
  // keep their column index: 0 and 2 are searched, 1 is not.
  t.columns = {cat, SplitColumn{}, cont};
  return t;
}

// Score of one side pair, by brute force over the rows of each side.
double brute_score(const Table& t, bool hellinger, const std::vector<int64_t>& left, const std::vector<int64_t>& right) {
  // A side with fewer than two rows makes the whole split worth 0, however different the other
  // side is.
  if (left.size() < 2 || right.size() < 2) return 0.0;
  double best = 0.0;
  // The score is the larger of the two sides' distances, each measured against the target of the
  // whole table and not just the node's rows.
  for (const auto* side : {&left, &right}) {
    double s;
    if (hellinger) {
      std::vector<int64_t> all(t.y_codes.begin(), t.y_codes.end()), sub;
      for (int64_t r : *side) sub.push_back(t.y_codes[static_cast<std::size_t>(r)]);
      s = ravo::eda::hellinger(all, sub, 2);
    } else {
      std::vector<double> sub;
      for (int64_t r : *side) sub.push_back(t.y_values[static_cast<std::size_t>(r)]);
      s = ks_brute(t.y_values, sub);
    }
    best = std::max(best, s);
  }
  return best;
}

// The parameter picks the target: true for Hellinger on codes, false for KS on values.
class SplitSearch : public ::testing::TestWithParam<bool> {};

// Every candidate of a node, and the winner, agree with a brute-force split of the rows.
TEST_P(SplitSearch, CandidatesMatchBruteForce) {
  const bool hellinger = GetParam();
  Table t = make_table(300, 5);
  SplitTarget target = hellinger ? SplitTarget::hellinger(t.y_codes, 2) : SplitTarget::ks(t.y_values);
  std::vector<int64_t> rows;
  // Takes rows 0, 1, 3, 4, 6, 7 and so on, skipping every third one: 200 of the 300, in ascending
  // order. A node smaller than the table shows whether the search mixes up node rows and table
  // rows.
  for (int64_t r = 0; r < 300; r += (r % 3 == 0 ? 1 : 2)) rows.push_back(r);
  auto split = ravo::eda::search_node(target, t.columns, rows, 3.0);
  ASSERT_EQ(split.columns.size(), 3u);
  EXPECT_FALSE(split.columns[1].searched);
  // Starting below zero lets a candidate that scores 0 still win.
  double best = -INFINITY;
  int best_col = -1;
  for (int j : {0, 2}) {
    const auto& cs = split.columns[static_cast<std::size_t>(j)];
    ASSERT_TRUE(cs.searched && !cs.no_split);
    for (const auto& c : cs.candidates) {
      std::vector<int64_t> left, right;
      ravo::eda::split_rows(t.columns[static_cast<std::size_t>(j)], c, rows, left, right);
      ASSERT_EQ(static_cast<int64_t>(left.size()), c.left);
      ASSERT_EQ(static_cast<int64_t>(right.size()), c.right);
      EXPECT_EQ(c.score, brute_score(t, hellinger, left, right)) << j << " " << c.code << " " << c.threshold;
      // The strict comparison keeps the first of equal scores, so the loop must visit columns and
      // candidates in the order of the search or best_col may differ on a tie.
      if (c.score > best) {
        best = c.score;
        best_col = j;
      }
    }
  }
  EXPECT_EQ(split.score, best);
  EXPECT_EQ(split.column, best_col);
  // The grid is NumPy's quantiles of the present values at levels i * 3/n.
  std::vector<double> present;
  for (int64_t r : rows) {
    double v = t.columns[2].values[static_cast<std::size_t>(r)];
    // NaN has no place in an ordering, so it must go before the sort; the quantiles are then taken
    // over present values only.
    if (!std::isnan(v)) present.push_back(v);
  }
  std::sort(present.begin(), present.end());
  // The step divides by all rows of the node, missing ones included, and is at least 0.01. Here
  // 3/200 = 0.015, floor(1/0.015) = 66, so i runs from 1 to 65.
  const double step = std::max(3.0 / rows.size(), 0.01);
  std::vector<double> grid;
  for (long i = 1; i < static_cast<long>(std::floor(1.0 / step)); ++i) grid.push_back(ravo::quantile_sorted(present, i * step));
  // Up to 65 levels fall on at most 40 different values, so many quantiles repeat. unique drops
  // only adjacent repeats, hence the sort first.
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  ASSERT_EQ(split.columns[2].candidates.size(), grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(split.columns[2].candidates[i].threshold, grid[i]);
}

INSTANTIATE_TEST_SUITE_P(Statistics, SplitSearch, ::testing::Values(true, false));

// A node's kept value orders give the same search as sorting, and partitioning them gives
// the children's orders; large tables (searched in parallel) give the same answer.
TEST(SplitSearchOrders, KeptOrdersAndPartitionsMatchSorting) {
  for (std::size_t n : {200u, 40000u}) {
    Table t = make_table(n, 9);
    SplitTarget target = SplitTarget::hellinger(t.y_codes, 2);
    std::vector<int64_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<int64_t>(i);
    std::vector<int64_t> order = ravo::eda::value_order(t.columns[2]);
    // Orders are matched to columns by position, and an empty span means none was kept. Spans do
    // not own their rows, so order must stay alive and unchanged while they are in use.
    std::vector<std::span<const int64_t>> orders = {{}, {}, order};
    auto kept = ravo::eda::search_node(target, t.columns, all, 1.0, orders);
    auto sorted = ravo::eda::search_node(target, t.columns, all, 1.0);
    ASSERT_EQ(kept.column, sorted.column);
    EXPECT_EQ(kept.score, sorted.score);
    ASSERT_EQ(kept.columns[2].candidates.size(), sorted.columns[2].candidates.size());
    for (std::size_t i = 0; i < kept.columns[2].candidates.size(); ++i) {
      EXPECT_EQ(kept.columns[2].candidates[i].score, sorted.columns[2].candidates[i].score);
    }
    std::vector<int64_t> left, right;
    ravo::eda::split_rows(t.columns[0], kept.columns[0].candidates[0], all, left, right);
    // Marks are indexed by table row: 1 sends a row to the first order, 2 to the second.
    std::vector<uint8_t> side(n, 0);
    for (int64_t r : left) side[static_cast<std::size_t>(r)] = 1;
    for (int64_t r : right) side[static_cast<std::size_t>(r)] = 2;
    std::vector<int64_t> first, second;
    ravo::eda::partition_order(order, side, first, second);
    // The search below runs on the left rows, so it must get the order of those same rows, which
    // is first.
    std::vector<std::span<const int64_t>> child = {{}, {}, first};
    auto a = ravo::eda::search_node(target, t.columns, left, 1.0, child);
    auto b = ravo::eda::search_node(target, t.columns, left, 1.0);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.column, b.column);
  }
}

TEST(SplitSearchEdges, SingleValuesAndEmptyNodes) {
  SplitColumn cat;
  cat.kind = SplitColumn::Kind::Categorical;
  cat.codes = {0, 0, 0, 1};
  cat.ncodes = 2;
  SplitTarget target = SplitTarget::hellinger({0, 1, 0, 1}, 2);
  std::vector<SplitColumn> cols = {cat};
  // Rows 0 to 2 all carry code 0, so there is nothing to separate: the column reports no_split and
  // the node keeps column -1 with a score of minus infinity.
  auto one = ravo::eda::search_node(target, cols, std::vector<int64_t>{0, 1, 2}, 1.0);
  EXPECT_TRUE(one.columns[0].no_split);
  EXPECT_EQ(one.column, -1);
  EXPECT_EQ(one.score, -INFINITY);
  auto none = ravo::eda::search_node(target, cols, std::vector<int64_t>{}, 1.0);
  EXPECT_TRUE(none.columns[0].no_split);
  // Every candidate refused: the first one is kept, at 0.
  auto refused = ravo::eda::search_node(target, cols, std::vector<int64_t>{0, 1, 2, 3}, 1.0);
  // Code 0 against code 1 splits the four rows 3 to 1, and the one-row side brings the score to 0.
  // That still beats minus infinity, so column 0 is chosen, unlike in the node without a split.
  EXPECT_EQ(refused.column, 0);
  EXPECT_EQ(refused.score, 0.0);
  EXPECT_EQ(refused.best.code, 0);
  EXPECT_THROW(SplitTarget::ks(std::vector<double>{1.0, std::nan("")}), std::invalid_argument);
}

// The packed search answers as the column search does, candidate for candidate: small
// nodes (keys gathered and sorted), large ones (counted in tables, in parallel chunks),
// a continuous column with a value per row, missing values in both kinds, and a category
// first met in the node's last rows (the last chunk of a large node).
TEST(PackedSearch, MatchesColumnSearch) {
  for (std::size_t n : {60u, 3000u, 300000u}) {
    Table t = make_table(n, 13);
    std::mt19937 rng(3);
    SplitColumn fine, wide, late;
    fine.kind = SplitColumn::Kind::Continuous;
    wide.kind = SplitColumn::Kind::Categorical;
    wide.ncodes = 700;  // two-byte keys
    late.kind = SplitColumn::Kind::Categorical;
    late.ncodes = 3;
    for (std::size_t i = 0; i < n; ++i) {
      // Draws are scaled to steps of 2^-20 between about -2000 and 2096, so nearly every row has
      // its own value and both signs occur. A difference of equal numbers is +0.0, so the column
      // holds no -0.0, which packing refuses.
      fine.values.push_back(rng() % 29 == 0 ? std::nan("") : std::ldexp(static_cast<double>(rng()), -20) - 2000.0);
      wide.codes.push_back(static_cast<int32_t>(rng() % 700));
      // The last 20 rows hold code 0 and the earlier ones alternate between 1 and 2, so code 0
      // first appears at row n - 20.
      late.codes.push_back(i + 20 >= n ? 0 : static_cast<int32_t>(1 + i % 2));
    }
    t.columns.push_back(fine);
    t.columns.push_back(wide);
    t.columns.push_back(late);
    SplitTarget target = SplitTarget::hellinger(t.y_codes, 2);
    ravo::eda::PackedRows packed;
    ASSERT_TRUE(ravo::eda::pack_rows(target, t.columns, packed));
    EXPECT_EQ(packed.fields[4].width, 2);
    // Width is in bytes and follows the number of distinct values, here close to n: 60 rows fit
    // one byte, 3000 need two and 300000 need four.
    EXPECT_EQ(packed.fields[3].width, n > 65535 ? 4 : n > 255 ? 2 : 1);
    // Three shapes of node: the whole table, a random fifth of it, and runs of three rows in every
    // 97. At n = 60 the last one is just rows 0, 1 and 2.
    std::vector<std::vector<int64_t>> nodes(3);
    for (std::size_t i = 0; i < n; ++i) {
      nodes[0].push_back(static_cast<int64_t>(i));
      if (rng() % 5 == 0) nodes[1].push_back(static_cast<int64_t>(i));
      if (i % 97 < 3) nodes[2].push_back(static_cast<int64_t>(i));
    }
    for (const auto& rows : nodes) {
      for (double min_samples : {1.0, 7.0}) {
        auto a = ravo::eda::search_packed(packed, target, rows, min_samples);
        auto b = ravo::eda::search_node(target, t.columns, rows, min_samples);
        ASSERT_EQ(a.column, b.column);
        EXPECT_EQ(a.score, b.score);
        for (std::size_t j = 0; j < b.columns.size(); ++j) {
          const auto &x = a.columns[j], &y = b.columns[j];
          ASSERT_EQ(x.searched, y.searched);
          ASSERT_EQ(x.no_split, y.no_split);
          EXPECT_EQ(x.cat_items, y.cat_items) << j;
          EXPECT_EQ(x.distinct_values, y.distinct_values);
          // A fatal check, because the loop below indexes both candidate lists with one counter.
          ASSERT_EQ(x.candidates.size(), y.candidates.size()) << j << " " << rows.size();
          for (std::size_t c = 0; c < x.candidates.size(); ++c) {
            const auto &p = x.candidates[c], &q = y.candidates[c];
            EXPECT_EQ(p.code, q.code);
            // NaN differs from itself, so a pair of NaN thresholds is accepted explicitly. 0.0 and
            // -0.0 compare equal, so the sign is checked on its own.
            EXPECT_TRUE(p.threshold == q.threshold || (std::isnan(p.threshold) && std::isnan(q.threshold)));
            EXPECT_EQ(std::signbit(p.threshold), std::signbit(q.threshold));
            EXPECT_EQ(p.left, q.left);
            EXPECT_EQ(p.right, q.right);
            EXPECT_EQ(p.score, q.score);
          }
          // At most five candidates per column are turned into row lists, which bounds the work on
          // large nodes; the order of the rows must agree too.
          for (std::size_t c = 0; c < std::min<std::size_t>(x.candidates.size(), 5); ++c) {
            std::vector<int64_t> f1, s1, f2, s2;
            ravo::eda::split_rows_packed(packed, j, x.candidates[c], rows, f1, s1);
            ravo::eda::split_rows(t.columns[j], x.candidates[c], rows, f2, s2);
            EXPECT_EQ(f1, f2);
            EXPECT_EQ(s1, s2);
          }
        }
      }
    }
    std::vector<double> counts = ravo::eda::target_counts(packed, nodes[1]);
    double ones = 0;
    // Codes are 0 or 1, so their sum is the number of ones.
    for (int64_t r : nodes[1]) ones += t.y_codes[static_cast<std::size_t>(r)];
    EXPECT_EQ(counts[1], ones);
    EXPECT_EQ(counts[0] + counts[1], static_cast<double>(nodes[1].size()));
  }
}

// A missing category equals nothing: its == side is empty, whichever search runs.
TEST(PackedSearch, MissingCategoryMatchesNoRow) {
  SplitColumn cat;
  cat.kind = SplitColumn::Kind::Categorical;
  cat.codes = {0, 1, 1, 0, 1, 1};  // code 1 stands for NaN
  cat.ncodes = 2;
  cat.missing_code = 1;
  SplitTarget target = SplitTarget::hellinger({0, 1, 1, 0, 1, 0}, 2);
  std::vector<SplitColumn> cols = {cat};
  ravo::eda::PackedRows packed;
  ASSERT_TRUE(ravo::eda::pack_rows(target, cols, packed));
  const std::vector<int64_t> rows = {0, 1, 2, 3, 4, 5};
  for (const auto& sp : {ravo::eda::search_node(target, cols, rows, 1.0), ravo::eda::search_packed(packed, target, rows, 1.0)}) {
    // The missing code gets a candidate of its own: code 0 splits the six rows 2 to 4, and code 1
    // splits them 0 to 6, not 4 to 2.
    ASSERT_EQ(sp.columns[0].candidates.size(), 2u);
    const auto& nan = sp.columns[0].candidates[1];
    EXPECT_EQ(nan.code, 1);
    EXPECT_EQ(nan.left, 0);
    EXPECT_EQ(nan.right, 6);
    // The empty side has fewer than two rows, so the score is 0.
    EXPECT_EQ(nan.score, 0.0);
    EXPECT_EQ(sp.columns[0].candidates[0].right, 4);  // the missing rows are on the != side
    std::vector<int64_t> a, b, c, d;
    ravo::eda::split_rows(cat, nan, rows, a, b);
    ravo::eda::split_rows_packed(packed, 0, nan, rows, c, d);
    EXPECT_TRUE(a.empty() && c.empty());
    EXPECT_EQ(b, rows);
    EXPECT_EQ(d, rows);
  }
}

// A KS target, or a -0.0 (its sign in a threshold follows the rows' order), is not packed.
TEST(PackedSearch, RefusesWhatItCannotReproduce) {
  Table t = make_table(50, 2);
  ravo::eda::PackedRows packed;
  EXPECT_FALSE(ravo::eda::pack_rows(SplitTarget::ks(t.y_values), t.columns, packed));
  // Only the sign of this one zero differs between the refused table and the accepted one below.
  t.columns[2].values[7] = -0.0;
  EXPECT_FALSE(ravo::eda::pack_rows(SplitTarget::hellinger(t.y_codes, 2), t.columns, packed));
  t.columns[2].values[7] = 0.0;
  EXPECT_TRUE(ravo::eda::pack_rows(SplitTarget::hellinger(t.y_codes, 2), t.columns, packed));
}

}  // namespace
