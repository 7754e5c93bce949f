/*
 * Keeps finished rows in a process-wide Python dict of dicts, looked up by table name and then by
 * id, next to a change counter. find and store leave the counter alone, while the forget functions
 * advance it, so a caller can compare epoch() before and after its work to learn whether rows were
 * dropped meanwhile.
 */
#include "python/dashboard_rows.h"

namespace ravo::py::dashboard_rows {
namespace {

// Moves even when the row to forget was not held, because it signals the write, not the removal.
uint64_t counter = 0;

// table -> {id -> row}. Never freed: it may outlive the interpreter's teardown order.
PyObject* tables() {
  static PyObject* kept = PyDict_New();
  return kept;
}

}  // namespace

uint64_t epoch() { return counter; }

nb::object find(nb::handle table, nb::handle id) {
  PyObject* rows = PyDict_GetItemWithError(tables(), table.ptr());
  if (!rows) {
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
  }
  PyObject* row = PyDict_GetItemWithError(rows, id.ptr());
  if (!row && PyErr_Occurred()) throw nb::python_error();
  return row ? nb::borrow(row) : nb::object();
}

void store(nb::handle table, nb::handle id, nb::handle row) {
  PyObject* rows = PyDict_GetItemWithError(tables(), table.ptr());
  if (!rows) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object fresh = nb::steal(PyDict_New());
    if (PyDict_SetItem(tables(), table.ptr(), fresh.ptr()) < 0) throw nb::python_error();
    // Borrowed: the outer dict now owns the new one, so the pointer outlives `fresh`.
    rows = fresh.ptr();
  }
  if (PyDict_SetItem(rows, id.ptr(), row.ptr()) < 0) throw nb::python_error();
}

void forget(const char* table, nb::handle id) {
  ++counter;
  PyObject* rows = PyDict_GetItemString(tables(), table);
  // With a None id the counter has still moved, but the table's rows stay.
  if (!rows || id.is_none()) return;
  if (PyDict_DelItem(rows, id.ptr()) < 0) PyErr_Clear();  // not kept
}

void forget_table(const char* table) {
  ++counter;
  if (PyDict_GetItemString(tables(), table) && PyDict_DelItemString(tables(), table) < 0)
    throw nb::python_error();
}

void forget_all() {
  ++counter;
  PyDict_Clear(tables());
}

}  // namespace ravo::py::dashboard_rows
