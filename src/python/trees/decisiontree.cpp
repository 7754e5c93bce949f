// ravo_core.decisiontree: the bias-issue segment-search trees, as genuine Python classes
// (subclasses may override any node method). This is the module front: the classes and
// their methods; the methods' bodies are in the files beside it (tree_shared.h lists
// them).
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"
#include "python/core/modules.h"

#include "engine/trees/score.h"

#include <cmath>
#include <string>
#include <vector>

namespace ravo::py::issue_trees {
namespace {

// The abstract tree: node construction, growth, listing and printout.
void define_base_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  // Evaluated once, when the class is defined, so calls that omit mask all receive this same empty
  // array. An in-place write to it would show up in later nodes.
  nb::object base_mask = numpy().attr("array")(nb::list());
  ClassBuilder b(m, "BaseDecisionTree", "Abstract decision tree");
  // The trailing kwargs are accepted and not passed on, so a subclass can forward its own extra
  // options to this constructor without an error.
  b.def("__init__",
        [](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
           nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs) {
          base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = base_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  b.def("calculate_score", [](nb::handle) { return 0.0; });
  b.def("find_best_split", [](nb::handle) { return nb::none(); });
  // Asks isleaf through the Python attribute, so a subclass that overrides isleaf changes this
  // answer too.
  b.def("is_valid_segment", [](nb::handle self) { return truthy(self.attr("isleaf")()); });
  b.def("isleaf", [](nb::handle self) { return base_isleaf(self); });
  b.def("stop_split", [](nb::handle self) { return stop_split(self); });
  b.def("build_decision_tree", [](nb::handle self) { build_decision_tree(self); });
  b.def("get_segments", [](nb::handle self) { return get_segments(self); });
  b.def("tree_traversal", [](nb::handle self, nb::object indent) { tree_traversal(self, indent); },
        nb::arg("indent") = 0);
  // A cached_property computes on first access and then keeps the value in the instance. Changing
  // x, y or mask after x_mask or y_mask was read does not refresh them. The entries go into the
  // namespace before finish because cached_property learns its own name while the class is being
  // created and fails on access without it.
  nb::object cached = lookup("functools", "cached_property");
  b.ns()["mask"] = cached(nb::cpp_function([](nb::handle self) { return lazy_mask(self); }));
  // Rows of x are taken by position through iloc, so the frame's index labels play no part. y
  // below is indexed directly with the same mask.
  b.ns()["x_mask"] = cached(nb::cpp_function([](nb::handle self) -> nb::object {
    return self.attr("x").attr("iloc")[self.attr("mask")];
  }));
  b.ns()["y_mask"] = cached(nb::cpp_function([](nb::handle self) -> nb::object {
    return self.attr("y")[self.attr("mask")];
  }));
  // These two names keep the bodies given above, so an override can still call them through
  // super(), while a concrete tree has to supply its own.
  b.abstract_with_body("calculate_score");
  b.abstract_with_body("find_best_split");
  // release passes the reference on to the shared Classes record, which keeps the type alive. The
  // trees defined later read k.base and k.ravo for their bases.
  k.base = b.finish(nb::handle(), abcmeta).release();
}

// The abstract issue tree: thresholds, the split search and segments by feature.
void define_ravo_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  nb::object ravo_mask = numpy().attr("array")(nb::list());
  ClassBuilder r(m, "RavoBaseDecisionTree", "Abstract decision tree for ravo segmentation");
  r.def("__init__", &ravo_init, nb::arg("x"), nb::arg("y"), nb::arg("mask") = ravo_mask, nb::arg("depth") = 0,
        nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "",
        nb::arg("kwargs"));
  // Growth also stops once a node scores above the threshold, because it is already an issue
  // segment. A score equal to the threshold does not stop it: with threshold 0.2, a node at 0.2
  // may still be split and one at 0.25 is a leaf.
  r.def("isleaf", [](nb::handle self) {
    return base_isleaf(self) || greater(self.attr("score"), self.attr("threshold"));
  });
  // Replaces the base rule that each leaf counts. A leaf that stopped for another reason, with a
  // score at or below the threshold, is not reported. The size limit is inclusive: with
  // min_samples 2, a node of 2 rows passes and one of 1 row does not.
  r.def("is_valid_segment", [](nb::handle self) {
    return greater(self.attr("score"), self.attr("threshold")) &&
           !less(self.attr("number_of_samples"), self.attr("min_samples"));
  });
  r.def("find_best_split", [](nb::handle self) { return find_best_split(self); });
  // Placeholder bodies for the three scorers, marked abstract below. calculate_score is not
  // defined at this level, so it stays abstract from the base as well.
  r.def("score_split_categorical", [](nb::handle, nb::object) { return 0.0; }, nb::arg("split_col_idx"));
  r.def("score_split_continuous", [](nb::handle, nb::object, nb::object) { return 0.0; }, nb::arg("split_value"),
        nb::arg("split_col_idx"));
  r.def("score_segment", [](nb::handle, nb::object, nb::object) { return 0.0; }, nb::arg("acol"), nb::arg("segment"));
  r.def("get_issue_segments_by_feature", [](nb::handle self) { return issue_segments_by_feature(self); });
  r.abstract_with_body("score_split_categorical");
  r.abstract_with_body("score_split_continuous");
  r.abstract_with_body("score_segment");
  k.ravo = r.finish(nb::make_tuple(k.base), abcmeta).release();
}

// The three issue trees.
void define_proxy_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder p(m, "ProxyIssueDecisionTree", "Proxy issue decision tree class.");
  // The methods of this tree go straight to the native scorers, for subclasses too. Overriding
  // score_segment therefore does not change what calculate_score or the split scorers return.
  p.def("calculate_score", [](nb::handle self) { return node_score(self, Kind::Proxy); });
  p.def("score_segment",
        [](nb::handle self, int acol, nb::object segment) { return segment_score(self, Kind::Proxy, acol, segment); },
        nb::arg("acol"), nb::arg("segment"));
  // Logging is passed as false because category_split has no debug text for this kind.
  p.def("score_split_categorical",
        [](nb::handle self, int col) { return category_split(self, Kind::Proxy, col, false); },
        nb::arg("split_col_idx"));
  p.def("score_split_continuous",
        [](nb::handle self, double v, int col) { return side_split(self, Kind::Proxy, v, col, debug_on()); },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  k.proxy = p.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

// Split and node scoring have two routes here. An instance of exactly this class uses the native
// scorers; a subclass goes through max_over, which calls corr_diff_abs as a Python method, so an
// override of it takes effect.
void define_correlation_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder c(m, "CorrelationIssueDecisionTree", "Correlation Difference Decision Tree");
  c.def("corr_diff_abs",
        [](nb::handle self, nb::object amask1, nb::object amask2, int acol) {
          Scoring s(self, Kind::Correlation);
          std::vector<std::int64_t> node = mask_rows(self.attr("mask"), s.p.n_rows);
          // Both masks are relative to the node, not to the full data: entry i stands for the
          // node's i-th row. For node rows 3, 5, 8, a mask of true, false, true selects rows 3 and
          // 8.
          std::vector<std::int64_t> r1 = sub_rows(node, amask1), r2 = sub_rows(node, amask2);
          // The target and the column are requested while the GIL is still held, since the block
          // below runs without it and may not touch Python objects.
          s.need_target();
          s.need(acol);
          return engine(self, [&] {
            nb::gil_scoped_release unlocked;
            // The absolute value makes the order of the two groups irrelevant: correlations of 0.6
            // and -0.1 give 0.7 either way round.
            return std::fabs(tree::safe_corr(s.p, acol, r1) - tree::safe_corr(s.p, acol, r2));
          });
        },
        nb::arg("amask1"), nb::arg("amask2"), nb::arg("acol"));
  c.def("score_split_categorical",
        [](nb::handle self, int col) -> double {
          if (exact_type(self, classes().correlation)) return category_split(self, Kind::Correlation, col, debug_on());
          const int sf = score_feature_index(self);
          if (sf >= 0 && debug_on())
            debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
                  std::to_string(sf));
          nb::object column = node_column(self, col);
          double best = 0.0;
          // Each distinct value is scored as its own child, and the highest score stands for the
          // split. A NaN among the values equals nothing, itself included, so its mask selects no
          // rows.
          for (nb::handle item : column.attr("unique")()) {
            // Conversion to a plain boolean array drops the pandas index, so the mask combines
            // with the group masks by position.
            nb::object split_mask = numpy().attr("asarray")(column.attr("__eq__")(item), "bool");
            best = keep_max(best, max_over(self, split_mask));
          }
          return best;
        },
        nb::arg("split_col_idx"));
  c.def("score_split_continuous",
        [](nb::handle self, double v, int col) -> double {
          if (exact_type(self, classes().correlation)) return side_split(self, Kind::Correlation, v, col, debug_on());
          nb::object np = numpy();
          nb::object column = node_column(self, col);
          // A NaN fails both comparisons and lands on neither side, so the two sides can hold
          // fewer rows than the node.
          nb::object lhs = np.attr("asarray")(column.attr("__le__")(v), "bool");
          nb::object rhs = np.attr("asarray")(column.attr("__gt__")(v), "bool");
          // A correlation needs at least two points, so a cut that leaves a side with fewer scores
          // 0.0 before any scorer is called. Ten rows cut into 9 and 1 give 0.0.
          if (nb::cast<long>(np.attr("sum")(rhs)) < 2 || nb::cast<long>(np.attr("sum")(lhs)) < 2) return 0.0;
          const int sf = score_feature_index(self);
          if (sf >= 0 && debug_on())
            debug("Scoring for feature " + value_text(nb::str(self.attr("score_feature"))) + " with index " +
                  std::to_string(sf));
          double best = 0.0;
          best = keep_max(best, max_over(self, lhs));
          best = keep_max(best, max_over(self, rhs));
          return best;
        },
        nb::arg("row_value"), nb::arg("split_col_idx"));
  c.def("score_segment",
        [](nb::handle self, int acol, nb::object segment) {
          return segment_score(self, Kind::Correlation, acol, segment);
        },
        nb::arg("acol"), nb::arg("segment"));
  c.def("calculate_score", [](nb::handle self) -> double {
    if (exact_type(self, classes().correlation)) return node_score(self, Kind::Correlation);
    // The empty handle means no split mask, so the groups are taken over the whole node.
    return max_over(self, nb::handle());
  });
  k.correlation = c.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

// The generic routes for splits rest on _score_masked_segment and the one for the node's score on
// score_segment. As in the correlation tree, they run only for subclasses.
void define_skew_tree(nb::module_& m, Classes& k, nb::handle abcmeta) {
  ClassBuilder s(m, "SkewIssueDecisionTree", "Skew issue decision tree class.");
  s.def("_score_masked_segment",
        [](nb::handle self, nb::object masked_segment) {
          Scoring sc(self, Kind::Skew);
          // masked_segment is relative to the node's rows, unlike the segment given to
          // score_segment, which is a mask over all rows of the data.
          std::vector<std::int64_t> node = mask_rows(self.attr("mask"), sc.p.n_rows);
          return tree::skew(sc.p, sub_rows(node, masked_segment));
        },
        nb::arg("masked_segment"));
  s.def("score_split_categorical",
        [](nb::handle self, int col) -> double {
          if (exact_type(self, classes().skew)) return category_split(self, Kind::Skew, col, debug_on());
          const bool log = debug_on();
          nb::object column = node_column(self, col);
          double best = 0.0;
          for (nb::handle item : column.attr("unique")()) {
            // The result stays a Python object for the debug text, so the log shows exactly what
            // an override returned. It becomes a double only for the comparison below.
            nb::object ascore = self.attr("_score_masked_segment")(numpy().attr("asarray")(column.attr("__eq__")(item), "bool"));
            if (log)
              debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                    value_text(item) + " is " + value_text(ascore));
            best = keep_max(best, nb::cast<double>(nb::float_(ascore)));
          }
          return best;
        },
        nb::arg("split_col_idx"));
  s.def("score_split_continuous",
        [](nb::handle self, double v, int col) -> double {
          if (exact_type(self, classes().skew)) return side_split(self, Kind::Skew, v, col, debug_on());
          const bool log = debug_on();
          nb::object np = numpy();
          nb::object column = node_column(self, col);
          double best = 0.0;
          // The lower side comes first, which gives the log lines the same order as side_split.
          // There is no minimum size per side here, unlike in the correlation tree.
          for (const char* op : {"__le__", "__gt__"}) {
            nb::object ascore = self.attr("_score_masked_segment")(np.attr("asarray")(column.attr(op)(v), "bool"));
            if (log)
              debug("Scoring for split at feature " + value_text(column_name(self, col)) + " at value " +
                    repr_float(v) + " is " + value_text(ascore));
            best = keep_max(best, nb::cast<double>(nb::float_(ascore)));
          }
          return best;
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  // Returns an object so that whatever a subclass's score_segment gives is passed through
  // unconverted. The 0 fills the column position, which the score_segment below ignores.
  s.def("calculate_score", [](nb::handle self) -> nb::object {
    if (exact_type(self, classes().skew)) return nb::float_(node_score(self, Kind::Skew));
    return self.attr("score_segment")(0, self.attr("mask"));
  });
  s.def("score_segment",
        [](nb::handle self, nb::object, nb::object segment) { return segment_score(self, Kind::Skew, 0, segment); },
        nb::arg("_"), nb::arg("segment"));
  k.skew = s.finish(nb::make_tuple(k.ravo), abcmeta).release();
}

void init_trees(nb::module_& m) {
  // The record filled here is the one exact_type compares against later, when a method chooses
  // between its native and generic route.
  Classes& k = classes();
  nb::object abcmeta = lookup("abc", "ABCMeta");
  // The order matters: each definition reads its base class from k, so the base tree precedes the
  // ravo tree, and that precedes the three issue trees.
  define_base_tree(m, k, abcmeta);
  define_ravo_tree(m, k, abcmeta);
  define_proxy_tree(m, k, abcmeta);
  define_correlation_tree(m, k, abcmeta);
  define_skew_tree(m, k, abcmeta);
}

}  // namespace
}  // namespace ravo::py::issue_trees

namespace ravo::py {

void init_decisiontree(nb::module_& root) {
  nb::module_ m = submodule(root, "decisiontree");
  issue_trees::make_no_value_left_error(m);
  issue_trees::init_trees(m);
  // A star import brings in just these five tree classes.
  m.attr("__all__") = nb::make_tuple("BaseDecisionTree", "RavoBaseDecisionTree", "ProxyIssueDecisionTree",
                                     "CorrelationIssueDecisionTree", "SkewIssueDecisionTree");
}

}  // namespace ravo::py
