// One pool of worker threads for the engine's parallel loops: started on first use,
// sized to the CPUs this process may run on. Each task writes only its own results, so
// what a parallel loop computes never depends on which thread ran which task.
#pragma once

#include <cstddef>
#include <functional>

namespace ravo {

// Runs f(0) .. f(n-1), on the pool when `parallel` and there is more than one CPU, else
// in the caller's thread. A call made from inside a task runs inline. The first exception
// thrown by a task (lowest index) is rethrown once every task has ended.
void parallel_for(std::size_t n, bool parallel, const std::function<void(std::size_t)>& f);

// Number of threads a parallel loop uses (the caller included).
std::size_t pool_width();

// Processors this process may run on (its affinity mask, not the machine's count).
std::size_t usable_cpus();

}  // namespace ravo
