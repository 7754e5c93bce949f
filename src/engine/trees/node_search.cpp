// A node's split search for the growth (grow_builder.h): every column's candidates scored
// from the node's sums, the few rows of the bins the cuts fall in read from the column's
// order, and near-ties settled with the exact scores of score.h. Calls node_sums.cpp (a
// node without sums sums its rows), engine/data/quantile and engine/core/parallel.
#include "engine/trees/grow_builder.h"

#include "engine/data/quantile.h"
#include "engine/core/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ravo::tree::growth {
namespace {

// A sweep's score within this of the best is settled by the exact scores.
constexpr double kNearTie = 1e-9;

// Larger of two scores where NaN never wins.
double keep_max(double best, double s) { return s > best ? s : best; }

// Skew of counts [rows, privileged, privileged favourable, unprivileged, unprivileged
// favourable]; NaN when a group has no row.
double skew_of(const double* c) {
  if (c[1] == 0 || c[3] == 0) return std::nan("");
  return std::fabs(c[4] / c[3] - c[2] / c[1]);
}

}  // namespace

void Builder::search(std::size_t idx) {
  GrowNode& node = nodes_[idx];
  node.searched = true;
  const Rows rows(node.rows);
  const std::size_t n = rows.size();
  Hist& h = hist_[idx];
  if (h.empty()) {
    pick_shift(rows, h);
    sum_rows(rows, h);
    ++held_;
  }
  std::vector<Cand> found(cols_.size());
  std::vector<std::vector<Cand>> cuts(cols_.size());
  for (std::int64_t r : rows) in_node_[static_cast<std::size_t>(r) >> 6] |= std::uint64_t{1} << (r & 63);
  parallel_for(summed_.size(), s_.parallel && n * summed_.size() > (1u << 16), [&](std::size_t t) {
    const std::size_t g = summed_[t];
    if (cols_[g].categorical) found[g] = categorical(g, rows, h);
    else cuts[g] = continuous(g, rows, h);
  });
  for (std::int64_t r : rows) in_node_[static_cast<std::size_t>(r) >> 6] = 0;
  settle(found, cuts, rows);
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < cols_.size(); ++g) {
    auto take = [&](Cand& c) {
      if (c.score > best) {
        best = c.score;
        won_[idx] = {c.sides, c.lhs, c.rhs};
        node.split_col = cols_[g].col;
        node.categorical = c.categorical;
        node.cut = c.cut;
        node.items = c.items;
      }
    };
    if (cols_[g].categorical) {
      if (found[g].gc >= 0) take(found[g]);
    } else {
      for (Cand& c : cuts[g]) take(c);
    }
  }
  node.split_score = best;
}

// Scores from sums give way to exact ones where rounding may have decided them, then
// near the best until every score near it is exact, so the first maximum is the one a
// cut-by-cut search finds.
void Builder::settle(std::vector<Cand>& found, std::vector<std::vector<Cand>>& cuts, Rows rows) const {
  auto exact = [&](std::size_t g, Cand& c) {
    const GrowColumn& gc = cols_[g];
    if (c.categorical) {
      c.score = categorical_split(p_, gc.col, gc.codes, gc.missing, gc.n_codes, rows).score;
    } else {
      std::int64_t ln, rn;
      continuous_one(p_, gc.col, c.cut, rows, ln, rn, c.lhs, c.rhs, c.score);
      c.sides = !skew_ && ln >= 2 && rn >= 2;
    }
    c.exact = true;
  };
  for (bool first = true;; first = false) {
    double top = -std::numeric_limits<double>::infinity();
    if (!first) {
      for (std::size_t g = 0; g < cols_.size(); ++g) {
        top = keep_max(top, found[g].score);
        for (const Cand& c : cuts[g]) top = keep_max(top, c.score);
      }
    }
    bool changed = false;
    auto wanted = [&](const Cand& c) { return !c.exact && (c.unsure || (!first && c.score >= top - kNearTie)); };
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      if (found[g].gc >= 0 && wanted(found[g])) {
        exact(g, found[g]);
        changed = true;
      }
      for (std::size_t k = 0; k < cuts[g].size(); ++k) {
        Cand& c = cuts[g][k];
        if (c.same_as_previous) {
          c.score = cuts[g][k - 1].score;
          c.exact = cuts[g][k - 1].exact;
        } else if (wanted(c)) {
          exact(g, c);
          changed = true;
        }
      }
    }
    if (!changed && !first) return;
  }
}

