// Two-class naive-Bayes decision per group of records: the log prior of each class plus,
// for every distinct evidence value of the group, its count times the log likelihood of
// the value under that class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ravo::infer {

// `group[i]` is record i's group (0 .. n_groups-1, or negative: no group), `value[i]` its
// evidence value (0 .. ll0.size()-1; read only for records of a group). Per group, the
// terms are added to the running score in the order in which the group's distinct values
// first occur among its records, so ties and rounding match a record-by-record tally.
// Class 0 when score0 >= score1 (ties, and minus infinity on both sides, go to class 0; a
// NaN score gives class 1). Throws std::out_of_range on a code outside its range.
std::vector<uint8_t> group_classes(std::span<const int64_t> group, std::span<const int64_t> value,
                                   std::size_t n_groups, std::span<const double> ll0, std::span<const double> ll1,
                                   double log_prior0, double log_prior1);

}  // namespace ravo::infer
