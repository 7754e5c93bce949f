// ravo_core.pipelines.steps, model share: the steps that fit a pipeline's model, compare
// a repaired pipeline's validation predictions with a baseline pipeline's, and bin the
// continuous features into a binned dataset.
#include "engine/data/quantile.h"
#include "python/metrics/metrics_arrays.h"
#include "python/metrics/metrics_function.h"
#include "python/metrics/model_given.h"
#include "python/core/modules.h"
#include "python/metrics/steps_shared.h"

#include <string>
#include <vector>

namespace ravo::py {
namespace {

using namespace arrays;
using model_rules::given;


// Trains `model` on x, y unless it is fitted already and no refit is asked for.
void fit_rule(nb::handle log, nb::handle model, nb::handle x, nb::handle y, nb::handle refit) {
  // given() treats an estimator whose truth test raises as present, so such an object counts as
  // fitted and is retrained only when `refit` asks for it.
  if (!given(model.attr("model_fitted"))) {
    log.attr("info")("Fitting model");
  } else if (truthy(refit)) {
    log.attr("info")("Refitting model");
  } else {
    // Fitted and no refit wanted: the model stays as it is and nothing is logged.
    return;
  }
  model.attr("fit")(x, y);
}

// Equality is tried on the objects first and on their text second, so the number 3 and the string
// "3" match as well.
bool same_id(nb::handle a, nb::handle b) {
  if (a.equal(b)) return true;
  return nb::str(a).equal(nb::str(b));  // a UUID also matches its text form
}

// The repaired dataset chosen by index and/or id; none (after reporting why) when the
// choice cannot be met.
nb::object chosen_dataset(nb::handle log, nb::handle datasets, nb::handle index, nb::handle id) {
  // At least one of `index` and `id` must be other than None. When both are, the index picks the
  // dataset and the id merely has to agree with it; the id is not used to search for another one.
  if (!index.is_none()) {
    nb::object d;
    try {
      // The item is fetched when the accessor is converted to nb::object, so the assignment itself
      // has to stay inside the try block.
      d = datasets[index];
    } catch (nb::python_error& e) {
      // Being out of range is the one failure that counts as an unmet choice. A TypeError from an
      // index of the wrong type, for example, ends the step.
      if (!e.matches(PyExc_IndexError)) throw;
      log_exception(log, "There is no repaired dataset at index " + nb::cast<std::string>(nb::repr(index)), e);
      return nb::none();
    }
    if (!id.is_none() && !same_id(d.attr("id"), id)) {
      log.attr("error")(nb::str("The repaired dataset at index {} does not have the id {}").format(index, id));
      return nb::none();
    }
    return d;
  }
  for (nb::handle d : datasets) {
    // The first match wins; later datasets with an equal id are not looked at.
    if (same_id(d.attr("id"), id)) return nb::borrow(d);
  }
  log.attr("error")(nb::str("There is no repaired dataset with the id {}").format(id));
  return nb::none();
}

// The text contains a run of 16 spaces between "the" and "pipeline", built with the fill
// constructor so that its length can be read off.
const std::string kNoRepairedInStore =
    "No repaired datasets are available in the" + std::string(16, ' ') + "pipeline store for the FitRepairedModelStep";

constexpr const char* kLengthMismatch =
    "The length of the array with model predictions for the baseline pipeline validation dataset is different "
    "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
    "with predictions cannot be compared";

// Model of `pipeline`, fitted on the training part of `ds` when it is not fitted yet;
// predictions of the validation part of `ds`. An attribute error on the way is reported
// with `missing` and yields nothing.
std::optional<nb::object> fitted_predictions(nb::handle log, nb::handle pipeline, nb::handle ds,
                                             const char* fitting, const char* missing) {
  nb::object model;
  try {
    // The try block spans get_model, the reading of the training part and the fit, so an
    // AttributeError from any of them is logged with `missing`. An empty optional tells the caller
    // that the reason is already in the log.
    model = pipeline.attr("get_model")();
    if (!given(model.attr("model_fitted"))) {
      log.attr("info")(fitting);
      model.attr("fit")(ds.attr("x_train"), ds.attr("y_train"));
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, missing, e);
    return std::nullopt;
  }
  // Prediction lies outside the try block: an AttributeError raised here reaches the caller as an
  // error.
  return model.attr("predict")(ds.attr("x_valid"));
}

void change_stats_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object datasets = store_of(pipeline).attr("repaired_datasets");
  nb::object repaired;
  try {
    // Index -1 takes the latest repaired dataset. This lookup comes first so that, without one,
    // neither pipeline's model gets fitted.
    repaired = datasets[nb::int_(-1)];
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    log_exception(log, "There are no repaired datasets to compare to the initial dataset", e);
    return;
  }
  // A model that is already fitted predicts as it stands; it is not refitted on the repaired
  // dataset. A fit step must therefore run earlier if the comparison is to reflect the repaired
  // data.
  auto predf = fitted_predictions(log, pipeline, repaired, "Fitting model on the repaired dataset",
                                  "The pipeline does not have an available model");
  if (!predf) return;

