// Whole-tree growth reads a row's bins and codes from a shared table of keys when a column
// has a slot in it, else from the column's own arrays: both give the same tree.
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
  std::size_t n = 5000;
  std::vector<double> y, v, w, c, s;  // target, two continuous, one categorical (as codes), score
  std::vector<std::int32_t> codes, order_v, order_w;
  std::vector<std::uint8_t> missing = {0, 0, 0, 0};
  ColumnBins bins_v, bins_w;
  std::vector<std::uint16_t> keys;  // per row: bin of v, bin of w, code of c
  static constexpr std::size_t kStride = 32;

  Table() {
    std::mt19937_64 gen(21);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> four(0, 3);
    for (std::size_t r = 0; r < n; ++r) {
      const int k = four(gen);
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
    gc.n_codes = 4;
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

TEST(TreeGrow, KeyTableAndColumnArraysGrowTheSameTree) {
  const Table t;
  Problem p;
  p.kind = Kind::Proxy;
  p.n_rows = t.n;
  p.n_cols = 4;
  p.y = {t.y.data(), true};
  p.cols = {{t.v.data(), true}, {t.w.data(), true}, {t.c.data(), true}, {t.s.data(), true}};
  p.score_feature = 3;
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

}  // namespace
