// What the segment step files share (helpers defined in segment_shared.cpp), and the step
// bodies and module functions that segment_steps.cpp registers: labelling in
// segment_labelling.cpp, fitting and ranking in segment_fitting.cpp, resampling in
// resampling_steps.cpp, nearest neighbours in neighbours_step.cpp.
#pragma once

#include "python/core/pyface.h"

#include <optional>
#include <string>

namespace ravo::py::segment_steps {

// obj.name, or nothing when the attribute is missing (other errors propagate).
std::optional<nb::object> try_attr(nb::handle obj, const char* name);

void append_threshold(nb::handle store, const char* step, const char* param, nb::handle value);

char dtype_kind(nb::handle arr);

// Hands memory freed by a step's working tables back to the system. The allocator keeps
// freed blocks of the worker threads' arenas for reuse, so without this the next step's
// arrays come on top of what this step no longer uses.
void release_free_memory();

// segment_labelling.cpp
nb::object generate_cluster_labels(nb::object data, nb::object seed, nb::kwargs kwargs);
void group_label_execute(nb::handle self, nb::handle log, nb::handle pipeline);
void tree_label_execute(nb::handle self, nb::handle log, nb::handle pipeline);

// segment_fitting.cpp
// The steps module's own split_dataset, taken when the module is made; a replacement set
// there later may read the rows themselves.
PyObject*& own_split_function();
void fit_segment_execute(nb::handle self, nb::handle log, nb::handle pipeline);
void rank_execute(nb::handle self, nb::handle log, nb::handle pipeline);

// resampling_steps.cpp
nb::tuple resample_group(nb::object data, nb::object label, nb::object protected_, nb::object positive_outcome,
                         nb::object negative_outcome, nb::object privileged, nb::object unprivileged,
                         nb::object ratio, nb::object random_seed);
nb::object make_repaired_dataset(nb::object parent_dataset, nb::object x_train_r, nb::object y_train_r,
                                 nb::object protected_train_r, nb::object x_valid_r, nb::object y_valid_r,
                                 nb::object protected_valid_r, nb::object col, nb::object name);

// What the biased and the unbiased resampling steps differ in.
struct ResampleKind {
  const char* step;
  const char* tag;
  const char* list_message;
  const char* segment_message;
};

extern const ResampleKind kBiased;
extern const ResampleKind kUnbiased;

void resample_ranked_execute(const ResampleKind& kind, bool biased, nb::handle self, nb::handle log,
                             nb::handle pipeline);
void resample_custom_execute(nb::handle self, nb::handle log, nb::handle pipeline);

// neighbours_step.cpp
void nearest_neighbors_execute(nb::handle self, nb::handle log, nb::handle pipeline);

}  // namespace ravo::py::segment_steps
