// ravo_core.biasparams: the immutable record naming the protected attribute and outcomes.
#include "python/core/modules.h"

namespace ravo::py {

void init_biasparams(nb::module_& root) {
  nb::module_ m = submodule(root, "biasparams");
  make_namedtuple(m, "BiasParams",
                  {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
  m.attr("__all__") = nb::make_tuple("BiasParams");
}

}  // namespace ravo::py
