// ravo_core.pipelines.steps, segment share: labelling the training rows into segments,
// fitting and ranking the segments by bias, and repairing them by resampling.
#include "python/core/pyface.h"

#include "engine/segments/masks.h"
#include "python/core/array_view.h"
#include "python/metrics/model_given.h"
#include "python/core/modules.h"
#include "python/metrics/steps_shared.h"
#include "engine/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ravo::py {
namespace {

using model_rules::given;

nb::object store_of(nb::handle pipeline) { return pipeline.attr("store"); }

// log.exception(message) for an error caught in C++: no Python-level handler is active
// to supply the error, so it is handed over.
void log_exception(nb::handle log, const std::string& message, const nb::python_error& e) {
  log.attr("exception")(message, nb::arg("exc_info") = e.value());
}

// obj.name, or nothing when the attribute is missing (other errors propagate).
std::optional<nb::object> try_attr(nb::handle obj, const char* name) {
  try {
    return obj.attr(name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return std::nullopt;
  }
}

void append_threshold(nb::handle store, const char* step, const char* param, nb::handle value) {
  store.attr("set_default")("thresholds", nb::list());
  store.attr("thresholds").attr("append")(nb::make_tuple(step, param, value));
}

bool contains_obj(nb::handle seq, nb::handle item) {
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool contains(nb::handle seq, const char* word) {
  int r = PySequence_Contains(seq.ptr(), nb::str(word).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object np_index(nb::handle positions) {
  return numpy().attr("asarray")(positions, nb::arg("dtype") = numpy().attr("intp"));
}

nb::object int64_array(const std::vector<std::int64_t>& v) {
  nb::object a = numpy().attr("empty")(v.size(), nb::arg("dtype") = "int64");
  if (!v.empty()) {
    ArrayView out(a, true);
    std::memcpy(out.mutable_data<std::int64_t>(), v.data(), v.size() * sizeof(std::int64_t));
  }
  return a;
}

char dtype_kind(nb::handle arr) { return nb::cast<std::string>(arr.attr("dtype").attr("kind"))[0]; }

// One boolean mask per level, as rows of one (levels x rows) array filled in a single pass.
template <class T>
std::vector<nb::object> level_masks(const segments::LevelsOf<T>& lv) {
  const std::size_t n = lv.code.size(), L = lv.values.size();
  nb::object all = numpy().attr("zeros")(nb::make_tuple(L, n), nb::arg("dtype") = "bool");
  {
    ArrayView out(all, true);
    auto* p = out.mutable_data<std::uint8_t>();
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) p[static_cast<std::size_t>(lv.code[i]) * n + i] = 1;
  }
  std::vector<nb::object> masks;
  for (std::size_t k = 0; k < L; ++k) masks.push_back(all[nb::int_(k)]);
  return masks;
}

// Levels of a column in its own element type: unsigned whole numbers as uint64, other
// whole numbers and booleans as int64, the rest as float64.
template <class T>
segments::LevelsOf<T> native_levels(nb::handle column, const char* dtype) {
  nb::object col = numpy().attr("ascontiguousarray")(column, nb::arg("dtype") = dtype);
  ArrayView v(col);
  auto data = v.as<T>();
  nb::gil_scoped_release release;
  return segments::levels_of(data.data(), data.size());
}

// Calls f(levels) with the column's levels in the type that keeps its values apart.
template <class F>
void with_levels(nb::handle column, char kind, F&& f) {
  if (kind == 'u') f(native_levels<std::uint64_t>(column, "uint64"));
  else if (kind == 'i' || kind == 'b') f(native_levels<std::int64_t>(column, "int64"));
  else f(native_levels<double>(column, "float64"));
}

// Hands memory freed by a step's working tables back to the system. The allocator keeps
// freed blocks of the worker threads' arenas for reuse, so without this the next step's
// arrays come on top of what this step no longer uses.
void release_free_memory() {
#if defined(__GLIBC__)
  nb::gil_scoped_release release;
  malloc_trim(0);
#endif
}

// ---- labelling ----------------------------------------------------------------------

// New segments go after the existing ones; a name made again keeps its place with its
// new mask. The existing mapping (perhaps a parent store's) is left as it was.
void publish_segments(nb::handle store, nb::dict fresh, nb::list names) {
  if (nb::len(fresh) != 0) {
    auto existing = try_attr(store, "segment_labels");
    if (existing) {
      nb::dict merged = nb::borrow<nb::dict>(ClassBuilder::builtin("dict")(*existing));
      merged.attr("update")(fresh);
      nb::setattr(store, "segment_labels", merged);
    } else {
      nb::setattr(store, "segment_labels", fresh);
    }
  }
  if (nb::len(names) != 0) {
    auto existing = try_attr(store, "all_segment_labels");
    if (existing) {
      existing->attr("extend")(names);
      nb::setattr(store, "all_segment_labels", *existing);  // one list shared along the chain
    } else {
      nb::setattr(store, "all_segment_labels", names);
    }
  }
}

nb::object generate_cluster_labels(nb::object data, nb::object seed, nb::kwargs kwargs) {
  nb::object nr = nb::none();
  if (kwargs.contains("nr_groups")) nr = kwargs["nr_groups"];
  if (nr.is_none()) nr = nb::int_(10);
  nb::object kmeans = lookup("sklearn.cluster", "KMeans")(nb::arg("n_clusters") = nr, nb::arg("random_state") = seed);
  kmeans.attr("fit")(data);
  return numpy().attr("asarray")(kmeans.attr("labels_"));
}

void add_cluster_segments(nb::object labels, nb::dict fresh, nb::list names) {
  nb::object np = numpy();
  labels = np.attr("asarray")(labels);
  nb::object values = np.attr("unique")(labels);
  const char kind = dtype_kind(labels);
  if ((kind == 'i' || kind == 'u' || kind == 'b') && nb::len(nb::object(labels.attr("shape"))) == 1) {
    // Whole-number labels: all masks in one pass.
    nb::list keys = nb::borrow<nb::list>(values.attr("tolist")());
    with_levels(labels, kind, [&](const auto& lv) {
      std::vector<nb::object> masks = level_masks(lv);
      for (std::size_t k = 0; k < masks.size(); ++k) {
        fresh[keys[k]] = masks[k];
        names.append(keys[k]);
      }
    });
    return;
  }
  for (nb::handle v : values) {
    nb::object mask = nb::steal(PyObject_RichCompare(labels.ptr(), v.ptr(), Py_EQ));
    if (!mask) throw nb::python_error();
    nb::object key = v.attr("item")();
    fresh[key] = mask;
    names.append(key);
  }
}

std::size_t feature_position(nb::handle features, nb::handle name) {
  std::size_t i = 0;
  for (nb::handle f : features) {
    if (f.equal(name)) return i;
    ++i;
  }
  raise(PyExc_IndexError, "categorical column " + nb::cast<std::string>(nb::repr(name)) + " is not a feature column");
}

void add_level_segments(nb::handle ds, nb::dict fresh, nb::list names) {
  nb::object np = numpy();
  nb::object col = ds.attr("col");
  nb::object features = col["features_col"];
  nb::object x = np.attr("asarray")(ds.attr("x_train"));
  for (nb::handle name : col["cat_col"]) {
    std::size_t pos = feature_position(features, name);
    nb::object column = x[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(pos))];
    const std::string cname = nb::cast<std::string>(nb::str(name));
    const char kind = dtype_kind(column);
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
      with_levels(column, kind, [&](const auto& lv) {
        // Names first: a level without a whole-number form fails before any mask is kept.
        std::vector<std::string> segs;
        for (const auto& v : lv.values) {
          try {
            segs.push_back(segments::level_name(v, cname));
          } catch (const std::domain_error& e) {
            raise(PyExc_ValueError, e.what());
          } catch (const std::overflow_error& e) {
            raise(PyExc_OverflowError, e.what());
          }
        }
        std::vector<nb::object> masks = level_masks(lv);
        for (std::size_t k = 0; k < masks.size(); ++k) {
          nb::str key(segs[k].c_str());
          fresh[key] = masks[k];
          names.append(key);
        }
      });
      continue;
    }
    // Other element kinds: the level's own whole-number form decides (a text that is
    // no number fails here).
    for (nb::handle level : np.attr("unique")(column)) {
      nb::object whole = ClassBuilder::builtin("int")(level);
      nb::str key((nb::cast<std::string>(nb::str(whole)) + "__" + cname).c_str());
      nb::object mask = nb::steal(PyObject_RichCompare(column.ptr(), level.ptr(), Py_EQ));
      if (!mask) throw nb::python_error();
      fresh[key] = mask;
      names.append(key);
    }
  }
}

// Refuses settings that cannot give one cluster per training row, before anything is
// written: a cluster count that is not positive, or given labels of another length.
void check_cluster_settings(nb::handle store, nb::handle nr, nb::handle given_labels) {
  if (given_labels.is_none()) {
    if (nr.is_none()) return;
    nb::object zero = nb::int_(0);
    int le = PyObject_RichCompareBool(nr.ptr(), zero.ptr(), Py_LE);
    if (le < 0) {
      PyErr_Clear();  // not a number: the clustering library judges it
      return;
    }
    if (le) raise(PyExc_ValueError, "nr_groups must be a positive number of clusters, got " +
                                        nb::cast<std::string>(nb::repr(nr)));
    return;
  }
  const std::size_t rows = nb::len(nb::object(store.attr("dataset").attr("x_train")));
  nb::object arr = numpy().attr("asarray")(given_labels);
  const std::string shape = nb::cast<std::string>(nb::repr(arr.attr("shape")));
  if (nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) != rows)
    raise(PyExc_ValueError, "cluster_labels must hold one label per training row: got shape " + shape + " for " +
                                std::to_string(rows) + " training rows");
}

void group_label_execute(nb::handle self, nb::handle, nb::handle pipeline) {
  nb::object group_def = self.attr("group_def");
  const bool unsupervised = contains(group_def, "unsupervised");
  if (unsupervised) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
  const bool levels = contains(group_def, "feature_level");
  if (levels) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");

  nb::object store = store_of(pipeline);
  nb::dict fresh;
  nb::list cluster_names, level_names;
  if (unsupervised) {
    nb::object given_labels = self.attr("cluster_labels");
    nb::object labels;
    check_cluster_settings(store, self.attr("nr_groups"), given_labels);
    if (given_labels.is_none()) {
      nb::object nr = self.attr("nr_groups");
      nb::object gen = nb::module_::import_("ravo_core.pipelines.steps").attr("generate_cluster_labels");
      if (nr.is_none()) {
        labels = gen(store.attr("dataset").attr("x_train"), nb::arg("seed") = pipeline.attr("random_seed"));
      } else if (truthy(nr)) {
        labels = gen(store.attr("dataset").attr("x_train"), nb::arg("seed") = pipeline.attr("random_seed"),
                     nb::arg("nr_groups") = nr);
      }
      nb::setattr(store, "segmentation_function", nb::str("kmeans"));
      if (!labels.is_valid()) raise(PyExc_ValueError, "nr_groups must be a positive number of clusters");
    } else {
      labels = numpy().attr("asarray")(given_labels);
      nb::setattr(store, "segmentation_function", nb::str("user_provided"));
    }
    add_cluster_segments(labels, fresh, cluster_names);
  }
  if (levels) add_level_segments(store.attr("dataset"), fresh, level_names);

  nb::list all_names;  // cluster names first, then the level names
  all_names.attr("extend")(cluster_names);
  all_names.attr("extend")(level_names);
  publish_segments(store, fresh, all_names);
}

// ---- per-segment fitting ------------------------------------------------------------

nb::object metric_value(nb::handle result, nb::handle metric) { return result[metric.attr("__name__")]; }

nb::dict metric_keywords(nb::handle bp, nb::handle pred, nb::handle label, nb::handle prot, nb::handle data) {
  return steps::metric_keywords(pred, label, prot, data, bp);
}

nb::object call_kw(nb::handle fn, nb::dict kw) {
  PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// ---- tree segmentation --------------------------------------------------------------

}  // namespace
nb::object open_tree_table_scope(nb::handle x);  // decisiontree.cpp
void build_trees_in_order(nb::list calls, const std::vector<std::size_t>& start, std::size_t ahead,
                          const std::function<void(std::size_t)>& before,
                          const std::function<nb::object(std::size_t, nb::handle)>& harvest,
                          const std::function<void(std::size_t, nb::handle)>& take);  // decisiontree.cpp
namespace {

// The call tree_type(x=..., y=..., [max_depth=...], min_samples=..., **config) as a
// (class, keywords) pair. The keywords are a fresh dict, so whatever a tree fills in
// stays with that tree.
nb::tuple tree_call(const char* name, nb::handle x, nb::handle y, nb::handle max_depth, nb::handle min_samples,
                    nb::dict config) {
  nb::dict kw;
  kw["x"] = x;
  kw["y"] = y;
  if (max_depth.is_valid()) kw["max_depth"] = max_depth;
  kw["min_samples"] = min_samples;
  kw.attr("update")(config);
  return nb::make_tuple(lookup("ravo_core.decisiontree", name), kw);
}

// Every tree gets the real protected column, group and outcome values; a store without a
// label encoder map has an empty one.
nb::dict group_config(nb::handle store, nb::handle cat, nb::handle cont, nb::handle threshold) {
  nb::dict c;
  c["categorical"] = cat;
  c["continuous"] = cont;
  c["threshold"] = threshold;
  nb::object bp = store.attr("bias_params");
  c["protected"] = bp.attr("protected");
  auto encoder = try_attr(store, "encoder");
  c["encoders"] = encoder ? *encoder : nb::dict();
  c["privileged"] = bp.attr("privileged");
  c["unprivileged"] = bp.attr("unprivileged");
  c["positive_class"] = bp.attr("positive_outcome_label");
  c["negative_class"] = bp.attr("negative_outcome_label");
  return c;
}

void tree_label_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  nb::object ds = store.attr("dataset");
  nb::object protected_name = store.attr("bias_params").attr("protected");