// The values with a count, in order of first appearance: the rows are read only until
// each was seen.
std::vector<std::int32_t> Builder::first_appearances(const std::int32_t* codes, Rows rows,
                                                     const std::vector<std::int64_t>& count) {
  std::size_t present = 0;
  for (std::int64_t n : count) present += n > 0;
  std::vector<std::int32_t> items;
  if (present < 2) return items;
  items.reserve(present);
  std::vector<std::uint8_t> seen(count.size(), 0);
  for (std::size_t i = 0; items.size() < present; ++i) {
    const std::int32_t k = codes[rows[i]];
    if (!seen[k]) {
      seen[k] = 1;
      items.push_back(k);
    }
  }
  return items;
}

Cand Builder::categorical(std::size_t g, Rows rows, const Hist& h) const {
  const GrowColumn& gc = cols_[g];
  Cand c;
  const std::size_t nc = gc.n_codes;
  const double* cells = h.v + off_[g];
  std::vector<std::int64_t> count(nc);
  for (std::size_t k = 0; k < nc; ++k) count[k] = static_cast<std::int64_t>(count_of(cells + k * w_));
  std::vector<std::int32_t> items = first_appearances(gc.codes, rows, count);
  if (items.size() < 2) return c;  // not scored
  c.gc = static_cast<int>(g);
  c.categorical = true;
  double best = 0.0;
  for (std::int32_t k : items) {
    if (gc.missing[k]) continue;  // equals nothing: a child without rows scores 0.0
    const double* cell = cells + static_cast<std::size_t>(k) * w_;
    if (skew_) best = keep_max(best, skew_of(cell));
    else best = std::max(best, side_score(cell, c.unsure));
  }
  c.score = best;
  c.exact = skew_;
  c.items = std::move(items);
  return c;
}

void Builder::scan(const GrowColumn& gc, std::size_t b, BinRows& out) const {
  const std::size_t lo = b * gc.bin_rows, hi = std::min(gc.n_numbers, lo + gc.bin_rows);
  const std::int32_t* order = gc.order;
  const std::uint64_t* in = in_node_.data();
  // Whether a row is the node's is a coin toss to the processor: every row is written,
  // and only the node's are kept.
  out.pos.resize(hi - lo);
  out.row.resize(hi - lo);
  std::int32_t* pos = out.pos.data();
  std::int32_t* row = out.row.data();
  std::size_t kept = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::int32_t r = order[i];
    pos[kept] = static_cast<std::int32_t>(i);
    row[kept] = r;
    kept += (in[r >> 6] >> (r & 63)) & 1;
  }
  out.pos.resize(kept);
  out.row.resize(kept);
}

// Rows of the column (among its numbers) at or below c, searched outward from position
// `near` of its order.
std::size_t Builder::rows_upto(const GrowColumn& gc, const double* v, double c, std::size_t near) {
  const std::int32_t* order = gc.order;
  const std::size_t nn = gc.n_numbers;
  if (nn == 0) return 0;
  auto above = [&](std::size_t i) { return c < v[order[i]]; };
  std::size_t lo, hi;  // the answer lies in [lo, hi]
  near = std::min(near, nn - 1);
  if (!above(near)) {
    lo = near + 1;
    std::size_t step = 1;
    while (lo + step - 1 < nn && !above(lo + step - 1)) {
      lo += step;
      step *= 2;
    }
    hi = std::min(nn, lo + step - 1);
  } else {
    hi = near;
    std::size_t step = 1;
    while (hi >= step && above(hi - step)) {
      hi -= step;
      step *= 2;
    }
    lo = hi >= step ? hi - step + 1 : 0;
  }
  return static_cast<std::size_t>(
      std::upper_bound(order + lo, order + hi, c, [&](double x, std::int32_t r) { return x < v[r]; }) - order);
}

