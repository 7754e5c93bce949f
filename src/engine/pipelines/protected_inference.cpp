/*
 * Decides a class for each group of records by adding weighted log likelihoods to two log priors.
 * The first pass checks every code it uses, so the later passes can index the tables directly. A
 * counting sort then lays the records out group by group, and each group's stretch is tallied and
 * scored by itself.
 */
#include "engine/pipelines/protected_inference.h"

#include <stdexcept>

namespace ravo::infer {

std::vector<uint8_t> group_classes(std::span<const int64_t> group, std::span<const int64_t> value,
                                   std::size_t n_groups, std::span<const double> ll0, std::span<const double> ll1,
                                   double log_prior0, double log_prior1) {
  const std::size_t n = group.size();
  const std::size_t n_values = ll0.size();
  if (value.size() != n) throw std::out_of_range("group and value codes differ in length");
  if (ll1.size() != n_values) throw std::out_of_range("the two likelihood tables differ in length");

  // Records of each group in record order: a stable counting sort by group.
  std::vector<std::size_t> start(n_groups + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t g = group[i];
    if (g < 0) continue;
    if (static_cast<uint64_t>(g) >= n_groups) throw std::out_of_range("group code out of range");
    const int64_t v = value[i];
    if (v < 0 || static_cast<uint64_t>(v) >= n_values) throw std::out_of_range("value code out of range");
    // Counting one slot ahead lets the prefix sum turn sizes into starts: sizes 2, 0, 3 give 0, 2,
    // 2, 5.
    ++start[static_cast<std::size_t>(g) + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
  std::vector<std::size_t> order(start[n_groups]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (group[i] >= 0) order[fill[static_cast<std::size_t>(group[i])]++] = i;
    }
  }

  std::vector<uint8_t> classes(n_groups, 0);
  // n_groups is no valid group, so every value starts unseen, and counts are reset only for values
  // a group holds.
  std::vector<std::size_t> seen_in(n_values, n_groups);  // group that last counted the value
  std::vector<int64_t> count(n_values, 0);
  std::vector<std::size_t> distinct;
  for (std::size_t g = 0; g < n_groups; ++g) {
    distinct.clear();
    for (std::size_t k = start[g]; k < start[g + 1]; ++k) {
      const auto v = static_cast<std::size_t>(value[order[k]]);
      if (seen_in[v] != g) {
        seen_in[v] = g;
        count[v] = 0;
        distinct.push_back(v);
      }
      ++count[v];
    }
    double s0 = log_prior0, s1 = log_prior1;
    for (std::size_t v : distinct) {
      // Listed values have a count of at least 1, so a likelihood of minus infinity never becomes
      // 0 * -inf, which is NaN.
      const double c = static_cast<double>(count[v]);
      s0 += c * ll0[v];
      s1 += c * ll1[v];
    }
    classes[g] = s0 >= s1 ? 0 : 1;
  }
  return classes;
}

}  // namespace ravo::infer
