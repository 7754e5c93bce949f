/*
 * Computes masked correlations and NumPy-style means of feature columns, and derives sampling
 * labels, indices, ranks and row orders from per-segment figures. The per-segment functions share
 * one pattern: for_each_index hands out a segment, its mask becomes a list of row positions, and
 * each column is gathered into a dense buffer before the arithmetic runs on it. Every task writes
 * only its own slot of a result vector sized beforehand, so no locking is needed. The ranking and
 * ordering functions sort index arrays and leave their inputs unchanged.
 */
#include "engine/analysis_stats.h"

#include "engine/stats_corr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace ravo::analysis {

std::vector<double> masked_pearson(const Columns& x, const double* y, const std::uint8_t* mask) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (mask[i]) rows.push_back(i);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> out(x.cols, nan);
  if (rows.size() < 2) return out;
  std::vector<double> ys(rows.size()), xs(rows.size());
  // Gathered once, as y is the same for every column; xs is refilled per column in the same row
  // order, which keeps the pairs aligned.
  for (std::size_t k = 0; k < rows.size(); ++k) ys[k] = y[rows[k]];
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double* col = x.column(j);
    for (std::size_t k = 0; k < rows.size(); ++k) xs[k] = col[rows[k]];
    out[j] = stats::pearson(xs.data(), ys.data(), rows.size());
  }
  return out;
}

namespace {

// Cores this process may run on (an affinity mask narrows the machine's count).
std::size_t worker_count() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The argument 0 asks about the calling thread. If the call fails, for instance because the
  // machine has more CPUs than the fixed-size set can hold, the hardware count below is used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls f(k) for k in [0, count) on a few threads when `work` (cells touched) pays for
// them; each call writes only its own slot, so results do not depend on scheduling.
template <class F>
void for_each_index(std::size_t count, std::size_t work, F f) {
  // Looked up once per instantiation of the template, so a later change of the affinity mask is
  // not noticed.
  static const std::size_t hw = worker_count();
  const std::size_t threads = std::min<std::size_t>({count, hw, 8});
  // Below 65536 cells, or with a single usable thread, the calls run in index order on the caller
  // and no thread is started.
  if (work < (1u << 16) || threads < 2) {
    for (std::size_t k = 0; k < count; ++k) f(k);
    return;
  }
  // fetch_add gives each index to exactly one thread, so uneven tasks balance themselves. Every
  // thread stops at its first index past the end, which leaves the counter above count.
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) f(k);
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does its share through run() below.
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  // The threads use next and f by reference from this stack frame, so they must end before it
  // does.
  for (auto& th : pool) th.join();
}

}  // namespace

std::vector<std::vector<double>> masked_pearson_all(const Columns& x, const double* y,
                                                    const std::vector<const std::uint8_t*>& masks) {
  std::vector<std::vector<double>> out(masks.size());
  for_each_index(masks.size(), masks.size() * x.rows * (x.cols + 1),
                 [&](std::size_t s) { out[s] = masked_pearson(x, y, masks[s]); });
  return out;
}

// Positions come out ascending. segment_means depends on that, because the order of the additions
// affects the last bits of a sum.
std::vector<std::size_t> positions(const std::uint8_t* mask, std::size_t n) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i]) rows.push_back(i);
  }
  return rows;
}

SegmentCorrelations segment_correlations(const Columns& x, const double* prot, const double* y,
                                         const std::uint8_t* segment, const std::uint8_t* priv,
                                         const std::uint8_t* unpriv) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SegmentCorrelations out{std::vector<double>(x.cols, nan), std::vector<double>(x.cols, nan),
                          std::vector<double>(x.cols, nan)};
  const std::vector<std::size_t> rows = positions(segment, x.rows);
  // Positions within the segment's rows of its two groups, and the gathered targets.
  std::vector<std::size_t> at_priv, at_unpriv;
  std::vector<double> ps(rows.size()), yp, yu;
  // k is the position within the segment and i the matrix row; the group lists store k because
  // they later index xs. The two tests are independent, so a row may join both groups or neither.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::size_t i = rows[k];
    ps[k] = prot[i];
    if (priv[i]) {
      at_priv.push_back(k);
      yp.push_back(y[i]);
    }
    if (unpriv[i]) {
      at_unpriv.push_back(k);
      yu.push_back(y[i]);
    }
  }
  // Sized once and overwritten for every column, so the column loop allocates nothing.
  std::vector<double> xs(rows.size()), xp(at_priv.size()), xu(at_unpriv.size());
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double* col = x.column(j);
    for (std::size_t k = 0; k < rows.size(); ++k) xs[k] = col[rows[k]];
    if (rows.size() >= 2) out.proxy[j] = stats::pearson(xs.data(), ps.data(), rows.size());
    if (xp.size() >= 2) {
      // Reads from xs, so the segment's gather for this column has to come first.
      for (std::size_t k = 0; k < xp.size(); ++k) xp[k] = xs[at_priv[k]];
      out.priv[j] = stats::pearson(xp.data(), yp.data(), xp.size());
    }
    if (xu.size() >= 2) {
      for (std::size_t k = 0; k < xu.size(); ++k) xu[k] = xs[at_unpriv[k]];
      out.unpriv[j] = stats::pearson(xu.data(), yu.data(), xu.size());
    }
  }
  return out;
}

