// Shared by the database modules of the binding layer: JSON columns, the record mapping
// (columns, relationships, per-record state), engines and sessions.
#pragma once

#include "python/pyface.h"

#include "engine/db_schema.h"
#include "engine/db_sqlite.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ravo::py::dbi {

// ---------------------------------------------------------------- JSON columns

// The JSON text of a column value (tuples as arrays, NumPy numbers as plain numbers, NaN
// and infinities as "nan", "inf", "-inf"); TypeError/ValueError for what has no JSON form.
std::string json_text(nb::handle value);
// The value of a JSON text: dictionaries with text keys, lists, numbers, texts, None.
nb::object json_value(std::string_view text);

// ---------------------------------------------------------------- errors

// Classes of ravo_core.db.models, made by init_db_models.
nb::object error_class(const char* name);
[[noreturn]] void raise(const char* error, const std::string& message);
// Re-raises an engine error as the matching Python error (IntegrityError,
// OperationalError, MultipleResultsFound).
[[noreturn]] void raise_engine_error(const std::exception& e);

// ---------------------------------------------------------------- mapping

enum class Direction { OneToMany = 1, ManyToOne = 2 };

struct RelationDef {
  std::string key;
  std::string target;  // class name of the related record type
  Direction direction;
  std::string column;   // many-to-one: own key column; one-to-many: the target's key column
  std::string inverse;  // attribute of the target paired with this one
};

struct Mapper {
  const ravo::db::TableDef* table = nullptr;
  std::string class_name;
  nb::handle cls;                      // the record type (kept alive by its module)
  std::vector<nb::handle> columns;     // Column descriptors, in column order
  std::vector<nb::handle> enums;       // per column: its enumeration class, or null
  std::vector<nb::handle> setters;     // per column: a transform applied on assignment, or null
  std::vector<RelationDef> relations;  // declared ones first, then back-references
  std::vector<nb::handle> relation_descriptors;
  int pk = 0;

  const ravo::db::ColumnDef& column(int i) const { return table->columns[static_cast<size_t>(i)]; }
  int column_index(std::string_view name) const { return table->find(name); }
  int relation_index(std::string_view key) const;
  const Mapper& target(const RelationDef& r) const;
};

// Registers a record type for `table`; relationships are added with add_relation.
Mapper& register_mapper(nb::handle cls, const char* table, const char* class_name);
void add_relation(Mapper& m, RelationDef r);
// The mapper of a record type or record (its class or a base of it); null when none.
Mapper* find_mapper(nb::handle cls_or_record);
Mapper& mapper_of(nb::handle cls_or_record);
Mapper* mapper_by_name(std::string_view class_name);
const std::vector<Mapper*>& mappers();

// Makes the Column and Relationship descriptor classes, the expression and state classes
// and the engine, session and query classes in module `m`.
void define_mapping_classes(nb::module_& m);
// A Column descriptor for column i of mapper m, set on the class.
nb::object make_column(Mapper& m, int i);
nb::object make_relationship(Mapper& m, int r);

// ---------------------------------------------------------------- records

// Per-record bookkeeping, kept in the record's __dict__ under kStateKey.
struct RecordState {
  // The session holding the record, or None. Held weakly: a session that nobody keeps
  // leaves its records detached, and no reference cycle runs through the records.
  nb::object session() const {
    if (!session_ref.is_valid() || session_ref.is_none()) return nb::none();
    PyObject* s = PyWeakref_GetObject(session_ref.ptr());
    return s ? nb::borrow(s) : nb::none();
  }
  void set_session(nb::handle s) {
    if (!s.is_valid() || s.is_none()) session_ref = nb::none();
    else {
      PyObject* r = PyWeakref_NewRef(s.ptr(), nullptr);
      if (!r) throw nb::python_error();
      session_ref = nb::steal(r);
    }
  }
  bool attached() const { return !session().is_none(); }
  bool attached_to(nb::handle s) const { return session().is(s); }

  nb::object session_ref;
  bool persistent = false;  // a row exists for it
  bool expired = false;     // column values must be reloaded before they are read
  bool new_in_txn = false;  // inserted in the session's open transaction
  bool inserting = false;   // being inserted by the running flush
  std::set<std::string> modified;     // columns assigned since the last load or write
  std::set<std::string> rel_changed;  // many-to-one relationships assigned since the last write
  nb::object identity;                // (table, primary key) once persistent
};
inline constexpr const char* kStateKey = "_record_state";

RecordState& state_of(nb::handle record);
bool is_record(nb::handle obj);
// A record of type `cls` made without its constructor (for rows read from the file).
nb::object new_record(nb::handle cls);
// Keyword construction: columns and relationships only.
void init_record(nb::handle self, nb::kwargs kwargs);

// Conversions between a column's Python value and the value in the file.
ravo::db::Value to_db(const Mapper& m, int column, nb::handle value);
nb::object from_db(const Mapper& m, int column, const ravo::db::Value& v);
nb::object from_db_plain(const ravo::db::Value& v);
ravo::db::Value to_db_plain(nb::handle value);

// ---------------------------------------------------------------- engine and sessions

struct EngineCore {
  std::string url;
  std::shared_ptr<ravo::db::Database> db;
  nb::dict connect_args;
};

struct SessionCore;
EngineCore& engine_of(nb::handle engine);

// The session object's native part.
SessionCore& session_core(nb::handle session);
nb::object session_get(nb::handle session, nb::handle cls, nb::handle pk);

// datetime helpers

}  // namespace ravo::py::dbi
