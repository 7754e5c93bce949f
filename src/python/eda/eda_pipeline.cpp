// ravo_core.pipelines.eda_pipeline: the exploratory bias analysis pipeline, its one step,
// and the Hellinger distance with the subset-sampling test behind its p-value.
#include "python/core/array_view.h"
#include "python/eda/rng.h"
#include "python/core/modules.h"

#include "engine/eda/distance.h"

#include <cstring>
#include <stdexcept>

namespace ravo::py {
namespace {

// Registers the pipeline, its step and the distance functions they can use as a metric. The
// pipeline's constructor puts the dataset on a store, seeds NumPy and chooses a metric; init_steps
// copies the settings to one step. Executing that step builds a table of the sensitive features,
// grows the segment tree and leaves the summary on the store, where get_EDA_summary reads it, so
// the step must run first. The Hellinger functions turn both samples into shared category codes,
// so their null distances need only category counts and a subset size.
constexpr const char* kModule = "ravo_core.pipelines.eda_pipeline";

// A null result means a Python error is already set, so it is rethrown; otherwise the call returns
// a new reference, which steal takes over without adding another.
nb::object call_kw(nb::handle fn, nb::tuple args, nb::dict kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Category codes of two samples over their joint categories (values that compare equal
// share a code; missing values form one category), codes in order of first appearance.
struct Coded {
  // Codes in both vectors lie between 0 and ncat - 1, and ncat is 0 only when both samples are
  // empty.
  std::vector<int64_t> a, b;
  std::size_t ncat = 0;
};

Coded code_samples(nb::handle first, nb::handle second) {
  nb::object np = numpy();
  // Text arrays join as objects: NumPy would otherwise turn numbers beside them into text.
  auto flat = [&](nb::handle v) {
    // Flattening lets a single-column table or a nested list count as one sample.
    nb::object a = np.attr("asarray")(v).attr("ravel")();
    std::string kind = nb::cast<std::string>(nb::str(a.attr("dtype").attr("kind")));
    return (kind == "U" || kind == "S") ? a.attr("astype")("object") : a;
  };
  nb::object s1 = flat(first), s2 = flat(second);
  Coded c;
  const std::size_t n1 = nb::len(s1), n2 = nb::len(s2);
  if (n1 + n2 == 0) return c;
  // An empty sample is left out of the join because its default float dtype would turn integers
  // beside it into floats.
  nb::object joint = n2 == 0 ? s1 : n1 == 0 ? s2 : np.attr("concatenate")(nb::make_tuple(s1, s2));
  // Without this option missing values would get code -1, outside the range the counts are indexed
  // by. Samples x, y and y, z join as x, y, y, z and get codes 0, 1, 1, 2, so a is 0, 1, b is 1, 2
  // and ncat is 3.
  nb::object f = pandas().attr("factorize")(joint, nb::arg("use_na_sentinel") = false);
  std::vector<int64_t> codes = eda_rng::int64s(f[nb::int_(0)]);
  c.ncat = nb::len(nb::object(f[nb::int_(1)]));
  c.a.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n1));
  c.b.assign(codes.begin() + static_cast<std::ptrdiff_t>(n1), codes.end());
  return c;
}

double hellinger_of(const Coded& c) {
  // The engine's domain_error is turned into ZeroDivisionError, so Python callers see an ordinary
  // arithmetic error.
  try {
    return eda::hellinger(c.a, c.b, c.ncat);
  } catch (const std::domain_error&) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
}

// Sizes of the selection: population first, subset second.
std::pair<std::size_t, std::size_t> selection_sizes(std::size_t parent, std::size_t segment) {
  // Sizes 100 and 20 give 100 and 20, while 20 and 100 are refused, since 100 rows cannot be drawn
  // from 20 without repeats.
  if (parent > segment) return {parent, segment};
  if (parent < segment) {
    raise(PyExc_ValueError, "the segment sample is longer than the population sample it is drawn from");
  }
  // Only equal sizes reach this line, so the order of the pair does not matter.
  return {segment, parent};
}

// Compares by identity: a wrapper around the function is not recognised and takes the general
// path, which gives it real subsets.
bool is_our_hellinger(nb::handle statistic) {
  nb::object ours = lookup(kModule, "calculate_hellinger_distance");
  return statistic.is(ours);
}

std::vector<double> native_null(const Coded& c, std::size_t draws) {
  // Of the second sample only the size and its share in the joint categories matter here. For the
  // codes 0, 1 and 1, 2 the population counts are 1, 1, 0: a category seen only in the subset
  // counts zero.
  auto sizes = selection_sizes(c.a.size(), c.b.size());
  return eda_rng::null_from_counts(eda::category_counts(c.a, c.ncat), sizes.second, draws);
}

nb::object as_array(const std::vector<double>& v) {
  nb::object arr = numpy().attr("empty")(v.size(), nb::arg("dtype") = "float64");
  ArrayView view(arr, true);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Otherwise the copy fills the whole uninitialised array.
  if (!v.empty()) std::memcpy(view.data<double>(), v.data(), v.size() * sizeof(double));
  return arr;
}

double calculate_hellinger_distance(nb::object dist1, nb::object dist2) {
  return hellinger_of(code_samples(dist1, dist2));
}

nb::object calculate_subset_distance_dist(nb::object parent_dist, nb::object dist2, nb::object distance_statistic,
                                          std::size_t num_samples) {
  // The native path works from counts and never builds a subset.
  if (is_our_hellinger(distance_statistic)) {
    return as_array(native_null(code_samples(parent_dist, dist2), num_samples));
  }
  // Any other statistic needs the subset itself: shuffle the selection mask.
  nb::object np = numpy();
  nb::object parent = np.attr("asarray")(parent_dist);
  auto [pop, sub] = selection_sizes(nb::len(parent_dist), nb::len(dist2));
  nb::object mask = np.attr("zeros")(pop, nb::arg("dtype") = "bool");
  // Shuffling moves the true entries without changing their number, so every draw picks exactly
  // sub rows without replacement: with 5 rows and a subset of 2, two distinct rows each time.
  mask[nb::slice(nb::none(), nb::int_(sub), nb::none())] = true;
  std::vector<double> out(num_samples);
  for (std::size_t d = 0; d < num_samples; ++d) {
    // Uses NumPy's global generator and shuffles the same mask again, so results depend on the
    // seed and on the draws before.
    np.attr("random").attr("shuffle")(mask);
    // The statistic must return a single number; a pair of statistic and p-value fails the cast.
    out[d] = nb::cast<double>(distance_statistic(parent_dist, parent[mask]));
  }
  return as_array(out);
}

// Returns the distance with its p-value as a pair. The samples are coded once, so the observed
// distance and its 1000 null distances share the same categories. A second sample longer than the
// first raises ValueError.
nb::tuple hellinger_distance(nb::object dist1, nb::object dist2) {
  Coded c = code_samples(dist1, dist2);
  double d = hellinger_of(c);
  std::vector<double> null = native_null(c, 1000);
  return nb::make_tuple(d, eda::exceedance_pvalue(null, d));
}

// ---------------------------------------------------------------- pipeline and step

// Text and object columns whose values all read as numbers become numeric.
void numeric_where_possible(nb::handle df) {
  nb::object pd = pandas();
  nb::object types = pd.attr("api").attr("types");
  Py_ssize_t ncols = static_cast<Py_ssize_t>(nb::len(nb::object(df.attr("columns"))));
  for (Py_ssize_t j = 0; j < ncols; ++j) {
    // Taken by position, and written back by position, so column labels play no part.
    nb::object col = df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
    nb::object dtype = col.attr("dtype");
    if (truthy(types.attr("is_numeric_dtype")(dtype)) || truthy(types.attr("is_bool_dtype")(dtype))) continue;
    // Dates, categoricals and other special dtypes are left as they are.
    if (!truthy(types.attr("is_object_dtype")(dtype)) && !truthy(types.attr("is_string_dtype")(dtype))) continue;
    try {
      // One unreadable value makes to_numeric raise before the assignment, so a column changes
      // entirely or not at all: "1", "2" becomes numeric, "1", "x" stays text.
      df.attr("isetitem")(j, pd.attr("to_numeric")(col));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
}

nb::list members_of(nb::handle names, nb::handle pool) {
  nb::list out;
  for (nb::handle n : names) {
    // Membership follows Python equality, and a negative result means a comparison raised. The
    // output keeps the order of names, repeats included.
    int r = PySequence_Contains(pool.ptr(), n.ptr());
    if (r < 0) throw nb::python_error();
    if (r) out.append(n);
  }
  return out;
}

void execute_segments(nb::handle self, nb::object log, nb::object pipeline) {
  nb::object dataset = pipeline.attr("store").attr("dataset");
  nb::object features = self.attr("sensitive_features");
  // With no features named, the step takes them all and stores the list on itself, so a later run
  // starts from that list.
  if (features.is_none() || !truthy(features)) {
    nb::setattr(self, "sensitive_features", dataset.attr("feature_names"));
    features = self.attr("sensitive_features");
  }
  nb::dict columns;
  // Keyed by name, so a feature listed twice gives one column.
  for (nb::handle name : features) columns[name] = dataset.attr("get_feature_column")(name);
  nb::object table = pandas().attr("DataFrame")(columns);
  numeric_where_possible(table);
  nb::object y = dataset.attr("get_target_column")();
  // Kinds come from the dataset, not from the converted table: a column of numeric text can be
  // numeric in the table and still be treated as categorical.
  nb::list categorical = members_of(features, dataset.attr("get_categorical_features")());
  nb::list continuous = members_of(features, dataset.attr("get_continuous_features")());
  log.attr("info")("Running target distribution segment analysis.");
  // No max_depth is passed, so the tree's default of -1 applies and depth sets no limit.
  nb::object tree = lookup("ravo_core.eda_decisiontree", "RavoEDADecisionTree")(
      nb::arg("x") = table, nb::arg("y") = y, nb::arg("categorical") = categorical,
      nb::arg("continuous") = continuous, nb::arg("threshold") = self.attr("significance_threshold"),
      nb::arg("distance_metric") = self.attr("distance_metric"), nb::arg("min_samples") = self.attr("min_samples"));
  log.attr("info")("Getting segments with differing target distributions.");
  nb::object summary = tree.attr("get_demographic_summary")(self.attr("simplify_segments"));
  nb::setattr(pipeline.attr("store"), "eda_summary", summary);
}

// A metric that pickle refuses (a lambda, a local function) is recorded by its name, so
// a snapshot of the pipeline or its step can still be taken; the live object keeps it.
nb::object picklable_metric(nb::handle metric) {
  try {
    // The pickled bytes are thrown away; the call only shows whether pickling works.
    lookup("pickle", "dumps")(metric);
    return nb::borrow(metric);
  } catch (nb::python_error& e) {
    // These are the errors pickle raises for objects it cannot store; anything else is passed on.
    if (!e.matches(lookup("pickle", "PicklingError")) && !e.matches(PyExc_AttributeError) &&
        !e.matches(PyExc_TypeError)) {
      throw;
    }
  }
  nb::object module = nb::getattr(metric, "__module__", nb::none());
  nb::object qualname = nb::getattr(metric, "__qualname__", nb::none());
  if (nb::isinstance<nb::str>(module) && nb::isinstance<nb::str>(qualname)) {
    // A lambda at the top level of __main__ becomes "__main__.<lambda>". A restored object then
    // holds this text in place of a callable.
    return nb::str("{}.{}").format(module, qualname);
  }
  // Reached by callables without a qualified name, such as a functools.partial.
  return nb::repr(metric);
}

nb::dict with_picklable_metric(nb::dict state) {
  // Changes the dictionary it is given, which is why the step passes a copy of its own.
  if (state.contains("distance_metric")) state["distance_metric"] = picklable_metric(state["distance_metric"]);
  return state;
}

}  // namespace

void init_eda_pipeline(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.eda_pipeline");
  m.attr("_SQRT2") = nb::float_(1.4142135623730951);
  m.def("calculate_hellinger_distance", &calculate_hellinger_distance, nb::arg("dist1"), nb::arg("dist2"));
  m.def("calculate_subset_distance_dist", &calculate_subset_distance_dist, nb::arg("parent_dist"), nb::arg("dist2"),
        nb::arg("distance_statistic"), nb::arg("num_samples") = 1000);
  m.def("hellinger_distance", &hellinger_distance, nb::arg("dist1"), nb::arg("dist2"));
  nb::object ks_2samp = lookup("scipy.stats", "ks_2samp");
  // Published on this module because the pipeline looks the default metric up here by name.
  m.attr("ks_2samp") = ks_2samp;

  nb::object pipeline_cls = lookup("ravo_core.pipeline", "Pipeline");
  nb::object step_cls = lookup("ravo_core.pipeline", "Step");
  m.attr("Pipeline") = pipeline_cls;
  m.attr("Step") = step_cls;

  ClassBuilder s(m, "GetEDASegmentsStep", "Step for finding EDA clusters");
  s.def("__init__",
        [](nb::handle self, nb::object sensitive_features, nb::object distance_metric, nb::object significance_threshold,
           nb::object min_samples, nb::object simplify_segments) {
          nb::setattr(self, "sensitive_features", sensitive_features);
          nb::setattr(self, "distance_metric", distance_metric);
          nb::setattr(self, "significance_threshold", significance_threshold);
          nb::setattr(self, "min_samples", min_samples);
          nb::setattr(self, "simplify_segments", simplify_segments);
        },
        nb::arg("sensitive_features") = nb::none(), nb::arg("distance_metric") = ks_2samp,
        nb::arg("significance_threshold") = 0.05, nb::arg("min_samples") = 1, nb::arg("simplify_segments") = true);
  s.def("execute", &execute_segments, nb::arg("log"), nb::arg("pipeline"));
  s.def("__getstate__", [](nb::handle self) {
    return with_picklable_metric(nb::borrow<nb::dict>(instance_dict(self).attr("copy")()));
  });
  // The metaclass is taken from the parent class itself, as a metaclass unrelated to the parent's
  // would make Python refuse the new class.
  s.finish(nb::make_tuple(step_cls), nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(step_cls.ptr()))));