  nb::object baseline = self.attr("baseline_pipeline");
  nb::object baseline_ds;
  try {
    // A baseline store without a dataset ends the step with a log entry, and
    // `compared_pred_metrics` is left untouched.
    baseline_ds = store_of(baseline).attr("dataset");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, "There is no dataset available for the baseline pipeline", e);
    return;
  }
  auto predi = fitted_predictions(log, baseline, baseline_ds, "Fitting model on the baseline pipeline dataset",
                                  "There is no model available for the baseline pipeline");
  if (!predi) return;

  // Checked before the first metric runs, so that 200 baseline predictions against 260 repaired
  // ones leave no partial result in the store. Unlike the missing pieces above, this is raised and
  // not just logged.
  if (nb::len(*predi) != nb::len(*predf)) {
    PyErr_SetString(PyExc_IndexError, kLengthMismatch);
    throw nb::python_error();
  }

  // Every metric's results are kept: one metric leaves its own mapping, several leave
  // the union of theirs, in list order.
  nb::object kept;
  std::size_t done = 0;
  for (nb::handle metric : self.attr("metrics")) {
    // The outcome labels come from the running pipeline's store and are applied to both prediction
    // vectors; the baseline's own bias parameters are not consulted.
    nb::object bp = store_of(pipeline).attr("bias_params");
    nb::object result = metric(nb::arg("predi") = *predi, nb::arg("predf") = *predf,
                               nb::arg("positive_outcome_label") = bp.attr("positive_outcome_label"),
                               nb::arg("negative_outcome_label") = bp.attr("negative_outcome_label"));
    if (done == 0) {
      kept = result;
    } else {
      // From the second metric on, results are merged into a fresh dictionary, so the mapping
      // returned by the first metric is not altered. Later results win on equal keys: {a: 1}
      // followed by {a: 2, b: 3} leaves {a: 2, b: 3}.
      if (done == 1) kept = ClassBuilder::builtin("dict")(kept);
      kept.attr("update")(result);
    }
    ++done;
    // Stored after each metric, so the results gathered so far remain available if a later metric
    // raises.
    nb::setattr(store_of(pipeline), "compared_pred_metrics", kept);
    log.attr("info")("Compare pipeline predictions");
  }
}

// The dataset's parent history continues in the binned one; only `history` of the parent is read.
nb::object make_binned_dataset(nb::object parent_dataset, nb::object x_train_b, nb::object y_train_b,
                               nb::object protected_train_b, nb::object x_valid_b, nb::object y_valid_b,
                               nb::object protected_valid_b, nb::object col, nb::object name) {
  return steps::derived_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                                protected_valid_b, col, name);
}