std::vector<SegmentCorrelations> segment_correlations_all(const Columns& x, const double* prot, const double* y,
                                                          const std::vector<const std::uint8_t*>& segments,
                                                          const std::uint8_t* priv, const std::uint8_t* unpriv) {
  std::vector<SegmentCorrelations> out(segments.size());
  // The estimate charges each segment a full scan of the rows for every column, plus one for the
  // masks and targets, however few rows it selects.
  for_each_index(segments.size(), segments.size() * x.rows * (x.cols + 1), [&](std::size_t s) {
    out[s] = segment_correlations(x, prot, y, segments[s], priv, unpriv);
  });
  return out;
}

double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    // Negative zero is the true identity of addition: starting from 0.0 would turn a sum of only
    // -0.0 values into +0.0.
    double res = -0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    // Element i goes to accumulator i % 8. For n = 20 the loop stops at 20 - 4 = 16, and elements
    // 16 to 19 are added singly after the accumulators are combined.
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    // The grouping is part of the result: floating-point addition is not associative, so another
    // order could change the last bit.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // Rounds the left part down to a multiple of 8: n = 300 splits into 144 and 156, and both, still
  // above 128, split again into 72 and 72, and 72 and 84.
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double numpy_mean(const double* a, std::size_t n, std::size_t chunk) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;  // the reduction starts from add's identity
  if (chunk == 0) {
    sum += pairwise_sum(a, n);
  } else {
    // With n = 20000 and a chunk of 8192 the parts are 8192, 8192 and 3616 values, each summed
    // pairwise and then added in order. This can differ in the last bits from one sum over
    // everything.
    for (std::size_t lo = 0; lo < n; lo += chunk) sum += pairwise_sum(a + lo, std::min(chunk, n - lo));
  }
  return sum / static_cast<double>(n);
}

std::vector<double> column_means(const Columns& x, std::size_t chunk) {
  std::vector<double> out(x.cols);
  for_each_index(x.cols, x.cols * x.rows, [&](std::size_t j) { out[j] = numpy_mean(x.column(j), x.rows, chunk); });
  return out;
}

std::vector<std::vector<double>> segment_means(const Columns& x, const std::vector<const std::uint8_t*>& masks,
                                               std::size_t chunk) {
  std::vector<std::vector<double>> out(masks.size());
  for_each_index(masks.size(), masks.size() * x.rows * (x.cols + 1), [&](std::size_t s) {
    // Rows are gathered before summing because the pairwise tree splits by position among the
    // selected values, not by matrix row. An empty mask yields NaN for every column.
    const std::vector<std::size_t> rows = positions(masks[s], x.rows);
    std::vector<double> buf(rows.size());
    out[s].resize(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double* col = x.column(j);
      for (std::size_t k = 0; k < rows.size(); ++k) buf[k] = col[rows[k]];
      out[s][j] = numpy_mean(buf.data(), buf.size(), chunk);
    }
  });
  return out;
}

std::size_t count(const std::uint8_t* mask, std::size_t n) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += mask[i] != 0;
  return c;
}

std::size_t count_all(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) k += (a[i] != 0) & (b[i] != 0) & (c[i] != 0);
  return k;
}

// Normalises the result to 0 or 1, whatever nonzero bytes the inputs use for a set row.
std::vector<std::uint8_t> both(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (a[i] != 0) & (b[i] != 0);
  return out;
}

