/*
 * Counts, per group, how many rows meet a rate's numerator and denominator tests, and offers the
 * arithmetic, neighbour statistics and value coding around such counts. A counting call picks the
 * rate in a switch, then the storage type of each column, and ends in a loop compiled for that
 * combination; over_rows runs the loop over shares of the rows and adds up the partial counts.
 * Groups come as a typed column, as byte codes or as fixed-width raw elements. Coding of byte
 * strings uses the same row splitter, but returns to an ordered pass where a new value appears,
 * because codes follow first occurrence.
 */
#include "engine/metrics/metrics.h"

#include "engine/core/parallel.h"

#include <algorithm>
#ifdef __linux__
#endif
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace ravo::metrics {
namespace {

// Mixed pairs compare as doubles, so integers beyond 2^53 may be rounded before the test. NaN
// equals nothing, so a NaN prediction never counts as accurate.
inline bool same(int64_t a, int64_t b) { return a == b; }
inline bool same(double a, double b) { return a == b; }
inline bool same(int64_t a, double b) { return static_cast<double>(a) == b; }
inline bool same(double a, int64_t b) { return a == static_cast<double>(b); }

template <class T>
inline T key_as(const Key& k);
template <>
inline int64_t key_as<int64_t>(const Key& k) { return k.i; }
template <>
inline double key_as<double>(const Key& k) { return k.d; }
template <>
inline uint8_t key_as<uint8_t>(const Key& k) { return static_cast<uint8_t>(k.i); }

// Row tests of each rate: {in numerator, in denominator}.
template <Rate R, class P, class L, class K>
inline std::pair<int64_t, int64_t> row(P p, L l, K outcome) {
  if constexpr (R == Rate::Accuracy) {
    return {same(p, l), 1};
  } else if constexpr (R == Rate::LabelRate) {
    // The outcome test gates both numbers: only rows whose label is the outcome enter the
    // denominator, and only those among them predicted the same enter the numerator.
    const int64_t lo = l == outcome;
    return {lo & static_cast<int64_t>(same(p, l)), lo};
  } else {
    return {p == outcome, 1};
  }
}

// Rows [begin, end): ungrouped counts (G = void) or the two groups.
template <Rate R, class P, class L, class G>
std::array<Counts, 2> span_counts(const P* pred, const L* label, const G* prot, std::size_t begin, std::size_t end,
                                  const Key& priv, const Key& unpriv, const Key& outcome) {
  using K = std::conditional_t<R == Rate::Parity, P, L>;
  // Parity compares the outcome with the prediction and LabelRate with the label, so the key is
  // read in that column's type; Accuracy ignores it.
  const K o = key_as<K>(outcome);
  int64_t n0 = 0, d0 = 0, n1 = 0, d1 = 0;
  if constexpr (std::is_void_v<G>) {
    for (std::size_t r = begin; r < end; ++r) {
      auto [a, b] = row<R>(pred[r], label ? label[r] : L{}, o);
      n0 += a;
      d0 += b;
    }
  } else {
    const G g0 = key_as<G>(priv), g1 = key_as<G>(unpriv);
    for (std::size_t r = begin; r < end; ++r) {
      auto [a, b] = row<R>(pred[r], label ? label[r] : L{}, o);
      // -in0 is 0 or all ones, so the AND drops or keeps the row's counts without a branch. A row
      // matching both keys counts in both groups, a row matching neither in none.
      const int64_t in0 = prot[r] == g0, in1 = prot[r] == g1;
      n0 += a & -in0;
      d0 += b & -in0;
      n1 += a & -in1;
      d1 += b & -in1;
    }
  }
  return {Counts{n0, d0}, Counts{n1, d1}};
}

// Splits [0, n) among threads when the pass is long enough to pay for them.
template <class F>
std::array<Counts, 2> over_rows(std::size_t n, F&& f) {
  constexpr std::size_t kMinRowsPerThread = 1 << 17;
  static const std::size_t hw = usable_cpus();
  // At most 8 threads, with 131072 rows or more per thread on average: given enough CPUs, 300000
  // rows make two shares, while 200000 stay in one direct call.
  const std::size_t threads = std::min<std::size_t>({hw, 8, std::max<std::size_t>(1, n / kMinRowsPerThread)});
  if (threads <= 1) return f(0, n);
  std::vector<std::array<Counts, 2>> parts(threads);
  const std::size_t step = (n + threads - 1) / threads;
  // The rounded-up step can pass the end, hence the min: 1000003 rows in 7 shares step by 142858,
  // and 7 * 142858 is 1000006. Each share writes its own slot of parts, so the counts need no
  // lock.
  parallel_for(threads, true, [&](std::size_t t) { parts[t] = f(std::min(n, t * step), std::min(n, (t + 1) * step)); });
  std::array<Counts, 2> total{};
  for (auto& p : parts) {
    for (int g = 0; g < 2; ++g) {
      total[g].num += p[g].num;
      total[g].den += p[g].den;
    }
  }
  return total;
}

// Dispatch on the storage of one column, then continue with the rest.
template <class F>
auto with(const Column& c, F&& f) {
  return c.i ? f(c.i) : f(c.d);
}

}  // namespace

namespace {

template <Rate R, class G>
std::array<Counts, 2> dispatch(const Column& pred, const Column* label, const G* prot, const Key& priv,
                               const Key& unpriv, const Key& outcome) {
  return with(pred, [&](auto p) {
    auto go = [&](auto l) {
      return over_rows(pred.n, [&](std::size_t b, std::size_t e) {
        return span_counts<R>(p, l, prot, b, e, priv, unpriv, outcome);
      });
    };
    // A typed null pointer still gives the loop a label type; the loop then uses L{} in place of
    // each label.
    if (!label) return go(static_cast<const int64_t*>(nullptr));
    return with(*label, go);
  });
}

template <class G>
std::array<Counts, 2> by_rate(Rate rate, const Column& pred, const Column* label, const G* prot, const Key& priv,
                              const Key& unpriv, const Key& outcome) {
  switch (rate) {
    case Rate::Accuracy: return dispatch<Rate::Accuracy>(pred, label, prot, priv, unpriv, outcome);
    case Rate::LabelRate: return dispatch<Rate::LabelRate>(pred, label, prot, priv, unpriv, outcome);
    default: return dispatch<Rate::Parity>(pred, nullptr, prot, priv, unpriv, outcome);
  }
}

}  // namespace

Counts count(Rate rate, const Column& pred, const Column* label, Key outcome) {
  // The void group pointer selects the ungrouped branch of span_counts, which fills the first
  // element only, hence the [0]. The two empty keys are not read there.
  return by_rate(rate, pred, label, static_cast<const void*>(nullptr), Key{}, Key{}, outcome)[0];
}

std::array<Counts, 2> count_groups(Rate rate, const Column& pred, const Column* label, const Column& prot, Key priv,
                                   Key unpriv, Key outcome) {
  return with(prot, [&](auto g) { return by_rate(rate, pred, label, g, priv, unpriv, outcome); });
}

std::array<Counts, 2> count_coded_groups(Rate rate, const Column& pred, const Column* label, const uint8_t* groups,
                                         bool same_group, Key outcome) {
  // Code 0 is the privileged group and 1 the unprivileged; other codes count in neither. With
  // same_group both keys are 0, so both results describe the rows coded 0.
  return by_rate(rate, pred, label, groups, Key{0, 0.0}, Key{same_group ? 0 : 1, 0.0}, outcome);
}

namespace {

// Rows [begin, end) of the two groups that `in_groups(r)` names ({in privileged, in
// unprivileged}, each 0 or 1).
template <Rate R, class P, class L, class InGroups>
std::array<Counts, 2> span_counts_by(const P* pred, const L* label, std::size_t begin, std::size_t end,
                                     const Key& outcome, const InGroups& in_groups) {
  using K = std::conditional_t<R == Rate::Parity, P, L>;
  const K o = key_as<K>(outcome);
  int64_t n0 = 0, d0 = 0, n1 = 0, d1 = 0;
  for (std::size_t r = begin; r < end; ++r) {
    auto [a, b] = row<R>(pred[r], label ? label[r] : L{}, o);
    const auto [in0, in1] = in_groups(r);
    n0 += a & -in0;
    d0 += b & -in0;
    n1 += a & -in1;
    d1 += b & -in1;
  }
  return {Counts{n0, d0}, Counts{n1, d1}};
}

// Group membership of fixed-width elements of B bytes by their bytes; the compiler turns a
// comparison of a known width into a few word tests, with no branch on the row.
template <std::size_t B>
struct FixedWidthGroups {
  static constexpr std::size_t W = B / 8;  // whole words, then a 4-byte tail when B % 8
  static constexpr bool kTail = B % 8 != 0;
  const unsigned char* data;
  // Word W takes the 4-byte tail and its other half stays zero, so on a little-endian machine it
  // equals a matching tail widened to 64 bits.
  uint64_t k0[W + 1] = {}, k1[W + 1] = {};
  int64_t has0, has1;
  FixedWidthGroups(const unsigned char* d, const unsigned char* priv, const unsigned char* unpriv)
      : data(d), has0(priv != nullptr), has1(unpriv != nullptr) {
    if (priv) std::memcpy(k0, priv, B);
    if (unpriv) std::memcpy(k1, unpriv, B);
  }
  // Differences are OR-ed together, so d0 ends at 0 only when every byte matches the key. has0 and
  // has1 keep a group empty when its key pointer was null. With B = 12 a row takes one 8-byte word
  // and one 4-byte tail.
  std::pair<int64_t, int64_t> operator()(std::size_t r) const {
    const unsigned char* v = data + r * B;
    uint64_t d0 = 0, d1 = 0;
    for (std::size_t k = 0; k < W; ++k) {
      uint64_t w;
      std::memcpy(&w, v + 8 * k, 8);
      d0 |= w ^ k0[k];
      d1 |= w ^ k1[k];
    }
    if constexpr (kTail) {
      uint32_t t;
      std::memcpy(&t, v + 8 * W, 4);
      d0 |= t ^ k0[W];
      d1 |= t ^ k1[W];
    }
    return {has0 & static_cast<int64_t>(d0 == 0), has1 & static_cast<int64_t>(d1 == 0)};
  }
};

struct AnyWidthGroups {
  const unsigned char *data, *k0, *k1;
  std::size_t width;
  std::pair<int64_t, int64_t> operator()(std::size_t r) const {
    const unsigned char* v = data + r * width;
    return {k0 && std::memcmp(v, k0, width) == 0, k1 && std::memcmp(v, k1, width) == 0};
  }
};

template <Rate R, class InGroups>
std::array<Counts, 2> count_by(const Column& pred, const Column* label, const Key& outcome, const InGroups& g) {
  return with(pred, [&](auto p) {
    auto go = [&](auto l) {
      return over_rows(pred.n, [&](std::size_t b, std::size_t e) { return span_counts_by<R>(p, l, b, e, outcome, g); });
    };
    if (!label) return go(static_cast<const int64_t*>(nullptr));
    return with(*label, go);
  });
}

template <class InGroups>
std::array<Counts, 2> count_by_rate(Rate rate, const Column& pred, const Column* label, const Key& outcome,
                                    const InGroups& g) {
  switch (rate) {
    case Rate::Accuracy: return count_by<Rate::Accuracy>(pred, label, outcome, g);
    case Rate::LabelRate: return count_by<Rate::LabelRate>(pred, label, outcome, g);
    default: return count_by<Rate::Parity>(pred, nullptr, outcome, g);
  }
}

template <std::size_t B>
std::array<Counts, 2> count_fixed(Rate rate, const Column& pred, const Column* label, const unsigned char* data,
                                  const unsigned char* priv, const unsigned char* unpriv, const Key& outcome) {
  return count_by_rate(rate, pred, label, outcome, FixedWidthGroups<B>(data, priv, unpriv));
}

}  // namespace

std::array<Counts, 2> count_byte_groups(Rate rate, const Column& pred, const Column* label, const unsigned char* data,
                                        std::size_t itemsize, const unsigned char* priv, const unsigned char* unpriv,
                                        Key outcome) {
  // The widths of short texts (NumPy unicode: four bytes a character) get their own loops.
  switch (itemsize) {
    case 4: return count_fixed<4>(rate, pred, label, data, priv, unpriv, outcome);
    case 8: return count_fixed<8>(rate, pred, label, data, priv, unpriv, outcome);
    case 12: return count_fixed<12>(rate, pred, label, data, priv, unpriv, outcome);
    case 16: return count_fixed<16>(rate, pred, label, data, priv, unpriv, outcome);
    case 20: return count_fixed<20>(rate, pred, label, data, priv, unpriv, outcome);
    case 24: return count_fixed<24>(rate, pred, label, data, priv, unpriv, outcome);
    case 28: return count_fixed<28>(rate, pred, label, data, priv, unpriv, outcome);
    case 32: return count_fixed<32>(rate, pred, label, data, priv, unpriv, outcome);
    default: return count_by_rate(rate, pred, label, outcome, AnyWidthGroups{data, priv, unpriv, itemsize});
  }
}

// Borrows the splitting of over_rows by returning empty counts. f may run on several threads at
// once over disjoint ranges, so it must tolerate that; a short pass, n = 0 included, is a single
// call f(0, n).
void parallel_rows(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
  over_rows(n, [&](std::size_t b, std::size_t e) {
    f(b, e);
    return std::array<Counts, 2>{};
  });
}

double ratio(int64_t num, int64_t den) {
  if (den == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(num) / static_cast<double>(den);
}

double round_decimals(double x, int decimals) {
  double f = 1.0;
  for (int i = 0; i < decimals; ++i) f *= 10.0;
  // volatile forces the product into a stored double, so no extra precision reaches the rounding.
  // nearbyint follows the current rounding mode, by default half to even: 0.125 at 2 decimals
  // becomes 12.5, then 12, then 0.12.
  volatile double scaled = x * f;
  return std::nearbyint(scaled) / f;
}

// Long inputs are halved and summed recursively, which slows the growth of rounding error. The
// order of additions decides the last bits of the result, so regrouping them can change reported
// figures.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    // Starting from -0.0 keeps the sign of a sum of negative zeros, which a start at 0.0 would
    // lose.
    double res = -0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Eight running sums each take every eighth value. With n = 20, indexes 8 to 15 are added here
    // and 16 to 19 after the sums are joined.
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // Cutting the left part to a multiple of 8 leaves it no remainder to add singly: 200 splits into
  // 96 and 104.
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

std::vector<uint8_t> equal_mask(const Column& c, Key key) {
  std::vector<uint8_t> out(c.n);
  with(c, [&](auto v) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
    // The key is read in the column's own type, so the caller must have filled that member of Key.
    // A NaN key marks no row.
    const T k = key_as<T>(key);
    for (std::size_t r = 0; r < c.n; ++r) out[r] = v[r] == k;
    return 0;
  });
  return out;
}

// A row's gap is the distance between its prediction and the mean prediction of its first use
// neighbours, taken from row i of the n by k index table. A prediction of 1 with neighbours 1, 0,
// 1, 1 has gap 0.25. use must lie in 1..k: 0 makes the gap NaN, and more would read past the row's
// own neighbours.
double consistency(std::span<const double> pred, const int64_t* idx, std::size_t n, std::size_t k,
                   std::size_t use) {
  std::vector<double> gaps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t* row = idx + i * k;
    double s = -0.0;  // sum of fewer than 8 values: a plain running sum
    for (std::size_t j = 0; j < use; ++j) s += pred[static_cast<std::size_t>(row[j])];
    gaps[i] = std::fabs(pred[i] - s / static_cast<double>(use));
  }
  return 1.0 - mean(gaps.data(), n);
}

