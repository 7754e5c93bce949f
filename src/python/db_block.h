// Session blocks from C++: the calling thread's session, closed when the work ends,
// whether it returns or raises.
#pragma once

#include "python/pyface.h"

namespace ravo::py {

template <typename F>
auto with_session(F&& f) {
  nb::object session = lookup("ravo_core.db.models", "get_session")();
  nb::object entered = session.attr("__enter__")();
  auto close = [&] { session.attr("__exit__")(nb::none(), nb::none(), nb::none()); };
  try {
    auto result = f(entered);
    close();
    return result;
  } catch (...) {
    // Closing must not hide the error that ended the block.
    try {
      close();
    } catch (...) {
    }
    throw;
  }
}

inline nb::object models_attr(const char* name) { return lookup("ravo_core.db.models", name); }
inline nb::object events_attr(const char* name) { return lookup("ravo_core.db.events", name); }
inline void raise_event(const char* member, nb::handle a) {
  events_attr("handle_event")(events_attr("Events").attr(member), a);
}
inline void raise_event(const char* member, nb::handle a, nb::handle b) {
  events_attr("handle_event")(events_attr("Events").attr(member), a, b);
}

inline bool truthy(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace ravo::py
