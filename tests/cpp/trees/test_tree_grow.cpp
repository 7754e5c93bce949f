// Whole-tree growth reads a row's bins and codes from a shared table of keys when a column
// has a slot in it, else from the column's own arrays: both give the same tree. A node's
// sums, however they were come by, give the split its rows alone give.
#include "engine/trees/grow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace ravo::tree;

struct Table {
  std::size_t n;
  std::vector<double> y, v, w, c, s;  // target, two continuous, one categorical (as codes), score
  std::vector<std::int32_t> codes, order_v, order_w;
  std::vector<std::uint8_t> missing;
  std::size_t n_codes;
  ColumnBins bins_v, bins_w;
  std::vector<std::uint16_t> keys;  // per row: bin of v, bin of w, code of c
  static constexpr std::size_t kStride = 32;

  // rare > 0: every rare-th row takes one of 24 further codes, each held by a few rows.
  explicit Table(std::size_t rows = 5000, std::size_t rare = 0) : n(rows), n_codes(rare ? 28 : 4) {
    missing.assign(n_codes, 0);
    std::mt19937_64 gen(21);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> four(0, 3);
    for (std::size_t r = 0; r < n; ++r) {
      const int k = rare && r % rare == 0 ? 4 + static_cast<int>(r / rare % 24) : four(gen);
      codes.push_back(k);
      c.push_back(k);
      v.push_back(std::round(nd(gen) * 100) / 100);
      w.push_back(r % 17 == 0 ? std::nan("") : std::round(nd(gen) * 10) / 10);
      s.push_back(nd(gen) + (k == 2 ? 1.0 : 0.0));
      y.push_back((s.back() + 0.5 * v.back() + nd(gen)) > 0.7 ? 1.0 : 0.0);
    }
    order_v = ascending_order(v.data(), n);
    order_w = ascending_order(w.data(), n);
    bins_v = column_bins(order_v.data(), v.data(), n);
    bins_w = column_bins(order_w.data(), w.data(), n);
    keys.assign(n * kStride, 0);
    for (std::size_t r = 0; r < n; ++r) {
      keys[r * kStride] = bins_v.bin[r];
      keys[r * kStride + 1] = bins_w.bin[r];
      keys[r * kStride + 2] = static_cast<std::uint16_t>(codes[r]);
    }
  }

  std::vector<GrowColumn> columns(bool keyed) const {
    GrowColumn gv, gw, gc;
    gv.col = 0;
    gw.col = 1;
    gc.col = 2;
    for (auto [g, o, b] : {std::tuple{&gv, &order_v, &bins_v}, std::tuple{&gw, &order_w, &bins_w}}) {
      g->order = o->data();
      g->bin = b->bin.data();
      g->bin_rows = b->bin_rows;
      g->n_bins = b->n_bins;
      g->n_numbers = b->n_numbers;
    }
    gc.categorical = true;
    gc.codes = codes.data();
    gc.missing = missing.data();
    gc.n_codes = n_codes;
    std::vector<GrowColumn> out = {gv, gw, gc};
    if (keyed) {
      for (std::size_t j = 0; j < out.size(); ++j) {
        out[j].key = keys.data() + j;
        out[j].key_stride = kStride;
      }
    }
    return out;
  }
};

Problem proxy_problem(const Table& t) {
  Problem p;
  p.kind = Kind::Proxy;
  p.n_rows = t.n;
  p.n_cols = 4;
  p.y = {t.y.data(), true};
  p.cols = {{t.v.data(), true}, {t.w.data(), true}, {t.c.data(), true}, {t.s.data(), true}};
  p.score_feature = 3;
  return p;
}

TEST(TreeGrow, KeyTableAndColumnArraysGrowTheSameTree) {
  const Table t;
  const Problem p = proxy_problem(t);
  GrowSettings gs;
  gs.min_samples = 200;
  gs.max_depth = 4;
  gs.threshold = 0.9;
  std::vector<std::int64_t> rows(t.n);
  std::iota(rows.begin(), rows.end(), 0);
  const double score = node_score(p, rows);
  const std::vector<GrowNode> a = grow(p, t.columns(true), gs, rows, 0, score, t.n);
  const std::vector<GrowNode> b = grow(p, t.columns(false), gs, rows, 0, score, t.n);
  ASSERT_GT(a.size(), 3u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].rows, b[i].rows) << i;
    EXPECT_EQ(a[i].split_col, b[i].split_col) << i;
    EXPECT_TRUE(a[i].cut == b[i].cut || (std::isnan(a[i].cut) && std::isnan(b[i].cut))) << i;
    EXPECT_EQ(a[i].items, b[i].items) << i;
    EXPECT_EQ(a[i].split_score, b[i].split_score) << i;
    EXPECT_EQ(a[i].score, b[i].score) << i;
  }
}

// A node's sums come from its parent's less its siblings' (taken cell by cell for small
// siblings, whose blocks are then reused without zeroing), or from its own rows when
// searched alone: every searched node of a grown tree finds the split its rows alone give.
// Many tiny children (rare codes) and NaN rows going to no child exercise both ways.
TEST(TreeGrow, EveryNodeSplitsAsItsRowsAlone) {
  const Table t(60000, 400);
  const Problem p = proxy_problem(t);
  GrowSettings gs;
  gs.min_samples = 3;
  gs.max_depth = 3;
  gs.threshold = 0.999;
  gs.parallel = false;
  std::vector<std::int64_t> rows(t.n);
  std::iota(rows.begin(), rows.end(), 0);
  const std::vector<GrowColumn> cols = t.columns(true);
  const std::vector<GrowNode> nodes = grow(p, cols, gs, rows, 0, node_score(p, rows), t.n);
  std::size_t searched = 0, tiny = 0;
  for (const GrowNode& a : nodes) {
    if (!a.searched) continue;
    ++searched;
    tiny += a.rows.size() < 20;
    const GrowNode b = search_node(p, cols, gs, a.rows, t.n);
    EXPECT_EQ(a.split_col, b.split_col) << a.rows.size();
    EXPECT_TRUE(a.cut == b.cut || (std::isnan(a.cut) && std::isnan(b.cut))) << a.rows.size();
    EXPECT_EQ(a.items, b.items) << a.rows.size();
    EXPECT_EQ(a.split_score, b.split_score) << a.rows.size();
  }
  EXPECT_GT(searched, 10u);
  EXPECT_GT(tiny, 3u);
}

}  // namespace
