// Rows of records as a dashboard submission sends them, kept between submissions of the
// process so that rows unchanged since the last one are not read and converted again.
// Every write to a row forgets it and the rows whose collections it belongs to. All
// functions run under the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace ravo::py::row_cache {

namespace nb = nanobind;

// Bumped by every forget: a walk stores what it built only if none happened meanwhile, as
// a write committed during the walk may not be in what it read.
uint64_t epoch();
// The kept row of (table, id), or an invalid object.
nb::object find(nb::handle table, nb::handle id);
void store(nb::handle table, nb::handle id, nb::handle row);
// The JSON text of a kept row, when `row` is the one kept and its text was stored.
nb::object text(nb::handle table, nb::handle id, nb::handle row);
void store_text(nb::handle table, nb::handle id, nb::handle row, nb::handle text);
void forget(const char* table, nb::handle id);
void forget_table(const char* table);
void forget_all();

}  // namespace ravo::py::row_cache
