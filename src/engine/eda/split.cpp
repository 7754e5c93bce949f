/*
 * Scores the ways to split one tree node by how far each side's target distribution lies from the
 * whole table's, using Hellinger distance for category codes and the KS statistic for numbers. A
 * target is built once; search_node then gathers what the columns share in a NodeContext and
 * searches them independently, perhaps in parallel. value_order and partition_order can hand
 * presorted rows from parent to child, and split_rows applies a candidate with the side rules the
 * search counted by. Two kinds of index must not be mixed: table rows, and positions within a
 * node's row list.
 */
#include "engine/eda/split.h"

#include "engine/eda/distance.h"
#include "engine/core/parallel.h"
#include "engine/data/quantile.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace ravo::eda {

// Counts the population per category while checking the codes, so the searches can later index
// count tables by code with no check of their own. The codes are moved into the target last,
// because the loop still reads them.
SplitTarget SplitTarget::hellinger(std::vector<int32_t> codes, std::size_t ncat) {
  SplitTarget t;
  t.kind = Kind::Hellinger;
  t.rows = codes.size();
  t.ncat = ncat;
  t.pop_counts.assign(ncat, 0.0);
  for (int32_t c : codes) {
    if (c < 0 || static_cast<std::size_t>(c) >= ncat) throw std::invalid_argument("target code out of range");
    t.pop_counts[static_cast<std::size_t>(c)] += 1.0;
  }
  t.codes = std::move(codes);
  return t;
}

// Replaces each value by its dense rank and by how many table values lie below it and at or below
// it, so later passes work on integers. For y = {3, 1, 3}, row 1 gets rank 0, count_lt 0 and
// count_le 1, while rows 0 and 2 both get rank 1, count_lt 1 and count_le 3.
SplitTarget SplitTarget::ks(std::span<const double> y) {
  SplitTarget t;
  t.kind = Kind::KS;
  t.rows = y.size();
  std::vector<int64_t> order(y.size());
  std::iota(order.begin(), order.end(), 0);
  // This check must come before the sort: comparisons with NaN are not a valid ordering, and the
  // tie loop below would never advance on a NaN, which does not equal itself.
  for (double v : y) {
    if (std::isnan(v)) throw std::invalid_argument("missing target value");
  }
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return y[a] < y[b]; });
  t.dense_rank.assign(y.size(), 0);
  t.count_le.assign(y.size(), 0);
  t.count_lt.assign(y.size(), 0);
  std::size_t i = 0;
  int64_t rank = 0;
  while (i < order.size()) {
    std::size_t j = i;
    while (j < order.size() && y[order[j]] == y[order[i]]) ++j;
    for (std::size_t k = i; k < j; ++k) {
      t.dense_rank[order[k]] = rank;
      t.count_lt[order[k]] = static_cast<int64_t>(i);
      t.count_le[order[k]] = static_cast<int64_t>(j);
    }
    ++rank;
    i = j;
  }
  return t;
}