// The cuts of column g, scored from the node's sums.
std::vector<Cand> Builder::continuous(std::size_t g, Rows rows, const Hist& h) const {
  const GrowColumn& gc = cols_[g];
  std::vector<Cand> out;
  const std::size_t n = rows.size(), B = gc.n_bins, W = w_;
  const double* cells = h.v + off_[g];
  const double* v = p_.cols[gc.col].v;
  // The node's rows before each bin, in the column's order: NaN rows come last.
  std::vector<std::int64_t> cum(B + 1, 0);
  for (std::size_t b = 0; b < B; ++b) cum[b + 1] = cum[b] + static_cast<std::int64_t>(count_of(cells + b * W));
  const std::size_t m = static_cast<std::size_t>(cum[B]);
  // Bins scanned for the node's rows, each once.
  std::vector<std::int32_t> slot(B, -1);
  std::vector<BinRows> scanned;
  auto rows_of = [&](std::size_t b) -> const BinRows& {
    if (slot[b] < 0) {
      slot[b] = static_cast<std::int32_t>(scanned.size());
      scanned.emplace_back();
      scan(gc, b, scanned.back());
    }
    return scanned[static_cast<std::size_t>(slot[b])];
  };
  std::size_t cur = 0;  // the bin of the last row asked for: the next is most often at or after it
  // The node's row at position i < m of its order, and where it is in the column's.
  auto find = [&](std::size_t i) -> std::pair<const BinRows*, std::size_t> {
    const auto ii = static_cast<std::int64_t>(i);
    if (!(cum[cur] <= ii && ii < cum[cur + 1])) {
      cur = static_cast<std::size_t>(std::upper_bound(cum.begin() + (cum[cur] <= ii ? cur : 0), cum.end(), ii) - cum.begin()) - 1;
    }
    return {&rows_of(cur), i - static_cast<std::size_t>(cum[cur])};
  };
  auto row_at = [&](std::size_t i) {
    const auto [br, j] = find(i);
    return br->row[j];
  };
  auto val = [&](std::size_t i) { return i < m ? v[row_at(i)] : std::nan(""); };
  const bool two = (m > 0 && m < n) || (m == n && n > 0 && val(0) != val(n - 1));
  if (!two) return out;
  const double step = std::max(static_cast<double>(s_.min_samples) / static_cast<double>(n), 0.01);
  const std::vector<double> levels = quantile_levels(step);
  std::vector<double> qs;
  // Per quantile, where in the column's order its lower neighbour is: the search for the
  // cut's place starts there.
  std::vector<std::size_t> near;
  auto note = [&](double q) {
    const std::size_t i = std::min(static_cast<std::size_t>(static_cast<double>(n - 1) * q), m - 1);
    const auto [br, j] = find(i);
    near.push_back(static_cast<std::size_t>(br->pos[j]));
  };
  if (gc.ints) {
    auto at = [&](std::size_t i) { return gc.ints[row_at(i)]; };
    if (levels.empty()) {
      qs.push_back(n % 2 ? static_cast<double>(at(n / 2))
                         : (static_cast<double>(at(n / 2 - 1)) + static_cast<double>(at(n / 2))) / 2.0);
      note(0.5);
    } else {
      for (double q : levels) {
        qs.push_back(quantile_sorted_int_at(n, q, at));
        note(q);
      }
    }
  } else {
    if (levels.empty()) {
      if (m < n) qs.push_back(std::nan(""));
      else qs.push_back(n % 2 ? val(n / 2) : (val(n / 2 - 1) + val(n / 2)) / 2.0);
      note(0.5);
    } else {
      for (double q : levels) {
        qs.push_back(quantile_sorted_at(n, q, val));
        note(q);
      }
    }
  }
  const std::vector<double> cut = distinct_quantiles(qs);
  const std::size_t K = cut.size();
  out.resize(K);
  // Each cut's lhs: the node's rows of the bins before the cut's bin, and those of the
  // cut's bin up to the cut's position in the column's order.
  std::vector<std::size_t> bound(K, 0), bin_of(K, B);
  std::vector<double> part(K * W, 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    out[k].gc = static_cast<int>(g);
    out[k].cut = cut[k];
    if (std::isnan(cut[k])) {
      bound[k] = std::numeric_limits<std::size_t>::max();  // both sides empty
      continue;
    }
    std::size_t hint = 0;
    for (std::size_t i = 0; i < qs.size(); ++i) {
      if (qs[i] == cut[k]) {
        hint = near[i];
        break;
      }
    }
    const std::size_t at = rows_upto(gc, v, cut[k], hint);
    const std::size_t b = std::min(at / gc.bin_rows, B);
    bin_of[k] = b;
    std::size_t below = 0;
    if (b < B) {
      const BinRows& br = rows_of(b);
      double* pk = &part[k * W];
      while (below < br.pos.size() && static_cast<std::size_t>(br.pos[below]) < at) ++below;
      // The rows lie anywhere in the table: their values are asked for a few rows ahead.
      // Where fewer of the bin's rows lie past the cut, those are summed and taken from
      // the bin's sums.
      const bool upper = 2 * below > br.pos.size();
      const std::size_t from = upper ? below : 0, to = upper ? br.pos.size() : below;
      for (std::size_t i = from; i < to; ++i) {
        if (i + kAhead < to) ask_ahead(br.row[i + kAhead]);
        add(pk, term(br.row[i], h));
      }
      if (upper) {
        const double* cb = cells + b * W;
        for (std::size_t j = 0; j < W; ++j) pk[j] = cb[j] - pk[j];
      }
    }
    bound[k] = static_cast<std::size_t>(cum[b]) + below;
    out[k].same_as_previous = k > 0 && bound[k] == bound[k - 1];
  }
  std::vector<double> left(K * W, 0.0), right(K * W, 0.0);
  cut_sides(cells, B, m, bound, bin_of, part, left, right);
  for (std::size_t k = 0; k < K; ++k) {
    Cand& c = out[k];
    if (skew_) {
      c.score = bound[k] > m ? 0.0 : keep_max(keep_max(0.0, skew_of(&left[k * W])), skew_of(&right[k * W]));
      continue;
    }
    if (bound[k] > m || bound[k] < 2 || m - bound[k] < 2) {
      c.score = 0.0;  // a side of fewer than two rows
      continue;
    }
    bool unsure = false;
    c.score = std::max(0.0, std::max(side_score(&left[k * W], unsure), side_score(&right[k * W], unsure)));
    c.exact = false;
    c.unsure = unsure;
  }
  return out;
}

