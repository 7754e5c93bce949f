// The builder behind grow() and search_node(), shared by the files that define its parts:
// the growth driver (grow.cpp), a node's sums (node_sums.cpp) and a node's split search
// (node_search.cpp). Engine-internal. The few helpers the per-row loops of both the sums and
// the search call stay inline here, so that every loop keeps them inlined.
#pragma once

#include "engine/trees/grow.h"
#include "engine/trees/score.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace ravo::tree::growth {

// A side whose variance is below this share of its sum of squares may be constant but for
// rounding: the exact score decides it.
inline constexpr double kFlat = 1e-9;
// How far ahead a sum asks for the cell of a row.
inline constexpr std::size_t kAhead = 16;

// Sums of one group's rows, about the node's shift: n, sx, sy, sxx, syy, sxy; a group
// takes one cache line of a cell.
inline constexpr std::size_t kSums = 6;
inline constexpr std::size_t kSlot = 8;
inline constexpr std::size_t kNone = 6;  // in the first slot: rows of no group

// |corr| of one side's sums; `unsure` when rounding may hide whether a side varies.
inline double side_corr(const double* a, bool& unsure) {
  const double n = a[0];
  if (n < 2) return 0.0;
  const double vx = a[3] - a[1] * a[1] / n, vy = a[4] - a[2] * a[2] / n;
  if (vx == 0.0 || vy == 0.0) return 0.0;  // constant (sums about a value of the rows are exact)
  if (!(vx > kFlat * a[3] && vy > kFlat * a[4])) {
    unsure = true;
    return 0.0;
  }
  const double r = (a[5] - a[1] * a[2] / n) / std::sqrt(vx * vy);
  if (std::isnan(r)) return 0.0;
  return std::clamp(r, -1.0, 1.0);
}

// One candidate split of a node: its score (exact, or from the sums) and what it splits at.
struct Cand {
  int gc = -1;  // index into the grow columns
  bool categorical = false;
  double score = -std::numeric_limits<double>::infinity();
  bool exact = true;
  bool unsure = false;
  double cut = 0.0;
  bool same_as_previous = false;  // a cut with the sides of the cut before it
  std::vector<std::int32_t> items;
  // Exact scores of a cut's sides, when they are what its children score
  bool sides = false;
  double lhs = 0.0, rhs = 0.0;
};

// A node's sums: per column, a cell per bin (continuous) or code (categorical). A cell is
// a slot of kSums per group (the skew: its row count and four counts), each slot on a
// cache line of its own.
struct Hist {
  Hist() = default;
  Hist(Hist&& o) noexcept { *this = std::move(o); }
  Hist& operator=(Hist&& o) noexcept {
    store = std::move(o.store);
    v = o.v;
    kx = o.kx;
    ky = o.ky;
    o.store.clear();
    o.v = nullptr;
    return *this;
  }
  // Zeroed sums of len values, in `spare` if given (a block taken again costs no page faults;
  // one known to be all zero is not written again).
  void zero(std::size_t len, std::vector<double> spare = {}, bool clean = false) {
    store = std::move(spare);
    if (!(clean && store.size() == len + kSlot)) store.assign(len + kSlot, 0.0);
    v = line_start(store.data());
  }
  bool empty() const { return v == nullptr; }

  std::vector<double> store;
  double* v = nullptr;        // 64-byte aligned, into store
  double kx = 0.0, ky = 0.0;  // the shift of the sums
};

class Builder {
 public:
  Builder(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s, std::size_t n_table);

  // With only_search, the node's split search alone (fields set, no children).
  std::vector<GrowNode> run(std::vector<std::int64_t> rows, int depth, double score, bool only_search = false);

 private:
  // ---- the growth (grow.cpp)
  void build(std::size_t idx);
  const GrowColumn* split_column_of(const GrowNode& node) const;

  // ---- a node's sums (node_sums.cpp)
  void child_sums(std::size_t idx, const std::vector<std::size_t>& kids, const std::vector<std::int64_t>& count,
                  const std::vector<bool>& searched, const std::vector<std::int32_t>& which);
  void drop(std::size_t idx);
  void release(Hist& h, const std::vector<std::size_t>& cells = {});
  struct Spare {
    std::vector<double> store;
    bool clean = false;  // every value zero
  };
  Spare spare();
  std::vector<std::size_t> subtract(Hist& from, const Hist& h, Rows rows);
  bool shift_holds(const Hist& h, std::int64_t n) const;
  void pick_shift(Rows rows, Hist& h) const;
  void sum_rows(Rows rows, Hist& h);
  void sum_column(Rows rows, Hist& h, std::size_t g) const;
  template <class CellOf>
  void add_rows(Rows rows, const Hist& h, double* base, CellOf cell_of) const;

