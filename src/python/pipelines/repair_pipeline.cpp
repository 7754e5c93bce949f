// ravo_core.pipelines.repair_pipeline: the pipeline that resamples the segments an identify
// pipeline found into a repaired dataset.
#include "python/core/modules.h"
#include "python/core/pipeline.h"

namespace ravo::py {
namespace {

using namespace pipelines;

// Sets up a pipeline object whose steps redraw training rows, and registers its Python class. The
// constructor puts the metrics and seed on the instance, derives its store from the given store
// and parent pipeline, picks the steps and passes them all to the shared base initialiser. The
// seed is read back from the pipeline when a segment is resampled.
void repair_init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store,
                 nb::object debias_metrics, nb::object random_seed, nb::kwargs kwargs) {
  nb::setattr(self, "debias_metrics", debias_metrics);
  nb::setattr(self, "random_seed", random_seed);
  nb::object st = chained_store(store, pipeline);
  default_metric_dicts(st);
  // None and an empty list both count as no steps, so either one gets a single unbiased-segment
  // step with ratio 1.
  if (!truthy(steps)) {
    nb::list list;
    list.append(lookup("ravo_core.pipelines.steps", "ResampleUnbiasedSegmentsStep")(nb::arg("ratio_resample") = 1));
    steps = list;
  }
  base_init(self, kwargs, {{"steps", steps}, {"store", st}, {"parent_pipeline", pipeline}});
}

}  // namespace

void init_repair_pipeline(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.repair_pipeline");
  m.attr("Pipeline") = pipeline_class();

  ClassBuilder c(m, "RepairResamplePipeline",
                 "Pipeline that repairs the training dataset by resampling the segments found by an identify pipeline");
  c.attr("TYPE", nb::str("repair"));
  c.def("__init__", &repair_init, nb::arg("pipeline") = nb::none(), nb::arg("steps") = nb::none(),
        nb::arg("store") = nb::none(), nb::arg("debias_metrics") = nb::none(), nb::arg("random_seed") = 4,
        nb::arg("kwargs"));
  // The lookup by key gives None for every key, and the full listing is a new empty list on each
  // call.
  c.def("get_debias_params_by_key", [](nb::handle, nb::object) { return nb::none(); }, nb::arg("key"),
        kByKeyDoc);
  c.def("get_debias_params_all", [](nb::handle) { return nb::list(); },
        kAllDoc);
  c.def("get_dataset", store_getter("dataset"));
  c.def("auto_debias", [](nb::handle) { return nb::none(); }, kAutoDebiasDoc);
  finish_pipeline(c);
  m.attr("__all__") = nb::make_tuple("RepairResamplePipeline");
}

}  // namespace ravo::py
