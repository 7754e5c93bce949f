// The correlation runs several blocks of its cross products side by side; its value must
// stay that of the one-block-at-a-time arithmetic at every count of blocks and tail.
#include "engine/data/correlation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The arithmetic written plainly: pairwise means, centred copies, one fused chain per
// block of the BLAS split, totals in block order.
double plain_pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  const double dn = static_cast<double>(n);
  const double mx = ravo::stats::pairwise_sum(x.data(), n) / dn;
  const double my = ravo::stats::pairwise_sum(y.data(), n) / dn;
  std::vector<double> dx(n), dy(n);
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] = x[i] - mx;
    dy[i] = y[i] - my;
  }
  double xx = 0, yy = 0, xy = 0;
  for (std::size_t ls = 0, len; ls < n; ls += len) {
    const std::size_t left = n - ls;
    len = left >= 512 ? 256 : (left > 256 ? (left + 1) / 2 : left);
    double a = 0, b = 0, d = 0;
    for (std::size_t i = ls; i < ls + len; ++i) {
      a = std::fma(dx[i], dx[i], a);
      b = std::fma(dy[i], dy[i], b);
      d = std::fma(dx[i], dy[i], d);
    }
    xx += a;
    yy += b;
    xy += d;
  }
  const double f = 1.0 / (dn - 1.0);
  const double r = xy * f / std::sqrt(xx * f) / std::sqrt(yy * f);
  return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(StatsCorrLanes, EveryBlockCountAndTailMatchesThePlainArithmetic) {
  std::mt19937_64 gen(17);
  std::normal_distribution<double> nd(0.0, 1.0);
  // Around each block boundary, one to several groups of blocks, uneven last halves.
  const std::size_t sizes[] = {2,    5,    255,  256,  257,  511,  512,  513,  767,  768,  1023,  1024,
                               1025, 1279, 1280, 1281, 1535, 1537, 2047, 2049, 2304, 3001, 10007, 65537};
  for (std::size_t n : sizes) {
    for (int t = 0; t < 4; ++t) {
      // Offsets and scales make the centring and rounding of every sum matter.
      std::vector<double> x(n), y(n);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1e5 * t + nd(gen) * (t + 1);
        y[i] = 0.4 * x[i] + nd(gen);
      }
      EXPECT_TRUE(same_bits(ravo::stats::pearson(x.data(), y.data(), n), plain_pearson(x, y))) << n;
      // Every other row of a table twice as long, read through its positions.
      std::vector<double> wx(2 * n), wy(2 * n);
      std::vector<std::int32_t> rows(n);
      for (std::size_t i = 0; i < n; ++i) {
        rows[i] = static_cast<std::int32_t>(2 * i + 1);
        wx[2 * i + 1] = x[i];
        wy[2 * i + 1] = y[i];
      }
      EXPECT_TRUE(same_bits(ravo::stats::pearson_rows(wx.data(), wy.data(), rows.data(), n), plain_pearson(x, y)))
          << n;
    }
  }
}

}  // namespace
