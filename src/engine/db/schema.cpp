/*
 * Keeps the database's table definitions as data, derives the CREATE statements from them, and
 * brings a file to the latest version. The migration first looks without a write lock, then sets
 * up a new file or adds absent tables in one transaction, then applies the upgrade steps one
 * transaction at a time. Before a step's statement runs, the file is asked whether it already has
 * what the statement adds, so tables just created with the current definition pass through the
 * steps unchanged. The definition lists are built on first use and stay in place, so pointers into
 * them remain valid.
 */
#include "engine/db/schema.h"

#include <algorithm>

namespace ravo::db {

namespace {

using C = ColType;

// `indexed` asks for a separate CREATE INDEX besides the primary key itself; it does not affect
// the key.
ColumnDef pk(const char* name, bool indexed = true) {
  ColumnDef c{name, C::Integer};
  c.primary_key = true;
  c.index = indexed;
  return c;
}
ColumnDef col(const char* name, ColType t) { return ColumnDef{name, t}; }
// The column is an INTEGER that create_table_sql ties to the `id` column of `table`. A null
// `on_delete` leaves the ON DELETE clause out.
ColumnDef ref(const char* name, const char* table, const char* on_delete = nullptr) {
  ColumnDef c{name, C::Integer};
  c.references = table;
  c.on_delete = on_delete;
  return c;
}
// Works on a copy, so the definition passed in keeps its own fill. The fill does not reach the SQL
// text; a DEFAULT clause comes from server_default alone.
ColumnDef with(ColumnDef c, Default d) {
  c.fill = d;
  return c;
}

std::vector<TableDef> make_tables() {
  ColumnDef config_key{"key", C::String};
  config_key.primary_key = true;
  ColumnDef is_active = with(col("is_active", C::Boolean), Default::True);
  is_active.server_default = "true";
  ColumnDef created = with(col("created_date", C::DateTime), Default::UtcNow);
  ColumnDef created_indexed = created;
  created_indexed.index = true;
  ColumnDef end_date = col("end_date", C::DateTime);
  end_date.index = true;
  ColumnDef state = col("state", C::Enum);
  state.length = 8;  // COMPLETE
  ColumnDef kind = col("kind", C::Enum);
  kind.length = 8;  // INITIAL, REPAIRED
  ColumnDef version = pk("version", false);

  // project refers to pipeline, which is created after it. SQLite accepts a foreign key to a table
  // that does not exist yet, so this order works.
  return {
      {"schema_version", {version}},
      {"config", {config_key, col("value", C::Json)}},
      {"user",
       {pk("id"), col("username", C::String), col("password", C::String), col("full_name", C::String), is_active,
        col("roles", C::String)}},
      {"project",
       {pk("id"), col("name", C::String), ref("owner_id", "user"), created_indexed, end_date,
        with(col("kpis", C::Json), Default::EmptyObject), ref("initial_pipeline_id", "pipeline"),
        ref("final_pipeline_id", "pipeline")}},
      {"contributor",
       {pk("id"), ref("user_id", "user"), ref("project_id", "project"),
        with(col("read_only", C::Boolean), Default::False)}},
      {"pipeline",
       {pk("id"), col("name", C::String), col("type", C::String), state, created, col("start_date", C::DateTime),
        col("last_modified_date", C::DateTime), ref("project_id", "project"), col("algorithm_class", C::String),
        col("raw_pipeline", C::Binary), col("issues_summary", C::Json), col("profiler_top5", C::Json),
        ref("parent_id", "pipeline")}},
      {"datasetloader",
       {pk("id"), col("label", C::String), col("test_splits", C::Json),
        ref("data_pipeline_id", "pipeline", "CASCADE")}},
      {"metrics", {pk("id"), ref("pipeline_id", "pipeline"), col("kind", C::String), col("result", C::Json)}},
      {"biasparams",
       {pk("id", false), ref("dataloader_id", "datasetloader"), col("protected", C::Json),
        col("privileged", C::Json), col("unprivileged", C::Json), col("positive_outcome_label", C::String),
        col("negative_outcome_label", C::String)}},
      {"datasetrecord", {pk("id", false), col("name", C::String), kind, ref("loader_id", "datasetloader")}},
  };
}

// The identity row has no column to look for, so a null `column` makes run_upgrade check the
// config table instead.
struct StepStatement {
  const char* table;   // table the statement adds to
  const char* column;  // column it adds (none: the identity row)
  const char* sql;
};

// The statements of each step, exactly as older releases ran them.
const std::vector<std::vector<StepStatement>>& step_statements() {
  // The position is the target version minus 2: the first list belongs to version 2, the fourth to
  // version 5. A new step needs an entry here, one in upgrades() and a higher
  // kLatestSchemaVersion. Columns added this way carry no FOREIGN KEY clause, unlike those of a
  // newly created project table.
  static const std::vector<std::vector<StepStatement>> s = {
      {{"project", "initial_pipeline_id", "ALTER TABLE project ADD COLUMN initial_pipeline_id INT"},
       {"project", "final_pipeline_id", "ALTER TABLE project ADD COLUMN final_pipeline_id INT"},
       {"pipeline", "raw_pipeline", "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"}},
      {{"project", "kpis", "ALTER TABLE project ADD COLUMN kpis JSON"}},
      {{"config", nullptr, "INSERT INTO config (key, value) VALUES ('uuid', :uuid)"}},
      {{"pipeline", "issues_summary", "ALTER TABLE pipeline ADD COLUMN issues_summary JSON"},
       {"pipeline", "profiler_top5", "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"}},
  };
  return s;
}

}  // namespace

int TableDef::primary_key() const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].primary_key) return static_cast<int>(i);
  return -1;
}

