#include "engine/pipelines/protected_inference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using ravo::infer::group_classes;

namespace {

const double kHalf = std::log(0.5);

std::vector<uint8_t> classes(const std::vector<int64_t>& group, const std::vector<int64_t>& value, std::size_t groups,
                             const std::vector<double>& l0, const std::vector<double>& l1, double p0 = 0.5,
                             double p1 = 0.5) {
  std::vector<double> ll0, ll1;
  for (double v : l0) ll0.push_back(std::log(v));
  for (double v : l1) ll1.push_back(std::log(v));
  return group_classes(group, value, groups, ll0, ll1, std::log(p0), std::log(p1));
}

TEST(ProtectedInference, CountsWeighTheLogLikelihoods) {
  // Value 0 seen three times, value 1 once: 3 ln .6 + ln .2 < 3 ln .4 + ln .8.
  EXPECT_EQ(classes({0, 0, 0, 0}, {0, 0, 1, 0}, 1, {0.6, 0.2}, {0.4, 0.8}), std::vector<uint8_t>{1});
  // Seen once each, the first value decides.
  EXPECT_EQ(classes({0, 0}, {0, 1}, 1, {0.6, 0.2}, {0.4, 0.25}), std::vector<uint8_t>{0});
}

TEST(ProtectedInference, TiesAndImpossibleValues) {
  // Equal likelihoods under equal priors: class 0.
  EXPECT_EQ(classes({0, 1}, {0, 1}, 2, {0.3, 0.7}, {0.3, 0.7}), (std::vector<uint8_t>{0, 0}));
  // Likelihood 0 under class 0 decides against it; 0 under both is a tie.
  EXPECT_EQ(classes({0, 0, 1}, {0, 1, 2}, 2, {0.9, 0.0, 0.0}, {0.1, 0.5, 0.0}), (std::vector<uint8_t>{1, 0}));
  // A NaN score makes the comparison false.
  std::vector<double> ll0{std::numeric_limits<double>::quiet_NaN()}, ll1{0.0};
  EXPECT_EQ(group_classes(std::vector<int64_t>{0}, std::vector<int64_t>{0}, 1, ll0, ll1, kHalf, kHalf),
            std::vector<uint8_t>{1});
}

TEST(ProtectedInference, PriorsAndRecordsWithoutGroup) {
  // The prior alone decides a group without records.
  EXPECT_EQ(classes({-1, -1}, {0, 0}, 2, {0.5}, {0.5}, 0.3, 0.7), (std::vector<uint8_t>{1, 1}));
  // A record without group (negative code) is not counted, whatever its value code.
  EXPECT_EQ(classes({0, -1, -1}, {0, 99, 99}, 1, {0.6}, {0.4}), std::vector<uint8_t>{0});
}

TEST(ProtectedInference, RefusesCodesOutOfRange) {
  EXPECT_THROW(classes({2}, {0}, 2, {0.5}, {0.5}), std::out_of_range);
  EXPECT_THROW(classes({0}, {1}, 1, {0.5}, {0.5}), std::out_of_range);
  EXPECT_THROW(classes({0, 0}, {0}, 1, {0.5}, {0.5}), std::out_of_range);
}

}  // namespace
