// ravo_core.pipelines.steps: the step classes of the pipelines (the model, comparison and
// binning steps come from model_steps.cpp), with the metrics and KPI steps' behaviour.
#include "python/core/array_view.h"
#include "python/core/modules.h"
#include "python/metrics/steps_shared.h"

#include "engine/metrics/kpi.h"

#include <string>
#include <string_view>

namespace ravo::py {
namespace {


// For C API calls that return a new reference, with null meaning that an exception is set. A
// borrowed reference must not go through here, because its count would drop once too often.
nb::object steal_checked(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// Attribute `name` of obj, or a null object when it has none (other errors propagate).
nb::object attr_or_null(nb::handle obj, const char* name) {
  // The null object differs from an attribute that exists and holds None. predictions() depends on
  // that difference: no mark at all means the caller supplied the values, a None mark means the
  // step was restored from a pickle.
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return nb::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

// Uses the general item protocol, so it works with any object that supports item assignment, and
// turns a failed assignment into a C++ exception.
void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}
void set_item(nb::handle mapping, const char* key, nb::handle value) { set_item(mapping, nb::str(key), value); }

nb::object get_item(nb::handle mapping, nb::handle key) {
  return steal_checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// Calls `fn` with no positional arguments. A metric called this way has to accept each key in
// `kwargs`, by name or through a catch-all. `kwargs` must be a dictionary.
nb::object call_kw(nb::handle fn, nb::handle kwargs) {
  nb::tuple empty;
  return steal_checked(PyObject_Call(fn.ptr(), empty.ptr(), kwargs.ptr()));
}


// The execute of steps whose behaviour is not part of this build yet.
[[noreturn]] void not_available(nb::handle self) {
  std::string msg = type_name_of(self) + ".execute is not implemented yet";
  PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------------------
// Cached predictions. A metrics step keeps the predictions it made; they stay valid while
// the model object, its fitted estimator, the estimator's fitted attributes and the rows
// predicted are the objects they were then. A refit (scikit-learn and XGBoost estimators
// assign new fitted attributes on every fit) or another model makes them stale.
// Weak references keep the check free of the old objects' lifetime and of id reuse.

nb::object& mark_type() {
  // Created on first use and held through a pointer that is never deleted, so no destructor
  // touches a Python object after the interpreter has shut down.
  static nb::object* t = nullptr;
  if (!t) {
    nb::dict ns;
    ns["__module__"] = "ravo_core.pipelines.steps";
    // With slots and no instance dictionary, a mark can hold these two attributes and nothing
    // else.
    ns["__slots__"] = nb::make_tuple("pred", "state");
    // Weak references do not survive pickling: a restored step has lost track of the fit
    // its predictions came from, and predicts again.
    nb::object none_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    nb::list reduction;
    // Pickling gets the pair (NoneType, ()), and unpickling calls NoneType(), which gives None. A
    // restored step thus has a mark attribute that is None, which predictions() treats as stale.
    reduction.append(none_type);
    reduction.append(nb::tuple());
    // The partial calls tuple(reduction) with no further argument. The staticmethod wrapper keeps
    // the instance from being passed in as well, which would make that call fail.
    ns["__reduce__"] = ClassBuilder::builtin("staticmethod")(
        lookup("functools", "partial")(ClassBuilder::builtin("tuple"), reduction));
    t = new nb::object(ClassBuilder::builtin("type")("_PredictionMark", nb::make_tuple(), ns));
  }
  return *t;
}

// Values of these types are compared by value, because an equal number or string may be a
// different object after a refit. NumPy scalars belong here for the same reason.
bool is_plain_value(nb::handle o) {
  if (o.is_none() || PyBool_Check(o.ptr()) || PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()) ||
      PyComplex_Check(o.ptr()) || PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()))
    return true;
  static nb::object* generic = new nb::object(lookup("numpy", "generic"));
  return nb::isinstance(o, *generic);
}

// Snapshot entry of one object: ("v", value) for plain values, ("w", weakref) where the
// type allows it, ("i", id) otherwise.
nb::object entry_of(nb::handle key, nb::handle o) {
  if (is_plain_value(o)) return nb::make_tuple(key, "v", o);
  // NumPy arrays and ordinary Python instances accept weak references; lists, dictionaries and
  // tuples raise TypeError and are recorded by address instead. An attribute holding the list [0,
  // 1] thus becomes (key, "i", address).
  PyObject* ref = PyWeakref_NewRef(o.ptr(), nullptr);
  if (ref) return nb::make_tuple(key, "w", nb::steal(ref));
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::make_tuple(key, "i", nb::int_(reinterpret_cast<uintptr_t>(o.ptr())));
}

bool entry_matches(nb::handle entry, nb::handle key, nb::handle o) {
  nb::tuple e = nb::borrow<nb::tuple>(entry);
  // Keys are compared before objects, so an attribute that was renamed, or that sits at another
  // position in the estimator's dictionary, counts as a change.
  int same_key = PyObject_RichCompareBool(e[0].ptr(), key.ptr(), Py_EQ);
  if (same_key < 0) throw nb::python_error();
  if (!same_key) return false;
  std::string kind = nb::cast<std::string>(e[1]);
  if (kind == "w") {
    // Calling the weak reference gives the original object, or None once it is gone. Identity is
    // required here: an equal array built by a new fit does not match.
    nb::object target = e[2]();
    return target.is(o);
  }
  if (kind == "i") return nb::cast<uintptr_t>(e[2]) == reinterpret_cast<uintptr_t>(o.ptr());
  // The snapshot held a plain value. If the attribute now holds any other kind of object, it has
  // changed.
  if (!is_plain_value(o)) return false;
  int eq = PyObject_RichCompareBool(e[2].ptr(), o.ptr(), Py_EQ);
  // A comparison that raises is taken as a difference. The cost is one more prediction, whereas
  // passing the error on would stop the step.
  if (eq < 0) {
    PyErr_Clear();
    return false;
  }
  return eq != 0;
}

// (key, object) pairs that describe what predictions of `rows` by `model` depend on.
nb::list fit_state_parts(nb::handle model, nb::handle rows) {
  // The order is part of the contract, since snapshot() and snapshot_matches() pair entries by
  // position: model, fitted estimator, its attributes in dictionary order, rows. An estimator with
  // five attributes gives 8 parts; a model without model_fitted gives 2.
  nb::list parts;
  parts.append(nb::make_tuple("model", model));
  nb::object fitted = attr_or_null(model, "model_fitted");
  if (fitted) {
    parts.append(nb::make_tuple("fitted", fitted));
    nb::object d = attr_or_null(fitted, "__dict__");
    // An estimator without an ordinary instance dictionary contributes its identity alone, so
    // changes inside it go unnoticed here.
    if (d && PyDict_Check(d.ptr())) {
      for (auto [k, v] : nb::borrow<nb::dict>(d)) parts.append(nb::make_tuple(k, v));
    }
  }
  parts.append(nb::make_tuple("rows", rows));
  return parts;
}

// Turns the parts into entries that hold weak references, addresses or plain values. The list with
// the strong references is dropped on return, so a snapshot does not keep an old model or its rows
// alive.
nb::list snapshot(nb::handle model, nb::handle rows) {
  nb::list state;
  for (nb::handle p : fit_state_parts(model, rows)) {
    nb::tuple t = nb::borrow<nb::tuple>(p);
    state.append(entry_of(t[0], t[1]));
  }
  return state;
}

bool snapshot_matches(nb::handle state, nb::handle model, nb::handle rows) {
  nb::list parts = fit_state_parts(model, rows);
  // An attribute gained or lost since the snapshot changes the length. The test also keeps the
  // loop below from indexing past the end of `state`.
  if (nb::len(parts) != nb::len(state)) return false;
  for (size_t i = 0; i < nb::len(parts); ++i) {
    nb::tuple t = nb::borrow<nb::tuple>(parts[i]);
    if (!entry_matches(nb::borrow<nb::list>(state)[i], t[0], t[1])) return false;
  }
  return true;
}

// Attribute of the step under which predictions() keeps its mark. The constructors do not set it,
// so its absence means that the step has not yet made predictions of its own.
constexpr const char* kMarkAttr = "_pred_fit_mark";

// The predictions to measure: the stored ones while they are given or still fresh,
// otherwise the model's predictions of `rows`, remembered with the fit they came from.
nb::object predictions(nb::handle self, nb::handle pipeline, nb::handle rows) {
  nb::object pred = self.attr("pred");
  nb::object model;
  // Stored predictions are returned in three cases: the step never made any itself, the caller has
  // replaced them since, or the snapshot still matches. Every other path reaches the predict call
  // below.
  if (!pred.is_none()) {
    nb::object mark = attr_or_null(self, kMarkAttr);
    if (!mark) return pred;  // given by the caller: the model is never consulted
    // A mark of None comes from unpickling. The stored values can no longer be tied to a fit, so
    // the code goes on to predict again.
    if (!mark.is_none()) {
      if (!mark.attr("pred").is(pred)) return pred;  // replaced by the caller since
      // The model is fetched just when the snapshot has to be checked or a prediction made, so a
      // step with given predictions works on a pipeline that has no model.
      model = pipeline.attr("model");
      if (snapshot_matches(mark.attr("state"), model, rows)) return pred;
    }
  }
  if (!model) model = pipeline.attr("model");
  pred = model.attr("predict")(rows);
  nb::setattr(self, "pred", pred);
  nb::object mark = mark_type()();
  // The mark refers to the very object stored as `pred`. The identity test above relies on this to
  // notice a later assignment by the caller, even one of equal values.
  mark.attr("pred") = pred;
  // Taken after predict, so attributes that predict itself assigns on the estimator are part of
  // the state and do not make the next check fail.
  mark.attr("state") = snapshot(model, rows);
  nb::setattr(self, kMarkAttr, mark);
  return pred;
}

// ---------------------------------------------------------------------------------------
// Metric evaluation shared by the two metrics steps.

struct MetricResults {
  // The lists follow the order of the metrics but are not aligned, because some metrics skip a
  // list. For [accuracy, equal_odds_tpr], `computed` has one entry (accuracy), `protected_` has
  // two and `diff` has one (equal_odds_tpr). The same position may therefore mean different
  // metrics.
  nb::list computed, protected_, diff;
};

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) if (n == name) return true;
  return false;
}

MetricResults evaluate_metrics(nb::handle metrics, nb::dict kw, bool diff_before_protected) {
  MetricResults r;
  nb::object metric_protected, metric_diff;
  for (nb::handle metric : metrics) {
    // The two helpers are looked up when the first metric comes along, so an empty list of metrics
    // does not need them.
    if (!metric_protected) {
      metric_protected = lookup("ravo_core.metrics", "metric_protected");
      metric_diff = lookup("ravo_core.metrics", "metric_diff");
    }
    // The function's `__name__` decides which results are made. A metric wrapped under another
    // name is treated as an ordinary one and gets all three, and a callable without a name raises
    // AttributeError.
    std::string name = nb::cast<std::string>(nb::str(metric.attr("__name__")));
    // The copy adds `metric` for the two helpers alone. Writing it into `kw` would pass that extra
    // key to the metrics themselves.
    nb::dict group_kw = nb::borrow<nb::dict>(kw.attr("copy")());
    group_kw["metric"] = metric;
    // The three flags are independent. The definitions named here get no overall value, while
    // plain rates such as accuracy get no difference. For individual_fairness_cf the overall value
    // is the sole result.
    bool computed = !name_in(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"});
    bool prot = name != "individual_fairness_cf";
    bool diff = !name_in(name, {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"});
    if (computed) r.computed.append(call_kw(metric, kw));
    // The flag changes the order of the calls, not the content of the lists. It matters when one
    // of the calls raises or has an effect of its own.
    if (diff_before_protected) {
      if (diff) r.diff.append(call_kw(metric_diff, group_kw));
      if (prot) r.protected_.append(call_kw(metric_protected, group_kw));
    } else {
      if (prot) r.protected_.append(call_kw(metric_protected, group_kw));
      if (diff) r.diff.append(call_kw(metric_diff, group_kw));
    }
  }
  return r;
}

using steps::metric_keywords;

void calculate_metrics(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object x = self.attr("x");
  nb::object pred = predictions(self, pipeline, x);
  // Labels, protected values and bias parameters are those given to the step, not those of the
  // store; calculate_repaired_metrics takes its own from the repaired dataset and the store.
  nb::dict kw = metric_keywords(pred, self.attr("label"), self.attr("protected"), x, self.attr("bias_params"));
  MetricResults r = evaluate_metrics(self.attr("metrics"), kw, false);
  nb::object name = pipeline.attr("name");
  nb::object store = pipeline.attr("store");
  // The store is written after all metrics have been evaluated, so a failing metric leaves the
  // three mappings unchanged. The pipeline's name is the key: a second run under the same name
  // replaces the first.
  set_item(store.attr("computed_metrics"), name, r.computed);
  set_item(store.attr("protected_metrics"), name, r.protected_);
  set_item(store.attr("diff_metrics"), name, r.diff);
  log.attr("info")("Computed metrics for the initial dataset");
}

constexpr const char* kNoRepaired = " There is no repaired dataset available for CalculateRepairedMetricsStep";

// The repaired dataset to measure, or null after logging why there is none. Unset
// selectors take the latest; an index selects by position, an id by the dataset's `id`.
nb::object select_repaired(nb::handle self, nb::handle log, nb::handle datasets) {
  nb::object index = self.attr("repaired_dataset_index");
  nb::object id = self.attr("repaired_dataset_id");
  // An index with a true value wins and the id is then ignored; an id is searched for when it is
  // the sole selector. Since 0 counts as unset, index 0 without an id takes the latest dataset
  // through -1.
  if (truthy(index) || !truthy(id)) {
    nb::object at = truthy(index) ? index : nb::int_(-1);
    try {
      return get_item(datasets, at);
    } catch (nb::python_error& e) {
      // An empty list ends up here too, since -1 is out of range for it. Errors other than
      // IndexError propagate.
      if (!e.matches(PyExc_IndexError)) throw;
      log_exception(log, kNoRepaired, e);
      return nb::object();
    }
  }
  for (nb::handle d : datasets) {
    nb::object did = attr_or_null(d, "id");
    // Datasets without an id are passed over. The comparison is plain equality, so a UUID does not
    // match its text form here, in contrast to FitRepairedModelStep.
    if (did && did.equal(id)) return nb::borrow(d);
  }
  log.attr("error")(kNoRepaired);
  return nb::object();
}

// Pipeline metrics, united with the step's own: each distinct function once, the
// pipeline's first (in their order), then the step's additions.
nb::object repaired_metric_list(nb::handle self, nb::handle pipeline) {
  nb::object metrics = pipeline.attr("metrics");
  nb::object extra = self.attr("step_metrics");
  // Without additions the pipeline's own list is returned, neither copied nor freed of duplicates,
  // so callers should just read it.
  if (!truthy(extra)) return metrics;
  nb::set seen;
  nb::list out;
  for (nb::handle src : {nb::handle(metrics), nb::handle(extra)}) {
    for (nb::handle m : src) {
      // Functions are told apart by hash and equality, so the entries must be hashable. Pipeline
      // metrics [accuracy, true_pos_rate] with step metrics [true_pos_rate, f] give [accuracy,
      // true_pos_rate, f].
      if (seen.contains(m)) continue;
      seen.add(m);
      out.append(m);
    }
  }
  return out;
}

void calculate_repaired_metrics(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = pipeline.attr("store");
  nb::object datasets;
  try {
    datasets = store.attr("repaired_datasets");
  } catch (nb::python_error& e) {
    // A store without the attribute gets the same log message as an empty list, and the step then
    // ends without touching the metric mappings.
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, kNoRepaired, e);
    return;
  }
  nb::object repaired = select_repaired(self, log, datasets);
  if (!repaired) return;
  // The validation rows are part of the snapshot, so choosing another repaired dataset makes
  // earlier predictions stale even when the model is unchanged.
  nb::object pred = predictions(self, pipeline, repaired.attr("x_valid"));
  nb::object metrics = repaired_metric_list(self, pipeline);
  nb::object data = repaired.attr("x_valid");
  nb::dict kw = metric_keywords(pred, repaired.attr("y_valid"), repaired.attr("protected_valid"), data,
                                store.attr("bias_params"));
  MetricResults r = evaluate_metrics(metrics, kw, true);
  nb::object name = pipeline.attr("name");
  // These are the mappings and the key that calculate_metrics uses, so in a pipeline that runs
  // both steps the repaired results take the place of the initial ones.
  set_item(store.attr("computed_metrics"), name, r.computed);
  set_item(store.attr("diff_metrics"), name, r.diff);
  set_item(store.attr("protected_metrics"), name, r.protected_);
  log.attr("info")("Computed metrics for the repaired dataset");
}

// ---------------------------------------------------------------------------------------
// KPI steps.


// Rows of `values` equal to `key`, with NumPy's element-wise equality, as one byte each.
nb::object equal_mask(nb::handle values, nb::handle key) {
  nb::object np = nb::module_::import_("numpy");
  // Flattening lets a column of shape (n, 1) be compared like a vector of n values. Without it,
  // such a column would not line up with the other masks.
  nb::object arr = np.attr("asarray")(values).attr("reshape")(-1);
  nb::object eq = steal_checked(PyObject_RichCompare(arr.ptr(), key.ptr(), Py_EQ));
  // A comparison that yields a single truth value instead of an array is stretched to one value
  // per row.
  eq = np.attr("broadcast_to")(eq, arr.attr("shape"));
  // A broadcast result can be a view that repeats one element in memory. The C++ side reads
  // consecutive bytes, so a contiguous array of one-byte booleans is made.
  return np.attr("ascontiguousarray")(eq, nb::arg("dtype") = np.attr("bool_"));
}

kpi::Figures false_negative_figures(nb::handle pred, nb::handle label, nb::handle protected_,
                                    nb::handle bias_params) {
  // A false negative is a row predicted as the negative outcome whose label is the positive one.
  // The two group masks are separate, so a row whose protected value is neither of the two is in
  // neither mask.
  ArrayView pred_neg(equal_mask(pred, bias_params.attr("negative_outcome_label")));
  ArrayView label_pos(equal_mask(label, bias_params.attr("positive_outcome_label")));
  ArrayView priv(equal_mask(protected_, bias_params.attr("privileged")));
  ArrayView unpriv(equal_mask(protected_, bias_params.attr("unprivileged")));
  const std::size_t n = pred_neg.size();
  // The counting loop gets one length for four raw pointers, so a shorter mask would be read past
  // its end. `unpriv` needs no test of its own, as it is built from the same values as `priv`.
  if (label_pos.size() != n || priv.size() != n) {
    PyErr_Format(PyExc_ValueError, "predictions (%zu), labels (%zu) and protected values (%zu) differ in length",
                 n, label_pos.size(), priv.size());
    throw nb::python_error();
  }
  kpi::FnCounts c;
  {
    // Counting works on the raw bytes of the masks, so the interpreter lock can be given up for
    // its duration. The figures are derived after it has been taken back.
    nb::gil_scoped_release unlocked;
    c = kpi::count_false_negatives(pred_neg.data<const uint8_t>(), label_pos.data<const uint8_t>(),
                                   priv.data<const uint8_t>(), unpriv.data<const uint8_t>(), n);
  }
  return kpi::figures(c);
}

// A figure marked `zero` appears in Python as the integer 0, not as 0.0, and its `value` is not
// looked at.
nb::object value_of(const kpi::Clamped& v) {
  if (v.zero) return nb::int_(0);
  return nb::float_(v.value);
}

// The five KPI values in their order, as the store and the KPI record hold them.
nb::list kpi_values(const kpi::Figures& f) {
  // Pairs in a list keep the order and let the same values be written to both the store and the
  // record. The last three keys are read back from the data pipeline's dictionary by
  // debias_pipeline_kpis, so renaming one means changing both places.
  nb::list out;
  out.append(nb::make_tuple("percentage_fn_privileged", nb::float_(f.pct_fn_priv)));
  out.append(nb::make_tuple("percentage_fn_unprivileged", nb::float_(f.pct_fn_unpriv)));
  out.append(nb::make_tuple("diff_priv_unpriv_due_mislabel", value_of(f.diff)));
  out.append(nb::make_tuple("nr_customers_mislabeled_due_bias", value_of(f.customers)));
  out.append(nb::make_tuple("additional_good_customers_potential_gain", value_of(f.gain)));
  return out;
}

nb::list distinct(nb::handle items) {
  // Dictionary keys are unique and keep their insertion order, so [a, b, a] becomes [a, b]. The
  // items must be hashable.
  return nb::list(lookup("builtins", "dict").attr("fromkeys")(items));
}

// The pipeline's model, fitted on `dataset`'s training part when it has no fitted
// estimator; null after logging `message` when the pipeline has no usable model. Only a
// missing model or model attribute counts as that: errors of the estimator's own fit
// end the run like any other step error.
nb::object fitted_model(nb::handle log, nb::handle pipeline, nb::handle dataset, const char* info,
                        const char* message) {
  nb::object model, fitted, fit;
  try {
    model = pipeline.attr("get_model")();
    fitted = model.attr("model_fitted");
    // The method is fetched inside the try block but called outside it. A model without `fit` is
    // thus reported as unusable, while an AttributeError raised during training is not mistaken
    // for one. A null `fit` afterwards means that no training is needed.
    if (!truthy(fitted)) fit = model.attr("fit");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, message, e);
    return nb::object();
  }
  if (fit) {
    log.attr("info")(info);
    fit(dataset.attr("x_train"), dataset.attr("y_train"));
  }
  return model;
}

// Only recorded pipelines report: an unrecorded one (an evaluation's inner pipelines) would
// otherwise change the project's counters, records and initial or final pipeline.
bool reports_to_project(nb::handle pipeline) {
  nb::object recorded = attr_or_null(pipeline, "record_to_db");
  // A pipeline without the attribute counts as recorded.
  return !recorded || truthy(recorded);
}

void data_pipeline_kpis(nb::handle log, nb::handle pipeline) {
  nb::object store = pipeline.attr("store");
  nb::object tags = store.attr("tags");
  nb::object kpis = store.attr("kpis");
  // These two entries are written before the dataset and the model are looked up, so they are
  // present even when the step ends early.
  set_item(kpis, "nr_pipelines_run", nb::int_(1));
  set_item(kpis, "types_pipeline_run", distinct(tags));
  nb::object dataset;
  try {
    dataset = store.attr("dataset");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, "There is no dataset available for the baseline pipeline", e);
    return;
  }
  nb::object model = fitted_model(log, pipeline, dataset, "Fitting model on the baseline pipeline dataset",
                                  "There is no model available for the baseline pipeline");
  if (!model) return;
  // Predictions, labels and protected values all come from the validation part, so their rows
  // correspond.
  nb::object predi = model.attr("predict")(dataset.attr("x_valid"));
  kpi::Figures f = false_negative_figures(predi, dataset.attr("y_valid"), dataset.attr("protected_valid"),
                                          store.attr("bias_params"));
  nb::list values = kpi_values(f);
  for (nb::handle kv : values) set_item(kpis, nb::borrow<nb::tuple>(kv)[0], nb::borrow<nb::tuple>(kv)[1]);
  const char* decreases[] = {"decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                             "percentage_capture_additional_good_customers"};
  // The data pipeline is the baseline, so its decreases are 0 by definition; the debias pipelines
  // write their own figures under these names.
  for (const char* k : decreases) set_item(kpis, k, nb::int_(0));

  nb::dict record;
  // The record repeats the figures together with the pipeline's identity, as a separate dictionary
  // for the project. Later changes to the store's dictionary do not reach it.
  record["pipeline_id"] = pipeline.attr("id");
  record["pipeline_name"] = pipeline.attr("name");
  record["nr_issues_tested"] = 0;
  record["nr_issues_found"] = 0;
  for (nb::handle kv : values) record[nb::borrow<nb::tuple>(kv)[0]] = nb::borrow<nb::tuple>(kv)[1];
  for (const char* k : decreases) record[k] = 0;
  // Tested after the store has been filled: an unrecorded data pipeline still has to offer the
  // baseline figures that debias_pipeline_kpis reads.
  if (!reports_to_project(pipeline)) return;
  pipeline.attr("project").attr("update_kpis")(nb::arg("nr_pipelines_run") = 1, nb::arg("types_pipeline_run") = tags,
                                               nb::arg("data_pipeline_kpis") = record);
}

// The KPI dictionary that the debias pipeline's figures go to: one held by its own store,
// made when missing, so the data pipeline's dictionary (the baseline of every debias
// pipeline built on it) is never overwritten. Null when the pipeline runs on its data
// pipeline's very store and so has no place of its own.
nb::object own_kpis(nb::handle log, nb::handle store, nb::handle data_store) {
  // With one shared store there is one KPI dictionary, and writing the debias figures would
  // replace the baseline they are compared with.
  if (store.is(data_store)) {
    log.attr("warning")("The KPIs are not written to the store: the pipeline shares its data pipeline's store");
    return nb::object();
  }
  nb::object baseline = attr_or_null(data_store, "kpis");
  nb::object own;
  // Looks into the store's own `_db` dictionary directly, because ordinary attribute access need
  // not tell where a value is held. Both lookups return borrowed references, so the result is
  // borrowed before it is kept.
  nb::object d = attr_or_null(store, "__dict__");
  if (d && PyDict_Check(d.ptr())) {
    PyObject* db = PyDict_GetItemString(d.ptr(), "_db");
    if (db && PyDict_Check(db)) {
      PyObject* k = PyDict_GetItemString(db, "kpis");
      if (k) own = nb::borrow(k);
    }
  }
  // A dictionary found in the own store may still be the very object the data pipeline uses. It
  // then counts as missing, and a new one is made.
  if (own && !(baseline && own.is(baseline))) return own;
  own = nb::dict();
  nb::setattr(store, "kpis", own);
  return own;
}

void put(nb::handle kpis, const char* key, nb::handle value) {
  // A null `kpis` comes from own_kpis for a shared store. Skipping the write here lets the caller
  // run on and still build and report its record.
  if (kpis) set_item(kpis, key, value);
}

void debias_pipeline_kpis(nb::handle log, nb::handle pipeline) {
  nb::object store = pipeline.attr("store");
  nb::object summary = attr_or_null(store, "issues_summary");
  // Without an issue summary there is nothing to report: no KPI dictionary is made and the project
  // is not told.
  if (!summary) return;

  Py_ssize_t found = 0;
  for (nb::handle segments : get_item(summary, nb::str("segments"))) {
    Py_ssize_t n = PyObject_Length(segments.ptr());
    if (n < 0) throw nb::python_error();
    // The total is the sum of the lengths of the entries: segments with 2, 0 and 3 issues give 5.
    found += n;
  }
  nb::object tested_per_segment = store.attr("nr_issues_tested");
  // Segment names repeat when the identify phase ran more than once: count each once.
  nb::object names = pipeline.attr("get_identify_segment_all_labels")();
  nb::object nr_groups = nb::int_(nb::len(lookup("builtins", "set")(names)));
  nb::object nr_found = nb::int_(found);
  // Tests per segment times the number of distinct segment labels: 6 tests with the labels [a, b,
  // a] give 12. The Python multiplication keeps whatever number type the store holds.
  nb::object nr_tested = steal_checked(PyNumber_Multiply(tested_per_segment.ptr(), nr_groups.ptr()));

  nb::object data_store = pipeline.attr("data_pipeline").attr("store");
  nb::object kpis = own_kpis(log, store, data_store);
  put(kpis, "nr_issues_found", nr_found);
  put(kpis, "nr_issues_tested", nr_tested);
  nb::object tags = store.attr("tags");
  // The data pipeline's step writes 1 and this one 0, so a debias pipeline does not count as a
  // further run.
  put(kpis, "nr_pipelines_run", nb::int_(0));
  put(kpis, "types_pipeline_run", distinct(tags));

  nb::object repaired = store.attr("repaired_datasets");
  // When nothing was repaired, the store's own dataset is measured instead.
  nb::object dataset = nb::len(repaired) == 0 ? store.attr("dataset") : get_item(repaired, nb::int_(-1));
  nb::object model = fitted_model(log, pipeline, dataset, "Fitting model on the repaired dataset",
                                  "The pipeline does not have an available model");
  // The issue counts and tags written above stay in the store, but without a model no record goes
  // to the project.
  if (!model) return;
  nb::object predf = model.attr("predict")(dataset.attr("x_valid"));

  nb::object baseline = data_store.attr("kpis");
  // The data pipeline's KPI step must have completed before this one. If it ended early, these
  // keys are absent from the dictionary and the lookup raises.
  nb::object base_diff = get_item(baseline, nb::str("diff_priv_unpriv_due_mislabel"));
  nb::object base_customers = get_item(baseline, nb::str("nr_customers_mislabeled_due_bias"));
  nb::object base_gain = get_item(baseline, nb::str("additional_good_customers_potential_gain"));

  kpi::Figures f = false_negative_figures(predf, dataset.attr("y_valid"), dataset.attr("protected_valid"),
                                          store.attr("bias_params"));
  nb::list values = kpi_values(f);
  for (nb::handle kv : values) {
    nb::tuple t = nb::borrow<nb::tuple>(kv);
    put(kpis, nb::cast<std::string>(t[0]).c_str(), t[1]);
  }

  nb::dict record;
  record["pipeline_id"] = pipeline.attr("id");
  record["pipeline_name"] = pipeline.attr("name");
  record["nr_issues_found"] = nr_found;
  record["nr_issues_tested"] = nr_tested;
  for (nb::handle kv : values) record[nb::borrow<nb::tuple>(kv)[0]] = nb::borrow<nb::tuple>(kv)[1];
  // Entries refer to the baseline objects and to members of `f` without owning them, so the array
  // must not outlive this function.
  struct Decrease {
    const char* key;
    nb::handle baseline;
    const kpi::Clamped& current;
  };
  const Decrease decreases[] = {
      {"decrease_in_diff_priv_unpriv_due_mislabel", base_diff, f.diff},
      {"decrease_in_nr_customers_mislabeled_due_bias", base_customers, f.customers},
      {"percentage_capture_additional_good_customers", base_gain, f.gain},
  };
  for (const Decrease& d : decreases) {
    double b = PyFloat_AsDouble(d.baseline.ptr());
    // PyFloat_AsDouble returns -1.0 both for an error and for a genuine -1, so the error indicator
    // has to be asked as well. The integer 0 that value_of can store converts without trouble.
    if (b == -1.0 && PyErr_Occurred()) throw nb::python_error();
    auto v = kpi::decrease(b, d.current.as_double());
    // When kpi::decrease yields no value, the integer 0 is recorded.
    record[d.key] = v ? nb::object(nb::float_(*v)) : nb::object(nb::int_(0));
  }
  for (const Decrease& d : decreases) put(kpis, d.key, record[d.key]);

  // The store has been filled by now, so an unrecorded pipeline keeps its figures and just leaves
  // the project untouched.
  if (!reports_to_project(pipeline)) return;
  pipeline.attr("project").attr("update_kpis")(
      nb::arg("types_pipeline_run") = tags, nb::arg("nr_pipelines_run") = 0, nb::arg("nr_issues_found") = nr_found,
      nb::arg("nr_issues_tested") = nr_tested, nb::arg("debias_pipeline_kpis") = record,
      nb::arg("pipeline_object") = pipeline);
}

// ---------------------------------------------------------------------------------------
// Class declarations.

struct Frame {
  // What every step class is built with: the module to declare it in, the tuple of bases holding
  // Step, and Step's metaclass. All three own their references, so passing a Frame around keeps
  // them alive.
  nb::module_ m;
  nb::object bases;
  nb::object meta;
};

nb::object finish(ClassBuilder& c, const Frame& f) { return c.finish(f.bases, f.meta); }

// execute(log, pipeline) of a step whose behaviour is not in this build.
void def_unavailable(ClassBuilder& c) {
  c.def("execute", [](nb::handle self, nb::object, nb::object) { not_available(self); }, nb::arg("log"),
        nb::arg("pipeline"));
}
void def_unavailable_kw(ClassBuilder& c) {
  c.def("execute", [](nb::handle self, nb::object, nb::object, nb::kwargs) { not_available(self); },
        nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
}

// A new one-element list of `name` from the metrics module.
nb::list default_metric_list(const char* name) {
  // The metric is looked up when a step is constructed, so ravo_core.metrics must be loaded by
  // then. As each call makes its own list, changing one step's metrics does not affect another.
  nb::list l;
  l.append(lookup("ravo_core.metrics", name));
  return l;
}

// Metrics, segment labels, per-segment fits and their ranking.
void declare_segment_steps(const Frame& f, nb::object true_pos_rate) {
  nb::module_ m = f.m;
  {
    // One list, shared by every step built without `metrics`.
    nb::list shared;
    // When the metrics module is not loaded the list stays empty, and a step built without
    // `metrics` computes nothing.
    if (true_pos_rate) shared.append(true_pos_rate);
    ClassBuilder c(m, "CalculateMetricsStep");
    c.def("__init__",
          [](nb::handle self, nb::object x, nb::object pred, nb::object label, nb::object protected_,
             nb::object bias_params, nb::object metrics) {
            // The default list is stored itself, not a copy, so appending to the `metrics` of one
            // such step also changes the others.
            nb::setattr(self, "metrics", metrics);
            nb::setattr(self, "x", x);
            nb::setattr(self, "pred", pred);
            nb::setattr(self, "label", label);
            // The trailing underscore is needed in C++, where `protected` is a keyword; the Python
            // argument and attribute carry no underscore.
            nb::setattr(self, "protected", protected_);
            nb::setattr(self, "bias_params", bias_params);
          },
          nb::arg("x") = nb::none(), nb::arg("pred") = nb::none(), nb::arg("label") = nb::none(),
          nb::arg("protected") = nb::none(), nb::arg("bias_params") = nb::none(), nb::arg("metrics") = shared);
    c.def("execute",
          [](nb::handle self, nb::object log, nb::object pipeline, nb::kwargs) {
            calculate_metrics(self, log, pipeline);
          },
          nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
    finish(c, f);
  }
  {
    ClassBuilder c(m, "GetGroupLabelStep", "Step for generating cluster labels");
    c.def("__init__",
          [](nb::handle self, nb::object nr_groups, nb::object cluster_labels, nb::object group_def) {
            nb::setattr(self, "nr_groups", nr_groups);
            nb::setattr(self, "cluster_labels", cluster_labels);
            nb::setattr(self, "group_def", group_def);
          },
          nb::arg("nr_groups") = nb::none(), nb::arg("cluster_labels") = nb::none(),
          nb::arg("group_def") = nb::none());
    def_unavailable(c);
    finish(c, f);
  }
  {
    ClassBuilder c(m, "FitSegmentStep",
                   "Fit and measure the model on every segment of the training rows.\n\n"
                   "Each segment gets its fit metrics and one bias metric, a fairness definition\n"
                   "computed as privileged minus unprivileged, by which the segments are ranked.\n"
                   "Each segment's rows are split 70/30 and scored on the 30% part. Segments are scored\n"
                   "with predictions the model did not train on: without train_model_segment, with\n"
                   "held-out predictions of the training part, read at the segment's validation rows.\n"
                   "When the step fits the model itself and it predicts through a bootstrap forest of\n"
                   "scikit-learn, these are the forest's out-of-bag votes (each row's class\n"
                   "probabilities averaged over the trees that did not draw it, the class chosen as the\n"
                   "forest's predict does), at no further fit; if some row was drawn by every tree, or\n"
                   "for any other model, they are out-of-fold predictions from clones of the model\n"
                   "(3 folds, or 2 from 50,000 training rows on; fixed seed). The model itself is\n"
                   "still fitted on the whole training part when it has no fit, and keeps that fit.\n"
                   "With train_model_segment, each segment is fitted on a clone of the model, which\n"
                   "keeps its own fit.");
    c.def("__init__",
          [](nb::handle self, nb::object model, nb::object fit_metrics, nb::object bias_metric,
             nb::object train_model_segment) {
            nb::setattr(self, "model", model);
            // An empty list counts as not given. This default is resolved for each step, whereas
            // the one for bias_metric is fixed when the class is declared.
            nb::setattr(self, "fit_metrics", truthy(fit_metrics) ? fit_metrics : default_metric_list("accuracy"));
            nb::setattr(self, "bias_metric", bias_metric);
            nb::setattr(self, "train_model_segment", train_model_segment);
          },
          nb::arg("model"), nb::arg("fit_metrics") = nb::none(),
          nb::arg("bias_metric") = true_pos_rate ? true_pos_rate : nb::object(nb::none()),
          nb::arg("train_model_segment") = false);
    def_unavailable(c);
    finish(c, f);
  }
  {
    ClassBuilder c(m, "RankBiasedSegmentsStep");
    c.def("__init__", [](nb::handle self, nb::object cutoff) { nb::setattr(self, "cutoff", cutoff); },
          nb::arg("cutoff") = 0.4);
    def_unavailable_kw(c);
    finish(c, f);
  }
}

void declare_resample_steps(const Frame& f) {
  nb::module_ m = f.m;
  // Declares one resampling class. The classes differ in name, help text and in `second`, which
  // names both the last constructor argument and the attribute it is stored under.
  auto resample = [&](const char* name, const char* doc, const char* second) {
    ClassBuilder c(m, name, doc);
    // The constructor's closure lives on after this call returns, so it captures its own copy of
    // the name rather than the pointer.
    std::string key(second);
    c.def("__init__",
          [key](nb::handle self, nb::object ratio_resample, nb::object other) {
            nb::setattr(self, "ratio_resample", ratio_resample);
            nb::setattr(self, key.c_str(), other);
          },
          nb::arg("ratio_resample") = 1, nb::arg(second) = nb::none());
    def_unavailable_kw(c);
    finish(c, f);
  };
  resample("ResampleBiasedSegmentsStep",
           "Resample the segments flagged as biased (or those named in feature_list).\n\n"
           "Privileged and unprivileged rows with favourable and unfavourable outcome are\n"
           "balanced within each segment; the result is appended as a repaired dataset.",
           "feature_list");
  resample("ResampleUnbiasedSegmentsStep",
           "Resample the segments that are not flagged as biased (or those named in\n"
           "feature_list), balancing the protected-group by outcome cells of each one; the\n"
           "result is appended as a repaired dataset.",
           "feature_list");
  resample("ResampleCustomSegmentsStep",
           "Resample caller-defined segments, given as named boolean row masks in\n"
           "segment_masks, balancing the protected-group by outcome cells of each one; the\n"
           "result is appended as a repaired dataset.",
           "segment_masks");
}

void declare_repaired_metrics_step(const Frame& f) {
  nb::module_ m = f.m;
  ClassBuilder c(m, "CalculateRepairedMetricsStep");
  c.def("__init__",
        [](nb::handle self, nb::object repaired_dataset_index, nb::object repaired_dataset_id, nb::object pred,
           nb::object step_metrics) {
          nb::setattr(self, "step_metrics", step_metrics);
          // With None, predictions() asks the pipeline's model at run time and stores the answer
          // here; any other value is measured as given.
          nb::setattr(self, "pred", pred);
          nb::setattr(self, "repaired_dataset_index", repaired_dataset_index);
          nb::setattr(self, "repaired_dataset_id", repaired_dataset_id);
        },
        nb::arg("repaired_dataset_index") = nb::none(), nb::arg("repaired_dataset_id") = nb::none(),
        nb::arg("pred") = nb::none(), nb::arg("step_metrics") = nb::none());
  c.def("execute",
        [](nb::handle self, nb::object log, nb::object pipeline, nb::kwargs) {
          calculate_repaired_metrics(self, log, pipeline);
        },
        nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
  finish(c, f);
}

void declare_neighbours_step(const Frame& f) {
  nb::module_ m = f.m;
  ClassBuilder c(m, "NearestNeighborsStep",
                 "Find the nearest neighbours of every training row.\n\n"
                 "The rows are standardised first when scale_data is true; the neighbour indices\n"
                 "and distances go to the pipeline store.");
  c.def("__init__",
        [](nb::handle self, nb::object n_neighbors, nb::object scale_data) {
          // The argument is called n_neighbors and the attribute nr_neighbors, so code that reads
          // the setting from a step has to use the latter.
          nb::setattr(self, "nr_neighbors", n_neighbors);
          nb::setattr(self, "scale_data", scale_data);
        },
        nb::arg("n_neighbors") = 10, nb::arg("scale_data") = true);
  def_unavailable(c);
  finish(c, f);
}

// Profiling and the protected-group statistics of the segments.
void declare_profile_steps(const Frame& f, nb::object np) {
  nb::module_ m = f.m;
  {
    ClassBuilder c(m, "ProfilerStep",
                   "Profile every segment's features against the whole training part.\n\n"
                   "Per feature: entropy, relative entropy, the descriptive statistic of the segment\n"
                   "and its index against the average of the training part.");
    c.def("__init__",
          [](nb::handle self, nb::object descriptive_metric, nb::object index_threshold,
             nb::object limited_features_threshold, nb::object group_threshold) {
            // The default is the function numpy.mean itself, fetched when the class is declared,
            // so a caller can pass any callable in its place.
            nb::setattr(self, "descriptive_metric", descriptive_metric);
            nb::setattr(self, "index_threshold", index_threshold);
            nb::setattr(self, "limited_features_threshold", limited_features_threshold);
            nb::setattr(self, "group_threshold", group_threshold);
          },
          nb::arg("descriptive_metric") = np.attr("mean"), nb::arg("index_threshold") = 20,
          nb::arg("limited_features_threshold") = 0.2, nb::arg("group_threshold") = 1000);
    def_unavailable(c);
    finish(c, f);
  }
  {
    ClassBuilder c(m, "ProtectedStatsStep",
                   "Privileged versus unprivileged statistics of every segment.\n\n"
                   "Builds three tables per segment of the training rows:\n"
                   "- sampling table: rows per protected group and outcome, flagged for an empty cell,\n"
                   "  a group too small beside the other (sampling_threshold, default 80: a group's\n"
                   "  sampling index, 100 for equal groups, below it) or favourable-outcome shares that\n"
                   "  differ by more than skew_threshold (default 0.2);\n"
                   "- proxy table: each feature's correlation with the protected attribute, flagged when\n"
                   "  its absolute value exceeds proxy_threshold (default 0.5);\n"
                   "- correlation table: each feature's correlation with the label among the privileged\n"
                   "  and among the unprivileged rows, flagged when they differ by at least\n"
                   "  correlation_threshold (default 0.2).\n"
                   "Segments with fewer than group_threshold training rows (default 1000) are left out\n"
                   "of the clean tables and flagged as a low-volume group. With the limited-features\n"
                   "check on the segment bias metrics, six kinds of issue reach the issue table and\n"
                   "the issue summary.");
    c.def("__init__",
          [](nb::handle self, nb::object sampling_threshold, nb::object skew_threshold,
             nb::object limited_features_threshold, nb::object correlation_threshold, nb::object proxy_threshold,
             nb::object group_threshold) {
            // The thresholds are on different scales: sampling_threshold is an index where equal
            // groups give 100, group_threshold is a number of rows, and the skew, correlation and
            // proxy thresholds are compared with shares or correlations. The constructor stores
            // them without checking their range.
            nb::setattr(self, "sampling_threshold", sampling_threshold);
            nb::setattr(self, "skew_threshold", skew_threshold);
            nb::setattr(self, "limited_features_threshold", limited_features_threshold);
            nb::setattr(self, "correlation_threshold", correlation_threshold);
            nb::setattr(self, "proxy_threshold", proxy_threshold);
            nb::setattr(self, "group_threshold", group_threshold);
          },
          nb::arg("sampling_threshold") = 80, nb::arg("skew_threshold") = 0.2,
          nb::arg("limited_features_threshold") = 0.2, nb::arg("correlation_threshold") = 0.2,
          nb::arg("proxy_threshold") = 0.5, nb::arg("group_threshold") = 1000);
    def_unavailable(c);
    finish(c, f);
  }
}

void declare_kpi_steps(const Frame& f) {
  nb::module_ m = f.m;
  {
    ClassBuilder c(m, "DataPipelineKPIsStep");
    c.def("__init__", [](nb::handle self) { nb::setattr(self, "type", nb::str("data pipeline")); });
    // The step object itself is not used: input comes from the pipeline and its store, and results
    // go to the store and the project.
    c.def("execute", [](nb::handle, nb::object log, nb::object pipeline) { data_pipeline_kpis(log, pipeline); },
          nb::arg("log"), nb::arg("pipeline"));
    finish(c, f);
  }
  {
    ClassBuilder c(m, "DebiasPipelineKPIsStep");
    c.def("__init__", [](nb::handle self) { nb::setattr(self, "type", nb::str("debias pipeline")); });
    // Runs after the data pipeline's KPI step, whose figures it reads from the data pipeline's
    // store.
    c.def("execute", [](nb::handle, nb::object log, nb::object pipeline) { debias_pipeline_kpis(log, pipeline); },
          nb::arg("log"), nb::arg("pipeline"));
    finish(c, f);
  }
}

void declare_leakage_steps(const Frame& f, nb::object np) {
  nb::module_ m = f.m;
  // Declares one leakage class. Both classes share constructor and defaults and differ in name and
  // help text, so a changed default applies to both.
  auto leakage = [&](const char* name, const char* doc) {
    ClassBuilder c(m, name, doc);
    c.def("__init__",
          [](nb::handle self, nb::object issue_metric, nb::object issue_threshold, nb::object group_threshold) {
            nb::setattr(self, "issue_metric", issue_metric);
            nb::setattr(self, "issue_threshold", issue_threshold);
            nb::setattr(self, "group_threshold", group_threshold);
          },
          nb::arg("issue_metric") = np.attr("corrcoef"), nb::arg("issue_threshold") = 0.9,
          nb::arg("group_threshold") = 1000);
    def_unavailable(c);
    finish(c, f);
  };
  leakage("TargetLeakageStep",
          "Assess target data leakage by looking at whether the features used by the model\n"
          "are highly correlated to the target feature.\n\n"
          "Output: the metric value and the issue.\n"
          "Defaults: issue_metric=np.corrcoef, issue_threshold=0.9.");
  leakage("DemographicLeakageStep",
          "Assess demographic data leakage by looking at whether the features used by the model\n"
          "are highly correlated to the demographic feature.\n\n"
          "Output: the metric value and the issue.\n"
          "Defaults: issue_metric=np.corrcoef, issue_threshold=0.9.");
}

void declare_tree_label_step(const Frame& f) {
  nb::module_ m = f.m;
  ClassBuilder c(m, "GetTreeSegmentLabelStep", "Step for generating cluster labels");
  c.def("__init__",
        [](nb::handle self, nb::object proxy_threshold, nb::object skew_threshold,
           nb::object correlation_threshold, nb::object group_threshold, nb::object max_tree_depth) {
          nb::setattr(self, "proxy_threshold", proxy_threshold);
          nb::setattr(self, "skew_threshold", skew_threshold);
          nb::setattr(self, "correlation_threshold", correlation_threshold);
          nb::setattr(self, "group_threshold", group_threshold);
          nb::setattr(self, "max_tree_depth", max_tree_depth);
        },
        nb::arg("proxy_threshold") = 0.5, nb::arg("skew_threshold") = 0.2, nb::arg("correlation_threshold") = 0.2,
        nb::arg("group_threshold") = 1000, nb::arg("max_tree_depth") = 5);
  def_unavailable(c);
  finish(c, f);
}

// In the order the module has always declared them.
void declare_steps(const Frame& f, nb::object true_pos_rate, nb::object np) {
  declare_segment_steps(f, true_pos_rate);
  declare_resample_steps(f);
  declare_repaired_metrics_step(f);
  declare_neighbours_step(f);
  declare_profile_steps(f, np);
  declare_kpi_steps(f);
  declare_leakage_steps(f, np);
  declare_tree_label_step(f);
}

// Names the module brings in from the standard library, the array and learning libraries
// and the package; package modules missing from a partial build are skipped.
void bring_in(nb::module_ m) {
  m.attr("Logger") = lookup("logging", "Logger");
  m.attr("Callable") = lookup("typing", "Callable");
  m.attr("List") = lookup("typing", "List");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("KMeans") = lookup("sklearn.cluster", "KMeans");
  m.attr("entropy") = lookup("scipy.stats", "entropy");
  m.attr("NearestNeighbors") = lookup("sklearn.neighbors", "NearestNeighbors");
  m.attr("StandardScaler") = lookup("sklearn.preprocessing", "StandardScaler");
  m.attr("pd") = nb::module_::import_("pandas");
  const char* const ours[][2] = {
      {"ravo_core.metrics", "accuracy metric_diff predictions_changed true_pos_rate metric_protected"},
      {"ravo_core.model", "Model"},
      {"ravo_core.pipeline", "Step"},
      {"ravo_core.dataset", "Dataset"},
      {"ravo_core.utils", "flag_biased_groups split_dataset"},
      {"ravo_core.decisiontree", "SkewIssueDecisionTree ProxyIssueDecisionTree CorrelationIssueDecisionTree"},
  };
  for (auto& row : ours) {
    // Finds a module that has already been imported and does not import it. Null without an
    // exception means that it is not loaded, and its names are then left out; otherwise the
    // reference is new and has to be released.
    PyObject* mod = PyImport_GetModule(nb::str(row[0]).ptr());
    if (!mod) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    nb::object module = nb::steal(mod);
    for (nb::handle n : nb::str(row[1]).attr("split")()) {
      nb::object v = attr_or_null(module, nb::cast<std::string>(n).c_str());
      // A name the module does not have is skipped without an error, so the code that uses it must
      // expect its absence, as init_steps does for true_pos_rate.
      if (v) m.attr(n) = v;
    }
  }
}

}  // namespace

void init_steps(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  // Must come first: true_pos_rate and np are read back from this module below.
  bring_in(m);
  nb::object step = lookup("ravo_core.pipeline", "Step");
  // Py_TYPE returns a borrowed reference, so it is borrowed into an owning object for the Frame.
  Frame f{m, nb::make_tuple(step), nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(step.ptr())))};
  // Null when ravo_core.metrics is not loaded. CalculateMetricsStep then defaults to an empty list
  // and FitSegmentStep to a bias metric of None.
  nb::object true_pos_rate = attr_or_null(m, "true_pos_rate");
  declare_steps(f, true_pos_rate, m.attr("np"));

}

}  // namespace ravo::py
