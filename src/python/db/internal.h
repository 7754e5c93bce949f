// Shared by the database modules of the binding layer: JSON columns, the record mapping
// (columns, relationships, per-record state), engines and sessions.
#pragma once

#include "python/core/pyface.h"

#include "engine/db/schema.h"
#include "engine/db/sqlite.h"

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
  // per column: what a read of the loaded value gives (given the record and the value), or
  // null; a result that differs from the value replaces it on the record.
  std::vector<nb::object (*)(nb::handle, nb::handle)> readers;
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
  std::set<std::string> unloaded;     // columns left out when the row was read: read on first use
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
// Whether a pipeline's snapshot fits in a row of the session's database, which refuses a
// value over its length limit; when it does not, a warning names the pipeline and says
// what it `gets instead`.
bool snapshot_fits(nb::handle session, nb::handle pipeline, nb::handle raw, const char* gets_instead);
nb::object session_get(nb::handle session, nb::handle cls, nb::handle pk);

// Starts the session's write transaction now (writing what is pending first), so the
// reads that follow are made under the write lock and stay valid until the commit.
void begin_write(nb::handle session);
// One statement in the session's transaction (or on its own when none is open).
std::vector<ravo::db::Row> session_sql(nb::handle session, const std::string& sql,
                                       const std::vector<ravo::db::Value>& params = {});
int64_t session_last_rowid(nb::handle session);

// ---------------------------------------------------------------- project KPI reports

// One report to Project.update_kpis, held while its PROJECT_KPIS_UPDATED is handled so the
// handler applies the report itself to the stored row (other processes report to the
// same row). `*_first`: the project had no initial (final) pipeline, so the record's
// values are copied as they are; `*_second`: the lookup after that found one, so the
// record's values are copied when they prevail over the stored ones.
struct KpiReport {
  PyObject* project = nullptr;
  nb::handle tags, nr_pipelines_run, nr_issues_found, nr_issues_tested, data, debias;
  bool initial_first = false, initial_second = false, final_first = false, final_second = false;
};

// Makes `report` the calling thread's pending report while it lives.
class KpiReportScope {
 public:
  explicit KpiReportScope(KpiReport& report);
  ~KpiReportScope();
  KpiReportScope(const KpiReportScope&) = delete;
  KpiReportScope& operator=(const KpiReportScope&) = delete;
};
// The calling thread's pending report of `project`, or null.
KpiReport* pending_kpi_report(nb::handle project);

// Applies `report` to the stored KPIs of project `project_id` inside the session's write
// transaction: counts added, tags merged, the records appended as rows of their own, the
// decisive values compared with the stored ones. NoResultFound when there is no such row.
void apply_kpi_report(nb::handle session, nb::handle project_id, const KpiReport& report);

// Project KPI policy shared by the in-memory and the stored dictionaries.
extern const char* const kKpiKeys[13];
extern const char* const kInitialKeys[4];
extern const char* const kFinalKeys[3];
nb::object default_kpi(const char* key);
// a <= b for decisive values; a non-finite value read back as text compares as its number.
bool kpi_less_equal(nb::handle a, nb::handle b);

// The reader of ProjectRecord.kpis: the stored dictionary with its records rows appended.
nb::object read_project_kpis(nb::handle record, nb::handle value);

}  // namespace ravo::py::dbi
