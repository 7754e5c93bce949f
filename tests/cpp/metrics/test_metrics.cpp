/*
 * Checks the counting kernels behind the fairness metrics on small columns worked out by hand, and
 * on long ones that reach the parallel paths. Predictions, labels and groups go in as typed
 * columns, a rate and an outcome key select what is counted, and numerator and denominator come
 * back separately for ratio to divide. Groups can also be given as raw fixed-width bytes or as
 * small codes, and those forms must count exactly as the numeric group column does. The remaining
 * tests pin rounding, summation, neighbour and prediction-change arithmetic, some of it to the
 * last bit.
 */
#include "engine/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rm = ravo::metrics;

namespace {

// Holds the value both as integer and as double, so one key can be compared with either kind of
// column.
rm::Key key(int64_t v) { return {v, static_cast<double>(v)}; }

TEST(MetricKernels, CountsOfOneColumnPair) {
  std::vector<int64_t> pred = {1, 0, 1, 1, 0}, label = {1, 1, 1, 0, 0};
  auto p = rm::Column::of(std::span<const int64_t>(pred)), l = rm::Column::of(std::span<const int64_t>(label));
  struct Case {
    rm::Rate rate;
    int64_t outcome, num, den;
  } cases[] = {
      {rm::Rate::Accuracy, 0, 3, 5},   // equal pairs / rows
      {rm::Rate::LabelRate, 1, 2, 3},  // true positives / favourable labels
      {rm::Rate::LabelRate, 0, 1, 2},  // true negatives / unfavourable labels
      {rm::Rate::Parity, 1, 3, 5},     // favourable predictions / rows
  };
  for (auto c : cases) {
    // Accuracy counts equal pairs of either value, so its outcome of 0 does not narrow the count:
    // rows 0, 2 and 4 match.
    rm::Counts got = rm::count(c.rate, p, &l, key(c.outcome));
    EXPECT_EQ(got.num, c.num);
    EXPECT_EQ(got.den, c.den);
  }
  // Parity looks at predictions alone, so it takes no label column; rows 1 and 4 predict 0.
  EXPECT_EQ(rm::count(rm::Rate::Parity, p, nullptr, key(0)).num, 2);
}

TEST(MetricKernels, IntegerAndDoubleColumnsCompareByValue) {
  std::vector<int64_t> pred = {1, 0, 2};
  std::vector<double> label = {1.0, 0.5, 2.0};
  auto p = rm::Column::of(std::span<const int64_t>(pred));
  auto l = rm::Column::of(std::span<const double>(label));
  // Row 1 compares 0 with 0.5. Converting the label to an integer first would make them equal and
  // give 3.
  EXPECT_EQ(rm::count(rm::Rate::Accuracy, p, &l, key(0)).num, 2);
  rm::Counts tp = rm::count(rm::Rate::LabelRate, p, &l, key(2));
  EXPECT_EQ(tp.num, 1);
  EXPECT_EQ(tp.den, 1);
}

TEST(MetricKernels, GroupsInOnePassAndEqualGroupValuesCountTwice) {
  std::vector<int64_t> pred = {1, 0, 1, 1}, label = {1, 1, 0, 1}, prot = {7, 7, 3, 9};
  auto p = rm::Column::of(std::span<const int64_t>(pred)), l = rm::Column::of(std::span<const int64_t>(label)),
       g = rm::Column::of(std::span<const int64_t>(prot));
  // Group 7 is rows 0 and 1, both labelled 1 with one predicted 1, hence 1 of 2. Group 3 is row 2,
  // whose label is 0, hence 0 of 0. Row 3 holds 9 and counts in neither.
  auto c = rm::count_groups(rm::Rate::LabelRate, p, &l, g, key(7), key(3), key(1));
  EXPECT_EQ(c[0].num, 1);
  EXPECT_EQ(c[0].den, 2);
  EXPECT_EQ(c[1].num, 0);
  EXPECT_EQ(c[1].den, 0);
  auto same = rm::count_groups(rm::Rate::Parity, p, nullptr, g, key(7), key(7), key(1));
  EXPECT_EQ(same[0].den, 2);
  EXPECT_EQ(same[1].den, 2);
  EXPECT_EQ(same[0].num, 1);
}

TEST(MetricKernels, ThreadedPassesCountLikeOnePass) {
  // An odd row count cannot be cut into an even number of equal chunks, so a lost or repeated
  // remainder would show in the totals.
  const std::size_t n = 3'000'001;
  std::vector<int64_t> pred(n), label(n);
  std::vector<double> prot(n);
  int64_t tp0 = 0, pos0 = 0, tp1 = 0, pos1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pred[i] = (i * 7) % 3 == 0;
    label[i] = (i * 11) % 5 < 2;
    prot[i] = static_cast<double>(i % 3);
    const bool lp = label[i] == 1, hit = lp && pred[i] == label[i];
    // The comma keeps both updates under the one condition. Rows whose group value is 0 fall
    // through both tests and count nowhere.
    if (prot[i] == 1.0) tp0 += hit, pos0 += lp;
    if (prot[i] == 2.0) tp1 += hit, pos1 += lp;
  }
  auto lc = rm::Column::of(std::span<const int64_t>(label));
  auto c = rm::count_groups(rm::Rate::LabelRate, rm::Column::of(std::span<const int64_t>(pred)), &lc,
                            rm::Column::of(std::span<const double>(prot)), key(1), key(2), key(1));
  EXPECT_EQ(c[0].num, tp0);
  EXPECT_EQ(c[0].den, pos0);
  EXPECT_EQ(c[1].num, tp1);
  EXPECT_EQ(c[1].den, pos1);
}

