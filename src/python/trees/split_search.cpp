// A node's best split, node by node: the candidate columns and cuts, scored by one native
// sweep for the library's own trees, else by the node's own scorer methods. Calls
// tree_texts.cpp, tree_columns.cpp, native_growth.cpp (the whole-node search) and
// engine/trees/score.
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"

#include "engine/data/correlation.h"
#include "engine/trees/score.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace ravo::py::issue_trees {

namespace {

// Whatever is neither of the first two counts as Skew, so this is meant for the library's own
// three classes; find_best_split reaches it only after checking for them.
Kind kind_of(nb::handle self) {
  Classes& k = classes();
  if (exact_type(self, k.proxy)) return Kind::Proxy;
  if (exact_type(self, k.correlation)) return Kind::Correlation;
  return Kind::Skew;
}

// For a continuous column `cuts` and `cut_values` run in parallel: entry i of each is the same
// cut, as a double for the native sweep and as the Python object for scorers and results. Both
// stay empty for categorical columns and for those that cannot split.
struct Candidate {
  int col;
  nb::object name;
  bool categorical;
  bool splittable;
  double step = 0;
  std::vector<double> cuts;
  nb::list cut_values;  // as handed to the scorer and kept as the split value
};

// Which columns may split the node, each continuous one with its cut candidates.
std::vector<Candidate> plan_candidates(nb::handle self, TableCache& cache, const std::vector<std::int64_t>& rows) {
  nb::object columns = self.attr("x").attr("columns");
  nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  nb::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
  const int nf = nb::cast<int>(self.attr("number_of_features"));
  nb::object n_samples = self.attr("number_of_samples");
  nb::object min_samples = self.attr("min_samples");
  std::vector<Candidate> plan;
  for (int col = 0; col < nf; ++col) {
    nb::object name = columns[nb::int_(col)];
    const bool excluded = equal(name, protected_) || equal(name, score_feature);
    // The protected column and the score feature never become candidates.
    if (excluded) continue;
    Candidate c{col, name, false, false};
    if (contains(categorical, name)) {
      c.categorical = true;
      CatColumn& cc = cache.categorical(col);
      for (std::int64_t r : rows) {
        // Comparing with the first row is enough, since one differing code proves two categories.
        // A node without rows never enters the loop and stays unsplittable.
        if (cc.codes[r] != cc.codes[rows[0]]) {
          c.splittable = true;
          break;
        }
      }
    } else if (contains(continuous, name)) {
      NumColumn& nc = cache.numeric(col);
      std::vector<double> vals;
      vals.reserve(rows.size());
      for (std::int64_t r : rows) vals.push_back(nc.data()[r]);
      c.splittable = stats::has_two_distinct(vals.data(), vals.size());
      if (c.splittable) {
        // The step is the share of the node that min_samples makes up, but at least 0.01: 100 of
        // 1000 samples gives 0.1, while 5 of 1000 gives 0.005 and is raised to 0.01.
        c.step = std::max(nb::cast<double>(min_samples) / nb::cast<double>(n_samples), 0.01);
        std::vector<double> levels = tree::quantile_levels(c.step);
        if (nc.native_quantiles) {
          // Integer columns are cut from their 64-bit values, since a double cannot hold each
          // integer beyond 2^53 exactly.
          if (!nc.ints.empty()) {
            std::vector<std::int64_t> iv;
            iv.reserve(rows.size());
            for (std::int64_t r : rows) iv.push_back(nc.ints[r]);
            c.cuts = tree::cut_candidates(std::span<const std::int64_t>(iv), levels);
          } else {
            c.cuts = tree::cut_candidates(std::span<const double>(vals), levels);
          }
          for (double v : c.cuts) c.cut_values.append(nb::float_(v));
        } else {
          // Other element kinds keep NumPy's own arithmetic (and its errors).
          nb::object np = numpy();
          nb::object values = self.attr("x_mask").attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)].attr("to_numpy")();
          nb::list lv;
          for (double l : levels) lv.append(nb::float_(l));
          // Without levels the median is the single cut. Otherwise np.unique sorts the quantiles
          // and drops repeats, so no cut is scored twice.
          nb::object q = levels.empty() ? nb::object(np.attr("array")(nb::make_tuple(np.attr("median")(values))))
                                        : np.attr("unique")(np.attr("quantile")(values, lv));
          for (nb::handle v : q) {
            c.cut_values.append(v);
            c.cuts.push_back(nb::cast<double>(nb::float_(v)));
          }
        }
      }
    } else {
      continue;
    }
    // Columns that cannot split are kept too, so that the debug record can mention them; those who
    // walk the plan must skip them.
    plan.push_back(std::move(c));
  }

  return plan;
}

