/*
 * Scores the ways a node's rows can be split: a side's score is a correlation with the target, the
 * gap between two groups' correlations, or the gap between their positive rates, and a split takes
 * the larger of its sides' scores. run_split_tasks is the way in for a batch: it draws cut
 * candidates from the node's values unless they are given, then hands each column to
 * categorical_split or continuous_split. The latter sorts the rows once and sweeps running sums
 * over all cuts, then has continuous_one score the leading cuts again from their rows. Nothing is
 * kept between calls but per-thread scratch buffers.
 */
#include "engine/trees/score.h"

#include "engine/core/parallel.h"
#include "engine/data/quantile.h"
#include "engine/data/correlation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

namespace ravo::tree {
namespace {

// NaN counts as equal to NaN, so a run of NaNs is one distinct value, both for the guards in
// Running and when quantiles are thinned out.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Larger of two scores where NaN never wins: a segment without one of the groups has no
// skew to compare.
double keep_max(double best, double s) { return s > best ? s : best; }

bool in_group(const std::uint8_t* g, std::int64_t r) { return g[r] != 0; }

// Guards first, as the correlation utilities do: a set too uniform to correlate is 0.0
// whatever its values are, and only then must they be numbers.
double guarded(const double* x, const double* y, std::size_t n, bool xnum, bool ynum, int c) {
  if (!stats::has_two_distinct(x, n)) return 0.0;
  if (!stats::has_two_distinct(y, n)) return 0.0;
  if (!xnum) throw NonNumericError(c);
  // -1 stands for the target where a column index would be. The column is tested first, so it is
  // the one reported when neither is numeric.
  if (!ynum) throw NonNumericError(-1);
  double r = stats::pearson(x, y, n);
  // A correlation that comes out NaN counts as none, which keeps the difference of two groups'
  // values a number.
  return std::isnan(r) ? 0.0 : r;
}

// A null `group` takes all the rows.
double corr_rows(const Problem& p, int c, Rows rows, const std::uint8_t* group) {
  const double* xv = p.cols[c].v;
  const double* yv = p.y.v;
  // Scratch kept by each thread: large blocks freed and taken again cost page faults.
  // Taken once: every use of a thread-local in a shared library looks its address up.
  static thread_local std::vector<double> tx, ty;
  std::vector<double>& x = tx;
  std::vector<double>& y = ty;
  // The buffers only grow and keep old values past the rows written here, so the count m is passed
  // on, not their size.
  if (x.size() < rows.size()) x.resize(rows.size());
  if (y.size() < rows.size()) y.resize(rows.size());
  double* xo = x.data();
  double* yo = y.data();
  std::size_t m = 0;
  for (std::int64_t r : rows) {
    xo[m] = xv[r];
    yo[m] = yv[r];
    // Each row is written at slot m, but m moves on only for a row of the group, so a rejected row
    // is overwritten by the next. With rows 4, 7, 9 and 7 outside the group, 9 replaces 7 in slot
    // 1 and m ends at 2. The buffers therefore need room for all rows, not just the group's.
    m += !group || in_group(group, r);
  }
  return guarded(xo, yo, m, p.cols[c].numeric, p.y.numeric, c);
}

// Positives and totals of the two groups. The flags are read independently, so a row may count in
// both groups or in neither.
struct Counts {
  std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
  void add(const Problem& p, std::int64_t r) {
    const bool pos = p.pos[r] != 0;
    if (p.priv[r]) {
      ++priv;
      priv_pos += pos;
    }
    if (p.unpriv[r]) {
      ++unpriv;
      unpriv_pos += pos;
    }
  }
  // Holds only when `o` was counted from a subset of these rows, as a prefix of the sorted rows
  // is.
  Counts minus(const Counts& o) const {
    return {priv - o.priv, priv_pos - o.priv_pos, unpriv - o.unpriv, unpriv_pos - o.unpriv_pos};
  }
  // Gap between the groups' positive rates: 3 of 4 against 1 of 2 gives |0.75 - 0.5| = 0.25. NaN
  // when either group has no rows.
  double skew() const {
    if (priv == 0 || unpriv == 0) return std::nan("");
    const double u = static_cast<double>(unpriv_pos) / static_cast<double>(unpriv);
    const double v = static_cast<double>(priv_pos) / static_cast<double>(priv);
    return std::fabs(u - v);
  }
};

// Running correlation state (Welford), with the distinct-value and finiteness guards.
struct Running {
  std::int64_t n = 0;
  double mx = 0, my = 0, m2x = 0, m2y = 0, cxy = 0, x0 = 0, y0 = 0;
  // `bad` stays set once a non-finite value is seen; xd and yd say that some value differed from
  // the first one, x0 or y0.
  bool bad = false, xd = false, yd = false;
  void add(double x, double y) {
    if (n == 0) {
      x0 = x;
      y0 = y;
    } else {
      xd = xd || !same(x, x0);
      yd = yd || !same(y, y0);
    }
    ++n;
    // The means and sums stop here for good, but n and the distinct flags go on, because corr()
    // looks at those before it looks at `bad`.
    if (bad || !std::isfinite(x) || !std::isfinite(y)) {
      bad = true;
      return;
    }
    // The difference is taken before the mean moves and multiplied by the one after it, so this
    // order matters. For x = 1 then 3: dx = 2, the mean goes from 1 to 2, and m2x grows by 2 * 1 =
    // 2, the sum of squares about 2.
    const double dx = x - mx;
    mx += dx / static_cast<double>(n);
    const double dy = y - my;
    my += dy / static_cast<double>(n);
    m2x += dx * (x - mx);
    m2y += dy * (y - my);
    cxy += dx * (y - my);
  }
  double corr(bool xnum, bool ynum, int c) const {
    // Same order as in guarded(): a uniform column gives 0.0 even when it is not numeric, and only
    // a varied one throws.
    if (n < 2 || !xd || !yd) return 0.0;
    if (!xnum) throw NonNumericError(c);
    if (!ynum) throw NonNumericError(-1);
    if (bad) return 0.0;
    // Two roots rather than the root of m2x * m2y, a product that could overflow or underflow. The
    // test below is written as a negation so that a NaN also ends in 0.0.
    const double d = std::sqrt(m2x) * std::sqrt(m2y);
    if (!(d > 0)) return 0.0;
    const double r = cxy / d;
    if (!std::isfinite(r)) return 0.0;
    // Rounding can carry the ratio slightly past 1 in size.
    return std::clamp(r, -1.0, 1.0);
  }
};

}  // namespace

double safe_corr(const Problem& p, int c, Rows rows) { return corr_rows(p, c, rows, nullptr); }

double skew(const Problem& p, Rows rows) {
  Counts k;
  for (std::int64_t r : rows) k.add(p, r);
  return k.skew();
}

double column_score(const Problem& p, int c, Rows rows) {
  switch (p.kind) {
    case Kind::Proxy:
      return std::fabs(safe_corr(p, c, rows));
    case Kind::Correlation:
      // Each group is correlated on its own: 0.6 in one and -0.3 in the other score 0.9.
      return std::fabs(corr_rows(p, c, rows, p.priv) - corr_rows(p, c, rows, p.unpriv));
    case Kind::Skew:
      break;
  }
  return skew(p, rows);
}

double max_score(const Problem& p, std::span<const int> cols, Rows rows) {
  if (cols.empty()) throw NoColumnError();
  double best = column_score(p, cols[0], rows);
  for (std::size_t i = 1; i < cols.size(); ++i) {
    const double s = column_score(p, cols[i], rows);
    if (s > best) best = s;
  }
  return best;
}

// Columns a child is scored on. A fixed score column overrides both exclusions below; without one
// the list can come out empty, which max_score answers with NoColumnError.
std::vector<int> child_columns(const Problem& p, int split_col, bool categorical) {
  if (p.score_feature >= 0) return {p.score_feature};
  std::vector<int> out;
  for (int c = 0; c < static_cast<int>(p.n_cols); ++c) {
    // Each child of a categorical split holds a single code of the split column, so that column
    // has nothing left to correlate. A continuous split leaves it varied, and it stays in.
    if (p.kind == Kind::Proxy && categorical && c == split_col) continue;
    if (p.kind == Kind::Correlation && c == p.protected_col) continue;
    out.push_back(c);
  }
  return out;
}

namespace {
double child_score(const Problem& p, std::span<const int> cols, Rows rows) {
  return p.kind == Kind::Skew ? skew(p, rows) : max_score(p, cols, rows);
}
}  // namespace

// Groups the rows by code with a counting sort, then scores each group. Codes must lie in [0,
// n_codes), as they index the counts unchecked. child[i] is the score of items[i], and items are
// in order of first appearance, not of code.
CategoricalSplit categorical_split(const Problem& p, int split_col, const std::int32_t* codes,
                                   const std::uint8_t* missing, std::size_t n_codes, Rows rows) {
  CategoricalSplit out;
  std::vector<std::int64_t> count(n_codes, 0);
  for (std::int64_t r : rows) {
    const std::int32_t k = codes[r];
    if (count[k]++ == 0) out.items.push_back(k);
  }
  // Children's rows in table order, grouped by code.
  std::vector<std::int64_t> start(n_codes + 1, 0);
  // Counts 2, 0, 3 give starts 0, 2, 2, 5: code k owns the slots from start[k] up to start[k + 1].
  for (std::size_t k = 0; k < n_codes; ++k) start[k + 1] = start[k] + count[k];
  std::vector<std::int64_t> grouped(rows.size());
  // A copy that moves on as slots are filled; `start` must stay as it is to cut out the children
  // below.
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (std::int64_t r : rows) grouped[fill[codes[r]]++] = r;
  const std::vector<int> cols = child_columns(p, split_col, true);
  out.child.reserve(out.items.size());
  for (std::int32_t k : out.items) {
    // A missing code keeps its place in items but is scored on no rows. For the skew that is NaN,
    // which keep_max passes over.
    Rows child = missing[k] ? Rows() : Rows(grouped.data() + start[k], static_cast<std::size_t>(count[k]));
    const double s = child_score(p, cols, child);
    out.child.push_back(s);
    out.score = keep_max(out.score, s);
  }
  return out;
}

namespace {
// One side's values of the score column and target, per group (the proxy: one group).
struct SideValues {
  std::vector<double> x[2], y[2];
  // Values in use per group; the vectors may be longer, with leftovers of earlier calls.
  std::size_t n[2] = {0, 0};
  void reserve(std::size_t m) {
    for (int g = 0; g < 2; ++g) {
      if (x[g].size() < m) x[g].resize(m);
      if (y[g].size() < m) y[g].resize(m);
    }
  }
  // Writes without a bounds check: reserve() must have been given at least the number of rows, as
  // a row enters each group at most once.
  void push(int g, double xv, double yv) {
    x[g][n[g]] = xv;
    y[g][n[g]] = yv;
    ++n[g];
  }
};

// A side's score from its gathered values: the same arithmetic as column_score on its rows.
double side_score(const Problem& p, const SideValues& s) {
  const int c = p.score_feature;
  const bool xn = p.cols[c].numeric, yn = p.y.numeric;
  if (p.kind == Kind::Proxy) return std::fabs(guarded(s.x[0].data(), s.y[0].data(), s.n[0], xn, yn, c));
  return std::fabs(guarded(s.x[0].data(), s.y[0].data(), s.n[0], xn, yn, c) -
                   guarded(s.x[1].data(), s.y[1].data(), s.n[1], xn, yn, c));
}

// The score of a cut when the score column is one column: each side's values gathered in
// one pass over the rows, in row order.
void continuous_one_gathered(const Problem& p, int split_col, double cut, Rows rows, std::int64_t& lhs_n,
                             std::int64_t& rhs_n, double& lhs, double& rhs, double& score) {
  const double* v = p.cols[split_col].v;
  const double* xv = p.cols[p.score_feature].v;
  const double* yv = p.y.v;
  // Scratch kept by each thread: large blocks freed and taken again cost page faults.
  static thread_local SideValues tl, tr;
  SideValues& l = tl;
  SideValues& r = tr;
  l.reserve(rows.size());
  r.reserve(rows.size());
  // The buffers still hold this thread's previous call, so the counts must start again from zero.
  l.n[0] = l.n[1] = r.n[0] = r.n[1] = 0;
  std::int64_t ln = 0, rn = 0;
  const bool corr = p.kind == Kind::Correlation;
  for (std::int64_t row : rows) {
    const double a = v[row];
    // A NaN value fails both comparisons and goes to neither side; a NaN cut leaves both sides
    // empty.
    SideValues* side = a <= cut ? &l : (a > cut ? &r : nullptr);
    if (!side) continue;
    // Counts every row of the side, whether or not it belongs to a group, so ln can differ from
    // l.n[0] + l.n[1].
    ln += side == &l;
    rn += side == &r;
    if (!corr) {
      side->push(0, xv[row], yv[row]);
    } else {
      if (p.priv[row]) side->push(0, xv[row], yv[row]);
      if (p.unpriv[row]) side->push(1, xv[row], yv[row]);
    }
  }
  lhs_n = ln;
  rhs_n = rn;
  lhs = rhs = score = 0.0;
  if (lhs_n < 2 || rhs_n < 2) return;
  lhs = side_score(p, l);
  rhs = side_score(p, r);
  score = keep_max(score, lhs);
  score = keep_max(score, rhs);
}
}  // namespace

// Scores one cut directly from its rows. Both routes keep the rows in the order given, so the sums
// are added up in the same order.
void continuous_one(const Problem& p, int split_col, double cut, Rows rows, std::int64_t& lhs_n,
                    std::int64_t& rhs_n, double& lhs, double& rhs, double& score) {
  if (p.kind != Kind::Skew && p.score_feature >= 0) {
    continuous_one_gathered(p, split_col, cut, rows, lhs_n, rhs_n, lhs, rhs, score);
    return;
  }
  const double* v = p.cols[split_col].v;
  std::vector<std::int64_t> l, r;
  for (std::int64_t row : rows) {
    if (v[row] <= cut) l.push_back(row);
    else if (v[row] > cut) r.push_back(row);
  }
  lhs_n = static_cast<std::int64_t>(l.size());
  rhs_n = static_cast<std::int64_t>(r.size());
  lhs = rhs = score = 0.0;
  // The skew has no minimum of two rows: a side lacking a group gives NaN, which stays in lhs or
  // rhs but does not reach the score.
  if (p.kind != Kind::Skew && (lhs_n < 2 || rhs_n < 2)) return;
  const std::vector<int> cols = child_columns(p, split_col, false);
  lhs = child_score(p, cols, l);
  rhs = child_score(p, cols, r);
  score = keep_max(score, lhs);
  score = keep_max(score, rhs);
}

ContinuousSplit continuous_split(const Problem& p, int split_col, std::span<const double> cuts, Rows rows) {
  const double* v = p.cols[split_col].v;
  const std::size_t K = cuts.size();
  ContinuousSplit out;
  out.lhs_n.assign(K, 0);
  out.rhs_n.assign(K, 0);
  out.lhs.assign(K, 0.0);
  out.rhs.assign(K, 0.0);
  out.score.assign(K, 0.0);
  // Sort once; every cut is then a position in the sorted order.
  std::vector<std::int64_t> sorted;
  sorted.reserve(rows.size());
  for (std::int64_t r : rows) {
    if (!std::isnan(v[r])) sorted.push_back(r);
  }
  // NaNs were left out because they would break the ordering. Ties go by row number, so the order
  // is fully determined.
  std::sort(sorted.begin(), sorted.end(), [v](std::int64_t a, std::int64_t b) {
    return v[a] < v[b] || (v[a] == v[b] && a < b);
  });
  const std::size_t m = sorted.size();
  std::vector<std::size_t> bound(K, 0);
  std::vector<bool> valid(K, false);  // a NaN cut leaves both sides empty
  for (std::size_t k = 0; k < K; ++k) {
    if (std::isnan(cuts[k])) continue;
    valid[k] = true;
    const double c = cuts[k];
    // Number of sorted rows at or below the cut. Values 1, 2, 2, 5 with cut 2 give 3, so three
    // rows go left and one right.
    bound[k] = static_cast<std::size_t>(
        std::upper_bound(sorted.begin(), sorted.end(), c, [v](double x, std::int64_t r) { return x < v[r]; }) -
        sorted.begin());
    out.lhs_n[k] = static_cast<std::int64_t>(bound[k]);
    out.rhs_n[k] = static_cast<std::int64_t>(m - bound[k]);
  }

  if (p.kind == Kind::Skew) {
    // prefix[i] counts the first i sorted rows; a right side is the whole less its left side, so
    // each cut costs the same however many rows it has.
    std::vector<Counts> prefix(m + 1);
    for (std::size_t i = 0; i < m; ++i) {
      prefix[i + 1] = prefix[i];
      prefix[i + 1].add(p, sorted[i]);
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (!valid[k]) continue;
      out.lhs[k] = prefix[bound[k]].skew();
      out.rhs[k] = prefix[m].minus(prefix[bound[k]]).skew();
      out.score[k] = keep_max(keep_max(0.0, out.lhs[k]), out.rhs[k]);
    }
    return out;
  }

  // Cuts whose sides both hold two rows or more are scored; the others score 0.0.
  std::vector<std::size_t> scored;
  for (std::size_t k = 0; k < K; ++k) {
    if (valid[k] && out.lhs_n[k] >= 2 && out.rhs_n[k] >= 2) scored.push_back(k);
  }
  if (scored.empty()) return out;
  const std::vector<int> cols = child_columns(p, split_col, false);
  if (cols.empty()) throw NoColumnError();
  // In order of position, so that one pass over the rows meets the cuts one after another. Cuts
  // with equal positions are read together by the inner while loops.
  std::vector<std::size_t> asc(scored);
  std::sort(asc.begin(), asc.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });

