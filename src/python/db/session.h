// What the files of the record mapping share beyond internal.h: the native parts of
// sessions and queries, query conditions, and the small helpers they all use. Included
// only by mapping.cpp, session.cpp, flush.cpp, query.cpp and descriptors.cpp.
#pragma once

#include "python/db/internal.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::py::dbi {

// Records that named this one as their many-to-one target while its collection was not
// loaded; they are written with it.
inline constexpr const char* kBackrefKey = "_record_backrefs";

// ---------------------------------------------------------------- helpers (mapping.cpp)

// Runs an engine call without the GIL, turning its errors into Python ones.
template <typename F>
auto engine_call(F&& f) -> decltype(f()) {
  try {
    nb::gil_scoped_release unlocked;
    return f();
  } catch (const ravo::db::Error& e) {
    raise_engine_error(e);
  } catch (const ravo::db::MultipleRows& e) {
    raise_engine_error(e);
  }
}

// A quoted SQL identifier.
std::string quote(std::string_view name);
// d[key] of a dictionary, or an invalid object when absent.
nb::object dict_get(nb::handle d, const char* key);
// Short description of a record for messages, without touching its columns.
std::string describe(nb::handle record);

// The record types in registration order; descriptors name their mapper by its index.
std::vector<Mapper*>& registry();
int mapper_id(const Mapper* m);

// ---------------------------------------------------------------- conditions (query.cpp)

struct Param {
  nb::object value;
  const Mapper* mapper = nullptr;  // column conversion: mapper and column
  int column = -1;
  bool record_pk = false;  // the value is a record: its primary key, read when the query runs
};

struct Expr {
  std::string sql;
  std::vector<Param> params;
};

// The mapper and column index of a Column descriptor, and its qualified SQL name.
const Mapper& column_mapper(nb::handle column);
int column_index(nb::handle column);
std::string column_sql(nb::handle column);
Expr compare(nb::handle column, const char* op, nb::handle other);
Expr relation_compare(nb::handle rel, bool equal, nb::handle other);
Expr combine(const Expr& a, const Expr& b, const char* op);

// ---------------------------------------------------------------- sessions (session.cpp)

struct SessionCore {
  nb::object engine;
  std::shared_ptr<ravo::db::Database> db;
  std::shared_ptr<ravo::db::Connection> conn;
  nb::dict identity;  // (table, primary key) -> record
  nb::list pending;   // records added and not yet written, in order
  bool flushing = false;
  // Kept dashboard rows forgotten by this transaction's writes, as (table, id): forgotten
  // again at commit, since a submission may have read the old rows in the meantime. An id
  // of None stands for the whole table, no table for every table.
  std::vector<std::pair<const char*, nb::object>> forgotten;

  ravo::db::Connection& connection() {
    if (!conn) conn = engine_call([&] { return db->connection(); });
    return *conn;
  }
  void begin_if_needed() {
    auto& c = connection();
    if (!c.in_transaction()) engine_call([&] { c.begin(); });
  }
};

nb::tuple identity_key(const Mapper& m, nb::handle pk);
// The table's columns, qualified, for a SELECT.
std::string select_list(const Mapper& m);
// The record of a row read: the one in the identity map, or a new persistent one.
// `columns`: the column of each value of the row, when it holds only those (see populate).
nb::object load_row(SessionCore& s, const Mapper& m, const ravo::db::Row& row, const std::vector<int>* columns = nullptr);
std::vector<ravo::db::Row> run_select(SessionCore& s, const std::string& sql,
                                      const std::vector<ravo::db::Value>& params);
bool attach(SessionCore& s, nb::handle obj);
void rollback_records(SessionCore& s, bool close);
void db_rollback(SessionCore& s);
void refresh(SessionCore& s, nb::handle obj);
// Reads one column left out of a record's load (RecordState::unloaded).
void load_column(SessionCore& s, nb::handle obj, int column);
// `leave_out`: columns a new record is read without, each read when first used (a
// pipeline's snapshot, as large as its data, when only other columns change).
nb::object get(SessionCore& s, Mapper& m, nb::handle pk, const std::set<std::string>& leave_out = {});

// ---------------------------------------------------------------- writing (flush.cpp)

void flush(SessionCore& s);
// Forgets kept dashboard rows now and again at commit (no table: every table).
void forget_kept(SessionCore& s, const char* table, nb::handle id);
void forget_kept_again(SessionCore& s);

// ---------------------------------------------------------------- queries (query.cpp)

struct QueryCore {
  nb::object session;
  Mapper* mapper = nullptr;
  std::vector<std::string> where;
  std::vector<Param> params;
  std::vector<std::string> order;
  long limit = -1;

  std::string tail() const;
  std::vector<nb::object> rows(long max) const;
};

nb::list to_list(const std::vector<nb::object>& v);

// ---------------------------------------------------------------- classes

// Parts of define_mapping_classes (descriptors.cpp).
void define_engine_class(nb::module_& m);
void define_session_class(nb::module_& m);
void define_query_class(nb::module_& m);

}  // namespace ravo::py::dbi