// The library's own trees rate every column's candidates in one native sweep, possibly in
// parallel; the tasks come back in the order of the splittable candidates.
std::vector<tree::SplitTask> native_split_tasks(nb::handle self, TableCache& cache, const std::vector<std::int64_t>& rows,
                                                const std::vector<Candidate>& plan, std::optional<Scoring>& scoring,
                                                int& sf_idx) {
  std::vector<tree::SplitTask> tasks;
  // Built in the caller's optional because find_best_split still reads the problem's kind when it
  // logs the results.
  scoring.emplace(self, kind_of(self));
  tree::Problem& p = scoring->p;
  sf_idx = p.kind == Kind::Skew ? -1 : score_feature_index(self);
  p.score_feature = sf_idx;
  for (const Candidate& c : plan) {
    if (!c.splittable) continue;
    // All that the sweep needs from Python objects is prepared in this loop, while the GIL is
    // still held.
    scoring->need_children(c.col, c.categorical);
    tree::SplitTask t;
    t.col = c.col;
    t.categorical = c.categorical;
    if (c.categorical) {
      CatColumn& cc = cache.categorical(c.col);
      // These point into the cached column and copy nothing, so the table's cache must stay open
      // while the tasks run; the caller's scope sees to that.
      t.codes = cc.codes.data();
      t.missing = cc.missing.data();
      t.n_codes = cc.missing.size();
    } else {
      scoring->need(c.col);
      // The sweep rates exactly these cuts, which is why its results can later be read by the same
      // index as the candidate's cuts.
      t.cuts_given = true;
      t.cuts = c.cuts;
    }
    tasks.push_back(std::move(t));
  }
  // Held released to the end of the function, so nothing after this line may touch a Python
  // object.
  nb::gil_scoped_release unlocked;
  tree::run_split_tasks(p, rows, tasks);
  return tasks;
}

}  // namespace

