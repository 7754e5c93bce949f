#include "engine/stats_corr.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ravo::stats {

bool has_two_distinct(const double* x, std::size_t n) {
  if (n < 2) return false;
  const double first = x[0];
  const bool first_nan = std::isnan(first);
  for (std::size_t i = 1; i < n; ++i) {
    const bool nan = std::isnan(x[i]);
    if (nan != first_nan) return true;
    if (!nan && x[i] != first) return true;
  }
  return false;
}

bool has_two_distinct(const std::int64_t* x, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i] != x[0]) return true;
  }
  return false;
}

namespace {

// Values at positions i of a plain array, or at rows[i] of a table column.
struct Direct {
  const double* a;
  double operator[](std::size_t i) const { return a[i]; }
};
struct Gathered {
  const double* a;
  const std::int32_t* rows;
  double operator[](std::size_t i) const { return a[rows[i]]; }
};

// NumPy's pairwise summation: 8 accumulators over blocks of up to 128, halves above.
template <typename V>
double pairwise(const V& a, std::size_t lo, std::size_t n) {
  if (n < 8) {
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += a[lo + i];
    return r;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[lo + j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[lo + i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[lo + i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, lo, n2) + pairwise(a, lo + n2, n - n2);
}

// The cross products of the centred values, blocked over the rows as the BLAS driver splits
// its inner dimension, each block one fused multiply-add chain added into the total.
struct Cross {
  double xx = 0.0, yy = 0.0, xy = 0.0;
};

// One block length of the BLAS driver's split: 256, or half of what is left below twice that.
std::size_t block_len(std::size_t left) {
  constexpr std::size_t Q = 256;
  if (left >= 2 * Q) return Q;
  return left > Q ? (left + 1) / 2 : left;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("fma"))) Cross cross_hw(const double* dx, const double* dy, std::size_t n) {
  Cross c;
  for (std::size_t ls = 0, len; ls < n; ls += len) {
    len = block_len(n - ls);
    double a = 0.0, b = 0.0, d = 0.0;
    for (std::size_t i = ls; i < ls + len; ++i) {
      a = __builtin_fma(dx[i], dx[i], a);
      b = __builtin_fma(dy[i], dy[i], b);
      d = __builtin_fma(dx[i], dy[i], d);
    }
    c.xx += a;
    c.yy += b;
    c.xy += d;
  }
  return c;
}
#endif

Cross cross_soft(const double* dx, const double* dy, std::size_t n) {
  Cross c;
  for (std::size_t ls = 0, len; ls < n; ls += len) {
    len = block_len(n - ls);
    double a = 0.0, b = 0.0, d = 0.0;
    for (std::size_t i = ls; i < ls + len; ++i) {
      a = std::fma(dx[i], dx[i], a);
      b = std::fma(dy[i], dy[i], b);
      d = std::fma(dx[i], dy[i], d);
    }
    c.xx += a;
    c.yy += b;
    c.xy += d;
  }
  return c;
}

Cross cross_fma(const double* dx, const double* dy, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool hw = __builtin_cpu_supports("fma");
  if (hw) return cross_hw(dx, dy, n);
#endif
  return cross_soft(dx, dy, n);
}

template <typename V>
double corr(const V& x, const V& y, std::size_t n) {
  const double dn = static_cast<double>(n);
  const double mx = pairwise(x, 0, n) / dn;
  const double my = pairwise(y, 0, n) / dn;
  thread_local std::vector<double> dx, dy;  // kept: large blocks taken again cost page faults
  dx.resize(n);
  dy.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] = x[i] - mx;
    dy[i] = y[i] - my;
  }
  const Cross c = cross_fma(dx.data(), dy.data(), n);
  const double f = 1.0 / (dn - 1.0);
  const double sxx = c.xx * f, syy = c.yy * f, sxy = c.xy * f;
  double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t n) { return pairwise(Direct{a}, 0, n); }

double pearson(const double* x, const double* y, std::size_t n) { return corr(Direct{x}, Direct{y}, n); }

double pearson_rows(const double* x, const double* y, const std::int32_t* rows, std::size_t n) {
  return corr(Gathered{x, rows}, Gathered{y, rows}, n);
}

}  // namespace ravo::stats