  // The frame views the training matrix (the trees only read it): a column-ordered matrix
  // then gives columns that the trees read in place.
  nb::object data = pandas().attr("DataFrame")(ds.attr("get_dataset_x_train")(),
                                               nb::arg("columns") = ds.attr("get_dataset_column_names")(),
                                               nb::arg("copy") = false);
  data[protected_name] = ds.attr("get_dataset_protected_train")();

  pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

  nb::object cont = ds.attr("get_dataset_cont_col")();
  nb::object cat = ds.attr("get_dataset_cat_col")();
  nb::dict segments;

  nb::dict proxy_config = group_config(store, cat, cont, self.attr("proxy_threshold"));
  nb::dict correlation_config = group_config(store, cat, cont, self.attr("correlation_threshold"));

  nb::object prot = ds.attr("get_dataset_protected_train")();
  nb::object y = ds.attr("get_dataset_y_train")();
  nb::object depth = self.attr("max_tree_depth");
  nb::object min_samples = self.attr("group_threshold");

  nb::dict skew_config = group_config(store, cat, cont, self.attr("skew_threshold"));
  nb::object skew_y = ds.attr("get_dataset_y_train")();

  // Two trees per feature, then the skew tree, all sharing the table's conversions; each
  // tree is let go once its segments are listed, and these are merged in that order, the
  // memory of the trees gone handed back each time (the builders' heaps keep it otherwise).
  // The skew tree, the deepest, starts first, so that it does not grow alone at the end.
  nb::object shared = open_tree_table_scope(data);
  nb::list columns = nb::borrow<nb::list>(ClassBuilder::builtin("list")(data.attr("columns")));
  nb::list calls;
  std::vector<std::string> said;
  for (nb::handle feature : columns) {
    if (feature.equal(protected_name)) continue;
    proxy_config["score_feature"] = feature;
    correlation_config["score_feature"] = feature;
    const std::string fname = nb::cast<std::string>(nb::str(feature));
    calls.append(tree_call("ProxyIssueDecisionTree", data, prot, depth, min_samples, proxy_config));
    said.push_back("Checking proxy for feature " + fname);
    calls.append(tree_call("CorrelationIssueDecisionTree", data, y, depth, min_samples, correlation_config));
    said.push_back("Checking correlation for feature " + fname);
  }
  calls.append(tree_call("SkewIssueDecisionTree", data, skew_y, nb::handle(), min_samples, skew_config));
  said.push_back("Checking Skew");
  std::vector<std::size_t> start{said.size() - 1};
  for (std::size_t i = 0; i + 1 < said.size(); ++i) start.push_back(i);
  build_trees_in_order(
      calls, start, 2 * pool_width(), [&](std::size_t i) { log.attr("info")(said[i]); },
      [](std::size_t, nb::handle tree) { return tree.attr("get_segments")(); },
      [&](std::size_t, nb::handle found) {
        segments.attr("update")(found);
        release_free_memory();
      });
  calls = nb::list();
  shared = nb::object();
  data = nb::object();
  release_free_memory();

