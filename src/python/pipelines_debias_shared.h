// What the debias, evaluation and inference pipeline modules share.
#pragma once

#include "python/pyface.h"

namespace ravo::py {

// Modules made by init_debias_pipelines after ravo_core.pipelines.debias_pipeline.
void init_evaluate_debias_pipeline(nb::module_& root);
void init_infer_protected_pipeline(nb::module_& root);

}  // namespace ravo::py
