// What is read from a built tree: its segments, the issue segments of each feature, and the
// printout. Calls tree_texts.cpp, tree_columns.cpp (the table scope) and the nodes' own
// methods.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"

#include <string>

namespace ravo::py::issue_trees {

// ---- segment listing and printout ---------------------------------------------------

namespace {

// Follows the look of Python's own Counter, most frequent value first: 0, 1, 1 gives Counter({1:
// 2, 0: 1}). Text keys are quoted, numbers are not.
std::string counter_text(nb::handle values) {
  nb::object common = lookup("collections", "Counter")(values).attr("most_common")();
  if (nb::len(common) == 0) return "Counter()";
  std::string out = "Counter({";
  bool first = true;
  for (nb::handle kv : common) {
    if (!first) out += ", ";
    first = false;
    nb::object k = kv[0];
    out += (PyUnicode_Check(k.ptr()) ? "'" + value_text(k) + "'" : value_text(k)) + ": " + value_text(kv[1]);
  }
  return out + "})";
}

}  // namespace

nb::dict get_segments(nb::handle self) {
  nb::dict out;
  // The walk stops at the first valid segment on each path, so nothing below it is listed. An
  // invalid node without children contributes nothing.
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object name = self.attr("segment_name");
    // A node with an empty name or None, such as a root that was given no name, is listed as
    // "all".
    out[truthy(name) ? name : nb::str("all")] = self.attr("mask");
    return out;
  }
  // The call goes through the Python attribute, so a subclass's override is used. If two children
  // return the same name, the later mask replaces the earlier.
  for (nb::handle child : self.attr("children")) out.attr("update")(child.attr("get_segments")());
  return out;
}

void tree_traversal(nb::handle self, nb::object indent) {
  const long n = nb::cast<long>(indent);
  // One tab per level; zero or a negative indent gives none.
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\t');
  nb::object print = ClassBuilder::builtin("print");
  if (truthy(self.attr("isleaf")())) {
    line += " Leaf " + value_text(self.attr("segment_name")) + " with score = " + value_text(self.attr("score")) +
            " and " + value_text(self.attr("number_of_samples")) + " samples - decision set " +
            counter_text(self.attr("y_mask"));
    print(nb::str(line.c_str(), line.size()));
    return;
  }
  nb::object col = self.attr("split_column");
  // The split column is a position, shown by its label, or as "None" when no split was set.
  nb::object feature = col.is_none() ? nb::str("None") : column_label(self, col);
  line += " Node with split at feature " + value_text(feature) + " (" + list_text(self.attr("split_items")) + ") and " +
          value_text(self.attr("number_of_samples")) + " samples";
  print(nb::str(line.c_str(), line.size()));
  for (nb::handle child : self.attr("children")) child.attr("tree_traversal")(nb::int_(n + 1));
}

// ---- issue segments by feature --------------------------------------------------------

nb::object issue_segments_by_feature(nb::handle self) {
  // Held until the function returns, so that scoring calls that open a scope on the same table
  // share one set of converted columns instead of converting them for every segment and feature.
  CacheScope cache(self.attr("x"), self.attr("y"));
  nb::dict segments = nb::borrow<nb::dict>(self.attr("get_segments")());
  // Features without a reported segment have no key, though looking one up by index in the
  // returned defaultdict adds an empty list.
  nb::object out = lookup("collections", "defaultdict")(ClassBuilder::builtin("list"));
  nb::object columns = self.attr("x").attr("columns");
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  nb::object threshold = self.attr("threshold");
  for (auto [name, mask] : segments) {
    for (int c = 0; c < nf; ++c) {
      nb::object s = self.attr("score_segment")(c, mask);
      // The comparison is strict: with a threshold of 0.2 a score of exactly 0.2 is not reported,
      // and neither is NaN.
      if (greater(s, threshold)) out[columns[nb::int_(c)]].attr("append")(name);
    }
  }
  return out;
}

}  // namespace ravo::py::issue_trees
