// Initialisers of the package's Python modules, called by the package front in load order.
#pragma once

#include "python/pyface.h"

namespace ravo::py {

void init_biasparams(nb::module_& root);
void init_events(nb::module_& root);
void init_store(nb::module_& root);
void init_pipeline(nb::module_& root);

}  // namespace ravo::py
