#include "engine/analysis/profile_means.h"

#include "engine/analysis/stats.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ravo::analysis {
namespace {

constexpr std::size_t kLeaf = 128;  // NumPy's pairwise block size

// The block form NumPy uses at the leaves of its summation tree (n <= 128).
double leaf_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = -0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  double r[8];
  for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) {
    for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
  }
  double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) res += a[i];
  return res;
}

std::size_t left_size(std::size_t n) {
  std::size_t n2 = n / 2;
  return n2 - n2 % 8;  // halves stay multiples of the unroll factor
}

void add_leaves(std::size_t n, std::vector<std::uint32_t>& out) {
  if (n <= kLeaf) {
    out.push_back(static_cast<std::uint32_t>(n));
    return;
  }
  const std::size_t n2 = left_size(n);
  add_leaves(n2, out);
  add_leaves(n - n2, out);
}

// A tree's sum from its leaf sums (`stride` apart), combined in the order of NumPy's recursion.
double tree_sum(std::size_t n, const double*& leaf, std::size_t stride) {
  if (n <= kLeaf) {
    const double v = *leaf;
    leaf += stride;
    return v;
  }
  const std::size_t n2 = left_size(n);
  const double left = tree_sum(n2, leaf, stride);
  return left + tree_sum(n - n2, leaf, stride);
}

// One segment's running means. Rows arrive in order; each goes straight into the current
// leaf's eight accumulators (or its tail), all columns at once, so a leaf is never stored.
struct MeanStream {
  std::size_t n = 0, cols = 0, leaf = 0, at = 0;  // `at`: position within the current leaf
  std::vector<std::size_t> blocks;    // top-level sums (the whole, or the cast chunks)
  std::vector<std::uint32_t> leaves;  // leaf sizes of all blocks, in order
  std::vector<double> r, res, sums;   // 8 x cols accumulators; cols; leaves x cols

  MeanStream(std::size_t rows, std::size_t c, std::size_t chunk) : n(rows), cols(c) {
    const std::size_t step = chunk ? chunk : std::max<std::size_t>(rows, 1);
    for (std::size_t lo = 0; lo < rows; lo += step) blocks.push_back(std::min(step, rows - lo));
    for (auto b : blocks) add_leaves(b, leaves);
    r.resize(8 * cols);
    res.resize(cols);
    sums.resize(cols * leaves.size());
  }
  void combine() {
    for (std::size_t j = 0; j < cols; ++j) {
      const double* a = &r[j];
      res[j] = ((a[0] + a[cols]) + (a[2 * cols] + a[3 * cols])) + ((a[4 * cols] + a[5 * cols]) + (a[6 * cols] + a[7 * cols]));
    }
  }
  // `row`: the row's cols values, contiguous.
  void add(const double* row) {
    const std::size_t m = leaves[leaf], body = m - m % 8;
    if (m < 8) {
      if (at == 0) std::fill(res.begin(), res.end(), -0.0);
      for (std::size_t j = 0; j < cols; ++j) res[j] += row[j];
    } else if (at < 8) {
      std::copy(row, row + cols, &r[at * cols]);
    } else if (at < body) {
      double* acc = &r[(at % 8) * cols];
      for (std::size_t j = 0; j < cols; ++j) acc[j] += row[j];
    } else {
      if (at == body) combine();
      for (std::size_t j = 0; j < cols; ++j) res[j] += row[j];
    }
    if (++at == m) {
      if (m >= 8 && m == body) combine();
      std::copy(res.begin(), res.end(), &sums[leaf * cols]);
      ++leaf;
      at = 0;
    }
  }
  std::vector<double> means() const {
    std::vector<double> out(cols, std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;
    for (std::size_t j = 0; j < cols; ++j) {
      const double* p = sums.data() + j;
      double total = 0.0;  // the reduction starts from add's identity
      for (auto b : blocks) total += tree_sum(b, p, cols);
      out[j] = total / static_cast<double>(n);
    }
    return out;
  }
};

// Rows go by blocks: each segment takes its rows of the block in turn, its accumulators
// staying in cache; its rows are found without a branch per row.
__attribute__((always_inline)) inline void stream_rows_body(const RowMatrix& x, std::vector<MeanStream>& streams,
                                                             const std::vector<const std::uint8_t*>& m) {
  constexpr std::size_t B = 256;
  const bool dense = x.col_stride == 1;
  std::vector<double> packed(dense ? 0 : B * x.cols);
  std::uint32_t idx[B];
  for (std::size_t lo = 0; lo < x.rows; lo += B) {
    const std::size_t hi = std::min(x.rows, lo + B);
    const double* base = x.data + static_cast<std::ptrdiff_t>(lo) * x.row_stride;
    std::ptrdiff_t stride = x.row_stride;
    if (!dense) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
        for (std::size_t j = 0; j < x.cols; ++j)
          packed[(i - lo) * x.cols + j] = row[static_cast<std::ptrdiff_t>(j) * x.col_stride];
      }
      base = packed.data();
      stride = static_cast<std::ptrdiff_t>(x.cols);
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
      std::size_t c = 0;
      if (!m[k]) {
        for (std::size_t i = lo; i < hi; ++i) idx[c++] = static_cast<std::uint32_t>(i - lo);
      } else {
        const std::uint8_t* mk = m[k];
        for (std::size_t i = lo; i < hi; ++i) {
          idx[c] = static_cast<std::uint32_t>(i - lo);
          c += mk[i] != 0;
        }
      }
      for (std::size_t t = 0; t < c; ++t) streams[k].add(base + static_cast<std::ptrdiff_t>(idx[t]) * stride);
    }
  }
}

