// ravo_core.model: the Model wrapper through which pipelines train a classifier and ask
// it for predictions, and the three ready-made models.
#include "python/metrics/model_given.h"
#include "python/core/modules.h"

namespace ravo::py {
namespace {

using model_rules::given;

// Each row is {module, class name}. The class name does double duty: init_model stores the class
// under it as an attribute of ravo_core.model, and the default models pass the same text to
// estimator_class, so a renamed row must be renamed there too. `loaded` and the loops in
// init_model are sized for these three rows.
constexpr const char* kEstimators[][2] = {
    {"sklearn.ensemble", "RandomForestClassifier"},
    {"sklearn.linear_model", "LogisticRegression"},
    {"xgboost", "XGBClassifier"},
};

// `from module import name`: a missing name is an import error too.
nb::object import_from(const char* module, const char* name) {
  nb::object mod = nb::module_::import_(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return nb::steal(v);
  // A module may raise something else from its own attribute hook. Such an error keeps its type,
  // so init_model does not mistake it for a missing library.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw nb::python_error();
}

// The estimator class `cls_name` as loaded with the module; refused when the estimator
// classes could not be loaded.
nb::object estimator_class(const char* model, const char* cls_name) {
  nb::object cls = lookup("ravo_core.model", cls_name);
  // None is the mark init_model leaves after a failed load. Because the check runs when a default
  // model is constructed, a missing xgboost also refuses DefaultLogisticRegression, but not the
  // import of the package.
  if (cls.is_none()) {
    PyErr_Format(PyExc_TypeError,
                 "%s is unavailable: its estimator class %s could not be loaded (scikit-learn and XGBoost "
                 "load together)",
                 model, cls_name);
    throw nb::python_error();
  }
  return cls;
}

// Starting state of the three default models. Their constructors call this instead of Model's
// `__init__`, so an attribute added to that constructor has to be added here as well.
void hold(nb::handle self, nb::handle estimator) {
  nb::setattr(self, "model_architecture", estimator);
  nb::setattr(self, "model_fitted", nb::none());
  nb::setattr(self, "_model_fit_run", nb::bool_(false));
}

}  // namespace

void init_model(nb::module_& root) {
  nb::module_ m = submodule(root, "model", "Model wrapper and default models.");

  // The three estimator classes load as one unit: when one is missing none is kept, so
  // the package stays importable and only the default models become unavailable.
  nb::object loaded[3];
  try {
    for (int i = 0; i < 3; ++i) loaded[i] = import_from(kEstimators[i][0], kEstimators[i][1]);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // Classes loaded before the failure are dropped too: if the third import fails, entries 0 and
    // 1 already hold classes and become None here.
    for (auto& l : loaded) l = nb::none();
  }
  for (int i = 0; i < 3; ++i) m.attr(kEstimators[i][1]) = loaded[i];

  ClassBuilder c(m, "Model", "Wrapper of a classifier: trains model_architecture and predicts with model_fitted.");
  c.attr("NAME", nb::none());
  c.def(
      "__init__",
      [](nb::handle self, nb::object model_architecture, nb::object model_fitted, nb::kwargs) {
        // The test is given() rather than a plain truth test, because an unfitted ensemble can
        // raise when asked for its truth value and still has to count as provided.
        if (!given(model_architecture) && !given(model_fitted)) {
          PyErr_SetString(PyExc_ValueError, "model_architecture or model_fitted must be provided");
          throw nb::python_error();
        }
        nb::setattr(self, "model_fitted", model_fitted);
        // With just a fitted estimator, both attributes refer to that one object, so a later fit()
        // trains it again.
        nb::setattr(self, "model_architecture", given(model_architecture) ? model_architecture : model_fitted);
        nb::setattr(self, "_model_fit_run", nb::bool_(false));
      },
      nb::arg("model_architecture") = nb::none(), nb::arg("model_fitted") = nb::none(), nb::arg("kwargs"));
  c.def(
      "fit",
      [](nb::handle self, nb::object x, nb::object y) {
        // State changes only once the estimator's fit has succeeded.
        nb::object fitted = self.attr("model_architecture").attr("fit")(x, y);
        // scikit-learn estimators return themselves from fit, so model_fitted and
        // model_architecture are then the same object.
        nb::setattr(self, "model_fitted", fitted);
        nb::setattr(self, "_model_fit_run", nb::bool_(true));
      },
      nb::arg("x"), nb::arg("y"));
  // Prediction goes through model_fitted. While that is None, reading `predict` from it raises
  // AttributeError.
  c.def(
      "predict", [](nb::handle self, nb::object x) { return self.attr("model_fitted").attr("predict")(x); },
      nb::arg("x"));
  // Tells whether fit() has succeeded on this wrapper, not whether it can predict: a wrapper built
  // from a fitted estimator starts with false.
  c.property("has_model_fit_run", [](nb::handle self) { return self.attr("_model_fit_run"); });
  nb::object model = c.finish();
  nb::tuple bases = nb::make_tuple(model);

  ClassBuilder rf(m, "DefaultRandomForestClassifier", "Random forest with the package's fixed settings.");
  rf.attr("NAME", nb::str("RandomForest"));
  rf.def(
      "__init__",
      [](nb::handle self, nb::kwargs) {
        // Extra keyword arguments are accepted and dropped; the settings below cannot be changed
        // through the constructor.
        nb::object cls = estimator_class("DefaultRandomForestClassifier", "RandomForestClassifier");
        hold(self, cls(nb::arg("n_estimators") = 100, nb::arg("min_samples_leaf") = 3,
                       nb::arg("max_features") = 0.5, nb::arg("max_depth") = 30, nb::arg("n_jobs") = -1,
                       nb::arg("oob_score") = false, nb::arg("random_state") = 4));
      },
      nb::arg("kwargs"));
  rf.finish(bases);

  ClassBuilder xgb(m, "DefaultXGBoostClassifier", "Gradient-boosted trees with the package's fixed settings.");
  xgb.attr("NAME", nb::str("XGBoost"));
  xgb.def(
      "__init__",
      [](nb::handle self, nb::kwargs) {
        nb::object cls = estimator_class("DefaultXGBoostClassifier", "XGBClassifier");
        hold(self, cls(nb::arg("use_label_encoder") = false, nb::arg("eval_metric") = "logloss",
                       nb::arg("random_state") = 4, nb::arg("verbosity") = 0, nb::arg("silent") = true));
      },
      nb::arg("kwargs"));
  xgb.finish(bases);

  ClassBuilder lr(m, "DefaultLogisticRegression", "Logistic regression with the package's fixed settings.");
  lr.attr("NAME", nb::str("LogisticRegression"));
  lr.def(
      "__init__",
      [](nb::handle self, nb::kwargs) {
        nb::object cls = estimator_class("DefaultLogisticRegression", "LogisticRegression");
        hold(self, cls(nb::arg("random_state") = 4, nb::arg("max_iter") = 1000));
      },
      nb::arg("kwargs"));
  lr.finish(bases);

  // A star import brings in these four names and leaves out the estimator classes that are also
  // attributes of the module.
  m.attr("__all__") = nb::make_tuple("Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier",
                                     "DefaultLogisticRegression");
}

}  // namespace ravo::py
