/*
 * Computes quantiles by interpolating between two neighbouring sorted values, and turns continuous
 * columns into bin numbers. The entry points differ in how they reach the sorted data (a span, a
 * callback or a private copy), but all take their positions from bracket. Integer variants repeat
 * the interpolation inline because their difference must be taken before conversion to double.
 * bin_columns ties the parts together: it sorts a training column, derives its edges, then bins
 * training and validation rows with the same edges.
 */
#include "engine/data/quantile.h"

#include "engine/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace ravo {
namespace {

// A product kept apart from the following add/subtract: NumPy rounds each operation
// separately, so no fused multiply-add may be formed here.
inline double product(double a, double b) {
  // The volatile store forces the product to be rounded to a double before the caller adds or
  // subtracts it.
  volatile double p = a * b;
  return p;
}

// NumPy's _lerp: a + (b-a)*t, or b - (b-a)*(1-t) from t >= 0.5 on.
inline double lerp(double a, double b, double t) {
  double diff = b - a;
  if (t >= 0.5) return b - product(diff, 1.0 - t);
  return a + product(diff, t);
}

// Neighbouring order statistics of level q among n sorted values, with NumPy's bound
// handling: at or above the last index both sides are the last value and gamma counts
// from index -1.
struct Bracket {
  std::size_t prev, next;
  double gamma;
};

// Needs n >= 1, since n - 1 would wrap at zero. For n = 5 and q = 0.375, h is 1.5, so the
// neighbours are 1 and 2 and gamma is 0.5.
Bracket bracket(std::size_t n, double q) {
  const double h = static_cast<double>(n - 1) * q;
  double prev_idx = std::floor(h);
  std::size_t prev, next;
  if (h >= static_cast<double>(n - 1)) {
    prev = next = n - 1;
    // For n = 5 and q = 1, gamma becomes 4 + 1 = 5. Both sides are the same element, so with
    // finite values the difference is zero and gamma has no effect.
    prev_idx = -1.0;
  } else if (h < 0.0) {
    prev = next = 0;
    prev_idx = 0.0;
  } else {
    prev = static_cast<std::size_t>(prev_idx);
    next = prev + 1;
  }
  return {prev, next, h - prev_idx};
}

}  // namespace

void check_quantile_levels(std::span<const double> levels) {
  for (double q : levels) {
    // The negated form also rejects NaN, which fails both comparisons.
    if (!(q >= 0.0 && q <= 1.0)) throw QuantileLevelError("Quantiles must be in the range [0, 1]");
  }
}

double quantile_sorted(std::span<const double> s, double q) {
  const std::size_t n = s.size();
  if (n == 0) throw EmptyQuantileError("cannot take a quantile of no values");
  // Sorted with NaNs last: one NaN makes every quantile NaN.
  if (std::isnan(s[n - 1])) return s[n - 1];
  const Bracket b = bracket(n, q);
  return lerp(s[b.prev], s[b.next], b.gamma);
}

double quantile_sorted_at(std::size_t n, double q, const std::function<double(std::size_t)>& at) {
  if (n == 0) throw EmptyQuantileError("cannot take a quantile of no values");
  // The last value is read first because NaNs sort to the end, so this one read detects any of
  // them.
  const double last = at(n - 1);
  if (std::isnan(last)) return last;
  const Bracket b = bracket(n, q);
  return lerp(at(b.prev), at(b.next), b.gamma);
}

double quantile_sorted_int_at(std::size_t n, double q, const std::function<std::int64_t(std::size_t)>& at) {
  if (n == 0) throw EmptyQuantileError("cannot take a quantile of no values");
  const auto [prev, next, t] = bracket(n, q);
  const std::int64_t lo = at(prev), hi = at(next);
  const double a = static_cast<double>(lo), b = static_cast<double>(hi);
  // Subtracting as integers keeps differences that conversion would lose: 9007199254740992 and
  // 9007199254740993 become the same double, yet differ by 1 here.
  const double diff = static_cast<double>(hi - lo);
  return t >= 0.5 ? b - product(diff, 1.0 - t) : a + product(diff, t);
}

