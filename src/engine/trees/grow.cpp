#include "engine/trees/grow.h"

#include "engine/data/quantile.h"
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
// A side whose variance is below this share of its sum of squares may be constant but for
// rounding: the exact score decides it.
constexpr double kFlat = 1e-9;
// Columns whose sums share one pass over a node's rows.
constexpr std::size_t kSumGroup = 5;
constexpr std::size_t kBlock = 1024;
// Sums of at most this many nodes waiting for their search are kept; beyond it a node sums
// its rows when its turn comes.
constexpr std::size_t kHeldSums = 12;
// How far ahead a sum asks for the cell of a row.
constexpr std::size_t kAhead = 16;
// A node holding at least this share of the table's rows sums a column at a time.
constexpr std::size_t kDense = 8;

// Larger of two scores where NaN never wins.
double keep_max(double best, double s) { return s > best ? s : best; }

// Sums of one group's rows, about the node's shift: n, sx, sy, sxx, syy, sxy; a group
// takes one cache line of a cell.
constexpr std::size_t kSums = 6;
constexpr std::size_t kSlot = 8;
constexpr std::size_t kNone = 6;  // in the first slot: rows of no group

// |corr| of one side's sums; `unsure` when rounding may hide whether a side varies.
double side_corr(const double* a, bool& unsure) {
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

// Skew of counts [rows, privileged, privileged favourable, unprivileged, unprivileged
// favourable]; NaN when a group has no row.
double skew_of(const double* c) {
  if (c[1] == 0 || c[3] == 0) return std::nan("");
  return std::fabs(c[4] / c[3] - c[2] / c[1]);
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
  Builder(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s, std::size_t n_table)
      : p_(p), cols_(cols), s_(s), grp_(n_table, 0), n_table_(n_table), in_node_(n_table / 64 + 1, 0) {
    skew_ = p.kind == Kind::Skew;
    ng_ = p.kind == Kind::Correlation ? 2 : 1;
    w_ = skew_ ? kSlot : kSlot * ng_;
    // The row's group (correlation) or group and outcome bits (skew: privileged 1,
    // unprivileged 2, favourable 4).
    for (std::size_t r = 0; r < n_table; ++r) {
      if (p.kind == Kind::Correlation) grp_[r] = p.priv[r] ? 0 : (p.unpriv[r] ? 1 : 2);
      if (skew_) grp_[r] = (p.priv[r] ? 1 : 0) | (p.unpriv[r] ? 2 : 0) | (p.pos[r] ? 4 : 0);
    }
    if (!skew_) {
      xs_ = p.cols[p.score_feature].v;
      ys_ = p.y.v;
    }
    off_.assign(cols.size(), 0);
    std::size_t at = 0;
    for (std::size_t g = 0; g < cols.size(); ++g) {
      const GrowColumn& gc = cols[g];
      const std::size_t cells = gc.categorical ? gc.n_codes : (gc.splittable_kind ? gc.n_bins + 1 : 0);
      if (cells == 0) continue;
      off_[g] = at;
      at += cells * w_;
      // Beside other trees, one pass over a node's rows serves every column.
      if (sum_tasks_.empty() || (s.parallel && sum_tasks_.back().size() == kSumGroup)) sum_tasks_.emplace_back();
      sum_tasks_.back().push_back(g);
      summed_.push_back(g);
    }
    hist_len_ = at;
  }

  // With only_search, the node's split search alone (fields set, no children).
  std::vector<GrowNode> run(std::vector<std::int64_t> rows, int depth, double score, bool only_search = false) {
    nodes_.emplace_back();
    hist_.emplace_back();
    won_.emplace_back();
    nodes_[0].rows = std::move(rows);
    nodes_[0].depth = depth;
    nodes_[0].score = score;
    if (only_search) search(0);
    else build(0);
    return std::move(nodes_);
  }

 private:
  // Mirrors the node build: leaf rules, search, stop rules, then the children.
  void build(std::size_t idx) {
    const std::int64_t n = static_cast<std::int64_t>(nodes_[idx].rows.size());
    const double score = nodes_[idx].score;
    if (n < s_.min_samples || score > s_.threshold) return drop(idx);
    search(idx);
    GrowNode& node = nodes_[idx];
    if (node.split_col < 0) return drop(idx);
    if ((s_.min_samples > 0 && n < s_.min_samples) || (s_.max_depth > 0 && node.depth >= s_.max_depth) ||
        score == std::numeric_limits<double>::infinity() || node.split_score == 0.0)
      return drop(idx);

    // Which child each row goes to; -1 for none (a NaN, or a value that equals nothing).
    const GrowColumn& gc = *split_column_of(node);
    const std::vector<std::int64_t>& prow = node.rows;
    std::vector<std::int32_t> which(prow.size());
    std::size_t k;
    std::vector<std::int64_t> count;
    if (node.categorical) {
      k = node.items.size();
      std::vector<std::int32_t> child_of(gc.n_codes, -1);
      for (std::size_t j = 0; j < k; ++j) {
        if (!gc.missing[node.items[j]]) child_of[node.items[j]] = static_cast<std::int32_t>(j);
      }
      count.assign(k, 0);
      for (std::size_t i = 0; i < prow.size(); ++i) {
        const std::int32_t c = child_of[gc.codes[prow[i]]];
        which[i] = c;
        if (c >= 0) ++count[c];
      }
    } else {
      k = 2;
      const double cut = node.cut;
      const double* v = p_.cols[gc.col].v;
      std::int64_t c0 = 0, c1 = 0;
      for (std::size_t i = 0; i < prow.size(); ++i) {
        const double x = v[prow[i]];
        const bool l = x <= cut, h = x > cut;
        which[i] = l ? 0 : (h ? 1 : -1);
        c0 += l;
        c1 += h;
      }
      count = {c0, c1};
    }
    // A side left empty, or a child holding every row of its parent, would only repeat
    // the parent: the node ends here.
    if (!node.categorical && (count[0] == 0 || count[1] == 0)) return drop(idx);
    for (std::int64_t c : count) {
      if (c == n) return drop(idx);
    }

    std::vector<std::size_t> kids(k);
    for (std::size_t j = 0; j < k; ++j) {
      kids[j] = nodes_.size();
      nodes_.emplace_back();
      hist_.emplace_back();
      won_.emplace_back();
      nodes_.back().rows.reserve(static_cast<std::size_t>(count[j]));
      nodes_.back().depth = nodes_[idx].depth + 1;
    }
    {
      const std::vector<std::int64_t>& rows = nodes_[idx].rows;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int32_t c = which[i];
        if (c >= 0) nodes_[kids[c]].rows.push_back(rows[i]);
      }
    }
    if (!nodes_[idx].categorical && won_[idx].sides) {
      // The winning cut's exact side scores are its children's.
      nodes_[kids[0]].score = won_[idx].lhs;
      nodes_[kids[1]].score = won_[idx].rhs;
    } else {
      parallel_for(k, s_.parallel && static_cast<std::size_t>(n) > (1u << 15), [&](std::size_t j) {
        GrowNode& child = nodes_[kids[j]];
        child.score = node_score(p_, child.rows);
      });
    }
    std::vector<bool> expand(k), searched(k);
    for (std::size_t j = 0; j < k; ++j) {
      expand[j] = count[j] >= s_.min_samples;
      searched[j] = expand[j] && !(nodes_[kids[j]].score > s_.threshold);
    }
    nodes_[idx].children = kids;
    child_sums(idx, kids, count, searched, which);
    for (std::size_t j = 0; j < k; ++j) {
      if (expand[j]) build(kids[j]);
    }
  }

  // The sums of the largest child (when it is searched) are its parent's less those of
  // the parent's other rows, summed here with the parent's shift; the other children keep
  // theirs while they fit, else sum their rows when searched.
  void child_sums(std::size_t idx, const std::vector<std::size_t>& kids, const std::vector<std::int64_t>& count,
                  const std::vector<bool>& searched, const std::vector<std::int32_t>& which) {
    std::size_t big = 0;
    for (std::size_t j = 1; j < kids.size(); ++j) {
      if (count[j] > count[big]) big = j;
    }
    if (!searched[big] || hist_[idx].empty()) return drop(idx);
    Hist& ph = hist_[idx];
    for (std::size_t j = 0; j < kids.size(); ++j) {
      if (j == big || count[j] == 0) continue;
      Hist h;
      h.kx = ph.kx;
      h.ky = ph.ky;
      sum_rows(nodes_[kids[j]].rows, h);
      const std::vector<std::size_t> cells = subtract(ph, h, nodes_[kids[j]].rows);
      if (searched[j] && held_ < kHeldSums && shift_holds(h, count[j])) {
        hist_[kids[j]] = std::move(h);
        ++held_;
      } else {
        release(h, cells);
      }
    }
    std::vector<std::int64_t> rest;
    const std::vector<std::int64_t>& prow = nodes_[idx].rows;
    for (std::size_t i = 0; i < prow.size(); ++i) {
      if (which[i] < 0) rest.push_back(prow[i]);
    }
    if (!rest.empty()) {
      Hist h;
      h.kx = ph.kx;
      h.ky = ph.ky;
      sum_rows(rest, h);
      release(h, subtract(ph, h, rest));
    }
    if (shift_holds(ph, count[big])) {
      hist_[kids[big]] = std::move(ph);
    } else {
      --held_;
      release(ph);
    }
  }

  void drop(std::size_t idx) {
    if (!hist_[idx].empty()) --held_;
    release(hist_[idx]);
  }

  // Blocks of freed sums are kept for the next ones: at most as many as were ever held.
  // `cells`: the only cells written, when known; they are zeroed here so that the block
  // need not be zeroed whole when taken again.
  void release(Hist& h, const std::vector<std::size_t>& cells = {}) {
    if (!h.store.empty()) {
      const bool clean = !cells.empty();
      for (std::size_t c : cells) std::fill(h.v + c * w_, h.v + (c + 1) * w_, 0.0);
      spare_.push_back({std::move(h.store), clean});
    }
    h = Hist();
  }
  struct Spare {
    std::vector<double> store;
    bool clean = false;  // every value zero
  };
  Spare spare() {
    Spare out;
    if (!spare_.empty()) {
      out = std::move(spare_.back());
      spare_.pop_back();
    }
    return out;
  }

  // from -= h, where h holds the sums of `rows`. Few rows touch few cells: only those are
  // read (the others of h are zero).
  // Returns the cells read, or none when all were.
  std::vector<std::size_t> subtract(Hist& from, const Hist& h, Rows rows) {
    double* a = from.v;
    const double* b = h.v;
    const std::size_t n_cells = hist_len_ / w_;
    if (rows.size() * summed_.size() * 8 >= n_cells) {
      for (std::size_t i = 0; i < hist_len_; ++i) a[i] -= b[i];
      return {};
    }
    if (touched_.size() < n_cells / 64 + 1) touched_.assign(n_cells / 64 + 1, 0);
    std::vector<std::size_t> cells;
    for (std::size_t g : summed_) {
      const GrowColumn& gc = cols_[g];
      const std::size_t first = off_[g] / w_;
      for (std::int64_t r : rows) {
        const std::size_t c = first + (gc.categorical ? static_cast<std::size_t>(gc.codes[r]) : gc.bin[r]);
        std::uint64_t& word = touched_[c >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        if (!(word & bit)) {
          word |= bit;
          cells.push_back(c);
        }
      }
    }
    for (std::size_t c : cells) {
      for (std::size_t j = c * w_; j < (c + 1) * w_; ++j) a[j] -= b[j];
      touched_[c >> 6] = 0;
    }
    return cells;
  }

  // Sums about a shift far from the rows' mean lose precision to cancellation: such a
  // node sums its rows afresh about one of its own values.
  bool shift_holds(const Hist& h, std::int64_t n) const {
    if (skew_ || summed_.empty() || n == 0) return true;
    const std::size_t g0 = summed_[0];
    const std::size_t cells = cols_[g0].categorical ? cols_[g0].n_codes : cols_[g0].n_bins + 1;
    const double* c = h.v + off_[g0];
    for (int g = 0; g < ng_; ++g) {
      double t[kSums] = {0, 0, 0, 0, 0, 0};
      for (std::size_t b = 0; b < cells; ++b) {
        const double* a = c + b * w_ + kSlot * g;
        for (std::size_t j = 0; j < kSums; ++j) t[j] += a[j];
      }
      if (t[0] == 0) continue;
      const double mx = t[1] / t[0], my = t[2] / t[0];
      if (mx * mx > 64 * (t[3] / t[0] - mx * mx) || my * my > 64 * (t[4] / t[0] - my * my)) return false;
    }
    return true;
  }

  // A value of the rows near their mean (among the first rows): sums about it keep their
  // precision, and sums of integral values about it are exact.
  void pick_shift(Rows rows, Hist& h) const {
    if (skew_ || rows.empty()) return;
    const std::size_t cnt = std::min<std::size_t>(rows.size(), 64);
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < cnt; ++i) {
      mx += xs_[rows[i]];
      my += ys_[rows[i]];
    }
    mx /= static_cast<double>(cnt);
    my /= static_cast<double>(cnt);
    h.kx = xs_[rows[0]];
    h.ky = ys_[rows[0]];
    for (std::size_t i = 1; i < cnt; ++i) {
      if (std::fabs(xs_[rows[i]] - mx) < std::fabs(h.kx - mx)) h.kx = xs_[rows[i]];
      if (std::fabs(ys_[rows[i]] - my) < std::fabs(h.ky - my)) h.ky = ys_[rows[i]];
    }
  }

  // Rows of a cell: the skew and proxy count them in the first slot.
  double count_of(const double* cell) const {
    return ng_ == 2 ? cell[0] + cell[kSlot] + cell[kNone] : cell[0];
  }

  // What a row adds to a cell: `pairs` pairs of values at `at` within it.
  struct Term {
    alignas(16) double t[kSums];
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
#if defined(__SSE2__)
    for (std::size_t j = 0; j < 2 * q.pairs; j += 2) _mm_storeu_pd(a + j, _mm_add_pd(_mm_loadu_pd(a + j), _mm_load_pd(q.t + j)));
#else
    for (std::size_t j = 0; j < 2 * q.pairs; ++j) a[j] += q.t[j];
#endif
  }

  // Sums of `rows` into h (about its shift); each cell sums its rows in row order.
  void sum_rows(Rows rows, Hist& h) {
    Spare sp = spare();
    h.zero(hist_len_, std::move(sp.store), sp.clean);
    const std::size_t n = rows.size();
    // Many rows touch most cells of a column: a column at a time, its cells stay in the
    // cache. Few rows touch few cells: a row's key line at a time serves every column.
    const bool dense = n * kDense >= n_table_;
    parallel_for(sum_tasks_.size(), s_.parallel && n * summed_.size() > (1u << 16), [&](std::size_t t) {
      if (dense) {
        for (std::size_t g : sum_tasks_[t]) sum_column(rows, h, g);
        return;
      }
      thread_local std::vector<Term> block;
      if (block.size() < kBlock) block.resize(kBlock);
      Term* terms = block.data();
      // A row's key line, asked for with its values, is at hand when the columns read it.
      const std::uint16_t* key = nullptr;
      std::size_t stride = 0;
      for (std::size_t g : sum_tasks_[t]) {
        if (cols_[g].key) {
          key = cols_[g].key;
          stride = cols_[g].key_stride;
        }
      }
      for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::size_t b1 = std::min(n, b0 + kBlock);
        for (std::size_t i = b0; i < b1; ++i) {
          if (i + kAhead < n) {
            const std::int64_t ahead = rows[i + kAhead];
            ask_ahead(ahead);
            if (key) __builtin_prefetch(key + static_cast<std::size_t>(ahead) * stride);
          }
          terms[i - b0] = term(rows[i], h);
        }
        for (std::size_t g : sum_tasks_[t]) {
          const GrowColumn& gc = cols_[g];
          double* base = h.v + off_[g];
          const std::size_t w = w_;
          // The cells lie scattered over more than the cache holds: each is asked for
          // a few rows ahead.
          auto add_rows = [&](auto cell_of) {
            for (std::size_t i = b0; i < b1; ++i) {
              __builtin_prefetch(base + cell_of(rows[std::min(i + kAhead, n - 1)]) * w, 1);
              add(base + cell_of(rows[i]) * w, terms[i - b0]);
            }
          };
          if (gc.key) {
            const std::uint16_t* key = gc.key;
            const std::size_t st = gc.key_stride;
            add_rows([key, st](std::int64_t r) { return static_cast<std::size_t>(key[r * st]); });
          } else if (gc.categorical) {
            const std::int32_t* codes = gc.codes;
            add_rows([codes](std::int64_t r) { return static_cast<std::size_t>(codes[r]); });
          } else {
            const std::uint16_t* bin = gc.bin;
            add_rows([bin](std::int64_t r) { return static_cast<std::size_t>(bin[r]); });
          }
        }
      }
    });
  }

  void sum_column(Rows rows, Hist& h, std::size_t g) const {
    const GrowColumn& gc = cols_[g];
    double* base = h.v + off_[g];
    if (gc.categorical) {
      const std::int32_t* codes = gc.codes;
      add_rows(rows, h, base, [codes](std::int64_t r) { return static_cast<std::size_t>(codes[r]); });
    } else {
      const std::uint16_t* bin = gc.bin;
      add_rows(rows, h, base, [bin](std::int64_t r) { return static_cast<std::size_t>(bin[r]); });
    }
  }

  // What term() adds, written out per kind of tree: the same values in the same cells.
  template <class CellOf>
  void add_rows(Rows rows, const Hist& h, double* base, CellOf cell_of) const {
    const std::size_t w = w_, n = rows.size();
    const std::int64_t* rw = rows.data();
    const std::uint8_t* grp = grp_.data();
    auto cell = [&](std::size_t i) {
      __builtin_prefetch(base + cell_of(rw[std::min(i + kAhead, n - 1)]) * w, 1);
      return base + cell_of(rw[i]) * w;
    };
    if (skew_) {
      Term t[8];
      for (unsigned g = 0; g < 8; ++g) t[g] = skew_term(g);
      for (std::size_t i = 0; i < n; ++i) {
        double* a = cell(i);
        const double* q = t[grp[rw[i]]].t;
        for (std::size_t j = 0; j < kSums; ++j) a[j] += q[j];
      }
      return;
    }
    const double kx = h.kx, ky = h.ky;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t r = rw[i];
      double* a = cell(i);
      const unsigned g = grp[r];
      if (g >= static_cast<unsigned>(ng_)) {
        a[kNone] += 1;
        continue;
      }
      a += kSlot * g;
      const double dx = xs_[r] - kx, dy = ys_[r] - ky;
#if defined(__SSE2__)
      _mm_storeu_pd(a, _mm_add_pd(_mm_loadu_pd(a), _mm_set_pd(dx, 1.0)));
      _mm_storeu_pd(a + 2, _mm_add_pd(_mm_loadu_pd(a + 2), _mm_set_pd(dx * dx, dy)));
      _mm_storeu_pd(a + 4, _mm_add_pd(_mm_loadu_pd(a + 4), _mm_set_pd(dx * dy, dy * dy)));
#else
      a[0] += 1;
      a[1] += dx;
      a[2] += dy;
      a[3] += dx * dx;
      a[4] += dy * dy;
      a[5] += dx * dy;
#endif
    }
  }

  const GrowColumn* split_column_of(const GrowNode& node) const {
    for (const GrowColumn& gc : cols_) {
      if (gc.col == node.split_col) return &gc;
    }
    return nullptr;
  }

  void search(std::size_t idx) {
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
  void settle(std::vector<Cand>& found, std::vector<std::vector<Cand>>& cuts, Rows rows) const {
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

  // A side's score from its cell.
  double side_score(const double* a, bool& unsure) const {
    if (ng_ == 1) return std::fabs(side_corr(a, unsure));
    return std::fabs(side_corr(a, unsure) - side_corr(a + kSlot, unsure));
  }

  Cand categorical(std::size_t g, Rows rows, const Hist& h) const {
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

  // The node's rows of one bin of a continuous column, in the column's order, with their
  // positions in it.
  struct BinRows {
    std::vector<std::int32_t> pos, row;
  };
  void scan(const GrowColumn& gc, std::size_t b, BinRows& out) const {
    const std::size_t lo = b * gc.bin_rows, hi = std::min(gc.n_numbers, lo + gc.bin_rows);
    const std::int32_t* order = gc.order;
    const std::uint64_t* in = in_node_.data();
    for (std::size_t i = lo; i < hi; ++i) {
      const std::int32_t r = order[i];
      if ((in[r >> 6] >> (r & 63)) & 1) {
        out.pos.push_back(static_cast<std::int32_t>(i));
        out.row.push_back(r);
      }
    }
  }

  // Rows of the column (among its numbers) at or below c, searched outward from position
  // `near` of its order.
  static std::size_t rows_upto(const GrowColumn& gc, const double* v, double c, std::size_t near) {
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
  std::vector<Cand> continuous(std::size_t g, Rows rows, const Hist& h) const {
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
        for (std::size_t i = 0; i < below; ++i) {
          if (i + kAhead < below) ask_ahead(br.row[i + kAhead]);
          add(pk, term(br.row[i], h));
        }
      }
      bound[k] = static_cast<std::size_t>(cum[b]) + below;
      out[k].same_as_previous = k > 0 && bound[k] == bound[k - 1];
    }
    // Sides from running sums over the bins, from the left and from the right (the skew's
    // counts are exact: its right side is the rest).
    std::vector<double> left(K * W, 0.0), right(K * W, 0.0);
    {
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

}  // namespace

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