  ClassBuilder p(m, "BiasEDAPipeline", "The Bias Exploratory Data Analysis (EDA) Pipeline");
  p.attr("TYPE", nb::str("EDA"));
  p.def("__init__",
        [pipeline_cls](nb::handle self, nb::object dataset, nb::object store, nb::object sensitive_features,
                       nb::object distance_metric, nb::object significance_threshold, nb::object min_samples,
                       nb::object simplify_segments, nb::object random_seed, nb::kwargs kwargs) {
          // The dataset defaults to None, so leaving it out gives this message rather than a
          // missing-argument error. A dataset that tests false is refused too.
          if (dataset.is_none() || !truthy(dataset)) raise(PyExc_ValueError, "A BiasEDAPipeline object needs a Dataset.");
          nb::object st = truthy(store) ? store : lookup("ravo_core.store", "Store")();
          // A store passed in by the caller has its dataset replaced.
          nb::setattr(st, "dataset", dataset);
          // Seeds NumPy's global generator at construction, not at run time, so other draws made
          // between the two shift the random numbers a run sees.
          numpy().attr("random").attr("seed")(random_seed);
          nb::object features = (!sensitive_features.is_none() && truthy(sensitive_features))
                                    ? sensitive_features
                                    : nb::object(dataset.attr("feature_names"));
          // Makes a new list, so later edits to the caller's sequence do not reach the pipeline.
          PyObject* copied = PySequence_List(features.ptr());
          if (!copied) throw nb::python_error();
          nb::setattr(self, "sensitive_features", nb::steal(copied));
          nb::object metric = distance_metric;
          if (metric.is_none()) {
            // A categorical target gets the Hellinger distance, any other the two-sample
            // Kolmogorov-Smirnov test; both return a statistic with a p-value.
            metric = truthy(dataset.attr("target_categorical")) ? lookup(kModule, "hellinger_distance")
                                                                 : lookup(kModule, "ks_2samp");
          }
          nb::setattr(self, "distance_metric", metric);
          nb::setattr(self, "significance_threshold", significance_threshold);
          nb::setattr(self, "min_samples", min_samples);
          nb::setattr(self, "simplify_segments", simplify_segments);
          nb::dict kw;
          for (auto [k, v] : kwargs) kw[k] = v;
          kw["store"] = st;
          // Runs after the settings are stored, because init_steps reads them from self and would
          // fail if called before they were set.
          call_kw(pipeline_cls.attr("__init__"), nb::make_tuple(self), kw);
          self.attr("add_tag")("Bias EDA pipeline");
        },
        nb::arg("dataset") = nb::none(), nb::arg("store") = nb::none(), nb::arg("sensitive_features") = nb::none(),
        nb::arg("distance_metric") = nb::none(), nb::arg("significance_threshold") = 0.05,
        nb::arg("min_samples") = 1, nb::arg("simplify_segments") = true, nb::arg("random_seed") = 13,
        nb::arg("kwargs"));
  p.def("init_steps", [](nb::handle self) {
    // The step receives the same feature list object the pipeline holds, so an edit in place shows
    // in both.
    nb::object step = lookup(kModule, "GetEDASegmentsStep")(
        nb::arg("sensitive_features") = self.attr("sensitive_features"),
        nb::arg("distance_metric") = self.attr("distance_metric"),
        nb::arg("significance_threshold") = self.attr("significance_threshold"),
        nb::arg("min_samples") = self.attr("min_samples"),
        nb::arg("simplify_segments") = self.attr("simplify_segments"));
    // A new list replaces any earlier one, so calling this again does not add a second step.
    nb::list steps;
    steps.append(step);
    nb::setattr(self, "steps", steps);
  });
  p.def("__getstate__", [pipeline_cls](nb::handle self) {
    // The parent decides what goes into the state; only the metric entry is then replaced, if
    // there is one.
    return with_picklable_metric(nb::borrow<nb::dict>(pipeline_cls.attr("__getstate__")(self)));
  });
  // Hands out a copy rather than the object kept on the store.
  p.def("get_EDA_summary", [](nb::handle self) { return self.attr("store").attr("eda_summary").attr("copy")(); });
  p.finish(nb::make_tuple(pipeline_cls), nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(pipeline_cls.ptr()))));
  m.attr("__all__") = nb::make_tuple("BiasEDAPipeline");
}

}  // namespace ravo::py
