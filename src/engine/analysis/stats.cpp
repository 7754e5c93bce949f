/*
 * Computes correlations of feature columns over masked rows, and turns per-segment counts and
 * values into labels, indices, ranks and table orders. A mask holds one byte per row, nonzero
 * meaning selected. The correlation code copies selected rows into dense buffers and leaves NaN
 * where fewer than two are selected. segment_correlations_all does this in two passes, a plan per
 * segment and then a task per column that reads every plan, so the plans must be complete before
 * the second pass starts.
 */
#include "engine/analysis/stats.h"

#include "engine/data/correlation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#ifdef __linux__
#endif

namespace ravo::analysis {

std::unique_ptr<double[]> column_major(const RowMatrix& x) {
  // Left uninitialised so that no page is written before the tiles fill it; the minimum of one
  // element covers an empty matrix.
  std::unique_ptr<double[]> out(new double[std::max<std::size_t>(x.rows * x.cols, 1)]);
  // Tiles of rows: a tile's rows stay in cache while every column takes its share of them.
  constexpr std::size_t kTile = 512;
  // Rounds up: 1000 rows make (1000 + 511) / 512 = 2 tiles, the second holding rows 512 to 999.
  const std::size_t tiles = (x.rows + kTile - 1) / kTile;
  double* dst = out.get();
  for_each_index(tiles, x.rows * x.cols, [&](std::size_t t) {
    const std::size_t lo = t * kTile, hi = std::min(x.rows, lo + kTile);
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double* src = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
      double* col = dst + j * x.rows;
      for (std::size_t i = lo; i < hi; ++i) col[i] = src[static_cast<std::ptrdiff_t>(i) * x.row_stride];
    }
  });
  return out;
}

std::vector<double> masked_pearson(const Columns& x, const double* y, const std::uint8_t* mask) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (mask[i]) rows.push_back(i);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> out(x.cols, nan);
  if (rows.size() < 2) return out;
  std::vector<double> ys(rows.size()), xs(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) ys[k] = y[rows[k]];
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double* col = x.column(j);
    for (std::size_t k = 0; k < rows.size(); ++k) xs[k] = col[rows[k]];
    out[j] = stats::pearson(xs.data(), ys.data(), rows.size());
  }
  return out;
}


namespace {

// Rows of one segment, and for its two groups the positions within those rows with the
// group's labels; gathered once per segment, read for every column.
struct SegmentPlan {
  // rows holds matrix row numbers, but at_priv and at_unpriv hold positions within rows: with rows
  // {4, 7, 9} and rows 4 and 9 privileged, at_priv is {0, 2}. y_priv runs parallel to at_priv, and
  // prot to rows.
  std::vector<std::uint32_t> rows, at_priv, at_unpriv;
  std::vector<double> prot, y_priv, y_unpriv;
  double prot_mean = 0, y_priv_mean = 0, y_unpriv_mean = 0;  // the same for every column
};

std::vector<std::uint32_t> rows_of(const std::uint8_t* mask, std::size_t n) {
  std::vector<std::uint32_t> rows;
  rows.reserve(count(mask, n));
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i]) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

// Must run before rows_of, which narrows row numbers to 32 bits; a larger count would wrap there
// and select wrong rows.
void check_rows(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many rows for a segment index");
}

}  // namespace

