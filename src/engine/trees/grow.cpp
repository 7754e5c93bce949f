#include "engine/trees/grow.h"

#include "engine/data/quantile.h"
#include "engine/data/correlation.h"
#include "engine/core/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo::tree {
namespace {

// A sweep's score within this of the best is settled by the exact scores.
constexpr double kNearTie = 1e-9;
constexpr double kInf = std::numeric_limits<double>::infinity();
// How far ahead in a column's order the sweeps ask for a row's values: the rows of one
// node lie scattered over the table.
constexpr std::size_t kAhead = 24;
constexpr unsigned kNoBucket = 255;  // cuts are at most 99, so buckets at most 100
// A categorical column of at most this many values keeps several copies of its sums.
constexpr std::size_t kFewCodes = 64;
// Continuous columns whose bucket sums share one pass over a node's rows.
constexpr std::size_t kSweepGroup = 5;

// Larger of two scores where NaN never wins.
double keep_max(double best, double s) { return s > best ? s : best; }

// Sums of one bucket of a sweep over one group, shifted by values of the node so that the
// differences of sums keep their precision; the ranges tell a constant side (whose guarded
// correlation is 0.0) from one that varies.
struct Acc {
  // In pairs, as add() updates them two at a time.
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  double xlo = kInf, ylo = kInf, xhi = -kInf, yhi = -kInf;

  void merge(const Acc& o) {
    n += o.n;
    sx += o.sx;
    sy += o.sy;
    sxx += o.sxx;
    syy += o.syy;
    sxy += o.sxy;
    xlo = std::min(xlo, o.xlo);
    xhi = std::max(xhi, o.xhi);
    ylo = std::min(ylo, o.ylo);
    yhi = std::max(yhi, o.yhi);
  }
  double corr() const {
    if (n < 2 || !(xlo < xhi) || !(ylo < yhi)) return 0.0;
    const double vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
    if (!(vx > 0 && vy > 0)) return 0.0;
    const double r = (sxy - sx * sy / n) / std::sqrt(vx * vy);
    if (std::isnan(r)) return 0.0;
    return std::clamp(r, -1.0, 1.0);
  }
};

static_assert(sizeof(Acc) == 10 * sizeof(double), "add() reads the sums as one array of pairs");

struct GroupCounts {
  std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
  void merge(const GroupCounts& o) {
    priv += o.priv;
    priv_pos += o.priv_pos;
    unpriv += o.unpriv;
    unpriv_pos += o.unpriv_pos;
  }
  // One row, from its group and outcome bits (privileged 1, unprivileged 2, favourable 4).
  void add(unsigned bits) {
    const std::int64_t pos = bits >> 2;
    priv += bits & 1;
    priv_pos += bits & 1 & pos;
    unpriv += (bits >> 1) & 1;
    unpriv_pos += (bits >> 1) & 1 & pos;
  }
};

// Sums of the buckets before each bucket boundary (left) and from it on (right), for
// `per` sums a bucket kept side by side.
template <class Sum>
void running_sums(const std::vector<Sum>& bk, std::size_t per, std::vector<Sum>& left, std::vector<Sum>& right) {
  const std::size_t B = bk.size() / per;
  left.assign((B + 1) * per, Sum());
  right.assign((B + 1) * per, Sum());
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t j = 0; j < per; ++j) (left[(b + 1) * per + j] = left[b * per + j]).merge(bk[b * per + j]);
  }
  for (std::size_t b = B; b-- > 0;) {
    for (std::size_t j = 0; j < per; ++j) (right[b * per + j] = right[(b + 1) * per + j]).merge(bk[b * per + j]);
  }
}

// One candidate split of a node: its score (exact, or from a sweep) and what it splits at.
struct Cand {
  int gc = -1;  // index into the grow columns
  bool categorical = false;
  double score = -std::numeric_limits<double>::infinity();
  bool exact = true;
  double cut = 0.0;
  std::int64_t lhs_n = 0;
  bool same_as_previous = false;  // a cut with the sides of the cut before it
  std::vector<std::int32_t> items;
};

// What a sweep reads of a row: the score column's and the target's values.
struct Pay {
  double x, y;
};

