// Session blocks from C++: the calling thread's session, closed when the work ends,
// whether it returns or raises.
#pragma once

#include "python/core/pyface.h"

#include "engine/db/sqlite.h"

namespace ravo::py {

inline nb::object models_attr(const char* name) { return lookup("ravo_core.db.models", name); }
inline nb::object events_attr(const char* name) { return lookup("ravo_core.db.events", name); }

template <typename F>
auto with_session(F&& f) {
  nb::object session = models_attr("get_session")();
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

// Whether a database error says that another connection holds the lock.
inline bool busy_error(nb::python_error& e) {
  if (!e.matches(models_attr("OperationalError"))) return false;
  nb::object code = nb::getattr(e.value(), "sqlite_errorcode", nb::none());
  return !code.is_none() && (code.equal(nb::int_(5)) || code.equal(nb::int_(6)));
}

// A session block whose transaction is run again from its start while the database is
// locked, within the lock budget (ravo::db::kBusyBudget for the whole block). `work`
// reads, writes and commits; `after` then runs once in the same block (write-back,
// events) and is never repeated.
template <typename W, typename A>
void with_write_session(W&& work, A&& after) {
  ravo::db::BusyBudget budget;
  for (int attempt = 1;; ++attempt) {
    nb::object session = models_attr("get_session")();
    nb::object entered = session.attr("__enter__")();
    auto close = [&] { session.attr("__exit__")(nb::none(), nb::none(), nb::none()); };
    bool committed = false;
    try {
      auto result = work(entered);
      committed = true;
      after(entered, result);
      close();
      return;
    } catch (nb::python_error& e) {
      bool again = !committed && busy_error(e) && !budget.spent();
      try {
        close();
      } catch (...) {
      }
      if (!again) throw;
    } catch (...) {
      try {
        close();
      } catch (...) {
      }
      throw;
    }
    nb::gil_scoped_release unlocked;
    budget.backoff(attempt);
  }
}

// The same for a block whose result is all that is needed.
template <typename W>
nb::object with_write_session(W&& work) {
  nb::object out;
  with_write_session(std::forward<W>(work), [&](nb::handle, nb::handle result) { out = nb::borrow(result); });
  return out;
}

}  // namespace ravo::py