// Adapter between the generic argument vector and the typed function. The order of `params` in
// kMakeBinnedDataset, the indices 0 to 8 here and the parameters of make_binned_dataset must
// change together.
nb::object make_binned_dataset_fn(const native_fn::Spec&, const native_fn::Bound& a) {
  return make_binned_dataset(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

// All nine parameters are required, so none of them falls back to None. The object has static
// storage, which meets the demand of native_fn::make that a spec outlive the module.
const native_fn::Spec kMakeBinnedDataset = {
    0, "make_binned_dataset", " create a binned dataset",
    {"parent_dataset", "x_train_b", "y_train_b", "protected_train_b", "x_valid_b", "y_valid_b", "protected_valid_b",
     "col", "name"},
    9, false, false, false, make_binned_dataset_fn};

// Returns (rows, columns). numpy.shape also accepts nested lists, which have no shape attribute. A
// vector of 100 values has shape (100,), whose length is 1, and is refused with ValueError.
std::pair<std::size_t, std::size_t> matrix_shape(nb::handle x) {
  nb::tuple shape = nb::borrow<nb::tuple>(numpy().attr("shape")(x));
  if (nb::len(shape) != 2) {
    PyErr_SetString(PyExc_ValueError, "feature matrices must be two-dimensional");
    throw nb::python_error();
  }
  return {nb::cast<std::size_t>(shape[0]), nb::cast<std::size_t>(shape[1])};
}

void binning_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  (void)log;  // binning reports nothing
  nb::object store = store_of(pipeline);
  nb::object ds = store.attr("dataset");
  nb::object x_train = ds.attr("x_train"), x_valid = ds.attr("x_valid");
  // Shapes are checked before the test for continuous columns, so a matrix that is not
  // two-dimensional is refused even when there would be nothing to bin.
  auto [n_train, ncols] = matrix_shape(x_train);
  auto [n_valid, ncols_valid] = matrix_shape(x_valid);
  nb::object col = ds.attr("col");
  nb::object features = col["features_col"];
  nb::object cont = col["cont_col"];
  // Without continuous columns the step ends here and sets neither `binned_dataset` nor
  // `feature_thresholds`; values left by an earlier run stay in place.
  if (cont.is_none()) return;

  // bin_columns receives a single column count for both matrices. With unequal counts it would
  // read the validation values at the wrong positions.
  if (ncols_valid != ncols) {
    PyErr_SetString(PyExc_ValueError, "x_train and x_valid must have the same columns");
    throw nb::python_error();
  }
  std::vector<std::size_t> binned;
  nb::list binned_names;
  std::size_t i = 0;
  for (nb::handle f : features) {
    // The position of a name in features_col is taken as its column number in the matrices. With
    // features [age, sex, income] and continuous [age, income], `binned` becomes [0, 2]. A
    // negative answer means that the comparison itself raised.
    int in = PySequence_Contains(cont.ptr(), f.ptr());
    if (in < 0) throw nb::python_error();
    if (in) {
      // The bound is tested just for features that will be binned, since those are the indices
      // handed to the engine. Surplus names that are not continuous pass unnoticed.
      if (i >= ncols) {
        PyErr_Format(PyExc_IndexError, "index %zu is out of bounds for axis 1 with size %zu", i, ncols);
        throw nb::python_error();
      }
      binned.push_back(i);
      binned_names.append(f);
    }
    ++i;
  }
  std::vector<double> levels;
  // The conversion through float lets integer levels pass, such as the leading 0 of the default
  // list.
  for (nb::handle q : self.attr("binning_quantiles")) levels.push_back(nb::cast<double>(nb::float_(q)));

  nb::handle np = numpy();
  Buffer8 train = contiguous(x_train, "float64");
  Buffer8 valid = contiguous(x_valid, "float64");
  // numpy.empty leaves the memory uninitialised, so the content of every cell, including those of
  // columns that are not binned, depends on bin_columns writing it.
  nb::object out_train = np.attr("empty")(nb::make_tuple(n_train, ncols), nb::arg("dtype") = np.attr("float64"));
  nb::object out_valid = np.attr("empty")(nb::make_tuple(n_valid, ncols), nb::arg("dtype") = np.attr("float64"));
  Buffer8 out_t(out_train, true), out_v(out_valid, true);
  std::vector<std::vector<double>> edges;
  {
    // Inside this block the work is on raw buffers and C++ vectors, so other Python threads can
    // run meanwhile. No Python object may be created or touched before the block ends and the lock
    // is held again.
    nb::gil_scoped_release release;
    edges = ravo::bin_columns(train.as<double>().data(), n_train, valid.as<double>().data(), n_valid, ncols,
                              binned, levels, out_t.mutable_data<double>(), out_v.mutable_data<double>());
  }
  nb::dict thresholds;
  for (std::size_t k = 0; k < binned.size(); ++k) {
    // edges[k], binned[k] and binned_names[k] describe the same feature, because index and name
    // were appended together above. The edges are copied into a NumPy array that outlives the
    // local vector.
    nb::object e = np.attr("empty")(edges[k].size(), nb::arg("dtype") = np.attr("float64"));
    Buffer8 eb(e, true);
    std::copy(edges[k].begin(), edges[k].end(), eb.mutable_data<double>());
    thresholds[binned_names[k]] = e;
  }

  // Labels, protected values and column description are passed on from the parent dataset; the two
  // feature matrices are what changes.
  nb::object result = make_binned_dataset(ds, out_train, ds.attr("y_train"), ds.attr("protected_train"), out_valid,
                                          ds.attr("y_valid"), ds.attr("protected_valid"), col, nb::none());
  // Both results are stored at the very end, so a failure in any earlier step leaves the store as
  // it was.
  nb::setattr(store, "binned_dataset", result);
  nb::setattr(store, "feature_thresholds", thresholds);
}

// Builds a new list on each call, so steps do not share their levels. Level 0 puts the training
// minimum among the edges. By the rule in BinningStep's help text, that minimum has no edge below
// it and gets bin 0, while a value above the 0.9 quantile has up to ten edges below it.
nb::list default_quantiles() {
  nb::list q;
  q.append(nb::int_(0));
  const double levels[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  for (double v : levels) q.append(nb::float_(v));
  return q;
}

}  // namespace

void init_steps_model(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  nb::object step = lookup("ravo_core.pipeline", "Step");
  nb::tuple bases = nb::make_tuple(step);
  // The new classes are created with the metaclass of Step itself, since Python refuses a subclass
  // whose metaclass conflicts with its base's. The handle is borrowed and relies on `step` staying
  // alive during registration.
  nb::handle meta = reinterpret_cast<PyObject*>(Py_TYPE(step.ptr()));

  ClassBuilder fit(m, "FitModelStep", "Step for training the model");
  fit.def(
      "__init__",
      [](nb::handle self, nb::object x, nb::object y, nb::object refit) {
        nb::setattr(self, "x", x);
        nb::setattr(self, "y", y);
        // The default is true, so a model that arrives already fitted is trained again unless the
        // caller turns this off.
        nb::setattr(self, "refit", refit);
      },
      nb::arg("x"), nb::arg("y"), nb::arg("refit") = true);
  fit.def(
      "execute",
      [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
        // The model is taken from the pipeline at run time, whereas x and y are the objects given
        // to the step when it was constructed.
        nb::object model = pipeline.attr("get_model")();
        fit_rule(log, model, self.attr("x"), self.attr("y"), self.attr("refit"));
      },
      nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
  fit.finish(bases, meta);

  ClassBuilder refit(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.");
  refit.def(
      "__init__",
      [](nb::handle self, nb::object repaired_dataset_index, nb::object repaired_dataset_id, nb::object refit) {
        nb::setattr(self, "repaired_dataset_index", repaired_dataset_index);
        nb::setattr(self, "repaired_dataset_id", repaired_dataset_id);
        nb::setattr(self, "refit", refit);
      },
      nb::arg("repaired_dataset_index") = nb::none(), nb::arg("repaired_dataset_id") = nb::none(),
      nb::arg("refit") = true);
  refit.def(
      "execute",
      [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
        nb::object datasets;
        try {
          datasets = store_of(pipeline).attr("repaired_datasets");
        } catch (nb::python_error& e) {
          // This covers a store that lacks the attribute altogether. A list that exists but is
          // empty is reported further down, through the IndexError.
          if (!e.matches(PyExc_AttributeError)) throw;
          log_exception(log, kNoRepairedInStore, e);
          return;
        }
        // A selector counts by its truth value, like every setting: 0 or "" choose nothing.
        nb::object index = self.attr("repaired_dataset_index"), id = self.attr("repaired_dataset_id");
        const bool by_index = given(index), by_id = given(id);
        nb::object chosen;
        // An index of 0 without an id therefore ends up here and takes the latest dataset;
        // together with an id, the id alone decides.
        if (!by_index && !by_id) {
          try {
            chosen = store_of(pipeline).attr("repaired_datasets")[nb::int_(-1)];
          } catch (nb::python_error& e) {
            if (!e.matches(PyExc_IndexError)) throw;
            log_exception(log, "There were no repaired datasets available", e);
            return;
          }
        } else {
          // chosen_dataset tests for None and not for truth, so selectors that choose nothing have
          // to be turned into None first.
          chosen = chosen_dataset(log, store_of(pipeline).attr("repaired_datasets"), by_index ? index : nb::none(),
                                  by_id ? id : nb::none());
          if (chosen.is_none()) return;
        }
        nb::object model = pipeline.attr("get_model")();
        fit_rule(log, model, chosen.attr("x_train"), chosen.attr("y_train"), self.attr("refit"));
      },
      nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
  refit.finish(bases, meta);

  ClassBuilder change(m, "CalculatePipelineChangeStatsStep",
                      "Summarize changes in predictions for the validation dataset between a baseline_pipeline and "
                      "a pipeline with a repaired dataset.\n\n"
                      "The running pipeline's model predicts the validation rows of the latest repaired dataset, "
                      "the baseline pipeline's model those of the baseline pipeline's dataset (each model is "
                      "fitted first when it is not fitted yet); every change metric of `metrics` is applied to "
                      "the two prediction vectors and the results are left in the store as "
                      "`compared_pred_metrics`.");
  change.def(
      "__init__",
      [](nb::handle self, nb::object baseline_pipeline, nb::object metrics) {
        nb::setattr(self, "baseline_pipeline", baseline_pipeline);
        // None and an empty list both mean the default. The list is new for each step, and
        // predictions_changed is looked up when the step is constructed, so ravo_core.metrics need
        // not be complete when this class is registered.
        if (!truthy(metrics)) {
          metrics = nb::list();
          nb::borrow<nb::list>(metrics).append(lookup("ravo_core.metrics", "predictions_changed"));
        }
        nb::setattr(self, "metrics", metrics);
      },
      nb::arg("baseline_pipeline") = nb::none(), nb::arg("metrics") = nb::none());
  change.def(
      "execute",
      [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) { change_stats_execute(self, log, pipeline); },
      nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
  change.finish(bases, meta);

  ClassBuilder bin(m, "BinningStep",
                   "Bin the dataset\n\n"
                   "Every continuous feature is replaced by its bin number: the count of bin edges below the "
                   "value, the edges being the quantiles of the feature's training values at the levels "
                   "`binning_quantiles`. The binned dataset and the edges of every binned feature are left "
                   "in the store as `binned_dataset` and `feature_thresholds`.");
  bin.def(
      "__init__",
      [](nb::handle self, nb::object binning_quantiles) {
        // An empty list of levels counts as not given and is replaced by the defaults.
        nb::setattr(self, "binning_quantiles", truthy(binning_quantiles) ? binning_quantiles : default_quantiles());
      },
      nb::arg("binning_quantiles") = nb::none());
  // Takes exactly log and pipeline; unlike the other three execute methods registered here, it
  // refuses extra keyword arguments.
  bin.def("execute", &binning_execute, nb::arg("log"), nb::arg("pipeline"));
  bin.finish(bases, meta);

  // Requires native_fn::register_type to have run already.
  native_fn::make(m, kMakeBinnedDataset);
}

}  // namespace ravo::py
