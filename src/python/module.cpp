// The package front: loads every module in order, subscribes the database handlers,
// greets an interactive user and states the version and exported names.
#include "engine/settings.h"
#include "python/modules.h"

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

// Module path of each group of names the front imports, in import order.
const char* const kImports[][2] = {
    {"biasparams", "BiasParams"},
    {"pipeline", "Pipeline Step PipelineState"},
    {"store", "Store"},
};

// Copies the names out of ravo_core.<module> onto the root. `names` is split as Python's
// str.split() does, on runs of whitespace, so "Pipeline Step PipelineState" gives three
// attributes. A name the module lacks raises AttributeError, which aborts the import of the
// package.
void import_names(nb::module_& root, const char* module, const char* names) {
  nb::object mod = nb::module_::import_((std::string("ravo_core.") + module).c_str());
  nb::list list = nb::borrow<nb::list>(nb::str(names).attr("split")());
  for (nb::handle n : list) root.attr(n) = mod.attr(n);
}

}  // namespace

// An exception from any step here makes `import ravo_core` fail. The initialisers run before
// import_names, which looks the modules up by their dotted names, and the name list comes last
// because it tests what the module holds by then.
NB_MODULE(ravo_core, m) {
  using namespace ravo::py;
  m.attr("__doc__") = "\nRAVO CORE";
  m.attr("sys") = nb::module_::import_("sys");

  init_biasparams(m);
  init_events(m);
  init_store(m);
  init_pipeline(m);

  for (auto& row : kImports) import_names(m, row[0], row[1]);

  // The name is not in kImports, so it has to be on the root already when this line runs; where it
  // is absent the call is skipped.
  if (nb::hasattr(m, "register_db_handlers")) m.attr("register_db_handlers")();

  // Python defines sys.ps1 in interactive mode only, so a script that imports the package gets
  // False and no banner.
  bool interactive = nb::hasattr(m.attr("sys"), "ps1");
  m.attr("IS_INTERACTIVE") = interactive;
  if (interactive) {
    lookup("builtins", "print")(ravo::settings::banner());
  }
  // Set before the loop below: kAll lists "__version__", and the hasattr test would drop it if it
  // were not yet there.
  m.attr("__version__") = ravo::settings::kVersion;
  nb::list all;
  // A name in __all__ with no matching attribute would make `from ravo_core import *` raise
  // AttributeError, hence the test on each one. The order of kAll is kept.
  for (const char* name : kAll) {
    if (nb::hasattr(m, name)) all.append(nb::str(name));
  }
  m.attr("__all__") = all;
}