std::vector<SegmentCorrelations> segment_correlations_all(const Columns& x, const double* prot, const double* y,
                                                          const std::vector<const std::uint8_t*>& segments,
                                                          const std::uint8_t* priv, const std::uint8_t* unpriv) {
  check_rows(x.rows);
  const std::size_t S = segments.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SegmentPlan> plans(S);
  for_each_index(S, S * x.rows, [&](std::size_t s) {
    SegmentPlan& pl = plans[s];
    pl.rows = rows_of(segments[s], x.rows);
    pl.prot.resize(pl.rows.size());
    // Counted first so the group vectors are reserved exactly. The masks are tested independently:
    // a row set in both joins both groups, a row set in neither counts only towards proxy.
    std::size_t np = 0, nu = 0;
    for (std::uint32_t i : pl.rows) {
      np += priv[i] != 0;
      nu += unpriv[i] != 0;
    }
    pl.at_priv.reserve(np);
    pl.y_priv.reserve(np);
    pl.at_unpriv.reserve(nu);
    pl.y_unpriv.reserve(nu);
    for (std::uint32_t k = 0; k < pl.rows.size(); ++k) {
      const std::uint32_t i = pl.rows[k];
      pl.prot[k] = prot[i];
      if (priv[i]) {
        pl.at_priv.push_back(k);
        pl.y_priv.push_back(y[i]);
      }
      if (unpriv[i]) {
        pl.at_unpriv.push_back(k);
        pl.y_unpriv.push_back(y[i]);
      }
    }
    // Means of the fixed side of each correlation, taken once here instead of once per column. For
    // a group under two rows the value goes unread in the column pass.
    pl.prot_mean = stats::pearson_mean(pl.prot.data(), pl.prot.size());
    pl.y_priv_mean = stats::pearson_mean(pl.y_priv.data(), pl.y_priv.size());
    pl.y_unpriv_mean = stats::pearson_mean(pl.y_unpriv.data(), pl.y_unpriv.size());
  });
  std::vector<SegmentCorrelations> out(S);
  for (auto& o : out) o = {std::vector<double>(x.cols, nan), std::vector<double>(x.cols, nan),
                           std::vector<double>(x.cols, nan)};
  // longest is large enough for the groups too, since a group is a subset of its segment's rows;
  // cells is how many values one column gathers over all segments.
  std::size_t longest = 0, cells = 0;
  for (auto& pl : plans) {
    longest = std::max(longest, pl.rows.size());
    cells += pl.rows.size();
  }
  // Column by column, every segment in turn, so that the column stays in cache while its
  // segments are gathered from it.
  for_each_index(x.cols, x.cols * cells * 4, [&](std::size_t j) {
    const double* col = x.column(j);
    // One pair of buffers per thread: fresh large blocks would cost a page fault per page.
    thread_local std::vector<double> xs, xg;
    // The buffers outlive the call, so their size may come from an earlier one and has to be set
    // again.
    xs.resize(longest);
    xg.resize(longest);
    for (std::size_t s = 0; s < S; ++s) {
      const SegmentPlan& pl = plans[s];
      const std::size_t m = pl.rows.size();
      for (std::size_t k = 0; k < m; ++k) xs[k] = col[pl.rows[k]];
      if (m >= 2) out[s].proxy[j] = stats::pearson_with_mean(xs.data(), pl.prot.data(), m, pl.prot_mean);
      if (pl.at_priv.size() >= 2) {
        // at_priv indexes xs, not col, so the gather above must already have run for this segment.
        for (std::size_t k = 0; k < pl.at_priv.size(); ++k) xg[k] = xs[pl.at_priv[k]];
        out[s].priv[j] = stats::pearson_with_mean(xg.data(), pl.y_priv.data(), pl.at_priv.size(), pl.y_priv_mean);
      }
      if (pl.at_unpriv.size() >= 2) {
        for (std::size_t k = 0; k < pl.at_unpriv.size(); ++k) xg[k] = xs[pl.at_unpriv[k]];
        out[s].unpriv[j] =
            stats::pearson_with_mean(xg.data(), pl.y_unpriv.data(), pl.at_unpriv.size(), pl.y_unpriv_mean);
      }
    }
  });
  return out;
}

std::size_t count(const std::uint8_t* mask, std::size_t n) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += mask[i] != 0;
  return c;
}

// Each byte becomes 0 or 1 before the bitwise and, since set bytes 1 and 2 would otherwise give 1
// & 2 = 0.
std::size_t count_all(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) k += (a[i] != 0) & (b[i] != 0) & (c[i] != 0);
  return k;
}