// Compares exact bytes, so case matters here although SQLite ignores it in column names. Gives -1
// when there is no match.
int TableDef::find(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (column == columns[i].name) return static_cast<int>(i);
  return -1;
}

const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> t = make_tables();
  return t;
}

const TableDef* find_table(std::string_view name) {
  for (auto& t : tables())
    if (name == t.name) return &t;
  return nullptr;
}

std::string sql_type(const ColumnDef& c) {
  switch (c.type) {
    case C::Integer: return "INTEGER";
    case C::String: return "VARCHAR";
    case C::Boolean: return "BOOLEAN";
    case C::DateTime: return "DATETIME";
    case C::Json: return "JSON";
    case C::Binary: return "BLOB";
    // For the enumeration columns here, length 8 gives VARCHAR(8). SQLite stores longer text all
    // the same.
    case C::Enum: return "VARCHAR(" + std::to_string(c.length) + ")";
  }
  return "VARCHAR";
}

// Lists the columns first and the constraints after them, as SQLite's grammar demands. A single
// INTEGER column named in PRIMARY KEY becomes the rowid, so rows inserted without an id are
// numbered by SQLite.
std::string create_table_sql(const TableDef& t) {
  std::vector<std::string> parts;
  for (auto& c : t.columns) {
    std::string p = std::string(c.name) + " " + sql_type(c);
    if (c.primary_key) p += " NOT NULL";
    if (c.server_default) p += std::string(" DEFAULT '") + c.server_default + "'";
    parts.push_back(p);
  }
  // One clause is written per key column, and SQLite refuses a table with two, so a definition may
  // mark one column at most.
  for (auto& c : t.columns)
    if (c.primary_key) parts.push_back(std::string("PRIMARY KEY (") + c.name + ")");
  for (auto& c : t.columns) {
    if (!c.references) continue;
    std::string p = std::string("FOREIGN KEY(") + c.name + ") REFERENCES " + c.references + " (id)";
    if (c.on_delete) p += std::string(" ON DELETE ") + c.on_delete;
    parts.push_back(p);
  }
  std::string sql = std::string("\nCREATE TABLE ") + t.name + " (";
  for (size_t i = 0; i < parts.size(); ++i) sql += (i ? ", \n\t" : "\n\t") + parts[i];
  sql += "\n)\n\n";
  return sql;
}

// Index names share one namespace across the database, so the table name is part of them: end_date
// of project gives ix_project_end_date.
std::vector<std::string> create_index_sql(const TableDef& t) {
  std::vector<std::string> out;
  for (auto& c : t.columns)
    if (c.index)
      out.push_back(std::string("CREATE INDEX ix_") + t.name + "_" + c.name + " ON " + t.name + " (" + c.name + ")");
  return out;
}

std::vector<std::string> create_missing_tables(Connection& c) {
  auto existing = c.table_names();
  std::vector<std::string> made;
  for (auto& t : tables()) {
    // An existing table is left as it is, even if it lacks columns or indexes; columns are added
    // by run_upgrade. The names were read before the loop, so the caller should hold the write
    // lock, as migrate does.
    if (std::find(existing.begin(), existing.end(), t.name) != existing.end()) continue;
    c.exec(create_table_sql(t));
    for (auto& s : create_index_sql(t)) c.exec(s);
    made.push_back(t.name);
  }
  return made;
}

// Must stay in ascending order, because migrate takes the first entry above the file's version.
const std::vector<Upgrade>& upgrades() {
  static const std::vector<Upgrade> u = {
      {2, "migrate_version_2", "Migrate to schema version 2"},
      {3, "migrate_version_3", "Add KPI info to project"},
      {4, "migrate_version_4", "Add uuid to each database"},
      {5, "migrate_version_5", "Add 2 more JSON fields to pipeline record"},
  };
  return u;
}