namespace {

// KS statistics of up to two sides of a node against the population. `order` holds the
// node's positions sorted by target rank, `side_of` gives each position's side (0: neither).
// Between two values of a side its ECDF is flat while the population's rises, so only the
// points at and just below each side value can hold the supremum.
void ks_sides(const SplitTarget& t, std::span<const int64_t> rows, std::span<const int64_t> order,
              std::span<const uint8_t> side_of, const int64_t sizes[3], double out[3]) {
  const double n = static_cast<double>(t.rows);
  // Index 0 is unused in these arrays, so a side number from side_of indexes them directly.
  double seen_count[3] = {0, 0, 0};
  bool in_group[3] = {false, false, false};
  double d[3] = {0, 0, 0};
  int64_t group = -1, le = 0;
  // Updates a side's largest gap, in either direction, between the population's ECDF and its own.
  // It divides by sizes[s], which must equal the number of positions marked s; an empty side never
  // gets here and keeps 0.
  auto diff = [&](double pop, int s) {
    const double a = pop / n, b = seen_count[s] / static_cast<double>(sizes[s]);
    d[s] = std::max(d[s], std::max(a - b, b - a));
  };
  auto close_group = [&] {
    for (int s = 1; s <= 2; ++s) {
      if (in_group[s]) diff(static_cast<double>(le), s);
      in_group[s] = false;
    }
  };
  for (int64_t pos : order) {
    const int s = side_of[static_cast<std::size_t>(pos)];
    if (s == 0) continue;
    const int64_t r = rows[static_cast<std::size_t>(pos)];
    // Equal target values form one group, since an ECDF jumps once for all its ties. The previous
    // group is closed with its own le before le is overwritten.
    if (t.dense_rank[r] != group) {
      close_group();
      group = t.dense_rank[r];
      le = t.count_le[r];
    }
    // The first member of a side in a group measures the point just below the value, so it must
    // run before seen_count grows. With population {1, 2, 3, 4} and side {3, 4}, reaching 3
    // compares 2/4 with 0/2 and gives 0.5, the side's final statistic.
    if (!in_group[s]) {
      in_group[s] = true;
      diff(static_cast<double>(t.count_lt[r]), s);
    }
    seen_count[s] += 1.0;
  }
  // The last group has no successor to close it, so its upper point is measured here.
  close_group();
  // For samples of at most 10000 values SciPy's test is exact and reports the statistic
  // on the lattice of both sizes: round to it the same way.
  for (int s = 1; s <= 2; ++s) {
    const int64_t m = sizes[s];
    if (m > 0 && std::max<int64_t>(static_cast<int64_t>(t.rows), m) <= 10000) {
      const int64_t g = std::gcd(static_cast<int64_t>(t.rows), m);
      // Dividing by the gcd first keeps the product small. With 6 table rows and a side of 4 the
      // gcd is 2 and the lattice has steps of 1/12.
      const double lcm = static_cast<double>((static_cast<int64_t>(t.rows) / g) * m);
      d[s] = std::nearbyint(d[s] * lcm) * 1.0 / lcm;
    }
    out[s] = d[s];
  }
}

// What the column searches of one node share. It is filled before they start and then only read,
// so workers need no lock; it refers to the caller's target and rows, which must outlive it.
struct NodeContext {
  const SplitTarget& target;
  std::span<const int64_t> rows;
  double min_samples;
  std::vector<double> node_counts;  // Hellinger: the node's count per category
  std::vector<int64_t> ks_order;    // KS: node positions by target rank
};

double hellinger_side(const NodeContext& c, const double* counts, int64_t size) {
  return hellinger_counts(c.target.pop_counts, static_cast<double>(c.target.rows),
                          std::span<const double>(counts, c.target.ncat), static_cast<double>(size));
}

// Scores a candidate whose sides `side_of` gives by node position, with the KS statistic.
void score_ks(const NodeContext& c, std::span<const uint8_t> side_of, SplitCandidate& cand) {
  const int64_t sizes[3] = {0, cand.left, cand.right};
  double d[3];
  ks_sides(c.target, c.rows, c.ks_order, side_of, sizes, d);
  cand.left_stat = d[1];
  cand.right_stat = d[2];
  cand.score = best_of(d[1], d[2]);
}

// Tries each code present as "equal to it" against "all the rest". Unlike in a continuous column,
// missing rows are not dropped: they fall on the unequal side, so left and right add up to n.
void search_categorical(const NodeContext& c, const SplitColumn& col, ColumnSearch& out) {
  // A flat table is used while the code range is moderate for the node: 100 rows allow up to 1824
  // codes. Beyond that a hash map avoids clearing a huge table for a small node.
  const std::size_t n = c.rows.size();
  // Local index of each code present, in order of first appearance.
  const bool dense = col.ncodes <= 8 * n + 1024;
  std::vector<int32_t> local_dense;
  std::unordered_map<int32_t, int32_t> local_sparse;
  if (dense) local_dense.assign(col.ncodes, -1);
  std::vector<int32_t> local_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t code = col.codes[static_cast<std::size_t>(c.rows[i])];
    int32_t* slot;
    if (dense) {
      slot = &local_dense[static_cast<std::size_t>(code)];
    } else {
      slot = &local_sparse.try_emplace(code, -1).first->second;
    }
    if (*slot < 0) {
      *slot = static_cast<int32_t>(out.cat_items.size());
      out.cat_items.push_back(code);
    }
    local_of[i] = *slot;
  }
  // With one code, or an empty node, one side would have no rows.
  if (out.cat_items.size() <= 1) {
    out.no_split = true;
    return;
  }
  const std::size_t k = out.cat_items.size();
  std::vector<int64_t> size(k, 0);
  for (int32_t l : local_of) ++size[static_cast<std::size_t>(l)];
  out.candidates.resize(k);
  for (std::size_t l = 0; l < k; ++l) {
    SplitCandidate& cand = out.candidates[l];
    cand.code = out.cat_items[l];
    // NaN == NaN is false: a missing value's == side is empty.
    const bool missing = cand.code == col.missing_code;
    cand.left = missing ? 0 : size[l];
    cand.right = static_cast<int64_t>(n) - cand.left;
  }
  // Both sides need at least two rows. A refused candidate stays in the list with its counts but
  // is not scored; the missing code's candidate, with left 0, always ends this way.
  auto refused = [](const SplitCandidate& cand) { return cand.left < 2 || cand.right < 2; };
  if (c.target.kind == SplitTarget::Kind::Hellinger) {
    const std::size_t ncat = c.target.ncat;
    // One pass over the rows fills a code by category table. Each right side is then the node's
    // counts minus that row of the table, so no candidate needs another pass.
    std::vector<double> table(k * ncat, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      table[static_cast<std::size_t>(local_of[i]) * ncat +
            static_cast<std::size_t>(c.target.codes[static_cast<std::size_t>(c.rows[i])])] += 1.0;
    }
    std::vector<double> right(ncat);
    for (std::size_t l = 0; l < k; ++l) {
      SplitCandidate& cand = out.candidates[l];
      if (refused(cand)) continue;
      const double* left = &table[l * ncat];
      for (std::size_t j = 0; j < ncat; ++j) right[j] = c.node_counts[j] - left[j];
      cand.left_stat = hellinger_side(c, left, cand.left);
      cand.right_stat = hellinger_side(c, right.data(), cand.right);
      cand.score = best_of(cand.left_stat, cand.right_stat);
    }
    return;
  }
  // KS needs the sides by position, so this costs a pass over the node per scored code, while the
  // target order in ks_order is reused.
  std::vector<uint8_t> side_of(n);
  for (std::size_t l = 0; l < k; ++l) {
    SplitCandidate& cand = out.candidates[l];
    if (refused(cand)) continue;
    for (std::size_t i = 0; i < n; ++i) side_of[i] = local_of[i] == static_cast<int32_t>(l) ? 1 : 2;
    score_ks(c, side_of, cand);
  }
}

