/*
 * Packs a split target and its columns into fixed-stride byte records, then finds and applies
 * splits of a node by counting small integer keys. pack_rows must succeed first: it turns
 * continuous values into ranks and keeps the sorted distinct values that translate ranks back.
 * search_packed then takes a node's row numbers, has count_rows tally keys against target
 * categories, and passes each column's tallies to a categorical or continuous candidate builder.
 * split_rows_packed and target_counts read the same records afterwards. The counting buffers
 * belong to the searching thread and are overwritten by its next search.
 */
#include "engine/eda/packed.h"

#include "engine/core/parallel.h"
#include "engine/data/quantile.h"
#include "engine/eda/distance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>

namespace ravo::eda {

namespace {

// Keys run from 0 to keys - 1, so 256 keys still fit one byte (largest 255) and 65536 still fit
// two; 257 keys need two and 65537 need four.
uint8_t width_for(std::size_t keys) { return keys <= 256 ? 1 : keys <= 65536 ? 2 : 4; }

// Fields are laid end to end without padding, so a wide one may start at an odd offset; memcpy
// makes that write legal where a cast pointer would not.
void store(uint8_t* p, uint8_t width, uint32_t v) {
  if (width == 1) *p = static_cast<uint8_t>(v);
  else if (width == 2) {
    const uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(p, &s, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// A continuous column's distinct present values and each row's key; false for a -0.0.
bool rank_column(const std::vector<double>& values, std::vector<double>& distinct, std::vector<uint32_t>& key) {
  // With no present value lo stays +infinity and hi -infinity, so lo <= hi fails below and the
  // sorting path runs.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool integral = true;
  for (double v : values) {
    if (std::isnan(v)) continue;
    // 0.0 and -0.0 compare equal and would share one rank, so the sign could not be recovered from
    // the distinct values.
    if (v == 0.0 && std::signbit(v)) return false;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    integral = integral && v == std::floor(v);
  }
  key.resize(values.size());
  // The limit keeps the table to at most 2^20 entries. Infinities pass the whole-number test, but
  // hi - lo is then infinite or NaN and the comparison sends them to the sort.
  if (integral && lo <= hi && hi - lo < double(1 << 20)) {
    // Whole numbers in a short range: ranks through a table over the range, no sort.
    std::vector<uint32_t> rank(static_cast<std::size_t>(hi - lo) + 1, 0);
    // The table first marks presence and is then overwritten with ranks. Values 5, 3, NaN, 5 give
    // lo = 3 and marks 1, 0, 1; distinct becomes 3, 5 and the row keys 1, 0, 2, 1, where 2 means
    // missing.
    for (double v : values) {
      if (!std::isnan(v)) rank[static_cast<std::size_t>(v - lo)] = 1;
    }
    uint32_t next = 0;
    for (std::size_t i = 0; i < rank.size(); ++i) {
      if (rank[i]) {
        distinct.push_back(lo + static_cast<double>(i));
        rank[i] = next++;
      }
    }
    // The missing key is one past the last rank, so it sorts after every present value;
    // candidates_continuous and split_rows_packed both rely on that.
    const uint32_t missing = next;
    for (std::size_t r = 0; r < values.size(); ++r) {
      key[r] = std::isnan(values[r]) ? missing : rank[static_cast<std::size_t>(values[r] - lo)];
    }
    return true;
  }
  for (double v : values) {
    if (!std::isnan(v)) distinct.push_back(v);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // A column of nothing but NaN has no distinct values, so its missing key is 0 and each row gets
  // it.
  const uint32_t missing = static_cast<uint32_t>(distinct.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    const double v = values[r];
    key[r] = std::isnan(v) ? missing
                           : static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
  }
  return true;
}

}  // namespace

// Returns false for a target or column the records cannot represent. Everything is built in a
// local PackedRows and moved at the end, so `out` is untouched on failure.
bool pack_rows(const SplitTarget& target, std::span<const SplitColumn> columns, PackedRows& out) {
  if (target.kind != SplitTarget::Kind::Hellinger || target.ncat > (1u << 16)) return false;
  const std::size_t n = target.rows, ncols = columns.size();
  PackedRows p;
  p.rows = n;
  p.ncat = target.ncat;
  p.kind.resize(ncols);
  p.fields.resize(ncols);
  p.missing_code.assign(ncols, -1);
  p.values.resize(ncols);
  std::vector<std::vector<uint32_t>> ranks(ncols);
  // One char per column rather than vector<bool>, whose elements share words: tasks setting
  // neighbouring flags at once would race.
  std::vector<char> fine(ncols, 1);
  parallel_for(ncols, n * ncols >= (1u << 16), [&](std::size_t j) {
    if (columns[j].kind == SplitColumn::Kind::Continuous) fine[j] = rank_column(columns[j].values, p.values[j], ranks[j]);
  });
  if (std::find(fine.begin(), fine.end(), 0) != fine.end()) return false;
  // Appends a field at the current end of the record, so the order of calls fixes the layout. A
  // 3-category target takes offset 0, width 1; a column with 300 distinct values then has 301
  // keys, offset 1, width 2, and the stride becomes 3.
  auto place = [&](PackedRows::Field& f, std::size_t keys) {
    f.keys = static_cast<uint32_t>(keys);
    f.width = width_for(keys);
    f.offset = p.stride;
    p.stride += f.width;
  };
  // The floor of 1 gives the target a key range even with no categories.
  place(p.target, std::max<std::size_t>(target.ncat, 1));
  for (std::size_t j = 0; j < ncols; ++j) {
    const SplitColumn& c = columns[j];
    p.kind[j] = c.kind;
    if (c.kind == SplitColumn::Kind::None) continue;
    if (c.kind == SplitColumn::Kind::Categorical) {
      if (c.codes.size() != n || c.ncodes >= std::numeric_limits<uint32_t>::max()) return false;
      p.missing_code[j] = c.missing_code;
      place(p.fields[j], std::max<std::size_t>(c.ncodes, 1));
    } else {
      if (c.values.size() != n) return false;
      // One key more than the distinct values, for the missing key that rank_column hands out.
      place(p.fields[j], p.values[j].size() + 1);
    }
  }
  p.bytes.assign(n * p.stride, 0);
  // Rounds up so the last, shorter chunk is covered: 100000 rows make two chunks, 0..65535 and
  // 65536..99999. Chunks cover separate records, so they never write the same byte.
  const std::size_t chunk = 1u << 16, chunks = (n + chunk - 1) / chunk;
  parallel_for(chunks, chunks > 1, [&](std::size_t k) {
    const std::size_t end = std::min(n, (k + 1) * chunk);
    for (std::size_t r = k * chunk; r < end; ++r) {
      uint8_t* rec = p.bytes.data() + r * p.stride;
      store(rec + p.target.offset, p.target.width, static_cast<uint32_t>(target.codes[r]));
      for (std::size_t j = 0; j < ncols; ++j) {
        const PackedRows::Field& f = p.fields[j];
        // `place` assigns at least one byte, so width 0 means the column was skipped and has no
        // room in the record.
        if (f.width == 0) continue;
        const uint32_t v = p.kind[j] == SplitColumn::Kind::Categorical ? static_cast<uint32_t>(columns[j].codes[r]) : ranks[j][r];
        store(rec + f.offset, f.width, v);
      }
    }
  });
  out = std::move(p);
  return true;
}

namespace {

// Larger than any node position, so it cannot be mistaken for a real first row.
constexpr int64_t kUnseen = std::numeric_limits<int64_t>::max();

// One column's counts on a node: the keys present (ascending for a continuous column, in
// order of first appearance for a categorical one) and, per key, a count per target category.
struct KeyCounts {
  // Both counting paths in count_rows leave keys ascending; candidates_categorical obtains the
  // order of first appearance by sorting on `first`.
  std::vector<uint32_t> keys;
  // Flat: the count of category y under keys[l] is at l * ncat + y.
  std::vector<double> counts;  // ncat per key
  std::vector<int64_t> size;   // rows per key
  // Positions index the node's row list, not the whole data set. The dense path leaves this empty
  // for a continuous column.
  std::vector<int64_t> first;  // categorical: node position of the key's first row
};

// How one column's keys are counted on a node: into a table over all its keys when the
// node is not much smaller than the key range, else gathered and sorted.
struct Slot {
  std::size_t col = 0;
  PackedRows::Field f;
  bool categorical = false;
  bool dense = false;
};

// Counts of one chunk of a node's rows: dense slots' tables, flat.
struct ChunkCounts {
  std::vector<uint32_t> hist;  // slot's keys * ncat from hist_at[slot]
};

// Buffers a thread's node searches reuse: most nodes are small, and allocating these
// anew for each of them would cost more than counting their rows.
struct Scratch {
  ChunkCounts chunk;
  std::vector<uint32_t> ty, gathered;
  std::vector<uint64_t> entries;
  std::vector<KeyCounts> counts;
};
// search_packed binds a reference to its own thread's instance before going parallel. Naming this
// variable inside a parallel task would reach the worker's own buffers instead.
thread_local Scratch t_scratch;

// How many records ahead the pass asks for: a deep node's rows lie far apart.
constexpr std::size_t kAheadRows = 8;

// The node positions of each present key's first row, in the order of kc.keys: the node's
// rows are read from the start until every key was met, most often after a few rows.
void first_rows(const PackedRows& p, std::span<const int64_t> rows, const PackedRows::Field& f, KeyCounts& kc) {
  // Maps key to its place in kc.keys. Between calls each entry is -1, so a call sets and resets
  // just the keys present instead of clearing the whole key range.
  thread_local std::vector<int32_t> index;
  if (index.size() < f.keys) index.resize(f.keys, -1);
  for (std::size_t l = 0; l < kc.keys.size(); ++l) index[kc.keys[l]] = static_cast<int32_t>(l);
  kc.first.assign(kc.keys.size(), kUnseen);
  std::size_t left = kc.keys.size();
  for (std::size_t i = 0; i < rows.size() && left > 0; ++i) {
    const int32_t l = index[p.key(static_cast<std::size_t>(rows[i]), f)];
    if (l >= 0 && kc.first[static_cast<std::size_t>(l)] == kUnseen) {
      kc.first[static_cast<std::size_t>(l)] = static_cast<int64_t>(i);
      --left;
    }
  }
  // Restores the -1 entries for the next call on this thread, which may concern another column.
  for (uint32_t key : kc.keys) index[key] = -1;
}

// The node's pass over its records: target codes, and per column its counts or its keys.
void count_rows(const PackedRows& p, std::span<const int64_t> rows, const std::vector<Slot>& slots, Scratch& sc) {
  const std::size_t n = rows.size(), ncat = p.ncat, ns = slots.size();
  std::vector<uint32_t>& ty = sc.ty;
  ty.resize(n);
  // Start of each slot's region in the shared flat buffers. With 2 categories, dense slots of 5
  // and 3 keys take 10 and 6 cells, at 0 and 10; a gathered slot takes n cells.
  std::vector<std::size_t> hist_at(ns, 0), gather_at(ns, 0);
  std::size_t hist_size = 0, gather_size = 0;
  // Dense slots of one-byte keys, the common case, take a loop of their own.
  std::vector<std::size_t> byte_offset, byte_base;
  std::vector<std::size_t> other;
  for (std::size_t s = 0; s < ns; ++s) {
    if (!slots[s].dense) {
      gather_at[s] = gather_size;
      gather_size += n;
      other.push_back(s);
      continue;
    }
    hist_at[s] = hist_size;
    hist_size += static_cast<std::size_t>(slots[s].f.keys) * ncat;
    if (slots[s].f.width == 1) {
      byte_offset.push_back(slots[s].f.offset);
      byte_base.push_back(hist_at[s]);
    } else {
      other.push_back(s);
    }
  }
  sc.gathered.resize(gather_size);
  uint32_t* gathered = sc.gathered.data();
  // Splits only from 131072 rows, and then into chunks of at least 65536: 200000 rows make at most
  // 3.
  const std::size_t chunks = n >= (1u << 17) ? std::min<std::size_t>(pool_width(), n >> 16) : 1;
  std::vector<ChunkCounts> more(chunks - 1);
  auto chunk_of = [&](std::size_t k) -> ChunkCounts& { return k == 0 ? sc.chunk : more[k - 1]; };
  const uint8_t* bytes = p.bytes.data();
  const std::size_t stride = p.stride, nb = byte_offset.size();
  parallel_for(chunks, chunks > 1, [&](std::size_t k) {
    ChunkCounts& c = chunk_of(k);
    // The first chunk's table is reused from the previous node, so it must be zeroed as well as
    // resized.
    c.hist.assign(hist_size, 0);
    const std::size_t begin = n * k / chunks, end = n * (k + 1) / chunks;
    const std::size_t* off = byte_offset.data();
    const std::size_t* base = byte_base.data();
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t r = static_cast<std::size_t>(rows[i]);
      // The look-ahead stops at the chunk's end so that rows[] is not read past it.
      if (i + kAheadRows < end) __builtin_prefetch(bytes + static_cast<std::size_t>(rows[i + kAheadRows]) * stride);
      const uint8_t* rec = bytes + r * stride;
      const uint32_t y = p.key(r, p.target);
      ty[i] = y;
      // Shifting the base by the row's category once leaves only base + key * ncat to compute per
      // column. With 3 categories, category 2, base 10 and key 4, the cell is 10 + 12 + 2 = 24.
      uint32_t* h = c.hist.data() + y;
      for (std::size_t b = 0; b < nb; ++b) ++h[base[b] + static_cast<std::size_t>(rec[off[b]]) * ncat];
      for (std::size_t s : other) {
        const uint32_t key = p.key(r, slots[s].f);
        // Stored by node position, so chunks write disjoint elements and the result does not
        // depend on how many there are.
        if (!slots[s].dense) gathered[gather_at[s] + i] = key;
        else ++h[hist_at[s] + static_cast<std::size_t>(key) * ncat];
      }
    }
  });
  // Grows but does not shrink, which keeps the inner vectors' memory. Entries from ns on are left
  // from earlier nodes and must not be read.
  if (sc.counts.size() < ns) sc.counts.resize(ns);
  auto per_slot = [&](std::size_t s) {
    const Slot& sl = slots[s];
    KeyCounts& kc = sc.counts[s];
    kc.keys.clear();
    kc.counts.clear();
    kc.size.clear();
    kc.first.clear();
    if (sl.dense) {
      uint32_t* h = sc.chunk.hist.data() + hist_at[s];
      const std::size_t len = static_cast<std::size_t>(sl.f.keys) * ncat;
      // Adds the other chunks into the first chunk's table in place. Slots own disjoint regions,
      // so they can do this side by side.
      for (std::size_t k = 0; k + 1 < chunks; ++k) {
        for (std::size_t i = 0; i < len; ++i) h[i] += more[k].hist[hist_at[s] + i];
      }
      for (uint32_t key = 0; key < sl.f.keys; ++key) {
        const uint32_t* row = h + static_cast<std::size_t>(key) * ncat;
        int64_t total = 0;
        for (std::size_t y = 0; y < ncat; ++y) total += row[y];
        // Keys absent from the node are dropped, so later steps see no zero-size bin.
        if (total == 0) continue;
        kc.keys.push_back(key);
        kc.size.push_back(total);
        for (std::size_t y = 0; y < ncat; ++y) kc.counts.push_back(static_cast<double>(row[y]));
      }
      if (sl.categorical) first_rows(p, rows, sl.f, kc);
      return;
    }
    // Key and node position in one word: sorted, each key's run starts at its first row.
    std::vector<uint64_t> local;
    // The shared buffer is used only when n * ns is below the bound at which the slots go parallel
    // at the end of this function. The two conditions must change together, or slots would sort in
    // the same buffer at once.
    std::vector<uint64_t>& entries = chunks == 1 && n * ns < (1u << 15) ? sc.entries : local;
    entries.resize(n);
    const uint32_t* g = gathered + gather_at[s];
    // Node positions must fit in 32 bits. Key 3 at position 5 becomes 3 * 2^32 + 5; since
    // positions differ, no two words tie.
    for (std::size_t i = 0; i < n; ++i) entries[i] = (static_cast<uint64_t>(g[i]) << 32) | i;
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < n;) {
      const uint32_t key = static_cast<uint32_t>(entries[i] >> 32);
      kc.keys.push_back(key);
      kc.first.push_back(static_cast<int64_t>(entries[i] & 0xffffffffu));
      const std::size_t base = kc.counts.size();
      kc.counts.resize(base + ncat, 0.0);
      std::size_t j = i;
      // The low half is the node position, which is also the index of the row's target code in ty.
      for (; j < n && static_cast<uint32_t>(entries[j] >> 32) == key; ++j) kc.counts[base + ty[entries[j] & 0xffffffffu]] += 1.0;
      kc.size.push_back(static_cast<int64_t>(j - i));
      i = j;
    }
  };
  parallel_for(ns, n * ns >= (1u << 15), per_slot);
}

// Holds references, so the packed rows and both count vectors must outlive it. pop_roots is
// initialised from pop_counts and pop_rows and has to stay declared after them.
struct Sides {
  const PackedRows& p;
  const std::vector<double>& pop_counts;
  double pop_rows;
  const std::vector<double>& node_counts;
  std::vector<double> pop_roots = pop_rows == 0.0 ? std::vector<double>() : root_shares(pop_counts, pop_rows);
  double side(const double* counts, int64_t size) const {
    const std::span<const double> c(counts, p.ncat);
    // An empty population has no root shares to divide out; hellinger_counts handles it, throwing
    // std::domain_error when the side has rows.
    if (pop_rows == 0.0) return hellinger_counts(pop_counts, pop_rows, c, static_cast<double>(size));
    return hellinger_roots(pop_roots, c, static_cast<double>(size));
  }
};

// Each present code is tried against all the other rows. Rows with the missing code count on the
// right of every other code's split, unlike in the continuous search.
void candidates_categorical(const Sides& sd, const KeyCounts& kc, int64_t n, int64_t missing_code, ColumnSearch& out) {
  const std::size_t ncat = sd.p.ncat;
  // Candidates come in order of first appearance among the node's rows.
  std::vector<std::size_t> by_first(kc.keys.size());
  std::iota(by_first.begin(), by_first.end(), 0);
  // Two keys cannot share a first row, so the order is fully determined.
  std::sort(by_first.begin(), by_first.end(), [&](std::size_t a, std::size_t b) { return kc.first[a] < kc.first[b]; });
  for (std::size_t l : by_first) out.cat_items.push_back(static_cast<int32_t>(kc.keys[l]));
  if (kc.keys.size() <= 1) {
    out.no_split = true;
    return;
  }
  out.candidates.resize(kc.keys.size());
  std::vector<double> right(ncat);
  for (std::size_t at = 0; at < by_first.size(); ++at) {
    const std::size_t l = by_first[at];
    SplitCandidate& cand = out.candidates[at];
    cand.code = static_cast<int32_t>(kc.keys[l]);
    // NaN == NaN is false: a missing value's == side is empty.
    cand.left = cand.code == missing_code ? 0 : kc.size[l];
    cand.right = n - cand.left;
    // The candidate keeps its place in the list but gets no statistics or score.
    if (cand.left < 2 || cand.right < 2) continue;
    const double* left = &kc.counts[l * ncat];
    // Counts are whole numbers held in doubles, so the subtraction is exact: node counts 5, 3 less
    // left counts 2, 1 leave 3, 2.
    for (std::size_t j = 0; j < ncat; ++j) right[j] = sd.node_counts[j] - left[j];
    cand.left_stat = sd.side(left, cand.left);
    cand.right_stat = sd.side(right.data(), cand.right);
    cand.score = best_of(cand.left_stat, cand.right_stat);
  }
}

// Plain < is not a valid sort order once NaN is present; here NaN follows every number and two
// NaNs are equivalent.
bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

void candidates_continuous(const Sides& sd, const KeyCounts& kc, const std::vector<double>& values, int64_t n,
                           double min_samples, ColumnSearch& out) {
  const std::size_t ncat = sd.p.ncat;
  const uint32_t missing_key = static_cast<uint32_t>(values.size());
  std::size_t bins = kc.keys.size();  // bins of present values
  // Keys ascend and the missing key is the largest, so looking at the last one is enough.
  const bool missing = bins > 0 && kc.keys[bins - 1] == missing_key;
  if (missing) --bins;
  std::vector<int64_t> cum(bins);  // present values up to and including each bin
  int64_t present = 0;
  // Bin sizes 2, 3, 1 give cum 2, 5, 6.
  for (std::size_t b = 0; b < bins; ++b) cum[b] = present += kc.size[b];
  if (bins + (missing ? 1 : 0) <= 1) {
    out.no_split = true;
    return;
  }
  // The step is the minimum share of the node's rows, missing ones included, but at least 0.01, so
  // there are at most 99 levels. With min_samples 50 and 200 rows it is 0.25, giving levels 0.25,
  // 0.5 and 0.75; above half the rows no level remains.
  out.quantile_step = std::max(min_samples / static_cast<double>(n), 0.01);
  const long k = static_cast<long>(std::floor(1.0 / out.quantile_step));
  std::vector<double> grid;
  if (present > 0 && present <= (1 << 16)) {
    // Few values: lay them out sorted, so each level reads its neighbours directly.
    thread_local std::vector<double> sorted;
    sorted.clear();
    for (std::size_t b = 0; b < bins; ++b) sorted.insert(sorted.end(), static_cast<std::size_t>(kc.size[b]), values[kc.keys[b]]);
    for (long i = 1; i < k; ++i) grid.push_back(quantile_sorted(sorted, static_cast<double>(i) * out.quantile_step));
  } else if (present > 0) {
    // Value at sorted position i without expanding the bins: the first bin whose cumulative count
    // exceeds i. With cum 2, 5, 6, position 1 is in bin 0 and position 2 in bin 1.
    auto at = [&](std::size_t i) {
      const std::size_t b = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), static_cast<int64_t>(i)) - cum.begin());
      return values[kc.keys[b]];
    };
    for (long i = 1; i < k; ++i) {
      grid.push_back(quantile_sorted_at(static_cast<std::size_t>(present), static_cast<double>(i) * out.quantile_step, at));
    }
  }
  std::sort(grid.begin(), grid.end(), nan_last_less);
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  std::vector<double> thresholds;
  // Heavily repeated values can collapse the levels to one; the node's distinct values then serve
  // as thresholds.
  if (grid.size() >= 2) {
    thresholds = std::move(grid);
  } else {
    for (std::size_t b = 0; b < bins; ++b) thresholds.push_back(values[kc.keys[b]] + 0.0);
    // Appended last, after the ascending values, so the sweep below stays in order.
    if (missing) thresholds.push_back(std::nan(""));
    out.distinct_values = true;
  }
  out.candidates.resize(thresholds.size());
  std::vector<double> left(ncat, 0.0), right(ncat), present_counts(ncat, 0.0);
  for (std::size_t b = 0; b < bins; ++b) {
    for (std::size_t j = 0; j < ncat; ++j) present_counts[j] += kc.counts[b * ncat + j];
  }
  // Thresholds ascend, so b, below and left carry over and each bin is added at most once. With
  // values 1, 3, 5 of sizes 2, 3, 1, threshold 3 gives 5 rows left and 1 right, which is then
  // skipped as too small.
  std::size_t b = 0;
  int64_t below = 0;
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    SplitCandidate& cand = out.candidates[ti];
    const double t = thresholds[ti];
    cand.threshold = t;
    if (std::isnan(t)) continue;  // nothing is <= NaN: both sides empty
    for (; b < bins && values[kc.keys[b]] <= t; ++b) {
      for (std::size_t j = 0; j < ncat; ++j) left[j] += kc.counts[b * ncat + j];
      below += kc.size[b];
    }
    cand.left = below;
    cand.right = present - below;
    if (cand.left < 2 || cand.right < 2) continue;
    // Right side: present rows above the threshold (missing rows belong to neither side).
    for (std::size_t j = 0; j < ncat; ++j) right[j] = present_counts[j] - left[j];
    cand.left_stat = sd.side(left.data(), cand.left);
    cand.right_stat = sd.side(right.data(), cand.right);
    cand.score = best_of(cand.left_stat, cand.right_stat);
  }
}

}  // namespace

