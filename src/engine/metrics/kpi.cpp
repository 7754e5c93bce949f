/*
 * Counts false negatives per group in one pass and turns them into percentages, their gap and two
 * figures derived from it, clamping only the finished results.
 */
#include "engine/metrics/kpi.h"

namespace ravo::kpi {

FnCounts count_false_negatives(const uint8_t* pred_neg, const uint8_t* label_pos, const uint8_t* prot_priv,
                               const uint8_t* prot_unpriv, std::size_t n) {
  FnCounts c;
  for (std::size_t r = 0; r < n; ++r) {
    const int64_t pos = label_pos[r] != 0;
    const int64_t fn = pos & (pred_neg[r] != 0);
    const int64_t priv = prot_priv[r] != 0;
    const int64_t unpriv = prot_unpriv[r] != 0;
    c.pos_priv += pos & priv;
    c.fn_priv += fn & priv;
    c.pos_unpriv += pos & unpriv;
    c.fn_unpriv += fn & unpriv;
  }
  return c;
}

namespace {
// A negative value stays in the struct beside the flag, so readers must check zero or use
// as_double.
Clamped clamp(double v) { return v < 0.0 ? Clamped{v, true} : Clamped{v, false}; }
}  // namespace

// With 5 of 50 privileged and 10 of 40 unprivileged rows missed, the percentages are 10 and 25,
// diff is 15, customers 10 * 15 / 100 = 1.5 and gain 100 * 1.5 / 40 = 3.75.
Figures figures(const FnCounts& c) {
  Figures f;
  // Products before divisions, as the figures are defined.
  f.pct_fn_priv = static_cast<double>(100 * c.fn_priv) / static_cast<double>(c.pos_priv);
  f.pct_fn_unpriv = static_cast<double>(100 * c.fn_unpriv) / static_cast<double>(c.pos_unpriv);
  const double diff = f.pct_fn_unpriv - f.pct_fn_priv;
  const double customers = static_cast<double>(c.fn_unpriv) * diff / 100.0;
  const double gain = 100.0 * customers / static_cast<double>(c.pos_unpriv);
  f.diff = clamp(diff);
  f.customers = clamp(customers);
  f.gain = clamp(gain);
  return f;
}

std::optional<double> decrease(double baseline, double current) {
  if (baseline == 0.0) return std::nullopt;
  return 100.0 * (baseline - current) / baseline;
}

}  // namespace ravo::kpi