// Returns the triple of score, column index and split items that build_decision_tree unpacks. The
// whole-node native search goes first; if it declines, the candidates are planned here and scored
// by the sweep for the exact library classes, or by the node's own methods for a subclass.
nb::object find_best_split(nb::handle self) {
  if (auto found = native_search(self)) return *found;
  Classes& k = classes();
  const bool fast = exact_type(self, k.proxy) || exact_type(self, k.correlation) || exact_type(self, k.skew);
  const bool log = debug_on();
  CacheScope cache(self.attr("x"), self.attr("y"));
  std::vector<std::int64_t> rows = mask_rows(self.attr("mask"), cache->n_rows);
  nb::object score_feature = self.attr("score_feature");
  std::vector<Candidate> plan = plan_candidates(self, cache.table(), rows);
  std::optional<Scoring> scoring;
  int sf_idx = -1;
  std::vector<tree::SplitTask> tasks;
  if (fast) tasks = native_split_tasks(self, cache.table(), rows, plan, scoring, sf_idx);

  // Starting at negative infinity lets any real score win, negative ones included, while NaN never
  // compares greater. If nothing wins, the result is negative infinity, None and an empty list.
  double best = -std::numeric_limits<double>::infinity();
  nb::object best_col = nb::none();
  nb::list best_items;
  std::size_t ti = 0;
  nb::object sf_text = nb::str(score_feature);
  auto consider = [&](nb::handle score, int col, nb::handle items) {
    if (log) debug("Split Score = " + value_text(score));
    // Strictly greater, so on a tie the earlier column or cut stays: scores 0.2, 0.5, 0.5 keep the
    // second. The order of columns and cuts is therefore part of the result.
    if (greater(score, nb::float_(best))) {
      best = nb::cast<double>(nb::float_(score));
      best_col = nb::int_(col);
      best_items = nb::list(items);
    }
  };
  for (Candidate& c : plan) {
    const std::string name = value_text(c.name);
    if (log) debug(std::string("Testing split on ") + (c.categorical ? "categorical" : "continuous") + " colummn " + name);
    if (!c.splittable) {
      if (log) debug("No split");
      continue;
    }
    // Tasks exist for splittable candidates only, so the counter moves after the skip above: if
    // the second of three columns cannot split, the third uses task 1, not 2.
    tree::SplitTask* t = fast ? &tasks[ti++] : nullptr;
    if (c.categorical) {
      CatColumn& cc = cache->categorical(c.col);
      nb::list items;
      std::vector<std::int32_t> order;
      if (t) {
        order = t->cat.items;
      } else {
        // Without a sweep the categories are listed in the order the node's rows first show them;
        // codes 2, 0, 2, 1 give 2, 0, 1.
        std::vector<std::uint8_t> seen(cc.missing.size(), 0);
        for (std::int64_t r : rows) {
          if (!seen[cc.codes[r]]) {
            seen[cc.codes[r]] = 1;
            order.push_back(cc.codes[r]);
          }
        }
      }
      for (std::int32_t code : order) items.append(cc.uniques[nb::int_(code)]);
      if (!t) {
        // The scorer is found on the node by name, so an override takes effect. It rates the
        // column as a whole, one child per category, hence a single score for all the items.
        consider(self.attr("score_split_categorical")(c.col), c.col, items);
        continue;
      }
      // A failure in the sweep was kept with its task and is raised only at its column's turn, so
      // the first failing column in table order is the one reported.
      if (t->error) engine(self, [&] { std::rethrow_exception(t->error); return 0; });
      if (log && scoring->p.kind == Kind::Skew) {
        for (std::size_t i = 0; i < order.size(); ++i)
          debug("Scoring for split at feature " + name + " at value " + value_text(items[i]) + " is " +
                repr_float(t->cat.child[i]));
      }
      if (log && scoring->p.kind == Kind::Correlation && sf_idx >= 0)
        debug("Scoring for feature " + value_text(sf_text) + " with index " + std::to_string(sf_idx));
      consider(nb::float_(t->cat.score), c.col, items);
      continue;
    }
    if (log) {
      debug("Quantile Step = " + repr_float(c.step));
      debug(name + " split values =  " + list_text(c.cut_values));
    }
    if (t && t->error) engine(self, [&] { std::rethrow_exception(t->error); return 0; });
    // Unlike a categorical column, each cut competes on its own, and the winner is kept as a list
    // of one item, which the build reads as a threshold.
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      nb::object v = c.cut_values[i];
      nb::list one;
      one.append(v);
      if (!t) {
        consider(self.attr("score_split_continuous")(v, c.col), c.col, one);
        continue;
      }
      const tree::ContinuousSplit& s = t->cont;
      if (log) {
        const Kind kind = scoring->p.kind;
        if (kind == Kind::Proxy)
          debug("LHS Split count = " + std::to_string(s.lhs_n[i]) + ", RHS Split count = " + std::to_string(s.rhs_n[i]));
        if (kind == Kind::Correlation && sf_idx >= 0 && s.lhs_n[i] >= 2 && s.rhs_n[i] >= 2)
          debug("Scoring for feature " + value_text(sf_text) + " with index " + std::to_string(sf_idx));
        if (kind == Kind::Skew) {
          const std::string head = "Scoring for split at feature " + name + " at value " + value_text(v) + " is ";
          debug(head + repr_float(s.lhs[i]));
          debug(head + repr_float(s.rhs[i]));
        }
      }
      consider(nb::float_(s.score[i]), c.col, one);
    }
  }
  return nb::make_tuple(nb::float_(best), best_col, best_items);
}

}  // namespace ravo::py::issue_trees
