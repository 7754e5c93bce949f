// ravo_core.pipelines.debias_pipeline: the debias pipeline, which runs an identify and a
// repair pipeline as phases and then refits, measures and compares, and the step that
// applies an identify method to a repaired dataset.
#include "python/core/modules.h"
#include "python/pipelines/debias_shared.h"
#include "python/core/pipeline.h"
#include "python/metrics/steps_shared.h"

#include <functional>
#include <string>

namespace ravo::py {
namespace {

using namespace pipelines;

// Raised by the constructor when data_pipeline is missing or falsy.
constexpr const char* kNeedsDataPipeline =
    "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated";
constexpr const char* kFeatureLeakPhase =
    "The identify pipeline of a DebiasPipeline must look for bias sources: a feature-leak identify pipeline "
    "reports leakage records, from which no debias KPIs can be computed";

// Class `name` of module `module` when that module is part of the build, else null.
nb::object optional_class(const char* module, const char* name) {
  // PyImport_GetModule looks in sys.modules and imports nothing. It returns null both for an
  // absent module, with no error set, and for a failed lookup, with one set; PyErr_Occurred tells
  // the two apart.
  PyObject* m = PyImport_GetModule(nb::str(module).ptr());
  if (!m) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
  }
  nb::object mod = nb::steal(m);
  // A module that is loaded but lacks the class gives the same null object as an absent module, so
  // callers test one thing.
  return nb::hasattr(mod, name) ? nb::object(mod.attr(name)) : nb::object();
}

// If a class is not loaded, no object can be an instance of it, so a null class is passed over.
// Subclasses of the two classes count as matches.
bool is_feature_leak_pipeline(nb::handle p) {
  const char* const where[][2] = {{"ravo_core.pipelines.identify_pipeline", "IdentifyFeatureLeakPipeline"},
                                  {"ravo_core.pipelines.identify_pipeline_auto", "IdentifyFeatureLeakPipelineAuto"}};
  for (auto& w : where) {
    nb::object cls = optional_class(w[0], w[1]);
    if (cls && nb::isinstance(p, cls)) return true;
  }
  return false;
}

nb::object new_list() { return nb::list(); }
nb::object new_dict() { return nb::dict(); }

// Chooses the step list from the phases given. Both phases give six steps: identify, repair,
// refit, metrics, change statistics, KPIs. Repair alone gives the same without identify and KPIs,
// so four. Identify alone gives four: identify, fit, metrics, KPIs.
nb::object default_steps(nb::handle self, nb::handle data_pipeline, nb::handle store, nb::handle steps,
                         nb::handle identify, nb::handle repair, nb::handle refit) {
  nb::module_ s = nb::module_::import_("ravo_core.pipelines.steps");
  const bool has_identify = truthy(identify), has_repair = truthy(repair);
  // The caller's own steps count only when there is no phase; with either phase they are ignored.
  if (!has_identify && !has_repair) return nb::borrow(steps);
  nb::list list;
  if (has_identify) list.append(identify);
  if (has_repair) {
    list.append(repair);
    // The repair has to come before these steps, which work on the repaired dataset. debias_run
    // can stop after the repair phase, and then none of them runs.
    list.append(s.attr("FitRepairedModelStep")());
    list.append(s.attr("CalculateRepairedMetricsStep")());
    list.append(s.attr("CalculatePipelineChangeStatsStep")(nb::arg("baseline_pipeline") = data_pipeline));
    // The KPI step is added only when an identify phase is in the list as well.
    if (has_identify) list.append(s.attr("DebiasPipelineKPIsStep")());
    return list;
  }
  // Without a repair the model is fitted and measured on the store's original dataset, so the
  // store must already hold one when the pipeline is constructed.
  nb::object ds = store.attr("dataset");
  list.append(s.attr("FitModelStep")(ds.attr("x_train"), ds.attr("y_train"), nb::arg("refit") = refit));
  list.append(s.attr("CalculateMetricsStep")(
      nb::arg("x") = ds.attr("x_valid"), nb::arg("pred") = nb::none(), nb::arg("label") = ds.attr("y_valid"),
      nb::arg("protected") = ds.attr("protected_valid"), nb::arg("bias_params") = store.attr("bias_params"),
      nb::arg("metrics") = self.attr("metrics")));
  list.append(s.attr("DebiasPipelineKPIsStep")());
  return list;
}

// Order matters here: the metrics are set before default_steps reads them from self, the store is
// chained before the steps take their data from it, and base_init receives both. The phases are
// linked last, since they need this pipeline's id.
void debias_init(nb::handle self, nb::object data_pipeline, nb::object metrics, nb::object store, nb::object steps,
                 nb::object identify_pipeline, nb::object repair_pipeline, nb::object random_seed, nb::object refit,
                 nb::kwargs kwargs) {
  nb::setattr(self, "metrics", or_default(metrics, [] {
                nb::list l;
                l.append(lookup("ravo_core.metrics", "true_pos_rate"));
                return nb::object(l);
              }));
  if (!truthy(data_pipeline)) raise(PyExc_ValueError, kNeedsDataPipeline);
  // Checked before the model is taken from the data pipeline, so a wrong kind of identify phase is
  // refused at construction and not partway through a run.
  if (truthy(identify_pipeline) && is_feature_leak_pipeline(identify_pipeline))
    raise(PyExc_ValueError, kFeatureLeakPhase);
  nb::object shared = data_pipeline.attr("get_model")();
  // A run that refits on repaired data gets its own model (same class, cloned estimator), so
  // the data pipeline keeps its fit and the prediction comparison sets the two fits apart.
  nb::setattr(self, "model", truthy(repair_pipeline) ? steps::unfitted_copy(shared) : shared);
  nb::setattr(self, "random_seed", random_seed);
  nb::setattr(self, "data_pipeline", data_pipeline);
  nb::setattr(self, "identify_pipeline", identify_pipeline);
  nb::setattr(self, "repair_pipeline", repair_pipeline);
  // The chained store lets this pipeline read what the data pipeline stored, such as the dataset
  // and bias parameters that default_steps needs.
  nb::object st = chained_store(store, data_pipeline);
  nb::object list = default_steps(self, data_pipeline, st, steps, identify_pipeline, repair_pipeline, refit);
  for (const char* key : {"repaired_datasets", "thresholds"}) st.attr("set_default")(key, new_list());
  for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
    st.attr("set_default")(key, new_dict());
  nb::setattr(self, "identify_pipeline", identify_pipeline);
  nb::setattr(self, "repair_pipeline", repair_pipeline);
  base_init(self, kwargs, {{"steps", list}, {"parent_pipeline", data_pipeline}, {"store", st}});

  nb::object pipeline_cls = pipeline_class();
  // A phase that already has a parent keeps it, so an identify pipeline used in two debias
  // pipelines stays linked to the first. A phase that is None fails the isinstance test and is
  // skipped.
  for (nb::handle phase : {nb::handle(identify_pipeline), nb::handle(repair_pipeline)}) {
    if (nb::isinstance(phase, pipeline_cls) && !truthy(phase.attr("parent_id")))
      nb::setattr(phase, "parent_id", self.attr("id"));
  }
  self.attr("add_tag")("debias pipeline");
  // The warning holds only where this pipeline measures a fit as it stands and that fit may
  // have seen the validation rows: a model its data pipeline was given fitted, which neither
  // pipeline refits. A repair phase measures its own copy, fitted on the repaired rows.
  if (truthy(repair_pipeline) || truthy(refit) || shared.is_none()) return;
  // Three answers are possible. None means nothing was recorded for this data pipeline, and the
  // warning is kept to be on the cautious side. False means the model was not given as a suspect
  // fit. True counts only if the data pipeline does not refit: with refit=True there, its own
  // training replaces the given fit.
  nb::object given = given_fitted(data_pipeline);
  const bool may_have_seen =
      given.is_none() ? true : truthy(given) && !truthy(nb::getattr(data_pipeline, "refit", nb::none()));
  if (may_have_seen) warn_if_fitted(self, shared);
}

}  // namespace

