// ravo_core.pipelines.evaluate_debias_pipeline: re-examines a debias pipeline's repaired
// dataset with the same identify method and answers with the results before and after the
// repair side by side.
#include "python/core/modules.h"
#include "python/pipelines/debias_shared.h"
#include "python/core/pipeline.h"

#include <deque>
#include <string>

namespace ravo::py {
namespace {

using namespace pipelines;

// Re-examines a debias pipeline's repaired data and offers each result next to its counterpart
// from before the repair. The constructor settles which data, debias and identify pipelines are
// used, seeds a store without parent, and passes steps and store to the base constructor. The
// getters are plain reads: an after-repair getter takes a key from this pipeline's store, and its
// before-repair twin takes the same key from the debias pipeline's store. Dataset and bias
// parameters are looked up in the own store first and then in the pipelines the evaluation was
// built on.
void evaluate_init(nb::handle self, nb::object data_pipeline, nb::object debias_pipeline,
                   nb::object identify_pipeline, nb::object steps, nb::object store, nb::object random_seed,
                   nb::kwargs kwargs) {
  // The keyword defaults to None but is required in practice. This test must come first, because
  // the two fallbacks below read attributes of the debias pipeline.
  if (!truthy(debias_pipeline)) raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
  nb::setattr(self, "debias_pipeline", debias_pipeline);
  // A pipeline given by the caller wins. Otherwise the one held by the debias pipeline is shared,
  // which keeps both examinations on the same identify method.
  nb::setattr(self, "data_pipeline", truthy(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline"));
  nb::setattr(self, "identify_pipeline",
              truthy(identify_pipeline) ? identify_pipeline : debias_pipeline.attr("identify_pipeline"));
  nb::setattr(self, "random_seed", random_seed);
  // A store of its own, without parent: the "after" getters never read the debias pipeline's results.
  nb::object st = or_default(store, [] { return lookup("ravo_core.store", "Store")(); });
  nb::object list = or_default(steps, [] {
    nb::list l;
    l.append(lookup("ravo_core.pipelines.debias_pipeline", "EvaluateSourcesBiasStep")());
    return nb::object(l);
  });
  // The list covers the six keys of the getter table in init_evaluate_debias_pipeline, so those
  // getters have an entry to read before a run. A new list is made in each turn of the loop, so
  // appending under one key cannot show up under another.
  for (const char* key : {"segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
                          "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
                          "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"})
    st.attr("set_default")(key, nb::list());
  for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
    st.attr("set_default")(key, nb::dict());
  // The debias pipeline is still recorded as parent of the pipeline, although its store is not a
  // parent of this store.
  base_init(self, kwargs, {{"steps", list}, {"store", st}, {"parent_pipeline", debias_pipeline}});
}

// Neither the pipeline nor its step stores a dataset or bias parameters: a store that lacks
// them answers with what the evaluation ran on, the debias pipeline's repaired dataset and
// the data pipeline's bias parameters.
nb::object evaluated_dataset(nb::handle self) {
  // A stored None counts as absent, exactly like a missing key.
  nb::object found = self.attr("store").attr("get")("dataset", nb::none());
  if (!found.is_none()) return found;
  return self.attr("debias_pipeline").attr("get_repaired_dataset")();
}

// The fallback goes through self.data_pipeline, so a data pipeline passed to the constructor takes
// precedence over the debias pipeline's own.
nb::object evaluated_bias_params(nb::handle self) {
  nb::object found = self.attr("store").attr("get")("bias_params", nb::none());
  if (!found.is_none()) return found;
  return self.attr("data_pipeline").attr("store").attr("bias_params");
}

}  // namespace

void init_evaluate_debias_pipeline(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.evaluate_debias_pipeline");
  m.attr("Pipeline") = pipeline_class();

  ClassBuilder c(m, "EvaluateDebiasPipeline",
                 "Pipeline evaluates the results of the debias process from the DebiasPipeline.\n\n"
                 "The identify method runs again on the debias pipeline's repaired dataset; each getter "
                 "ending in _before_repair reads the debias pipeline's results, its _after_repair twin "
                 "those of the evaluation.");
  c.attr("TYPE", nb::str("evaluate-debias"));
  c.def("__init__", &evaluate_init, nb::arg("data_pipeline") = nb::none(), nb::arg("debias_pipeline") = nb::none(),
        nb::arg("identify_pipeline") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(),
        nb::arg("random_seed") = 4, nb::arg("kwargs"));
  // Does nothing, since the constructor has already handed over the given steps or the default
  // one.
  c.def("init_steps", [](nb::handle) {});
  c.def("get_debias_params_all", &evaluated_bias_params, "used to return all bias params artefacts in project");
  c.def("get_dataset", &evaluated_dataset);
  c.def("auto_debias", [](nb::handle) { return nb::none(); },
        "The default place to generate a default debias pipeline.");
  const char* const pairs[][2] = {{"get_issues_list", "issues_dataframe_final"},
                                  {"get_corr_summary", "corr_dataframe_clean"},
                                  {"get_proxy_summary", "proxy_dataframe_clean"},
                                  {"get_profiler", "profiler_dataframe_clean"},
                                  {"get_profiler_top5", "profiler_dataframe_top5"},
                                  {"get_issues_summary", "issues_summary"}};
  // A deque leaves its elements in place when it grows at the end, so each c_str() pointer handed
  // to the builder stays valid. A vector could move its strings on growth and leave the earlier
  // pointers dangling.
  static std::deque<std::string> names;  // method names outlive the class set-up
  for (auto& p : pairs) {
    // Captured by value below: the pointer leads to a string literal, which outlives the local
    // table. The first row, for example, makes get_issues_list_after_repair and
    // get_issues_list_before_repair, both reading issues_dataframe_final.
    const char* key = p[1];
    c.def(names.emplace_back(std::string(p[0]) + "_after_repair").c_str(), store_getter(key));
    c.def(names.emplace_back(std::string(p[0]) + "_before_repair").c_str(),
          [key](nb::handle self) { return self.attr("debias_pipeline").attr("store").attr(key); });
  }
  c.def("get_identify_segment_labels", store_getter("segment_labels"),
        " Return segment labels from the Identify method ran on the repaired dataset");
  c.def("get_identify_segment_all_labels", [](nb::handle self) { return all_segment_labels(self.attr("store")); },
        " Return all segment labels from the Identify method ran on the repaired dataset");
  c.def(
      "get_identify_segment_by_label",
      [](nb::handle self, nb::object name) {
        // The dataset is passed as a function, so the fallback to the repaired dataset is
        // evaluated when segment_rows asks for it. The function refers to the local self and must
        // not be kept beyond this call.
        return segment_rows(self.attr("store"), name, [&] { return evaluated_dataset(self); });
      },
      nb::arg("name").none(),
      " Returns the rows in the dataset that were flagged by the Identify         method ran on the repaired "
      "dataset based on segment label ");
  finish_pipeline(c);
  m.attr("__all__") = nb::make_tuple("EvaluateDebiasPipeline");
}

}  // namespace ravo::py
