// ravo_core.pipelines.infer_protected_pipeline: the step that infers a missing two-class
// protected attribute from a linked feature, and the data pipeline that runs it first.
#include "engine/pipelines/protected_inference.h"
#include "python/core/array_view.h"
#include "python/core/modules.h"
#include "python/pipelines/debias_shared.h"
#include "python/core/pipeline.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravo::py {
namespace {

// Infers a two-class protected attribute from the likelihoods of a linked feature and writes it
// into the dataset. The pipeline constructor keeps the settings in the store, and infer_init_steps
// reads them back to build the step and put it ahead of the data pipeline's steps. On execution
// the step codes records by group and linked value, has infer::group_classes choose a class for
// each group, fills both protected arrays in place and then replaces the bias parameters. Joined
// columns hold the training rows first and the validation rows after them, and the later slices
// rely on that order.
nb::object item(nb::handle obj, nb::handle key) {
  PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

double as_double(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both the error result and a legitimate value, so the error flag has to decide.
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

std::size_t rows_of(nb::handle x) {
  nb::tuple shape = nb::borrow<nb::tuple>(numpy().attr("shape")(x));
  // A scalar has an empty shape, which leaves no first dimension to read. A matrix with zero rows
  // is accepted and counts as 0.
  if (nb::len(shape) == 0) raise(PyExc_ValueError, "feature matrices must have rows");
  return nb::cast<std::size_t>(shape[0]);
}

// `value` in the element type of `arr` (a text array holds the digit as text), as a plain
// Python value; unchanged when the array's type cannot hold it.
nb::object in_array_type(nb::handle arr, nb::handle value) {
  nb::object np = numpy();
  try {
    nb::list one;
    one.append(value);
    // Wrapping the value in a one-element list lets numpy do the conversion, and index 0 takes the
    // element out again. With a text array the number 0 becomes '0'. A numpy scalar is then
    // unwrapped into a plain Python value.
    nb::object v = np.attr("asarray")(one).attr("astype")(arr.attr("dtype"))[nb::int_(0)];
    if (nb::isinstance(v, np.attr("generic"))) v = v.attr("item")();
    return v;
  } catch (nb::python_error& e) {
    // These three errors mean that the value does not fit the type; others are passed on.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    return nb::borrow(value);
  }
}

// Group code of every record (negative: no group) and the number of groups.
std::pair<nb::object, std::size_t> group_codes(nb::handle self, nb::handle dataset, std::size_t n) {
  nb::object np = numpy();
  nb::object key = self.attr("key_feature");
  // Without a key feature each record forms its own group: three records get the codes 0, 1, 2 and
  // there are 3 groups.
  if (!truthy(key)) return {np.attr("arange")(n, nb::arg("dtype") = np.attr("int64")), n};
  nb::tuple cols = nb::borrow<nb::tuple>(dataset.attr("get_dataset_column")(key));
  nb::object keys = np.attr("concatenate")(nb::make_tuple(cols[0], cols[1]));
  if (nb::len(keys) != n) raise(PyExc_ValueError, "the key column does not have one value per record");
  // Equal keys by hash and equality; a missing key (NaN, None) joins no group.
  nb::tuple f = nb::borrow<nb::tuple>(pandas().attr("factorize")(keys));
  // Codes follow first appearance, and a missing key becomes -1: the keys 7, 7, NaN, 9 give 0, 0,
  // -1, 1 with two groups. The array is made contiguous int64 because it is later read as a plain
  // span.
  nb::object codes = np.attr("ascontiguousarray")(f[0], nb::arg("dtype") = np.attr("int64"));
  return {codes, nb::len(nb::object(f[1]))};
}

void inference_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object np = numpy();
  nb::object store = pipeline.attr("store");
  nb::object dataset = store.attr("dataset");
  nb::object table = self.attr("feature_prob_lookup");
  nb::object linked_feature = self.attr("linked_feature");
  log.attr("info")(nb::str("Infering protected feature \"{}\" using feature \"{}\"")
                       .format(self.attr("inferred_feature"), linked_feature));

  const std::size_t n_train = rows_of(dataset.attr("x_train"));
  const std::size_t n = n_train + rows_of(dataset.attr("x_valid"));
  auto [codes, n_groups] = group_codes(self, dataset, n);
  nb::tuple linked_cols = nb::borrow<nb::tuple>(dataset.attr("get_dataset_column")(linked_feature));
  nb::object linked = np.attr("concatenate")(nb::make_tuple(linked_cols[0], linked_cols[1]));
  if (nb::len(linked) != n) raise(PyExc_ValueError, "the linked column does not have one value per record");

  nb::object p_train = dataset.attr("protected_train"), p_valid = dataset.attr("protected_valid");
  // The training length is tested as well as the total. With 100 training and 20 validation rows,
  // arrays of 90 and 30 would pass the total alone and shift the boundary between the parts.
  if (nb::len(p_train) != n_train || nb::len(p_train) + nb::len(p_valid) != n)
    raise(PyExc_ValueError, "the protected arrays do not have one value per training and validation row");

  // Priors and likelihoods are all handed over as natural logarithms. A prior of 0.5 becomes about
  // -0.693, and a prior of 0 becomes minus infinity.
  const double lp0 = std::log(as_double(self.attr("class0_prior")));
  const double lp1 = std::log(as_double(self.attr("class1_prior")));

  // Every class is decided before anything is written, so a failure leaves the arrays as
  // they were.
  nb::object in_group = nb::steal(PyObject_RichCompare(codes.ptr(), nb::int_(0).ptr(), Py_GE));
  if (!in_group) throw nb::python_error();
  // Records without a group are left out before the distinct values are collected, so a linked
  // value that occurs only among them needs no entry in the lookup table.
  nb::object values = nb::borrow(linked)[in_group];
  // With the sentinel off, a missing linked value gets a code of its own instead of -1, and is
  // looked up like the rest.
  nb::tuple lf = nb::borrow<nb::tuple>(
      pandas().attr("factorize")(values, nb::arg("use_na_sentinel") = false));
  nb::object value_codes = np.attr("zeros")(n, nb::arg("dtype") = np.attr("int64"));
  // Spreads the codes back over all records. With linked values a, b, c, a and the third record
  // ungrouped, the distinct values are a, b and the codes become 0, 1, 0, 0. The third 0 is a mere
  // filler; its negative group code marks the record.
  value_codes[in_group] = lf[0];
  nb::object distinct = lf[1];

  std::vector<double> ll0, ll1;
  if (n_groups > 0 && nb::len(distinct) > 0) {
    nb::object encoder = store.attr("encoder");
    nb::object evidence = distinct;
    // If the linked feature was encoded, the dataset holds integer codes while the table is keyed
    // by the original values, so the codes are translated back first.
    if (truthy(encoder) && truthy(encoder.attr("__contains__")(linked_feature))) {
      nb::list ints;
      for (nb::handle v : distinct) ints.append(nb::int_(v));
      evidence = item(encoder, linked_feature).attr("inverse_transform")(ints);
    }
    // Entry i of both vectors belongs to value code i, so the order of the distinct values must be
    // kept. Each table entry is read as a pair, class 0 first. A failed lookup ends the step here,
    // before any array is touched.
    for (nb::handle v : evidence) {
      nb::object pair = item(table, v);
      ll0.push_back(std::log(as_double(item(pair, nb::int_(0)))));
      ll1.push_back(std::log(as_double(item(pair, nb::int_(1)))));
    }
  } else if (n_groups > 0) {
    store.attr("encoder");  // read as for any group, so a store without it fails alike
  }

  ArrayView g(codes), v(np.attr("ascontiguousarray")(value_codes));
  nb::object per_record = np.attr("zeros")(n, nb::arg("dtype") = np.attr("int64"));
  {
    ArrayView out(per_record, true);
    std::span<const int64_t> gs = g.as<int64_t>(), vs = v.as<int64_t>();
    int64_t* dst = out.mutable_data<int64_t>();
    // Until the end of this block only spans, raw pointers and C++ containers are used, so the
    // interpreter lock is not needed. The pointers are taken beforehand, while the lock is still
    // held.
    nb::gil_scoped_release unlocked;
    std::vector<uint8_t> classes;
    try {
      classes = infer::group_classes(gs, vs, n_groups, ll0, ll1, lp0, lp1);
    } catch (const std::out_of_range& e) {
      // Creating a Python exception needs the interpreter lock, so it is taken again before the
      // C++ error is translated.
      nb::gil_scoped_acquire locked;
      raise(PyExc_ValueError, e.what());
    }
    // The 0 for a record without a group keeps the negative code from being used as an index. It
    // does not reach the dataset, because the copy below is masked by in_group.
    for (std::size_t i = 0; i < n; ++i) dst[i] = gs[i] >= 0 ? classes[static_cast<std::size_t>(gs[i])] : 0;
  }

  nb::object old_params = store.attr("bias_params");
  nb::object privileged = self.attr("privileged_class"), unprivileged = self.attr("unprivileged_class");
  // Built before the arrays are written, so a failure here changes nothing. The class values are
  // converted to the type of the protected array, so they compare equal to its elements, and the
  // outcome labels are carried over from the old parameters.
  nb::object params = lookup("ravo_core.biasparams", "BiasParams")(
      nb::arg("protected") = self.attr("inferred_feature"), nb::arg("privileged") = in_array_type(p_train, privileged),
      nb::arg("unprivileged") = in_array_type(p_train, unprivileged),
      nb::arg("positive_outcome_label") = old_params.attr("positive_outcome_label"),
      nb::arg("negative_outcome_label") = old_params.attr("negative_outcome_label"));

  nb::object slice = ClassBuilder::builtin("slice");
  // Pairs each array with its part of the joined records: up to n_train for training, from n_train
  // on for validation.
  nb::object parts[2][2] = {{p_train, slice(nb::int_(0), nb::int_(n_train))},
                            {p_valid, slice(nb::int_(n_train), nb::none())}};
  nb::object next[2], before[2];
  for (int k = 0; k < 2; ++k) {
    nb::object arr = parts[k][0];
    // One copy is kept for putting values back, the other receives the inferred classes. Since the
    // second also starts from the current values, ungrouped records keep what they had.
    before[k] = arr.attr("copy")();
    next[k] = arr.attr("copy")();
    nb::object cls = per_record[parts[k][1]].attr("astype")(arr.attr("dtype"));
    np.attr("copyto")(next[k], cls, nb::arg("casting") = "unsafe", nb::arg("where") = in_group[parts[k][1]]);
  }

  // One write: both arrays writable, both filled, both read-only again; on a failure the
  // values and the write flags are put back.
  bool flags[2];
  for (int k = 0; k < 2; ++k) flags[k] = truthy(parts[k][0].attr("flags").attr("writeable"));
  int opened = 0, written = 0;
  try {
    // The two counters record how far the work got. If opening the second array fails, opened is 1
    // and written is 0, so only the first array's flag is put back.
    for (; opened < 2; ++opened) nb::setattr(parts[opened][0].attr("flags"), "writeable", nb::bool_(true));
    // Copies into the existing arrays instead of replacing them, so other holders of the same
    // arrays see the new values.
    for (; written < 2; ++written) np.attr("copyto")(parts[written][0], next[written]);
  } catch (nb::python_error& e) {
    // Values go back before the flags, as the arrays must still be writable for the copy.
    for (int k = 0; k < written; ++k) np.attr("copyto")(parts[k][0], before[k]);
    for (int k = 0; k < opened; ++k) nb::setattr(parts[k][0].attr("flags"), "writeable", nb::bool_(flags[k]));
    throw;
  }
  // After a successful write both arrays end up read-only, even if one was writable before.
  for (int k = 0; k < 2; ++k) nb::setattr(parts[k][0].attr("flags"), "writeable", nb::bool_(false));

  nb::setattr(store, "bias_params", params);
  // Steps built before the run measure the groups just written, so they take the new
  // parameters in place of the ones they were built with.
  nb::object steps = pipeline.attr("steps");
  if (!steps.is_none()) {
    for (nb::handle s : steps) {
      // Returns a new reference, released at the end of the turn. A step without this attribute is
      // skipped, and the error has to be cleared before the loop goes on.
      PyObject* held = PyObject_GetAttrString(s.ptr(), "bias_params");
      if (!held) {
        PyErr_Clear();
        continue;
      }
      // Compares identity, not equality, so a step that was given different parameters of its own
      // keeps them.
      if (held == old_params.ptr()) nb::setattr(s, "bias_params", params);
      Py_DECREF(held);
    }
  }
}

void define_inference_step(nb::module_ m) {
  nb::object step = lookup("ravo_core.pipeline", "Step");
  ClassBuilder c(m, "ProtectedInferenceStep");
  c.def(
      "__init__",
      [](nb::handle self, nb::object inferred_feature, nb::object linked_feature, nb::object feature_prob_lookup,
         nb::object feature_key, nb::object class0_prior, nb::object class1_prior, nb::object privileged_class) {
        nb::setattr(self, "inferred_feature", inferred_feature);
        nb::setattr(self, "linked_feature", linked_feature);
        nb::setattr(self, "feature_prob_lookup", feature_prob_lookup);
        nb::setattr(self, "key_feature", feature_key);
        nb::setattr(self, "class0_prior", class0_prior);
        nb::setattr(self, "class1_prior", class1_prior);
        nb::setattr(self, "privileged_class", privileged_class);
        nb::object zero = nb::int_(0);
        // The unprivileged class is the other of the two: a privileged class equal to 0 gives 1,
        // and any other value gives 0.
        nb::setattr(self, "unprivileged_class", nb::int_(self.attr("privileged_class").equal(zero) ? 1 : 0));
      },
      nb::arg("inferred_feature") = nb::none(), nb::arg("linked_feature") = nb::none(),
      nb::arg("feature_prob_lookup") = nb::none(), nb::arg("feature_key") = nb::none(),
      nb::arg("class0_prior") = 0.5, nb::arg("class1_prior") = 0.5, nb::arg("privileged_class") = 0);
  c.def(
      "execute",
      [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) { inference_execute(self, log, pipeline); },
      nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"),
      "Computation done in a step is defined here\n\n:param log: Log instance for logging work to.\n"
      ":param pipeline: Pipeline we're working on.");
  // The metaclass is taken from Step itself, so the new class is created in the same way as its
  // base.
  c.finish(nb::make_tuple(step), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(step.ptr()))));
}