std::array<int64_t, 2> counterfactual_hits(std::span<const uint8_t> examined, std::span<const uint8_t> target,
                                           const int64_t* idx, std::size_t n, std::size_t k) {
  int64_t counted = 0, seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!examined[i]) continue;
    ++seen;
    const int64_t* row = idx + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      if (target[static_cast<std::size_t>(row[j])]) {
        ++counted;
        // One hit is enough: an examined row counts once however many of its neighbours are in the
        // target.
        break;
      }
    }
  }
  return {counted, seen};
}

// The masks must hold 0 or 1, as they are both AND-ed and summed. The result is the moves from
// positive to negative, the moves back, then the net change of each class. Positives 1, 1, 0
// turning into 1, 0, 0, with complementary negative masks, give {1, 0, -1, 1}.
std::array<int64_t, 4> prediction_changes(std::span<const uint8_t> i_pos, std::span<const uint8_t> i_neg,
                                          std::span<const uint8_t> f_pos, std::span<const uint8_t> f_neg) {
  int64_t pn = 0, np_ = 0, fp = 0, ip = 0, fn = 0, in = 0;
  for (std::size_t r = 0; r < i_pos.size(); ++r) {
    pn += i_pos[r] & f_neg[r];
    np_ += i_neg[r] & f_pos[r];
    fp += f_pos[r];
    ip += i_pos[r];
    fn += f_neg[r];
    in += i_neg[r];
  }
  return {pn, np_, fp - ip, fn - in};
}

