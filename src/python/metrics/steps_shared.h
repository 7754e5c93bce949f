// Pieces the step modules share.
#pragma once

#include "python/core/pyface.h"

namespace ravo::py::steps {

// The keywords every metric function takes: the arrays and the bias parameters' values.
// A copy of a model wrapper around an unfitted clone of its estimator (none for none): fitting
// the copy leaves the model itself as it was, and a subclass's fit and predict still apply.
inline nb::object unfitted_copy(nb::handle model) {
  if (model.is_none()) return nb::none();
  nb::object copy = lookup("copy", "copy")(model);
  nb::setattr(copy, "model_architecture",
              lookup("sklearn.base", "clone")(model.attr("model_architecture"), nb::arg("safe") = false));
  nb::setattr(copy, "model_fitted", nb::none());
  if (nb::hasattr(copy, "_model_fit_run")) nb::setattr(copy, "_model_fit_run", nb::bool_(false));
  return copy;
}

inline nb::dict metric_keywords(nb::handle pred, nb::handle label, nb::handle protected_, nb::handle data,
                                nb::handle bias_params) {
  nb::dict kw;
  kw["pred"] = pred;
  kw["label"] = label;
  kw["protected"] = protected_;
  kw["data"] = data;
  kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
  kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
  kw["privileged"] = bias_params.attr("privileged");
  kw["unprivileged"] = bias_params.attr("unprivileged");
  return kw;
}

// A dataset derived from `parent`: new arrays, the parent's history continued.
inline nb::object derived_dataset(nb::handle parent, nb::handle x_train, nb::handle y_train,
                                  nb::handle protected_train, nb::handle x_valid, nb::handle y_valid,
                                  nb::handle protected_valid, nb::handle col, nb::handle name) {
  nb::object dataset = lookup("ravo_core.dataset", "Dataset");
  return dataset(nb::arg("x_train") = x_train, nb::arg("y_train") = y_train,
                 nb::arg("protected_train") = protected_train, nb::arg("x_valid") = x_valid,
                 nb::arg("y_valid") = y_valid, nb::arg("protected_valid") = protected_valid, nb::arg("col") = col,
                 nb::arg("history") = parent.attr("history"), nb::arg("name") = name);
}

}  // namespace ravo::py::steps
