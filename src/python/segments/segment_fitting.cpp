// ravo_core.pipelines.steps: the per-segment fitting step (FitSegmentStep), which scores
// each segment's validation rows with held-out predictions of the training part (the
// step's own forest's out-of-bag votes, else fold clones), and the ranking step that flags
// the biased segments. Calls segment_shared.h, steps_shared.h, the metric functions (looked
// up by name) and engine/core for the processors this process may use.
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"

#include "engine/core/parallel.h"
#include "python/core/array_view.h"
#include "python/metrics/model_given.h"
#include "python/metrics/steps_shared.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace ravo::py::segment_steps {

using model_rules::given;

// ---- per-segment fitting ------------------------------------------------------------

namespace {

nb::object np_index(nb::handle positions) {
  return numpy().attr("asarray")(positions, nb::arg("dtype") = numpy().attr("intp"));
}

nb::object metric_value(nb::handle result, nb::handle metric) { return result[metric.attr("__name__")]; }

nb::dict metric_keywords(nb::handle bp, nb::handle pred, nb::handle label, nb::handle prot, nb::handle data) {
  return steps::metric_keywords(pred, label, prot, data, bp);
}

nb::object call_kw(nb::handle fn, nb::dict kw) {
  PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object wrapped(const char* wrapper, nb::handle metric, nb::handle store, nb::handle pred, nb::handle label,
                   nb::handle prot, nb::handle data) {
  nb::dict kw = metric_keywords(store.attr("bias_params"), pred, label, prot, data);
  kw["metric"] = metric;
  return metric_value(call_kw(lookup("ravo_core.metrics", wrapper), kw), metric);
}

nb::object plain(nb::handle metric, nb::handle store, nb::handle pred, nb::handle label, nb::handle prot,
                 nb::handle data) {
  return metric_value(call_kw(metric, metric_keywords(store.attr("bias_params"), pred, label, prot, data)), metric);
}

// Folds of the scoring fits. k folds cost about k - 1 fits of the model: three keep the
// folds' models close to the model on small tables, where fits are cheap; from
// kTwoFoldRows training rows on, two, whose halves still hold plenty of rows, keep the
// fits well within twice the model's own fit (three measured just above it). The shuffle
// seed is fixed.
constexpr std::size_t kTwoFoldRows = 50000;

std::size_t scoring_folds(std::size_t rows) { return std::min<std::size_t>(rows < kTwoFoldRows ? 3 : 2, rows); }

// Predictions of every training row from clones fitted on the other folds; none for fewer
// than two rows.
nb::object out_of_fold(nb::handle model, nb::handle x, nb::handle y) {
  nb::object np = numpy();
  const std::size_t n = nb::len(y);
  if (n < 2) return nb::object();
  nb::object folds = lookup("sklearn.model_selection", "KFold")(
      nb::arg("n_splits") = scoring_folds(n), nb::arg("shuffle") = true, nb::arg("random_state") = 4);
  nb::list preds, where;
  for (nb::handle fold : folds.attr("split")(x)) {
    nb::object train = fold[0], test = fold[1];
    nb::object m = steps::unfitted_copy(model);
    m.attr("fit")(x[train], y[train]);
    preds.append(np.attr("asarray")(m.attr("predict")(x[test])));
    where.append(test);
  }
  nb::object order = np.attr("argsort")(np.attr("concatenate")(where), nb::arg("kind") = "stable");
  return np.attr("concatenate")(preds)[order];
}

// Runs task(0) .. task(n-1) on up to `width` threads, each holding the GIL while it runs
// Python; the library's native loops inside release it, so they overlap. Each task writes
// only its own rows; the first error (lowest task) is rethrown once every thread has ended.
void side_by_side(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& task) {
  width = std::min(width, n);
  if (width <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    nb::gil_scoped_acquire held;
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < n;) {
      try {
        task(i);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    }
  };
  {
    nb::gil_scoped_release unlocked;
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < width; ++w) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Whether `model` predicts through `forest` exactly as a bootstrap forest of scikit-learn
// does (the wrapper's own predict, the forest's own predict and class probabilities, one
// output), so that its out-of-bag votes follow the same rule as the model's predictions.
bool predicts_through_forest(nb::handle model, nb::handle forest) {
  nb::object own = lookup("ravo_core.model", "Model");
  if (!nb::getattr(model.type(), "predict", nb::none()).is(nb::getattr(own, "predict"))) return false;
  if (instance_dict(model).contains("predict")) return false;
  nb::object rf = lookup("sklearn.ensemble", "RandomForestClassifier");
  for (const char* rule : {"predict", "predict_proba"})
    if (!nb::getattr(forest.type(), rule, nb::none()).is(nb::getattr(rf, rule))) return false;
  if (!has_attr(forest.type(), "estimators_samples_") || !has_attr(forest, "estimators_")) return false;
  if (!truthy(nb::getattr(forest, "bootstrap", nb::bool_(false)))) return false;
  return nb::cast<long>(forest.attr("n_outputs_")) == 1;
}

// Threads for the forest's trees: its own n_jobs, within the processors this process has.
std::size_t forest_width(nb::handle forest) {
  long jobs = nb::cast<long>(lookup("joblib", "effective_n_jobs")(nb::getattr(forest, "n_jobs", nb::none())));
  return std::clamp<std::size_t>(jobs < 1 ? 1 : static_cast<std::size_t>(jobs), 1, usable_cpus());
}

nb::slice rows_between(std::size_t lo, std::size_t hi) {
  return nb::slice(static_cast<Py_ssize_t>(lo), static_cast<Py_ssize_t>(hi), Py_ssize_t{1});
}

// Out-of-bag predictions of a bootstrap forest fitted on exactly the rows of `x`: each
// row's class probabilities summed over the trees that did not draw it, in tree order,
// divided by their count, and its class chosen as the forest's predict does (first
// largest, through classes_). The trees' samples are drawn a few trees at a time and the
// rows are taken in blocks, so memory stays a small multiple of one column whatever the
// number of trees; every row sums its trees in the same order whatever the thread count.
// None when some row was drawn by every tree.
nb::object out_of_bag(nb::handle forest, nb::handle x) {
  nb::object np = numpy();
  const std::size_t n = nb::len(x);
  nb::object classes = forest.attr("classes_");
  nb::list trees = nb::list(forest.attr("estimators_"));
  const std::size_t n_trees = nb::len(trees);
  if (n == 0 || n_trees == 0) return nb::object();
  nb::object sums = np.attr("zeros")(nb::make_tuple(n, nb::len(classes)));
  nb::object counts = np.attr("zeros")(n, nb::arg("dtype") = "int64");
  const std::size_t width = forest_width(forest);
  const std::size_t block = std::clamp<std::size_t>((n + 2 * width - 1) / (2 * width), 8192, 65536);
  const std::size_t n_blocks = (n + block - 1) / block;
  constexpr std::size_t kTreesAtOnce = 8;
  nb::object copy = lookup("copy", "copy");
  for (std::size_t first = 0; first < n_trees; first += kTreesAtOnce) {
    const std::size_t last = std::min(n_trees, first + kTreesAtOnce);
    nb::object view = copy(forest);  // shares the trees; only its list is cut to this chunk
    nb::setattr(view, "estimators_", nb::handle(trees)[rows_between(first, last)]);
    std::vector<nb::object> left_out;  // per tree: true where the tree did not draw the row
    for (nb::handle drawn : view.attr("estimators_samples_")) {
      nb::object out = np.attr("ones")(n, nb::arg("dtype") = "bool");
      out[drawn] = nb::bool_(false);
      left_out.push_back(out);
    }
    view = nb::object();
    side_by_side(n_blocks, width, [&](std::size_t b) {
      const std::size_t lo = b * block, hi = std::min(n, lo + block);
      for (std::size_t t = 0; t < left_out.size(); ++t) {
        nb::object rows = np.attr("flatnonzero")(left_out[t][rows_between(lo, hi)]) + nb::int_(lo);
        if (nb::len(rows) == 0) continue;
        nb::object proba = trees[first + t].attr("predict_proba")(x[rows]);
        nb::object s = sums[rows];
        s += proba;
        sums[rows] = s;
        nb::object c = counts[rows];
        c += nb::int_(1);
        counts[rows] = c;
      }
    });
  }
  if (truthy(np.attr("equal")(counts, 0).attr("any")())) return nb::object();
  nb::object mean = sums / counts[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none())];
  return classes.attr("take")(np.attr("argmax")(mean, nb::arg("axis") = 1), nb::arg("axis") = 0);
}

// Predictions of every training row by fits that did not see it: the forest's out-of-bag
// votes when the step fitted a bootstrap forest on the training part itself, else the
// out-of-fold predictions of clones.
nb::object held_out(nb::handle model, bool fitted_here, nb::handle x, nb::handle y) {
  if (fitted_here) {
    nb::object forest = model.attr("model_fitted");
    if (predicts_through_forest(model, forest)) {
      nb::object votes = out_of_bag(forest, x);
      if (votes.is_valid()) return votes;
    }
  }
  return out_of_fold(model, x, y);
}

}  // namespace

// The steps module's own split_dataset, taken when the module is made; a replacement set
// there later may read the rows themselves.
PyObject*& own_split_function() {
  static PyObject* own = nullptr;  // kept for the life of the process
  return own;
}

namespace {

// Whether rows of `x` can be picked by the positions of `mask` instead of by the mask:
// a one-dimensional boolean mask with one entry per row of a table of rows.
bool segment_positions(nb::handle mask, nb::handle x) {
  if (nb::cast<int>(mask.attr("ndim")) != 1 || dtype_kind(mask) != 'b') return false;
  if (nb::cast<int>(x.attr("ndim")) < 1) return false;
  return nb::len(mask) == nb::len(x);
}

}  // namespace

void fit_segment_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object np = numpy();
  nb::object store = store_of(pipeline);
  nb::dict data_out, fit_out, segment_out, bias_out, protected_out;
  nb::list failed;

