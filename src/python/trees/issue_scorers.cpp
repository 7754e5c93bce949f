// Scorers of the three issue trees: a node's score, a segment's, and a cut's or a
// category's split, natively for the library's own classes; the generic forms rest on the
// methods a subclass may override. Calls tree_texts.cpp, tree_columns.cpp and
// engine/trees/score.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"

#include "engine/trees/score.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>

namespace ravo::py::issue_trees {

// Column c of the node's own rows, the equivalent of x_mask.iloc[:, c]. c is a position, not a
// label, and masks built from the result have one entry per node row.
nb::object node_column(nb::handle self, int c) {
  return self.attr("x_mask").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), c)];
}

namespace {

// Node masks of the rows of one group: privileged or unprivileged.
nb::object group_mask(nb::handle self, const char* which, nb::handle within) {
  nb::object np = numpy();
  // which names the attribute that holds the group's value, and the protected column is compared
  // with that value. A valid within narrows the group: true, true, false combined with a group of
  // true, false, true leaves only the first row.
  nb::object g = np.attr("asarray")(self.attr("x_mask")[self.attr("protected")].attr("__eq__")(self.attr(which)), "bool");
  return within.is_valid() ? np.attr("logical_and")(within, g) : g;
}

// Runs without the GIL, so callers must have requested the columns in cols, and the target, from
// Scoring beforehand.
double run_score(nb::handle self, const tree::Problem& p, std::span<const int> cols, const std::vector<std::int64_t>& rows) {
  return engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::max_score(p, cols, rows);
  });
}

}  // namespace

double side_split(nb::handle self, Kind kind, double cut, int col, bool log) {
  Scoring s(self, kind);
  // Skew is scored without a score feature, so -1 is set and the instance is not asked for one.
  s.p.score_feature = kind == Kind::Skew ? -1 : score_feature_index(self);
  s.need(col);
  s.need_children(col, false);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  std::int64_t ln = 0, rn = 0;
  double l = 0, r = 0, score = 0;
  engine(self, [&] {
    nb::gil_scoped_release unlocked;
    // Fills the row counts, the two side scores and the combined score by reference. The lambda's
    // 0 only gives engine a value to return. l and r are used just for the log.
    tree::continuous_one(s.p, col, cut, rows, ln, rn, l, r, score);
    return 0;
  });
  if (log) {
    if (kind == Kind::Proxy) debug("LHS Split count = " + std::to_string(ln) + ", RHS Split count = " + std::to_string(rn));
    // The size test matches the generic form, which returns before its message when a side has
    // fewer than 2 rows.
    if (kind == Kind::Correlation && s.p.score_feature >= 0 && ln >= 2 && rn >= 2)
      debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
            std::to_string(s.p.score_feature));
    if (kind == Kind::Skew) {
      const std::string head = "Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                               repr_float(cut) + " is ";
      debug(head + repr_float(l));
      debug(head + repr_float(r));
    }
  }
  return score;
}

double category_split(nb::handle self, Kind kind, int col, bool log) {
  Scoring s(self, kind);
  s.p.score_feature = kind == Kind::Skew ? -1 : score_feature_index(self);
  // Checked before the column cache is indexed. Negative positions are refused too: with 5 columns
  // only 0 to 4 pass.
  if (col < 0 || col >= static_cast<int>(s.p.n_cols)) raise(PyExc_IndexError, "single positional indexer is out-of-bounds");
  s.need_children(col, true);
  // The plain code and missing arrays are read without the GIL below. cc.uniques is a Python
  // object and is touched only once the GIL is held again.
  CatColumn& cc = s.cache->categorical(col);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  if (log && kind == Kind::Correlation && s.p.score_feature >= 0)
    debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
          std::to_string(s.p.score_feature));
  tree::CategoricalSplit out = engine(self, [&] {
    nb::gil_scoped_release unlocked;
    return tree::categorical_split(s.p, col, cc.codes.data(), cc.missing.data(), cc.missing.size(), rows);
  });
  if (log && kind == Kind::Skew) {
    // items and child run in parallel: items[i] is a code that indexes the distinct values, and
    // child[i] is that value's score.
    for (std::size_t i = 0; i < out.items.size(); ++i)
      debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
            value_text(cc.uniques[nb::int_(out.items[i])]) + " is " + repr_float(out.child[i]));
  }
  return out.score;
}

double segment_score(nb::handle self, Kind kind, int col, nb::handle segment) {
  Scoring s(self, kind);
  // segment is a mask over all rows of the data, not over this node's rows.
  std::vector<std::int64_t> rows = mask_rows(segment, s.p.n_rows);
  if (kind == Kind::Skew) return tree::skew(s.p, rows);
  s.need_target();
  s.need(col);
  // With a single column in the list, the maximum is simply that column's score.
  int cols[1] = {col};
  return run_score(self, s.p, cols, rows);
}

// The node's own score: the score feature's, or the highest over the candidate columns.
double node_score(nb::handle self, Kind kind) {
  Scoring s(self, kind);
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), s.p.n_rows);
  if (kind == Kind::Skew) return tree::skew(s.p, rows);
  s.p.score_feature = score_feature_index(self);
  s.need_target();
  std::vector<int> cols = tree::child_columns(s.p, -1, false);
  // All candidate columns are requested up front, since run_score may read any of them after the
  // GIL is released.
  for (int c : cols) s.need(c);
  return run_score(self, s.p, cols, rows);
}

// Larger of two scores where NaN (a segment without one of the groups) never wins.
double keep_max(double best, double s) { return s > best ? s : best; }

// Generic forms, for subclasses that override the scorers these rest on.
double max_over(nb::handle self, nb::handle split_mask) {
  nb::object mp = group_mask(self, "privileged", split_mask);
  nb::object mu = group_mask(self, "unprivileged", split_mask);
  // Needed here only to learn which column is the protected one; the scores themselves come from
  // corr_diff_abs.
  Scoring s(self, Kind::Correlation);
  const int sf = score_feature_index(self);
  if (sf >= 0) return nb::cast<double>(nb::float_(self.attr("corr_diff_abs")(mp, mu, sf)));
  // Starts empty rather than at 0.0 to tell "no column scored" from a real zero. As with Python's
  // max, a NaN met later is passed over, while a NaN in first place stays.
  std::optional<double> best;
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  for (int c = 0; c < nf; ++c) {
    // The protected column defines the two groups, so it is constant within each and has no
    // correlation to compare.
    if (c == s.p.protected_col) continue;
    const double v = nb::cast<double>(nb::float_(self.attr("corr_diff_abs")(mp, mu, c)));
    if (!best || v > *best) best = v;
  }
  // Reached when no feature besides the protected column exists; the error is the one Python's max
  // gives for an empty sequence.
  if (!best) raise(PyExc_ValueError, "max() arg is an empty sequence");
  return *best;
}

}  // namespace ravo::py::issue_trees