TEST(MetricKernels, RatioOfNothingIsNan) {
  EXPECT_TRUE(std::isnan(rm::ratio(0, 0)));
  EXPECT_EQ(rm::ratio(1, 3), 1.0 / 3.0);
}

TEST(MetricKernels, RoundsLikeTheArrayLibrary) {
  // numpy.round: rint(x * 100) / 100, so 0.675 (stored a little below) still goes up.
  EXPECT_EQ(rm::round_decimals(0.675, 2), 0.68);
  // 12.5 lies exactly between two integers and rint takes the even one, so this goes down to 0.12,
  // while 67.5 above goes up to 68.
  EXPECT_EQ(rm::round_decimals(0.125, 2), 0.12);
  EXPECT_EQ(rm::round_decimals(2.0 / 3.0, 2), 0.67);
  EXPECT_TRUE(std::isnan(rm::round_decimals(std::nan(""), 2)));
}

TEST(MetricKernels, PairwiseSumFollowsTheArrayLibrary) {
  std::vector<double> v;
  // The tenths are not exact in binary, so the order of the additions decides the last bit of the
  // sum.
  for (int i = 1; i <= 200; ++i) v.push_back(0.1 * i);
  // numpy.sum gives 2010.0; a running sum gives 2010.0000000000002.
  EXPECT_EQ(rm::pairwise_sum(v.data(), v.size()), 2010.0);
  EXPECT_EQ(rm::pairwise_sum(v.data(), 0), 0.0);
}

TEST(MetricKernels, ConsistencyOverFirstNeighbours) {
  // Three rows, two neighbours each, using the first two: row 0 differs from one of them.
  std::vector<double> pred = {1, 0, 0};
  // Neighbours are stored row after row, two per row: {0, 1}, {1, 2}, {2, 1}. Row 0 predicts 1
  // while its neighbours average 0.5, and the other rows agree with theirs, so the result is 1 -
  // 0.5/3.
  std::vector<int64_t> idx = {0, 1, 1, 2, 2, 1};
  double c = rm::consistency(pred, idx.data(), 3, 2, 2);
  EXPECT_DOUBLE_EQ(c, 1.0 - (0.5 + 0 + 0) / 3.0);
}

