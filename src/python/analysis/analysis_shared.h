// What the profiling, statistics and leakage steps share (defined in analysis_shared.cpp):
// number and threshold records, segment masks and name ranks, result frames, and the
// dataset's feature matrix read natively once per step; and the three steps' bodies, which
// analysis_steps.cpp gives their classes.
#pragma once

#include "python/core/pyface.h"
#include "python/core/array_view.h"

#include "engine/analysis/stats.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace ravo::py::analysis_steps {

namespace an = ravo::analysis;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

nb::object checked(PyObject* o);
double as_double(nb::handle v);

// Appends the step's thresholds records in one extension; the list may be a parent store's.
void record_thresholds(nb::handle store, nb::list records);
nb::object rec(const char* step, const char* param, nb::handle value);

// A segment mask as native booleans over n rows; a mask of another length fails as NumPy's
// boolean indexing does.
ArrayView bool_mask(nb::handle mask, std::size_t n);

an::SegmentKey key_of(nb::handle name);
// Ascending sort rank of each name (numbers first, then texts).
std::vector<std::size_t> name_ranks(const std::vector<nb::object>& names);

nb::list to_list(const std::vector<double>& v);
// A data frame of the given columns (name, values), rows labelled by `labels`.
nb::object frame(const std::vector<std::pair<const char*, nb::list>>& cols, const std::vector<std::int64_t>& labels);
nb::object to_json(nb::handle df, const char* orient);

// A table kept as columns of rows in creation order; views of it are row selections.
struct Table {
  std::vector<const char*> names;
  std::vector<nb::list> cols;
  nb::object build(const std::vector<std::size_t>& rows, const std::vector<std::size_t>& take = {}) const;
};

// The store's dataset, read at first need (a step with no segments does not need it).
struct Inputs {
  nb::object dataset, x, names;
  std::size_t rows = 0, p = 0;
  void load(nb::handle store);
  // Column i of x, failing as positional indexing does when the matrix is narrower.
  nb::object column(nb::handle m, std::size_t i) const {
    return m[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
  }
};

// A float64 matrix viewed in any layout whose strides are whole elements; other layouts
// (misaligned views) are made contiguous first, and `arr` then holds the copy.
ArrayView float64_strided(nb::object& arr);

// The feature matrix column by column as float64, converted once per step: a float64
// matrix already held column by column is read in place, any other layout is copied
// natively in parallel (a large single-threaded copy into fresh memory costs more than the
// statistics that follow).
struct NativeColumns {
  nb::object arr;
  ArrayView view;
  std::unique_ptr<double[]> owned;
  an::Columns cols;
  NativeColumns(nb::handle x, std::size_t p);
};

ArrayView float_view(nb::handle values, nb::object& holder);

// The steps' bodies: profile_steps.cpp, statistics_steps.cpp and leakage_steps.cpp.
void profiler_execute(nb::handle self, nb::handle log, nb::handle pipeline);
void protected_stats_execute(nb::handle self, nb::handle log, nb::handle pipeline);

// The target and the demographic leakage steps differ only in these.
struct Leakage {
  const char* step;
  const char* other;  // dataset field compared with the features
  const char* label;
  const char* tag;
  const char* all_key;
  const char* flagged_key;
  bool summary;
};

extern const Leakage kTarget;
extern const Leakage kDemographic;

void leakage_execute(const Leakage& L, nb::handle self, nb::handle pipeline);

}  // namespace ravo::py::analysis_steps