  const std::uint8_t* groups[2] = {nullptr, nullptr};
  int n_groups = 1;
  if (p.kind == Kind::Correlation) {
    groups[0] = p.priv;
    groups[1] = p.unpriv;
    n_groups = 2;
  }
  const double* yv = p.y.v;
  std::vector<double> lhs_best(K, 0.0), rhs_best(K, 0.0);
  std::vector<bool> lhs_set(K, false), rhs_set(K, false);
  std::vector<double> lr(K * 2), rr(K * 2);  // per cut, per group
  for (int c : cols) {
    const double* xv = p.cols[c].v;
    const bool xnum = p.cols[c].numeric;
    for (int g = 0; g < n_groups; ++g) {
      const std::uint8_t* grp = groups[g];
      Running st;
      std::size_t j = 0;
      // On reaching i, st holds the group's rows among the first i. Cuts at i are read before row
      // i is added, and i runs up to m because a position can equal m.
      for (std::size_t i = 0; i <= m && j < asc.size(); ++i) {
        while (j < asc.size() && bound[asc[j]] == i) lr[asc[j++] * 2 + g] = st.corr(xnum, p.y.numeric, c);
        if (i < m && (!grp || grp[sorted[i]])) st.add(xv[sorted[i]], yv[sorted[i]]);
      }
      st = Running();
      j = asc.size();
      // The same from the other end: on reaching i, st holds the group's rows from i on. With m =
      // 4 and a cut at 3, sorted[3] is added at i = 4 and the right side is read at i = 3. A
      // second pass is needed because the distinct flags in Running cannot be subtracted.
      for (std::size_t i = m + 1; i-- > 0 && j > 0;) {
        while (j > 0 && bound[asc[j - 1]] == i) rr[asc[--j] * 2 + g] = st.corr(xnum, p.y.numeric, c);
        if (i > 0 && (!grp || grp[sorted[i - 1]])) st.add(xv[sorted[i - 1]], yv[sorted[i - 1]]);
      }
    }
    for (std::size_t k : scored) {
      const double ls = n_groups == 1 ? std::fabs(lr[k * 2]) : std::fabs(lr[k * 2] - lr[k * 2 + 1]);
      const double rs = n_groups == 1 ? std::fabs(rr[k * 2]) : std::fabs(rr[k * 2] - rr[k * 2 + 1]);
      if (!lhs_set[k] || ls > lhs_best[k]) lhs_best[k] = ls, lhs_set[k] = true;
      if (!rhs_set[k] || rs > rhs_best[k]) rhs_best[k] = rs, rhs_set[k] = true;
    }
  }
  double top = 0.0;
  for (std::size_t k : scored) {
    out.lhs[k] = lhs_best[k];
    out.rhs[k] = rhs_best[k];
    out.score[k] = std::max(rhs_best[k], std::max(lhs_best[k], 0.0));
    top = std::max(top, out.score[k]);
  }
  // The running sums round differently from a direct computation: the cuts that may win
  // are scored again directly, so the winner and its score match a cut-by-cut search.
  if (top > 0.0) {
    for (std::size_t k : scored) {
      // With top = 0.5, a cut at 0.4999999999 is scored again, while one at 0.49 keeps its running
      // value.
      if (out.score[k] < top - 1e-9) continue;
      std::int64_t ln, rn;
      // Takes the rows in their given order, not the sorted one, since the order of adding affects
      // rounding. ln and rn are dropped: the counts are already set.
      continuous_one(p, split_col, cuts[k], rows, ln, rn, out.lhs[k], out.rhs[k], out.score[k]);
    }
  }
  return out;
}