// Replaces the store's plain AttributeError with a message about segments; any other exception
// passes through unchanged.
nb::object all_segment_labels(nb::handle store) {
  try {
    return store.attr("all_segment_labels");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    raise(PyExc_AttributeError, "there is no mask available for the segment");
  }
}

// Returns the (x, y, protected) training rows that the named segment's mask selects. The dataset
// comes as a callable so that it is fetched inside the try block below, where a missing attribute
// gets the segment message.
nb::object segment_rows(nb::handle store, nb::handle name, const std::function<nb::object()>& dataset) {
  // PySequence_Contains gives 1, 0 or -1, and -1 means a comparison raised. It has to be tested
  // apart, as a plain truth test would take it for "found".
  int listed = PySequence_Contains(store.attr("all_segment_labels").ptr(), name.ptr());
  if (listed < 0) throw nb::python_error();
  if (!listed)
    raise(PyExc_ValueError, nb::cast<std::string>(nb::str(name)) + " not in the segments definedby the identify method");
  nb::object masks, x, y, p;
  try {
    masks = store.attr("segment_labels");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    raise(PyExc_AttributeError, "There is no mask available for the segment");
  }
  // Outside the try blocks on purpose of scope: a name that is listed but has no mask raises the
  // container's own lookup error.
  nb::object mask = masks[name];
  try {
    nb::object ds = dataset();
    x = ds.attr("x_train");
    y = ds.attr("y_train");
    p = ds.attr("protected_train");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    raise(PyExc_AttributeError, "There is no mask available for the segment");
  }
  nb::object np = numpy();
  // The conversion to bool decides how NumPy indexes. The integer mask [0, 1, 1] would pick rows
  // 0, 1 and 1 by position; as booleans it picks rows 1 and 2. The mask needs one entry per
  // training row.
  nb::object rows = np.attr("asarray")(mask, nb::arg("dtype") = np.attr("bool_"));
  // One mask indexes all three parts, so row i of each result belongs to the same training record.
  return nb::make_tuple(x[rows], y[rows], p[rows]);
}