  nb::object model = self.attr("model");
  const bool fitted_here = !given(model.attr("model_fitted"));
  if (fitted_here) {
    nb::object ds = store.attr("dataset");
    model.attr("fit")(ds.attr("x_train"), ds.attr("y_train"));
  }
  nb::object split = nb::module_::import_("ravo_core.pipelines.steps").attr("split_dataset");
  nb::list shares;
  for (double share : {0.7, 0.3, 0.0}) shares.append(nb::float_(share));
  const bool per_segment = truthy(self.attr("train_model_segment"));
  nb::object fit_metrics = self.attr("fit_metrics");
  nb::object bias_metric = self.attr("bias_metric");

  nb::dict labels = nb::borrow<nb::dict>(ClassBuilder::builtin("dict")(store.attr("segment_labels")));
  nb::object oof;  // held-out predictions of the training part
  if (!per_segment && nb::len(labels) != 0) {
    nb::object ds = store.attr("dataset");
    oof = held_out(model, fitted_here, np.attr("asarray")(ds.attr("x_train")), np.attr("asarray")(ds.attr("y_train")));
  }

  // The library's own split reads only the number of rows, so a segment's feature rows
  // need not be copied out for it: only its validation rows (and, when each segment is
  // fitted, its training rows) are gathered from the whole table.
  const bool own_split = split.is(own_split_function());
  for (auto [name, mask_obj] : labels) {
    nb::object ds = store.attr("dataset");
    nb::object mask = np.attr("asarray")(mask_obj);
    nb::object x_all = np.attr("asarray")(ds.attr("x_train"));
    nb::object rows, seg_x;  // the segment's row positions, or its rows themselves
    if (own_split && segment_positions(mask, x_all)) {
      rows = np.attr("flatnonzero")(mask);
    } else {
      seg_x = x_all[mask];
    }
    nb::object seg_y = np.attr("asarray")(ds.attr("y_train"))[mask];
    nb::object seg_p = np.attr("asarray")(ds.attr("protected_train"))[mask];

    nb::object parts;
    try {
      parts = split(seg_x.is_valid() ? seg_x : rows, shares, 4);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      failed.append(name);
      continue;
    }
    nb::object train_indx = parts[0], valid_indx = parts[1];
    nb::object ti = np_index(train_indx), vi = np_index(valid_indx);
    auto seg_rows = [&](nb::handle at) -> nb::object {
      if (seg_x.is_valid()) return seg_x[at];
      return x_all[nb::object(rows[at])];
    };
    nb::object y_train = seg_y[ti];
    nb::object x_valid = seg_rows(vi), y_valid = seg_y[vi], protected_valid = seg_p[vi];

    nb::object scorer = model;
    if (per_segment) {
      try {
        nb::object own = steps::unfitted_copy(model);
        own.attr("fit")(seg_rows(ti), y_train);
        scorer = own;
      } catch (nb::python_error&) {
        failed.append(name);  // scored with the model's own fit
      }
    }
    seg_x = nb::object();
    try {
      nb::object pred;
      if (oof) {
        if (!rows.is_valid()) rows = np.attr("flatnonzero")(np.attr("asarray")(mask, nb::arg("dtype") = "bool"));
        pred = oof[rows[vi]];
      } else {
        pred = scorer.attr("predict")(x_valid);
      }
      data_out[name] = nb::make_tuple(train_indx, valid_indx, pred);
      nb::dict per_metric;
      fit_out[name] = per_metric;
      for (nb::handle metric : fit_metrics) {
        nb::object value = plain(metric, store, pred, y_valid, protected_valid, x_valid);
        nb::object prot = wrapped("metric_protected", metric, store, pred, y_valid, protected_valid, x_valid);
        per_metric[metric.attr("__name__")] = nb::make_tuple(value, prot);
      }
      segment_out[name] = plain(bias_metric, store, pred, y_valid, protected_valid, x_valid);
      bias_out[name] = wrapped("metric_diff", bias_metric, store, pred, y_valid, protected_valid, x_valid);
      protected_out[name] = wrapped("metric_protected", bias_metric, store, pred, y_valid, protected_valid, x_valid);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;  // interruptions pass through
      log_exception(log, "Failed to calculate failed_fit_segment_labels", e);
      failed.append(name);
    }
  }

  oof = nb::object();
  release_free_memory();

  // Every key is replaced, empty or not, so no earlier run's results pass for this run's.
  nb::setattr(store, "segment_data", data_out);
  nb::setattr(store, "segment_fit_metrics", fit_out);
  nb::setattr(store, "segment_bias_metrics", bias_out);
  nb::setattr(store, "failed_fit_segment_labels", failed);
  nb::setattr(store, "segment_bias_metrics_segment", segment_out);
  nb::setattr(store, "segment_bias_metrics_protected", protected_out);
}

// ---- ranking ------------------------------------------------------------------------

void rank_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  nb::object cutoff = self.attr("cutoff");
  append_threshold(store, "RankBiasedSegmentsStep", "cutoff", cutoff);
  nb::object metrics;
  try {
    metrics = store.attr("segment_bias_metrics");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log,
                  "There is no segment_bias_metrics in pipeline.store during the execution of the "
                  "RankBiasedSegmentsStep",
                  e);
    return;
  }
  nb::object flag = nb::module_::import_("ravo_core.pipelines.steps").attr("flag_biased_groups");
  nb::setattr(store, "biased_segment_labels", flag(metrics, cutoff));
}

}  // namespace ravo::py::segment_steps
