// ravo_core.pipelines.debias_pipeline: the debias pipeline, which runs an identify and a
// repair pipeline as phases and then refits, measures and compares, and the step that
// applies an identify method to a repaired dataset.
#include "python/modules.h"
#include "python/pipelines_debias_shared.h"

namespace ravo::py {

void init_debias_pipelines(nb::module_& root) {
  init_infer_protected_pipeline(root);
}

}  // namespace ravo::py