// Neither opens a transaction nor records the new version; migrate does both around it, so that
// they commit together.
std::vector<std::string> run_upgrade(Connection& c, int version, const std::string& uuid_json) {
  // Keeps the index below within the list: versions 2 to 5 become positions 0 to 3.
  if (version < 2 || version > kLatestSchemaVersion) throw std::out_of_range("no upgrade step to version " + std::to_string(version));
  std::vector<std::string> ran;
  for (auto& s : step_statements()[static_cast<size_t>(version - 2)]) {
    if (s.column) {
      auto cols = c.column_names(s.table);
      if (std::find(cols.begin(), cols.end(), s.column) != cols.end()) continue;
      c.exec(s.sql);
    } else {
      // An identity that is already stored is kept, whatever `uuid_json` holds.
      if (!c.query("SELECT 1 FROM config WHERE key = 'uuid'").empty()) continue;
      auto st = c.prepare(s.sql);
      st.bind(":uuid", Value(uuid_json));
      while (st.step()) {
      }
    }
    ran.push_back(s.sql);
  }
  return ran;
}

std::optional<int> read_schema_version(Connection& c) {
  auto names = c.table_names();
  // Checked first because selecting from a table that does not exist would throw instead of giving
  // none.
  if (std::find(names.begin(), names.end(), "schema_version") == names.end()) return std::nullopt;
  auto rows = c.query("SELECT version FROM schema_version");
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1) throw MultipleRows("Multiple rows were found when one or none was required");
  if (auto* v = std::get_if<int64_t>(&rows[0][0])) return static_cast<int>(*v);
  throw Error(20 /* SQLITE_MISMATCH */, "schema_version holds no integer version");
}

void write_schema_version(Connection& c, int version) {
  c.execute("UPDATE schema_version SET version = ?", {Value(int64_t{version})});
  // SQLite counts matched rows even when the value stays the same, so zero means there was no row.
  // The count must be read before another write on this connection.
  if (c.changes() == 0) c.execute("INSERT INTO schema_version (version) VALUES (?)", {Value(int64_t{version})});
}

namespace {

bool table_present(const std::vector<std::string>& names, const char* table) {
  return std::find(names.begin(), names.end(), table) != names.end();
}

}  // namespace

MigrateResult migrate(Connection& c, const std::string& uuid_json) {
  MigrateResult r;
  // One budget for the whole migration: processes that start together wait for each other.
  BusyBudget budget;

  // A file that is complete needs no write lock (versions only ever go up).
  bool complete = retry_busy([&] {
    auto names = c.table_names();
    for (auto& t : tables())
      if (!table_present(names, t.name)) return false;
    auto v = read_schema_version(c);
    // A file with a higher version, say 6, also counts as complete and is left untouched.
    if (!v || *v < kLatestSchemaVersion) return false;
    r.found = v;
    r.version = *v;
    return true;
  });
  if (complete) return r;

  // Every decision is taken again under the write lock: whoever comes first sets the file
  // up, the others then find the work done.
  retry_busy([&] {
    // If an attempt throws, the destructor rolls back, which meets retry_busy's demand that no
    // transaction stays open.
    Transaction t(c);
    auto existing = c.table_names();
    bool has_tables = false;
    for (auto& td : tables())
      if (std::string_view(td.name) != "schema_version" && table_present(existing, td.name)) has_tables = true;
    r.found = read_schema_version(c);
    if (!r.found && !has_tables) {
      // A new file: nothing of it is kept unless all of it is written.
      create_missing_tables(c);
      // The tables were just made with all columns, so version 5 is true at once. Of the steps,
      // only 4 has something left to add: the identity row.
      write_schema_version(c, kLatestSchemaVersion);
      c.execute("INSERT INTO user (username, is_active) VALUES (?, 1)", {Value(std::string(kDefaultUser))});
      // Must be read before the project insert, which would replace it with the project's id.
      int64_t user_id = c.last_insert_rowid();
      c.execute("INSERT INTO project (name, owner_id, created_date, kpis) VALUES (?, ?, ?, '{}')",
                {Value(std::string(kDefaultProject)), Value(user_id), Value(utc_now_text())});
      run_upgrade(c, 4, uuid_json);
      t.commit();
      // Set after the commit, so an attempt that is rolled back and retried does not report a
      // created file.
      r.created = true;
      r.version = kLatestSchemaVersion;
      return;
    }
    create_missing_tables(c);
    t.commit();
  });
  if (r.created) return r;

  // Tables without a version row come from a release older than the version row's
  // contents: upgrade them from the start rather than stamping them current. Each step
  // commits together with its new version number.
  for (bool done = false; !done;) {
    retry_busy([&] {
      Transaction t(c);
      // Read again in each pass, since another process may have advanced the file. Without a
      // version row, v is 1: four passes run steps 2, 3, 4 and 5, and a fifth finds no next step
      // and ends the loop.
      int v = read_schema_version(c).value_or(1);
      r.version = v;
      const Upgrade* next = nullptr;
      for (auto& u : upgrades())
        if (u.version > v) {
          next = &u;
          break;
        }
      if (!next) {
        // Leaving without a commit rolls back a transaction that has written nothing.
        done = true;
        return;
      }
      run_upgrade(c, next->version, uuid_json);
      write_schema_version(c, next->version);
      t.commit();
      r.version = next->version;
      r.steps.push_back(next->version);
    });
  }
  return r;
}

}  // namespace ravo::db
