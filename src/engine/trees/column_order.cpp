// The per-table preparation of a continuous column for the growth (grow.h): its ascending
// order, NaN rows last, and its bins, runs of that order. Calls nothing else.
#include "engine/trees/grow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ravo::tree {

ColumnBins column_bins(const std::int32_t* order, const double* v, std::size_t n) {
  ColumnBins b;
  std::size_t m = n;
  while (m > 0 && std::isnan(v[order[m - 1]])) --m;
  b.n_numbers = m;
  // Runs of 256 rows, so that a node's sums take room in proportion to the table; at most
  // 4096 bins.
  b.bin_rows = std::max<std::size_t>(256, (n + 4095) / 4096);
  b.n_bins = (m + b.bin_rows - 1) / b.bin_rows;
  b.bin.resize(n);
  for (std::size_t i = 0; i < n; ++i) b.bin[order[i]] = static_cast<std::uint16_t>(i < m ? i / b.bin_rows : b.n_bins);
  return b;
}

std::vector<std::int32_t> ascending_order(const double* v, std::size_t n) {
  // A least-significant-digit radix sort of keys that order as the doubles do: it is
  // stable, so rows of equal values stay in position order, and a digit every key shares
  // costs no pass.
  std::vector<std::uint64_t> key, key2;
  std::vector<std::int32_t> out, out2, nans;
  key.reserve(n);
  out.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double x = v[r];
    if (std::isnan(x)) {
      nans.push_back(static_cast<std::int32_t>(r));
      continue;
    }
    std::uint64_t b;
    const double z = x == 0.0 ? 0.0 : x;  // -0.0 ties 0.0
    std::memcpy(&b, &z, sizeof b);
    key.push_back(b >> 63 ? ~b : b | (std::uint64_t{1} << 63));
    out.push_back(static_cast<std::int32_t>(r));
  }
  const std::size_t m = key.size();
  constexpr int kBits = 11, kPasses = 6;
  constexpr std::size_t kRadix = std::size_t{1} << kBits;
  std::vector<std::size_t> hist(kRadix * kPasses, 0);
  for (std::uint64_t k : key) {
    for (int p = 0; p < kPasses; ++p) ++hist[p * kRadix + ((k >> (p * kBits)) & (kRadix - 1))];
  }
  key2.resize(m);
  out2.resize(m);
  for (int p = 0; p < kPasses; ++p) {
    std::size_t* h = &hist[p * kRadix];
    const std::uint64_t d0 = m ? (key[0] >> (p * kBits)) & (kRadix - 1) : 0;
    if (h[d0] == m) continue;
    std::size_t sum = 0;
    for (std::size_t d = 0; d < kRadix; ++d) {
      const std::size_t c = h[d];
      h[d] = sum;
      sum += c;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t at = h[(key[i] >> (p * kBits)) & (kRadix - 1)]++;
      key2[at] = key[i];
      out2[at] = out[i];
    }
    key.swap(key2);
    out.swap(out2);
  }
  out.insert(out.end(), nans.begin(), nans.end());
  return out;
}

}  // namespace ravo::tree