  nb::setattr(store, "segmentation_function", nb::str("tree_segmentation"));
  if (nb::len(segments) == 0) {
    const std::size_t n = nb::len(ds.attr("get_dataset_y_train")());
    // Said aloud: with the default threshold a table of a few thousand rows finds nothing.
    log.attr("warning")(nb::str("No segment of at least {} training rows (group_threshold; min_cluster_size of "
                                "IdentifyBiasSourcesAuto) was found among the {} training rows, so only the "
                                "segment \"All\" is reported; lower that setting to look at smaller segments")
                            .format(min_samples, n));
    nb::list all;
    for (std::size_t i = 0; i < n; ++i) all.append(true);
    segments["All"] = all;
  }
  nb::list names = nb::borrow<nb::list>(ClassBuilder::builtin("sorted")(segments));
  publish_segments(store, segments, names);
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

// The steps module's own split_dataset, taken when the module is made; a replacement set
// there later may read the rows themselves.
PyObject*& own_split_function() {
  static PyObject* own = nullptr;  // kept for the life of the process
  return own;
}

// Whether rows of `x` can be picked by the positions of `mask` instead of by the mask:
// a one-dimensional boolean mask with one entry per row of a table of rows.
bool segment_positions(nb::handle mask, nb::handle x) {
  if (nb::cast<int>(mask.attr("ndim")) != 1 || dtype_kind(mask) != 'b') return false;
  if (nb::cast<int>(x.attr("ndim")) < 1) return false;
  return nb::len(mask) == nb::len(x);
}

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

// ---- resampling ---------------------------------------------------------------------

nb::object bool_column(nb::handle cmp, std::size_t n) {
  nb::object np = numpy();
  return np.attr("ascontiguousarray")(np.attr("broadcast_to")(cmp, nb::make_tuple(n)), nb::arg("dtype") = "bool");
}

nb::object equal_mask(nb::handle arr, nb::handle value, std::size_t n) {
  nb::object r = nb::steal(PyObject_RichCompare(arr.ptr(), value.ptr(), Py_EQ));
  if (!r) throw nb::python_error();
  return bool_column(r, n);
}

bool is_integer(nb::handle v) {
  if (PyLong_Check(v.ptr())) return true;
  int r = PyObject_IsInstance(v.ptr(), numpy().attr("integer").ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::int64_t pair_target(std::int64_t a, std::int64_t b, nb::handle ratio) {
  if (is_integer(ratio)) return segments::target_size(a, b, nb::cast<std::int64_t>(nb::int_(ratio)));
  double r = PyFloat_AsDouble(ratio.ptr());
  if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return segments::target_size(a, b, r);
}

nb::tuple resample_group(nb::object data, nb::object label, nb::object protected_, nb::object positive_outcome,
                         nb::object negative_outcome, nb::object privileged, nb::object unprivileged,
                         nb::object ratio, nb::object random_seed) {
  nb::object np = numpy();
  data = np.attr("asarray")(data);
  label = np.attr("asarray")(label);
  protected_ = np.attr("asarray")(protected_);
  const std::size_t n = nb::len(label);

  nb::object unpriv = equal_mask(protected_, unprivileged, n), priv = equal_mask(protected_, privileged, n);
  nb::object pos = equal_mask(label, positive_outcome, n), neg = equal_mask(label, negative_outcome, n);
  segments::CellPositions cells;
  {
    ArrayView u(unpriv), p(priv), po(pos), ne(neg);
    const auto *uu = u.data<std::uint8_t>(), *pp = p.data<std::uint8_t>();
    const auto *ppo = po.data<std::uint8_t>(), *nne = ne.data<std::uint8_t>();
    nb::gil_scoped_release release;
    std::vector<std::int8_t> cell(n, -1);
    // Cell order: unprivileged positive, privileged positive, unprivileged negative, privileged negative.
    for (std::size_t i = 0; i < n; ++i) {
      if (uu[i] && ppo[i]) cell[i] = 0;
      else if (pp[i] && ppo[i]) cell[i] = 1;
      else if (uu[i] && nne[i]) cell[i] = 2;
      else if (pp[i] && nne[i]) cell[i] = 3;
    }
    cells = segments::cell_positions(cell.data(), n);
  }
  std::int64_t counts[4];
  for (int c = 0; c < 4; ++c) counts[c] = static_cast<std::int64_t>(cells[c].size());
  const std::int64_t pos_label = pair_target(counts[0], counts[1], ratio);
  const std::int64_t neg_label = pair_target(counts[2], counts[3], ratio);

  nb::object rng = np.attr("random").attr("default_rng")(nb::arg("seed") = random_seed);
  nb::object positions[4];
  for (int c = 0; c < 4; ++c) positions[c] = int64_array(cells[c]);
  auto draw_pair = [&](int first, std::int64_t size) {
    if (size > 0 && counts[first] > 0 && counts[first + 1] > 0) {
      for (int c = first; c < first + 2; ++c)
        positions[c] = rng.attr("choice")(positions[c], nb::arg("size") = size, nb::arg("replace") = true);
    }
  };
  draw_pair(0, pos_label);
  draw_pair(2, neg_label);

  nb::object idx = np.attr("concatenate")(nb::make_tuple(positions[0], positions[1], positions[2], positions[3]));
  return nb::make_tuple(data[idx], label[idx], protected_[idx],
                        nb::make_tuple(positions[0], positions[1], positions[2], positions[3]));
}

nb::object make_repaired_dataset(nb::object parent_dataset, nb::object x_train_r, nb::object y_train_r,
                                 nb::object protected_train_r, nb::object x_valid_r, nb::object y_valid_r,
                                 nb::object protected_valid_r, nb::object col, nb::object name) {
  return steps::derived_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                                protected_valid_r, col, name);
}

struct ResampleKind {
  const char* step;
  const char* tag;
  const char* list_message;
  const char* segment_message;
};

const std::string kBiasedSegmentMessage = "Failed to resample segment during" + std::string(20, ' ') +
                                          "ResampleBiasedSegmentsStep because there is no mask" +
                                          std::string(20, ' ') + "to define it in pipeline.store.segment_labels[seg]";

const ResampleKind kBiased = {
    "ResampleBiasedSegmentsStep", "Repair - Resample biased groups",
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep",
    kBiasedSegmentMessage.c_str()};
const ResampleKind kUnbiased = {
    "ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups",
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep",
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_labels[seg]"};

// Distinct names of `all` that are not in `biased`, in their first-seen order so that the
// repaired rows come in a reproducible order.
nb::list unbiased_names(nb::handle all, nb::handle biased) {
  nb::object set = ClassBuilder::builtin("set");
  nb::object flagged = set(biased), seen = set();
  nb::list out;
  for (nb::handle name : all) {
    if (contains_obj(flagged, name) || contains_obj(seen, name)) continue;
    seen.attr("add")(name);
    out.append(name);
  }
  return out;
}


struct Bias {
  nb::object pos, neg, priv, unpriv;
};

Bias read_bias(nb::handle store) {
  nb::object bp = store.attr("bias_params");
  return {bp.attr("positive_outcome_label"), bp.attr("negative_outcome_label"), bp.attr("privileged"),
          bp.attr("unprivileged")};
}

// The rows of the training part under `mask`, resampled; the arrays go to the three
// lists and the drawn positions under `name`.
void resample_segment(nb::handle self, nb::handle pipeline, nb::handle store, const Bias& b, nb::handle name,
                      nb::handle mask, nb::list xs, nb::list ys, nb::list ps, nb::dict positions) {
  nb::object np = numpy();
  nb::object m = np.attr("asarray")(mask);
  nb::object x = np.attr("asarray")(store.attr("dataset").attr("x_train"))[m];
  nb::object y = np.attr("asarray")(store.attr("dataset").attr("y_train"))[m];
  nb::object p = np.attr("asarray")(store.attr("dataset").attr("protected_train"))[m];
  nb::object fn = nb::module_::import_("ravo_core.pipelines.steps").attr("resample_group");
  nb::object r = fn(x, y, p, b.pos, b.neg, b.priv, b.unpriv, self.attr("ratio_resample"), pipeline.attr("random_seed"));
  if (nb::len(r) != 4) raise(PyExc_ValueError, "resample_group must give four results");
  xs.append(r[0]);
  ys.append(r[1]);
  ps.append(r[2]);
  positions[name] = r[3];
}

// Builds the repaired dataset from the resampled shares, appends it along the chain and
// replaces the positions.
void publish_repaired(nb::handle store, const char* name, nb::object x, nb::object y, nb::object p,
                      nb::dict positions) {
  nb::object parent = store.attr("dataset");
  nb::object fn = nb::module_::import_("ravo_core.pipelines.steps").attr("make_repaired_dataset");
  nb::object repaired = fn(nb::arg("parent_dataset") = parent, nb::arg("x_train_r") = x, nb::arg("y_train_r") = y,
                           nb::arg("protected_train_r") = p, nb::arg("x_valid_r") = parent.attr("x_valid"),
                           nb::arg("y_valid_r") = parent.attr("y_valid"),
                           nb::arg("protected_valid_r") = parent.attr("protected_valid"),
                           nb::arg("col") = parent.attr("col"), nb::arg("name") = name);
  if (!try_attr(store, "repaired_datasets")) nb::setattr(store, "repaired_datasets", nb::list());
  store.attr("repaired_datasets").attr("append")(repaired);
  nb::setattr(store, "resampling_indx", positions);
}

void resample_ranked_execute(const ResampleKind& kind, bool biased, nb::handle self, nb::handle log,
                             nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  append_threshold(store, kind.step, "ratio_resample", self.attr("ratio_resample"));
  pipeline.attr("add_tag")(kind.tag);
  Bias b = read_bias(store);

  // Without a caller-given list the segments are read afresh on every run, so a run after
  // new identify results resamples the current ones.
  nb::object names = self.attr("feature_list");
  if (names.is_none()) {
    try {
      if (biased) {
        names = store.attr("biased_segment_labels");
      } else {
        nb::object all = store.attr("all_segment_labels");
        names = unbiased_names(all, store.attr("biased_segment_labels"));
      }
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      log_exception(log, kind.list_message, e);
      return;
    }
  }

  nb::list xs, ys, ps;
  nb::dict positions;
  for (nb::handle name : names) {
    nb::object mask;
    try {
      mask = store.attr("segment_labels")[name];
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_KeyError)) throw;
      log_exception(log, kind.segment_message, e);
      continue;
    }
    resample_segment(self, pipeline, store, b, name, mask, xs, ys, ps, positions);
  }
  if (nb::len(xs) == 0) return;
  nb::object np = numpy();
  publish_repaired(store, kind.step, np.attr("concatenate")(xs), np.attr("concatenate")(ys),
                   np.attr("concatenate")(ps), positions);
}

void resample_custom_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  append_threshold(store, "ResampleCustomSegmentsStep", "ratio_resample", self.attr("ratio_resample"));
  pipeline.attr("add_tag")("Repair - Resample user-defined groups");
  Bias b = read_bias(store);