// A row's child when its node splits, by table row; kNoChild for none. Children beyond
// what a byte holds take the wide form; the two sides of a cut take two bits a row, so
// that the partitions' scattered reads stay in cache.
constexpr std::uint8_t kNoChild = 255;
constexpr unsigned kNoSide = 2;

class Builder {
 public:
  Builder(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s, std::size_t n_table)
      : p_(p), cols_(cols), s_(s), n_table_(n_table), grp_(n_table, 0), side_(n_table, kNoChild),
        sides_((n_table + 3) / 4, 0) {
    // The row's group (correlation) or group and outcome bits (skew); the score column and
    // target values are gathered per node.
    for (std::size_t r = 0; r < n_table; ++r) {
      if (p.kind == Kind::Correlation) grp_[r] = p.priv[r] ? 0 : (p.unpriv[r] ? 1 : 2);
      if (p.kind == Kind::Skew) grp_[r] = (p.priv[r] ? 1 : 0) | (p.unpriv[r] ? 2 : 0) | (p.pos[r] ? 4 : 0);
    }
  }

  // With only_search, the node's split search alone (fields set, no children).
  std::vector<GrowNode> run(std::vector<std::int64_t> rows, int depth, double score, bool only_search = false) {
    const std::size_t n = rows.size();
    nodes_.emplace_back();
    nodes_[0].rows = std::move(rows);
    nodes_[0].depth = depth;
    nodes_[0].score = score;
    if (only_search) search(0, 0, n);
    else build(0, 0, n);
    return std::move(nodes_);
  }