// Keeps the ordering valid when a NaN is present: 1 sorts before NaN, NaN not before 1, and two
// NaNs count as equivalent.
bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// Draws thresholds from quantiles of the node's values, or from the distinct values if too few
// quantiles differ, then sweeps them upwards. A given order must hold exactly the node's present
// rows, ascending by value; an empty one means "sort here", which also covers a node whose values
// are all missing.
void search_continuous(const NodeContext& c, const SplitColumn& col, std::span<const int64_t> order,
                       ColumnSearch& out) {
  const std::size_t n = c.rows.size();
  const bool hellinger = c.target.kind == SplitTarget::Kind::Hellinger;
  std::vector<double> values;      // the node's present values, ascending
  std::vector<int32_t> codes;      // Hellinger: target code of each of them
  std::vector<int64_t> positions;  // KS: node position of each of them
  bool missing = false;
  if (hellinger && !order.empty()) {
    // The node's rows in value order, kept from its parent: no sort.
    values.reserve(order.size());
    codes.reserve(order.size());
    for (int64_t r : order) {
      values.push_back(col.values[static_cast<std::size_t>(r)]);
      codes.push_back(c.target.codes[static_cast<std::size_t>(r)]);
    }
    // The order leaves out missing rows, so a shorter length is what reveals them.
    missing = order.size() < n;
  } else {
    // KS always takes this path, because it needs node positions and a given order holds table
    // rows.
    std::vector<std::pair<double, int64_t>> sorted;  // (value, node position)
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = col.values[static_cast<std::size_t>(c.rows[i])];
      if (std::isnan(v)) {
        missing = true;
      } else {
        sorted.emplace_back(v, static_cast<int64_t>(i));
      }
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [v, pos] : sorted) {
      values.push_back(v);
      if (hellinger) {
        codes.push_back(c.target.codes[static_cast<std::size_t>(c.rows[static_cast<std::size_t>(pos)])]);
      } else {
        positions.push_back(pos);
      }
    }
  }
  std::vector<double> distinct;
  for (double v : values) {
    // -0.0 and 0.0 are one value, written 0.0 whichever the sort put first.
    if (distinct.empty() || distinct.back() != v) distinct.push_back(v + 0.0);
  }
  if (missing) distinct.push_back(std::nan(""));
  if (distinct.size() <= 1) {
    out.no_split = true;
    return;
  }
  // The step is a share of all the node's rows, missing ones included, and at least 0.01, so there
  // are at most 99 levels. With min_samples 20 and 100 rows the step is 0.2 and the levels are
  // 0.2, 0.4, 0.6 and 0.8; with min_samples 60, k is 1 and the grid stays empty.
  out.quantile_step = std::max(c.min_samples / static_cast<double>(n), 0.01);
  const long k = static_cast<long>(std::floor(1.0 / out.quantile_step));
  std::vector<double> grid;
  // The grid is drawn over the values present: a missing value must not void every level.
  if (!values.empty()) {
    for (long i = 1; i < k; ++i) grid.push_back(quantile_sorted(values, static_cast<double>(i) * out.quantile_step));
  }
  std::sort(grid.begin(), grid.end(), nan_last_less);
  // Heavily repeated values give equal quantiles. If fewer than two different ones remain, the
  // distinct values serve as thresholds instead.
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  std::vector<double> thresholds;
  if (grid.size() >= 2) {
    thresholds = grid;
  } else {
    thresholds = distinct;
    out.distinct_values = true;
  }
  out.candidates.resize(thresholds.size());
  const int64_t present = static_cast<int64_t>(values.size());
  const std::size_t ncat = c.target.ncat;
  std::vector<double> left(hellinger ? ncat : 0, 0.0), right(hellinger ? ncat : 0);
  std::vector<double> present_counts(hellinger ? ncat : 0, 0.0);
  for (int32_t code : codes) present_counts[static_cast<std::size_t>(code)] += 1.0;
  std::vector<uint8_t> side_of;
  if (!hellinger) side_of.assign(n, 0);
  // Thresholds ascend, so this cursor and the left counts only move forward and the whole sweep
  // reads the values once.
  std::size_t at = 0;  // present values at or below the current threshold
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    SplitCandidate& cand = out.candidates[ti];
    const double t = thresholds[ti];
    cand.threshold = t;
    if (std::isnan(t)) continue;  // nothing is <= NaN: both sides empty
    // Runs before the size test so that a refused threshold still passes its counts on to the
    // next. For values {1, 2, 2, 5} and threshold 2, at becomes 3, leaving one row on the right,
    // and the candidate is refused.
    while (at < values.size() && values[at] <= t) {
      if (hellinger) left[static_cast<std::size_t>(codes[at])] += 1.0;
      ++at;
    }
    cand.left = static_cast<int64_t>(at);
    cand.right = present - cand.left;
    if (cand.left < 2 || cand.right < 2) continue;
    if (hellinger) {
      // Right side: present rows above the threshold (missing rows belong to neither side).
      for (std::size_t j = 0; j < ncat; ++j) right[j] = present_counts[j] - left[j];
      cand.left_stat = hellinger_side(c, left.data(), cand.left);
      cand.right_stat = hellinger_side(c, right.data(), cand.right);
      cand.score = best_of(cand.left_stat, cand.right_stat);
      continue;
    }
    // Missing rows keep the 0 set before the sweep, which makes ks_sides skip them.
    for (std::size_t i = 0; i < positions.size(); ++i) side_of[static_cast<std::size_t>(positions[i])] = i < at ? 1 : 2;
    score_ks(c, side_of, cand);
  }
}

}  // namespace