// Multiples of `step` below 1: 0.25 gives 0.25, 0.5, 0.75. A step above 0.5 gives none, which
// cut_candidates takes as a request for the median. The step must be positive.
std::vector<double> quantile_levels(double step) {
  const auto K = static_cast<std::int64_t>(std::floor(1.0 / step));
  std::vector<double> levels;
  for (std::int64_t i = 1; i < K; ++i) levels.push_back(static_cast<double>(i) * step);
  return levels;
}

std::vector<double> distinct_quantiles(std::vector<double> q) {
  // NaNs go to the end first, as sorting with them has no valid order. 2, NaN, 1, 2, NaN becomes
  // 1, 2, NaN.
  auto mid = std::partition(q.begin(), q.end(), [](double x) { return !std::isnan(x); });
  std::sort(q.begin(), mid);
  std::vector<double> out;
  for (double x : q) {
    if (out.empty() || !same(out.back(), x)) out.push_back(x);
  }
  return out;
}

std::vector<double> cut_candidates(std::span<const double> values, std::span<const double> levels) {
  if (values.empty()) throw EmptyQuantileError("cannot take quantiles of no values");
  std::vector<double> s(values.begin(), values.end());
  // Equal values (0.0 and -0.0) keep row order, as in the shared column orders, so that a
  // cut read from them is the same value with the same sign.
  auto mid = std::stable_partition(s.begin(), s.end(), [](double x) { return !std::isnan(x); });
  std::stable_sort(s.begin(), mid);
  if (levels.empty()) {
    const std::size_t n = s.size();
    // NaNs stand last, so the last value tells whether there are any. The median is then NaN, a
    // cut that continuous_split leaves unscored.
    if (std::isnan(s[n - 1])) return {s[n - 1]};
    // Mean of the middle two for an even count: 1, 2, 4, 10 gives 3.
    return {n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0};
  }
  std::vector<double> q;
  q.reserve(levels.size());
  for (double l : levels) q.push_back(quantile_sorted(s, l));
  return distinct_quantiles(std::move(q));
}

