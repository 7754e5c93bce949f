#include "engine/data/correlation.h"

#include <algorithm>
#include <cmath>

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
constexpr std::size_t kBlock = 256;
std::size_t block_len(std::size_t left) {
  if (left >= 2 * kBlock) return kBlock;
  return left > kBlock ? (left + 1) / 2 : left;
}

// The blocks' chains are independent: kLanes blocks run side by side so the chains overlap
// instead of each waiting on its own fused multiply-add, and their totals are still added
// in block order. Centring happens on the fly (no centred copies).
constexpr std::size_t kLanes = 4;

template <typename V, typename F>
inline Cross cross_blocks(const V& x, const V& y, double mx, double my, std::size_t n, F fma) {
  Cross c;
  std::size_t ls = 0;
  while (ls < n) {
    std::size_t at[kLanes], len[kLanes], lanes = 0, common = kBlock;
    for (; lanes < kLanes && ls < n; ++lanes) {
      at[lanes] = ls;
      len[lanes] = block_len(n - ls);
      common = std::min(common, len[lanes]);
      ls += len[lanes];
    }
    double a[kLanes] = {}, b[kLanes] = {}, d[kLanes] = {};
    auto step = [&](std::size_t k, std::size_t i) {
      const double ex = x[i] - mx, ey = y[i] - my;
      a[k] = fma(ex, ex, a[k]);
      b[k] = fma(ey, ey, b[k]);
      d[k] = fma(ex, ey, d[k]);
    };
    if (lanes == kLanes) {
      for (std::size_t i = 0; i < common; ++i) {
        for (std::size_t k = 0; k < kLanes; ++k) step(k, at[k] + i);
      }
    } else {
      for (std::size_t i = 0; i < common; ++i) {
        for (std::size_t k = 0; k < lanes; ++k) step(k, at[k] + i);
      }
    }
    for (std::size_t k = 0; k < lanes; ++k) {
      for (std::size_t i = common; i < len[k]; ++i) step(k, at[k] + i);
      c.xx += a[k];
      c.yy += b[k];
      c.xy += d[k];
    }
  }
  return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
template <typename V>
__attribute__((target("fma"))) Cross cross_hw(const V& x, const V& y, double mx, double my, std::size_t n) {
  return cross_blocks(x, y, mx, my, n, [](double p, double q, double r) { return __builtin_fma(p, q, r); });
}
#endif

template <typename V>
Cross cross_fma(const V& x, const V& y, double mx, double my, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool hw = __builtin_cpu_supports("fma");
  if (hw) return cross_hw(x, y, mx, my, n);
#endif
  return cross_blocks(x, y, mx, my, n, [](double p, double q, double r) { return std::fma(p, q, r); });
}

template <typename V>
double corr_given(const V& x, const V& y, std::size_t n, double my) {
  const double dn = static_cast<double>(n);
  const double mx = pairwise(x, 0, n) / dn;
  const Cross c = cross_fma(x, y, mx, my, n);
  const double f = 1.0 / (dn - 1.0);
  const double sxx = c.xx * f, syy = c.yy * f, sxy = c.xy * f;
  double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

template <typename V>
double corr(const V& x, const V& y, std::size_t n) {
  return corr_given(x, y, n, pairwise(y, 0, n) / static_cast<double>(n));
}

}  // namespace

double pairwise_sum(const double* a, std::size_t n) { return pairwise(Direct{a}, 0, n); }

double pearson(const double* x, const double* y, std::size_t n) { return corr(Direct{x}, Direct{y}, n); }

double pearson_mean(const double* y, std::size_t n) { return pairwise(Direct{y}, 0, n) / static_cast<double>(n); }

double pearson_with_mean(const double* x, const double* y, std::size_t n, double y_mean) {
  return corr_given(Direct{x}, Direct{y}, n, y_mean);
}

double pearson_rows(const double* x, const double* y, const std::int32_t* rows, std::size_t n) {
  return corr(Gathered{x, rows}, Gathered{y, rows}, n);
}

}  // namespace ravo::stats