TEST(MetricKernels, CounterfactualHitsAndPredictionChanges) {
  std::vector<uint8_t> examined = {1, 1, 0}, target = {0, 0, 1};
  // Row 0 lists row 2, the only target, and row 1 lists none. Row 2 is not examined, so its own
  // neighbours do not matter: one hit among two examined rows.
  std::vector<int64_t> idx = {0, 2, 1, 0, 2, 0};
  auto hits = rm::counterfactual_hits(examined, target, idx.data(), 3, 2);
  EXPECT_EQ(hits[0], 1);
  EXPECT_EQ(hits[1], 2);

  // Row 3 starts as neither positive nor negative and ends positive. It is no change from one side
  // to the other, but it does count in the difference of the positive totals.
  std::vector<uint8_t> ip = {1, 1, 0, 0}, in = {0, 0, 1, 0}, fp = {0, 1, 1, 1}, fn = {1, 0, 0, 0};
  auto ch = rm::prediction_changes(ip, in, fp, fn);
  EXPECT_EQ(ch[0], 1);   // pos -> neg
  EXPECT_EQ(ch[1], 1);   // neg -> pos
  EXPECT_EQ(ch[2], 1);   // 3 - 2
  EXPECT_EQ(ch[3], 0);   // 1 - 1
}

// Fixed-width values (NumPy unicode elements) of every width the kernels special-case, and
// one they compare byte by byte.
class ByteCodes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ByteCodes, CodesFollowTheBytes) {
  const std::size_t w = GetParam();
  // Only the first byte differs between values; the rest are zero, as in a short text padded to
  // its width.
  auto value = [&](char c) {
    std::string v(w, '\0');
    v[0] = c;
    return v;
  };
  const std::string order = "abacbbdc";
  std::string data;
  for (char c : order) data += value(c);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

  std::vector<std::string> distinct;
  std::vector<int64_t> codes(order.size());
  // The 8 before distinct limits how many different values are accepted. The row count is also 8
  // here, but it is a separate argument.
  ASSERT_TRUE(rm::byte_codes(bytes, w, order.size(), 8, distinct, codes.data()));
  EXPECT_EQ(codes, (std::vector<int64_t>{0, 1, 0, 2, 1, 1, 3, 2}));  // first-occurrence order
  EXPECT_EQ(distinct.size(), 4u);
  // The list is emptied so that the second call starts afresh. With room for three, a, b and c
  // fill it and the d in row 6 makes the call return false.
  distinct.clear();
  EXPECT_FALSE(rm::byte_codes(bytes, w, order.size(), 3, distinct, codes.data()));  // a fourth value

}