// Searches every column over the node's rows and picks the best candidate. orders may be empty or
// shorter than columns; a column without an entry sorts for itself.
NodeSplit search_node(const SplitTarget& target, std::span<const SplitColumn> columns, std::span<const int64_t> rows,
                      double min_samples, std::span<const std::span<const int64_t>> orders) {
  NodeContext c{target, rows, min_samples, {}, {}};
  if (target.kind == SplitTarget::Kind::Hellinger) {
    c.node_counts.assign(target.ncat, 0.0);
    for (int64_t r : rows) c.node_counts[static_cast<std::size_t>(target.codes[static_cast<std::size_t>(r)])] += 1.0;
  } else {
    // Sorting the node by target rank once here serves all KS candidates of all columns, which
    // differ only in side_of.
    c.ks_order.resize(rows.size());
    std::iota(c.ks_order.begin(), c.ks_order.end(), 0);
    std::stable_sort(c.ks_order.begin(), c.ks_order.end(), [&](int64_t a, int64_t b) {
      return target.dense_rank[rows[a]] < target.dense_rank[rows[b]];
    });
  }
  NodeSplit out;
  out.columns.resize(columns.size());
  // An exception is kept in its column's slot rather than leaving the worker. After the loop the
  // lowest failing column's is rethrown, so the error reported does not depend on thread timing.
  std::vector<std::exception_ptr> errors(columns.size());
  auto work = [&](std::size_t j) {
    try {
      ColumnSearch& cs = out.columns[j];
      if (columns[j].kind == SplitColumn::Kind::None) return;
      cs.searched = true;
      if (columns[j].kind == SplitColumn::Kind::Categorical) {
        search_categorical(c, columns[j], cs);
      } else {
        search_continuous(c, columns[j], j < orders.size() ? orders[j] : std::span<const int64_t>(), cs);
      }
    } catch (...) {
      errors[j] = std::current_exception();
    }
  };
  // Threads are asked for from 32768 cells upwards, such as 1024 rows by 32 columns. Each call
  // writes only its own column's result and error slot.
  parallel_for(columns.size(), rows.size() * columns.size() >= (1u << 15), work);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  out.pick_best();
  return out;
}

