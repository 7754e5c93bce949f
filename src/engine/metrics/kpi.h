// False-negative business KPIs of a pipeline's model: counts per protected group, the
// percentages and gap derived from them, and the decrease of a KPI against a baseline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ravo::kpi {

// Validation rows counted per protected group.
struct FnCounts {
  int64_t fn_priv = 0;     // predicted unfavourable, actually favourable, privileged
  int64_t pos_priv = 0;    // actually favourable, privileged
  int64_t fn_unpriv = 0;   // as fn_priv for the unprivileged group
  int64_t pos_unpriv = 0;  // as pos_priv for the unprivileged group
};

// One pass over four row masks of equal length n (nonzero = condition holds).
FnCounts count_false_negatives(const uint8_t* pred_neg, const uint8_t* label_pos, const uint8_t* prot_priv,
                               const uint8_t* prot_unpriv, std::size_t n);

// A KPI that may have been clamped: a negative value is reported as the whole number 0.
struct Clamped {
  double value = 0.0;
  bool zero = false;  // true: clamped, report the integer 0
  double as_double() const { return zero ? 0.0 : value; }
};

struct Figures {
  double pct_fn_priv = 0.0;
  double pct_fn_unpriv = 0.0;
  Clamped diff;       // percentage points, unprivileged minus privileged
  Clamped customers;  // unprivileged rows mislabelled because of the gap
  Clamped gain;       // customers as a share of the unprivileged actual positives
};

// Percentages with float division (0/0 is NaN, not an error); customers and gain come
// from the unclamped gap; NaN is never clamped.
Figures figures(const FnCounts& c);

// 100 * (baseline - current) / baseline; nullopt when the baseline equals 0 (the caller
// reports the whole number 0). A NaN baseline is not 0 and gives NaN.
std::optional<double> decrease(double baseline, double current);

}  // namespace ravo::kpi
