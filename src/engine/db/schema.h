// The tables of the local database, their definitions as a new file holds them, and the
// upgrade of files written by older releases.
#pragma once

#include "engine/db/sqlite.h"

#include <optional>
#include <string>
#include <vector>

namespace ravo::db {

enum class ColType { Integer, String, Boolean, DateTime, Json, Binary, Enum };

// Value a row gets for a column it is inserted without.
enum class Default { None, UtcNow, EmptyObject, True, False };

struct ColumnDef {
  const char* name;
  ColType type;
  bool primary_key = false;
  bool index = false;
  Default fill = Default::None;
  const char* server_default = nullptr;  // database-side default text
  const char* references = nullptr;      // referenced table (its id column)
  const char* on_delete = nullptr;
  int length = 0;  // VARCHAR(length) of an enumeration column
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  int primary_key() const;  // position of the primary-key column
  int find(std::string_view column) const;
};

// The ten tables, in declaration order.
const std::vector<TableDef>& tables();
const TableDef* find_table(std::string_view name);

// SQL type text of a column in the file ("INTEGER", "VARCHAR", "VARCHAR(8)", ...).
std::string sql_type(const ColumnDef& c);
std::string create_table_sql(const TableDef& t);
std::vector<std::string> create_index_sql(const TableDef& t);
// Creates the tables (and their indexes) that the file lacks; the names created.
std::vector<std::string> create_missing_tables(Connection& c);

inline constexpr int kLatestSchemaVersion = 5;
inline constexpr const char* kDefaultUser = "demo";
inline constexpr const char* kDefaultProject = "Default Project";

// One upgrade step: its statements, each skipped when the file already has what it adds
// (a column, or the identity row), so a step can be run again after an interruption.
struct Upgrade {
  int version;
  const char* name;
  const char* description;
};
const std::vector<Upgrade>& upgrades();
// Runs the statements of step `version` (2 to 5); `uuid_json` is the identity value bound
// to step 4. Returns the statements that ran.
std::vector<std::string> run_upgrade(Connection& c, int version, const std::string& uuid_json);

// The version row: none when the table or its row is missing; MultipleRows when the table
// holds more than one.
std::optional<int> read_schema_version(Connection& c);
void write_schema_version(Connection& c, int version);

struct MigrateResult {
  bool created = false;           // a new file was set up
  std::optional<int> found;       // version found (none: no version row)
  int version = 0;                // version afterwards
  std::vector<int> steps;         // upgrade steps that ran
};

// Brings the file to the latest schema. A file without any of the tables gets every
// table, version 5, the default user and project and the identity row in one
// transaction. A file with tables but no version row is upgraded from the oldest
// version; each step commits together with its new version number.
MigrateResult migrate(Connection& c, const std::string& uuid_json);

}  // namespace ravo::db