// Long columns: the values after the first stretch are coded in parallel; one that first
// appears late (or that differs only in its last byte) still takes the next code, in order.
TEST_P(ByteCodes, LateValuesKeepFirstOccurrenceOrder) {
  const std::size_t w = GetParam(), n = 300000;
  auto value = [&](int v) {
    std::string b(w, '\0');
    b[0] = 'k';
    // Values share everything but the last byte, so a comparison that stopped early would merge
    // them.
    b[w - 1] = static_cast<char>('0' + v);
    return b;
  };
  std::vector<int> which(n);
  for (std::size_t i = 0; i < n; ++i) which[i] = i % 7 == 3 ? 1 : 0;
  which[250001] = 2;
  // This is the very last row, so its value is new at the end of the final chunk.
  which[299999] = 3;
  std::string data;
  for (int v : which) data += value(v);
  std::vector<std::string> distinct;
  // Filled with -1, which no row expects, so a row left unwritten fails the comparison below.
  std::vector<int64_t> codes(n, -1);
  ASSERT_TRUE(rm::byte_codes(reinterpret_cast<const unsigned char*>(data.data()), w, n, 64, distinct, codes.data()));
  // First occurrences: 0 at row 0, 1 at row 3, then 2 and 3 late.
  ASSERT_EQ(distinct.size(), 4u);
  for (int v = 0; v < 4; ++v) EXPECT_EQ(distinct[v], value(v));
  // Fatal on purpose of volume: a shifted code would otherwise report a failure for up to 300000
  // rows.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(codes[i], which[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Widths, ByteCodes, ::testing::Values(4, 8, 12, 16, 20, 24, 28, 32, 40));

// Group counts read from the texts' bytes equal those of the same groups given as numbers,
// whichever byte tells the values apart (the first, or the last of a word or of the tail).
class ByteGroups : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ByteGroups, CountAsTheGroupColumnDoes) {
  const std::size_t w = GetParam();
  std::vector<int64_t> pred = {1, 0, 1, 1, 0, 1, 0, 1}, label = {1, 1, 1, 0, 0, 1, 0, 0};
  std::vector<int64_t> prot = {5, 5, 7, 7, 9, 5, 7, 9};  // 9: neither group
  auto p = rm::Column::of(std::span<const int64_t>(pred)), l = rm::Column::of(std::span<const int64_t>(label));
  auto g = rm::Column::of(std::span<const int64_t>(prot));
  // The deciding byte is the first, the last, or byte 7, which ends the first eight-byte word.
  // Widths up to 8 have no separate byte 7 case and repeat the last byte.
  for (std::size_t at : {std::size_t{0}, w - 1, w > 8 ? std::size_t{7} : w - 1}) {
    auto value = [&](int64_t v) {
      std::string b(w, 'x');
      b[at] = static_cast<char>('0' + v);
      return b;
    };
    std::string data;
    for (int64_t v : prot) data += value(v);
    // These strings own the bytes that a and b point to, so they must outlive the checks. Likewise
    // data is complete before its pointer is taken, since appending could move it.
    const std::string k5 = value(5), k7 = value(7);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const auto* a = reinterpret_cast<const unsigned char*>(k5.data());
    const auto* b = reinterpret_cast<const unsigned char*>(k7.data());
    for (rm::Rate rate : {rm::Rate::Accuracy, rm::Rate::LabelRate, rm::Rate::Parity}) {
      auto check = [&](const unsigned char* k0, const unsigned char* k1, int64_t g0, int64_t g1) {
        // The numeric column is the yardstick: the same rates and keys must give equal counts when
        // the groups are read from bytes. For the null key, -1 stands in because prot does not
        // contain it.
        auto want = rm::count_groups(rate, p, &l, g, key(g0), key(g1), key(1));
        auto got = rm::count_byte_groups(rate, p, &l, bytes, w, k0, k1, key(1));
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(got[k].num, want[k].num) << w << " " << at;
          EXPECT_EQ(got[k].den, want[k].den) << w << " " << at;
        }
      };
      check(a, b, 5, 7);
      check(a, a, 5, 5);         // equal group values: the rows count in both
      check(nullptr, b, -1, 7);  // a null key matches no row
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ByteGroups, ::testing::Values(4, 8, 12, 20, 24, 28, 32, 40));

TEST(MetricKernels, CodedGroupsCountAsTheGroupColumnDoes) {
  std::vector<int64_t> pred = {1, 0, 1, 1, 0, 1}, label = {1, 1, 1, 0, 0, 1}, prot = {5, 5, 7, 7, 9, 5};
  // Codes mirror prot: 5 becomes 0 for the first group, 7 becomes 1 for the second, and 9 becomes
  // 2 for neither.
  std::vector<uint8_t> coded = {0, 0, 1, 1, 2, 0};
  auto p = rm::Column::of(std::span<const int64_t>(pred)), l = rm::Column::of(std::span<const int64_t>(label));
  auto g = rm::Column::of(std::span<const int64_t>(prot));
  for (rm::Rate rate : {rm::Rate::Accuracy, rm::Rate::LabelRate, rm::Rate::Parity}) {
    auto want = rm::count_groups(rate, p, &l, g, key(5), key(7), key(1));
    auto got = rm::count_coded_groups(rate, p, &l, coded.data(), false, key(1));
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(got[k].num, want[k].num);
      EXPECT_EQ(got[k].den, want[k].den);
    }
    // With the flag set, rows coded 0 count in the second group as well, so the second result must
    // equal that of group 5: rows 0, 1 and 5.
    auto both = rm::count_coded_groups(rate, p, &l, coded.data(), true, key(1));  // equal group values
    auto want_both = rm::count_groups(rate, p, &l, g, key(5), key(5), key(1));
    EXPECT_EQ(both[1].num, want_both[1].num);
    EXPECT_EQ(both[1].den, want_both[1].den);
  }
}

}  // namespace
