#include "engine/stats_corr.h"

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

// Compensated (Neumaier) sum, so large columns keep their precision.
struct Sum {
  double s = 0.0, c = 0.0;
  void add(double v) {
    const double t = s + v;
    if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v;
    else c += (v - t) + s;
    s = t;
  }
  double value() const { return s + c; }
};

}  // namespace

double pearson(const double* x, const double* y, std::size_t n) {
  Sum sx, sy;
  for (std::size_t i = 0; i < n; ++i) {
    sx.add(x[i]);
    sy.add(y[i]);
  }
  const double mx = sx.value() / static_cast<double>(n);
  const double my = sy.value() / static_cast<double>(n);
  Sum cxy, cxx, cyy;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    cxy.add(dx * dy);
    cxx.add(dx * dx);
    cyy.add(dy * dy);
  }
  const double ddof = static_cast<double>(n - 1);
  // Same order of operations as a covariance matrix scaled by its standard deviations.
  double r = (cxy.value() / ddof) / std::sqrt(cxx.value() / ddof) / std::sqrt(cyy.value() / ddof);
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

}  // namespace ravo::stats