  nb::list xs, ys, ps;
  nb::dict positions;
  nb::object pairs = self.attr("segment_masks").attr("items")();
  for (nb::handle item : pairs) {
    nb::object name = item[0], mask = item[1];
    if (nb::len(mask) != nb::len(nb::object(store.attr("dataset").attr("x_train")))) {
      log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
      continue;
    }
    resample_segment(self, pipeline, store, b, name, mask, xs, ys, ps, positions);
  }
  if (nb::len(xs) == 0) return;
  nb::object np = numpy();
  if (nb::len(xs) == 1) {
    publish_repaired(store, "ResampleCustomSegmentsStep", xs[0], ys[0], ps[0], positions);
  } else {
    publish_repaired(store, "ResampleCustomSegmentsStep", np.attr("concatenate")(xs), np.attr("concatenate")(ys),
                     np.attr("concatenate")(ps), positions);
  }
}

// ---- nearest neighbours -------------------------------------------------------------

void nearest_neighbors_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  nb::object scale = self.attr("scale_data");
  append_threshold(store, "NearestNeighborsStep", "scale_data", scale);
  nb::object x;
  try {
    x = store.attr("dataset").attr("x_train");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
    return;
  }
  if (truthy(scale)) {
    nb::object scaler = lookup("sklearn.preprocessing", "StandardScaler")();
    scaler.attr("fit")(x);
    x = scaler.attr("transform")(x);
  }
  nb::object index = lookup("sklearn.neighbors", "NearestNeighbors")(nb::arg("n_neighbors") = self.attr("nr_neighbors"),
                                                                     nb::arg("algorithm") = "ball_tree");
  index.attr("fit")(x);
  nb::tuple found = nb::borrow<nb::tuple>(index.attr("kneighbors")(x));
  nb::dict result;
  result["indxs"] = found[1];
  result["distances"] = found[0];
  nb::setattr(store, "nearest_neighbors", result);
}

