// ravo_core.pipelines.steps: the resampling steps (biased, unbiased and user-defined
// segments) and resample_group, which draws each segment's protected-group by outcome
// cells to equal sizes, and make_repaired_dataset. Calls segment_shared.h, steps_shared.h
// (derived datasets) and engine/segments (cell positions, target sizes).
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"

#include "engine/segments/masks.h"
#include "python/core/array_view.h"
#include "python/metrics/steps_shared.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ravo::py::segment_steps {

namespace {

// Redraws the rows of chosen segments so that privileged and unprivileged groups are equally large
// within each outcome, then publishes the result as a new dataset. The two execute functions
// choose the segments, from the store or from masks given by the user, and pass each to
// resample_segment, which cuts out its rows and calls resample_group. The shares collect in three
// parallel lists that must stay in step, and publish_repaired joins them to the store once at the
// end. A segment without a usable mask is logged and skipped, and if none is left nothing is
// published.
bool contains_obj(nb::handle seq, nb::handle item) {
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object int64_array(const std::vector<std::int64_t>& v) {
  nb::object a = numpy().attr("empty")(v.size(), nb::arg("dtype") = "int64");
  // An empty vector may have a null data pointer, so the copy is skipped and the zero-length array
  // is returned as it is.
  if (!v.empty()) {
    ArrayView out(a, true);
    std::memcpy(out.mutable_data<std::int64_t>(), v.data(), v.size() * sizeof(std::int64_t));
  }
  return a;
}

// Stretches a comparison result to n entries, so a single True or False becomes a full column. A
// broadcast view repeats one element with stride zero, and the contiguous copy is what lets the
// cell loop index it as plain bytes.
nb::object bool_column(nb::handle cmp, std::size_t n) {
  nb::object np = numpy();
  return np.attr("ascontiguousarray")(np.attr("broadcast_to")(cmp, nb::make_tuple(n)), nb::arg("dtype") = "bool");
}

nb::object equal_mask(nb::handle arr, nb::handle value, std::size_t n) {
  nb::object r = nb::steal(PyObject_RichCompare(arr.ptr(), value.ptr(), Py_EQ));
  if (!r) throw nb::python_error();
  return bool_column(r, n);
}

// Accepts Python ints and NumPy integer scalars. Python's bool is a subclass of int, so True
// counts as an integer too.
bool is_integer(nb::handle v) {
  if (PyLong_Check(v.ptr())) return true;
  int r = PyObject_IsInstance(v.ptr(), numpy().attr("integer").ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The type of the ratio selects the overload: 1 takes the integer form of target_size and 1.0 the
// floating one.
std::int64_t pair_target(std::int64_t a, std::int64_t b, nb::handle ratio) {
  if (is_integer(ratio)) return segments::target_size(a, b, nb::cast<std::int64_t>(nb::int_(ratio)));
  double r = PyFloat_AsDouble(ratio.ptr());
  // -1.0 is also a legitimate conversion result, so it means failure only when a Python error is
  // pending.
  if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return segments::target_size(a, b, r);
}

}  // namespace

// Positions are relative to the arrays passed in, so for a segment they count rows within the
// segment and not in the whole training set. Returns the redrawn data, labels and protected
// values, and then the four position arrays in cell order.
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
    // The loop below touches only raw bytes and C++ vectors, so other Python threads can run
    // meanwhile. The mask objects outlive this block and keep the buffers alive; nothing inside it
    // may call Python.
    nb::gil_scoped_release release;
    // Rows that match neither group or neither outcome keep -1 and belong to no cell.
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
  // Positives and negatives get separate targets, so the groups are levelled within each outcome
  // and the balance between outcomes is not forced.
  const std::int64_t pos_label = pair_target(counts[0], counts[1], ratio);
  const std::int64_t neg_label = pair_target(counts[2], counts[3], ratio);

  // One generator serves all four draws, so their order is part of the result: swapping the two
  // draw_pair calls would change the rows picked for the same seed.
  nb::object rng = np.attr("random").attr("default_rng")(nb::arg("seed") = random_seed);
  nb::object positions[4];
  for (int c = 0; c < 4; ++c) positions[c] = int64_array(cells[c]);
  auto draw_pair = [&](int first, std::int64_t size) {
    // Both cells of a pair need rows, since choice cannot draw from an empty one. With counts of
    // 30 and 0 the pair is left alone and its 30 rows pass through unchanged.
    if (size > 0 && counts[first] > 0 && counts[first + 1] > 0) {
      // Drawing with replacement lets a small cell grow. With counts of 30 and 10 and a target of
      // 20, both cells end with 20 rows: the first loses some, and the second must repeat some.
      for (int c = first; c < first + 2; ++c)
        positions[c] = rng.attr("choice")(positions[c], nb::arg("size") = size, nb::arg("replace") = true);
    }
  };
  draw_pair(0, pos_label);
  draw_pair(2, neg_label);

  // The output is grouped by cell and not in the original row order. The same index is applied to
  // all three arrays, so their rows stay matched.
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

namespace {

// Has to be defined above kBiased, which takes its character pointer during static initialisation;
// the string is constant and lives as long as the program, so the pointer stays valid.
const std::string kBiasedSegmentMessage = "Failed to resample segment during" + std::string(20, ' ') +
                                          "ResampleBiasedSegmentsStep because there is no mask" +
                                          std::string(20, ' ') + "to define it in pipeline.store.segment_labels[seg]";

}  // namespace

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

namespace {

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

// Runs outside the callers' error handling, so a store without bias_params makes the step raise
// instead of logging and returning.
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
  // Looked up on the Python module at each call, so a function put in its place there is the one
  // used. That is also why the result's length is checked below.
  nb::object fn = nb::module_::import_("ravo_core.pipelines.steps").attr("resample_group");
  // Each segment passes the pipeline's seed again. With an integer seed the generator therefore
  // restarts for each one, and a segment's draw does not depend on which segments came before it.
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
  // Only the training arrays change; the validation arrays and columns are taken from the parent
  // as they are.
  nb::object parent = store.attr("dataset");
  nb::object fn = nb::module_::import_("ravo_core.pipelines.steps").attr("make_repaired_dataset");
  nb::object repaired = fn(nb::arg("parent_dataset") = parent, nb::arg("x_train_r") = x, nb::arg("y_train_r") = y,
                           nb::arg("protected_train_r") = p, nb::arg("x_valid_r") = parent.attr("x_valid"),
                           nb::arg("y_valid_r") = parent.attr("y_valid"),
                           nb::arg("protected_valid_r") = parent.attr("protected_valid"),
                           nb::arg("col") = parent.attr("col"), nb::arg("name") = name);
  // The list is created once and then appended to, so earlier repaired datasets stay available,
  // while the positions on the store describe only the latest run.
  if (!try_attr(store, "repaired_datasets")) nb::setattr(store, "repaired_datasets", nb::list());
  store.attr("repaired_datasets").attr("append")(repaired);
  nb::setattr(store, "resampling_indx", positions);
}

}  // namespace

// Serves both the biased and the unbiased step; the flag picks the source of names, and kind
// supplies the step name, tag and messages.
void resample_ranked_execute(const ResampleKind& kind, bool biased, nb::handle self, nb::handle log,
                             nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  // The threshold and tag are recorded before any segment is looked up, so they remain even when
  // the step returns early.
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
      // Only a missing store attribute counts as an identify result that is not there; it ends the
      // step with a log entry. Other errors go on to the caller.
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
      // One missing mask costs only that segment, and the others are still resampled.
      continue;
    }
    resample_segment(self, pipeline, store, b, name, mask, xs, ys, ps, positions);
  }
  // NumPy refuses to concatenate an empty list, so a run with no usable segment stops here and
  // leaves the store's datasets and positions untouched.
  if (nb::len(xs) == 0) return;
  nb::object np = numpy();
  // The joined arrays hold only rows from the named segments. A row under two overlapping masks
  // can be drawn for both.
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
    // Any difference in length skips the mask, whether it is shorter or longer, because it could
    // not be matched row by row with the training data.
    if (nb::len(mask) != nb::len(nb::object(store.attr("dataset").attr("x_train")))) {
      log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
      continue;
    }
    resample_segment(self, pipeline, store, b, name, mask, xs, ys, ps, positions);
  }
  if (nb::len(xs) == 0) return;
  nb::object np = numpy();
  // A single share is already a complete array, so it is published directly without the copy that
  // concatenation would make.
  if (nb::len(xs) == 1) {
    publish_repaired(store, "ResampleCustomSegmentsStep", xs[0], ys[0], ps[0], positions);
  } else {
    publish_repaired(store, "ResampleCustomSegmentsStep", np.attr("concatenate")(xs), np.attr("concatenate")(ys),
                     np.attr("concatenate")(ps), positions);
  }
}

}  // namespace ravo::py::segment_steps