void infer_init(nb::handle self, nb::object dataset_loader, nb::object dataset, nb::object bias_params,
                nb::object model, nb::object metrics, nb::object store, nb::object steps, nb::object infer_feature,
                nb::object linked_feature, nb::object data_key_column, nb::object feature_prob_lookup,
                nb::object privileged_class, nb::kwargs kwargs) {
  // All three checks run before the base constructor. They test truth, so an empty string or an
  // empty mapping is refused like None.
  if (!truthy(infer_feature)) raise(PyExc_ValueError, "infer_feature must be specified.");
  if (!truthy(linked_feature)) raise(PyExc_ValueError, "linked_feature must be specified.");
  if (!truthy(feature_prob_lookup)) raise(PyExc_ValueError, "feature_prob_lookup (linked likelihoods) must be specified.");
  nb::object data_cls = lookup("ravo_core.pipelines.data_pipeline", "DataPipeline");
  pipelines::base_init(self, kwargs,
                       {{"dataset_loader", dataset_loader}, {"dataset", dataset}, {"bias_params", bias_params},
                        {"model", model}, {"metrics", metrics}, {"store", store}, {"steps", steps}},
                       data_cls);
  // The store exists only after the base constructor has run, so the settings are written here.
  // infer_init_steps reads them from the store, but takes privileged_class from the pipeline.
  nb::object st = self.attr("store");
  nb::setattr(st, "infer_feature", infer_feature);
  nb::setattr(st, "linked_feature", linked_feature);
  nb::setattr(st, "feature_lookup_probs", feature_prob_lookup);
  nb::setattr(st, "data_key_column", data_key_column);
  nb::setattr(self, "privileged_class", privileged_class);
}

