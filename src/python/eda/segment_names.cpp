// Segment names and listing: names written from a node's structured conditions (and, for
// the records of a native tree, from a table of its labels and values made once), the raw
// names read back, get_segments and tree_traversal. Calls native_tree.h (native records,
// values) and zero_mask of demographic_summary.cpp.
#include "python/core/pyface.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ravo::py::eda_tree {

// ---- names written from structured conditions

namespace {

// A value between double quotes, with the quote and the backslash escaped.
std::string quoted(const std::string& t) {
  // The result can be read back by `shlex.split`, which undoes these two escapes inside double
  // quotes: a"b is written "a\"b" and comes back as a"b.
  std::string out = "\"";
  for (char ch : t) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// A column label as written in a name: quoted only when it could be misread.
std::string label_text(nb::handle label) {
  std::string t = text(label);
  // An empty label is quoted too, since written bare it would vanish and leave a condition of two
  // words instead of three.
  bool plain = !t.empty();
  // Read as unsigned char because `std::isspace` is undefined for negative values, which the bytes
  // of non-ASCII text would be where char is signed.
  for (unsigned char ch : t) {
    if (std::isspace(ch) || ch == '"' || ch == '\'' || ch == '\\') plain = false;
  }
  return plain ? t : quoted(t);
}

// Python equality, so 1, 1.0 and True count as one value. A comparison that raises counts as
// different, and its error is cleared so that it does not surface in a later Python call.
bool same_value(nb::handle a, nb::handle b) {
  if (a.is(b)) return true;
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r != 0;
}

// A linear scan with `same_value` rather than a hash lookup, so unhashable values work as well.
bool holds(const std::vector<nb::object>& values, nb::handle v) {
  for (auto& x : values) {
    if (same_value(x, v)) return true;
  }
  return false;
}

// The order is that of the texts, not of the values: 9 and 10 come out as ["10", "9"]. An empty
// input gives [].
std::string value_list(const std::vector<nb::object>& values) {
  std::vector<std::string> texts;
  for (auto& v : values) texts.push_back(text(v));
  std::sort(texts.begin(), texts.end());  // a set's order would change between runs
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoted(texts[i]);
  return out + "]";
}

}  // namespace

// Merges (column, operator, value) triples into one condition per column and kind, joined by " and
// ". For example age <= 50, sex == F, age > 30, age <= 40 becomes 30 < age <= 40 and sex == "F",
// with the bounds as `repr_float` writes them: age comes first because it appeared first.
std::string simplify_conditions(nb::handle self, nb::handle conditions) {
  std::vector<nb::object> columns;  // in order of first appearance
  std::vector<std::vector<std::pair<std::string, nb::object>>> by_column;
  for (nb::handle c : conditions) {
    nb::object label = c[nb::int_(0)];
    // Labels are matched by `same_value`, so conditions on equal labels share one group even when
    // the label objects differ.
    std::size_t at = 0;
    while (at < columns.size() && !same_value(columns[at], label)) ++at;
    if (at == columns.size()) {
      columns.push_back(label);
      by_column.emplace_back();
    }
    by_column[at].emplace_back(nb::cast<std::string>(c[nb::int_(1)]), nb::object(c[nb::int_(2)]));
  }
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object cat_sets = config.contains("cat_sets") ? nb::object(config["cat_sets"]) : nb::object(nb::dict());
  std::string result;
  // Skipping empty conditions keeps a stray " and " out of the name when a column yields nothing.
  auto append = [&](const std::string& cond) {
    if (cond.empty()) return;
    result = result.empty() ? cond : result + " and " + cond;
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    nb::handle col = columns[i];
    std::string c = label_text(col);
    // The two kinds are tested independently: a column listed under both can add two conditions,
    // and one listed under neither adds none.
    if (contains(categorical, col)) {
      std::vector<nb::object> equal, excluded;
      for (auto& [op, v] : by_column[i]) {
        if (op == "==") equal.push_back(v);
        // Duplicates are dropped so that the size of `excluded` counts distinct values; the choice
        // between the list forms below depends on that count.
        if (op == "!=" && !holds(excluded, v)) excluded.push_back(v);
      }
      std::string out;
      // An equality settles the column: the first one is written and the exclusions are left out.
      if (!equal.empty()) {
        out = c + " == " + quoted(text(equal[0]));
      } else if (!excluded.empty()) {
        out = excluded.size() > 1 ? "not " + c + " in " + value_list(excluded) : c + " != " + quoted(text(excluded[0]));
        // With the known values at hand the shorter wording wins. Of A to E, excluding A, B and C
        // leaves two, fewer than three, so the name says in ["D", "E"]. Of A to D, excluding A and
        // B leaves two, not fewer, so the "not ... in" form stays. One value left becomes an
        // equality; none left gives an empty list.
        if (contains(cat_sets, col)) {
          std::vector<nb::object> remaining;
          for (nb::handle v : cat_sets[col]) {
            if (!holds(excluded, v)) remaining.push_back(nb::borrow(v));
          }
          if (remaining.size() == 1) out = c + " == " + quoted(text(remaining[0]));
          else if (remaining.size() < excluded.size()) out = c + " in " + value_list(remaining);
        }
      }
      append(out);
    }
    if (contains(continuous, col)) {
      // Flags rather than a comparison with infinity tell whether a bound was given, so a bound
      // that is itself infinite is still written.
      bool has_upper = false, has_lower = false;
      double upper = kInf, lower = -kInf;
      for (auto& [op, v] : by_column[i]) {
        if (op != "<=" && op != ">") continue;
        nb::object f = nb::steal(PyNumber_Float(v.ptr()));  // a text bound must read as a number
        // A null result means a Python exception is pending; `python_error` picks it up and
        // carries it to the caller.
        if (!f) throw nb::python_error();
        double b = PyFloat_AsDouble(f.ptr());
        if (op == "<=") {
          // The tightest bound wins: <= 50 and <= 40 keep 40, and for lower bounds the larger is
          // kept.
          upper = has_upper ? std::min(upper, b) : b;
          has_upper = true;
        } else {
          lower = has_lower ? std::max(lower, b) : b;
          has_lower = true;
        }
      }
      if (has_upper && has_lower) append(repr_float(lower) + " < " + c + " <= " + repr_float(upper));
      else if (has_upper) append(c + " <= " + repr_float(upper));
      else if (has_lower) append(c + " > " + repr_float(lower));
    }
  }
  return result;
}

// A raw name read back into conditions: cut at " and ", each part split into words by the
// shell's quoting rules (an unclosed quote is an error); column and value stay texts.
std::string simplify_segment_name(nb::handle self, nb::str name) {
  // The texts go through the same merging as structured conditions, so age > 30 and age > 40 comes
  // back as the single bound 40.
  nb::object shlex_split = lookup("shlex", "split");
  nb::list conditions;
  std::string full = nb::cast<std::string>(name);
  const std::string sep = " and ";
  std::size_t start = 0;
  while (true) {
    std::size_t at = full.find(sep, start);
    std::string part = full.substr(start, at == std::string::npos ? std::string::npos : at - start);
    nb::object words = shlex_split(nb::str(part.c_str(), part.size()).attr("strip")());
    // A part with fewer than three words adds no condition, so the name "all" gives an empty
    // result. Words after the third are ignored.
    if (nb::len(words) >= 3) conditions.append(nb::make_tuple(words[nb::int_(0)], words[nb::int_(1)], words[nb::int_(2)]));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return simplify_conditions(self, conditions);
}

// ---- names of the records of a native tree

NameTable name_table(nb::handle self, const NativeTree& t) {
  // `usable` is set to true only at the very end, so each early return hands back an unfinished
  // table. Callers must test it before using `native_simplified_name` and otherwise go through
  // `simplify_conditions`.
  NameTable nt;
  // The native naming reads just the splits recorded on the path, so conditions the root already
  // carries would be missing from its names.
  if (t.root_conditions.is_valid()) return nt;
  const TreeData& d = *t.data;
  nb::object labels = t.x.attr("columns");
  const std::size_t ncols = d.columns.size();
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
  nb::object cat_sets = config.contains("cat_sets") ? nb::object(config["cat_sets"]) : nb::object(nb::dict());
  std::vector<nb::object> label_obj;
  for (std::size_t j = 0; j < ncols; ++j) label_obj.push_back(labels[nb::int_(j)]);
  nt.label_class.resize(ncols);
  nt.value_text.resize(ncols);
  nt.value_class.resize(ncols);
  nt.has_known.assign(ncols, 0);
  nt.known_text.resize(ncols);
  nt.known_equal.resize(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    std::size_t c = 0;
    while (c < j && !same_value(label_obj[c], label_obj[j])) ++c;
    if (c != j) return nt;  // two columns with one label: named through Python
    // A repeated label has already ended the build, so in a usable table the class of column j is
    // j itself.
    nt.label_class[j] = c;
    nt.label.push_back(label_text(label_obj[j]));
    nt.is_cat.push_back(contains(categorical, label_obj[j]));
    nt.is_cont.push_back(contains(continuous, label_obj[j]));
    // Other columns need no value texts: their conditions are written from the split thresholds.
    if (d.columns[j].kind != eda::SplitColumn::Kind::Categorical) continue;
    nb::handle uniques = d.uniques[j];
    const std::size_t k = nb::len(uniques);
    if (k > 4096) return nt;  // comparing every pair of values would cost more than it saves
    std::vector<nb::object> values;
    for (std::size_t a = 0; a < k; ++a) {
      values.push_back(uniques[nb::int_(a)]);
      nt.value_text[j].push_back(text(values.back()));
      // The class is the position of the first equal value: for 1, "a", 1.0 the classes are 0, 1,
      // 0. Naming can then spot equal values by comparing integers, without calling Python.
      int32_t cls = 0;
      while (static_cast<std::size_t>(cls) < a && !same_value(values[cls], values[a])) ++cls;
      nt.value_class[j].push_back(cls);
    }
    if (contains(cat_sets, label_obj[j])) {
      nt.has_known[j] = 1;
      for (nb::handle m : cat_sets[label_obj[j]]) {
        nt.known_text[j].push_back(text(m));
        // The codes of the column's values equal to this known value. An empty list means that no
        // value of the column matches it, so no exclusion can remove it from the remaining values.
        std::vector<int32_t> eq;
        for (std::size_t a = 0; a < k; ++a) {
          if (same_value(values[a], m)) eq.push_back(static_cast<int32_t>(a));
        }
        nt.known_equal[j].push_back(std::move(eq));
      }
    }
  }
  nt.usable = true;
  return nt;
}

// Follows the rules of `simplify_conditions` using the table instead of Python objects. Both write
// names for the same listing, so a change to wording, order or cut-offs in one must be made in the
// other. The table must be usable and built from the same tree.
std::string native_simplified_name(const NameTable& nt, const NativeTree& t, int32_t i) {
  struct Cond {
    // 0 is ==, 1 is !=, 2 is <= and 3 is >. The first two use `code`, the last two `bound`.
    uint8_t op;
    int32_t code;
    double bound;
  };
  std::vector<std::size_t> columns;  // label classes, in order of first appearance
  std::vector<std::vector<std::pair<std::size_t, Cond>>> by_column;  // (column position, condition)
  for (int32_t at : native_path(t, i)) {
    // A condition is split between two records: the parent holds the column, code and threshold,
    // while the child's `op` tells which side it is on. Each record on the path therefore needs a
    // parent.
    const NativeNode& p = t.nodes[t.nodes[at].parent];
    const std::size_t j = static_cast<std::size_t>(p.split_column);
    const std::size_t cls = nt.label_class[j];
    std::size_t slot = 0;
    while (slot < columns.size() && columns[slot] != cls) ++slot;
    if (slot == columns.size()) {
      columns.push_back(cls);
      by_column.emplace_back();
    }
    by_column[slot].push_back({j, Cond{t.nodes[at].op, p.split.code, p.split.threshold}});
  }
  std::string result;
  auto append = [&](const std::string& cond) {
    if (cond.empty()) return;
    result = result.empty() ? cond : result + " and " + cond;
  };
  // The counterpart of `value_list` for texts already made; it takes a copy so that it can sort
  // it.
  auto list_of = [](std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    std::string out = "[";
    for (std::size_t k = 0; k < texts.size(); ++k) out += (k ? ", " : "") + quoted(texts[k]);
    return out + "]";
  };
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const std::size_t j0 = columns[s];  // the first column of the label: its name and kinds
    const std::string& c = nt.label[j0];
    if (nt.is_cat[j0]) {
      std::string out;
      const Cond* first_equal = nullptr;
      std::vector<std::pair<int32_t, int32_t>> excluded;  // (value class, first code seen), in order
      for (auto& [j, cond] : by_column[s]) {
        if (cond.op == 0 && !first_equal) first_equal = &cond;
        if (cond.op != 1) continue;
        // The class decides whether a value was already excluded, while the first code seen is
        // kept to look up its text and its matches among the known values.
        const int32_t cls = nt.value_class[j][static_cast<std::size_t>(cond.code)];
        bool seen = false;
        for (auto& e : excluded) seen = seen || e.first == cls;
        if (!seen) excluded.emplace_back(cls, cond.code);
      }
      if (first_equal) {
        // The code belongs to column j but is looked up under `j0`; this holds because labels are
        // unique in a usable table, so both are the same column.
        out = c + " == " + quoted(nt.value_text[j0][static_cast<std::size_t>(first_equal->code)]);
      } else if (!excluded.empty()) {
        std::vector<std::string> ex_text;
        for (auto& e : excluded) ex_text.push_back(nt.value_text[j0][static_cast<std::size_t>(e.second)]);
        out = excluded.size() > 1 ? "not " + c + " in " + list_of(ex_text) : c + " != " + quoted(ex_text[0]);
        if (nt.has_known[j0]) {
          std::vector<std::string> remaining;
          for (std::size_t m = 0; m < nt.known_text[j0].size(); ++m) {
            const auto& eq = nt.known_equal[j0][m];
            bool hit = false;
            // A known value is ruled out as soon as one excluded code is among the codes equal to
            // it.
            for (auto& e : excluded) hit = hit || std::find(eq.begin(), eq.end(), e.second) != eq.end();
            if (!hit) remaining.push_back(nt.known_text[j0][m]);
          }
          if (remaining.size() == 1) out = c + " == " + quoted(remaining[0]);
          else if (remaining.size() < excluded.size()) out = c + " in " + list_of(remaining);
        }
      }
      append(out);
    }
    if (nt.is_cont[j0]) {
      bool has_upper = false, has_lower = false;
      double upper = kInf, lower = -kInf;
      for (auto& [j, cond] : by_column[s]) {
        if (cond.op == 2) {
          upper = has_upper ? std::min(upper, cond.bound) : cond.bound;
          has_upper = true;
        } else if (cond.op == 3) {
          lower = has_lower ? std::max(lower, cond.bound) : cond.bound;
          has_lower = true;
        }
      }
      if (has_upper && has_lower) append(repr_float(lower) + " < " + c + " <= " + repr_float(upper));
      else if (has_upper) append(c + " <= " + repr_float(upper));
      else if (has_lower) append(c + " > " + repr_float(lower));
    }
  }
  return result;
}

// ---- listing

namespace {

// get_segments below a node whose children were never read: the records' entries, in the
// same order, with a fresh mask each; false when the node's children are Python objects.
bool list_unread_segments(nb::handle self, nb::dict listing, bool simplify) {
  nb::dict d = instance_dict(self);
  // Each refusal comes before `listing` is touched, so `get_segments` can carry on with the Python
  // children without leftovers from here.
  if (!is_exact(self) || d.contains("children")) return false;
  const NativeRef* ref = native_ref_of(d);
  nb::object threshold = self.attr("threshold");
  if (!ref || !plain_number(threshold)) return false;
  const NativeTree& t = *ref->first;
  const double limit = as_double(threshold);
  const std::size_t length = nb::len(t.x);
  // Built when the first simplified name is needed and at most once per call; a listing without
  // qualifying segments never pays for it.
  std::optional<NameTable> names;
  std::vector<int32_t> stack;
  auto push_children = [&](int32_t i) {
    if (t.nodes[i].first_child >= 0) {
      // Siblings are stored side by side, and the second is pushed first so that the first is
      // popped first. With first_child 5, the stack gets 6 then 5, and the whole subtree of 5 is
      // listed before 6, as the recursion over Python children would do.
      stack.push_back(t.nodes[i].first_child + 1);
      stack.push_back(t.nodes[i].first_child);
    }
  };
  // Starts below the node, whose own entry `get_segments` has already written.
  push_children(ref->second);
  while (!stack.empty()) {
    const int32_t c = stack.back();
    stack.pop_back();
    const NativeNode& n = t.nodes[c];
    // Significance must be strictly below the threshold, while a row count equal to the minimum is
    // enough: with a minimum of 20, 20 rows pass and 19 do not. A NaN significance fails.
    if (n.significance < limit && !(static_cast<double>(n.rows.size()) < t.min_samples_d)) {
      std::string name;
      if (!simplify) {
        name = native_raw_name(t, c);
      } else {
        if (!names) names = name_table(self, t);
        name = names->usable ? native_simplified_name(*names, t, c) : simplify_conditions(self, native_conditions(t, c));
      }
      nb::object mask = zero_mask(length);
      ArrayView v(mask, true);
      uint8_t* p = v.data<uint8_t>();
      for (int64_t r : n.rows) p[r] = 1;
      // A name met again replaces the earlier entry but keeps its place in the dict's order.
      listing[nb::str(name.c_str(), name.size())] = nb::make_tuple(mask, node_score(n), node_significance(n));
    }
    // Done for nodes that were not listed too, since their descendants may still qualify.
    push_children(c);
  }
  return true;
}

}  // namespace

PyObject* g_base_simplify = nullptr;  // BaseEDADecisionTree.simplify_segment_name

// Lists the node itself if valid, then its descendants depth first. Unread native records are
// walked in one go; otherwise each child's own `get_segments` is called through Python, so an
// override in a subclass takes effect.
nb::dict get_segments(nb::handle self, nb::object simplify) {
  nb::dict listing;
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object raw = self.attr("segment_name");
    nb::object name;
    if (!truthy(raw)) {
      name = nb::str("all");
    } else if (!truthy(simplify)) {
      name = raw;
    } else {
      // Names come from the node's own conditions, so no label or value is misread; a
      // subclass's simplification, or a node without conditions, gets the raw text.
      nb::dict d = instance_dict(self);
      // Looked up on the type because access through the instance would create a bound method,
      // which is never the same object as the stored function.
      nb::object own = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "simplify_segment_name");
      if (d.contains("_conditions") && own.ptr() == g_base_simplify) {
        std::string n = simplify_conditions(self, d["_conditions"]);
        name = nb::str(n.c_str(), n.size());
      } else {
        name = self.attr("simplify_segment_name")(raw);
      }
    }
    listing[name] = nb::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
  }
  if (list_unread_segments(self, listing, truthy(simplify))) return listing;
  for (nb::handle child : self.attr("children")) {
    nb::dict sub = nb::borrow<nb::dict>(child.attr("get_segments")(simplify));
    for (auto [k, v] : sub) listing[k] = v;
  }
  return listing;
}