// Scores every usable column on the node's rows and picks the best. `target` must be the one the
// records were packed from, since its population counts are compared with the packed codes.
NodeSplit search_packed(const PackedRows& p, const SplitTarget& target, std::span<const int64_t> rows,
                        double min_samples) {
  const std::size_t n = rows.size(), ncols = p.fields.size(), ncat = p.ncat;
  std::vector<Slot> slots;
  for (std::size_t j = 0; j < ncols; ++j) {
    if (p.kind[j] == SplitColumn::Kind::None) continue;
    Slot s;
    s.col = j;
    s.f = p.fields[j];
    s.categorical = p.kind[j] == SplitColumn::Kind::Categorical;
    // A table pays when it is not far larger than the node. Ten rows allow 104 keys, so a 256-key
    // column is gathered and sorted; from 48 rows on it is counted densely.
    s.dense = s.f.keys <= 4 * n + 64;
    slots.push_back(s);
  }
  Scratch& sc = t_scratch;
  count_rows(p, rows, slots, sc);
  const std::vector<KeyCounts>& counts = sc.counts;
  std::vector<double> node_counts(ncat, 0.0);
  // count_rows has just filled ty with one code per node row, so this has to follow it.
  for (uint32_t y : sc.ty) node_counts[y] += 1.0;
  Sides sd{p, target.pop_counts, static_cast<double>(target.rows), node_counts};
  NodeSplit out;
  out.columns.resize(ncols);
  // Exceptions are kept per slot and rethrown after the loop, so the error reported is that of the
  // first failing column, whatever order the tasks ran in.
  std::vector<std::exception_ptr> errors(slots.size());
  parallel_for(slots.size(), n * slots.size() >= (1u << 15), [&](std::size_t s) {
    try {
      const std::size_t j = slots[s].col;
      // Results go under the original column number, so skipped columns keep a default entry and
      // tasks write to separate elements.
      ColumnSearch& cs = out.columns[j];
      cs.searched = true;
      if (slots[s].categorical) {
        candidates_categorical(sd, counts[s], static_cast<int64_t>(n), p.missing_code[j], cs);
      } else {
        candidates_continuous(sd, counts[s], p.values[j], static_cast<int64_t>(n), min_samples, cs);
      }
    } catch (...) {
      errors[s] = std::current_exception();
    }
  });
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  out.pick_best();
  return out;
}