namespace {
std::vector<double> sort_with_nans_last(std::vector<double> v) {
  // NaNs would break the strict weak ordering std::sort requires, so they are moved behind mid and
  // left out of the sort.
  auto mid = std::partition(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
  std::sort(v.begin(), mid);
  return v;
}
}  // namespace

std::vector<double> quantiles(std::span<const double> values, std::span<const double> levels) {
  check_quantile_levels(levels);
  if (values.empty()) throw EmptyQuantileError("cannot take quantiles of no values");
  std::vector<double> s = sort_with_nans_last(std::vector<double>(values.begin(), values.end()));
  std::vector<double> out;
  out.reserve(levels.size());
  for (double q : levels) out.push_back(quantile_sorted(s, q));
  return out;
}

std::vector<double> quantiles(std::span<const int64_t> values, std::span<const double> levels) {
  check_quantile_levels(levels);
  if (values.empty()) throw EmptyQuantileError("cannot take quantiles of no values");
  // Integer order statistics: NumPy subtracts them as integers before scaling.
  std::vector<int64_t> s(values.begin(), values.end());
  std::sort(s.begin(), s.end());
  const std::size_t n = s.size();
  std::vector<double> out;
  out.reserve(levels.size());
  for (double q : levels) {
    const auto [prev, next, t] = bracket(n, q);
    const double a = static_cast<double>(s[prev]), b = static_cast<double>(s[next]);
    const double diff = static_cast<double>(s[next] - s[prev]);
    out.push_back(t >= 0.5 ? b - product(diff, 1.0 - t) : a + product(diff, t));
  }
  return out;
}

Binner::Binner(std::vector<double> edges) : edges_(std::move(edges)) {
  // A NaN among several edges already fails these comparisons, but a single edge has no neighbour
  // to compare with, so the next loop checks for NaN separately.
  for (std::size_t i = 1; i < edges_.size() && sorted_; ++i) sorted_ = edges_[i - 1] <= edges_[i];
  for (double e : edges_) sorted_ = sorted_ && !std::isnan(e);
}

std::size_t Binner::bin(double v) const {
  // The index of the first edge not less than v equals the number of edges below it: edges 1, 2, 3
  // and v = 2 give bin 1.
  if (sorted_) return static_cast<std::size_t>(std::lower_bound(edges_.begin(), edges_.end(), v) - edges_.begin());
  std::size_t k = 0;
  for (double e : edges_) k += e < v;
  return k;
}

std::vector<std::vector<double>> bin_columns(const double* train, std::size_t n_train, const double* valid,
                                             std::size_t n_valid, std::size_t ncols,
                                             const std::vector<std::size_t>& cont,
                                             std::span<const double> levels, double* out_train,
                                             double* out_valid) {
  check_quantile_levels(levels);
  // Checked before anything is written, so this error leaves the outputs untouched and does not
  // arise inside a worker.
  if (!cont.empty() && n_train == 0) throw EmptyQuantileError("cannot take quantiles of no values");
  if (n_train && ncols) std::memcpy(out_train, train, n_train * ncols * sizeof(double));
  if (n_valid && ncols) std::memcpy(out_valid, valid, n_valid * ncols * sizeof(double));
  std::vector<std::vector<double>> edges(cont.size());

  // Each call writes only its own column and its own slot of the presized edges, so no locking is
  // needed as long as cont holds no column twice. Values are read from the inputs, not from the
  // copies being overwritten. A NaN in a training column makes all its edges NaN, which puts every
  // row of that column in bin 0.
  auto work = [&](std::size_t k) {
    const std::size_t c = cont[k];
    std::vector<double> column(n_train);
    for (std::size_t r = 0; r < n_train; ++r) column[r] = train[r * ncols + c];
    column = sort_with_nans_last(std::move(column));
    std::vector<double> e;
    e.reserve(levels.size());
    for (double q : levels) e.push_back(quantile_sorted(column, q));
    // The binner takes a copy of e, because e itself is moved into the result afterwards.
    Binner binner(e);
    for (std::size_t r = 0; r < n_train; ++r) out_train[r * ncols + c] = static_cast<double>(binner.bin(train[r * ncols + c]));
    for (std::size_t r = 0; r < n_valid; ++r) out_valid[r * ncols + c] = static_cast<double>(binner.bin(valid[r * ncols + c]));
    edges[k] = std::move(e);
  };

  // Small inputs stay on this thread; large ones share the columns among a few workers.
  const std::size_t cells = (n_train + n_valid) * cont.size();
  // The threshold is 65536 cells, counting only binned columns: 10 columns reach it at 6554 rows,
  // training and validation together.
  parallel_for(cont.size(), cells >= (1u << 16), work);
  return edges;
}

}  // namespace ravo
