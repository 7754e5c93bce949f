// ravo_core.pipelines.data_pipeline: the baseline pipeline that fits a model on a dataset
// and measures it; the other bias pipelines build on its store.
#include "python/core/modules.h"
#include "python/core/pipeline.h"

namespace ravo::py {
namespace {

using namespace pipelines;

// Logged at the end of each successful construction, whether the data came from a loader or as a
// dataset.
constexpr const char* kRemovedColumnWarning =
    "Ravo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";

// Checks the arguments, puts the data into the store, then lets base_init set up the pipeline
// around that store. The arguments are checked before any attribute is set, so a rejected call
// leaves self as it was.
void data_init(nb::handle self, nb::object dataset_loader, nb::object dataset, nb::object bias_params,
               nb::object model, nb::object metrics, nb::object store, nb::object steps, nb::object refit,
               nb::kwargs kwargs) {
  if (!truthy(dataset_loader) && !truthy(dataset)) {
    raise(PyExc_ValueError, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
  }
  // Only a dataset needs separate bias parameters; a loader brings its own, read from its
  // bias_params attribute below.
  if (truthy(dataset) && !truthy(bias_params)) {
    raise(PyExc_ValueError, "A DataPipeline object needs bias parameters passed in the bias_params variable");
  }
  nb::setattr(self, "model",
              or_default(model, [] { return lookup("ravo_core.model", "DefaultRandomForestClassifier")(); }));
  nb::setattr(self, "metrics", or_default(metrics, [] {
                nb::list l;
                l.append(lookup("ravo_core.metrics", "true_pos_rate"));
                return nb::object(l);
              }));
  nb::object st = or_default(store, [] { return lookup("ravo_core.store", "Store")(); });
  nb::setattr(self, "dataset_loader", dataset_loader);
  nb::setattr(self, "refit", refit);
  // When both are given the dataset wins, and the loader is kept merely as an attribute of self.
  // An encoder reaches the store from a loader alone, so a pipeline built on a plain dataset gets
  // none here.
  if (truthy(dataset)) {
    nb::setattr(st, "dataset", dataset);
    nb::setattr(st, "bias_params", bias_params);
  } else {
    nb::setattr(st, "dataset", dataset_loader.attr("initial_dataset"));
    nb::setattr(st, "bias_params", dataset_loader.attr("bias_params"));
    nb::setattr(st, "encoder", dataset_loader.attr("encoder"));
  }
  nb::setattr(st, "model", model);
  st.attr("set_default")("repaired_datasets", nb::list());
  for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"}) {
    st.attr("set_default")(key, nb::dict());
  }
  // Comes after the store is filled and before the tag and the log are used.
  base_init(self, kwargs, {{"steps", steps}, {"store", st}});
  self.attr("add_tag")("data pipeline");
  nb::object log = self.attr("log");
  // A model that arrives fitted may have been trained on the validation rows, unless
  // fit_known_unseen() says otherwise. The evaluate-sources step raises that flag while it
  // constructs its own DataPipeline.
  const bool may_have_seen = truthy(self.attr("model").attr("model_fitted")) && !fit_known_unseen();
  // Recorded even when false: debias_init reads a missing entry as "may have seen" and a false one
  // as "has not".
  given_fitted_models()[self] = nb::bool_(may_have_seen);
  if (may_have_seen) log.attr("warning")(kDataLeakWarning);
  log.attr("warning")(kRemovedColumnWarning);
}

// Builds the default steps from the dataset in the store, so require_data has to pass first. Steps
// given by the caller are left alone. The training and validation parts are read from the dataset
// here, not when the steps run, so replacing the store's dataset afterwards does not change a list
// already built.
void data_init_steps(nb::handle self) {
  require_data(self);
  if (truthy(self.attr("steps"))) return;
  nb::module_ steps = nb::module_::import_("ravo_core.pipelines.steps");
  nb::object store = self.attr("store");
  nb::object dataset = store.attr("dataset");
  nb::list list;
  // The fit goes first because the metrics step gets no predictions (pred is None), just the
  // validation features and labels.
  list.append(steps.attr("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"),
                                         nb::arg("refit") = self.attr("refit")));
  list.append(steps.attr("CalculateMetricsStep")(
      nb::arg("x") = dataset.attr("x_valid"), nb::arg("pred") = nb::none(), nb::arg("label") = dataset.attr("y_valid"),
      nb::arg("protected") = dataset.attr("protected_valid"), nb::arg("bias_params") = store.attr("bias_params"),
      nb::arg("metrics") = self.attr("metrics")));
  list.append(steps.attr("DataPipelineKPIsStep")());
  // The identify phase of a debias pipeline needs binned data from this run, so dropping this step
  // would break pipelines built on top.
  list.append(steps.attr("BinningStep")());
  nb::setattr(self, "steps", list);
}

}  // namespace

void init_bias_pipelines(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.data_pipeline");
  m.attr("Pipeline") = pipeline_class();

  ClassBuilder c(m, "DataPipeline", "The Data Pipeline");
  c.attr("TYPE", nb::str("data"));
  c.def("__init__", &data_init, nb::arg("dataset_loader") = nb::none(), nb::arg("dataset") = nb::none(),
        nb::arg("bias_params") = nb::none(), nb::arg("model") = nb::none(), nb::arg("metrics") = nb::none(),
        nb::arg("store") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("refit") = false,
        nb::arg("kwargs"));
  c.def("init_steps", &data_init_steps);
  // Answers None for any key; the stored parameters are reached through get_debias_params_all.
  c.def("get_debias_params_by_key", [](nb::handle, nb::object) { return nb::none(); }, nb::arg("key"),
        kByKeyDoc);
  c.def("get_debias_params_all", store_getter("bias_params"), kAllDoc);
  c.def("get_dataset", store_getter("dataset"));
  // This getter and the two below read the pipeline's own `model` attribute at call time, not the
  // store's entry, so they follow a model replaced on the pipeline.
  c.def("get_model_architecture", [](nb::handle self) { return self.attr("model").attr("model_architecture"); },
        "Return the model's architecture");
  c.def("get_model_fit", [](nb::handle self) { return self.attr("model").attr("model_fitted"); },
        "Return the model's fit");
  c.def("get_model", [](nb::handle self) { return self.attr("model"); }, "Get the model from the pipeline");
  c.def("auto_debias", [](nb::handle) { return nb::none(); }, kAutoDebiasDoc);
  finish_pipeline(c);
  m.attr("__all__") = nb::make_tuple("DataPipeline");

  // The address of each initialiser is tested first, so a build without that module skips it
  // instead of calling through null. Both come after DataPipeline has been defined.
  if (init_identify_pipelines) init_identify_pipelines(root);
  if (init_repair_pipeline) init_repair_pipeline(root);
}

}  // namespace ravo::py