void infer_init_steps(nb::handle self) {
  pipelines::require_data(self);
  // Existing steps are left as they are, so a repeated call does not insert a second inference
  // step. Steps supplied by the caller likewise get none added.
  if (truthy(self.attr("steps"))) return;
  // Called on the class with this pipeline as self, so the parent's version fills the list first
  // and there is something to insert into.
  lookup("ravo_core.pipelines.data_pipeline", "DataPipeline").attr("init_steps")(self);
  nb::object store = self.attr("store");
  // The class priors are not passed on, so the step works with its defaults of 0.5 each.
  nb::object step = lookup("ravo_core.pipelines.infer_protected_pipeline", "ProtectedInferenceStep")(
      store.attr("infer_feature"), store.attr("linked_feature"), store.attr("feature_lookup_probs"),
      store.attr("data_key_column"), nb::arg("privileged_class") = self.attr("privileged_class"));
  // Placed at the front so that the protected values are written before the data pipeline's steps
  // measure the groups.
  self.attr("steps").attr("insert")(0, step);
}

void define_inference_pipeline(nb::module_ m, nb::handle data_cls) {
  ClassBuilder c(m, "InferProtectedDataPipeline", "The Data Pipeline");
  c.attr("TYPE", nb::str("infer-protected"));
  c.def("__init__", &infer_init, nb::arg("dataset_loader") = nb::none(), nb::arg("dataset") = nb::none(),
        nb::arg("bias_params") = nb::none(), nb::arg("model") = nb::none(), nb::arg("metrics") = nb::none(),
        nb::arg("store") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("infer_feature") = nb::none(),
        nb::arg("linked_feature") = nb::none(), nb::arg("data_key_column") = nb::none(),
        // One mapping made with the class: it is empty, so leaving the keyword out always fails the check.
        nb::arg("feature_prob_lookup") = nb::dict(), nb::arg("privileged_class") = 0, nb::arg("kwargs"));
  c.def("init_steps", &infer_init_steps);
  pipelines::finish_pipeline(c, data_cls);
}

}  // namespace

void init_infer_protected_pipeline(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.infer_protected_pipeline");
  define_inference_step(m);
  // Looks among the modules already loaded and imports nothing, so the data pipeline module has to
  // be set up before this function runs. Null without an error means that it is not there; the
  // step class defined above remains available in that case.
  PyObject* data = PyImport_GetModule(nb::str("ravo_core.pipelines.data_pipeline").ptr());
  if (!data) {
    if (PyErr_Occurred()) throw nb::python_error();
    return;  // a build without the data pipeline has no inference pipeline
  }
  nb::object data_cls = nb::steal(data).attr("DataPipeline");
  m.attr("DataPipeline") = data_cls;
  define_inference_pipeline(m, data_cls);
  m.attr("__all__") = nb::make_tuple("ProtectedInferenceStep", "InferProtectedDataPipeline");
}

}  // namespace ravo::py