 private:
  // Each continuous column's order of the root's rows (table positions), made at the
  // root's search (a root that is a leaf needs none).
  void make_orders(const std::vector<std::int64_t>& rows) {
    const std::size_t n = rows.size();
    std::vector<std::uint8_t> in;
    if (n != n_table_) {
      in.assign(n_table_, 0);
      for (std::size_t i = 0; i < n; ++i) in[rows[i]] = 1;
    }
    buf_of_.assign(cols_.size(), -1);
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      if (cols_[g].categorical || !cols_[g].splittable_kind) continue;
      buf_of_[g] = static_cast<int>(bufs_.size());
      bufs_.emplace_back();
    }
    parallel_for(bufs_.size(), s_.parallel && n_table_ * bufs_.size() > (1u << 16), [&](std::size_t b) {
      std::size_t g = 0;
      while (buf_of_[g] != static_cast<int>(b)) ++g;
      const std::int32_t* order = cols_[g].order;
      std::vector<std::int32_t>& out = bufs_[b];
      if (in.empty()) {
        out.assign(order, order + n_table_);
      } else {
        out.reserve(n);
        for (std::size_t i = 0; i < n_table_; ++i) {
          if (in[order[i]]) out.push_back(order[i]);
        }
      }
    });
    orders_made_ = true;
  }

  // Mirrors the node build: leaf rules, search, stop rules, then the children.
  void build(std::size_t idx, std::size_t lo, std::size_t hi) {
    const std::int64_t n = static_cast<std::int64_t>(nodes_[idx].rows.size());
    const double score = nodes_[idx].score;
    if (n < s_.min_samples || score > s_.threshold) return;
    search(idx, lo, hi);
    GrowNode& node = nodes_[idx];
    if (node.split_col < 0) return;
    if ((s_.min_samples > 0 && n < s_.min_samples) || (s_.max_depth > 0 && node.depth >= s_.max_depth) ||
        score == std::numeric_limits<double>::infinity() || node.split_score == 0.0)
      return;

    // Which child each row goes to; -1 for none (a NaN, or a value that equals nothing).
    const GrowColumn& gc = *split_column_of(node);
    const std::vector<std::int64_t>& prow = node.rows;
    std::size_t k;
    std::vector<std::int64_t> count;
    if (node.categorical) {
      k = node.items.size();
      two_way_ = false;
      wide_ = k >= kNoChild;
      if (wide_ && side_wide_.size() < n_table_) side_wide_.assign(n_table_, -1);
      std::vector<std::int32_t> child_of(gc.n_codes, -1);
      for (std::size_t j = 0; j < k; ++j) {
        if (!gc.missing[node.items[j]]) child_of[node.items[j]] = static_cast<std::int32_t>(j);
      }
      count.assign(k, 0);
      for (std::int64_t r : prow) {
        const std::int32_t c = child_of[gc.codes[r]];
        if (wide_) side_wide_[r] = c;
        else side_[r] = c >= 0 ? static_cast<std::uint8_t>(c) : kNoChild;
        if (c >= 0) ++count[c];
      }
    } else {
      k = 2;
      two_way_ = true;
      wide_ = false;
      const double cut = node.cut;
      const double* v = p_.cols[gc.col].v;
      std::uint8_t* sides = sides_.data();
      std::int64_t c0 = 0, c1 = 0;
      for (std::int64_t r : prow) {
        const double x = v[r];
        const bool l = x <= cut, h = x > cut;
        const unsigned code = l ? 0 : (h ? 1 : kNoSide);
        const unsigned sh = static_cast<unsigned>(r & 3) * 2;
        sides[r >> 2] = static_cast<std::uint8_t>((sides[r >> 2] & ~(3u << sh)) | (code << sh));
        c0 += l;
        c1 += h;
      }
      count = {c0, c1};
    }
    // A side left empty, or a child holding every row of its parent, would only repeat
    // the parent: the node ends here.
    if (!node.categorical && (count[0] == 0 || count[1] == 0)) return;
    for (std::int64_t c : count) {
      if (c == n) return;
    }

    std::vector<std::size_t> kids(k);
    for (std::size_t j = 0; j < k; ++j) {
      kids[j] = nodes_.size();
      nodes_.emplace_back();
      nodes_.back().rows.reserve(static_cast<std::size_t>(count[j]));
      nodes_.back().depth = nodes_[idx].depth + 1;
    }
    {
      const std::vector<std::int64_t>& rows = nodes_[idx].rows;
      for (std::int64_t r : rows) {
        const std::int32_t c = child_of_row(r);
        if (c >= 0) nodes_[kids[c]].rows.push_back(r);
      }
    }
    parallel_for(k, s_.parallel && static_cast<std::size_t>(n) > (1u << 15), [&](std::size_t j) {
      GrowNode& child = nodes_[kids[j]];
      child.score = node_score(p_, child.rows);
    });
    bool any_searched = false;
    std::vector<bool> expand(k);
    for (std::size_t j = 0; j < k; ++j) {
      expand[j] = count[j] >= s_.min_samples;
      any_searched = any_searched || (expand[j] && !(nodes_[kids[j]].score > s_.threshold));
    }
    nodes_[idx].children = kids;

    // Children's slices of every column order, in child order; the other rows after them.
    std::vector<std::size_t> start(k + 1, lo);
    for (std::size_t j = 0; j < k; ++j) start[j + 1] = start[j] + static_cast<std::size_t>(count[j]);
    if (any_searched) {
      const std::size_t len = hi - lo;
      parallel_for(bufs_.size(), s_.parallel && len * bufs_.size() > (1u << 16), [&](std::size_t b) {
        std::vector<std::int32_t>& buf = bufs_[b];
        // Scratch kept by each thread: large blocks freed and taken again cost page faults.
        thread_local std::vector<std::int32_t> tmp;
        if (tmp.size() < len + 1) tmp.resize(len + 1);
        std::vector<std::size_t> pos(start.begin(), start.end() - 1);
        std::size_t rest = start[k];
        const std::uint8_t* side = side_.data();
        const std::uint8_t* sides = sides_.data();
        const std::int32_t* src = buf.data();
        std::int32_t* out = tmp.data();
        const std::size_t first = lo, last = hi;
        if (two_way_) {
          // The left side moves down in place (it is never written ahead of where it is
          // read); the right side and the rows of neither go through the scratch. Counters
          // in registers and no branch on the side: a cut's sides alternate unpredictably.
          std::int32_t* in = buf.data();
          std::size_t at0 = first, at1 = 0, at2 = start[2] - start[1];
          const std::size_t spare = len;  // where a left row's scratch write goes
          for (std::size_t i = first; i < last; ++i) {
            const std::int32_t r = src[i];
            __builtin_prefetch(&sides[src[std::min(i + kAhead, last - 1)] >> 2]);
            const unsigned d = (sides[r >> 2] >> ((r & 3) * 2)) & 3;
            const std::size_t m0 = 0 - static_cast<std::size_t>(d == 0), m1 = 0 - static_cast<std::size_t>(d == 1),
                              m2 = 0 - static_cast<std::size_t>(d == kNoSide);
            in[at0] = r;
            out[(spare & m0) | (at1 & m1) | (at2 & m2)] = r;
            at0 -= m0;
            at1 -= m1;
            at2 -= m2;
          }
          std::copy(out, out + (last - at0), in + at0);
          return;
        } else if (!wide_) {
          for (std::size_t i = first; i < last; ++i) {
            const std::int32_t r = src[i];
            const unsigned d = side[r];
            out[(d != kNoChild ? pos[d]++ : rest++) - first] = r;
          }
        } else {
          const std::int32_t* wide = side_wide_.data();
          for (std::size_t i = first; i < last; ++i) {
            const std::int32_t r = src[i];
            const std::int32_t d = wide[r];
            out[(d >= 0 ? pos[d]++ : rest++) - first] = r;
          }
        }
        std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(len), buf.begin() + static_cast<std::ptrdiff_t>(lo));
      });
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (expand[j]) build(kids[j], start[j], start[j + 1]);
    }
  }

  std::int32_t child_of_row(std::int64_t r) const {
    if (two_way_) {
      const unsigned d = (sides_[static_cast<std::size_t>(r) >> 2] >> ((r & 3) * 2)) & 3;
      return d == kNoSide ? -1 : static_cast<std::int32_t>(d);
    }
    if (wide_) return side_wide_[r];
    return side_[r] == kNoChild ? -1 : side_[r];
  }

  const GrowColumn* split_column_of(const GrowNode& node) const {
    for (const GrowColumn& gc : cols_) {
      if (gc.col == node.split_col) return &gc;
    }
    return nullptr;
  }

  void search(std::size_t idx, std::size_t lo, std::size_t hi) {
    GrowNode& node = nodes_[idx];
    node.searched = true;
    if (!orders_made_) make_orders(node.rows);
    const Rows rows(node.rows);
    const std::size_t n = rows.size();
    // The node's values gathered once, in row order, for every column's sweep.
    lgrp_.resize(n);
    for (std::size_t i = 0; i < n; ++i) lgrp_[i] = grp_[rows[i]];
    if (p_.kind != Kind::Skew) {
      const double* xs = p_.cols[p_.score_feature].v;
      const double* ys = p_.y.v;
      lpay_.resize(n);
      for (std::size_t i = 0; i < n; ++i) lpay_[i] = {xs[rows[i]], ys[rows[i]]};
    }
    std::vector<Cand> found(cols_.size());
    std::vector<Sweep> sweeps(cols_.size());
    // A task per group of continuous columns whose sums share a pass over the rows'
    // values, then one per categorical column: the large tasks first, so that the small
    // ones fill in while they end.
    std::vector<std::vector<std::size_t>> tasks;
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      if (cols_[g].categorical || !cols_[g].splittable_kind) continue;
      if (tasks.empty() || tasks.back().size() == kSweepGroup) tasks.emplace_back();
      tasks.back().push_back(g);
    }
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      if (cols_[g].categorical) tasks.push_back({g});
    }
    parallel_for(tasks.size(), s_.parallel && n * cols_.size() > (1u << 16), [&](std::size_t t) {
      const std::vector<std::size_t>& task = tasks[t];
      if (cols_[task[0]].categorical) {
        found[task[0]] = categorical(task[0], rows);
        return;
      }
      // Scratch kept by each thread: one byte per table row for each column of a group.
      static thread_local std::vector<std::uint8_t> buckets;
      if (buckets.size() < kSweepGroup * n_table_) buckets.resize(kSweepGroup * n_table_);
      std::vector<Sweep*> pending;
      for (std::size_t s = 0; s < task.size(); ++s) {
        Sweep& sw = sweeps[task[s]];
        continuous(task[s], rows, lo, hi, sw, buckets.data() + s * n_table_);
        if (sw.pending) pending.push_back(&sw);
      }
      if (pending.empty()) return;
      bucket_sums(rows, pending);
      for (Sweep* sw : pending) score_sweep(*sw);
    });
    std::vector<std::vector<Cand>> cuts(cols_.size());
    for (std::size_t g = 0; g < cols_.size(); ++g) cuts[g] = std::move(sweeps[g].out);
    // Near the best, sweep values give way to exact ones, so the first maximum is the one
    // a cut-by-cut search finds.
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      top = keep_max(top, found[g].score);
      for (const Cand& c : cuts[g]) top = keep_max(top, c.score);
    }
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      Cand& f = found[g];
      if (f.gc >= 0 && !f.exact && f.score >= top - kNearTie) {
        const GrowColumn& gc = cols_[g];
        f.score = categorical_split(p_, gc.col, gc.codes, gc.missing, gc.n_codes, rows).score;
        f.exact = true;
      }
      double prev = 0.0;
      for (Cand& c : cuts[g]) {
        if (c.exact) {
          prev = c.score;
          continue;
        }
        if (c.same_as_previous) {
          c.score = prev;
        } else if (c.score >= top - kNearTie) {
          std::int64_t ln, rn;
          double l, r;
          continuous_one(p_, cols_[g].col, c.cut, rows, ln, rn, l, r, c.score);
        }
        prev = c.score;
      }
    }
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < cols_.size(); ++g) {
      auto take = [&](Cand& c) {
        if (c.score > best) {
          best = c.score;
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

  // Folds the copies of per-value counts and sums (`per` sums a value) into the first, in
  // copy order, and returns the values with a count in order of first appearance.
  template <class Sum>
  static std::vector<std::int32_t> fold_copies(const std::int32_t* codes, Rows rows, std::vector<std::int64_t>& count,
                                               std::vector<Sum>& sums, std::size_t nc, std::size_t per) {
    const std::size_t copies = count.size() / nc;
    for (std::size_t l = 1; l < copies; ++l) {
      for (std::size_t k = 0; k < nc; ++k) {
        count[k] += count[l * nc + k];
        for (std::size_t j = 0; j < per; ++j) sums[k * per + j].merge(sums[(l * nc + k) * per + j]);
      }
    }
    count.resize(nc);
    return first_appearances(codes, rows, count);
  }

  // The values with a count, in order of first appearance: the rows are read only until
  // each was seen.
  static std::vector<std::int32_t> first_appearances(const std::int32_t* codes, Rows rows,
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

  Cand categorical(std::size_t g, Rows rows) const {
    const GrowColumn& gc = cols_[g];
    Cand c;
    const std::int32_t* codes = gc.codes;
    const std::size_t nc = gc.n_codes;
    const std::size_t copies = nc <= kFewCodes ? 4 : 1;
    const std::size_t lane = copies - 1;
    if (p_.kind == Kind::Skew) {
      // A child's skew is that of its group and outcome counts: counted per value in one
      // pass, they score the split exactly.
      std::vector<GroupCounts> cnt(copies * nc);
      std::vector<std::int64_t> count(copies * nc, 0);
      const std::uint8_t* grp = lgrp_.data();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(codes[rows[i]]) + (i & lane) * nc;
        ++count[k];
        cnt[k].add(grp[i]);
      }
      std::vector<std::int32_t> items = fold_copies(codes, rows, count, cnt, nc, 1);
      if (items.size() < 2) return c;  // not scored
      c.gc = static_cast<int>(g);
      c.categorical = true;
      double best = 0.0;
      for (std::int32_t k : items) {
        if (!gc.missing[k]) best = keep_max(best, skew_of(cnt[k]));  // a child without rows has none
      }
      c.score = best;
      c.items = std::move(items);
      return c;
    }
    // One pass of sums and counts per value; the exact scores settle it when it comes near
    // the best.
    const int n_groups = p_.kind == Kind::Correlation ? 2 : 1;
    double kx = 0, ky = 0;
    shift(rows, kx, ky);
    // With few values, neighbouring rows often share one: the rows alternate between
    // copies of the counts and sums, so that an update need not wait for the one before.
    std::vector<Acc> acc(copies * nc * 2);
    std::vector<std::int64_t> count(copies * nc, 0);
    const Pay* pay = lpay_.data();
    const std::uint8_t* grp = lgrp_.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>(codes[rows[i]]) + (i & lane) * nc;
      ++count[k];
      const unsigned gi = n_groups == 1 ? 0 : grp[i];
      if (gi > 1) continue;
      add(acc[k * 2 + gi], pay[i], kx, ky);
    }
    std::vector<std::int32_t> items = fold_copies(codes, rows, count, acc, nc, 2);
    if (items.size() < 2) return c;  // not scored
    c.gc = static_cast<int>(g);
    c.categorical = true;
    double best = 0.0;
    for (std::int32_t k : items) {
      if (gc.missing[k]) continue;  // equals nothing: a child without rows scores 0.0
      const Acc* a = &acc[static_cast<std::size_t>(k) * 2];
      const double v = n_groups == 1 ? std::fabs(a[0].corr()) : std::fabs(a[0].corr() - a[1].corr());
      best = std::max(best, v);
    }
    c.score = best;
    c.exact = false;
    c.items = std::move(items);
    return c;
  }

  static void add(Acc& a, const Pay& q, double kx, double ky) {
#if defined(__SSE2__)
    // The same operations as below, two lanes at a time: [n, sx] += [1, dx],
    // [sy, sxx] += [dy, dx*dx], [syy, sxy] += [dy*dy, dx*dy], then the ranges.
    const __m128d v = _mm_loadu_pd(&q.x);
    const __m128d d = _mm_sub_pd(v, _mm_set_pd(ky, kx));
    const __m128d sq = _mm_mul_pd(d, d);
    const __m128d cross = _mm_mul_pd(d, _mm_shuffle_pd(d, d, 1));
    double* f = &a.n;
    _mm_storeu_pd(f, _mm_add_pd(_mm_loadu_pd(f), _mm_unpacklo_pd(_mm_set_sd(1.0), d)));
    _mm_storeu_pd(f + 2, _mm_add_pd(_mm_loadu_pd(f + 2), _mm_shuffle_pd(d, sq, 1)));
    _mm_storeu_pd(f + 4, _mm_add_pd(_mm_loadu_pd(f + 4), _mm_shuffle_pd(sq, cross, 1)));
    _mm_storeu_pd(f + 6, _mm_min_pd(v, _mm_loadu_pd(f + 6)));
    _mm_storeu_pd(f + 8, _mm_max_pd(v, _mm_loadu_pd(f + 8)));
#else
    const double dx = q.x - kx, dy = q.y - ky;
    a.n += 1;
    a.sx += dx;
    a.sy += dy;
    a.sxx += dx * dx;
    a.syy += dy * dy;
    a.sxy += dx * dy;
    a.xlo = std::min(a.xlo, q.x);
    a.xhi = std::max(a.xhi, q.x);
    a.ylo = std::min(a.ylo, q.y);
    a.yhi = std::max(a.yhi, q.y);
#endif
  }

  // Shift by values of the node, so sums stay small next to their differences.
  void shift(Rows rows, double& kx, double& ky) const {
    const std::size_t cnt = std::min<std::size_t>(rows.size(), 64);
    for (std::size_t i = 0; i < cnt; ++i) {
      kx += lpay_[i].x;
      ky += lpay_[i].y;
    }
    if (cnt) {
      kx /= static_cast<double>(cnt);
      ky /= static_cast<double>(cnt);
    }
  }

  // A continuous column's sweep: its cuts, and when its scores wait for bucket sums, the
  // bucket of each of the node's rows (by table row) and the sums once made.
  struct Sweep {
    std::vector<Cand> out;
    std::vector<std::size_t> bound, edge;
    std::size_t m = 0;
    bool pending = false;
    std::uint8_t* bkt = nullptr;
    std::vector<Acc> bk;
  };

  // The cuts of column g; skew columns are scored at once, the others leave their buckets
  // in bkt (one byte per table row) for the sums.
  void continuous(std::size_t g, Rows rows, std::size_t lo, std::size_t hi, Sweep& sw, std::uint8_t* bkt) const {
    const GrowColumn& gc = cols_[g];
    const std::int32_t* ord = bufs_[buf_of_[g]].data() + lo;
    const std::size_t n = hi - lo;
    const double* v = p_.cols[gc.col].v;
    // Sorted with NaN last: m values are numbers.
    auto val = [v](std::int32_t r) { return v[r]; };
    const std::size_t m = static_cast<std::size_t>(
        std::partition_point(ord, ord + n, [&](std::int32_t li) { return !std::isnan(val(li)); }) - ord);
    const bool two = (m > 0 && m < n) || (m == n && n > 0 && val(ord[0]) != val(ord[n - 1]));
    if (!two) return;
    const double step = std::max(static_cast<double>(s_.min_samples) / static_cast<double>(rows.size()), 0.01);
    const std::vector<double> levels = quantile_levels(step);
    std::vector<double> qs;
    if (gc.ints) {
      auto at = [&](std::size_t i) { return gc.ints[ord[i]]; };
      if (levels.empty()) {
        qs.push_back(n % 2 ? static_cast<double>(at(n / 2))
                           : (static_cast<double>(at(n / 2 - 1)) + static_cast<double>(at(n / 2))) / 2.0);
      } else {
        for (double q : levels) qs.push_back(quantile_sorted_int_at(n, q, at));
      }
    } else {
      auto at = [&](std::size_t i) { return val(ord[i]); };
      if (levels.empty()) {
        if (m < n) qs.push_back(std::nan(""));
        else qs.push_back(n % 2 ? at(n / 2) : (at(n / 2 - 1) + at(n / 2)) / 2.0);
      } else {
        for (double q : levels) qs.push_back(quantile_sorted_at(n, q, at));
      }
    }
    const std::vector<double> cut = distinct_quantiles(std::move(qs));
    const std::size_t K = cut.size();
    std::vector<Cand>& out = sw.out;
    std::vector<std::size_t>& bound = sw.bound;
    out.resize(K);
    bound.assign(K, 0);
    sw.m = m;
    for (std::size_t k = 0; k < K; ++k) {
      out[k].gc = static_cast<int>(g);
      out[k].cut = cut[k];
      if (std::isnan(cut[k])) {
        bound[k] = std::numeric_limits<std::size_t>::max();  // both sides empty
        continue;
      }
      bound[k] = static_cast<std::size_t>(
          std::upper_bound(ord, ord + m, cut[k], [&](double c, std::int32_t li) { return c < val(li); }) - ord);
      out[k].lhs_n = static_cast<std::int64_t>(bound[k]);
      out[k].same_as_previous = k > 0 && bound[k] == bound[k - 1];
    }
    // Bucket j holds the sorted positions [bound[j-1], bound[j]); the lhs of cut k is
    // buckets 0..k. NaN cuts come only alone (a NaN in the node makes every quantile NaN).
    std::vector<std::size_t>& edge = sw.edge;
    for (std::size_t k = 0; k < K; ++k) {
      if (bound[k] <= m) edge.push_back(bound[k]);
    }
    edge.push_back(m);
    const std::size_t B = edge.size();

    if (p_.kind == Kind::Skew) {
      std::vector<GroupCounts> bk(B);
      const std::uint8_t* code = grp_.data();
      for (std::size_t j = 0, i = 0; j < B; ++j) {
        GroupCounts t;
        for (; i < edge[j]; ++i) {
          __builtin_prefetch(&code[ord[std::min(i + kAhead, m - 1)]]);
          t.add(code[ord[i]]);
        }
        bk[j] = t;
      }
      std::vector<GroupCounts> left, right;
      running_sums(bk, 1, left, right);
      for (std::size_t k = 0; k < K; ++k) {
        if (bound[k] > m) {
          out[k].score = 0.0;
          continue;
        }
        out[k].score = keep_max(keep_max(0.0, skew_of(left[k + 1])), skew_of(right[k + 1]));
      }
      return;
    }

    // Each row's bucket, written through the column's order (one byte per table row); the
    // sums are read in table order, for several columns in one pass over the rows' values.
    sw.pending = true;
    sw.bkt = bkt;
    for (std::size_t j = 0, i = 0; j < B; ++j) {
      const auto id = static_cast<std::uint8_t>(j);
      const std::size_t end = edge[j];
      for (; i < end; ++i) {
        __builtin_prefetch(&bkt[ord[std::min(i + kAhead, m - 1)]], 1);
        bkt[ord[i]] = id;
      }
    }
    for (std::size_t i = m; i < n; ++i) bkt[ord[i]] = kNoBucket;  // NaN: on neither side
    sw.bk.assign(B * 2, Acc());
  }

  // Bucket sums of the pending sweeps, the node's rows read once in blocks for all of them:
  // each bucket still sums its rows in row order.
  void bucket_sums(Rows rows, std::span<Sweep*> sweeps) const {
    const int n_groups = p_.kind == Kind::Correlation ? 2 : 1;
    double kx = 0, ky = 0;
    shift(rows, kx, ky);
    const Pay* pay = lpay_.data();
    const std::uint8_t* grp = lgrp_.data();
    const std::int64_t* at_row = rows.data();
    const std::size_t n = rows.size();
    constexpr std::size_t kBlock = 1024;
    for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
      const std::size_t b1 = std::min(n, b0 + kBlock);
      for (Sweep* sw : sweeps) {
        const std::uint8_t* bkt = sw->bkt;
        Acc* bk = sw->bk.data();
        if (n_groups == 1) {
          for (std::size_t r = b0; r < b1; ++r) {
            const unsigned j = bkt[at_row[r]];
            if (j != kNoBucket) add(bk[j * 2], pay[r], kx, ky);
          }
        } else {
          for (std::size_t r = b0; r < b1; ++r) {
            const unsigned j = bkt[at_row[r]];
            const unsigned g = grp[r];
            if (j != kNoBucket && g < 2) add(bk[j * 2 + g], pay[r], kx, ky);
          }
        }
      }
    }
  }

  // Scores of a sweep's cuts from its bucket sums.
  void score_sweep(Sweep& sw) const {
    const int n_groups = p_.kind == Kind::Correlation ? 2 : 1;
    std::vector<Cand>& out = sw.out;
    const std::vector<std::size_t>& bound = sw.bound;
    const std::vector<Acc>& bk = sw.bk;
    const std::size_t K = out.size(), m = sw.m;
    std::vector<Acc> left, right;
    running_sums(bk, 2, left, right);
    auto side = [&](const std::vector<Acc>& acc, std::size_t b) {
      if (n_groups == 1) return std::fabs(acc[b * 2].corr());
      return std::fabs(acc[b * 2].corr() - acc[b * 2 + 1].corr());
    };
    for (std::size_t k = 0; k < K; ++k) {
      if (bound[k] > m || bound[k] < 2 || m - bound[k] < 2) {
        out[k].score = 0.0;  // a side of fewer than two rows
        continue;
      }
      out[k].score = std::max(0.0, std::max(side(left, k + 1), side(right, k + 1)));
      out[k].exact = false;
    }
  }

  static double skew_of(const GroupCounts& c) {
    if (c.priv == 0 || c.unpriv == 0) return std::nan("");
    const double u = static_cast<double>(c.unpriv_pos) / static_cast<double>(c.unpriv);
    const double v = static_cast<double>(c.priv_pos) / static_cast<double>(c.priv);
    return std::fabs(u - v);
  }

  const Problem& p_;
  const std::vector<GrowColumn>& cols_;
  GrowSettings s_;
  std::size_t n_table_;
  std::vector<std::uint8_t> grp_;
  // The node being searched: its rows' values in row order; its rows' destinations.
  std::vector<Pay> lpay_;
  std::vector<std::uint8_t> lgrp_;
  std::vector<std::uint8_t> side_;
  std::vector<std::int32_t> side_wide_;
  std::vector<std::uint8_t> sides_;
  bool wide_ = false, two_way_ = false;
  std::vector<std::vector<std::int32_t>> bufs_;
  std::vector<int> buf_of_;
  bool orders_made_ = false;
  std::vector<GrowNode> nodes_;
};

}  // namespace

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

double node_score(const Problem& p, Rows rows) {
  if (p.kind == Kind::Skew) return skew(p, rows);
  return column_score(p, p.score_feature, rows);
}

std::vector<GrowNode> grow(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                           std::vector<std::int64_t> rows, int depth, double score, std::size_t n_table_rows) {
  Builder b(p, cols, s, n_table_rows);
  return b.run(std::move(rows), depth, score);
}

GrowNode search_node(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                     std::vector<std::int64_t> rows, std::size_t n_table_rows) {
  Builder b(p, cols, s, n_table_rows);
  return std::move(b.run(std::move(rows), 0, 0.0, true)[0]);
}

}  // namespace ravo::tree
