#include "engine/analysis/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace ravo::analysis;

TEST(AnalysisSampling, IssueLabels) {
  struct Case {
    Cells c;
    double sampling, skew;
    std::string balance, skew_label;
  } cases[] = {
      {{30, 30, 20, 20}, 80, 0.2, "no_issue", "no_issue"},             // index exactly 80
      {{31, 30, 20, 19}, 80, 0.2, "low_unpriv_sample", "no_issue"},    // 39 against 61
      {{20, 20, 20, 20}, 101, 0.2, "low_unpriv_sample", "no_issue"},   // the unprivileged test comes first
      {{20, 20, 31, 30}, 80, 0.2, "low_priv_sample", "no_issue"},
      {{1, 3, 2, 2}, 0, 0.2, "no_issue", "skewed_priv_sample"},        // shares 0.5 and 0.25
      {{2, 2, 1, 3}, 0, 0.2, "no_issue", "skewed_unpriv_sample"},
      {{2, 3, 3, 2}, 0, 0.2, "no_issue", "no_issue"},                  // 3/5 - 2/5 is just below 0.2
  };
  for (const auto& k : cases) {
    SamplingIssues r = sampling_issues(k.c, k.sampling, k.skew);
    EXPECT_STREQ(r.presence, "no_issue");
    EXPECT_EQ(r.balance, k.balance);
    EXPECT_EQ(r.skew, k.skew_label);
  }
  SamplingIssues m = sampling_issues({100, 0, 100, 100}, 80, 0.2);
  EXPECT_STREQ(m.presence, "missing_sample");
  EXPECT_STREQ(m.balance, "missing_sample");
  EXPECT_STREQ(m.skew, "missing_sample");
}

TEST(AnalysisProfile, IndexOrderOfOperations) {
  EXPECT_EQ(std::trunc(profile_index(29.4, 19.6)), 149.0);
  EXPECT_EQ(std::trunc(profile_index(0.5, 0.0)), 600.0);
  EXPECT_STREQ(compare_with_average(120, 20), "within_avg_interval");
  EXPECT_STREQ(compare_with_average(79, 20), "below_average");
}

TEST(AnalysisRanks, TiesNaNAndGroups) {
  const double nan = std::nan("");
  std::vector<double> v{50, 50, 40, nan, 7, 7, 3};
  std::vector<std::size_t> g{0, 0, 0, 0, 1, 1, 1};
  auto r = average_rank_desc(v, g);
  EXPECT_EQ(r[0], 1.5);
  EXPECT_EQ(r[1], 1.5);
  EXPECT_EQ(r[2], 3.0);
  EXPECT_TRUE(std::isnan(r[3]));
  EXPECT_EQ(r[4], 1.5);
  EXPECT_EQ(r[6], 3.0);
}

