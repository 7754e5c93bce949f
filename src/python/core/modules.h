// Initialisers of the package's Python modules, called by the package front in load order.
// Each is defined in the source file of its module; one that is not part of the build is
// a weak symbol left null, and the front skips it.
#pragma once

#include "python/core/pyface.h"

#define RAVO_MODULE_INIT(fn) __attribute__((weak)) void fn(nb::module_& root)

namespace ravo::py {

RAVO_MODULE_INIT(init_biasparams);       // ravo_core.biasparams
RAVO_MODULE_INIT(init_events);           // ravo_core.db.events
RAVO_MODULE_INIT(init_store);            // ravo_core.store
RAVO_MODULE_INIT(init_transforms);       // ravo_core.transforms
RAVO_MODULE_INIT(init_utils);            // ravo_core.utils
RAVO_MODULE_INIT(init_dataset);          // ravo_core.dataset
RAVO_MODULE_INIT(init_dataset_loader);   // ravo_core.dataset_loader
RAVO_MODULE_INIT(init_simple_dataset);   // ravo_core.simple_dataset
RAVO_MODULE_INIT(init_metrics);          // ravo_core.metrics
RAVO_MODULE_INIT(init_model);            // ravo_core.model
RAVO_MODULE_INIT(init_pipeline);         // ravo_core.pipeline
RAVO_MODULE_INIT(init_db_serializer);    // ravo_core.db.serializer
RAVO_MODULE_INIT(init_db_models);        // ravo_core.db.models
RAVO_MODULE_INIT(init_db_migrate);       // ravo_core.db.migrate
RAVO_MODULE_INIT(init_project);          // ravo_core.project
RAVO_MODULE_INIT(init_decisiontree);     // ravo_core.decisiontree
RAVO_MODULE_INIT(init_eda_decisiontree); // ravo_core.eda_decisiontree
RAVO_MODULE_INIT(init_steps_model);      // ravo_core.pipelines.steps: model, comparison, binning steps
RAVO_MODULE_INIT(init_steps);            // ravo_core.pipelines.steps: the other step classes
RAVO_MODULE_INIT(init_steps_segments);   // ravo_core.pipelines.steps: segment labelling and repair
RAVO_MODULE_INIT(init_steps_analysis);   // ravo_core.pipelines.steps: profiling and issue analysis
RAVO_MODULE_INIT(init_bias_pipelines);   // ravo_core.pipelines: data, identify, identify_auto, repair
RAVO_MODULE_INIT(init_debias_pipelines); // ravo_core.pipelines: debias, evaluate_debias, infer_protected
RAVO_MODULE_INIT(init_eda_pipeline);     // ravo_core.pipelines.eda_pipeline
RAVO_MODULE_INIT(init_db_handlers);      // ravo_core.db.handlers
RAVO_MODULE_INIT(init_saas);             // ravo_core.saas

}  // namespace ravo::py