template <typename F>
void set_execute(nb::module_ m, const char* cls, F&& f, bool kwargs) {
  nb::object c = m.attr(cls);
  nb::object fn = kwargs ? nb::cpp_function(
                               [f](nb::handle self, nb::object log, nb::object pipeline, nb::kwargs) {
                                 f(self, log, pipeline);
                               },
                               nb::name("execute"), nb::is_method(), nb::arg("log"), nb::arg("pipeline"),
                               nb::arg("kwargs"))
                         : nb::cpp_function([f](nb::handle self, nb::object log,
                                                nb::object pipeline) { f(self, log, pipeline); },
                                            nb::name("execute"), nb::is_method(), nb::arg("log"), nb::arg("pipeline"));
  nb::setattr(c, "execute", as_function(fn, m.attr("__name__"), std::string(cls) + ".execute"));
}

}  // namespace

void init_steps_segments(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  m.def("generate_cluster_labels", &generate_cluster_labels, nb::arg("data"), nb::arg("seed") = 2,
        nb::arg("kwargs"), "Cluster labels of the rows of data (k-means on the unscaled columns).");
  m.def("resample_group", &resample_group, nb::arg("data"), nb::arg("label"), nb::arg("protected"),
        nb::arg("positive_outcome"), nb::arg("negative_outcome"), nb::arg("privileged"), nb::arg("unprivileged"),
        nb::arg("ratio"), nb::arg("random_seed"),
        "Resample the protected-group by outcome cells of one segment so that, per outcome, both groups\n"
        "have the same number of rows; returns (rows, labels, protected values, cell positions).");
  m.def("make_repaired_dataset", &make_repaired_dataset, nb::arg("parent_dataset"), nb::arg("x_train_r"),
        nb::arg("y_train_r"), nb::arg("protected_train_r"), nb::arg("x_valid_r"), nb::arg("y_valid_r"),
        nb::arg("protected_valid_r"), nb::arg("col"), nb::arg("name"),
        "A Dataset of repaired arrays that continues the parent dataset's history.");

  own_split_function() = m.attr("split_dataset").inc_ref().ptr();
  set_execute(m, "GetGroupLabelStep", group_label_execute, false);
  set_execute(m, "FitSegmentStep", fit_segment_execute, false);
  set_execute(m, "RankBiasedSegmentsStep", rank_execute, true);
  set_execute(
      m, "ResampleBiasedSegmentsStep",
      [](nb::handle s, nb::handle l, nb::handle p) { resample_ranked_execute(kBiased, true, s, l, p); }, true);
  set_execute(
      m, "ResampleUnbiasedSegmentsStep",
      [](nb::handle s, nb::handle l, nb::handle p) { resample_ranked_execute(kUnbiased, false, s, l, p); }, true);
  set_execute(m, "ResampleCustomSegmentsStep", resample_custom_execute, true);
  set_execute(m, "GetTreeSegmentLabelStep", tree_label_execute, false);
  set_execute(m, "NearestNeighborsStep", nearest_neighbors_execute, false);
}

}  // namespace ravo::py
