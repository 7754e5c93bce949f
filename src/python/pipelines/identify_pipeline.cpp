// ravo_core.pipelines.identify_pipeline and .identify_pipeline_auto: the pipelines that look
// for sources of bias and for feature leakage in the segments of a dataset's training part.
#include "python/core/modules.h"
#include "python/core/pipeline.h"

#include <algorithm>
#include <vector>

namespace ravo::py {
namespace {

using namespace pipelines;

// Defines four pipelines that cut a dataset into segments and examine these for bias or for
// leakage, each purpose with one variant that groups by given settings and one that uses a tree
// search. A constructor first puts its models and metrics on the pipeline, then identify_base_init
// builds the default steps from them, labelling before analysis, and chains the store to the given
// pipeline. Running is left to the base class except in IdentifyBiasSources, which first adopts
// its parent's model. from_debias_pipeline builds either bias pipeline over a repaired dataset,
// using a child of the debias store.
nb::object step(const char* name) { return lookup("ravo_core.pipelines.steps", name); }

// Builds another classifier on each call, so two pipelines constructed without an identify model
// do not fit the same object.
nb::object new_model() { return lookup("ravo_core.model", "DefaultRandomForestClassifier")(); }

// The list holds the metric function itself, not a result of calling it.
nb::object one_metric_list(const char* name) {
  nb::list l;
  l.append(lookup("ravo_core.metrics", name));
  return l;
}

// Fit, rank, profile and protected statistics: the steps after the labelling of both
// bias-source pipelines; they differ only in the smallest group size.
void append_analysis_steps(nb::list steps, nb::handle self, nb::handle train_model_segment, nb::handle cutoff,
                           nb::handle group_threshold) {
  // Model and metrics are read back from the pipeline, so the caller must have set them before the
  // steps are built. bias_source_init does this, and its defaults thereby reach the step too.
  steps.append(step("FitSegmentStep")(nb::arg("model") = self.attr("model"),
                                      nb::arg("fit_metrics") = self.attr("fit_metrics"),
                                      nb::arg("bias_metric") = self.attr("bias_metric"),
                                      nb::arg("train_model_segment") = train_model_segment));
  steps.append(step("RankBiasedSegmentsStep")(nb::arg("cutoff") = cutoff));
  // The mean function is passed uncalled for the step to apply. The same group_threshold goes to
  // this step and the next, so both work with one smallest group size: 1000 for
  // IdentifyBiasSources, min_cluster_size for the automatic variant.
  steps.append(step("ProfilerStep")(nb::arg("descriptive_metric") = numpy().attr("mean"),
                                    nb::arg("index_threshold") = 20, nb::arg("limited_features_threshold") = 0.2,
                                    nb::arg("group_threshold") = group_threshold));
  steps.append(step("ProtectedStatsStep")(nb::arg("sampling_threshold") = 80, nb::arg("skew_threshold") = 0.2,
                                          nb::arg("limited_features_threshold") = 0.2,
                                          nb::arg("correlation_threshold") = 0.2, nb::arg("proxy_threshold") = 0.5,
                                          nb::arg("group_threshold") = group_threshold));
}

// Both leakage steps get the same metric and limits. The group threshold is fixed at 1000 here, so
// neither leakage pipeline lets its caller choose it by keyword.
void append_leakage_steps(nb::list steps, nb::handle issue_metric) {
  for (const char* name : {"TargetLeakageStep", "DemographicLeakageStep"}) {
    steps.append(step(name)(nb::arg("issue_metric") = issue_metric, nb::arg("issue_threshold") = 0.9,
                            nb::arg("group_threshold") = 1000));
  }
}

// Used by the two variants whose grouping comes from the caller; the values are forwarded
// unchanged, None included.
nb::object group_label_step(nb::handle group_def, nb::handle nr_groups, nb::handle cluster_labels) {
  return step("GetGroupLabelStep")(nb::arg("group_def") = group_def, nb::arg("nr_groups") = nr_groups,
                                   nb::arg("cluster_labels") = cluster_labels);
}

// The two automatic variants differ in what they pass: 0.5 and min_cluster_size when looking for
// bias, 0.6 and a fixed 1000 when looking for leakage. The remaining limits are common to both.
nb::object tree_label_step(double proxy_threshold, nb::handle group_threshold) {
  return step("GetTreeSegmentLabelStep")(nb::arg("proxy_threshold") = proxy_threshold,
                                         nb::arg("skew_threshold") = 0.2, nb::arg("correlation_threshold") = 0.2,
                                         nb::arg("group_threshold") = group_threshold, nb::arg("max_tree_depth") = 5);
}

// What every identify constructor does after its own attributes: the default steps unless
// steps are given, the store with the metric dictionaries readable from it, then the base
// constructor (`name` only where the class takes it as its own keyword).
template <typename MakeSteps>
void identify_base_init(nb::handle self, nb::object steps, MakeSteps&& make_steps, nb::handle store,
                        nb::handle pipeline, nb::handle kwargs, nb::handle name = nb::handle()) {
  // Given steps replace the default list as a whole; no labelling or analysis step is added to
  // them. An empty list counts as none given. make_steps is called in this branch alone, so
  // default steps are not constructed when they would be thrown away.
  if (!truthy(steps)) {
    nb::list list;
    make_steps(list);
    steps = list;
  }
  // The store is chained and given its metric dictionaries before the base constructor receives
  // it.
  nb::object st = chained_store(store, pipeline);
  default_metric_dicts(st);
  // An invalid handle means that the class has no name keyword of its own, in which case a name
  // given by the caller stays in kwargs. A Python None is a valid handle and is passed on as the
  // name.
  if (name.is_valid()) {
    base_init(self, kwargs, {{"name", name}, {"steps", steps}, {"store", st}, {"parent_pipeline", pipeline}});
  } else {
    base_init(self, kwargs, {{"steps", steps}, {"store", st}, {"parent_pipeline", pipeline}});
  }
}

// The keywords both bias-source constructors share.
struct BiasSourceArgs {
  // These are borrowed handles that own nothing, so the struct must not outlive the constructor
  // call whose arguments it points to. Both callers fill it by position, and as the fields share
  // one type, a changed order would still compile and quietly mix up the arguments.
  nb::handle pipeline, identify_model, train_model_segment, steps, store, fit_metrics, bias_metric, cutoff,
      random_seed, kwargs, name;
};

// Both bias-source constructors: the identify model and metrics, the class's labelling step
// followed by the analysis steps, the store and base constructor, then the fitted-model warning.
template <typename MakeLabelStep>
void bias_source_init(nb::handle self, MakeLabelStep&& label_step, nb::handle group_threshold,
                      const BiasSourceArgs& a) {
  // Model, metrics and seed are set before identify_base_init runs, because the step list built in
  // there reads the model and both metrics from the pipeline.
  nb::setattr(self, "model", or_default(a.identify_model, new_model));
  nb::setattr(self, "fit_metrics", or_default(a.fit_metrics, [] { return one_metric_list("accuracy"); }));
  // Unlike fit_metrics, this is a single function and not a list.
  nb::setattr(self, "bias_metric",
              or_default(a.bias_metric, [] { return lookup("ravo_core.metrics", "true_pos_rate"); }));
  nb::setattr(self, "random_seed", a.random_seed);
  identify_base_init(
      self, nb::borrow(a.steps),
      [&](nb::list list) {
        // This runs inside identify_base_init, and only if no steps were given. The labelling step
        // must come first, as the analysis steps are meant to follow it.
        list.append(label_step());
        append_analysis_steps(list, self, a.train_model_segment, a.cutoff, group_threshold);
      },
      a.store, a.pipeline, a.kwargs, a.name);
  // The model is read back from the pipeline, so the check covers the default model as well as a
  // given one.
  warn_if_fitted(self, self.attr("model"));
}

// ---- IdentifyBiasSources ----------------------------------------------------------------

void identify_init(nb::handle self, nb::object pipeline, nb::object identify_model, nb::object train_model_segment,
                   nb::object nr_groups, nb::object cluster_labels, nb::object group_def, nb::object steps,
                   nb::object store, nb::object fit_metrics, nb::object bias_metric, nb::object cutoff,
                   nb::object random_seed, nb::kwargs kwargs) {
  // The label step is wrapped in a function so that it is built only with the default steps. The
  // invalid handle at the end says that this class takes no name keyword.
  bias_source_init(
      self, [&] { return group_label_step(group_def, nr_groups, cluster_labels); }, nb::int_(1000),
      {pipeline, identify_model, train_model_segment, steps, store, fit_metrics, bias_metric, cutoff, random_seed,
       kwargs, nb::handle()});
}

// Pipelines whose algorithm name is being asked for in this thread: an unrecorded pipeline's
// parent can lead back to it, and the question must end.
thread_local std::vector<PyObject*> asking;

// Passes the question on to the parent and answers None when there is none. If A's parent leads
// back to A, the first call notes A, the inner call finds it noted and returns None, and that None
// travels back out as the answer. The list belongs to the thread, so another thread asking the
// same pipeline is not mistaken for a loop.
nb::object identify_algorithm_name(nb::handle self) {
  if (std::find(asking.begin(), asking.end(), self.ptr()) != asking.end()) return nb::none();
  nb::object parent = self.attr("parent");
  if (!truthy(parent)) return nb::none();
  asking.push_back(self.ptr());
  try {
    // The entry is removed on success and on failure alike. One left behind would make later
    // questions about this pipeline on the same thread answer None. Nested calls remove their own
    // entries before returning, so the last entry is again this pipeline.
    nb::object name = parent.attr("get_algorithm_class_name")();
    asking.pop_back();
    return name;
  } catch (...) {
    asking.pop_back();
    throw;
  }
}

// The parent's model is adopted only once the project allows the run, so a refused run
// changes nothing and records no modification.
void identify_run(nb::handle self) {
  // A refused run returns quietly, without raising an exception.
  if (!pipeline_run_permitted(self)) return;
  nb::object parent = self.attr("parent");
  // Without a parent, or with a parent that has no model, the pipeline keeps its own model and
  // still runs its steps.
  if (truthy(parent) && has_attr(parent, "model")) {
    self.attr("log").attr("info")("Using parent model");
    // The model is replaced before the event is raised, so whoever handles the event finds the
    // adopted model on the pipeline.
    nb::setattr(self, "model", parent.attr("model"));
    raise_event("PIPELINE_MODIFIED", self);
  }
  pipeline_run_steps(self);
}

// A pipeline of class `cls` on the repaired dataset of `debias_pipeline` (the one its own run
// made, for a pipeline that can tell; else the last one in its store). Its store
// reads the rest through the debias store but keeps segment keys and thresholds of its own:
// its segments describe another table and must not extend the debias pipeline's lists.
nb::object from_debias_pipeline(nb::handle cls, nb::object debias_pipeline, nb::object identify_model,
                                nb::kwargs kwargs) {
  nb::object debias_store = debias_pipeline.attr("store");
  nb::object store = lookup("ravo_core.store", "Store")(debias_store);
  nb::object repaired = has_attr(debias_pipeline, "get_repaired_dataset")
                            ? debias_pipeline.attr("get_repaired_dataset")()
                            : nb::object(debias_store.attr("repaired_datasets")[nb::int_(-1)]);
  // The new pipeline gets the data pipeline as its parent, while its store gets the debias store
  // as parent: the two chains differ on purpose of use and must not be merged.
  nb::object data_pipeline = debias_pipeline.attr("data_pipeline");
  // The keywords are copied, so the entries added below do not end up in the received dictionary.
  nb::dict kw;
  for (auto [k, v] : kwargs) kw[k] = v;
  // These three keywords are filled in by this function. A caller who passes store, for example,
  // gets a TypeError in the manner of Python's own duplicate argument error, instead of having the
  // value overwritten without notice.
  for (const char* own : {"pipeline", "identify_model", "store"}) {
    if (kw.contains(own)) {
      raise(PyExc_TypeError, std::string("from_debias_pipeline() got multiple values for keyword argument '") + own + "'");
    }
  }
  // These writes go to the new child store and come after the keyword check, so a rejected call
  // does not get this far. The fresh dictionary and lists take the place of the inherited ones.
  nb::setattr(store, "dataset", repaired);
  nb::setattr(store, "segment_labels", nb::dict());
  nb::setattr(store, "all_segment_labels", nb::list());
  nb::setattr(store, "thresholds", nb::list());
  kw["pipeline"] = data_pipeline;
  kw["identify_model"] = identify_model;
  kw["store"] = store;
  // Calling cls instead of a fixed class lets both bias pipelines, and their subclasses, share
  // this function. PyObject_Call returns a new reference, which steal takes over; null means that
  // a Python error is already set.
  PyObject* r = PyObject_Call(cls.ptr(), nb::make_tuple().ptr(), kw.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

constexpr const char* kFromDebiasDoc =
    "Create a new identify pipeline from a debias pipeline, to examine its last repaired dataset.";

// Getters both bias-source pipelines answer.
void def_bias_source_getters(ClassBuilder& c) {
  // Some getters differ in name from the store key behind them: get_issues returns issues_summary,
  // and get_profile returns the top5 table.
  c.def("get_debias_params_by_key", &bias_param_field, nb::arg("key"), kByKeyDoc);
  c.def("get_debias_params_all", store_getter("bias_params"), kAllDoc);
  c.def("get_issues", store_getter("issues_summary"));
  c.def("get_profile", store_getter("profiler_dataframe_top5"));
  c.def("get_dataset", store_getter("dataset"));
  c.def("auto_debias", [](nb::handle) { return nb::none(); }, kAutoDebiasDoc);
}

// Differs from the bias-source getters in having get_issues_all and no auto_debias.
void def_leak_getters(ClassBuilder& c) {
  c.def("get_debias_params_by_key", &bias_param_field, nb::arg("key"), kByKeyDoc);
  c.def("get_debias_params_all", store_getter("bias_params"), kAllDoc);
  c.def("get_profile", store_getter("profiler_dataframe_top5"));
  c.def("get_dataset", store_getter("dataset"));
  // Returns a pair in a fixed order, target leakage first and demographic leakage second.
  c.def("get_issues_all", [](nb::handle self) {
    nb::object store = self.attr("store");
    return nb::make_tuple(store.attr("target_leakage_data"), store.attr("demographic_leakage_data"));
  });
  c.def("get_issues", store_getter("issues_summary"));
}

// ---- IdentifyFeatureLeakPipeline ----------------------------------------------------------

void feature_leak_init(nb::handle self, nb::object pipeline, nb::object nr_groups, nb::object cluster_labels,
                       nb::object group_def, nb::object steps, nb::object store, nb::object issue_metric,
                       nb::object random_seed, nb::kwargs kwargs) {
  // Set before identify_base_init, because the leakage steps built there read issue_metric from
  // the pipeline. The default is the numpy function itself, uncalled.
  nb::setattr(self, "issue_metric", or_default(issue_metric, [] { return numpy().attr("corrcoef"); }));
  nb::setattr(self, "random_seed", random_seed);
  identify_base_init(
      self, steps,
      [&](nb::list list) {
        // One labelling step, then the two leakage steps, in the order in which they are appended.
        list.append(group_label_step(group_def, nr_groups, cluster_labels));
        append_leakage_steps(list, self.attr("issue_metric"));
      },
      store, pipeline, kwargs);
  self.attr("add_tag")("IdentifyDataLeakage");
}

// ---- IdentifyBiasSourcesAuto --------------------------------------------------------------

void identify_auto_init(nb::handle self, nb::object pipeline, nb::object identify_model,
                        nb::object train_model_segment, nb::object steps, nb::object store, nb::object fit_metrics,
                        nb::object bias_metric, nb::object cutoff, nb::object name, nb::object random_seed,
                        nb::object min_cluster_size, nb::kwargs kwargs) {
  // min_cluster_size is used twice: for the tree labelling and as group threshold of the analysis.
  // With 200, the labelling, profiler and protected statistics steps all receive 200. The name is
  // always forwarded, even when it is None.
  bias_source_init(
      self, [&] { return tree_label_step(0.5, min_cluster_size); }, min_cluster_size,
      {pipeline, identify_model, train_model_segment, steps, store, fit_metrics, bias_metric, cutoff, random_seed,
       kwargs, name});
}

// ---- IdentifyFeatureLeakPipelineAuto ------------------------------------------------------

void feature_leak_auto_init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store,
                            nb::object issue_metric, nb::object random_seed, nb::kwargs kwargs) {
  // As in the manual variant, the metric has to be on the pipeline before the leakage steps are
  // built.
  nb::setattr(self, "issue_metric", or_default(issue_metric, [] { return numpy().attr("corrcoef"); }));
  nb::setattr(self, "random_seed", random_seed);
  identify_base_init(
      self, steps,
      [&](nb::list list) {
        // No group settings are taken from the caller here; the segments come from the tree
        // labelling with fixed limits.
        list.append(tree_label_step(0.6, nb::int_(1000)));
        append_leakage_steps(list, self.attr("issue_metric"));
      },
      store, pipeline, kwargs);
  self.attr("add_tag")("IdentifyDataLeakageAuto");
}

// Used for the group_def defaults. Each list is made once at registration, so calls that leave the
// keyword out receive the same list object.
nb::list string_list(std::initializer_list<const char*> items) {
  nb::list l;
  for (const char* s : items) l.append(nb::str(s));
  return l;
}

}  // namespace

void init_identify_pipelines(nb::module_& root) {
  // The shared default identify models of from_debias_pipeline. Without an estimator library
  // none can be built: these two modules then cannot load, and the rest of the package still does.
  nb::object manual_default, auto_default;
  try {
    // One model for each module, so the manual and the automatic class do not share a default.
    // Within a class, from_debias_pipeline calls that leave out identify_model do share it,
    // whereas the plain constructor makes a new model each time.
    manual_default = new_model();
    auto_default = new_model();
  } catch (nb::python_error& e) {
    // A TypeError alone is taken to mean that no estimator can be built; other errors still stop
    // the load. The return comes before the first submodule call, so no half-filled module is left
    // behind.
    if (!e.matches(PyExc_TypeError)) throw;
    return;
  }
  nb::object pipeline_cls = pipeline_class();
  {
    nb::module_ m = submodule(root, "pipelines.identify_pipeline");
    m.attr("Pipeline") = pipeline_cls;

    ClassBuilder c(m, "IdentifyBiasSources", "Pipeline that looks for sources of bias in the segments of the training dataset");
    c.attr("TYPE", nb::str("identify"));
    // The arguments are bound by position, so their order here must match the parameters of
    // identify_init. The same holds for the other constructors below.
    c.def("__init__", &identify_init, nb::arg("pipeline") = nb::none(), nb::arg("identify_model") = nb::none(),
          nb::arg("train_model_segment") = false, nb::arg("nr_groups") = nb::none(),
          nb::arg("cluster_labels") = nb::none(), nb::arg("group_def") = string_list({"unsupervised", "feature_level"}),
          nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(), nb::arg("fit_metrics") = nb::none(),
          nb::arg("bias_metric") = nb::none(), nb::arg("cutoff") = 0.4, nb::arg("random_seed") = 4,
          nb::arg("kwargs"));
    c.def("get_algorithm_class_name", &identify_algorithm_name);
    c.classmethod("from_debias_pipeline", &from_debias_pipeline, nb::arg("cls"), nb::arg("debias_pipeline"),
                  nb::arg("identify_model") = manual_default, nb::arg("kwargs"), kFromDebiasDoc);
    def_bias_source_getters(c);
    // This is the one class of the four that replaces run, for the sake of the parent's model.
    c.def("run", &identify_run);
    finish_pipeline(c);

    ClassBuilder f(m, "IdentifyFeatureLeakPipeline",
                   "Pipeline that evaluates the segments of the training dataset for target and demographic leakage");
    f.attr("TYPE", nb::str("identify-feature-leak"));
    // The default grouping starts with cluster_level here and with unsupervised in the bias
    // pipeline.
    f.def("__init__", &feature_leak_init, nb::arg("pipeline") = nb::none(), nb::arg("nr_groups") = nb::none(),
          nb::arg("cluster_labels") = nb::none(),
          nb::arg("group_def") = string_list({"cluster_level", "feature_level"}), nb::arg("steps") = nb::none(),
          nb::arg("store") = nb::none(), nb::arg("issue_metric") = nb::none(), nb::arg("random_seed") = 4,
          nb::arg("kwargs"));
    def_leak_getters(f);
    finish_pipeline(f);
    m.attr("__all__") = nb::make_tuple("IdentifyBiasSources", "IdentifyFeatureLeakPipeline");
  }
  {
    nb::module_ m = submodule(root, "pipelines.identify_pipeline_auto");
    m.attr("Pipeline") = pipeline_cls;

    ClassBuilder c(m, "IdentifyBiasSourcesAuto",
                   "Pipeline automatically segments the training dataset and evaluates each segment for bias");
    // The same type string as the manual bias pipeline, so TYPE does not tell these two apart; the
    // two leakage pipelines do have different ones.
    c.attr("TYPE", nb::str("identify"));
    c.def("__init__", &identify_auto_init, nb::arg("pipeline") = nb::none(), nb::arg("identify_model") = nb::none(),
          nb::arg("train_model_segment") = false, nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(),
          nb::arg("fit_metrics") = nb::none(), nb::arg("bias_metric") = nb::none(), nb::arg("cutoff") = 0.4,
          nb::arg("name") = nb::none(), nb::arg("random_seed") = 4, nb::arg("min_cluster_size") = 1000,
          nb::arg("kwargs"));
    // Shares its implementation with the manual class; cls and the default model are what differ.
    c.classmethod("from_debias_pipeline", &from_debias_pipeline, nb::arg("cls"), nb::arg("debias_pipeline"),
                  nb::arg("identify_model") = auto_default, nb::arg("kwargs"), kFromDebiasDoc);
    def_bias_source_getters(c);
    finish_pipeline(c);

    ClassBuilder f(m, "IdentifyFeatureLeakPipelineAuto",
                   "Pipeline evaluates the training dataset for feature leakage:\n"
                   "- target leaking into a feature used by the model\n"
                   "- demographics leaked into a feature used by the model\n"
                   "- The data is segmented automatically using tree search");
    f.attr("TYPE", nb::str("identify-feature-leak-auto"));
    f.def("__init__", &feature_leak_auto_init, nb::arg("pipeline") = nb::none(), nb::arg("steps") = nb::none(),
          nb::arg("store") = nb::none(), nb::arg("issue_metric") = nb::none(), nb::arg("random_seed") = 4,
          nb::arg("kwargs"));
    def_leak_getters(f);
    finish_pipeline(f);
    m.attr("__all__") = nb::make_tuple("IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto");
  }
}

}  // namespace ravo::py