// Prints the node's line before its children's, each level one tab deeper. A negative indent
// prints no tabs but still counts up: from -1, the node and its children both start without a tab.
void tree_traversal(nb::handle self, int indent) {
  std::string tabs(static_cast<std::size_t>(std::max(indent, 0)), '\t');
  std::string line;
  if (truthy(self.attr("isleaf")())) {
    line = tabs + " Leaf " + text(self.attr("segment_name")) + " with score = " + text(self.attr("score")) +
           ", significance = " + text(self.attr("significance")) + " and " + text(self.attr("number_of_samples")) +
           " samples";
  } else {
    nb::object col = self.attr("split_column");
    std::string name = col.is_none() ? "None" : text(column_name(self.attr("x"), col));
    line = tabs + " Node with split at feature " + name + " (" + text(self.attr("split_item")) + ") and " +
           text(self.attr("number_of_samples")) + " samples, with score = " + text(self.attr("score")) +
           " , significance = " + text(self.attr("significance"));
  }
  // Python's own print is used, so the output follows a redirected `sys.stdout`.
  ClassBuilder::builtin("print")(nb::str(line.c_str(), line.size()));
  if (!truthy(self.attr("isleaf")())) {
    for (nb::handle child : self.attr("children")) child.attr("tree_traversal")(indent + 1);
  }
}

}  // namespace ravo::py::eda_tree
