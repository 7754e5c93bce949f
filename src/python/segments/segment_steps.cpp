// ravo_core.pipelines.steps, segment share: registers the module functions and gives the
// segment labelling, fitting, ranking, resampling and nearest-neighbour step classes
// (declared by steps.cpp) their `execute`, from the files named in segment_shared.h.
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"
#include "python/core/modules.h"

#include <string>

namespace ravo::py {

using namespace segment_steps;

namespace {

// Takes the class from the module by name, so it must already exist there: a missing one raises
// AttributeError at import. Each wrapper captures f by value because the Python function outlives
// this call. With kwargs true, extra keyword arguments are accepted and dropped; with false,
// Python callers get a TypeError for them.
template <typename F>
void set_execute(nb::module_ m, const char* cls, F&& f, bool kwargs) {
  nb::object c = m.attr(cls);
  nb::object fn = kwargs ? nb::cpp_function(
                               [f](nb::handle self, nb::object log, nb::object pipeline, nb::kwargs) {
                                 f(self, log, pipeline);
                               },
                               nb::name("execute"), nb::is_method(), nb::arg("log"), nb::arg("pipeline"),
                               nb::arg("kwargs"))
                         : nb::cpp_function([f](nb::handle self, nb::object log,
                                                nb::object pipeline) { f(self, log, pipeline); },
                                            nb::name("execute"), nb::is_method(), nb::arg("log"), nb::arg("pipeline"));
  // Setting the attribute on the finished class also reaches instances and subclasses, unless they
  // have an execute of their own.
  nb::setattr(c, "execute", as_function(fn, m.attr("__name__"), std::string(cls) + ".execute"));
}

}  // namespace

void init_steps_segments(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  m.def("generate_cluster_labels", &generate_cluster_labels, nb::arg("data"), nb::arg("seed") = 2,
        nb::arg("kwargs"), "Cluster labels of the rows of data (k-means on the unscaled columns).");
  // The Python keyword is "protected", which C++ reserves, so the C++ parameter is spelled
  // protected_.
  m.def("resample_group", &resample_group, nb::arg("data"), nb::arg("label"), nb::arg("protected"),
        nb::arg("positive_outcome"), nb::arg("negative_outcome"), nb::arg("privileged"), nb::arg("unprivileged"),
        nb::arg("ratio"), nb::arg("random_seed"),
        "Resample the protected-group by outcome cells of one segment so that, per outcome, both groups\n"
        "have the same number of rows; returns (rows, labels, protected values, cell positions).");
  m.def("make_repaired_dataset", &make_repaired_dataset, nb::arg("parent_dataset"), nb::arg("x_train_r"),
        nb::arg("y_train_r"), nb::arg("protected_train_r"), nb::arg("x_valid_r"), nb::arg("y_valid_r"),
        nb::arg("protected_valid_r"), nb::arg("col"), nb::arg("name"),
        "A Dataset of repaired arrays that continues the parent dataset's history.");

  // The extra reference is held for the life of the process. It keeps this pointer valid for later
  // identity checks even after Python code puts another split_dataset in the module.
  own_split_function() = m.attr("split_dataset").inc_ref().ptr();
  set_execute(m, "GetGroupLabelStep", group_label_execute, false);
  set_execute(m, "FitSegmentStep", fit_segment_execute, false);
  set_execute(m, "RankBiasedSegmentsStep", rank_execute, true);
  // Both ranked steps share one body. The lambdas bind the kind and the biased flag, which have to
  // agree, and leave the three-argument form that set_execute calls.
  set_execute(
      m, "ResampleBiasedSegmentsStep",
      [](nb::handle s, nb::handle l, nb::handle p) { resample_ranked_execute(kBiased, true, s, l, p); }, true);
  set_execute(
      m, "ResampleUnbiasedSegmentsStep",
      [](nb::handle s, nb::handle l, nb::handle p) { resample_ranked_execute(kUnbiased, false, s, l, p); }, true);
  set_execute(m, "ResampleCustomSegmentsStep", resample_custom_execute, true);
  set_execute(m, "GetTreeSegmentLabelStep", tree_label_execute, false);
  set_execute(m, "NearestNeighborsStep", nearest_neighbors_execute, false);
}

}  // namespace ravo::py
