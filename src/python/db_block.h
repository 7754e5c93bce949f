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


}  // namespace ravo::py
