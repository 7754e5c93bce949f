/*
 * Keeps rows for the life of the process in dictionaries nested by table name and then id, each
 * entry a list of the row and its JSON text. A row is stored without text, and text and store_text
 * act only when the caller passes the very row object kept, so the text of a replaced row can't be
 * paired with its successor. Forgetting raises the counter even when nothing was kept.
 */
#include "python/db/row_cache.h"

namespace ravo::py::row_cache {
namespace {

uint64_t counter = 0;

// table -> {id -> [row, its JSON text or None]}. Never freed: it may outlive the
// interpreter's teardown order.
PyObject* tables() {
  static PyObject* kept = PyDict_New();
  return kept;
}

// The kept [row, text] of (table, id), or null.
PyObject* entry(nb::handle table, nb::handle id) {
  PyObject* rows = PyDict_GetItemWithError(tables(), table.ptr());
  PyObject* found = rows ? PyDict_GetItemWithError(rows, id.ptr()) : nullptr;
  // A null result means either a missing entry or a failed lookup, such as an unhashable id; only
  // the second throws.
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return found;
}

}  // namespace

uint64_t epoch() { return counter; }

nb::object find(nb::handle table, nb::handle id) {
  PyObject* found = entry(table, id);
  return found ? nb::borrow(PyList_GET_ITEM(found, 0)) : nb::object();
}

void store(nb::handle table, nb::handle id, nb::handle row) {
  PyObject* rows = PyDict_GetItemWithError(tables(), table.ptr());
  if (!rows) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object fresh = nb::steal(PyDict_New());
    if (PyDict_SetItem(tables(), table.ptr(), fresh.ptr()) < 0) throw nb::python_error();
    // The outer dictionary now owns the new one, so the pointer stays valid after fresh is
    // released.
    rows = fresh.ptr();
  }
  nb::list kept;
  kept.append(row);
  kept.append(nb::none());
  if (PyDict_SetItem(rows, id.ptr(), kept.ptr()) < 0) throw nb::python_error();
}

nb::object text(nb::handle table, nb::handle id, nb::handle row) {
  PyObject* found = entry(table, id);
  if (!found || PyList_GET_ITEM(found, 0) != row.ptr() || PyList_GET_ITEM(found, 1) == Py_None) return {};
  return nb::borrow(PyList_GET_ITEM(found, 1));
}

void store_text(nb::handle table, nb::handle id, nb::handle row, nb::handle text) {
  PyObject* found = entry(table, id);
  // PyList_SetItem takes over the reference it is given, hence the release.
  if (found && PyList_GET_ITEM(found, 0) == row.ptr() && PyList_SetItem(found, 1, nb::borrow(text).release().ptr()) < 0)
    throw nb::python_error();
}

void forget(const char* table, nb::handle id) {
  ++counter;
  PyObject* rows = PyDict_GetItemString(tables(), table);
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

}  // namespace ravo::py::row_cache
