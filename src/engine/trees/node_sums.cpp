// A node's sums per bin or code of every column, for the growth (grow_builder.h): summing a
// node's rows, a child's sums from its parent's, the shift the sums are taken about, and
// the blocks of sums kept and freed. Calls engine/core/parallel.
#include "engine/trees/grow_builder.h"

#include "engine/core/parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ravo::tree::growth {
namespace {

// Rows whose terms are made in one go before the columns add them.
constexpr std::size_t kBlock = 1024;
// Sums of at most this many nodes waiting for their search are kept; beyond it a node sums
// its rows when its turn comes.
constexpr std::size_t kHeldSums = 12;
// A node holding at least this share of the table's rows sums a column at a time.
constexpr std::size_t kDense = 8;

}  // namespace

// The sums of the largest child (when it is searched) are its parent's less those of
// the parent's other rows, summed here with the parent's shift; the other children keep
// theirs while they fit, else sum their rows when searched.
void Builder::child_sums(std::size_t idx, const std::vector<std::size_t>& kids, const std::vector<std::int64_t>& count,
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

void Builder::drop(std::size_t idx) {
  if (!hist_[idx].empty()) --held_;
  release(hist_[idx]);
}

// Blocks of freed sums are kept for the next ones: at most as many as were ever held.
// `cells`: the only cells written, when known; they are zeroed here so that the block
// need not be zeroed whole when taken again.
void Builder::release(Hist& h, const std::vector<std::size_t>& cells) {
  if (!h.store.empty()) {
    const bool clean = !cells.empty();
    for (std::size_t c : cells) std::fill(h.v + c * w_, h.v + (c + 1) * w_, 0.0);
    spare_.push_back({std::move(h.store), clean});
  }
  h = Hist();
}

Builder::Spare Builder::spare() {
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
std::vector<std::size_t> Builder::subtract(Hist& from, const Hist& h, Rows rows) {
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
bool Builder::shift_holds(const Hist& h, std::int64_t n) const {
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
void Builder::pick_shift(Rows rows, Hist& h) const {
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

// Sums of `rows` into h (about its shift); each cell sums its rows in row order.
void Builder::sum_rows(Rows rows, Hist& h) {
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

void Builder::sum_column(Rows rows, Hist& h, std::size_t g) const {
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
void Builder::add_rows(Rows rows, const Hist& h, double* base, CellOf cell_of) const {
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
    a[0] += 1;
    a[1] += dx;
    a[2] += dy;
    a[3] += dx * dx;
    a[4] += dy * dy;
    a[5] += dx * dy;
  }
}

}  // namespace ravo::tree::growth
