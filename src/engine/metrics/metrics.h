// Counting kernels of the accuracy and fairness metrics: single passes over the
// prediction, label and protected-attribute columns, with the rounding and summation
// orders of the array library the results are compared against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ravo::metrics {

// A one-dimensional column seen natively: integers (booleans and narrower integers are
// widened by the caller) or doubles. Exactly one pointer is set.
struct Column {
  const int64_t* i = nullptr;
  const double* d = nullptr;
  std::size_t n = 0;
  static Column of(std::span<const int64_t> v) { return {v.data(), nullptr, v.size()}; }
  static Column of(std::span<const double> v) { return {nullptr, v.data(), v.size()}; }
};

// A scalar in the type of the column it is compared with: an integer column meets an
// integer, a double column a double (integers promoted, as the array library does).
struct Key {
  int64_t i = 0;
  double d = 0.0;
};

// What a rate counts: its numerator and its denominator over the rows.
enum class Rate {
  Accuracy,   // pred == label / rows
  LabelRate,  // (pred == label and label == outcome) / (label == outcome)
  Parity,     // pred == outcome / rows (label not read)
};

struct Counts {
  int64_t num = 0;
  int64_t den = 0;
};

// One pass over the whole columns. `label` may be null for Parity.
Counts count(Rate rate, const Column& pred, const Column* label, Key outcome);

// One pass for two groups: rows whose protected value equals `priv` (index 0) and `unpriv`
// (index 1); a row counts in both when the two values are equal. Large columns are split
// among a few threads; integer counts make the result independent of the split.
std::array<Counts, 2> count_groups(Rate rate, const Column& pred, const Column* label, const Column& prot, Key priv,
                                   Key unpriv, Key outcome);

// count_groups with the groups given as one code per row: 0 privileged, 1 unprivileged, any
// other value neither (`same_group`: the two group values are equal, code 0 counts in both).
std::array<Counts, 2> count_coded_groups(Rate rate, const Column& pred, const Column* label, const uint8_t* groups,
                                         bool same_group, Key outcome);

// count_groups over a protected column of n fixed-width values of `itemsize` bytes, in one
// pass: a row is privileged where its bytes equal `priv`, unprivileged where they equal
// `unpriv` (both when the two are equal); a null key matches no value.
std::array<Counts, 2> count_byte_groups(Rate rate, const Column& pred, const Column* label, const unsigned char* data,
                                        std::size_t itemsize, const unsigned char* priv, const unsigned char* unpriv,
                                        Key outcome);

// Runs f(begin, end) over [0, n) split among a few threads when n is large.
void parallel_rows(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f);

// num / den, NaN when den is 0.
double ratio(int64_t num, int64_t den);

// Rounds to `decimals` places as the array library does: rint(x * 10^d) / 10^d.
double round_decimals(double x, int decimals);

// Sum with the array library's pairwise summation (8-way unrolled blocks of up to 128).
double pairwise_sum(const double* a, std::size_t n);
inline double mean(const double* a, std::size_t n) { return pairwise_sum(a, n) / static_cast<double>(n); }

// Codes of n fixed-width elements of `itemsize` bytes by their bytes: out[i] is the position
// of element i's bytes in `distinct`, which grows (in first-occurrence order) as new values
// appear. Returns false, with `out` incomplete, once more than `max_distinct` values appear:
// the search is meant for the few values of a group or label column.
bool byte_codes(const unsigned char* data, std::size_t itemsize, std::size_t n, std::size_t max_distinct,
                std::vector<std::string>& distinct, int64_t* out);

// Element-wise mask of column == key.
std::vector<uint8_t> equal_mask(const Column& c, Key key);

// 1 - mean over rows i of |pred[i] - mean(pred[idx[i, 0..use)])|, unrounded. idx is row-major
// n x k; every index must be < pred.size().
double consistency(std::span<const double> pred, const int64_t* idx, std::size_t n, std::size_t k,
                   std::size_t use);

// Among rows with examined[i], how many have a neighbour j (any of the k) with target[j].
// Returns {counted, examined}.
std::array<int64_t, 2> counterfactual_hits(std::span<const uint8_t> examined, std::span<const uint8_t> target,
                                           const int64_t* idx, std::size_t n, std::size_t k);

// Transitions between two prediction vectors of equal length, each already compared with
// the two outcome labels: {pos->neg, neg->pos, #final pos - #initial pos, #final neg - #initial neg}.
std::array<int64_t, 4> prediction_changes(std::span<const uint8_t> i_pos, std::span<const uint8_t> i_neg,
                                          std::span<const uint8_t> f_pos, std::span<const uint8_t> f_neg);

}  // namespace ravo::metrics