SamplingIssues sampling_issues(const Cells& c, double sampling_threshold, double skew_threshold) {
  if (c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0)
    return {"missing_sample", "missing_sample", "missing_sample"};
  const std::int64_t priv = c.priv_pos + c.priv_neg, unpriv = c.unpriv_pos + c.unpriv_neg;
  const std::int64_t total = priv + unpriv;
  SamplingIssues r{"no_issue", "no_issue", "no_issue"};
  // With 90 privileged and 30 unprivileged rows this is 100 * (1 - 60 / 120) = 50 and the other
  // index is 150. If a threshold above 100 puts both under it, the unprivileged label wins.
  const double unpriv_index = 100.0 * (1.0 + static_cast<double>(unpriv - priv) / static_cast<double>(total));
  if (unpriv_index < sampling_threshold) {
    r.balance = "low_unpriv_sample";
  } else {
    const double priv_index = 100.0 * (1.0 + static_cast<double>(priv - unpriv) / static_cast<double>(total));
    if (priv_index < sampling_threshold) r.balance = "low_priv_sample";
  }
  const double unpriv_share = static_cast<double>(c.unpriv_pos) / static_cast<double>(unpriv);
  const double priv_share = static_cast<double>(c.priv_pos) / static_cast<double>(priv);
  if (unpriv_share - priv_share > skew_threshold) r.skew = "skewed_priv_sample";
  else if (priv_share - unpriv_share > skew_threshold) r.skew = "skewed_unpriv_sample";
  return r;
}

double profile_index(double s, double a) {
  // Kept in this order of operations: the truncated index depends on the last bit.
  const double divisor = a == 0.0 ? 0.1 : a;
  // s = 0.3 against a = 0.2 gives about 150, that is, half as much again as the average.
  return 100.0 * (1.0 + (s - a) / divisor);
}

const char* compare_with_average(double index, double index_threshold) {
  // A NaN index fails both comparisons and so ends up as within_avg_interval.
  if (index > 100.0 + index_threshold) return "above_average";
  if (index < 100.0 - index_threshold) return "below_average";
  return "within_avg_interval";
}

std::vector<double> average_rank_desc(const std::vector<double>& values, const std::vector<std::size_t>& groups) {
  const std::size_t n = values.size();
  std::vector<double> rank(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(values[i])) idx.push_back(i);
  }
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a] != groups[b]) return groups[a] < groups[b];
    return values[a] > values[b];
  });
  std::size_t start = 0;
  while (start < idx.size()) {
    std::size_t g = groups[idx[start]];
    // Ranks restart at 1 in every group. The sort has made each group contiguous, with equal
    // values side by side, so one forward scan finds all the ties.
    std::size_t pos = 1, i = start;
    while (i < idx.size() && groups[idx[i]] == g) {
      std::size_t j = i;
      while (j < idx.size() && groups[idx[j]] == g && values[idx[j]] == values[idx[i]]) ++j;
      // Tied rows occupy ranks pos .. pos + (j - i) - 1.
      const double mean = static_cast<double>(pos) + static_cast<double>(j - i - 1) / 2.0;
      for (std::size_t k = i; k < j; ++k) rank[idx[k]] = mean;
      pos += j - i;
      i = j;
    }
    start = i;
  }
  return rank;
}

// Numbers must not be NaN: it would compare equal to every number and break the ordering that
// std::stable_sort requires.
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
    if (k > 0 && key_less(keys[idx[k - 1]], keys[idx[k]])) ++r;
    rank[idx[k]] = r;
  }
  return rank;
}

// Returns row indices in output order, not a rank per row: segment ranks {1, 0, 1} ascending with
// second keys {5, 2, 8} descending give {1, 2, 0}.
std::vector<std::size_t> order_rows(const std::vector<std::size_t>& segment_rank, bool segment_ascending,
                                    const std::vector<double>& second, bool second_ascending) {
  std::vector<std::size_t> idx(segment_rank.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (segment_rank[a] != segment_rank[b])
      return segment_ascending ? segment_rank[a] < segment_rank[b] : segment_rank[a] > segment_rank[b];
    const bool na = std::isnan(second[a]), nb = std::isnan(second[b]);
    if (na || nb) return !na && nb;
    return second_ascending ? second[a] < second[b] : second[a] > second[b];
  });
  return idx;
}

}  // namespace ravo::analysis