void stream_rows_plain(const RowMatrix& x, std::vector<MeanStream>& streams, const std::vector<const std::uint8_t*>& m) {
  stream_rows_body(x, streams, m);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loops with wider vectors: every addition stays the same element-wise addition in
// the same order (no fused multiply-add is enabled), so the sums are unchanged.
__attribute__((target("avx2"))) void stream_rows_avx2(const RowMatrix& x, std::vector<MeanStream>& streams,
                                                      const std::vector<const std::uint8_t*>& m) {
  stream_rows_body(x, streams, m);
}
#endif

void stream_rows(const RowMatrix& x, std::vector<MeanStream>& streams, const std::vector<const std::uint8_t*>& m) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return stream_rows_avx2(x, streams, m);
#endif
  stream_rows_plain(x, streams, m);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
  if (n <= kLeaf) return leaf_sum(a, n);
  const std::size_t n2 = left_size(n);
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double numpy_mean(const double* a, std::size_t n, std::size_t chunk) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  if (chunk == 0) {
    sum += pairwise_sum(a, n);
  } else {
    for (std::size_t lo = 0; lo < n; lo += chunk) sum += pairwise_sum(a + lo, std::min(chunk, n - lo));
  }
  return sum / static_cast<double>(n);
}

std::vector<std::vector<double>> profile_means(const RowMatrix& x, const std::vector<const std::uint8_t*>& masks,
                                               std::size_t chunk) {
  const std::size_t S = masks.size() + 1;  // the whole part first
  std::vector<std::size_t> size(S);
  size[0] = x.rows;
  for (std::size_t s = 1; s < S; ++s) size[s] = count(masks[s - 1], x.rows);

  // Segments shared among the threads by size, largest first to the least loaded thread;
  // each segment is summed by one thread in row order, so the split changes no result.
  const std::size_t total = std::accumulate(size.begin(), size.end(), std::size_t{0});
  const std::size_t threads = total * x.cols < (1u << 18) ? 1 : std::min<std::size_t>({usable_cpus(), 8, S});
  std::vector<std::size_t> order(S);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
  std::vector<std::vector<std::size_t>> share(threads);
  std::vector<std::size_t> load(threads, 0);
  for (auto s : order) {
    const std::size_t t = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    share[t].push_back(s);
    load[t] += size[s] + x.rows / 64;  // every segment also costs a scan of its mask
  }

  std::vector<std::vector<double>> out(S);
  for_each_index(threads, threads << 16, [&](std::size_t t) {
    std::vector<std::size_t> mine = share[t];
    std::sort(mine.begin(), mine.end());
    std::vector<MeanStream> streams;
    std::vector<const std::uint8_t*> m;
    for (auto s : mine) {
      streams.emplace_back(size[s], x.cols, chunk);
      m.push_back(s == 0 ? nullptr : masks[s - 1]);
    }
    stream_rows(x, streams, m);
    for (std::size_t k = 0; k < mine.size(); ++k) out[mine[k]] = streams[k].means();
  });
  return out;
}

}  // namespace ravo::analysis