// Each cut's sides from running sums over the bins, from the left and from the right (the
// skew's counts are exact: its right side is the rest).
void Builder::cut_sides(const double* cells, std::size_t B, std::size_t m, const std::vector<std::size_t>& bound,
                        const std::vector<std::size_t>& bin_of, const std::vector<double>& part,
                        std::vector<double>& left, std::vector<double>& right) const {
  const std::size_t K = bound.size(), W = w_;
  std::vector<double> run(W, 0.0);
  std::size_t b = 0;
  for (std::size_t k = 0; k < K; ++k) {
    if (bound[k] > m) continue;
    for (; b < bin_of[k]; ++b) {
      for (std::size_t j = 0; j < W; ++j) run[j] += cells[b * W + j];
    }
    for (std::size_t j = 0; j < W; ++j) left[k * W + j] = run[j] + part[k * W + j];
  }
  if (skew_) {
    for (; b < B; ++b) {
      for (std::size_t j = 0; j < W; ++j) run[j] += cells[b * W + j];
    }
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t j = 0; j < W; ++j) right[k * W + j] = run[j] - left[k * W + j];
    }
  } else {
    std::fill(run.begin(), run.end(), 0.0);
    b = B;
    for (std::size_t k = K; k-- > 0;) {
      if (bound[k] > m) continue;
      for (; b > bin_of[k] + 1; --b) {
        for (std::size_t j = 0; j < W; ++j) run[j] += cells[(b - 1) * W + j];
      }
      const std::size_t bk = bin_of[k];
      for (std::size_t j = 0; j < W; ++j) {
        right[k * W + j] = run[j] + (bk < B ? cells[bk * W + j] - part[k * W + j] : 0.0);
      }
    }
  }
}

}  // namespace ravo::tree::growth