namespace {

// A value of B bytes (whole words, then a 4-byte tail) against up to kFew known values,
// compared word by word with no branch on the outcome of a comparison (the column's order
// is no help to a predictor).
constexpr std::size_t kFew = 8;

template <std::size_t B>
struct FewValues {
  static constexpr std::size_t W = (B + 7) / 8;
  using Word = std::array<uint64_t, W>;
  std::array<Word, kFew> seen{};
  std::size_t used = 0;
  // Whole words, then the tail read as a 4-byte value (not copied into a zeroed word, which
  // would make every load wait on two stores).
  static Word load(const unsigned char* v) {
    Word w;
    for (std::size_t k = 0; k < B / 8; ++k) std::memcpy(&w[k], v + 8 * k, 8);
    if constexpr (B % 8 != 0) {
      uint32_t t;
      std::memcpy(&t, v + 8 * (B / 8), 4);
      w[W - 1] = t;
    }
    return w;
  }
  // Bit j set where the value equals known value j. The loop runs over the known values
  // only: their number changes rarely, so the loop's end is well predicted.
  uint32_t hits(const Word& v) const {
    // With distinct known values at most one bit is set, and __builtin_ctz turns it into the code:
    // a match with value 2 gives 4, then 2. Callers must test for 0 first, as __builtin_ctz(0) is
    // undefined.
    uint32_t h = 0;
    for (std::size_t j = 0; j < used; ++j) {
      uint64_t diff = 0;
      for (std::size_t k = 0; k < W; ++k) diff |= seen[j][k] ^ v[k];
      h |= static_cast<uint32_t>(diff == 0) << j;
    }
    return h;
  }
};

// Codes rows [b, e) against known values only; the first row holding another value, or e.
template <std::size_t B>
std::size_t code_known(const FewValues<B>& few, const unsigned char* data, std::size_t b, std::size_t e, int64_t* out) {
  for (std::size_t i = b; i < e; ++i) {
    const uint32_t h = few.hits(FewValues<B>::load(data + i * B));
    if (h == 0) return i;
    out[i] = __builtin_ctz(h);
  }
  return e;
}

// Codes in first-occurrence order while at most kFew values appear; returns the number of
// rows coded. A first stretch finds the values in order; the rest, usually holding no new
// value, is coded in parallel, and from the first row with a new value (if any) coding goes
// on in order.
template <std::size_t B>
std::size_t codes_of_words(const unsigned char* data, std::size_t n, std::size_t max_distinct,
                           std::vector<std::string>& distinct, int64_t* out) {
  const std::size_t room = std::min(kFew, max_distinct);
  FewValues<B> few;
  // Values already in distinct keep their positions as codes. Each string must hold at least B
  // bytes, since load reads that many.
  for (const std::string& d : distinct) few.seen[few.used++] = FewValues<B>::load(reinterpret_cast<const unsigned char*>(d.data()));
  auto in_order = [&](std::size_t from, std::size_t to) -> std::size_t {
    for (std::size_t i = from; i < to; ++i) {
      const auto v = FewValues<B>::load(data + i * B);
      uint32_t h = few.hits(v);
      if (h == 0) {
        // With no room left the row stays uncoded, and byte_codes goes on from it.
        if (few.used == room) return i;
        few.seen[few.used] = v;
        distinct.emplace_back(reinterpret_cast<const char*>(data + i * B), B);
        h = 1u << few.used++;
      }
      out[i] = __builtin_ctz(h);
    }
    return to;
  };
  std::size_t at = 0;
  while (at < n) {
    const std::size_t head = std::min(n, at + 4096);
    const std::size_t stop = in_order(at, head);
    if (stop < head || head == n) return stop;
    // Each share stops at its first unknown row; the earliest one is where order resumes.
    std::vector<std::size_t> firsts;
    std::mutex m;
    // few is only read during this pass, so the threads share it without a lock, and they write
    // separate ranges of out.
    parallel_rows(n - head, [&](std::size_t b, std::size_t e) {
      const std::size_t f = code_known(few, data, head + b, head + e, out);
      if (f < head + e) {
        std::lock_guard<std::mutex> lock(m);
        firsts.push_back(f);
      }
    });
    if (firsts.empty()) return n;
    // Rows past this one may already be coded; coding them again gives the same codes, since known
    // values keep theirs. This row holds an unknown value, so the next round either adds a value
    // or stops, which bounds the number of rounds.
    at = *std::min_element(firsts.begin(), firsts.end());
  }
  return n;
}

}  // namespace