SamplingIssues sampling_issues(const Cells& c, double sampling_threshold, double skew_threshold) {
  // One empty cell marks all three checks as missing, and returning here keeps the divisors below
  // nonzero.
  if (c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0)
    return {"missing_sample", "missing_sample", "missing_sample"};
  const std::int64_t priv = c.priv_pos + c.priv_neg, unpriv = c.unpriv_pos + c.unpriv_neg;
  const std::int64_t total = priv + unpriv;
  SamplingIssues r{"no_issue", "no_issue", "no_issue"};
  // 100 means equal groups, and the two indices add up to 200: 40 privileged and 20 unprivileged
  // rows give 100 * (1 - 20 / 60) = 66.7 here and 133.3 for the other.
  const double unpriv_index = 100.0 * (1.0 + static_cast<double>(unpriv - priv) / static_cast<double>(total));
  if (unpriv_index < sampling_threshold) {
    r.balance = "low_unpriv_sample";
  } else {
    const double priv_index = 100.0 * (1.0 + static_cast<double>(priv - unpriv) / static_cast<double>(total));
    if (priv_index < sampling_threshold) r.balance = "low_priv_sample";
  }
  const double unpriv_share = static_cast<double>(c.unpriv_pos) / static_cast<double>(unpriv);
  const double priv_share = static_cast<double>(c.priv_pos) / static_cast<double>(priv);
  // The label names the group with the smaller positive share: 0.25 unprivileged against 0.75
  // privileged with a threshold of 0.2 gives skewed_unpriv_sample.
  if (unpriv_share - priv_share > skew_threshold) r.skew = "skewed_priv_sample";
  else if (priv_share - unpriv_share > skew_threshold) r.skew = "skewed_unpriv_sample";
  return r;
}

double profile_index(double s, double a) {
  // Kept in this order of operations: the truncated index depends on the last bit.
  const double divisor = a == 0.0 ? 0.1 : a;
  return 100.0 * (1.0 + (s - a) / divisor);
}

// Both bounds belong to the interval: with a threshold of 20, an index of 120 is within and 121 is
// above.
const char* compare_with_average(double index, double index_threshold) {
  if (index > 100.0 + index_threshold) return "above_average";
  if (index < 100.0 - index_threshold) return "below_average";
  return "within_avg_interval";
}

std::vector<double> average_rank_desc(const std::vector<double>& values, const std::vector<std::size_t>& groups) {
  const std::size_t n = values.size();
  std::vector<double> rank(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN must stay out of the sort, whose comparison would not be a consistent order with it;
    // such rows keep their initial NaN rank.
    if (!std::isnan(values[i])) idx.push_back(i);
  }
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a] != groups[b]) return groups[a] < groups[b];
    return values[a] > values[b];
  });
  std::size_t start = 0;
  while (start < idx.size()) {
    std::size_t g = groups[idx[start]];
    std::size_t pos = 1, i = start;
    while (i < idx.size() && groups[idx[i]] == g) {
      std::size_t j = i;
      while (j < idx.size() && groups[idx[j]] == g && values[idx[j]] == values[idx[i]]) ++j;
      // Tied rows occupy ranks pos .. pos + (j - i) - 1.
      const double mean = static_cast<double>(pos) + static_cast<double>(j - i - 1) / 2.0;
      for (std::size_t k = i; k < j; ++k) rank[idx[k]] = mean;
      // The next rank skips the whole tie, so values 9, 7, 7, 4 get ranks 1, 2.5, 2.5 and 4.
      pos += j - i;
      i = j;
    }
    start = i;
  }
  return rank;
}

bool key_less(const SegmentKey& a, const SegmentKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == 0) return a.number < b.number;
  return a.text < b.text;
}

std::vector<std::size_t> key_ranks(const std::vector<SegmentKey>& keys) {
  std::vector<std::size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  std::vector<std::size_t> rank(keys.size());
  std::size_t r = 0;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    // In sorted order a neighbour that is not less is equal, so it shares the rank: numbers 10, 2,
    // 10 become 1, 0, 1.
    if (k > 0 && key_less(keys[idx[k - 1]], keys[idx[k]])) ++r;
    rank[idx[k]] = r;
  }
  return rank;
}

std::vector<std::size_t> order_rows(const std::vector<std::size_t>& segment_rank, bool segment_ascending,
                                    const std::vector<double>& second, bool second_ascending) {
  std::vector<std::size_t> idx(segment_rank.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (segment_rank[a] != segment_rank[b])
      return segment_ascending ? segment_rank[a] < segment_rank[b] : segment_rank[a] > segment_rank[b];
    const bool na = std::isnan(second[a]), nb = std::isnan(second[b]);
    // Decided before the direction is looked at, which keeps NaN last either way; two NaNs tie and
    // stay in input order.
    if (na || nb) return !na && nb;
    return second_ascending ? second[a] < second[b] : second[a] > second[b];
  });
  return idx;
}

}  // namespace ravo::analysis