std::vector<double> cut_candidates(std::span<const std::int64_t> values, std::span<const double> levels) {
  if (values.empty()) throw EmptyQuantileError("cannot take quantiles of no values");
  if (levels.empty()) {
    std::vector<std::int64_t> s(values.begin(), values.end());
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    // Converted before adding, since the sum of two large integers could overflow.
    return {n % 2 ? static_cast<double>(s[n / 2])
                  : (static_cast<double>(s[n / 2 - 1]) + static_cast<double>(s[n / 2])) / 2.0};
  }
  return distinct_quantiles(quantiles(values, levels));
}

// Fills in each task's result; a task writes only to itself, so tasks can run side by side.
void run_split_tasks(const Problem& p, Rows rows, std::vector<SplitTask>& tasks) {
  auto work = [&](SplitTask& t) {
    try {
      if (t.categorical) {
        t.cat = categorical_split(p, t.col, t.codes, t.missing, t.n_codes, rows);
        return;
      }
      if (!t.cuts_given) {
        if (t.ints) {
          std::vector<std::int64_t> vals;
          vals.reserve(rows.size());
          for (std::int64_t r : rows) vals.push_back(t.ints[r]);
          t.cuts = cut_candidates(std::span<const std::int64_t>(vals), t.levels);
        } else {
          std::vector<double> vals;
          vals.reserve(rows.size());
          for (std::int64_t r : rows) vals.push_back(p.cols[t.col].v[r]);
          t.cuts = cut_candidates(std::span<const double>(vals), t.levels);
        }
      }
      t.cont = continuous_split(p, t.col, t.cuts, rows);
    } catch (...) {
      // Kept with its task instead of leaving the parallel loop; the caller must look at `error`
      // before using the results.
      t.error = std::current_exception();
    }
  };
  // Columns read per scoring, for a rough measure of the work. 1000 rows, 10 tasks and 7 columns
  // make 70000, above the 65536 needed to run in parallel; with one fixed score column it is
  // 10000, and the tasks run serially.
  const std::size_t width = p.kind == Kind::Skew ? 1 : (p.score_feature >= 0 ? 1 : p.n_cols);
  const std::size_t cells = rows.size() * tasks.size() * width;
  parallel_for(tasks.size(), cells >= (1u << 16), [&](std::size_t k) { work(tasks[k]); });
}

}  // namespace ravo::tree