TEST(AnalysisOrder, MixedNamesAndStableRows) {
  std::vector<SegmentKey> keys{{1, 0, "b"}, {0, 10, ""}, {1, 0, "a"}, {0, 2, ""}};
  auto ranks = key_ranks(keys);
  EXPECT_EQ(ranks, (std::vector<std::size_t>{3, 1, 2, 0}));
  const double nan = std::nan("");
  std::vector<std::size_t> seg{0, 0, 0, 1};
  std::vector<double> second{nan, 2, 2, 1};
  EXPECT_EQ(order_rows(seg, false, second, false), (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_EQ(order_rows(seg, true, second, true), (std::vector<std::size_t>{1, 2, 0, 3}));
}

TEST(AnalysisCorrelation, MaskedRowsAndParallelAgree) {
  std::vector<double> x(2 * 1000), y(1000);
  std::vector<std::uint8_t> a(1000), b(1000, 1);
  for (std::size_t i = 0; i < 1000; ++i) {
    x[i] = static_cast<double>(i % 17);
    x[1000 + i] = 3.0;
    y[i] = static_cast<double>(i % 17) * 2 + 1;
    a[i] = i % 3 == 0;
  }
  Columns c{x.data(), 1000, 2};
  auto one = masked_pearson(c, y.data(), a.data());
  EXPECT_DOUBLE_EQ(one[0], 1.0);
  EXPECT_TRUE(std::isnan(one[1]));  // constant column
  // Each segment's three correlations equal those of its rows, and of its groups' rows, alone.
  std::vector<double> prot(1000);
  std::vector<std::uint8_t> priv(1000), unpriv(1000), odd(1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    prot[i] = static_cast<double>(i % 5 == 0);
    priv[i] = i % 5 == 0;
    unpriv[i] = i % 5 == 1 || i % 5 == 2;
    odd[i] = i % 2;
  }
  std::vector<const std::uint8_t*> masks(40, a.data());
  masks[5] = b.data();
  masks[7] = odd.data();
  auto all = segment_correlations_all(c, prot.data(), y.data(), masks, priv.data(), unpriv.data());
  for (std::size_t s = 0; s < masks.size(); ++s) {
    std::vector<std::uint8_t> mp(1000), mu(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
      mp[i] = masks[s][i] && priv[i];
      mu[i] = masks[s][i] && unpriv[i];
    }
    EXPECT_EQ(all[s].proxy[0], masked_pearson(c, prot.data(), masks[s])[0]);
    EXPECT_EQ(all[s].priv[0], masked_pearson(c, y.data(), mp.data())[0]);
    EXPECT_EQ(all[s].unpriv[0], masked_pearson(c, y.data(), mu.data())[0]);
    EXPECT_TRUE(std::isnan(all[s].proxy[1]));
  }
}

// Many large segments, run in parallel: every segment's correlations equal those of its
// own rows, also where one row is in both groups.
TEST(AnalysisCorrelation, ManyLargeSegmentsAgree) {
  const std::size_t n = 300000, p = 2;
  std::vector<double> x(p * n), y(n), prot(n);
  std::vector<std::uint8_t> priv(n), unpriv(n), both(n, 1);
  std::uint64_t r = 7;
  auto next = [&r] {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return r >> 33;
  };
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(next() % 1000) / 7.0;
    x[n + i] = static_cast<double>(next() % 3);
    y[i] = static_cast<double>(next() % 2);
    prot[i] = static_cast<double>(next() % 2);
    priv[i] = prot[i] == 1.0;
    unpriv[i] = prot[i] == 0.0;
  }
  std::vector<std::vector<std::uint8_t>> owned;
  for (std::size_t s = 0; s < 12; ++s) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = s < 8 ? (i % (s + 1)) != 0 || s == 0 : (next() % 3) == 0;
    owned.push_back(std::move(m));
  }
  std::vector<const std::uint8_t*> masks;
  for (auto& m : owned) masks.push_back(m.data());
  Columns c{x.data(), n, p};
  for (const std::uint8_t* unp : {unpriv.data(), both.data()}) {
    auto all = segment_correlations_all(c, prot.data(), y.data(), masks, priv.data(), unp);
    for (std::size_t s = 0; s < masks.size(); ++s) {
      std::vector<std::uint8_t> mp(n), mu(n);
      for (std::size_t i = 0; i < n; ++i) {
        mp[i] = masks[s][i] && priv[i];
        mu[i] = masks[s][i] && unp[i];
      }
      auto proxy = masked_pearson(c, prot.data(), masks[s]), cp = masked_pearson(c, y.data(), mp.data()),
           cu = masked_pearson(c, y.data(), mu.data());
      for (std::size_t j = 0; j < p; ++j) {
        EXPECT_EQ(all[s].proxy[j], proxy[j]) << s << " " << j;
        EXPECT_EQ(all[s].priv[j], cp[j]) << s << " " << j;
        EXPECT_EQ(all[s].unpriv[j], cu[j]) << s << " " << j;
      }
    }
  }
}

TEST(AnalysisColumns, ColumnMajorCopyOfAnyLayout) {
  const std::size_t n = 1500, p = 3;
  std::vector<double> a(n * 2 * p);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i);
  // Every other column of a row-major n x 2p matrix, and the same matrix read transposed.
  for (RowMatrix m : {RowMatrix{a.data(), n, p, 2 * static_cast<std::ptrdiff_t>(p), 2},
                      RowMatrix{a.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)}}) {
    auto c = column_major(m);
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[j * n + i], m.data[i * m.row_stride + j * m.col_stride]);
  }
}
