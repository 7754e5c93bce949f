// The package front: loads every module in order, subscribes the database handlers,
// greets an interactive user and states the version and exported names.
#include "engine/core/settings.h"
#include "python/core/modules.h"

namespace {

// Exported names, in order; a name whose module is not part of this build is skipped.
const char* const kAll[] = {
    "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "ProxyIssueDecisionTree",
    "CorrelationIssueDecisionTree", "SkewIssueDecisionTree", "SimpleDataset", "SimpleDatasetBuilder",
    "RavoEDADecisionTree", "BiasEDAPipeline", "dataset_loader_from_csv", "split_dataset", "guess_cont_cat_col",
    "save_obj", "load_obj", "flag_biased_groups", "abscorrcoef", "safecorrcoef", "Dropna", "EncodeLabels",
    "ConvertUnknownToNaN", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto", "RepairResamplePipeline", "ResampleBiasedSegmentsStep",
    "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset",
    "Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression",
    "accuracy", "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
    "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
    "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
    "CalculateRepairedMetricsStep", "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep",
    "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
    "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep", "get_current_project", "get_all_projects", "set_current_project",
    "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "__version__", "get_current_project",
    "get_all_projects", "set_current_project", "Project", "ravo_login", "ravo_logout", "individual_fairness",
    "individual_fairness_cf",
};

// Each group of names the front imports, from its module, in import order.
const char* const kImports[][2] = {
    {"biasparams", "BiasParams"},
    {"decisiontree", "ProxyIssueDecisionTree CorrelationIssueDecisionTree SkewIssueDecisionTree"},
    {"eda_decisiontree", "RavoEDADecisionTree"},
    {"dataset", "Dataset"},
    {"simple_dataset", "SimpleDataset SimpleDatasetBuilder"},
    {"dataset_loader", "DatasetLoader dataset_loader_from_csv dataset_loader_from_pandas"},
    {"metrics",
     "accuracy demographic_parity equal_odds_tnr equal_odds_tpr equal_opportunity metric_diff metric_protected "
     "true_neg_rate true_pos_rate predictions_changed individual_fairness individual_fairness_cf"},
    {"model", "DefaultLogisticRegression DefaultRandomForestClassifier DefaultXGBoostClassifier Model"},
    {"pipeline", "Pipeline Step PipelineState"},
    {"pipelines", nullptr},
    {"store", "Store"},
    {"transforms", "Dropna EncodeLabels ConvertUnknownToNaN"},
    {"utils",
     "flag_biased_groups guess_cont_cat_col load_obj save_obj split_dataset load_sample abscorrcoef "
     "safecorrcoef"},
    {"project", "get_current_project get_all_projects set_current_project Project"},
    {"db.handlers", "register_db_handlers"},
    {"saas", "ravo_login ravo_logout"},
};

// ravo_core.pipelines: each group of names from its module, then __all__.
const char* const kPipelineImports[][2] = {
    {"data_pipeline", "DataPipeline"},
    {"debias_pipeline", "DebiasPipeline EvaluateSourcesBiasStep"},
    {"identify_pipeline", "IdentifyBiasSources IdentifyFeatureLeakPipeline"},
    {"identify_pipeline_auto", "IdentifyBiasSourcesAuto IdentifyFeatureLeakPipelineAuto"},
    {"repair_pipeline", "RepairResamplePipeline"},
    {"evaluate_debias_pipeline", "EvaluateDebiasPipeline"},
    {"eda_pipeline", "BiasEDAPipeline"},
    {"infer_protected_pipeline", "InferProtectedDataPipeline"},
    {"steps",
     "CalculateMetricsStep FitModelStep FitSegmentStep GetGroupLabelStep RankBiasedSegmentsStep "
     "CalculateRepairedMetricsStep FitRepairedModelStep ResampleBiasedSegmentsStep ResampleCustomSegmentsStep "
     "ResampleUnbiasedSegmentsStep make_repaired_dataset resample_group CalculatePipelineChangeStatsStep "
     "BinningStep make_binned_dataset NearestNeighborsStep DebiasPipelineKPIsStep DataPipelineKPIsStep "
     "ProfilerStep ProtectedStatsStep TargetLeakageStep DemographicLeakageStep"},
};

// Decides what the root package takes over from the pipelines package. A new step thus needs an
// entry in kPipelineImports to be copied, one here to reach the root, and one in kAll to be listed
// in the root's `__all__`.
const char* const kPipelinesAll[] = {
    "DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "RepairResamplePipeline",
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
    "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
    "DebiasPipelineKPIsStep", "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep",
    "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline",
    "BiasEDAPipeline",
};

// Copies the names of a group into `into`; names a partial build lacks are skipped.
void import_names(nb::handle into, const std::string& module, const char* names) {
  // Looks the module up among those already loaded and never imports it, so the set-up functions
  // must have run before. Null without an error means that the module is not there.
  PyObject* mod = PyImport_GetModule(nb::str(module.c_str()).ptr());
  if (!mod) {
    if (PyErr_Occurred()) throw nb::python_error();
    return;
  }
  // The lookup returned a new reference, which is taken over here and released when `m` goes out
  // of scope.
  nb::object m = nb::steal(mod);
  // Splits on whitespace, so an empty string gives no names. Where a group is written as several
  // adjacent literals, each needs its trailing space: without it two names merge into one that no
  // module has, and both are skipped without an error.
  nb::list list = nb::borrow<nb::list>(nb::str(names).attr("split")());
  for (nb::handle n : list) {
    if (nb::hasattr(m, nb::str(n).c_str())) nb::setattr(into, n, m.attr(n));
  }
}

// Keeps the order and any repeats of the given array. It tests the module as it is at the time of
// the call, so names must be set before this runs.
template <size_t N>
nb::list present(nb::handle module, const char* const (&names)[N]) {
  nb::list all;
  for (const char* name : names) {
    if (nb::hasattr(module, name)) all.append(nb::str(name));
  }
  return all;
}

}  // namespace

