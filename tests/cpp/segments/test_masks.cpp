/*
 * Checks on literal arrays how a column turns into integer codes, how a level becomes a name, and
 * how coded rows are gathered by cell. levels_of gives sorted distinct values plus one index per
 * row, so values[code[i]] is row i's value again, and level_name formats such a value.
 */
#include "engine/segments/masks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace ravo::segments;

TEST(SegmentsCore, LevelsAscendingWithOneTrailingNaN) {
  const double col[] = {2.0, NAN, 0.0, 2.0, NAN, -1.0};
  Levels lv = levels_of(col, 6);
  ASSERT_EQ(lv.values.size(), 4u);
  EXPECT_EQ(lv.values[0], -1.0);
  EXPECT_EQ(lv.values[2], 2.0);
  EXPECT_TRUE(std::isnan(lv.values[3]));
  EXPECT_EQ(lv.code, (std::vector<std::int32_t>{2, 3, 1, 2, 3, 0}));
}

TEST(SegmentsCore, LevelNamesTruncateTowardZero) {
  EXPECT_EQ(level_name(2.7, "sex"), "2__sex");
  EXPECT_EQ(level_name(-1.5, "sex"), "-1__sex");
  EXPECT_EQ(level_name(0.0, "housing"), "0__housing");
  EXPECT_THROW(level_name(NAN, "sex"), std::domain_error);
  EXPECT_THROW(level_name(INFINITY, "sex"), std::overflow_error);
  // Beyond the 64-bit range the whole double is written out in full.
  EXPECT_EQ(level_name(1e19, "g"), "10000000000000000000__g");
  EXPECT_EQ(level_name(-9223372036854775808.0, "g"), "-9223372036854775808__g");
  // Doubles from 2^70 up lie 2^18 apart, so this is the very next one after 2^70 and its last
  // digits must survive.
  EXPECT_EQ(level_name(std::ldexp(1.0, 70) + std::ldexp(1.0, 18), "g"), "1180591620717411565568__g");
}

TEST(SegmentsCore, WholeNumberLevelsBeyondDoublePrecisionStayApart) {
  // 2^53 + 1 has no double of its own: a detour through double would merge it with big - 1.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  const std::int64_t col[] = {big, big - 1, big, INT64_MIN};
  LevelsOf<std::int64_t> lv = levels_of(col, 4);
  EXPECT_EQ(lv.values, (std::vector<std::int64_t>{INT64_MIN, big - 1, big}));
  EXPECT_EQ(lv.code, (std::vector<std::int32_t>{2, 1, 2, 0}));
  EXPECT_EQ(level_name(big, "g"), "9007199254740993__g");
  const std::uint64_t ucol[] = {UINT64_MAX, UINT64_MAX - 1};
  EXPECT_EQ(level_name(levels_of(ucol, 2).values[1], "g"), "18446744073709551615__g");
}

// The results fit smaller + t * (larger - smaller), whichever size comes first. t is not held to
// 0..1: -1 gives 3 - 7 = -4.
TEST(SegmentsCore, TargetSizes) {
  EXPECT_EQ(target_size(3, 10, std::int64_t{1}), 10);
  EXPECT_EQ(target_size(10, 3, std::int64_t{0}), 3);
  EXPECT_EQ(target_size(3, 10, 0.5), 6);  // 6.5 truncated
  EXPECT_EQ(target_size(3, 10, -1.0), -4);
}

TEST(SegmentsCore, CellPositionsKeepRowOrderAndDropOthers) {
  // Codes outside 0 to 3, here -1 and 7, belong to no cell.
  const std::int8_t cell[] = {3, 0, -1, 0, 2, 1, 7};
  CellPositions p = cell_positions(cell, 7);
  EXPECT_EQ(p[0], (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(p[1], (std::vector<std::int64_t>{5}));
  EXPECT_EQ(p[2], (std::vector<std::int64_t>{4}));
  EXPECT_EQ(p[3], (std::vector<std::int64_t>{0}));
}