// Returns false when a new value would exceed max_distinct; out is then complete only for the rows
// before it. Codes are indexes into distinct, which may already hold values on entry.
bool byte_codes(const unsigned char* data, std::size_t itemsize, std::size_t n, std::size_t max_distinct,
                std::vector<std::string>& distinct, int64_t* out) {
  std::size_t done = 0;
  if (distinct.size() <= kFew) {
    switch (itemsize) {
      case 4: done = codes_of_words<4>(data, n, max_distinct, distinct, out); break;
      case 8: done = codes_of_words<8>(data, n, max_distinct, distinct, out); break;
      case 12: done = codes_of_words<12>(data, n, max_distinct, distinct, out); break;
      case 16: done = codes_of_words<16>(data, n, max_distinct, distinct, out); break;
      case 20: done = codes_of_words<20>(data, n, max_distinct, distinct, out); break;
      case 24: done = codes_of_words<24>(data, n, max_distinct, distinct, out); break;
      case 28: done = codes_of_words<28>(data, n, max_distinct, distinct, out); break;
      case 32: done = codes_of_words<32>(data, n, max_distinct, distinct, out); break;
      default: break;
    }
  }
  // More values, or other widths: compared one by one.
  for (std::size_t i = done; i < n; ++i) {
    const char* v = reinterpret_cast<const char*>(data + i * itemsize);
    int64_t code = -1;
    for (std::size_t j = 0; j < distinct.size() && code < 0; ++j) {
      if (std::memcmp(distinct[j].data(), v, itemsize) == 0) code = static_cast<int64_t>(j);
    }
    if (code < 0) {
      if (distinct.size() >= max_distinct) return false;
      code = static_cast<int64_t>(distinct.size());
      distinct.emplace_back(v, itemsize);
    }
    out[i] = code;
  }
  return true;
}

}  // namespace ravo::metrics
