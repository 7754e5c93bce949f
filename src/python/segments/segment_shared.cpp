// The small helpers of the segment step files (declared in segment_shared.h): optional
// attributes, threshold records, dtype kinds, and handing freed memory back to the system
// after a large step.
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>

namespace ravo::py::segment_steps {

// obj.name, or nothing when the attribute is missing (other errors propagate).
std::optional<nb::object> try_attr(nb::handle obj, const char* name) {
  try {
    return obj.attr(name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return std::nullopt;
  }
}

void append_threshold(nb::handle store, const char* step, const char* param, nb::handle value) {
  store.attr("set_default")("thresholds", nb::list());
  store.attr("thresholds").attr("append")(nb::make_tuple(step, param, value));
}

char dtype_kind(nb::handle arr) { return nb::cast<std::string>(arr.attr("dtype").attr("kind"))[0]; }

// Hands memory freed by a step's working tables back to the system. The allocator keeps
// freed blocks of the worker threads' arenas for reuse, so without this the next step's
// arrays come on top of what this step no longer uses.
void release_free_memory() {
#if defined(__GLIBC__)
  nb::gil_scoped_release release;
  malloc_trim(0);
#endif
}

}  // namespace ravo::py::segment_steps
