// A tree's table packed row by row for the split search: each row's target code and the
// keys of its searched columns (a categorical column's code, a continuous column's rank
// among its distinct values) side by side, each in the narrowest unsigned type that fits.
// A node's rows are ascending positions, so a pass over them reads the records forward,
// one record per row, instead of one scattered read per column.
#pragma once

#include "engine/eda/split.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ravo::eda {

struct PackedRows {
  struct Field {
    std::size_t offset = 0;
    uint8_t width = 0;  // 0: not packed (a column of no searchable kind)
    uint32_t keys = 0;  // how many keys the field takes
  };
  std::size_t rows = 0, stride = 0;
  std::vector<uint8_t> bytes;
  std::size_t ncat = 0;  // target categories
  Field target;
  std::vector<SplitColumn::Kind> kind;  // per column
  std::vector<Field> fields;            // per column
  std::vector<int64_t> missing_code;    // categorical: the code of a missing value, or -1
  // Continuous: the distinct present values ascending; key values[j].size() marks a missing value.
  std::vector<std::vector<double>> values;

  uint32_t key(std::size_t row, const Field& f) const {
    const uint8_t* p = bytes.data() + row * stride + f.offset;
    if (f.width == 1) return *p;
    if (f.width == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};

// Packs a Hellinger target's table; false (nothing packed) for a KS target, or when a
// continuous column holds -0.0, whose sign in a quantile depends on the row order.
bool pack_rows(const SplitTarget& target, std::span<const SplitColumn> columns, PackedRows& out);

// The same search as search_node, over the packed rows.
NodeSplit search_packed(const PackedRows& p, const SplitTarget& target, std::span<const int64_t> rows,
                        double min_samples);

// Rows of `rows` on each side of column `col`'s split, as split_rows gives them.
void split_rows_packed(const PackedRows& p, std::size_t col, const SplitCandidate& split,
                       std::span<const int64_t> rows, std::vector<int64_t>& first, std::vector<int64_t>& second);

// Count per target category of `rows`.
std::vector<double> target_counts(const PackedRows& p, std::span<const int64_t> rows);

}  // namespace ravo::eda