// Both outputs keep the order of `rows`. They are cleared first, so `rows` must not view either of
// them.
void split_rows_packed(const PackedRows& p, std::size_t col, const SplitCandidate& split, std::span<const int64_t> rows,
                       std::vector<int64_t>& first, std::vector<int64_t>& second) {
  first.clear();
  second.clear();
  const PackedRows::Field& f = p.fields[col];
  if (p.kind[col] == SplitColumn::Kind::Categorical) {
    // Matches the search, where the missing code's own side is empty: all rows go to the second
    // side.
    if (split.code == p.missing_code[col]) {
      second.assign(rows.begin(), rows.end());
      return;
    }
    const uint32_t code = static_cast<uint32_t>(split.code);
    for (int64_t r : rows) (p.key(static_cast<std::size_t>(r), f) == code ? first : second).push_back(r);
    return;
  }
  // Keys below `cut` hold values <= the threshold; the last key is the missing one.
  const std::vector<double>& v = p.values[col];
  const uint32_t missing = static_cast<uint32_t>(v.size());
  // Comparing ranks replaces comparing values. With distinct values 1, 3, 5 and threshold 3, cut
  // is 2: keys 0 and 1 go first, key 2 second, and key 3, the missing one, to neither. A NaN
  // threshold leaves both sides empty.
  const uint32_t cut = std::isnan(split.threshold)
                           ? 0
                           : static_cast<uint32_t>(std::upper_bound(v.begin(), v.end(), split.threshold) - v.begin());
  for (int64_t r : rows) {
    const uint32_t k = p.key(static_cast<std::size_t>(r), f);
    if (k == missing) continue;
    if (k < cut) first.push_back(r);
    else if (!std::isnan(split.threshold)) second.push_back(r);
  }
}

// A row listed twice is counted twice, so the counts add up to rows.size().
std::vector<double> target_counts(const PackedRows& p, std::span<const int64_t> rows) {
  std::vector<double> counts(p.ncat, 0.0);
  for (int64_t r : rows) counts[p.key(static_cast<std::size_t>(r), p.target)] += 1.0;
  return counts;
}

}  // namespace ravo::eda