  // ---- what a row adds to a cell, read by the loops of the sums and of the search

  // Rows of a cell: the skew and proxy count them in the first slot.
  double count_of(const double* cell) const {
    return ng_ == 2 ? cell[0] + cell[kSlot] + cell[kNone] : cell[0];
  }

  // What a row adds to a cell: `pairs` pairs of values at `at` within it.
  struct Term {
    double t[kSums];
    std::uint32_t at, pairs;
  };
  static Term skew_term(unsigned g) {
    Term q;
    q.pairs = kSums / 2;
    const double pos = (g >> 2) & 1;
    q.t[0] = 1;
    q.t[1] = g & 1;
    q.t[2] = (g & 1) * pos;
    q.t[3] = (g >> 1) & 1;
    q.t[4] = ((g >> 1) & 1) * pos;
    q.t[5] = 0;
    q.at = 0;
    return q;
  }
  Term term(std::int64_t r, const Hist& h) const {
    Term q;
    const unsigned g = grp_[r];
    q.pairs = kSums / 2;
    if (skew_) return skew_term(g);
    if (g >= static_cast<unsigned>(ng_)) {
      q.t[0] = 1;
      q.t[1] = 0;
      q.at = kNone;
      q.pairs = 1;
      return q;
    }
    const double dx = xs_[r] - h.kx, dy = ys_[r] - h.ky;
    q.t[0] = 1;
    q.t[1] = dx;
    q.t[2] = dy;
    q.t[3] = dx * dx;
    q.t[4] = dy * dy;
    q.t[5] = dx * dy;
    q.at = static_cast<std::uint32_t>(kSlot * g);
    return q;
  }

  void ask_ahead(std::int64_t r) const {
    __builtin_prefetch(&grp_[r]);
    if (skew_) return;
    __builtin_prefetch(&xs_[r]);
    __builtin_prefetch(&ys_[r]);
  }

  static void add(double* cell, const Term& q) {
    double* a = cell + q.at;
    for (std::size_t j = 0; j < 2 * q.pairs; ++j) a[j] += q.t[j];
  }

  // ---- a node's split search (node_search.cpp)
  void search(std::size_t idx);
  void settle(std::vector<Cand>& found, std::vector<std::vector<Cand>>& cuts, Rows rows) const;
  static std::vector<std::int32_t> first_appearances(const std::int32_t* codes, Rows rows,
                                                     const std::vector<std::int64_t>& count);
  // A side's score from its cell.
  double side_score(const double* a, bool& unsure) const {
    if (ng_ == 1) return std::fabs(side_corr(a, unsure));
    return std::fabs(side_corr(a, unsure) - side_corr(a + kSlot, unsure));
  }
  Cand categorical(std::size_t g, Rows rows, const Hist& h) const;
  // The node's rows of one bin of a continuous column, in the column's order, with their
  // positions in it.
  struct BinRows {
    std::vector<std::int32_t> pos, row;
  };
  void scan(const GrowColumn& gc, std::size_t b, BinRows& out) const;
  static std::size_t rows_upto(const GrowColumn& gc, const double* v, double c, std::size_t near);
  std::vector<Cand> continuous(std::size_t g, Rows rows, const Hist& h) const;
  void cut_sides(const double* cells, std::size_t B, std::size_t m, const std::vector<std::size_t>& bound,
                 const std::vector<std::size_t>& bin_of, const std::vector<double>& part, std::vector<double>& left,
                 std::vector<double>& right) const;

  const Problem& p_;
  const std::vector<GrowColumn>& cols_;
  GrowSettings s_;
  bool skew_ = false;
  int ng_ = 1;
  std::size_t w_ = 0;
  const double* xs_ = nullptr;
  const double* ys_ = nullptr;
  std::vector<std::uint8_t> grp_;
  std::size_t n_table_ = 0;
  // The rows of the node being searched, one bit per table row: small enough to stay in
  // the cache while a bin's run of the order is scanned.
  std::vector<std::uint64_t> in_node_;
  std::vector<std::uint64_t> touched_;  // cells met by subtract, cleared after each
  std::vector<std::size_t> off_;        // each column's first cell
  std::vector<std::size_t> summed_;     // columns with sums
  std::vector<std::vector<std::size_t>> sum_tasks_;
  std::size_t hist_len_ = 0;
  std::size_t held_ = 0;  // nodes whose sums are kept
  std::vector<GrowNode> nodes_;
  std::vector<Hist> hist_;
  // The split a node's search chose: whether its cut's exact side scores are known
  struct Won {
    bool sides = false;
    double lhs = 0.0, rhs = 0.0;
  };
  std::vector<Won> won_;
  std::vector<Spare> spare_;
};

}  // namespace ravo::tree::growth
