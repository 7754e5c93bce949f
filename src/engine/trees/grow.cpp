// Growth of a whole issue tree (grow.h): the builder's setup and its depth-first build,
// which mirrors the node-by-node build's rules. A node's sums are node_sums.cpp's, its
// split search node_search.cpp's (both through grow_builder.h); scores come from score.h.
#include "engine/trees/grow_builder.h"

#include "engine/core/parallel.h"

#include <limits>

namespace ravo::tree {
namespace growth {
namespace {

// Columns whose sums share one pass over a node's rows.
constexpr std::size_t kSumGroup = 5;

}  // namespace

Builder::Builder(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s, std::size_t n_table)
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

std::vector<GrowNode> Builder::run(std::vector<std::int64_t> rows, int depth, double score, bool only_search) {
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

// Mirrors the node build: leaf rules, search, stop rules, then the children.
void Builder::build(std::size_t idx) {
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
    nodes_.back().rows.resize(static_cast<std::size_t>(count[j]));
    nodes_.back().depth = nodes_[idx].depth + 1;
  }
  {
    // Which child a row goes to is a coin toss to the processor: each row is written at
    // its child's next place, a row of no child into a slot that is never read.
    std::int64_t none = 0;
    std::vector<std::int64_t*> at(k + 1);
    at[0] = &none;
    for (std::size_t j = 0; j < k; ++j) at[j + 1] = nodes_[kids[j]].rows.data();
    const std::vector<std::int64_t>& rows = nodes_[idx].rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t c = static_cast<std::size_t>(which[i] + 1);
      *at[c] = rows[i];
      at[c] += c != 0;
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

const GrowColumn* Builder::split_column_of(const GrowNode& node) const {
  for (const GrowColumn& gc : cols_) {
    if (gc.col == node.split_col) return &gc;
  }
  return nullptr;
}

}  // namespace growth

double node_score(const Problem& p, Rows rows) {
  if (p.kind == Kind::Skew) return skew(p, rows);
  return column_score(p, p.score_feature, rows);
}

std::vector<GrowNode> grow(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                           std::vector<std::int64_t> rows, int depth, double score, std::size_t n_table_rows) {
  growth::Builder b(p, cols, s, n_table_rows);
  return b.run(std::move(rows), depth, score);
}

GrowNode search_node(const Problem& p, const std::vector<GrowColumn>& cols, const GrowSettings& s,
                     std::vector<std::int64_t> rows, std::size_t n_table_rows) {
  growth::Builder b(p, cols, s, n_table_rows);
  return std::move(b.run(std::move(rows), 0, 0.0, true)[0]);
}

}  // namespace ravo::tree
