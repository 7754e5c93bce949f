// Pieces the concrete pipeline modules share: store set-up, the hand-over to the Pipeline
// constructor, the fitted-model warning and the run of a pipeline's step list.
#pragma once

#include "python/core/pyface.h"

#include <functional>
#include <initializer_list>
#include <utility>

namespace ravo::py {

// What a pipeline's own run adds around its phases: `before_phase` runs ahead of each phase,
// `after_phase` after a phase that completed; when it returns true the run ends COMPLETE there,
// without the elements that follow. Either may be empty.
struct RunHooks {
  std::function<void(nb::handle)> before_phase;
  std::function<bool(nb::handle)> after_phase;
};

// Defined in pipeline.cpp. `pipeline_run_permitted` asks the project whether `self` may run;
// `pipeline_run_steps` is the rest of Pipeline.run (init_steps, the steps, the finished event).
bool pipeline_run_permitted(nb::handle self);
void pipeline_run_steps(nb::handle self, const RunHooks& hooks = RunHooks());

// Further modules of the bias pipelines, each set up when it is part of the build.
__attribute__((weak)) void init_identify_pipelines(nb::module_& root);
__attribute__((weak)) void init_repair_pipeline(nb::module_& root);

namespace pipelines {

constexpr const char* kDataLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used "
    "to train the model and you pass on just the training/validation/test split without passing on which was "
    "your validation dataset when you fitted the model, some observations that were previously in train can now "
    "be in test - which can skew your results";

// Documentation texts of the methods every bias pipeline offers.
constexpr const char* kByKeyDoc = "used to return bias params artefacts logged by Name";
constexpr const char* kAllDoc = "used to return all bias params artefacts in project";
constexpr const char* kAutoDebiasDoc = "The default place to generate a default debias pipeline.";

inline nb::object pipeline_class() { return lookup("ravo_core.pipeline", "Pipeline"); }

// A pipeline class made by `builder` derives from Pipeline, with Pipeline's metaclass.
inline nb::object finish_pipeline(ClassBuilder& builder, nb::handle base = nb::handle()) {
  nb::object b = base.is_valid() ? nb::borrow(base) : pipeline_class();
  return builder.finish(nb::make_tuple(b), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()))));
}

// `value` when its truth value is true, else `fallback()` (made afresh on each call).
template <typename F>
nb::object or_default(nb::handle value, F&& fallback) {
  if (truthy(value)) return nb::borrow(value);
  return fallback();
}

// The given store, else a new store reading through to `pipeline`'s store, else a new one.
inline nb::object chained_store(nb::handle store, nb::handle pipeline) {
  if (truthy(store)) return nb::borrow(store);
  nb::object cls = lookup("ravo_core.store", "Store");
  if (truthy(pipeline)) return cls(pipeline.attr("store"));
  return cls();
}

// The metric dictionaries every pipeline's steps write into, shared along the store chain.
inline void default_metric_dicts(nb::handle store) {
  for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"}) {
    store.attr("set_default")(key, nb::dict());
  }
}

// Pipeline.__init__(self, **kwargs, **own): a keyword both in the caller's further keywords
// and among the ones this pipeline passes itself is refused, as Python refuses it.
inline void base_init(nb::handle self, nb::handle kwargs,
                      std::initializer_list<std::pair<const char*, nb::handle>> own,
                      nb::handle base = nb::handle()) {
  nb::dict kw;
  if (kwargs.is_valid() && !kwargs.is_none()) {
    for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) kw[k] = v;
  }
  for (auto& [name, value] : own) {
    if (kw.contains(name)) raise(PyExc_TypeError, std::string("__init__() got multiple values for keyword argument '") + name + "'");
    kw[name] = value;
  }
  nb::object cls = base.is_valid() ? nb::borrow(base) : pipeline_class();
  nb::object init = cls.attr("__init__");
  PyObject* r = PyObject_Call(init.ptr(), nb::make_tuple(self).ptr(), kw.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

// A pipeline restored from the database keeps its results but not its data: its store has
// no `dataset`. Running it again can only fail, so say so before anything runs.
inline void require_data(nb::handle self) {
  nb::object missing = ClassBuilder::builtin("object")();
  if (!self.attr("store").attr("get")("dataset", missing).is(missing)) return;
  const std::string cls = type_name_of(self);
  const std::string name = str_of(self.attr("name"));
  const bool is_data = nb::isinstance(self, lookup("ravo_core.pipelines.data_pipeline", "DataPipeline"));
  const std::string data_cls = is_data ? cls : "DataPipeline";
  raise(PyExc_RuntimeError,
        cls + " " + name + " holds no data, so it cannot run: a pipeline restored from the database keeps its " +
            "results but not its dataset or model. Build a new " + data_cls + " from a loader of the data, " +
            "for example " + data_cls + "(dataset_loader_from_pandas(df, target, bias_params=params), " +
            "model=model), and run " +
            (is_data ? std::string("that instead") : "it; then build a new " + cls + " on it"));
}

// Data pipelines by whether the model they were given was fitted already: only such a fit
// may have seen the rows a pipeline measures it on.
inline nb::object given_fitted_models() {
  static nb::object* registry = new nb::object(lookup("weakref", "WeakKeyDictionary")());
  return *registry;
}

// True or false for a pipeline the data pipeline's constructor saw, else None.
inline nb::object given_fitted(nb::handle data_pipeline) {
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(data_pipeline.ptr()))) return nb::none();
  return given_fitted_models().attr("get")(data_pipeline, nb::none());
}

// Set while the library itself builds a data pipeline around a fit it knows never saw the
// rows that pipeline measures (the evaluation's copy of a repair's fit).
inline bool& fit_known_unseen() {
  static thread_local bool on = false;
  return on;
}

// Logs the data-leak warning when `model` already holds a fitted estimator.
inline void warn_if_fitted(nb::handle self, nb::handle model) {
  if (truthy(model.attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeakWarning);
}

// The field `key` of the store's bias parameters, or None when the record has no such field.
inline nb::object bias_param_field(nb::handle self, nb::handle key) {
  nb::object params = self.attr("store").attr("bias_params");
  PyObject* r = PyObject_GetAttr(params.ptr(), key.ptr());
  if (r) return nb::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// A getter that reads `key` through the store chain and hands out the stored object.
inline auto store_getter(const char* key) {
  return [key](nb::handle self) { return self.attr("store").attr(key); };
}

}  // namespace pipelines
}  // namespace ravo::py