namespace {

// Why a pipeline has no repaired dataset of its own.
enum class NoRepair { kHasOne, kNotRun, kIncomplete, kNothingResampled, kNoRepairPhase };

// The order of the tests decides the answer: an id wins over everything else, then "never
// started", then "not complete". Only a completed run without an id is split by whether it had a
// repair phase. debias_run clears the id before its steps, so a rerun that fails reports
// kIncomplete and not the earlier repair.
NoRepair no_repair(nb::handle self) {
  if (!nb::getattr(self, "repaired_dataset_id", nb::none()).is_none()) return NoRepair::kHasOne;
  if (nb::getattr(self, "start_date", nb::none()).is_none()) return NoRepair::kNotRun;
  if (!self.attr("state").is(lookup("ravo_core.pipeline", "PipelineState").attr("COMPLETE")))
    return NoRepair::kIncomplete;
  return truthy(nb::getattr(self, "repair_pipeline", nb::none())) ? NoRepair::kNothingResampled
                                                                  : NoRepair::kNoRepairPhase;
}

// The repaired dataset that the pipeline's own run appended (found again by its id). A
// pipeline never answers with a repair that another pipeline made on the same data.
nb::object own_repaired_dataset(nb::handle self) {
  const std::string me = str_of(self.attr("name")) + " has no repaired dataset: ";
  // Every case but kHasOne raises, so the search below runs only when an id is set. All failures
  // are IndexError, which lets a caller handle them in one place.
  switch (no_repair(self)) {
    case NoRepair::kHasOne:
      break;
    case NoRepair::kNotRun:
      raise(PyExc_IndexError, me + "it has not run yet: call its run() first");
    case NoRepair::kIncomplete:
      raise(PyExc_IndexError,
            me + "its last run did not complete (state " + str_of(self.attr("state").attr("name")) + ")");
    case NoRepair::kNothingResampled:
      raise(PyExc_IndexError, me + "its repair phase " + str_of(self.attr("repair_pipeline").attr("name")) +
                                  " resampled no segment");
    case NoRepair::kNoRepairPhase:
      raise(PyExc_IndexError, me + "its run repaired nothing (it has no repair phase)");
  }
  nb::object own = self.attr("repaired_dataset_id");
  // The default empty list makes a store without the key end in the error below instead of an
  // AttributeError here.
  for (nb::handle d : self.attr("store").attr("get")("repaired_datasets", nb::list())) {
    // Compared by value, not by identity, so an id that is an equal but separate object still
    // matches.
    if (d.attr("id").equal(own)) return nb::borrow(d);
  }
  raise(PyExc_IndexError, "the repaired dataset of " + str_of(self.attr("name")) +
                              "'s run is not in its store (a pipeline restored from the database holds no data)");
}

// A completed run whose repair phase resampled nothing reported no KPIs: what the store
// chain holds under `kpis` is then another pipeline's.
nb::object own_kpis(nb::handle self) {
  // Other outcomes fall through to the store: before a run, for example, the result is whatever
  // the store chain holds at that moment.
  if (no_repair(self) == NoRepair::kNothingResampled) return nb::none();
  return self.attr("store").attr("kpis");
}

// The debias figures are measured against the data pipeline's own run: without it the KPI
// step finds no baseline and the identify phase no binned data.
void require_data_pipeline_run(nb::handle self) {
  nb::object data = self.attr("data_pipeline");
  nb::object state = nb::getattr(data, "state", nb::none());
  nb::object complete = lookup("ravo_core.pipeline", "PipelineState").attr("COMPLETE");
  // A data pipeline object without a state attribute cannot be judged and is let through. The
  // state is compared by identity with the COMPLETE member.
  if (state.is_none() || state.is(complete)) return;
  const std::string name = str_of(nb::getattr(data, "name", nb::str("the data pipeline")));
  // start_date separates a pipeline that was not started from one that stopped early, and the
  // message names the state in the second case.
  const std::string how = nb::getattr(data, "start_date", nb::none()).is_none()
                              ? " has not run yet"
                              : " did not complete its last run (state " + str_of(state.attr("name")) + ")";
  raise(PyExc_RuntimeError, "The data pipeline " + name + how + ": call its run() before running " +
                                str_of(self.attr("name")) + ", whose figures are measured against it");
}

// Tests identity, not equality: two datasets with equal content made by different repairs count as
// two.
bool holds(nb::handle list, nb::handle item) {
  for (nb::handle x : list) {
    if (x.is(item)) return true;
  }
  return false;
}

// The repaired datasets readable through the store chain now, as a new list.
nb::list repaired_now(nb::handle self) {
  // The copy matters. debias_run compares such a snapshot with the list after the steps, and a
  // reference to the live list would grow with it and hide the new datasets.
  nb::object datasets = self.attr("store").attr("get")("repaired_datasets", nb::none());
  return datasets.is_none() ? nb::list() : nb::borrow<nb::list>(ClassBuilder::builtin("list")(datasets));
}

// Runs the steps and finds out which repaired dataset this run added, by comparing the store chain
// before and after. The hooks do the same comparison around the repair phase alone.
void debias_run(nb::handle self) {
  // Leaves before anything is changed, so the id from an earlier run survives a run that is not
  // permitted.
  if (!pipeline_run_permitted(self)) return;
  // A pipeline made of the caller's own steps skips both checks, as it may not use the data
  // pipeline's results.
  if (truthy(self.attr("identify_pipeline")) || truthy(self.attr("repair_pipeline"))) {
    require_data(self);
    require_data_pipeline_run(self);
  }
  nb::object repair = self.attr("repair_pipeline");
  nb::list before_run = repaired_now(self), before_phase;
  // Cleared before the steps so that an exception in any of them leaves no id from an earlier run
  // behind.
  nb::setattr(self, "repaired_dataset_id", nb::none());
  RunHooks hooks;
  // Taken anew before each phase, so after_phase compares with the state just before the phase
  // that ended. Both hooks capture locals by reference, so they must not be kept beyond this call.
  hooks.before_phase = [&](nb::handle) { before_phase = repaired_now(self); };
  // A repair phase that resampled nothing leaves nothing to fit or measure: stopping here
  // keeps the later steps from taking another pipeline's repair as this one's.
  hooks.after_phase = [&](nb::handle phase) {
    // Returning false lets the run go on. That holds for the identify phase and for a repair that
    // added at least one dataset.
    if (!truthy(repair) || !phase.is(repair)) return false;
    for (nb::handle d : repaired_now(self)) {
      if (!holds(before_phase, d)) return false;
    }
    self.attr("log").attr("warning")("Phase " + str_of(phase.attr("name")) +
                                     " resampled no segment, so there is no repaired dataset: no model is fitted "
                                     "and no debias KPIs are reported");
    return true;
  };
  pipeline_run_steps(self, hooks);
  // The first dataset that was not there before the run is taken as this run's own. With [A]
  // before and [A, B] after, the id becomes B's. If nothing was added it stays None, and no_repair
  // then explains why.
  for (nb::handle d : repaired_now(self)) {
    if (holds(before_run, d)) continue;
    nb::setattr(self, "repaired_dataset_id", d.attr("id"));
    break;
  }
}

// Paired by position with kThresholdDefinitions: entry i there describes name i here. Both have
// seven entries and must stay equal in length, since pandas refuses to build a DataFrame from
// columns of different lengths.
const char* const kThresholdNames[] = {"index_threshold",       "limited_features_threshold", "group_threshold",
                                       "sampling_threshold",    "skew_threshold",             "correlation_threshold",
                                       "proxy_threshold"};
const char* const kThresholdDefinitions[] = {
    "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, "
    "then it is highlighted as such",
    "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unpriviledged class is lower than "
    "that for the priviledged class by more than this threshold, then issue detected",
    "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
    "findings for this group are inconclusive",
    "%, used in IdentifyBiasSources pipeline: if the % volume of unpriviledged class in this group is outside this "
    "threshold then issue found",
    "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unpriviledged out of total unpriviledged "
    "vs. its priviledge equivalent is outside this threshold of difference then issue found",
    "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unpriviledged group "
    "vs. priviledged group outside this threshold then issue identified, see docs",
    "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
    "threshold then feature possible proxy for demographic, see docs",
};

// Turns the (step, name, value) records in the store into a table with the columns threshold,
// value and definition. The display option it sets belongs to pandas as a whole, so it outlasts
// the call.
nb::object get_thresholds(nb::handle self) {
  nb::object records = self.attr("store").attr("thresholds");
  nb::object pd = pandas();
  // Printed tables show the definitions (up to 197 characters) uncut.
  pd.attr("set_option")("display.max_colwidth", 200);
  nb::list names;
  for (const char* n : kThresholdNames) names.append(nb::str(n));
  // Distinct (name, value) pairs, in the order they were first recorded.
  nb::dict pairs;
  for (nb::handle r : records) {
    nb::tuple t = nb::borrow<nb::tuple>(ClassBuilder::builtin("tuple")(r));
    // One malformed record fails the whole call instead of being left out of the table.
    if (nb::len(t) != 3) raise(PyExc_ValueError, "a thresholds record is a (step, name, value) triple");
    nb::object step = t[0], name = t[1], value = t[2];
    // Records from other steps are dropped, and so are names missing from kThresholdNames, for
    // which there is no definition.
    const bool from_step = step.equal(nb::str("ProfilerStep")) || step.equal(nb::str("ProtectedStatsStep"));
    if (!from_step) continue;
    int known = PySequence_Contains(names.ptr(), name.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) continue;
    // The dict serves as an ordered set. If both steps record ("skew_threshold", 0.1) there is one
    // row; a further 0.2 for the same name adds a second row. Name and value must be hashable.
    pairs[nb::make_tuple(name, value)] = nb::none();
  }
  nb::list rows;
  for (nb::handle k : pairs.keys()) rows.append(k);
  nb::dict definitions;
  definitions["threshold"] = names;
  nb::list texts;
  for (const char* d : kThresholdDefinitions) texts.append(nb::str(d));
  definitions["definition"] = texts;
  nb::list columns;
  columns.append("threshold");
  columns.append("value");
  // Naming the columns keeps the table well formed when no record qualified: it then has no rows
  // but still has the threshold column that the merge needs.
  nb::object table = pd.attr("DataFrame")(rows, nb::arg("columns") = columns);
  // A left merge keeps the recorded rows and drops definitions of thresholds that were not
  // recorded. Each name occurs once in the definitions, so no row is multiplied.
  return table.attr("merge")(pd.attr("DataFrame")(definitions), nb::arg("how") = "left",
                             nb::arg("left_on") = "threshold", nb::arg("right_on") = "threshold");
}

// ---------------------------------------------------------------------------------------
// The evaluate-sources step: the identify method run again, unrecorded, on the repaired data.

const char* const kEvaluationKeys[] = {
    "segment_labels",          "all_segment_labels",    "repaired_datasets",     "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final",  "issues_summary",        "computed_metrics",      "diff_metrics",
    "protected_metrics"};

// Builds a second DataPipeline on the repaired data and a second DebiasPipeline on that, runs both
// without recording them, and copies the results into the evaluating pipeline's store. That
// pipeline must carry debias_pipeline, data_pipeline and identify_pipeline attributes.
void evaluate_sources(nb::handle log, nb::handle pipeline) {
  (void)log;
  nb::object debias = pipeline.attr("debias_pipeline");
  nb::object data = pipeline.attr("data_pipeline");
  nb::object identify = pipeline.attr("identify_pipeline");
  // The debias pipeline's own repair, and the model it fitted on it: "after" then describes
  // the same repair as the debias run's figures.
  nb::object repaired = has_attr(debias, "get_repaired_dataset")
                            ? debias.attr("get_repaired_dataset")()
                            : nb::object(debias.attr("store").attr("repaired_datasets")[nb::int_(0)]);
  nb::object model = has_attr(debias, "get_model") ? debias.attr("get_model")() : data.attr("model");

  // The debias pipeline's fit was made on the repaired training rows, so it never saw the
  // validation rows it is measured on here.
  const bool own_fit = has_attr(debias, "get_repaired_dataset");
  // Raises the flag for a scope and puts the earlier value back on leaving it, even by an
  // exception. `was || on` means that a nested scope with on == false does not lower a flag set
  // outside.
  struct Unseen {
    bool was = fit_known_unseen();
    explicit Unseen(bool on) { fit_known_unseen() = was || on; }
    ~Unseen() { fit_known_unseen() = was; }
  };
  nb::object new_data;
  {
    // The scope covers just the construction, because that is where data_init reads the flag to
    // decide on its warning and on the given_fitted_models entry.
    Unseen scope(own_fit);
    // The dataset takes precedence over the loader in data_init, so the repaired data is used even
    // though the loader is passed along. Bias parameters have to be given because a dataset is.
    new_data = lookup("ravo_core.pipelines.data_pipeline", "DataPipeline")(
        nb::arg("dataset") = repaired, nb::arg("bias_params") = data.attr("store").attr("bias_params"),
        nb::arg("model") = model, nb::arg("metrics") = data.attr("metrics"),
        nb::arg("dataset_loader") = data.attr("dataset_loader"), nb::arg("record_to_db") = false);
  }
  // Has to finish first: new_debias has an identify phase, so its run refuses a data pipeline that
  // is not complete.
  new_data.attr("run")();
  // With no repair phase, default_steps picks the identify, fit, metrics and KPIs list, and the
  // new pipeline shares the model instead of copying it.
  nb::object new_debias = lookup("ravo_core.pipelines.debias_pipeline", "DebiasPipeline")(
      nb::arg("data_pipeline") = new_data, nb::arg("metrics") = debias.attr("metrics"),
      nb::arg("identify_pipeline") = identify, nb::arg("record_to_db") = false);
  // new_data was built from a dataset, so data_init put no encoder in its store. It is carried
  // over from the debias pipeline before the run; if there is none, the object stays null and
  // nothing is set.
  nb::object encoder;
  try {
    encoder = debias.attr("store").attr("encoder");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  if (encoder.is_valid()) nb::setattr(new_debias.attr("store"), "encoder", encoder);
  new_debias.attr("run")();

  nb::object from = new_debias.attr("store"), into = pipeline.attr("store");
  // Each key must be readable through the new pipeline's store; one that is missing ends the step
  // with an error, with the earlier keys already copied.
  for (const char* key : kEvaluationKeys) nb::setattr(into, key, from.attr(key));
  nb::object own_name = pipeline.attr("name"), inner_name = new_debias.attr("name");
  // The inner pipeline filed its metrics under its own name. They are moved to the evaluating
  // pipeline's name, so readers find them there and not under a helper they have not seen. The two
  // names must differ, because the deletion follows the assignment.
  for (const char* key : {"computed_metrics", "diff_metrics", "protected_metrics"}) {
    nb::object d = into.attr(key);
    d[own_name] = nb::object(d[inner_name]);
    d.attr("__delitem__")(inner_name);
  }
}

}  // namespace

void init_debias_pipelines(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.debias_pipeline");
  m.attr("Pipeline") = pipeline_class();

  ClassBuilder c(m, "DebiasPipeline", " The DebiasPipeline calculates metrics on the Repaired datasets");
  c.attr("TYPE", nb::str("debias"));
  c.def("__init__", &debias_init, nb::arg("data_pipeline") = nb::none(), nb::arg("metrics") = nb::none(),
        nb::arg("store") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("identify_pipeline") = nb::none(),
        nb::arg("repair_pipeline") = nb::none(), nb::arg("random_seed") = 4, nb::arg("refit") = false,
        nb::arg("kwargs"));
  // Nothing to do here: default_steps has already built the list in the constructor.
  c.def("init_steps", [](nb::handle) {});
  c.def("run", &debias_run);
  c.def("get_debias_params_by_key", [](nb::handle, nb::object) { return nb::none(); }, nb::arg("key"),
        "used to return bias params artefacts logged by Name");
  c.def("get_debias_params_all", store_getter("bias_params"), "used to return all bias params artefacts in project");
  c.def("get_dataset", store_getter("dataset"));
  c.def("get_repaired_dataset", &own_repaired_dataset);
  c.def("get_model_architecture", [](nb::handle self) { return self.attr("model").attr("model_architecture"); },
        "Return the model's architecture");
  c.def("get_model_fit", [](nb::handle self) { return self.attr("model").attr("model_fitted"); },
        "Return the model's fit");
  c.def("get_model", [](nb::handle self) { return self.attr("model"); }, "Get the model from the pipeline");
  c.def("auto_debias", [](nb::handle) { return nb::none(); },
        "The default place to generate a default debias pipeline.");
  c.def("get_thresholds", &get_thresholds, "Returns a user friendly dataframe");
  // Calls get_thresholds through the Python object, so a subclass that overrides it changes the
  // JSON too. The "split" layout holds index, columns and data as separate entries.
  c.def("get_thresholds_json",
        [](nb::handle self) { return self.attr("get_thresholds")().attr("to_json")(nb::arg("orient") = "split"); });
  // Each pair is a method name and the store key it reads. Most of these keys also appear in
  // kEvaluationKeys, so renaming one means changing both tables.
  const char* const getters[][2] = {{"get_profiler", "profiler_dataframe_clean"},
                                    {"get_profiler_top5", "profiler_dataframe_top5"},
                                    {"get_issues_summary", "issues_summary"},
                                    {"get_issues_list", "issues_dataframe_final"},
                                    {"get_sampling_summary", "sampling_dataframe_clean"},
                                    {"get_proxy_summary", "proxy_dataframe_clean"},
                                    {"get_corr_summary", "corr_dataframe_clean"}};
  for (auto& g : getters) c.def(g[0], store_getter(g[1]));
  c.def("get_kpis", &own_kpis);
  c.def("get_identify_segment_all_labels", [](nb::handle self) { return all_segment_labels(self.attr("store")); });
  c.def(
      "get_identify_segment_by_label",
      [](nb::handle self, nb::object name) {
        nb::object store = self.attr("store");
        // The rows come from the original dataset in the store, not from a repaired one.
        return segment_rows(store, name, [&] { return nb::object(store.attr("dataset")); });
      },
      nb::arg("name").none(),
      "Returns the rows in the dataset that were flagged by an identify\n"
      "method from the training dataset based on the segment label");
  finish_pipeline(c);

  nb::object step = lookup("ravo_core.pipeline", "Step");
  ClassBuilder e(m, "EvaluateSourcesBiasStep", " Apply an identify method on a repaired dataset");
  e.def("execute", [](nb::handle, nb::handle log, nb::handle pipeline) { evaluate_sources(log, pipeline); },
        nb::arg("log"), nb::arg("pipeline"));
  // The class is created with the metaclass of Step, taken from its type. A base whose metaclass
  // is not plain `type` would otherwise cause a metaclass conflict.
  e.finish(nb::make_tuple(step), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(step.ptr()))));
  m.attr("__all__") = nb::make_tuple("DebiasPipeline", "EvaluateSourcesBiasStep");

  // These run after both classes are defined and the module's __all__ is set, so they can look up
  // DebiasPipeline.
  init_evaluate_debias_pipeline(root);
  init_infer_protected_pipeline(root);
}

}  // namespace ravo::py
