// ravo_core.pipelines.steps, analysis share: gives the profiling, protected-statistics and
// leakage step classes (declared by steps.cpp) their `execute`, whose bodies are in
// profile_steps.cpp, statistics_steps.cpp and leakage_steps.cpp (analysis_shared.h).
#include "python/core/pyface.h"
#include "python/analysis/analysis_shared.h"
#include "python/core/modules.h"

#include <string>

namespace ravo::py {

using namespace analysis_steps;

namespace {

void replace_execute(nb::module_& m, const char* cls, void (*f)(nb::handle, nb::handle, nb::handle)) {
  nb::object c = m.attr(cls);
  std::string qual = std::string(cls) + ".execute";
  nb::object fn = nb::cpp_function(f, nb::is_method(), nb::name("execute"), nb::arg("log"), nb::arg("pipeline"));
  nb::setattr(c, "execute", as_function(fn, m.attr("__name__"), qual));
}

}  // namespace

void init_steps_analysis(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  if (!has_attr(m, "ProfilerStep")) return;  // the step declarations are not in this build
  replace_execute(m, "ProfilerStep", profiler_execute);
  replace_execute(m, "ProtectedStatsStep", protected_stats_execute);
  replace_execute(m, "TargetLeakageStep",
                  [](nb::handle self, nb::handle, nb::handle pipeline) { leakage_execute(kTarget, self, pipeline); });
  replace_execute(m, "DemographicLeakageStep", [](nb::handle self, nb::handle, nb::handle pipeline) {
    leakage_execute(kDemographic, self, pipeline);
  });
}

}  // namespace ravo::py
