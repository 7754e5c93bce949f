// ravo_core.eda_decisiontree: the segment-search tree of the exploratory analysis. Each
// node is a row mask over one feature table, scored by how far its target values lie from
// the whole population's; constructing the root grows the whole tree, depth first. This file
// is the module front: the three classes, made from the functions of the files beside it
// (native_tree.h declares them).
#include "python/core/pyface.h"
#include "python/core/modules.h"
#include "python/eda/native_tree.h"

namespace ravo::py {
namespace {

// Builds three Python classes, each derived from the one before, whose methods are short lambdas
// or functions declared elsewhere. The base holds the stop rules and neutral defaults, the middle
// class adds column kinds and the validity test, and the last one scores segments and splits by
// turning them into boolean masks. Node state lives in the instance dictionary, and an absent
// children, mask, x_mask or y_mask entry is filled by __getattr__ on first read. Each class must
// be finished before the next is built, because its finished object is the next one's base.
nb::object masked(nb::handle y, nb::handle mask) { return numpy().attr("asarray")(y)[mask]; }

template <typename F, typename... Extra>
void def_abstract(ClassBuilder& c, const char* name, F&& f, const Extra&... extra) {
  c.def(name, std::forward<F>(f), extra...).abstract_with_body(name);
}

}  // namespace

void init_eda_decisiontree(nb::module_& root) {
  using namespace eda_tree;  // the functions of the files beside this one
  nb::module_ m = submodule(root, "eda_decisiontree");
  nb::object abcmeta = lookup("abc", "ABCMeta");
  // One tuple serves as the default mask of both constructors; being immutable, it cannot carry a
  // change from one call to the next.
  nb::object empty_mask = nb::tuple();

  ClassBuilder b(m, "BaseEDADecisionTree", "Abstract decision tree");
  b.def("__init__",
        [](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth, nb::object min_samples,
           nb::object max_depth, nb::object build, nb::object segment_name, nb::kwargs) {
          // Further keywords are accepted and dropped here, while the ravo constructor below hands
          // its own on.
          base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = empty_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  def_abstract(b, "is_categorical", [](nb::handle, nb::object) { return false; }, nb::arg("acolumn"));
  def_abstract(b, "is_continuous", [](nb::handle, nb::object) { return true; }, nb::arg("acolumn"));
  // The pair is score, then significance: no distance, with a p-value of 1.
  def_abstract(b, "calculate_score", [](nb::handle) { return nb::make_tuple(0.0, 1.0); });
  nb::setattr(b.ns()["calculate_score"], "__doc__", nb::str("Returns a score for this node."));
  def_abstract(b, "find_best_split", [](nb::handle) { return nb::none(); });
  b.def("is_valid_segment", [](nb::handle) { return nb::none(); });
  // Reading children on a natively grown node that has not made them yet goes through __getattr__
  // and creates both child objects.
  b.def("isleaf", [](nb::handle self) { return nb::len(nb::object(self.attr("children"))) == 0; });
  // A bound of zero or less switches its rule off. With min_samples 2, a node of 2 rows may still
  // split and one of 1 row may not; with max_depth 3, a node at depth 3 stops. An infinite score
  // stops the split whatever the bounds are.
  b.def("stop_split", [](nb::handle self) {
    double min_samples = nb::cast<double>(self.attr("min_samples"));
    double max_depth = nb::cast<double>(self.attr("max_depth"));
    if (min_samples > 0 && nb::cast<double>(self.attr("number_of_samples")) < min_samples) return true;
    if (max_depth > 0 && nb::cast<double>(self.attr("depth")) >= max_depth) return true;
    return nb::cast<double>(self.attr("score")) == kInf;
  });
  b.def("build_decision_tree", &build_decision_tree);
  b.def("get_segments", &get_segments, nb::arg("simplify") = true);
  b.def("simplify_segment_name", &simplify_segment_name, nb::arg("asegment_name"));
  b.def("tree_traversal", &tree_traversal, nb::arg("indent") = 0);
  nb::setattr(b.ns()["tree_traversal"], "__doc__", nb::str("Traverse a tree and print out all the leaves"));
  nb::object base_cls = b.finish(nb::tuple(), abcmeta);
  // The added reference keeps the function alive once the temporary holding it is gone, since the
  // global is a bare pointer.
  g_base_simplify = nb::getattr(base_cls, "simplify_segment_name").inc_ref().ptr();  // kept for the process's life

  ClassBuilder r(m, "RavoBaseEDADecisionTree", "Abstract decision tree for ravo segmentation");
  r.def("__init__",
        [base_cls](nb::handle self, nb::object x, nb::object y, nb::object mask, nb::object depth,
                   nb::object min_samples, nb::object max_depth, nb::object build, nb::object segment_name,
                   nb::kwargs kwargs) {
          ravo_init(base_cls, self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("mask") = empty_mask, nb::arg("depth") = 0, nb::arg("min_samples") = 2,
        nb::arg("max_depth") = -1, nb::arg("build") = true, nb::arg("segment_name") = "", nb::arg("kwargs"));
  // Goes by the node's own list, not by the column's dtype; a column in neither list is neither
  // categorical nor continuous.
  r.def("is_categorical", [](nb::handle self, nb::object c) { return contains(self.attr("categorical"), c); },
        nb::arg("acolumn"));
  r.def("is_continuous", [](nb::handle self, nb::object c) { return contains(self.attr("continuous"), c); },
        nb::arg("acolumn"));
  // The two limits differ at equality: a significance of 0.05 against a threshold of 0.05 fails,
  // while 10 samples against a minimum of 10 pass.
  r.def("is_valid_segment", [](nb::handle self) {
    if (!less(self.attr("significance"), self.attr("threshold"))) return false;
    return !less(self.attr("number_of_samples"), self.attr("min_samples"));
  });
  r.def("find_best_split", &find_best_split);
  def_abstract(r, "score_split_categorical", [](nb::handle, nb::object, nb::object) { return 0.0; },
               nb::arg("split_value"), nb::arg("split_col_idx"));
  def_abstract(r, "score_split_continuous", [](nb::handle, nb::object, nb::object) { return 0.0; },
               nb::arg("split_value"), nb::arg("split_col_idx"));
  def_abstract(r, "score_segment", [](nb::handle, nb::object) { return nb::make_tuple(0.0, 1.0); },
               nb::arg("segment"));
  nb::object ravo_base = r.finish(nb::make_tuple(base_cls), abcmeta);

  ClassBuilder t(m, "RavoEDADecisionTree");
  t.attr("__doc__", nb::none());
  t.def("get_demographic_summary", &get_demographic_summary, nb::arg("merge_subsegments") = true);
  // The mask covers the node's own rows, because y_mask is already cut down to them; score_segment
  // below takes a mask over the whole table instead.
  t.def("_score_masked_segment",
        [](nb::handle self, nb::object masked_segment) {
          return score_against_population(self, masked(self.attr("y_mask"), bool_array(masked_segment)));
        },
        nb::arg("masked_segment"));
  t.def("score_split_categorical",
        [](nb::handle self, nb::object split_value, nb::object split_col_idx) {
          nb::object np = numpy();
          nb::object values = node_column_values(self, split_col_idx);
          // A NaN equals nothing, so its row lands on the right-hand side.
          nb::object left = bool_array(np.attr("equal")(values, split_value));
          nb::object right = bool_array(np.attr("not_equal")(values, split_value));
          return split_score(self, left, right, split_value, split_col_idx, false);
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  t.def("score_split_continuous",
        [](nb::handle self, nb::object split_value, nb::object split_col_idx) {
          nb::object np = numpy();
          nb::object values = node_column_values(self, split_col_idx);
          // Values 1, 2 and 3 split at 2 give 1 and 2 on the left and 3 on the right. Both
          // comparisons are false for a NaN, so neither mask is simply the other inverted.
          nb::object left = bool_array(np.attr("less_equal")(values, split_value));
          nb::object right = bool_array(np.attr("greater")(values, split_value));
          return split_score(self, left, right, split_value, split_col_idx, true);
        },
        nb::arg("split_value"), nb::arg("split_col_idx"));
  t.def("score_segment",
        [](nb::handle self, nb::object segment) {
          return score_against_population(self, masked(self.attr("y"), bool_array(segment)));
        },
        nb::arg("segment"));
  t.def("calculate_score", [](nb::handle self) {
    if (auto d = fast(self)) return nb::object(fast_score(self, *d));
    // Reached when there is no native data. The method is looked up on the instance, so a
    // subclass's score_segment is used, and reading mask may first build it from _rows.
    return nb::object(self.attr("score_segment")(self.attr("mask")));
  });
  // Native working data does not pickle; a restored node rebuilds it when needed.
  t.def("__getstate__", [](nb::handle self) {
    nb::dict own = instance_dict(self);
    // Unmade children exist only in the native tree, whose handle is dropped below, so they must
    // become objects first. Pickling each child then does the same one level down.
    if (own.contains("_tree") && !own.contains("children")) materialise_children(self);
    // The copy is shallow, but removing keys from it leaves the live node's dictionary whole.
    nb::dict state = nb::borrow<nb::dict>(own.attr("copy")());
    for (const char* k : {"_native", "_orders", "_tree"}) {
      if (state.contains(k)) PyDict_DelItemString(state.ptr(), k);
    }
    return state;
  });
  // The mask and row copies of a natively grown node, made when first read.
  t.def("__getattr__", [](nb::handle self, nb::str name) -> nb::object {
    std::string n = nb::cast<std::string>(name);
    nb::dict d = instance_dict(self);
    // Python calls this method only when ordinary lookup fails, so a value stored in the
    // dictionary is made once and later reads bypass it.
    if (n == "children" && d.contains("_tree")) return materialise_children(self);
    if ((n == "mask" || n == "x_mask" || n == "y_mask") && d.contains("_rows")) {
      nb::object rows = d["_rows"];
      nb::object x = d["x"];
      // With 5 table rows and _rows holding 1 and 3, the mask is false, true, false, true, false.
      if (n == "mask") {
        nb::object m = zero_mask(nb::len(x));
        m[rows] = true;
        d["mask"] = m;
      } else if (n == "x_mask") {
        // Rows are positions, hence iloc: index labels of the table play no part.
        d["x_mask"] = x.attr("iloc")[rows];
      } else {
        d["y_mask"] = numpy().attr("asarray")(d["y"])[rows];
      }
      return d[name];
    }
    // It has to be AttributeError, which hasattr and getattr with a default rely on.
    raise(PyExc_AttributeError, "'" + type_name_of(self) + "' object has no attribute '" + n + "'");
  }, nb::arg("name"));
  nb::object tree_cls = t.finish(nb::make_tuple(ravo_base), abcmeta);
  g_tree_cls = tree_cls.inc_ref().ptr();
  nb::dict marker_ns;
  marker_ns["__slots__"] = nb::make_tuple("rows", "orders");
  // Set by hand, as type() would otherwise take the module name from whichever Python frame is
  // running.
  marker_ns["__module__"] = "ravo_core.eda_decisiontree";
  g_node_rows_cls = ClassBuilder::builtin("type")("_NodeRows", nb::make_tuple(), marker_ns).inc_ref().ptr();
  m.attr("__all__") = nb::make_tuple("BaseEDADecisionTree", "RavoBaseEDADecisionTree", "RavoEDADecisionTree");
}

}  // namespace ravo::py