// Measures one set of rows against the population by marking them all as side 1. Side 2 stays
// empty, and no rows at all give 0.
double ks_statistic(const SplitTarget& target, std::span<const int64_t> rows) {
  std::vector<int64_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return target.dense_rank[rows[a]] < target.dense_rank[rows[b]]; });
  std::vector<uint8_t> side_of(rows.size(), 1);
  const int64_t sizes[3] = {0, static_cast<int64_t>(rows.size()), 0};
  double d[3] = {0, 0, 0};
  ks_sides(target, rows, order, side_of, sizes, d);
  return d[1];
}

// Lists the column's present rows by ascending value, ties in row order: the form search_node
// expects in orders for a node holding the whole table.
std::vector<int64_t> value_order(const SplitColumn& column) {
  std::vector<int64_t> order;
  for (std::size_t r = 0; r < column.values.size(); ++r) {
    if (!std::isnan(column.values[r])) order.push_back(static_cast<int64_t>(r));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return column.values[a] < column.values[b]; });
  return order;
}

// Splits a sorted order into those of the two children; keeping the relative order means neither
// needs a sort. side_of_row is indexed by table row, not node position, and rows marked neither 1
// nor 2 are dropped. order must not view first or second, which are cleared before it is read.
void partition_order(std::span<const int64_t> order, std::span<const uint8_t> side_of_row, std::vector<int64_t>& first,
                     std::vector<int64_t>& second) {
  first.clear();
  second.clear();
  for (int64_t r : order) {
    const uint8_t s = side_of_row[static_cast<std::size_t>(r)];
    if (s == 1) first.push_back(r);
    else if (s == 2) second.push_back(r);
  }
}

// Puts rows on the sides the search counted, keeping their order, so first and second match the
// candidate's left and right. rows must not view either output, as both are cleared first.
void split_rows(const SplitColumn& column, const SplitCandidate& split, std::span<const int64_t> rows,
                std::vector<int64_t>& first, std::vector<int64_t>& second) {
  first.clear();
  second.clear();
  if (column.kind == SplitColumn::Kind::Categorical) {
    // A split on the missing code must have an empty equal side, as in search_categorical.
    // Swapping in -1, which no non-negative code equals, sends every row to second.
    const int32_t code = split.code == column.missing_code ? -1 : split.code;
    for (int64_t r : rows) (column.codes[static_cast<std::size_t>(r)] == code ? first : second).push_back(r);
    return;
  }
  const double t = split.threshold;
  for (int64_t r : rows) {
    const double v = column.values[static_cast<std::size_t>(r)];
    // Two explicit tests, not a plain else, leave a NaN value out of both sides. A NaN threshold
    // likewise leaves both empty.
    if (v <= t) {
      first.push_back(r);
    } else if (v > t) {
      second.push_back(r);
    }
  }
}

}  // namespace ravo::eda