// Builds the package in stages that rely on each other: first the single modules, then the
// pipelines package that gathers names from them, then the root names, and last the list of
// exports.
NB_MODULE(ravo_core, m) {
  using namespace ravo::py;
  // Process-wide singletons (engine, sessions) live until exit by design.
  nb::set_leak_warnings(false);
  m.attr("__doc__") = "\nRAVO CORE";
  m.attr("sys") = nb::module_::import_("sys");

  // Modules are made in dependency order; each one's set-up runs here.
  for (auto init : {init_biasparams, init_events, init_store, init_transforms, init_utils, init_dataset,
                    init_dataset_loader, init_simple_dataset, init_metrics, init_model, init_pipeline,
                    init_db_serializer, init_db_models, init_db_migrate, init_project, init_decisiontree,
                    init_eda_decisiontree, init_steps_model, init_steps, init_steps_segments, init_steps_analysis, init_bias_pipelines,
                    init_debias_pipelines, init_eda_pipeline,
                    init_db_handlers, init_saas}) {
    // A null entry is skipped instead of called, which lets the list name a set-up function that
    // has no definition behind it.
    if (init) init(m);
  }

  // Module functions look like plain functions (own help text, signature, pickled by name).
  nb::object modules = lookup("sys", "modules");
  // `keys()` returns a separate list, so the loop is not disturbed if sys.modules changes while
  // functions are being dressed.
  for (nb::handle key : nb::borrow<nb::dict>(modules).keys()) {
    std::string name = nb::cast<std::string>(key);
    // A match at position 0 is a prefix test. The dot matters: "ravo_core.utils" matches, while
    // "ravo_core" itself and a name such as "ravo_core_extra" do not.
    if (name.rfind("ravo_core.", 0) == 0) dress_module_functions(modules[key]);
  }

  // Made after the dressing loop, which is enough because the names copied into it refer to the
  // same function objects that were dressed in their own modules.
  nb::module_ pipelines = submodule(m, "pipelines", nullptr, true);
  for (auto& row : kPipelineImports) import_names(pipelines, std::string("ravo_core.pipelines.") + row[0], row[1]);
  pipelines.attr("__all__") = present(pipelines, kPipelinesAll);

  for (auto& row : kImports) {
    // The pipelines row has no name list, and a null pointer must not reach import_names, which
    // would build a string from it. Its names are copied by the loop below instead.
    if (row[1]) import_names(m, std::string("ravo_core.") + row[0], row[1]);
    else import_names(m, "ravo_core.pipelines", "");
  }
  // No check for missing names is needed, as `present` put only existing attributes in this list.
  // Running after the imports above, it would replace a root attribute of the same name.
  for (nb::handle name : nb::borrow<nb::list>(pipelines.attr("__all__"))) m.attr(name) = pipelines.attr(name);

  // The function reaches the root through the db.handlers row of kImports, so this call has to
  // follow that loop. If the name was not imported, no handlers are subscribed and loading goes
  // on.
  if (nb::hasattr(m, "register_db_handlers")) m.attr("register_db_handlers")();

  // Python defines sys.ps1 only in interactive mode, so scripts load the package without printing
  // the banner.
  bool interactive = nb::hasattr(m.attr("sys"), "ps1");
  m.attr("IS_INTERACTIVE") = interactive;
  if (interactive) lookup("builtins", "print")(ravo::settings::banner());
  m.attr("__version__") = ravo::settings::kVersion;
  // Must stay last: kAll contains `__version__`, which would be missing from the exports if the
  // list were made before the line above sets it.
  m.attr("__all__") = present(m, kAll);
}
