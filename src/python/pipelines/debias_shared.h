// What the debias, evaluation and inference pipeline modules share.
#pragma once

#include "python/core/pyface.h"

#include <functional>

namespace ravo::py {

// Modules made by init_debias_pipelines after ravo_core.pipelines.debias_pipeline.
void init_evaluate_debias_pipeline(nb::module_& root);
void init_infer_protected_pipeline(nb::module_& root);

// The segment accessors of the debias and evaluate-debias pipelines, over `store`.
// all_segment_labels: the segment names of the identify method.
nb::object all_segment_labels(nb::handle store);
// segment_rows: the training rows of segment `name` of `dataset()`, as (x, y, protected).
nb::object segment_rows(nb::handle store, nb::handle name, const std::function<nb::object()>& dataset);

}  // namespace ravo::py
